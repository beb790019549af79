// The SIS registry server's sessions, subsessions and records.
//
// Threads: the OS thread inside the IPC send, under the kernel lock.
#include <services/sisregistry/sisregistry.h>

#include <services/context.h>
#include <services/fs/fs.h>

#include <common/chunkyseri.h>
#include <common/cvt.h>
#include <common/epocver.h>
#include <common/log.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>
#include <package/manager.h>
#include <loader/sis_fields.h>
#include <package/registry.h>
#include <system/epoc/des_string.h>
#include <system/epoc/security.h>
#include <system/system.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

namespace tavrin {

namespace {

// Values as they stand after renumber has run, so a raw number from an older client must not be
// compared with them. Numbers from 68 up are left out because their meaning depends on the
// generation; the subsession's own tables hold them.
enum sisregistry_opcode : s32 {
    open_registry_uid_op = 0,
    open_registry_by_package_op = 1,
    close_registry_op = 3,
    get_version_op = 5,
    request_vendor_localized_name_op = 8,
    request_package_name_op = 9,
    is_in_rom_op = 10,
    get_selected_drive_op = 13,
    get_trust_timestamp_op = 22,
    get_trust_status_op = 23,
    shutdown_all_apps_op = 26,
    package_exists_in_rom_op = 29,
    installed_uids_op = 33,
    installed_packages_op = 34,
    sid_to_package_op = 35,
    is_installed_uid_op = 36,
    request_uid_op = 41,
    get_entry_op = 42,
    request_sids_op = 45,
    request_files_op = 46,
    request_file_descriptions_op = 47,
    request_package_augmentations_op = 48,
    is_preinstalled_op = 50,
    request_size_op = 51,
    get_package_op = 52,
    is_non_removable_op = 54,
    add_entry_op = 65,
    update_entry_op = 66,
    delete_entry_op = 67,
};

int os_version(kernel_system *kern) { return kern->get_epoc_version(); }

// epoc91 and epoc93fp1 list files without a mode and number their later
// subsession requests differently.
bool is_fp1_or_older(kernel_system *sys) { return os_version(sys) <= static_cast<int>(epocver::epoc93fp1); }
// Matches exactly these two versions, while is_fp1_or_older takes everything up to epoc93fp1. The
// two tests are not interchangeable: this one sets the size of the opcode shift and the form of
// the file list, the other picks the subsession table.
bool is_epoc91_or_fp1(kernel_system *sys) {
    const int v = os_version(sys);
    return v == static_cast<int>(epocver::epoc91) || v == static_cast<int>(epocver::epoc93fp1);
}

// Older clients number 17 to 32 one lower (two on epoc91 and epoc93fp1).
s32 renumber(kernel_system *sys, s32 function) {
    // For example, 21 from an epoc94 client becomes 22, the trust timestamp, and an epoc93fp1
    // client reaches the same request with 20. Numbers outside 17 to 32, and all numbers from
    // versions above epoc94, pass through unchanged.
    if (function < 17 || function > 32 || os_version(sys) > static_cast<int>(epocver::epoc94)) {
        return function;
    }
    return function + (is_epoc91_or_fp1(sys) ? 2 : 1);
}

// 0 for a write that landed, else the descriptor's error (-38 when it gave
// none).
void complete_written(service::ipc_context *ctx, bool written, int error) {
    ctx->complete(written ? epoc::error::none : error != epoc::error::none ? error : epoc::error::bad_descriptor);
}

// A variable-length record with the handshake: a buffer too small gets the
// size needed as 4 bytes and -9.
template <typename F>
void write_record(service::ipc_context *ctx, int index, F &&absorb) {
    // The callback runs twice, first only to count bytes and then to fill a buffer of exactly that
    // size. It must produce the same bytes both times, so it may not change what it serialises or
    // use up its source.
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    absorb(measure);
    const u64 size = measure.size();
    // Compared at 64 bits, before any narrowing. A 120-byte record for a 64-byte descriptor writes
    // the number 120 and completes with overflow; the record itself is not sent, not even in part.
    if (size > ctx->get_argument_max_data_size(index)) {
        const u32 needed = static_cast<u32>(size);
        ctx->write_data_to_descriptor_argument<u32>(index, needed);
        ctx->complete(epoc::error::overflow);
        return;
    }
    std::vector<u8> buffer(static_cast<std::size_t>(size));
    common::chunkyseri writer(buffer.data(), buffer.size(), common::seri_mode::write);
    absorb(writer);
    int error = epoc::error::none;
    const bool written =
        ctx->write_data_to_descriptor_argument(index, buffer.data(), static_cast<u32>(buffer.size()), &error);
    complete_written(ctx, written, error);
}

// A fixed-size answer: a copy the descriptor refuses is the client's error,
// not a success with nothing in it.
template <typename T>
void write_value(service::ipc_context *ctx, int index, const T &value) {
    // The size written is that of T, so the type of the value passed in decides how many bytes the
    // guest receives. Changing a field's type in the registry changes the answer's width too.
    int error = epoc::error::none;
    const bool written = ctx->write_data_to_descriptor_argument<T>(index, value, &error);
    complete_written(ctx, written, error);
}

// Writes a 32-bit count and then one identity per entry. It is for measuring and writing only: a
// count read from a stream would not resize the list. An empty list still gives the count word,
// holding 0.
void populate_packages(common::chunkyseri &seri, const std::vector<package::object *> &entries) {
    u32 count = static_cast<u32>(entries.size());
    seri.absorb(count);
    for (package::object *obj : entries) {
        package::package identity = package::identity_of(*obj);
        identity.do_state(seri);
    }
}

void populate_all_packages(common::chunkyseri &seri, manager::package_registry &reg) {
    populate_packages(seri, reg.all_packages());
}

// Takes identities held by value, while populate_packages derives them from registered objects.
void populate_raw_packages(common::chunkyseri &seri, std::vector<package::package> &packages) {
    seri.absorb_container(packages);
}

void populate_file_descriptions(common::chunkyseri &seri, package::object &obj) {
    seri.absorb_container(obj.file_descriptions);
}

// First pass (count -1): as many names from start as fit in limit; gives the
// size they take, or -1 when not even one fits. Second pass: count names.
s64 populate_filenames_with_limitation(common::chunkyseri &seri, package::object &obj, std::size_t start, u64 limit,
    s32 &count) {
    // On the first pass this word is only a placeholder: the count is still -1, and just its four
    // bytes matter for the size. The second pass starts with the final count, so the word written
    // then is the real one.
    u32 count_word = static_cast<u32>(count);
    seri.absorb(count_word);
    const auto &files = obj.file_descriptions;
    if (count == -1) {
        count = 0;
        // Remembers the size up to the last name that fitted, because the serialiser has already
        // counted the one that went over. With a limit of 60 and names of 30 bytes each, the size
        // goes 4, 34, 64: the loop stops with a count of 1 and a size of 34.
        u64 fitted = seri.size();
        for (std::size_t i = start; i < files.size(); i++) {
            std::u16string name = files[i].target.text();
            epoc::absorb_des_string(name, seri, true);
            if (seri.size() > limit) {
                break;
            }
            count++;
            fitted = seri.size();
        }
        // A package without files is no failure: it yields a count of 0 and just the count word.
        if (count == 0 && !files.empty()) {
            return -1;
        }
        return static_cast<s64>(fitted);
    }
    // Ends at whichever comes first, the count or the end of the list. A caller that already knows
    // its count can come straight here, as the older form of request_files does with start 0 and
    // the full list.
    for (std::size_t i = start; i < files.size() && i - start < static_cast<std::size_t>(count); i++) {
        std::u16string name = files[i].target.text();
        epoc::absorb_des_string(name, seri, true);
    }
    return static_cast<s64>(seri.size());
}

// Reads a whole record from the 8-bit data of a descriptor argument.
template <typename T>
bool read_record(service::ipc_context *ctx, int index, T &record) {
    // The string serves as a byte container, so zero bytes inside the record are kept. A missing
    // argument and an empty one are both refused, and the caller then answers with an argument
    // error.
    auto bytes = ctx->get_argument_value<std::string>(index);
    if (!bytes || bytes->empty()) {
        return false;
    }
    if constexpr (std::is_same_v<T, package::object>) {
        // A list count the bytes cannot back is refused: a cut record would
        // be registered as if whole.
        return package::read_object(std::vector<u8>(bytes->begin(), bytes->end()), record);
    } else {
        common::chunkyseri reader(reinterpret_cast<u8 *>(bytes->data()), bytes->size(), common::seri_mode::read);
        record.do_state(reader);
        return true;
    }
}

// Built on the first call and shared afterwards. Adding, updating and deleting an entry all test
// the client against it before they read any argument.
const epoc::security_policy &tcb_policy() {
    static const epoc::security_policy policy({epoc::capability::tcb});
    return policy;
}

} // namespace

// Without a system, or when its package manager is not a package_registry, the cast leaves a null
// registry. The server still starts, and its requests then fail one by one.
sisregistry_server::sisregistry_server(kernel_system *kern, system *sys)
    : sisregistry_server(kern, sys,
          sys ? dynamic_cast<manager::package_registry *>(sys->get_packages()) : nullptr) {}

// Takes the registry directly, so the server can be built around one that does not come from the
// system object. The pointer may be null.
sisregistry_server::sisregistry_server(kernel_system *kern, system *sys, manager::package_registry *registry)
    : service::typical_server(kern, sys, "!SisRegistryServer")
    , packages(registry) {}

void sisregistry_server::connect(service::ipc_context &ctx) {
    service::connect_typical_session<sisregistry_client_session>(*this, ctx);
}

sisregistry_client_session::sisregistry_client_session(service::typical_server *svr, u64 client_ss_uid,
    epoc::version client_version)
    : service::typical_session(svr, client_ss_uid, client_version) {}

manager::package_registry *sisregistry_client_session::registry() const {
    // The cast holds because these sessions are created by sisregistry_server::connect, which
    // passes its own server.
    return static_cast<sisregistry_server *>(server)->package_registry();
}

// A null result means the request has already been completed with general. The caller must then
// return at once and not complete it a second time.
manager::package_registry *sisregistry_client_session::registry_or_complete(service::ipc_context *ctx) const {
    manager::package_registry *reg = registry();
    if (!reg) {
        ctx->complete(epoc::error::general);
    }
    return reg;
}

// Counts the slots that hold a subsession, so empty ones in the container do not add to the
// result.
std::size_t sisregistry_client_session::subsession_count() const {
    return static_cast<std::size_t>(
        std::count_if(subsessions.begin(), subsessions.end(), [](const auto &s) { return s != nullptr; }));
}

void sisregistry_client_session::fetch(service::ipc_context *ctx) {
    // The new number is stored back into the message because the subsession reads it from there
    // again. It must be done just once per request: on epoc94 a second pass would turn 21 into 23
    // instead of 22.
    ctx->msg->function = renumber(ctx->kernel(), ctx->msg->function);

    using handler = void (sisregistry_client_session::*)(service::ipc_context *);
    struct row {
        s32 opcode;
        handler call;
    };
    // Requests that belong to the session itself, tried before any handle is looked at, so for
    // these argument 3 is not taken as a subsession handle on the way in. The array size must
    // match the rows: a spare row would be zero-filled, with opcode 0 and a null handler.
    static constexpr std::array<row, 11> table{{
        {open_registry_uid_op, &sisregistry_client_session::open_registry_uid},
        {open_registry_by_package_op, &sisregistry_client_session::open_registry_by_package},
        {package_exists_in_rom_op, &sisregistry_client_session::package_exists_in_rom},
        {installed_uids_op, &sisregistry_client_session::installed_uids},
        {installed_packages_op, &sisregistry_client_session::installed_packages},
        {sid_to_package_op, &sisregistry_client_session::sid_to_package},
        {is_installed_uid_op, &sisregistry_client_session::is_installed_uid},
        {get_entry_op, &sisregistry_client_session::get_entry},
        {add_entry_op, &sisregistry_client_session::add_entry},
        {update_entry_op, &sisregistry_client_session::update_entry},
        {delete_entry_op, &sisregistry_client_session::delete_entry},
    }};
    for (const row &r : table) {
        if (r.opcode == ctx->msg->function) {
            (this->*r.call)(ctx);
            return;
        }
    }

    // Other requests name their subsession by the handle in argument 3. A handle of 0 counts as
    // none, and one whose slot is absent or empty falls through to the log line below.
    if (const auto handle = ctx->get_argument_value<u32>(3); handle && *handle != 0) {
        auto *slot = subsessions.get(*handle);
        if (slot && *slot) {
            // True means the client closed the subsession. It is removed here, after its fetch has
            // returned, so it is not destroyed while its own code is still running.
            if ((*slot)->fetch(ctx)) {
                subsessions.remove(*handle);
            }
            return;
        }
    }
    LOG_ERROR(service_sisregistry, "Unimplemented opcode for sisregistry session 0x{:X}", ctx->msg->function);
    ctx->complete(epoc::error::none);
}

// The caller must have checked that the package exists, since nothing is looked up here. The
// subsession gets the UID and index rather than a pointer to the object, and its handle goes out
// through argument 3, where fetch expects it on later requests.
void sisregistry_client_session::open_subsession(service::ipc_context *ctx, u32 uid, s32 index) {
    auto sub = std::make_unique<sisregistry_client_subsession>(static_cast<sisregistry_server *>(server), uid, index);
    const u32 handle = static_cast<u32>(subsessions.add(sub));
    ctx->write_data_to_descriptor_argument<u32>(3, handle);
    ctx->complete(epoc::error::none);
}

void sisregistry_client_session::open_registry_uid(service::ipc_context *ctx) {
    const auto uid = ctx->get_argument_data_from_descriptor<u32>(0);
    if (!uid) {
        ctx->complete(epoc::error::argument);
        return;
    }
    LOG_TRACE(service_sisregistry, "Open new subsession for UID 0x{:X}", *uid);
    manager::package_registry *reg = registry_or_complete(ctx);
    if (!reg) {
        return;
    }
    // Index 0 is the base package, so an augmentation can't be opened by UID alone;
    // open_registry_by_package takes an index as well. The object found is not kept, only its
    // existence matters.
    if (!reg->package(*uid, 0)) {
        LOG_ERROR(service_sisregistry, "Package with UID 0x{:X} not found!", *uid);
        ctx->complete(epoc::error::not_found);
        return;
    }
    open_subsession(ctx, *uid, 0);
}

void sisregistry_client_session::open_registry_by_package(service::ipc_context *ctx) {
    manager::package_registry *reg = registry_or_complete(ctx);
    if (!reg) {
        return;
    }
    package::package identity;
    // The client sends a whole identity record, but only its UID and index take part in the
    // lookup. The other fields are not compared with the registered package.
    if (!read_record(ctx, 0, identity)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    if (!reg->package(identity.uid, identity.index)) {
        LOG_ERROR(packages, "Fail to open package with UID=0x{:X}, index={}", identity.uid, identity.index);
        ctx->complete(epoc::error::not_found);
        return;
    }
    open_subsession(ctx, identity.uid, identity.index);
}

void sisregistry_client_session::package_exists_in_rom(service::ipc_context *ctx) {
    const auto uid = ctx->get_argument_data_from_descriptor<u32>(0);
    manager::package_registry *reg = registry();
    // A missing UID and a missing registry share one answer here, general, whereas most of the
    // session's requests report a missing argument as an argument error.
    if (!uid || !reg) {
        ctx->complete(epoc::error::general);
        return;
    }
    package::object *obj = reg->package(*uid, 0);
    if (!obj) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    write_value(ctx, 1, obj->in_rom);
}

void sisregistry_client_session::installed_uids(service::ipc_context *ctx) {
    manager::package_registry *reg = registry_or_complete(ctx);
    if (!reg) {
        return;
    }
    // One UID per entry: a package with augmentations repeats its UID.
    std::vector<u32> uids;
    for (const package::object *entry : reg->all_packages()) {
        uids.push_back(entry->uid);
    }
    // The UIDs were gathered into a local list first, so the measuring and the writing pass see
    // the same entries.
    write_record(ctx, 0, [&](common::chunkyseri &seri) { seri.absorb_container(uids); });
}

void sisregistry_client_session::installed_packages(service::ipc_context *ctx) {
    manager::package_registry *reg = registry_or_complete(ctx);
    if (!reg) {
        return;
    }
    write_record(ctx, 0, [&](common::chunkyseri &seri) { populate_all_packages(seri, *reg); });
}

void sisregistry_client_session::sid_to_package(service::ipc_context *ctx) {
    const auto sid = ctx->get_argument_data_from_descriptor<u32>(0);
    // An output descriptor with no room at all is an argument error here. A buffer that is merely
    // too small goes on to write_record and gets the needed size instead.
    if (!sid || ctx->get_argument_max_data_size(1) == 0) {
        ctx->complete(epoc::error::argument);
        return;
    }
    manager::package_registry *reg = registry_or_complete(ctx);
    if (!reg) {
        return;
    }
    // The first entry listing the SID wins, in the registry's own order. Augmentations are
    // searched as well as base packages, so the identity returned may carry an index other than 0.
    for (package::object *obj : reg->all_packages()) {
        if (std::find(obj->sids.begin(), obj->sids.end(), *sid) != obj->sids.end()) {
            package::package identity = package::identity_of(*obj);
            write_record(ctx, 1, [&](common::chunkyseri &seri) { identity.do_state(seri); });
            return;
        }
    }
    LOG_TRACE(service_sisregistry, "SidToPackage for 0x{:X} can't be found", *sid);
    ctx->complete(epoc::error::not_found);
}

void sisregistry_client_session::is_installed_uid(service::ipc_context *ctx) {
    const auto uid = ctx->get_argument_data_from_descriptor<u32>(0);
    if (!uid) {
        ctx->complete(epoc::error::argument);
        return;
    }
    manager::package_registry *reg = registry_or_complete(ctx);
    if (!reg) {
        return;
    }
    // Sent as a 32-bit 0 or 1 rather than a bool, so the guest gets four bytes. An unknown UID is
    // a normal answer of 0 here, not a not_found error.
    const u32 answer = reg->installed(*uid) ? 1 : 0;
    write_value(ctx, 1, answer);
}

void sisregistry_client_session::get_entry(service::ipc_context *ctx) {
    const auto uid = ctx->get_argument_data_from_descriptor<u32>(0);
    if (!uid) {
        ctx->complete(epoc::error::argument);
        return;
    }
    manager::package_registry *reg = registry_or_complete(ctx);
    if (!reg) {
        return;
    }
    package::object *obj = reg->package(*uid, 0);
    if (!obj) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    // Serialises the registry's own object in place, without a copy. Both passes are output
    // passes, measuring and then writing, so do_state takes values from the object rather than
    // filling it.
    write_record(ctx, 1, [&](common::chunkyseri &seri) { obj->do_state(seri); });
}

namespace {

// A registered file may later be removed with its package: the client must
// be one that could write it itself, under the file server's write rule on
// the spelling the drives open ("!:" read as C:).
bool targets_writable_by_client(service::ipc_context *ctx, const package::object &obj) {
    const auto ver = static_cast<epocver>(os_version(ctx->kernel()));
    for (const package::file_description &file : obj.file_descriptions) {
        std::u16string target = file.target.text();
        // An empty target names no path to check, so the entry is not refused on its account.
        if (target.empty()) {
            continue;
        }
        // Only the local copy changes; the record keeps its "!" when it is registered. A target of
        // "!:\data\a.txt" is therefore checked as "C:\data\a.txt".
        if (target[0] == u'!') {
            target[0] = u'C';
        }
        if (!caged_path(guest_path(target), ctx->client_process(), ver, fs_entry_write_rule())) {
            LOG_ERROR(service_sisregistry, "Refusing a registry entry of 0x{:X}: its client may not write {}", obj.uid,
                file.target.utf8());
            // One refused target rejects the whole entry, so no part of its file list is
            // registered.
            return false;
        }
    }
    return true;
}

} // namespace

// What adding and updating an entry read: TCB, the registry, the record and
// the controller, copied before anything else may change guest memory.
bool sisregistry_client_session::read_entry_request(service::ipc_context *ctx, manager::package_registry *&reg,
    package::object &obj, std::string &controller_bytes) {
    // The capability comes first, so a client without TCB learns nothing about the registry or its
    // own record. On every false return the request has already been completed and the caller must
    // simply return.
    if (!ctx->satisfy(tcb_policy())) {
        ctx->complete(epoc::error::permission_denied);
        return false;
    }
    reg = registry_or_complete(ctx);
    if (!reg) {
        return false;
    }
    if (!read_record(ctx, 0, obj)) {
        ctx->complete(epoc::error::argument);
        return false;
    }
    // Needs the parsed record, and has to come before the caller touches the registry, because
    // add_entry and update_entry make no path check of their own.
    if (!targets_writable_by_client(ctx, obj)) {
        ctx->complete(epoc::error::permission_denied);
        return false;
    }
    // The controller is optional: without argument 2 the string is empty, and the registry is
    // handed a controller of size 0.
    controller_bytes = ctx->get_argument_value<std::string>(2).value_or(std::string{});
    return true;
}

void sisregistry_client_session::add_entry(service::ipc_context *ctx) {
    manager::package_registry *reg = nullptr;
    package::object obj;
    std::string controller_bytes;
    if (!read_entry_request(ctx, reg, obj, controller_bytes)) {
        return;
    }
    // Only points into controller_bytes, so that string must stay alive and unchanged until
    // add_package has returned.
    const manager::controller_info controller{reinterpret_cast<const u8 *>(controller_bytes.data()),
        controller_bytes.size()};
    ctx->complete(reg->add_package(obj, &controller) ? epoc::error::none : epoc::error::general);
}

void sisregistry_client_session::update_entry(service::ipc_context *ctx) {
    manager::package_registry *reg = nullptr;
    package::object obj;
    std::string controller_bytes;
    if (!read_entry_request(ctx, reg, obj, controller_bytes)) {
        return;
    }
    const manager::controller_info controller{reinterpret_cast<const u8 *>(controller_bytes.data()),
        controller_bytes.size()};

    // An augmentation is looked up under its own index, anything else under index 0. An
    // augmentation with index 2 can thus be updated only if index 2 is already registered, and a
    // base package only if its index 0 entry is.
    const s32 base_index = obj.install_type == package::install_type_augmentation ? obj.index : 0;
    if (!reg->package(obj.uid, base_index)) {
        LOG_ERROR(service_sisregistry, "No base package with UID 0x{:X} for update!", obj.uid);
        ctx->complete(epoc::error::not_found);
        return;
    }
    // Kept, with its controller files, so that a refused replacement leaves
    // the registry as it was.
    std::optional<package::object> old_entry;
    manager::package_registry::stored_controllers old_controllers;
    // The entry is copied because the pointer leads into the registry, which the removal below
    // changes. The controllers are collected before the removal too, while they are still
    // registered with the entry.
    if (package::object *existing = reg->package(obj.uid, obj.index)) {
        package::object copy = *existing;
        old_controllers = reg->keep_controllers(copy);
        // old_entry is set only once the removal has succeeded, so it also records whether there
        // is anything to put back later.
        if (reg->remove_registeration(copy)) {
            old_entry = std::move(copy);
        }
    }
    // Not fatal: the new entry is still added. This is also the path when the base exists but the
    // exact index being updated does not.
    if (!old_entry) {
        LOG_WARN(service_sisregistry, "Failure to remove existing package for update");
    }
    if (reg->add_package(obj, &controller)) {
        ctx->complete(epoc::error::none);
        return;
    }
    // Puts back the removed entry together with its controllers. The client gets general either
    // way, since its update did not take place.
    if (old_entry) {
        reg->restore_package(*old_entry, old_controllers);
    }
    ctx->complete(epoc::error::general);
}

void sisregistry_client_session::delete_entry(service::ipc_context *ctx) {
    if (!ctx->satisfy(tcb_policy())) {
        ctx->complete(epoc::error::permission_denied);
        return;
    }
    const auto uid = ctx->get_argument_data_from_descriptor<u32>(0);
    // UID, package name and vendor name are all required and all go into the lookup, so a UID
    // alone is not enough to delete an entry.
    const auto name = ctx->get_argument_value<std::u16string>(1);
    const auto vendor = ctx->get_argument_value<std::u16string>(2);
    if (!uid || !name || !vendor) {
        ctx->complete(epoc::error::argument);
        return;
    }
    manager::package_registry *reg = registry_or_complete(ctx);
    if (!reg) {
        return;
    }
    package::object *obj = reg->package(*uid, *name, *vendor);
    if (!obj) {
        LOG_ERROR(service_sisregistry, "Unable to find package with UID=0x{:X}, package name={}, vendor name={}",
            *uid, common::ucs2_to_utf8(*name), common::ucs2_to_utf8(*vendor));
        ctx->complete(epoc::error::not_found);
        return;
    }
    // A copy, because removal changes the registry that obj points into, and the call must not
    // depend on an object it is taking away.
    const package::object copy = *obj;
    if (!reg->remove_registeration(copy)) {
        LOG_ERROR(service_sisregistry,
            "Failed to remove registeration of package with UID=0x{:X}, package name={}, vendor name={}", *uid,
            common::ucs2_to_utf8(*name), common::ucs2_to_utf8(*vendor));
        ctx->complete(epoc::error::general);
        return;
    }
    ctx->complete(epoc::error::none);
}

package::object *sisregistry_client_subsession::entry(service::ipc_context *) const {
    // Looked up afresh for each request, since another session may have updated or deleted the
    // package in the meantime. A missing registry and a missing package look the same to the
    // caller: null, answered with not_found.
    manager::package_registry *reg = server->package_registry();
    return reg ? reg->package(package_uid, package_index) : nullptr;
}

// The result does not tell success from failure: it tells the session whether to drop this
// subsession. Only a close gives true; failed and unknown requests leave it open.
bool sisregistry_client_subsession::fetch(service::ipc_context *ctx) {
    const s32 function = ctx->msg->function;
    // Handled before the lookup, so that a client can still close its handle after the package has
    // been removed.
    if (function == close_registry_op) {
        ctx->complete(epoc::error::none);
        return true;
    }
    package::object *obj = entry(ctx);
    // The subsession stays open, so a later request works again if the package is registered anew
    // under the same UID and index.
    if (!obj) {
        ctx->complete(epoc::error::not_found);
        return false;
    }

    using handler = void (sisregistry_client_subsession::*)(service::ipc_context *, package::object &);
    struct row {
        s32 opcode;
        handler call;
    };
    using self = sisregistry_client_subsession;
    // Requests with the same number in every generation once renumber has run. A number listed
    // here hides the same number in the two tables below, because this table is searched first.
    static constexpr std::array<row, 17> common_table{{
        {get_version_op, &self::get_version},
        {request_vendor_localized_name_op, &self::request_vendor_localized_name},
        {request_package_name_op, &self::request_package_name},
        {is_in_rom_op, &self::is_in_rom},
        {get_selected_drive_op, &self::get_selected_drive},
        {get_trust_timestamp_op, &self::get_trust_timestamp},
        {get_trust_status_op, &self::get_trust_status},
        {shutdown_all_apps_op, &self::shutdown_all_apps},
        {request_uid_op, &self::request_uid},
        {request_sids_op, &self::request_sids},
        {request_files_op, &self::request_files},
        {request_file_descriptions_op, &self::request_file_descriptions},
        {request_package_augmentations_op, &self::request_package_augmentations},
        {is_preinstalled_op, &self::is_preinstalled},
        {request_size_op, &self::request_size},
        {get_package_op, &self::get_package},
        {is_non_removable_op, &self::is_non_removable},
    }};
    // Later requests as each generation numbers them.
    static constexpr std::array<row, 6> newer_table{{
        {68, &self::install_type},
        {258, &self::is_deletable_preinstalled},
        {259, &self::request_dependent_packages},
        {260, &self::request_embedded_packages},
        {262, &self::request_dependencies},
        {263, &self::is_signed_by_sucert},
    }};
    // The same number can mean different things: 68 asks for the dependent packages here but for
    // the install type in the newer table. A new request therefore has to be entered separately
    // for each generation.
    static constexpr std::array<row, 5> fp1_table{{
        {68, &self::request_dependent_packages},
        {69, &self::request_dependencies},
        {70, &self::request_embedded_packages},
        {72, &self::install_type},
        {74, &self::is_deletable_preinstalled},
    }};
    const bool fp1 = is_fp1_or_older(ctx->kernel());
    // Gives true as soon as a row matches. The handler has then dealt with the request, whatever
    // its outcome, so nothing after this may complete it again.
    auto run = [&](const auto &table) {
        for (const row &r : table) {
            if (r.opcode == function) {
                (this->*r.call)(ctx, *obj);
                return true;
            }
        }
        return false;
    };
    // The short circuit keeps one request from running twice: a generation's table is searched
    // only when the common one has no match.
    if (run(common_table) || (fp1 ? run(fp1_table) : run(newer_table))) {
        return false;
    }
    if (fp1) {
        LOG_ERROR(service_sisregistry, "Unimplemented FP1 opcode for sisregistry subsession 0x{:X}", function);
    } else {
        LOG_ERROR(service_sisregistry, "Unimplemented opcode for sisregistry subsession 0x{:X}", function);
    }
    // An unknown request is logged and completed with none, and no output argument is written.
    ctx->complete(epoc::error::none);
    return false;
}

void sisregistry_client_subsession::get_version(service::ipc_context *ctx, package::object &obj) {
    // The version goes out packed into the single value that word() gives, not as separate fields.
    write_value(ctx, 0, obj.version.word());
}

void sisregistry_client_subsession::request_vendor_localized_name(service::ipc_context *ctx, package::object &obj) {
    ctx->write_arg(0, obj.vendor_localized_name);
    ctx->complete(epoc::error::none);
}

void sisregistry_client_subsession::request_package_name(service::ipc_context *ctx, package::object &obj) {
    ctx->write_arg(0, obj.package_name);
    ctx->complete(epoc::error::none);
}

void sisregistry_client_subsession::is_in_rom(service::ipc_context *ctx, package::object &obj) {
    write_value(ctx, 0, obj.in_rom);
}

void sisregistry_client_subsession::get_selected_drive(service::ipc_context *ctx, package::object &obj) {
    write_value(ctx, 0, obj.selected_drive);
}

void sisregistry_client_subsession::get_trust_timestamp(service::ipc_context *ctx, package::object &obj) {
    write_value(ctx, 0, obj.trust_timestamp);
}

void sisregistry_client_subsession::get_trust_status(service::ipc_context *ctx, package::object &obj) {
    // Member by member, so that the padding the guest sees is zero rather
    // than whatever the host left there.
    const package::trust_status &t = obj.trust_status;
    // Starts zeroed and has the full size of the struct. The copied members add up to 36 bytes,
    // and whatever sizeof holds beyond that stays zero.
    std::array<u8, sizeof(package::trust_status)> block{};
    // The offsets come from the struct itself, so the guest sees its layout. A member added to
    // trust_status needs a copy here too, or it reaches the guest as zero.
    std::memcpy(block.data() + offsetof(package::trust_status, validation_status), &t.validation_status, 4);
    std::memcpy(block.data() + offsetof(package::trust_status, revocation_status), &t.revocation_status, 4);
    std::memcpy(block.data() + offsetof(package::trust_status, extra_1), &t.extra_1, 8);
    std::memcpy(block.data() + offsetof(package::trust_status, extra_2), &t.extra_2, 8);
    std::memcpy(block.data() + offsetof(package::trust_status, extra_3), &t.extra_3, 4);
    std::memcpy(block.data() + offsetof(package::trust_status, extra_4), &t.extra_4, 8);
    write_value(ctx, 0, block);
}

// 1 when a stored controller of the entry asks for running applications to
// be shut down (bit 0 of its install flags).
void sisregistry_client_subsession::shutdown_all_apps(service::ipc_context *ctx, package::object &obj) {
    manager::package_registry *reg = server->package_registry();
    u32 answer = 0;
    // Stops at the first controller that asks for it. Without a registry or any controllers the
    // answer stays 0, and a controller that cannot be loaded counts as not asking.
    for (std::size_t i = 0; reg && answer == 0 && i < obj.controller_infos.size(); ++i) {
        loader::sis_controller controller;
        // The stored offset is what selects the controller within the entry, not the position i in
        // the list.
        if (reg->controller(obj.uid, obj.index, static_cast<u32>(obj.controller_infos[i].offset), controller) &&
            (controller.info.install_flags & 1) != 0) {
            answer = 1;
        }
    }
    write_value(ctx, 0, answer);
}

void sisregistry_client_subsession::request_uid(service::ipc_context *ctx, package::object &obj) {
    write_value(ctx, 0, obj.uid);
}

void sisregistry_client_subsession::request_sids(service::ipc_context *ctx, package::object &obj) {
    write_record(ctx, 0, [&](common::chunkyseri &seri) { seri.absorb_container(obj.sids); });
}

void sisregistry_client_subsession::request_files(service::ipc_context *ctx, package::object &obj) {
    // These two versions have no mode argument: argument 0 is the output buffer itself. In the
    // later form argument 0 is the mode, so the versions must be told apart before anything is
    // read.
    if (is_epoc91_or_fp1(ctx->kernel())) {
        if (ctx->get_argument_max_data_size(0) == 0) {
            ctx->complete(epoc::error::argument);
            return;
        }
        // The whole list, with the handshake.
        write_record(ctx, 0, [&](common::chunkyseri &seri) {
            // Set anew on each of write_record's two runs. Being the real count and not -1, it
            // skips the fitting pass, which is why the limit of 0 has no effect here.
            s32 count = static_cast<s32>(obj.file_descriptions.size());
            populate_filenames_with_limitation(seri, obj, 0, 0, count);
        });
        return;
    }
    const auto mode = ctx->get_argument_data_from_descriptor<u32>(0);
    if (!mode) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Argument 1 changes its role with the mode: here it receives the count, while in the files
    // mode it supplies the index of the first name wanted.
    if (*mode == sisregistry_stub_extraction_mode_get_count) {
        write_value(ctx, 1, static_cast<u32>(obj.file_descriptions.size()));
        return;
    }
    if (*mode != sisregistry_stub_extraction_mode_get_files) {
        LOG_ERROR(service_sisregistry, "Unidentified stub extraction mode {}", *mode);
        ctx->complete(epoc::error::none);
        return;
    }
    // The files mode works in pages: the reply begins with how many names it holds, so a client
    // that started at 0 and got 5 can go on from 5.
    const auto start_index = ctx->get_argument_data_from_descriptor<u32>(1);
    const u64 limit = ctx->get_argument_max_data_size(2);
    if (!start_index || limit == 0) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const std::size_t start = *start_index;
    s32 count = -1;
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    // This pass also sets count, which the writing pass below relies on. Both must get the same
    // start and object, or the bytes written would not match the measured size.
    const s64 size = populate_filenames_with_limitation(measure, obj, start, limit, count);
    // A negative size means not even one name fitted. The second test catches a package without
    // files whose count word alone is larger than the buffer, such as 4 bytes for a limit of 2.
    if (size < 0 || static_cast<u64>(size) > limit) {
        LOG_ERROR(service_sisregistry, "Buffer too small to hold at least one filename!");
        ctx->complete(epoc::error::no_memory);
        return;
    }
    // Sized to the names that fitted rather than to the limit, so the descriptor receives no
    // unused tail.
    std::vector<u8> buffer(static_cast<std::size_t>(size));
    common::chunkyseri writer(buffer.data(), buffer.size(), common::seri_mode::write);
    populate_filenames_with_limitation(writer, obj, start, limit, count);
    ctx->write_data_to_descriptor_argument(2, buffer.data(), static_cast<u32>(buffer.size()));
    ctx->complete(epoc::error::none);
}

void sisregistry_client_subsession::request_file_descriptions(service::ipc_context *ctx, package::object &obj) {
    write_record(ctx, 0, [&](common::chunkyseri &seri) { populate_file_descriptions(seri, obj); });
}

void sisregistry_client_subsession::request_package_augmentations(service::ipc_context *ctx,
    package::object &obj) {
    manager::package_registry *reg = server->package_registry();
    std::vector<package::object *> found;
    // An augmentation is not asked for augmentations of its own, although it shares its UID with
    // the base. It gets a valid empty list, a count of 0, rather than an error.
    if (reg && obj.install_type != package::install_type_augmentation) {
        found = reg->augmentations(obj.uid);
    }
    write_record(ctx, 0, [&](common::chunkyseri &seri) { populate_packages(seri, found); });
}

void sisregistry_client_subsession::is_preinstalled(service::ipc_context *ctx, package::object &obj) {
    // Both preinstalled kinds count, application and patch. Whether the user may delete such a
    // package is a separate request, is_deletable_preinstalled.
    const u32 answer = obj.install_type == package::install_type_preinstalled_app ||
                               obj.install_type == package::install_type_preinstalled_patch
                           ? 1
                           : 0;
    write_value(ctx, 0, answer);
}

void sisregistry_client_subsession::request_size(service::ipc_context *ctx, package::object &obj) {
    // Computed by the object for each request, unlike the neighbouring answers that send a stored
    // field.
    write_value(ctx, 0, obj.total_size());
}

void sisregistry_client_subsession::get_package(service::ipc_context *ctx, package::object &obj) {
    package::package identity = package::identity_of(obj);
    write_record(ctx, 0, [&](common::chunkyseri &seri) { identity.do_state(seri); });
}

void sisregistry_client_subsession::is_non_removable(service::ipc_context *ctx, package::object &obj) {
    // The registry keeps "removable"; the guest asks the opposite.
    const u32 answer = obj.removable ? 0 : 1;
    write_value(ctx, 0, answer);
}

void sisregistry_client_subsession::install_type(service::ipc_context *ctx, package::object &obj) {
    write_value(ctx, 0, obj.install_type);
}

void sisregistry_client_subsession::is_deletable_preinstalled(service::ipc_context *ctx, package::object &obj) {
    write_value(ctx, 0, obj.deletable_preinstalled);
}

void sisregistry_client_subsession::request_dependent_packages(service::ipc_context *ctx, package::object &obj) {
    manager::package_registry *reg = server->package_registry();
    std::vector<package::object *> found;
    // Augmentations and preinstalled patches are answered with an empty list without asking the
    // registry, even if other packages depend on the same UID.
    if (reg && obj.install_type != package::install_type_augmentation &&
        obj.install_type != package::install_type_preinstalled_patch) {
        found = reg->dependents(obj.uid);
    }
    write_record(ctx, 0, [&](common::chunkyseri &seri) { populate_packages(seri, found); });
}

void sisregistry_client_subsession::request_embedded_packages(service::ipc_context *ctx, package::object &obj) {
    // These identities are stored in the entry itself, so the list is sent as recorded, whether or
    // not the embedded packages are still registered.
    write_record(ctx, 0, [&](common::chunkyseri &seri) { populate_raw_packages(seri, obj.embedded_packages); });
}

void sisregistry_client_subsession::request_dependencies(service::ipc_context *ctx, package::object &obj) {
    // This is the direction opposite to request_dependent_packages: what this package needs, taken
    // from its own entry, not who needs it, which takes a search of the registry.
    write_record(ctx, 0, [&](common::chunkyseri &seri) { seri.absorb_container(obj.dependencies); });
}

void sisregistry_client_subsession::is_signed_by_sucert(service::ipc_context *ctx, package::object &obj) {
    write_value(ctx, 0, obj.signed_by_sucert);
}

} // namespace tavrin
