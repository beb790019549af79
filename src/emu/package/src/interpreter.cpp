// The SIS v9 install-script walk and the extraction of the chosen files.
//
// Threads: the caller's; the interpreter holds no lock.
#include <package/interpreter.h>
#include <package/manager.h>
#include <package/target.h>

#include "data_copy.h"

#include <common/algorithm.h>
#include <common/buffer.h>
#include <common/cvt.h>
#include <common/fileutils.h>
#include <common/log.h>
#include <common/time.h>
#include <loader/e32img.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace tavrin::loader {

namespace {

// Size of the inflate buffer, which is made once and reused for all files of a run.
constexpr std::size_t inflate_pass = 2 * 1024 * 1024;
// The variable number that evaluate answers with the package's chosen language instead of asking
// var_value_cb.
constexpr u32 language_variable = 0x1000;
constexpr u32 stub_drive_mask = 1u << drive_z;

// A package without data units only describes files that are already there: nothing is extracted
// and its record is marked as in ROM.
bool is_stub(const sis_data *data) {
    return !data || data->data_units.fields.empty();
}

// Typed access to a parsed array. An index past the end, an empty slot or a field of another type
// gives null, and the type check is what makes the cast valid; callers skip the null entries or
// fail on them.
template <typename T>
const T *element(const sis_array &array, std::size_t i, sis_field_type type) {
    if (i >= array.fields.size() || !array.fields[i] || array.fields[i]->type != static_cast<u32>(type)) {
        return nullptr;
    }
    return static_cast<const T *>(array.fields[i].get());
}

// Puts the install drive's letter in place of a leading "!", so with drive E "!:\data\a.txt"
// becomes a path on E. An empty target, or text that is no guest path, gives an empty path.
guest_path resolve_file_target(const std::u16string &target, drive_number drive) {
    if (target.empty()) {
        return {};
    }
    std::u16string text = target;
    if (text[0] == u'!') {
        text[0] = drive_to_char16(drive);
    }
    return guest_path::try_from_utf16(text).value_or(guest_path());
}

// Reads the SID from the executable as it lies on the guest drive, from the first four bytes of
// its security info. Gives 0 when the file is missing or does not parse as an E32 image, so 0
// stands for "not known".
u32 read_executable_sid(io_system *io, const guest_path &target) {
    if (!io) {
        return 0;
    }
    auto f = io->open_file(target, open_mode_read | open_mode_binary);
    if (!f) {
        return 0;
    }
    ro_file_stream stream(f.get());
    e32img_header header;
    e32img_header_extended extended;
    u32 uncompressed = 0;
    epocver ver{};
    if (parse_e32img_header(&stream, header, extended, uncompressed, ver) != 0) {
        return 0;
    }
    u32 sid = 0;
    std::memcpy(&sid, extended.security_info.data(), sizeof(sid));
    return sid;
}

// Adds one file to the package's record and the drive of its target to the record's drive mask. It
// runs during the script walk, before extraction, so the SID of a file not yet on the drive stays
// 0 until resolve_missing_executable_sids.
void register_file_description(
    io_system *io, const sis_file_des &file, const guest_path &target, package::object &record) {
    const std::u16string &text = target.text();
    if (!text.empty() && text[0] != u'!') {
        // Setting bit 0x20 folds an ASCII capital to lower case ('C' 0x43 to 'c' 0x63), so one
        // range check covers both.
        const char16_t letter = text[0] | 0x20;
        if (letter >= u'a' && letter <= u'z') {
            record.drives |= 1u << char16_to_drive(text[0]);
        } else {
            LOG_WARN(
                packages, "File target does not start with a drive letter, ignoring for drive mask: {}", target.utf8());
        }
    }
    package::file_description desc;
    desc.target = target;
    desc.mime_type = file.mime_type.str;
    desc.hash.algorithm = file.hash.algorithm;
    desc.hash.data.assign(file.hash.hash_data.raw_data.begin(), file.hash.hash_data.raw_data.end());
    desc.operation = file.operation;
    desc.operation_options = file.operation_options;
    // Installed bytes, so that total_size counts what lies on the drive.
    desc.length = file.uncompressed_length;
    desc.index = file.idx;
    // A file described without capabilities is not opened here.
    desc.sid = file.caps.raw_caps.empty() ? 0 : read_executable_sid(io, target);
    record.file_descriptions.push_back(std::move(desc));
}

// The second attempt at SIDs, run once the files are in place. Entries that already have one are
// kept, and only .exe and .dll targets are opened. It goes down through the embedded packages too.
void resolve_missing_executable_sids(io_system *io, sis_registry_tree &tree) {
    for (auto &file : tree.package_info.file_descriptions) {
        if (file.sid != 0 || file.target.empty()) {
            continue;
        }
        const std::u16string ext = file.target.extension().key();
        if (ext == u".exe" || ext == u".dll") {
            file.sid = read_executable_sid(io, file.target);
        }
    }
    for (auto &embedded : tree.embeds) {
        resolve_missing_executable_sids(io, embedded);
    }
}

// Flattens the tree: each package ends up listing its children and all their descendants. If A
// embeds B and C, and B embeds D, then A gets B (0), D (0) and C (2), each number being the place
// in the list where the entry was first added. The registry later replaces these numbers with the
// registered indexes.
void fill_embeds_to_package_info(sis_registry_tree &tree) {
    for (auto &embedded : tree.embeds) {
        const package::object &child = embedded.package_info;
        tree.package_info.embedded_packages.push_back(package::package{child.uid, child.package_name, child.vendor_name,
            static_cast<s32>(tree.package_info.embedded_packages.size())});
        // The child's own list has to be complete before it is appended to the parent's.
        fill_embeds_to_package_info(embedded);
        tree.package_info.embedded_packages.insert(tree.package_info.embedded_packages.end(),
            embedded.package_info.embedded_packages.begin(), embedded.package_info.embedded_packages.end());
    }
}

// What the package's stored files expand to. Each file's data is its own
// range of the package, however many descriptions name it.
u64 expanded_size(const sis_data *data) {
    if (!data) {
        return 0;
    }
    u64 total = 0;
    for (std::size_t u = 0; u < data->data_units.fields.size(); u++) {
        const auto *unit = element<sis_data_unit>(data->data_units, u, sis_field_type::data_unit);
        for (std::size_t f = 0; unit && f < unit->data_unit.fields.size(); f++) {
            const auto *file = element<sis_file_data>(unit->data_unit, f, sis_field_type::file_data);
            // len counts 12 bytes besides the stored data; a smaller value would wrap round in the
            // subtraction below.
            if (!file || file->raw_data.len < 12) {
                continue;
            }
            const u64 stored = file->raw_data.len - 12;
            // The size a file claims is believed only as far as its stored bytes can reach: 100
            // deflated bytes that claim a gigabyte count as 103264.
            const u64 yield = std::min(file->raw_data.uncompressed_size,
                file->raw_data.algorithm == 1 ? most_inflated(stored) : stored);
            // Saturates, so that huge sizes cannot wrap the sum to a small one.
            total = yield > ~u64{0} - total ? ~u64{0} : total + yield;
        }
    }
    return total;
}

// Compares code unit by code unit as unsigned values, then the shorter first.
int compare_strings(const std::u16string &a, const std::u16string &b) {
    return a.compare(b);
}

} // namespace

