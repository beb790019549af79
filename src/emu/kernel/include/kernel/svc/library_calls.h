#pragma once

#include <bridge/ptr.h>

#include <common/path.h>
#include <common/types.h>
#include <kernel/svc/process_calls.h>

#include <system/epoc/des.h>
#include <system/epoc/uid.h>

#include <optional>

namespace tavrin {
class kernel_system;
namespace loader {
struct rom;
struct rom_dir;
} // namespace loader
namespace kernel {
class codeseg;
class thread;
} // namespace kernel
} // namespace tavrin

namespace tavrin::epoc {

// The rules of DLL thread-local storage and of first-generation DLL global
// data, shared by the executive calls below and by the object executor's
// functions (dll_set_tls_zuv1, dll_free_tls_zuv1, dll_global_data_alloc).
// The storage lives in the thread's host memory; the guest only sees the
// values it stored.

// Stores value under the DLL handle with the UID (replacing UID and value of
// an existing entry): 0; -4 when the thread's table is full and the handle
// is new, or there is no thread.
int dll_tls_store(kernel::thread *thr, u32 handle, u32 uid, address value);
// Removes the entry of the handle, if any.
void dll_tls_remove(kernel::thread *thr, u32 handle);
// The value of the entry with that handle and UID; 0 when there is none.
address dll_tls_value(kernel::thread *thr, u32 handle, u32 uid);
// The value of the entry with that handle whatever its UID; 0 when none.
address dll_tls_value_any_uid(kernel::thread *thr, u32 handle);

// Reserves size bytes of DLL global data under the key: 0; -4 when the key
// has a block already or the space left is too small.
int dll_global_data_reserve(kernel_system *kern, u32 key, u32 size);

// Where a code segment lies in a process, as process_get_memory_info and
// library_get_memory_info report it.
kernel::memory_info codeseg_memory_info(kernel::codeseg *cs, kernel::process *pr);

// DLL thread-local storage.
address dll_tls(kernel_system *kern, u32 handle, s32 uid);
int dll_set_tls(kernel_system *kern, u32 handle, s32 uid, ptr<void> value);
void dll_free_tls(kernel_system *kern, u32 handle);
address dll_tls_v91(kernel_system *kern, u32 handle, s32 uid);
int dll_set_tls_v91(kernel_system *kern, u32 handle, u32 second, ptr<void> third);
address dll_tls_zuv1(kernel_system *kern, u32 handle);

// Module and library file names.
void dll_filename(kernel_system *kern, s32 addr, ptr<des<char>> name);
int get_module_name_from_address(kernel_system *kern, s32 addr, ptr<des<char>> name);
void user_svr_dll_filename(kernel_system *kern, s32 addr, ptr<des<char16_t>> name);
void library_filename(kernel_system *kern, u32 handle, ptr<des<char>> name);
void library_filename_zuv1(kernel_system *kern, ptr<des<char16_t>> name, u32 handle);

// Library objects.
int library_attach(kernel_system *kern, u32 handle, ptr<s32> count, ptr<u32> list);
int library_attached(kernel_system *kern, u32 handle);
int library_lookup(kernel_system *kern, u32 handle, u32 ordinal);
int library_lookup_zuv1(kernel_system *kern, u32 ordinal, u32 handle);
int library_entry_point(kernel_system *kern, u32 handle);
void library_type(kernel_system *kern, u32 handle, ptr<uid_type> uids);
void library_type_zuv1(kernel_system *kern, ptr<uid_type> uids, u32 handle);
int library_get_memory_info(kernel_system *kern, u32 handle, ptr<kernel::memory_info> info);
int library_detach(kernel_system *kern, ptr<s32> count, ptr<u32> list);
int library_detached(kernel_system *kern);
u32 library_load_prepare(kernel_system *kern);
u32 library_entry_call_start(kernel_system *kern, u32 arg);

// Static dependencies of a process and the DLL lock.
int static_call_list(kernel_system *kern, ptr<s32> count, ptr<u32> list);
void static_call_done(kernel_system *kern);
int wait_dll_lock(kernel_system *kern);
int release_dll_lock(kernel_system *kern);

// ROM addresses.
int user_svr_rom_header_address(kernel_system *kern);
int user_svr_rom_root_dir_address(kernel_system *kern);

// First-generation DLL global data.
int dll_global_data_allocated(kernel_system *kern, u32 key);
int dll_global_data_write(kernel_system *kern, u32 key, s32 position, ptr<desc<char>> data);
int dll_global_data_read(kernel_system *kern, u32 key, s32 position, s32 length, ptr<des<char>> out);

// The full path of the module that holds a code address: a loaded code
// segment placed in the calling process, else a file of the ROM's tree.
std::optional<guest_path> get_dll_full_path(kernel_system *kern, u32 addr);
// Depth first, files before subdirectories; result untouched when false.
bool find_rom_entry_containing_addr(const loader::rom_dir &dir, const guest_path &path, u32 addr,
                                    guest_path &result);

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

// The loaded ROM's header and directory tree that the module-path and ROM
// address calls read (null: no ROM image). Set by whoever loads the ROM and
// cleared before the ROM record or the kernel goes away.
void set_loaded_rom(kernel_system *kern, const loader::rom *rom);
const loader::rom *loaded_rom(kernel_system *kern);

} // namespace tavrin::epoc::svc
