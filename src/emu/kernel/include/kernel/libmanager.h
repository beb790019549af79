#pragma once

#include <kernel/import_func.h>

#include <common/epocver.h>
#include <common/path.h>
#include <common/types.h>
#include <loader/e32img.h>
#include <loader/romimg.h>
#include <kernel/process.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {
namespace arm {
class core;
}
class io_system;
class memory_system;
class kernel_system;
class system;
class file;

namespace common {
class ro_stream;
}

namespace kernel {
class codeseg;
class chunk;
} // namespace kernel

namespace loader {
enum class relocate_section : u32;
}

namespace hle {

// A whole-image replacement named by a patch map.
struct image_replacement {
    std::string name;
    std::string host_path;
    u32 uid2 = 0;
    u32 uid3 = 0;
    bool in_rom = false;
    bool qt_plugin = false;
};

// What a Qt plugin says about the Qt it was built against.
struct qt_plugin_verification {
    u32 version = 0; // major << 16 | minor << 8 | patch
    bool debug = false;
    std::string build_key;
};

// One redirecting patch map.
struct patch_info {
    std::string name;
    u32 uid2 = 0;
    u32 uid3 = 0;
    bool in_rom = false;
    kernel::codeseg *patch = nullptr;
    std::vector<std::pair<u32, u32>> routes; // patch ordinal, target ordinal
};

// The kernel's loader and executive-call entry.
class lib_manager {
    kernel_system *kern_;
    io_system *io_;
    memory_system *mem_;
    func_map svc_funcs_;
    bool svcs_adapted_ = false;

    drive_number rom_drive_ = static_cast<drive_number>(27);
    std::vector<guest_path> search_paths_;
    int extra_mode_ = 0;
    std::vector<kernel::codeseg *> import_stack_;
    std::optional<bool> dll_tls_by_uid_;

    std::vector<image_replacement> replacements_;
    std::vector<patch_info> patches_;
    std::vector<std::string> patch_paths_;
    // Targets by unique id, so that a target destroyed meanwhile is skipped.
    std::vector<std::pair<u64, std::size_t>> pending_patches_;
    std::map<u32, u32> trampolines_;
    // Routes left to the firmware for want of room (target unique id,
    // ordinal): logged once, never retried.
    std::set<std::pair<u64, u32>> refused_routes_;
    // Host code that executive call 0xFF runs at a guest address for one
    // process (its unique id), where a shared routine needs the host.
    std::map<std::pair<u32, u64>, std::function<void(arm::core *)>> trampoline_hooks_;

    kernel::chunk *bootstrap_chunk_ = nullptr;
    u8 *entry_call_routine_ = nullptr;
    u8 *thread_entry_routine_ = nullptr;

    kernel::codeseg *load_candidate(const guest_path &path, bool skip);
    kernel::codeseg *search_and_load(const guest_path &path, bool skip, bool allow_parent_folder);
    kernel::codeseg *find_loaded_by_name(const std::string &name);
    bool resolve_rom_dependencies(kernel::codeseg *cs, const loader::romimg &img);
    u32 guest_bytes_mapped(u32 addr, u32 limit);
    bool read_guest(u32 addr, void *dst, u32 size);
    bool write_guest(u32 addr, const void *src, u32 size);

public:
    lib_manager(kernel_system *kern, io_system *io, memory_system *mem);
    ~lib_manager();

    lib_manager(const lib_manager &) = delete;
    lib_manager &operator=(const lib_manager &) = delete;

    // Executive calls.
    bool call_svc(u32 number);
    func_map &get_svc_table() { return svc_funcs_; }
    // An existing number keeps its entry; true when inserted.
    bool register_svc(u32 number, epoc_import_func func);
    void clear_svc_table() { svc_funcs_.clear(); }
    void jump_trampoline_through_svc();
    void adapt_svcs_to_rom();
    bool build_zuv1_thread_bootstrap_code();
    u32 get_thread_entry_routine_address();
    u32 get_entry_point_call_routine_address();
    const std::map<u32, u32> &trampolines() const { return trampolines_; }
    // The hook runs under the kernel lock and sets the pc the thread goes on
    // at; false when the address already has a hook for that process.
    bool add_trampoline_hook(u32 address, u64 process_uid, std::function<void(arm::core *)> hook);
    void remove_trampoline_hook(u32 address, u64 process_uid);
    // The hooks of the process of this unique id go: a process object takes
    // its own with it, so that its id given again after a rewind starts
    // with none.
    void forget_trampoline_hooks(u64 process_uid);