// The stream, controller and data are borrowed and have to outlive the interpreter. A budget
// passed in is shared with whatever else draws on it; without one the interpreter uses its own.
// The journal notes its steps in the registry's install record, and without a registry it gets an
// empty record path.
ss_interpreter::ss_interpreter(common::ro_stream *stream, io_system *io, manager::package_registry *mngr,
    sis_controller *main, sis_data *data, drive_number install_drive, output_budget *budget)
    : main_controller_(main)
    , data_(data)
    , install_drive_(install_drive)
    , stream_(stream)
    , io_(io)
    , manager_(mngr)
    , own_budget_(0, package_output_headroom)
    , budget_(budget ? *budget : own_budget_)
    , journal_(mngr ? mngr->install_record() : host_path()) {
}

// The result is a number and not a bool: the callers take any value but 0 as passed, which
// includes the -1 evaluate gives for what it cannot work out.
s32 ss_interpreter::condition_passed(const sis_expression *expression) {
    return evaluate(expression, 0);
}

// Computes an expression tree recursively; comparisons give 0 or 1. The depth limit bounds the
// recursion for deeply nested input, and a missing or mistyped node gives -1.
s32 ss_interpreter::evaluate(const sis_expression *expr, int depth) {
    if (!expr || expr->type != static_cast<u32>(sis_field_type::expression) || depth > sis_max_nesting) {
        return -1;
    }
    const sis_expression *left = expr->left_expr.get();
    const sis_expression *right = expr->right_expr.get();
    const bool left_string = left && left->op == prim_type_string;
    const bool right_string = right && right->op == prim_type_string;
    // Two string operands are compared here, before the general path, because evaluating a string
    // on its own gives -1. With "abc" and "abd" cmp is negative, so op_less_than gives 1 and
    // op_equal 0.
    if (left_string && right_string) {
        const int cmp = compare_strings(left->str_value.str, right->str_value.str);
        switch (expr->op) {
        case op_equal: return cmp == 0;
        case op_not_equal: return cmp != 0;
        case op_greater_than: return cmp > 0;
        case op_less_than: return cmp < 0;
        case op_greater_than_or_equal: return cmp >= 0;
        case op_less_than_or_equal: return cmp <= 0;
        default: LOG_WARN(packages, "Unhandled string op type: {}", expr->op); return -1;
        }
    }
    if (left_string != right_string) {
        LOG_ERROR(packages, "String expression can only be compared with string expression");
        return -1;
    }
    switch (expr->op) {
    case prim_type_variable:
        // The top of the stack is the package being walked, so a condition in an embedded package
        // sees that package's language and not its parent's.
        if (static_cast<u32>(expr->int_value) == language_variable) {
            return controller_stack_.empty() ? 1 : controller_stack_.back()->chosen_lang;
        }
        return var_value_cb ? var_value_cb(static_cast<u32>(expr->int_value)) : 0;
    case prim_type_number: return expr->int_value;
    case func_exists:
        if (!io_) {
            return 0;
        }
        // The path is looked up as the package spells it; text that is no guest path counts as a
        // file that does not exist.
        if (auto path = guest_path::try_from_utf16(expr->str_value.str)) {
            return io_->exist(*path) ? 1 : 0;
        }
        return 0;
    case func_app_properties:
    case func_device_properties:
    case prim_type_string:
    case prim_type_option: LOG_WARN(packages, "Unimplemented operation {} for expression", expr->op); return -1;
    default: break;
    }
    // Lets only the operators from op_equal to logical_not through, which is why the default case
    // of the switch below can stand for logical_not.
    if (expr->op < op_equal || expr->op > logical_not) {
        LOG_WARN(packages, "Unimplemented operation {} for expression", expr->op);
        return -1;
    }
    // Both sides are evaluated whatever the operator, without short circuit, and a missing side
    // counts as -1.
    const s32 l = left ? evaluate(left, depth + 1) : -1;
    const s32 r = right ? evaluate(right, depth + 1) : -1;
    switch (expr->op) {
    case op_equal: return l == r;
    case op_not_equal: return l != r;
    case op_greater_than: return l > r;
    case op_less_than: return l < r;
    case op_greater_than_or_equal: return l >= r;
    case op_less_than_or_equal: return l <= r;
    // Bitwise on the operands; for the 0 and 1 that comparisons give, this is the logical result.
    case logical_and: return l & r;
    case logical_or: return l | r;
    default: return l == 0 ? 1 : 0; // logical_not
    }
}

