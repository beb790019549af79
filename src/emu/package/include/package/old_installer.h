#pragma once

// The installer of old-format SIS packages: chooses the language, evaluates
// the block tree, writes the chosen files onto the guest drives and installs
// the component packages the package carries, each into a record of its own.
//
// Threads: the caller's; callbacks run on it.

#include <common/epocver.h>
#include <common/language.h>
#include <common/path.h>
#include <common/types.h>
#include <loader/output_budget.h>
#include <loader/sis_old.h>
#include <package/registry.h>

#include <functional>
#include <vector>

namespace tavrin {
class io_system;
}

namespace tavrin::loader {

using old_choose_lang_callback = std::function<s32(const s32 *languages, s32 count)>;
using old_var_value_callback = std::function<s32(u32 attribute)>;
using old_progress_callback = std::function<void(u64 done, u64 total)>;
using old_cancel_callback = std::function<bool()>;

// Components go no deeper than this.
inline constexpr int sis_old_max_component_depth = 8;

// Fills record with the package and appends one record per component package
// (each listed in its parent's embedded_packages). False on any failure; every
// file this call wrote is then deleted again. Its steps are noted at
// `journal_record` when given (see package::install_journal). What it writes
// is taken from `budget` (one of its own when none is given), which the
// package and each component widen by four times what their stored files
// expand to; past it the installation fails.
bool install_sis_old(const host_path &path, io_system *io, drive_number drive, package::object &record,
    std::vector<package::object> &components, old_choose_lang_callback choose_lang_cb,
    old_var_value_callback var_value_cb, old_progress_callback progress, old_cancel_callback cancel, bool rom_stub,
    const host_path &journal_record = {}, output_budget *budget = nullptr);

void sis_old_evaluate_block(const sis_old_block &block, std::vector<const sis_old_file *> &files, io_system *io,
    const old_var_value_callback &var_value_cb, u32 chosen);
u32 sis_old_evaluate_numeric_expression(
    const sis_old_expression &expression, io_system *io, const old_var_value_callback &var_value_cb, u32 chosen);
bool sis_old_is_condition_passed(
    const sis_old_expression *expression, io_system *io, const old_var_value_callback &var_value_cb, u32 chosen);
u32 sis_old_get_attribute_value(u32 attribute, const old_var_value_callback &var_value_cb, u32 chosen);

} // namespace tavrin::loader
