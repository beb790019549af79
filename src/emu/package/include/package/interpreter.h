#pragma once

// The SIS v9 install-script interpreter: chooses the language, evaluates
// conditions, walks install blocks and embedded controllers, then streams
// the chosen files out of the package onto the guest drives and answers the
// registry tree of what it installed.
//
// Threads: the caller's (the package manager's install call); it holds no
// lock and its callbacks run on that thread.

#include <common/epocver.h>
#include <common/path.h>
#include <common/types.h>
#include <loader/output_budget.h>
#include <loader/sis_fields.h>
#include <package/registry.h>
#include <package/target.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
class io_system;
namespace common {
class ro_stream;
}
namespace manager {
class package_registry;
}
} // namespace tavrin

namespace tavrin::loader {

// One interpreted controller: its record, its stored bytes (owned by the
// parsed controller, which outlives the tree) and its embedded controllers.
struct sis_registry_tree {
    package::object package_info;
    const u8 *raw_controller = nullptr;
    std::size_t raw_controller_size = 0;
    std::vector<sis_registry_tree> embeds;
};

// Embedded controllers install at most this deep.
inline constexpr int max_embedded_depth = 8;
// A text shown to the user is read whole; larger ones are refused.
inline constexpr u64 max_text_file_size = 1u << 20;

class ss_interpreter {
public:
    using progress_callback = std::function<void(u64 done, u64 total)>;
    using cancel_callback = std::function<bool()>;
    using show_text_callback = std::function<bool(const char *text, bool acknowledge_only)>;
    using choose_lang_callback = std::function<s32(const s32 *languages, s32 count)>;
    using var_value_callback = std::function<s32(u32 variable)>;

    struct extract_target_info {
        guest_path target_path; // empty: read and counted, written nowhere
        host_path raw_path;
        u32 data_unit_index = 0;
        u32 file_index = 0;
        // What the file description says the installed file holds.
        u64 declared_size = 0;
    };

    // What the files are written from is `budget` when given (shared with
    // the installation that runs this one), else one of the interpreter's
    // own; either is widened by four times what the package's stored files
    // expand to.
    ss_interpreter(common::ro_stream *stream, io_system *io, manager::package_registry *mngr, sis_controller *main,
        sis_data *data, drive_number install_drive, output_budget *budget = nullptr);

    show_text_callback show_text_cb;
    choose_lang_callback choose_lang_cb;
    var_value_callback var_value_cb;

    // Null when the walk or an extraction failed or was cancelled; then no
    // extracted file is left.
    std::unique_ptr<sis_registry_tree> interpret(progress_callback progress, cancel_callback cancel);

    bool interpret(sis_controller *controller, sis_registry_tree &tree, u32 base_data_index);
    bool interpret(sis_install_block &block, sis_registry_tree &tree, u32 data_unit_index, bool register_files);
    s32 condition_passed(const sis_expression *expression);
    // Writes one queued file (creating target.raw_path) or, without a target,
    // reads and counts its data; false on failure or cancellation, with the
    // partial file removed.
    bool extract_file(extract_target_info &target);
    // Empty when the indexes lie outside the data or the file is too large.
    std::optional<std::vector<u8>> get_small_file_buf(u32 file_index, u32 data_unit_index);

    const std::vector<host_path> &smart_installer_sis() const { return smart_installer_sis_; }
    const std::vector<extract_target_info> &extract_targets() const { return extract_targets_; }

private:
    const sis_compressed *file_data(u32 file_index, u32 data_unit_index, bool &empty_unit);
    s32 evaluate(const sis_expression *expression, int depth);

    sis_controller *main_controller_;
    sis_data *data_;
    std::deque<sis_controller *> controller_stack_;
    std::vector<host_path> smart_installer_sis_;
    std::vector<extract_target_info> extract_targets_;
    u64 total_extract_size_ = 0;
    u64 extracted_size_ = 0;
    progress_callback progress_cb_;
    cancel_callback cancel_cb_;
    drive_number install_drive_;
    common::ro_stream *stream_;
    io_system *io_;
    manager::package_registry *manager_;
    bool skip_next_file_ = false;
    output_budget own_budget_;
    output_budget &budget_;
    // One inflate output buffer, reused by every extraction.
    std::vector<u8> inflate_buffer_;
    // The files of this run, and what stood at their names before it.
    package::install_journal journal_;
};

} // namespace tavrin::loader