// Handles one package, the main one or an embedded one: settles its language, fills its record,
// registers the files of its top-level block, then walks that block. The language comes first
// because conditions in the block may ask for it.
bool ss_interpreter::interpret(sis_controller *controller, sis_registry_tree &tree, u32 base_data_index) {
    // The stack holds one controller for each level being walked, so its size is the nesting
    // depth.
    if (controller_stack_.size() >= static_cast<std::size_t>(max_embedded_depth)) {
        LOG_ERROR(packages, "Embedded packages nest deeper than {}, refused", max_embedded_depth);
        return false;
    }
    controller_stack_.push_back(controller);
    // Pops the controller on each way out, so that the parent's language applies again after an
    // embedded package.
    struct pop_guard {
        std::deque<sis_controller *> &stack;
        ~pop_guard() { stack.pop_back(); }
    } guard{controller_stack_};

    const sis_array &langs = controller->langs.langs;
    const auto *first_lang = element<sis_supported_lang>(langs, 0, sis_field_type::language);
    // With one language, or nobody to ask, the first is taken without a question.
    if (langs.fields.size() == 1 || !choose_lang_cb) {
        if (first_lang) {
            controller->chosen_lang = first_lang->lang;
        }
    } else {
        std::vector<s32> offered;
        // Entries of another type are left out, so the count passed on can be smaller than the
        // array.
        for (std::size_t i = 0; i < langs.fields.size(); i++) {
            if (const auto *l = element<sis_supported_lang>(langs, i, sis_field_type::language)) {
                offered.push_back(l->lang);
            }
        }
        const s32 answer = choose_lang_cb(offered.data(), static_cast<s32>(offered.size()));
        // Only the low 16 bits count, so an answer of -1 is 0xFFFF and cancels. No file has been
        // written by then, since extraction waits for the whole walk.
        if (static_cast<u16>(answer) == 0xFFFF) {
            const std::string text =
                fmt::format("Abort choosing language, leading to installation canceled for controller 0x{:X}!",
                    controller->info.uid.uid);
            LOG_ERROR(packages, "{}", text);
            if (show_text_cb) {
                show_text_cb(text.c_str(), true);
            }
            return false;
        }
        controller->chosen_lang = static_cast<u16>(answer);
    }

    const bool stub = is_stub(data_);
    package::object &record = tree.package_info;
    // Points into the controller's own buffer; the tree is usable only as long as the controller
    // lives.
    tree.raw_controller = controller->raw_data.data();
    tree.raw_controller_size = controller->raw_data.size();
    record.vendor_name = controller->info.vendor_name.str;
    if (const auto *name = element<sis_string>(controller->info.names, 0, sis_field_type::string)) {
        record.package_name = name->str;
    }
    record.uid = controller->info.uid.uid;
    record.format_major = 5;
    record.format_minor = 4;
    record.in_rom = stub ? 1 : 0;
    record.removable = stub ? 0 : 1;
    record.language = 1;
    record.version.major = static_cast<u8>(controller->info.version.major);
    record.version.minor = static_cast<u8>(controller->info.version.minor);
    record.version.build = static_cast<u16>(controller->info.version.build);
    // Starts with the install drive, or Z for a stub. Registering files may add more: a package
    // installed to C with a file fixed to E ends up with both bits, while selected_drive, copied
    // next, keeps just C.
    record.drives = stub ? stub_drive_mask : 1u << install_drive_;
    record.selected_drive = record.drives;
    package::controller_info info;
    info.version = record.version;
    record.controller_infos = {info};
    LOG_INFO(
        packages, "Package {} registering with UID: 0x{:x}", common::ucs2_to_utf8(record.package_name), record.uid);

    // All files of the top-level block are registered here, so the walk at the end is told not to
    // register them again. Files inside if blocks depend on a condition and are left to the walk.
    for (std::size_t i = 0; i < controller->install_block.files.fields.size(); i++) {
        const auto *file = element<sis_file_des>(controller->install_block.files, i, sis_field_type::file_description);
        if (!file) {
            continue;
        }
        // An entry with no target at all is allowed and is registered with an empty path.
        const guest_path target = resolve_file_target(file->target.str, install_drive_);
        // A stub writes nothing, so its ROM targets need only be well formed.
        const bool allowed =
            file->target.str.empty() || (stub ? package::is_valid_target_path(target.text())
                                              : io_ && package::is_writable_target_path(*io_, target.text()));
        if (!allowed) {
            // A refused target drops that one file and not the installation; the walk applies the
            // same check, so it is not extracted either.
            LOG_ERROR(packages, "SIS names an invalid install target, skipping it: {}",
                common::ucs2_to_utf8(file->target.str));
            continue;
        }
        register_file_description(io_, *file, target, record);
    }
    for (std::size_t i = 0; i < controller->info.vendor_names.fields.size(); i++) {
        if (const auto *name = element<sis_string>(controller->info.vendor_names, i, sis_field_type::string)) {
            record.localized_vendor_names.push_back(name->str);
        }
    }
    for (std::size_t i = 0; i < controller->properties.properties.fields.size(); i++) {
        if (const auto *p = element<sis_property>(controller->properties.properties, i, sis_field_type::property)) {
            record.properties.push_back(package::property{p->key, p->value});
        }
    }
    record.reserved_flag = 1;
    record.signed_by_sucert = 0;
    record.trust_timestamp = common::get_current_utc_time_in_microseconds_since_0ad();
    // Copied after the loop over the files, so it holds the drives they added.
    record.current_drives = record.drives;
    record.trust_status = package::trust_status{};
    record.trust_status.validation_status = 40;
    record.trust_status.revocation_status = 50;
    record.trust = 400;
    record.install_type = controller->info.install_type;

    // An embedded controller counts its data unit from its parent's, modulo 65536: index 2 under a
    // parent at unit 1 means unit 3, and index 2 under a parent at 65535 means unit 1.
    return interpret(controller->install_block, tree, (controller->idx.data_index + base_data_index) % 65536, false);
}

