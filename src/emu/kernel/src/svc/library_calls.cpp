#include <kernel/svc/call_support.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/library_calls.h>

#include <bridge/bridge.h>
#include <bridge/guest_copy.h>

#include <common/epocver.h>
#include <common/log.h>

#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/library.h>
#include <kernel/process.h>
#include <kernel/sync.h>
#include <kernel/thread.h>

#include <loader/rom.h>

#include <algorithm>
#include <vector>

namespace tavrin::epoc {

namespace {

kernel::codeseg *get_library_codeseg(kernel_system *kern, u32 handle) {
    kernel::library *lib = svc::object_of<kernel::library>(kern, handle);
    return lib ? lib->get_codeseg() : nullptr;
}

bool is_second_generation(kernel_system *kern) { return !kern->is_first_generation(); }

} // namespace

// DLL thread-local storage.

int dll_tls_store(kernel::thread *thr, u32 handle, u32 uid, address value) {
    if (!thr || !thr->set_tls_slot(handle, uid, value)) {
        return error::no_memory;
    }
    return error::none;
}

void dll_tls_remove(kernel::thread *thr, u32 handle) {
    if (thr) {
        thr->close_tls_slot(handle);
    }
}

address dll_tls_value(kernel::thread *thr, u32 handle, u32 uid) {
    if (!thr) {
        return 0;
    }
    const auto slot = thr->get_tls_slot(handle, uid);
    return slot ? slot->pointer : 0;
}

address dll_tls_value_any_uid(kernel::thread *thr, u32 handle) {
    if (!thr) {
        return 0;
    }
    const auto slot = thr->get_tls_slot_no_uid(handle);
    return slot ? slot->pointer : 0;
}

int dll_global_data_reserve(kernel_system *kern, u32 key, u32 size) {
    address where = 0;
    return kern->allocate_global_dll_space(key, size, &where, nullptr) ? error::none : error::no_memory;
}

kernel::memory_info codeseg_memory_info(kernel::codeseg *cs, kernel::process *pr) {
    kernel::memory_info mi;
    if (!cs) {
        return mi;
    }
    const bool fixed = cs->is_code_fixed();
    mi.code_base = cs->get_code_run_addr(pr);
    mi.code_size = fixed ? 0 : cs->get_text_size();
    mi.const_data_base = mi.code_base + cs->get_text_size();
    mi.const_data_size = fixed ? 0 : cs->get_code_size() - cs->get_text_size();
    mi.initialised_data_base = (cs->get_data_size() || cs->get_bss_size()) ? cs->get_data_run_addr(pr) : 0;
    mi.initialised_data_size = cs->get_data_size();
    mi.uninitialised_data_base = mi.initialised_data_base + cs->get_data_size();
    mi.uninitialised_data_size = cs->get_bss_size();
    return mi;
}

address dll_tls(kernel_system *kern, u32 handle, s32 uid) {
    return dll_tls_value(kern->crr_thread(), handle, static_cast<u32>(uid));
}

int dll_set_tls(kernel_system *kern, u32 handle, s32 uid, ptr<void> value) {
    return dll_tls_store(kern->crr_thread(), handle, static_cast<u32>(uid), value.ptr_address);
}

void dll_free_tls(kernel_system *kern, u32 handle) { dll_tls_remove(kern->crr_thread(), handle); }

namespace {

bool tls_keyed_by_uid(kernel_system *kern) {
    hle::lib_manager *mngr = kern->get_lib_manager();
    return !mngr || mngr->is_dll_tls_keyed_by_uid();
}

} // namespace

address dll_tls_v91(kernel_system *kern, u32 handle, s32 uid) {
    if (tls_keyed_by_uid(kern)) {
        return dll_tls(kern, handle, uid);
    }
    return dll_tls_value_any_uid(kern->crr_thread(), handle);
}

int dll_set_tls_v91(kernel_system *kern, u32 handle, u32 second, ptr<void> third) {
    if (tls_keyed_by_uid(kern)) {
        return dll_tls_store(kern->crr_thread(), handle, second, third.ptr_address);
    }
    // The older form passes the value second and keys by the handle alone.
    return dll_tls_store(kern->crr_thread(), handle, handle, second);
}

address dll_tls_zuv1(kernel_system *kern, u32 handle) { return dll_tls_value_any_uid(kern->crr_thread(), handle); }

// Module paths.

bool find_rom_entry_containing_addr(const loader::rom_dir &dir, const guest_path &path, u32 addr,
                                    guest_path &result) {
    for (const auto &entry : dir.entries) {
        if (entry.attrib & loader::rom_entry_attrib_directory) {
            continue;
        }
        if (entry.address_lin <= addr && addr - entry.address_lin < entry.size) {
            guest_path found = path;
            found += entry.name;
            result = std::move(found);
            return true;
        }
    }
    for (const auto &sub : dir.subdirs) {
        guest_path below = path;
        below += sub.name;
        below += u"\\";
        if (find_rom_entry_containing_addr(sub, below, addr, result)) {
            return true;
        }
    }
    return false;
}

std::optional<guest_path> get_dll_full_path(kernel_system *kern, u32 addr) {
    kernel::process *pr = kern->crr_process();
    for (const auto &obj : kern->list(kernel::object_type::codeseg)) {
        auto *cs = static_cast<kernel::codeseg *>(obj.get());
        const u32 ep = cs->get_entry_point(pr);
        // 0 is what a segment not placed in the process reports.
        if (ep != 0 && ep == addr) {
            return cs->get_full_path();
        }
        const u32 run = cs->get_code_run_addr(pr);
        if (run == 0) {
            continue;
        }
        if (run <= addr && u64{addr} <= u64{run} + cs->get_text_size()) {
            return cs->get_full_path();
        }
    }
    const loader::rom *rom = svc::loaded_rom(kern);
    hle::lib_manager *mngr = kern->get_lib_manager();
    if (!rom || !mngr) {
        return std::nullopt;
    }
    const drive_number drive = mngr->get_drive_rom();
    if (drive < drive_a || drive >= drive_count) {
        return std::nullopt;
    }
    std::u16string root;
    root += drive_to_char16(drive);
    root += u":\\";
    const guest_path start(root);
    for (const auto &root_dir : rom->root.root_dirs) {
        guest_path result;
        if (find_rom_entry_containing_addr(root_dir.dir, start, addr, result)) {
            return result;
        }
    }
    return std::nullopt;
}

void dll_filename(kernel_system *kern, s32 addr, ptr<des<char>> name) {
    const auto path = get_dll_full_path(kern, static_cast<u32>(addr));
    if (!path) {
        LOG_WARN(kernel, "Unable to find DLL name for address: 0x{:x}", static_cast<u32>(addr));
        return;
    }
    const std::string text = path->utf8();
    LOG_TRACE(kernel, "Find DLL for address 0x{:x} with name: {}", static_cast<u32>(addr), text);
    svc::assign_des(kern->crr_process(), name.ptr_address, text);
}

int get_module_name_from_address(kernel_system *kern, s32 addr, ptr<des<char>> name) {
    kernel::process *pr = kern->crr_process();
    if (!epoc::detail::read_header(pr, name.ptr_address)) {
        return error::argument;
    }
    const auto path = get_dll_full_path(kern, static_cast<u32>(addr));
    if (!path) {
        LOG_TRACE(kernel, "No module contains address 0x{:X}", static_cast<u32>(addr));
        return error::not_found;
    }
    svc::assign_des(pr, name.ptr_address, path->utf8());
    return error::none;
}

void user_svr_dll_filename(kernel_system *kern, s32 addr, ptr<des<char16_t>> name) {
    const auto path = get_dll_full_path(kern, static_cast<u32>(addr));
    if (!path) {
        LOG_WARN(kernel, "Unable to find DLL name for address: 0x{:x}", static_cast<u32>(addr));
        return;
    }
    LOG_TRACE(kernel, "Find DLL for address 0x{:x} with name: {}", static_cast<u32>(addr), path->utf8());
    svc::assign_des(kern->crr_process(), name.ptr_address, path->text());
}

void library_filename(kernel_system *kern, u32 handle, ptr<des<char>> name) {
    if (kernel::codeseg *cs = get_library_codeseg(kern, handle)) {
        svc::assign_des(kern->crr_process(), name.ptr_address, cs->get_full_path().utf8());
    }
}

void library_filename_zuv1(kernel_system *kern, ptr<des<char16_t>> name, u32 handle) {
    if (kernel::codeseg *cs = get_library_codeseg(kern, handle)) {
        svc::assign_des(kern->crr_process(), name.ptr_address, cs->get_full_path().text());
    }
}

// Library objects.

int library_attach(kernel_system *kern, u32 handle, ptr<s32> count, ptr<u32> list) {
    kernel::library *lib = svc::object_of<kernel::library>(kern, handle);
    if (!lib) {
        return error::bad_handle;
    }
    kernel::process *pr = kern->crr_process();
    // The count and the list are checked before anything is attached or
    // written, so a bad word leaves the library and the guest as they were.
    const auto wanted = hle::read_guest_value<u32>(pr, count.ptr_address);
    if (!wanted) {
        return error::argument;
    }
    address list_addr = list.ptr_address;
    if (!is_second_generation(kern)) {
        const auto inner = hle::read_guest_value<u32>(pr, list.ptr_address);
        list_addr = inner ? *inner : 0;
    }
    // The count is the list's room: all of it must be there.
    if (!svc::range_mapped(pr, list_addr, u64{*wanted} * 4)) {
        LOG_ERROR(kernel, "Entry point list for libraries has invalid address = 0x{:X}", list.ptr_address);
        return error::argument;
    }
    const std::vector<u32> eps = lib->attach(pr);
    const u32 n = std::min<u32>(*wanted, static_cast<u32>(eps.size()));
    hle::write_guest_value<u32>(pr, count.ptr_address, n);
    hle::write_guest(pr, list_addr, eps.data(), u64{n} * 4);
    if (!is_second_generation(kern)) {
        lib->attached(pr);
    }
    return error::none;
}

int library_attached(kernel_system *kern, u32 handle) {
    kernel::library *lib = svc::object_of<kernel::library>(kern, handle);
    if (!lib) {
        return error::bad_handle;
    }
    return lib->attached(kern->crr_process()) ? error::none : error::general;
}

int library_lookup(kernel_system *kern, u32 handle, u32 ordinal) {
    kernel::library *lib = svc::object_of<kernel::library>(kern, handle);
    if (!lib) {
        return 0;
    }
    return static_cast<int>(lib->get_ordinal_address(kern->crr_process(), ordinal));
}

int library_lookup_zuv1(kernel_system *kern, u32 ordinal, u32 handle) { return library_lookup(kern, handle, ordinal); }

int library_entry_point(kernel_system *kern, u32 handle) {
    kernel::codeseg *cs = get_library_codeseg(kern, handle);
    if (!cs) {
        return error::bad_handle;
    }
    return static_cast<int>(cs->get_entry_point(kern->crr_process()));
}

namespace {

bool write_library_uids(kernel_system *kern, u32 handle, address where) {
    kernel::codeseg *cs = get_library_codeseg(kern, handle);
    if (!cs) {
        return false;
    }
    const uid_type uids{cs->get_uid1(), cs->get_uid2(), cs->get_uid3()};
    return hle::write_guest_value(kern->crr_process(), where, uids);
}

} // namespace

void library_type(kernel_system *kern, u32 handle, ptr<uid_type> uids) {
    if (!write_library_uids(kern, handle, uids.ptr_address)) {
        LOG_ERROR(kernel, "Invalid library handle 0x{:x} or UID type buffer", handle);
    }
}

void library_type_zuv1(kernel_system *kern, ptr<uid_type> uids, u32 handle) {
    write_library_uids(kern, handle, uids.ptr_address);
}

int library_get_memory_info(kernel_system *kern, u32 handle, ptr<kernel::memory_info> info) {
    kernel::codeseg *cs = get_library_codeseg(kern, handle);
    if (!cs) {
        return error::bad_handle;
    }
    kernel::process *pr = kern->crr_process();
    if (!hle::write_guest_value(pr, info.ptr_address, codeseg_memory_info(cs, pr))) {
        return error::argument;
    }
    return error::none;
}

int library_detach(kernel_system *kern, ptr<s32> count, ptr<u32> list) {
    kernel::thread *thr = kern->crr_thread();
    kernel::process *pr = kern->crr_process();
    const auto wanted = hle::read_guest_value<s32>(pr, count.ptr_address);
    if (!thr || !wanted) {
        return error::argument;
    }
    // A pass starts by collecting what the thread released since the last one.
    if (!thr->detach_handout) {
        thr->detach_eps = kernel::collect_detach_eps(kern, thr);
    }
    const u32 room = static_cast<u32>(std::max<s32>(*wanted, 0));
    const u32 n = std::min<u32>(room, static_cast<u32>(thr->detach_eps.size()));
    // Nothing is handed out unless the list can take it.
    if (n > 0 && !hle::get_raw_pointer(pr, list.ptr_address)) {
        return error::argument;
    }
    std::vector<u32> out(n);
    u32 given = n;
    const int result = thr->get_detach_eps_limit(given, out.data());
    if (!hle::write_guest(pr, list.ptr_address, out.data(), u64{given} * 4)) {
        return error::argument;
    }
    hle::write_guest_value<s32>(pr, count.ptr_address, static_cast<s32>(given));
    return result == error::end_of_file ? error::end_of_file : error::none;
}

int library_detached(kernel_system *kern) {
    kernel::cleanup_detachs(kern, kern->crr_thread());
    return error::none;
}

u32 library_load_prepare(kernel_system *) { return 0; }

u32 library_entry_call_start(kernel_system *, u32) { return 0; }

// Static dependencies and the DLL lock.

int static_call_list(kernel_system *kern, ptr<s32> count, ptr<u32> list) {
    kernel::process *pr = kern->crr_process();
    const auto wanted = hle::read_guest_value<s32>(pr, count.ptr_address);
    if (!wanted) {
        return error::argument;
    }
    kernel::codeseg *cs = pr ? pr->get_codeseg() : nullptr;
    std::vector<u32> entries;
    if (cs) {
        cs->unmark();
        cs->queries_call_list(pr, entries, true, true);
        cs->unmark();
    }
    const s32 n = std::max<s32>(std::min<s32>(static_cast<s32>(entries.size()), *wanted), 0);
    hle::write_guest_value<s32>(pr, count.ptr_address, n);
    const bool copied = hle::write_guest(pr, list.ptr_address, entries.data(), u64(n) * 4);
    if (cs && kern->get_epoc_version() <= static_cast<int>(epocver::epoc94)) {
        cs->attached_report(pr);
    }
    return copied ? error::none : error::argument;
}

void static_call_done(kernel_system *kern) {
    kernel::process *pr = kern->crr_process();
    if (kernel::codeseg *cs = pr ? pr->get_codeseg() : nullptr) {
        cs->attached_report(pr);
    }
}

int wait_dll_lock(kernel_system *kern) {
    kernel::thread *thr = kern->crr_thread();
    kernel::process *pr = kern->crr_process();
    if (thr && pr && pr->dll_lock) {
        pr->dll_lock->wait(thr);
    }
    return error::none;
}

int release_dll_lock(kernel_system *kern) {
    kernel::thread *thr = kern->crr_thread();
    kernel::process *pr = kern->crr_process();
    if (thr && pr && pr->dll_lock) {
        pr->dll_lock->signal(thr);
    }
    return error::none;
}

// ROM addresses; 0 on a device without a ROM image.

int user_svr_rom_header_address(kernel_system *kern) {
    const loader::rom *rom = svc::loaded_rom(kern);
    return rom ? static_cast<int>(rom->header.rom_base) : 0;
}

int user_svr_rom_root_dir_address(kernel_system *kern) {
    const loader::rom *rom = svc::loaded_rom(kern);
    return rom ? static_cast<int>(rom->header.rom_root_dir_list) : 0;
}

// First-generation DLL global data.

int dll_global_data_allocated(kernel_system *kern, u32 key) { return kern->get_global_dll_space(key) != 0 ? 1 : 0; }

int dll_global_data_write(kernel_system *kern, u32 key, s32 position, ptr<desc<char>> data) {
    if (position < 0) {
        return error::argument;
    }
    u8 *block = nullptr;
    u32 size = 0;
    if (kern->get_global_dll_space(key, &block, &size) == 0 || !block) {
        return error::not_ready;
    }
    kernel::process *pr = kern->crr_process();
    const auto h = epoc::detail::read_header(pr, data.ptr_address);
    if (!h) {
        return error::bad_descriptor;
    }
    if (u64(position) + h->length > size) {
        return error::no_memory;
    }
    if (!epoc::detail::copy_guest(pr, h->chars, block + position, h->length, false)) {
        return error::bad_descriptor;
    }
    return error::none;
}

int dll_global_data_read(kernel_system *kern, u32 key, s32 position, s32 length, ptr<des<char>> out) {
    if (position < 0 || length < 0) {
        return error::argument;
    }
    u8 *block = nullptr;
    u32 size = 0;
    if (kern->get_global_dll_space(key, &block, &size) == 0 || !block) {
        return error::not_ready;
    }
    kernel::process *pr = kern->crr_process();
    const auto h = epoc::detail::read_header(pr, out.ptr_address);
    if (!h) {
        return error::bad_descriptor;
    }
    const u32 left = static_cast<u32>(position) < size ? size - static_cast<u32>(position) : 0;
    const u32 n = std::min({static_cast<u32>(length), h->max_length, left});
    if (n > 0 && !epoc::detail::copy_guest(pr, h->chars, block + position, n, true)) {
        return error::bad_descriptor;
    }
    des<char> target{out.ptr_address};
    if (!target.set_length(pr, n)) {
        return error::bad_descriptor;
    }
    return error::none;
}

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

void set_loaded_rom(kernel_system *kern, const loader::rom *rom) { kern->set_rom_info(rom); }

const loader::rom *loaded_rom(kernel_system *kern) { return kern->get_rom_info(); }

void add_library_handlers(handler_map &handlers) {
    add_handler<&epoc::dll_tls>(handlers, "dll_tls");
    add_handler<&epoc::dll_set_tls>(handlers, "dll_set_tls");
    add_handler<&epoc::dll_free_tls>(handlers, "dll_free_tls");
    add_handler<&epoc::dll_tls_v91>(handlers, "dll_tls_v91");
    add_handler<&epoc::dll_set_tls_v91>(handlers, "dll_set_tls_v91");
    add_handler<&epoc::dll_tls_zuv1>(handlers, "dll_tls_zuv1");
    add_handler<&epoc::dll_filename>(handlers, "dll_filename");
    add_handler<&epoc::get_module_name_from_address>(handlers, "get_module_name_from_address");
    add_handler<&epoc::user_svr_dll_filename>(handlers, "user_svr_dll_filename");
    add_handler<&epoc::library_filename>(handlers, "library_filename");
    add_handler<&epoc::library_filename_zuv1>(handlers, "library_filename_zuv1");
    add_handler<&epoc::library_attach>(handlers, "library_attach");
    add_handler<&epoc::library_attached>(handlers, "library_attached");
    add_handler<&epoc::library_lookup>(handlers, "library_lookup");
    add_handler<&epoc::library_lookup_zuv1>(handlers, "library_lookup_zuv1");
    add_handler<&epoc::library_entry_point>(handlers, "library_entry_point");
    add_handler<&epoc::library_type>(handlers, "library_type");
    add_handler<&epoc::library_type_zuv1>(handlers, "library_type_zuv1");
    add_handler<&epoc::library_get_memory_info>(handlers, "library_get_memory_info");
    add_handler<&epoc::library_detach>(handlers, "library_detach");
    add_handler<&epoc::library_detached>(handlers, "library_detached");
    add_handler<&epoc::library_load_prepare>(handlers, "library_load_prepare");
    add_handler<&epoc::library_entry_call_start>(handlers, "library_entry_call_start");
    add_handler<&epoc::static_call_list>(handlers, "static_call_list");
    add_handler<&epoc::static_call_done>(handlers, "static_call_done");
    add_handler<&epoc::wait_dll_lock>(handlers, "wait_dll_lock");
    add_handler<&epoc::release_dll_lock>(handlers, "release_dll_lock");
    add_handler<&epoc::user_svr_rom_header_address>(handlers, "user_svr_rom_header_address");
    add_handler<&epoc::user_svr_rom_root_dir_address>(handlers, "user_svr_rom_root_dir_address");
    add_handler<&epoc::dll_global_data_allocated>(handlers, "dll_global_data_allocated");
    add_handler<&epoc::dll_global_data_write>(handlers, "dll_global_data_write");
    add_handler<&epoc::dll_global_data_read>(handlers, "dll_global_data_read");
}

} // namespace tavrin::epoc::svc
