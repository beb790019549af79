// Starting applications as guest processes. Threads: the OS thread (guest
// requests) or the front end holding the kernel lock (content launch); the
// exit hooks run when the kernel handles an exit, under the same lock.
#include <services/applist/applist.h>

#include <services/context.h>

#include <common/byte_reader.h>
#include <common/cvt.h>
#include <common/log.h>
#include <common/pystr.h>
#include <kernel/codeseg.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/process.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>
#include <system/system.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <cstring>

namespace tavrin {

namespace {

// Starts applications as guest processes and passes on the news of their exit. The overload taking
// a registration decides between a host launch, the OPL runtime and a normal start, and builds the
// command line; the request overload works from a raw command line instead. Both normal paths end
// in the overload that spawns the process, prepares it and runs it last. Exit callbacks wait in
// `exit_hooks` under the process id until `on_process_exit` takes them out.
constexpr u32 executable_uid1 = 0x1000007A;
constexpr u32 min_stack_size = 0x10000;
// Used from version 13 on: version 12 still gets 0x10000 bytes (64 KiB), version 13 gets 0x80000
// (512 KiB).
constexpr u32 min_stack_size_epoc95 = 0x80000;
constexpr int epoc95_version = 13;

std::string utf8(const std::u16string &s) { return common::ucs2_to_utf8(s); }

// The first word of a file, when it has four bytes.
std::optional<u32> first_word(io_system *io, const guest_path &path) {
    if (!io) {
        return std::nullopt;
    }
    auto f = io->open_file(path, open_mode_read | open_mode_binary);
    if (!f) {
        return std::nullopt;
    }
    ro_file_stream stream(f.get());
    common::byte_reader in(stream);
    u32 word = 0;
    const bool read = in.read(word);
    f->close();
    // A file that is missing or shorter than four bytes gives an empty result, which compares
    // unequal to any word, so the OPL test in `launch_app` simply fails for it.
    return read ? std::optional<u32>(word) : std::nullopt;
}

} // namespace

// The kernel makes a host-launched process for this path; its run hands the
// command line of argument slot 1 to the host-launch handler of the name.
bool applist_server::launch_on_host(const std::u16string &name, epoc::apa::command_line &cmd, u64 *thread_id,
    launch_callback on_process) {
    const auto executable = guest_path::try_from_utf16(name);
    if (!executable) {
        return false;
    }
    // This writes into the caller's `cmd`, and must come before `to_buffer` so that the serialised
    // command line carries the path.
    cmd.executable_path = *executable;
    kernel::process *pr = kern->spawn_new_process(guest_path(std::u16string(u"native://TAVRIN_HostLaunch.exe")),
        std::u16string(), 0, 0, nullptr);
    if (!pr) {
        return false;
    }
    kern->setup_new_process(pr);
    const std::string buffer = cmd.to_buffer();
    // The slot is filled before `run`, because the process reads its command line from there once
    // it is running.
    pr->set_arg_slot(1, reinterpret_cast<const u8 *>(buffer.data()), buffer.size(), false);
    if (thread_id && pr->primary_thread) {
        *thread_id = pr->primary_thread->unique_id();
    }
    // The callback sees a process that is set up but not yet started.
    if (on_process) {
        on_process(pr);
    }
    return pr->run();
}

// Everything the new process or its exit depends on (slot 1, parent link, exit hook, third UID,
// `on_process`) is put in place before the final run call. Without a callback in `on_exit` no hook
// is stored, and a null or empty `opaque_data` leaves slot 1 untouched.
bool applist_server::launch_app(const guest_path &exe, const std::u16string &command_line, u64 *thread_id,
    kernel::process *parent, u32 app_uid, exit_callback on_exit, const std::string *opaque_data,
    launch_callback on_process) {
    const int v = kern->get_epoc_version();
    // Second-generation applications take their command line from slot 1.
    const std::u16string kernel_line = v <= 6 ? command_line : std::u16string();
    const u32 stack = v < epoc95_version ? min_stack_size : min_stack_size_epoc95;
    kernel::process *pr = kern->spawn_new_process(exe, kernel_line, 0, stack, nullptr);
    if (!pr) {
        return false;
    }
    kern->setup_new_process(pr);
    if (opaque_data && !opaque_data->empty()) {
        pr->set_arg_slot(1, reinterpret_cast<const u8 *>(opaque_data->data()), opaque_data->size(), false);
    }
    if (thread_id && pr->primary_thread) {
        *thread_id = pr->primary_thread->unique_id();
    }
    if (parent) {
        parent->add_child_process(pr);
    }
    if (on_exit) {
        exit_hook hook;
        hook.on_exit = std::move(on_exit);
        // The folder lets `on_process_exit` recognise a child started from the application's own
        // directory. It stays unset above version 6, without a UID, or when the UID is not
        // registered.
        if (v <= 6 && app_uid != 0) {
            if (const auto reg = find_registration(app_uid)) {
                hook.app_folder = guest_path::try_from_utf16(reg->full_name).value_or(guest_path()).parent();
            }
        }
        exit_hooks[pr->unique_id()] = std::move(hook);
    }
    if (app_uid != 0 && v <= 6) {
        // Only the third UID is replaced; the first two are kept from the executable. The third is
        // the one `on_process_exit` looks up to tell whether a child is a registered application.
        auto [uid1, uid2, uid3] = pr->get_uid_type();
        pr->set_uid_type({uid1, uid2, app_uid});
    }
    if (on_process) {
        on_process(pr);
    }
    return kern->run_after_boot_servers(pr);
}

// A launcher that started a registered application hands the caller's exit
// notification on to it; anything else reports its own exit.
void applist_server::on_process_exit(kernel::process *pr) {
    const auto it = exit_hooks.find(pr->unique_id());
    if (it == exit_hooks.end()) {
        return;
    }
    // The hook is moved out and erased before any callback runs, so it fires once for this
    // process, and neither a callback nor the inserts below can disturb an entry still in use.
    exit_hook hook = std::move(it->second);
    exit_hooks.erase(it);
    if (!hook.hand_on || pr->children.empty()) {
        hook.on_exit(pr);
        return;
    }
    bool taken = false;
    // The loop walks a copy of the child list, so changes to the process's own list do not affect
    // it.
    const auto children = pr->children;
    for (kernel::process *child : children) {
        // A child that has already exited will not report again, so a hook given to it would never
        // fire.
        if (child->exit_type != kernel::entity_exit_type::pending) {
            continue;
        }
        const bool registered = find_registration(std::get<2>(child->get_uid_type())).has_value();
        const bool in_folder = !hook.app_folder.empty() &&
            guest_path::try_from_utf16(child->exe_path).value_or(guest_path()).parent() == hook.app_folder;
        if (registered || in_folder) {
            exit_hook handed;
            // The callback is copied, not moved, because several children may qualify; each of
            // them then reports its own exit. The child's entry is replaced if it had one.
            handed.on_exit = hook.on_exit;
            // Handing on goes one step only: when launcher A leaves child B running, the callback
            // fires on B's exit, even if B has children of its own.
            handed.hand_on = false;
            exit_hooks[child->unique_id()] = std::move(handed);
            taken = true;
        }
    }
    if (!taken) {
        hook.on_exit(pr);
    }
}

// The cases are tried in order: an empty name fails, a host launch name wins over the file, a file
// starting with `opl_program_word` goes to the OPL runtime, and the rest start normally. `cmd` is
// in and out, and may be changed on return.
bool applist_server::launch_app(apa_app_registry &registration, epoc::apa::command_line &cmd, u64 *thread_id,
    launch_callback on_process, exit_callback on_exit) {
    if (registration.full_name.empty()) {
        return false;
    }
    if (const std::u16string host_name = host_launch_name(registration.uid); !host_name.empty()) {
        return launch_on_host(host_name, cmd, thread_id, std::move(on_process));
    }
    io_system *io = sys ? sys->get_io_system() : kern->get_io_system();
    const auto app_path = guest_path::try_from_utf16(registration.full_name);
    if (!app_path) {
        return false;
    }
    if (first_word(io, *app_path) == opl_program_word) {
        std::u16string text = registration.full_name;
        // Quotes keep a path with spaces together as one argument, as in "C:\My Apps\a.opo".
        if (text.find(u' ') != std::u16string::npos) {
            text = u"\"" + text + u"\"";
        }
        epoc::apa::command_line opl = cmd;
        // The data is a zero byte, the letter R, then the path as 16-bit units, low byte first: C
        // (0x0043) becomes 43 00.
        opl.opaque_data.assign({'\0', 'R'});
        for (const char16_t unit : text) {
            opl.opaque_data.push_back(static_cast<char>(unit & 0xFF));
            opl.opaque_data.push_back(static_cast<char>(unit >> 8));
        }
        const auto runtime = find_registration(opl_runtime_uid);
        if (!runtime) {
            LOG_ERROR(service_applist, "OPL is not installed! Please install it!");
            return false;
        }
        // The overload takes a non-const registration, so it is given a local copy. The call
        // re-enters this function with the runtime's registration in place of the program's.
        apa_app_registry runtime_reg = *runtime;
        const bool started = launch_app(runtime_reg, opl, thread_id, std::move(on_process), std::move(on_exit));
        cmd = opl;
        return started;
    }
    const int v = kern->get_epoc_version();
    guest_path exe;
    // This fills `exe` and works on `cmd`, so it has to precede the conversion to text in the next
    // step.
    registration.get_launch_parameter(exe, cmd);
    const std::u16string line = cmd.to_string(v < 7);
    std::string opaque;
    if (v == static_cast<int>(epocver::epoc91)) {
        // Only for `epoc91` is slot 1 filled as well. The changes are made on a copy, so the
        // caller's `cmd` and the text line keep their command and document name.
        epoc::apa::command_line copy = cmd;
        copy.launch_command = epoc::apa::launch_run;
        copy.document_name.clear();
        opaque = copy.to_buffer();
    }
    if (!launch_app(exe, line, thread_id, nullptr, registration.uid, std::move(on_exit),
            opaque.empty() ? nullptr : &opaque, std::move(on_process))) {
        LOG_ERROR(service_applist, "Could not start {} ({:08x})", utf8(registration.full_name), registration.uid);
        return false;
    }
    return true;
}

// The caller can tell the failures apart: `argument` for a missing or empty line, `not_found` when
// the first piece does not load, `no_memory` when the process could not be started.
void applist_server::launch_app(service::ipc_context *ctx, bool return_thread_id) {
    const auto line = ctx->get_argument_value<std::u16string>(0);
    if (!line) {
        LOG_ERROR(service_applist, "Failed to launch a new app! Command line is not available.");
        ctx->complete(epoc::error::argument);
        return;
    }
    const auto pieces = common::basic_pystr<char16_t>(line->c_str()).split(u" ");
    if (pieces.empty()) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Only a piece that loads tells whether it is an executable; one that
    // does not load names nothing to start.
    const auto first = guest_path::try_from_utf16(pieces.front().std_str());
    hle::lib_manager *libs = kern->get_lib_manager();
    kernel::codeseg *seg = (first && libs) ? libs->load(*first) : nullptr;
    if (!seg) {
        LOG_ERROR(service_applist, "Failed to launch a new app! {} does not load.", utf8(pieces.front().std_str()));
        ctx->complete(epoc::error::not_found);
        return;
    }
    guest_path exe{std::u16string(app_runner)};
    // The first UID decides: an executable is started itself, while any other module that loads is
    // left to `app_runner`.
    if (seg->get_uid1() == executable_uid1) {
        exe = *first;
    }
    u64 thread_id = 0;
    kernel::process *parent = ctx->msg->own_thr ? ctx->msg->own_thr->owning_process() : nullptr;
    // With UID 0 and no exit callback, no hook is stored and the process keeps its own UIDs. The
    // requesting process becomes the parent, which puts the new one in the child list that
    // `on_process_exit` walks.
    if (!launch_app(exe, *line, &thread_id, parent, 0, {}, nullptr)) {
        LOG_ERROR(service_applist, "Failed to create new app process (command line: {})", utf8(*line));
        ctx->complete(epoc::error::no_memory);
        return;
    }
    if (return_thread_id) {
        // The width of the reply depends on the version: eight bytes above 6, and the low four
        // bytes of the id up to 6.
        if (kern->get_epoc_version() > 6) {
            ctx->write_data_to_descriptor_argument<u64>(1, thread_id);
        } else {
            ctx->write_data_to_descriptor_argument<u32>(1, static_cast<u32>(thread_id));
        }
    }
    ctx->complete(epoc::error::none);
}

} // namespace tavrin