// Walks one block in a fixed order: files, then embedded packages, then if blocks. Files are only
// queued, so a refusal or a failure anywhere in the walk ends the installation with the drives
// untouched. False ends the whole walk, not just this block.
bool ss_interpreter::interpret(
    sis_install_block &block, sis_registry_tree &tree, u32 data_unit_index, bool register_files) {
    const bool stub = is_stub(data_);
    for (std::size_t i = 0; i < block.files.fields.size(); i++) {
        const auto *file = element<sis_file_des>(block.files, i, sis_field_type::file_description);
        if (!file) {
            continue;
        }
        const guest_path resolved = resolve_file_target(file->target.str, install_drive_);
        const bool allowed = stub ? package::is_valid_target_path(resolved.text())
                                  : io_ && package::is_writable_target_path(*io_, resolved.text());
        if (!file->target.str.empty() && !allowed) {
            LOG_ERROR(packages, "SIS names an invalid install target, skipping it: {}",
                common::ucs2_to_utf8(file->target.str));
            continue;
        }
        // register_files is set for if blocks, whose files have no record yet; a file the user
        // chose to skip gets none.
        if (register_files && !skip_next_file_) {
            register_file_description(io_, *file, resolved, tree.package_info);
        }
        switch (file->operation) {
        case 0:
        case 1: {
            // The flag is a member, so an answer to the last text of a block carries over to the
            // next file to install, wherever that stands. It is used up by one file.
            if (skip_next_file_) {
                skip_next_file_ = false;
                continue;
            }
            // Operation 0 with a length of zero queues nothing; operation 1 is queued whatever its
            // length.
            if (stub || (file->operation == 0 && (file->length == 0 || file->uncompressed_length == 0))) {
                continue;
            }
            extract_target_info target;
            // Without a target the entry is still queued; extract_file then reads and checks its
            // data but writes no file.
            if (!resolved.empty()) {
                target.target_path = resolved;
            }
            target.data_unit_index = data_unit_index;
            target.file_index = file->idx;
            target.declared_size = file->uncompressed_length;
            extract_targets_.push_back(std::move(target));
            // Counted in inflated bytes, the unit extracted_size_ grows in, so the two make a
            // progress ratio.
            total_extract_size_ += file->uncompressed_length;
            break;
        }
        case sis_file_text: {
            if (stub) {
                break; // a stub carries no data to show
            }
            // Texts are read during the walk and not queued, since the answer decides what happens
            // to the files after them.
            auto data = get_small_file_buf(file->idx, data_unit_index);
            if (!data) {
                return false;
            }
            std::string text;
            // The bytes FF FE mark little-endian UTF-16, which is copied into char16_t as it
            // stands; an odd last byte is dropped, so 9 bytes give (9 - 2) / 2 = 3 units. Anything
            // else is passed on byte for byte.
            if (data->size() >= 2 && (*data)[0] == 0xFF && (*data)[1] == 0xFE) {
                std::u16string wide((data->size() - 2) / 2, u'\0');
                std::memcpy(wide.data(), data->data() + 2, wide.size() * 2);
                text = common::ucs2_to_utf8(wide);
            } else {
                text.assign(data->begin(), data->end());
            }
            // With no callback, as in a silent installation, each text is taken as accepted.
            const bool answer = show_text_cb ? show_text_cb(text.c_str(), file->operation_options == 0x200) : true;
            LOG_INFO(packages, "EOpText: {}", text);
            // With these two options a refusal ends the installation; with 0x400 below it only
            // skips the next file.
            if ((file->operation_options == 0x800 || file->operation_options == 0x1000) && !answer) {
                return false;
            }
            if (file->operation_options == 0x400) {
                skip_next_file_ = !answer;
            }
            break;
        }
        default: break;
        }
    }
    for (std::size_t i = 0; i < block.embedded_sis.fields.size(); i++) {
        // The type is checked by hand because element gives a const pointer, and the walk stores
        // the chosen language in the controller.
        if (!block.embedded_sis.fields[i] ||
            block.embedded_sis.fields[i]->type != static_cast<u32>(sis_field_type::controller)) {
            continue;
        }
        auto *embedded = static_cast<sis_controller *>(block.embedded_sis.fields[i].get());
        sis_registry_tree child;
        // This package's data unit is the base for the embedded one's. The child is added to the
        // tree only once its walk has succeeded.
        if (!interpret(embedded, child, data_unit_index)) {
            return false;
        }
        tree.embeds.push_back(std::move(child));
    }
    for (std::size_t i = 0; i < block.if_blocks.fields.size(); i++) {
        if (!block.if_blocks.fields[i] ||
            block.if_blocks.fields[i]->type != static_cast<u32>(sis_field_type::if_block)) {
            continue;
        }
        auto *branch = static_cast<sis_if *>(block.if_blocks.fields[i].get());
        sis_install_block *chosen = nullptr;
        // The first branch that passes wins: the else-ifs are tried in order and those after the
        // chosen one are not evaluated. When none passes, the block adds nothing.
        if (condition_passed(&branch->expr) != 0) {
            chosen = &branch->install_block;
        } else {
            for (std::size_t k = 0; k < branch->else_ifs.fields.size(); k++) {
                const auto &field = branch->else_ifs.fields[k];
                if (!field || field->type != static_cast<u32>(sis_field_type::else_if)) {
                    continue;
                }
                auto *other = static_cast<sis_else_if *>(field.get());
                if (condition_passed(&other->expr) != 0) {
                    chosen = &other->install_block;
                    break;
                }
            }
        }
        // The chosen block belongs to the same package, so it shares the record and the data unit;
        // its files are registered as they are walked.
        if (chosen && !interpret(*chosen, tree, data_unit_index, true)) {
            return false;
        }
    }
    return true;
}