    // Loading.
    kernel::codeseg *load(const guest_path &path);
    std::pair<std::optional<loader::e32img>, std::optional<loader::romimg>>
    try_search_and_parse(const guest_path &path, guest_path *found = nullptr);
    kernel::codeseg *load_as_e32img(loader::e32img &img, const guest_path &path);
    kernel::codeseg *load_as_romimg(loader::romimg &img, const guest_path &path, bool skip_dependencies = false);
    kernel::codeseg *import_e32img(loader::e32img *img, const guest_path &path, u32 code_address = 0);
    std::optional<loader::e32img> load_replacement_image(const guest_path &path, file *f);
    drive_number get_drive_rom();
    bool is_dll_tls_keyed_by_uid();
    bool stage_rom_image_outside_core(common::ro_stream *stream, u32 code_address);
    system *get_sys();
    kernel_system *get_kernel() { return kern_; }

    // The search folders; a folder pushed goes in front of the others until
    // it is popped (process spawning puts the image's own folder there).
    const std::vector<guest_path> &search_folders() const { return search_paths_; }
    void push_search_folder(const guest_path &folder);
    void pop_search_folder();
    int extra_open_mode() const { return extra_mode_; }

    // Patch libraries.
    void load_patch_libraries(const host_path &folder);
    bool try_apply_patch(kernel::codeseg *cs);
    void patch_codeseg(kernel::codeseg *target, kernel::codeseg *patch, const std::vector<std::pair<u32, u32>> &routes);
    void apply_pending_patches();
    void apply_trick_or_treat_algo();
    const std::vector<patch_info> &patches() const { return patches_; }
    const std::vector<image_replacement> &replacements() const { return replacements_; }
    // For start-up code that builds its own replacements.
    void add_replacement(image_replacement rep) { replacements_.push_back(std::move(rep)); }
};

// Puts a folder in front of the search folders for its lifetime.
class search_folder_scope {
    lib_manager *mngr_;

public:
    search_folder_scope(lib_manager *mngr, const guest_path &folder)
        : mngr_(mngr) {
        mngr_->push_search_folder(folder);
    }
    ~search_folder_scope() { mngr_->pop_search_folder(); }
    search_folder_scope(const search_folder_scope &) = delete;
    search_folder_scope &operator=(const search_folder_scope &) = delete;
};

// The lower-case file name every E32 segment is named and found by.
std::string get_e32_codeseg_name_from_path(const guest_path &path);
// An import name without its version or UID decoration.
std::string get_real_dll_name(std::string name);
// Appends one entry per 16-bit relocation: offset, type << 44, section << 48.
void build_relocation_list(const std::vector<loader::e32_reloc_entry> &entries, std::vector<u64> &out,
                           loader::relocate_section section);
std::optional<qt_plugin_verification> find_qt_plugin_verification(const char *data, std::size_t size);
bool qt_accepts_plugin(const qt_plugin_verification &host_side, const qt_plugin_verification &plugin);

// Import names reaching the search must be bare file names.
bool is_bare_file_name(const std::string &name);

} // namespace hle

namespace epoc {
struct lib_info {
    u32 module_version = 0;
    u32 uid1 = 0;
    u32 uid2 = 0;
    u32 uid3 = 0;
    security_info sec_info;
};

bool get_image_info(hle::lib_manager *mngr, const guest_path &path, lib_info &info);
int get_image_info_from_stream(common::ro_stream *stream, lib_info &info);
} // namespace epoc

} // namespace tavrin