// Finds the stored data of a file by unit and index. Null means there is none to read, and
// empty_unit tells a unit that holds no files, which extract_file accepts, from an index that
// leads nowhere, which it does not.
const sis_compressed *ss_interpreter::file_data(u32 file_index, u32 data_unit_index, bool &empty_unit) {
    empty_unit = false;
    if (!data_) {
        return nullptr;
    }
    const auto *unit = element<sis_data_unit>(data_->data_units, data_unit_index, sis_field_type::data_unit);
    if (!unit) {
        return nullptr;
    }
    if (unit->data_unit.fields.empty()) {
        empty_unit = true;
        return nullptr;
    }
    const auto *file = element<sis_file_data>(unit->data_unit, file_index, sis_field_type::file_data);
    // Callers take len - 12 as the stored size, so this check keeps that from wrapping.
    if (!file || file->raw_data.len < 12) {
        return nullptr;
    }
    return &file->raw_data;
}

// Reads a whole text file into memory, inflated if need be. Nothing is returned when the data is
// missing, too large, cut short or does not inflate to its stated size, and the caller then ends
// the installation.
std::optional<std::vector<u8>> ss_interpreter::get_small_file_buf(u32 file_index, u32 data_unit_index) {
    bool empty_unit = false;
    const sis_compressed *data = file_data(file_index, data_unit_index, empty_unit);
    if (!data || !stream_) {
        LOG_ERROR(
            packages, "Text file {} of data unit {} lies outside the package's data", file_index, data_unit_index);
        return std::nullopt;
    }
    const u64 stored = data->len - 12;
    // Both sizes are checked before either buffer is allocated, since both come from the package.
    if (stored > max_text_file_size || data->uncompressed_size > max_text_file_size) {
        LOG_ERROR(packages, "Text file of {} bytes is too large to show", data->uncompressed_size);
        return std::nullopt;
    }
    std::vector<u8> raw(static_cast<std::size_t>(stored));
    // The stream is shared with extract_file, so each reader seeks to its own data first.
    stream_->seek(static_cast<s64>(data->offset), common::seek_where::beg);
    if (stream_->read(raw.data(), raw.size()) != raw.size()) {
        return std::nullopt;
    }
    if (data->algorithm != 1) {
        // Data stored as is gets cut to its stated size: 100 stored bytes with 80 stated give 80,
        // while 80 stored with 100 stated stay 80.
        raw.resize(std::min<std::size_t>(raw.size(), static_cast<std::size_t>(data->uncompressed_size)));
        return raw;
    }
    std::vector<u8> out(static_cast<std::size_t>(data->uncompressed_size));
    uLongf out_size = static_cast<uLongf>(out.size());
    // The buffer has exactly the stated size, so longer output makes uncompress fail and shorter
    // output is caught by the size comparison.
    if (::uncompress(out.data(), &out_size, raw.data(), static_cast<uLong>(raw.size())) != Z_OK ||
        out_size != out.size()) {
        LOG_ERROR(packages, "Text file does not inflate to its {} bytes", out.size());
        return std::nullopt;
    }
    return out;
}

// Writes one queued file through the journal, or only reads it through when it has no target. On
// false a partly written file may remain; the caller rolls the journal back, which removes it.
bool ss_interpreter::extract_file(extract_target_info &target) {
    bool empty_unit = false;
    const sis_compressed *data = file_data(target.file_index, target.data_unit_index, empty_unit);
    if (!data) {
        // A unit without any files counts as done, with nothing written.
        if (empty_unit) {
            return true;
        }
        LOG_ERROR(packages, "File {} of data unit {} lies outside the package's data", target.file_index,
            target.data_unit_index);
        return false;
    }
    // The size appears both in the file's description, which the progress total was built from,
    // and with the data itself; the two have to agree before anything is created.
    if (data->uncompressed_size != target.declared_size) {
        LOG_ERROR(packages, "File {} of data unit {} holds {} bytes, its description says {}", target.file_index,
            target.data_unit_index, data->uncompressed_size, target.declared_size);
        return false;
    }
    std::FILE *out = nullptr;
    if (!target.target_path.empty()) {
        // The journal keeps aside a file that already stands there, so that a rollback can restore
        // it, and raw_path receives the host path for the SmartInstaller check.
        out = io_ ? journal_.create(*io_, target.target_path, &target.raw_path) : nullptr;
        if (!out) {
            LOG_ERROR(packages, "Unable to resolve SIS install target: {}", target.target_path.utf8());
            return false;
        }
        LOG_INFO(packages, "Write to: {}", target.raw_path.string());
    }
    const bool compressed = data->algorithm == 1;
    const u64 stored = data->len - 12;
    const u64 declared = data->uncompressed_size;
    stream_->seek(static_cast<s64>(data->offset), common::seek_where::beg);
    data_copy copy;
    copy.in = stream_;
    // Uncompressed data is read only up to its stated size, not to the end of what is stored; the
    // check before the copy makes sure that much is there.
    copy.stored = compressed ? stored : declared;
    copy.compressed = compressed;
    copy.declared = declared;
    // Shared by all files of the run; copy_package_data allocates it when the first compressed
    // file finds it empty.
    copy.buffer = &inflate_buffer_;
    copy.buffer_size = inflate_pass;
    copy.emit = [&](const u8 *bytes, std::size_t size) {
        // The budget is charged before the write, so output past it does not reach the drive. Data
        // without a target is not charged, though it still counts as progress.
        if (out && size && !take_output(budget_, size, target.raw_path)) {
            return false;
        }
        if (out && size && std::fwrite(bytes, 1, size, out) != size) {
            LOG_ERROR(packages, "Unable to write {}", target.raw_path.string());
            return false;
        }
        extracted_size_ += size;
        return true;
    };
    copy.cancel = cancel_cb_;
    copy.after_piece = [&] {
        if (progress_cb_) {
            // A total of 0 is reported as 100 of 100, which spares the receiver a division by
            // zero.
            if (total_extract_size_ == 0) {
                progress_cb_(100, 100);
            } else {
                progress_cb_(extracted_size_, total_extract_size_);
            }
        }
    };
    u64 produced = 0;
    copy.produced = &produced;
    // Uncompressed data that states more bytes than are stored fails here, without a read.
    bool ok = compressed || declared <= stored;
    if (ok) {
        switch (copy_package_data(copy)) {
        case data_copy_result::ok:
            break;
        case data_copy_result::inflate_init_failed:
            LOG_ERROR(packages, "Can not intialize inflate stream");
            ok = false;
            break;
        case data_copy_result::read_failed:
            LOG_ERROR(packages, "Stream fail, skipping this file, should report to developers.");
            ok = false;
            break;
        case data_copy_result::inflate_failed:
            LOG_ERROR(packages, "Decompress failed! Report to developers");
            ok = false;
            break;
        case data_copy_result::wrong_length:
            LOG_ERROR(packages,
                "Sanity check failed: Total inflated size not equal to specified uncompress size in SISCompressed "
                "({} vs {})!",
                produced, declared);
            ok = false;
            break;
        // Covers cancelling, output that is too long and a refused piece; the last was already
        // logged in emit or take_output.
        default:
            ok = false;
            break;
        }
    }
    // Buffered bytes may reach the drive only now, so a failed close is a failed write. The file
    // is closed after a failed copy too, before the rollback handles it.
    if (out && std::fclose(out) != 0) {
        ok = false;
    }
    return ok;
}

// Runs the whole installation in two phases: the walk evaluates the script, asks the user and
// queues files, then the queued files are extracted. Returns the tree of packages to register, or
// null on failure or cancellation; registering them is left to the caller.
std::unique_ptr<sis_registry_tree> ss_interpreter::interpret(progress_callback progress, cancel_callback cancel) {
    if (is_stub(data_)) {
        LOG_INFO(packages, "Interpreting a stub SIS");
    }
    auto tree = std::make_unique<sis_registry_tree>();
    // The state of an earlier run is cleared, above all a pending skip_next_file_, which would
    // drop this run's first file.
    smart_installer_sis_.clear();
    extract_targets_.clear();
    total_extract_size_ = 0;
    extracted_size_ = 0;
    skip_next_file_ = false;
    progress_cb_ = std::move(progress);
    cancel_cb_ = std::move(cancel);
    // No rollback is needed here, since the walk writes nothing.
    if (!main_controller_ || !interpret(main_controller_, *tree, 0)) {
        return nullptr;
    }
    // Widens the budget by what this package can expand to; it has to come before the first
    // extraction, which draws on it.
    budget_.add_input(expanded_size(data_));
    // With nothing to extract, as with a stub, progress is reported once as complete.
    if (extract_targets_.empty()) {
        if (progress_cb_) {
            progress_cb_(1, 1);
        }
    }
    // Files are extracted in the order they were queued, and the first failure ends the run.
    for (std::size_t i = 0; i < extract_targets_.size(); i++) {
        extract_target_info &target = extract_targets_[i];
        if (!extract_file(target)) {
            // Nothing of a failed installation stays on the drives, and what
            // it wrote over is put back.
            journal_.roll_back();
            return nullptr;
        }
        if (!target.raw_path.empty()) {
            const std::string lowered = common::lowercase_string(target.raw_path.string());
            // The cheap name test comes first and also matches ".sisx"; the file's content then
            // decides. The path is only collected, and package_registry installs it after
            // registering this package.
            if (lowered.find(".sis") != std::string::npos && identify_sis_type(target.raw_path)) {
                LOG_INFO(packages, "Detected an SmartInstaller SIS, path at: {}", target.raw_path.string());
                smart_installer_sis_.push_back(target.raw_path);
            }
        }
    }
    // From here on the written files stay and the kept copies go, so it comes after the last
    // extraction has succeeded.
    journal_.commit();
    // Has to follow the extraction, because the SIDs are read from the files on the drive.
    resolve_missing_executable_sids(io_, *tree);
    fill_embeds_to_package_info(*tree);
    return tree;
}

} // namespace tavrin::loader
