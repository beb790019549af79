/*
 * Serves guest calls for debugging, tracing, hardware queries, raw events and dispatch by number.
 * Handlers copy guest arguments out through the current process before using them, and pass
 * hardware, event and dispatch work to callbacks held by the kernel's neighbours, logging an error
 * when the callback is not set. Debug memory commands go through a privilege check, then argument
 * and range checks, then a paged copy, and last a discard of translated code. Guest text headed
 * for the log is escaped first. The registration function at the end ties each handler to its call
 * name.
 */
#include <kernel/svc/call_support.h>
#include <kernel/svc/debug_calls.h>
#include <kernel/svc/handlers.h>

#include <bridge/bridge.h>
#include <bridge/guest_copy.h>

#include <common/cvt.h>
#include <common/log.h>
#include <common/random.h>

#include <kernel/btrace.h>
#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace tavrin::epoc {

namespace {

// Byte offset of the scheduler word within the guest's copy of the local data; mirror_scheduler
// adds it to local_data_guest_offset, so it has to follow the guest layout.
constexpr u32 scheduler_word = 4;
constexpr u64 capability_tcb = u64{1} << 0;
constexpr u32 process_flag_kernel = 1;
// Memory moves between two processes a page at a time.
constexpr u32 copy_step = 0x1000;

// Asked before guest text is read and escaped, to spare that work when the line would be filtered
// out. A missing logger or filter table counts as not kept.
bool stdout_keeps_trace() {
    return log::spd_logger && log::filterings &&
           log::filterings->is_passed(log_class::emulated_stdout, spdlog::level::trace);
}

// The guest's copy of the local data keeps the same word.
void mirror_scheduler(kernel::thread *thr) {
    // Without a chunk or an owning process there is no guest copy to update, and the host's value
    // stands alone.
    if (!thr->local_data_chunk || !thr->own_process) {
        return;
    }
    const address block = thr->local_data_chunk->base(thr->own_process);
    // A base of zero means the chunk has no address in this process, so there is nowhere to write.
    if (block == 0) {
        return;
    }
    hle::write_guest_value<u32>(thr->own_process, block + kernel::local_data_guest_offset + scheduler_word,
                                thr->local_data.scheduler);
}

// Whether every byte of the range is mapped in the process.
bool range_mapped(kernel::process *pr, address addr, u64 size) {
    // An empty range passes at any address, even zero, so zero-length copies succeed.
    if (size == 0) {
        return true;
    }
    // Summed in 64 bits so the end cannot wrap: 0xFFFFF000 plus 0x2000 gives 0x100001000, not
    // 0x1000.
    const u64 end = u64{addr} + size;
    if (addr == 0 || end > detail::guest_address_end) {
        return false;
    }
    // One probe per page is enough. From 0x1800 with 0x1000 bytes it probes 0x1800, then steps to
    // the page start 0x2000, and stops at 0x3000, past the end of 0x2800.
    for (u64 at = addr; at < end; at = (at & ~u64{copy_step - 1}) + copy_step) {
        if (!pr->get_ptr_on_addr_space(static_cast<address>(at))) {
            return false;
        }
    }
    return true;
}

// Copies size bytes between two mapped ranges of two (or one) processes, a
// page at a time through a host buffer; in the direction that keeps an
// overlapping range of one process intact.
void move_between(kernel::process *from_pr, address from, kernel::process *to_pr, address to, u64 size) {
    std::array<u8, copy_step> buffer;
    // Going forwards would overwrite source bytes not read yet when the target starts inside the
    // source. Moving 0x2000 bytes from 0x1000 to 0x1800 therefore copies offset 0x1000 first, then
    // offset 0.
    const bool backwards = from_pr == to_pr && to > from && to < u64{from} + size;
    u64 done = 0;
    while (done < size) {
        const u64 n = std::min<u64>(copy_step, size - done);
        const u64 offset = backwards ? size - done - n : done;
        // The results are not looked at, so the caller must have checked both ranges with
        // range_mapped. Each step is read whole before it is written, which keeps an overlap
        // within one step intact.
        hle::read_guest(from_pr, static_cast<address>(from + offset), buffer.data(), n);
        hle::write_guest(to_pr, static_cast<address>(to + offset), buffer.data(), n);
        done += n;
    }
}

// Reading or writing another process's memory is for trusted code only.
bool may_debug_other_processes(kernel::process *pr) {
    // Either the kernel flag or the TCB capability is enough; a null process is refused.
    return pr && ((pr->flags & process_flag_kernel) || (pr->get_sec_info().caps & capability_tcb));
}

// Discards translated code when the range lies in a code segment as run by
// the target.
void invalidate_code(kernel_system *kern, kernel::process *target, address addr, u64 size) {
    for (const auto &obj : kern->list(kernel::object_type::codeseg)) {
        auto *seg = static_cast<kernel::codeseg *>(obj.get());
        // The run address is asked for the target because a segment can run at different addresses
        // in different processes; zero means no match here.
        const u64 run = seg->get_code_run_addr(target);
        if (run != 0 && addr >= run && addr <= run + seg->get_code_size()) {
            // Without a core there is no translated code to discard. The search ends at the first
            // matching segment either way.
            if (arm::core *core = kern->get_cpu()) {
                core->imb_range(addr, static_cast<std::size_t>(size));
            }
            return;
        }
    }
}

void append_hex_escape(std::string &out, u32 value, int digits, char kind) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '\\';
    out += kind;
    for (int i = digits - 1; i >= 0; --i) {
        out += hex[(value >> (i * 4)) & 0xF];
    }
}

} // namespace

// Keeps guest text on one log line and stops it from steering the terminal. Other bytes, including
// the rest of UTF-8, pass through unchanged, so readable text stays readable.
std::string escape_guest_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Each continue moves on to the next byte of the loop, while the default's break falls
        // through to the control and separator checks below.
        switch (c) {
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        // Doubled so that a backslash followed by n in the guest's text can be told from an
        // escaped line feed.
        case '\\':
            out += "\\\\";
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7F) {
            append_hex_escape(out, c, 2, 'x');
            continue;
        }
        // C1 controls and the Unicode line and paragraph separators, as UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                append_hex_escape(out, next, 4, 'u');
                ++i;
                continue;
            }
        }
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            const auto last = static_cast<unsigned char>(text[i + 2]);
            if (last == 0xA8 || last == 0xA9) {
                append_hex_escape(out, 0x2000u | (last - 0x80u), 4, 'u');
                i += 2;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

// Reads the host's copy of the current thread's local data; with no current thread the guest gets
// null.
ptr<void> active_scheduler(kernel_system *kern) {
    kernel::thread *thr = kern->crr_thread();
    return thr ? ptr<void>(thr->local_data.scheduler) : ptr<void>(0);
}

void set_active_scheduler(kernel_system *kern, ptr<void> scheduler) {
    kernel::thread *thr = kern->crr_thread();
    if (!thr) {
        return;
    }
    // The host's value has to be set first, because mirror_scheduler copies from it.
    thr->local_data.scheduler = scheduler.ptr_address;
    mirror_scheduler(thr);
}

// The mask reads as zero whatever was set before, as set_debug_mask keeps nothing.
int debug_mask(kernel_system *kern) {
    (void)kern;
    return 0;
}

void set_debug_mask(kernel_system *kern, int mask) {
    (void)kern;
    (void)mask;
}

int debug_mask_index(kernel_system *kern, int index) {
    (void)kern;
    (void)index;
    return 0;
}

int hal_function(kernel_system *kern, int group_device, int function, ptr<int> a1, ptr<int> a2) {
    auto &hal = kern->neighbours().do_hal;
    if (!hal) {
        LOG_ERROR(kernel, "No HAL to serve group 0x{:X} function {}", static_cast<u32>(group_device), function);
        return error::not_supported;
    }
    // An unmapped argument reaches the HAL as null.
    kernel::process *pr = kern->crr_process();
    // The lookup only tests the mapping; what goes to the HAL is still a guest address, to be
    // resolved against pr.
    const address first = hle::get_raw_pointer(pr, a1.ptr_address) ? a1.ptr_address : 0;
    const address second = hle::get_raw_pointer(pr, a2.ptr_address) ? a2.ptr_address : 0;
    return hal(static_cast<u32>(group_device), static_cast<u32>(function), pr, first, second);
}

void debug_print(kernel_system *kern, ptr<desc<char>> text, int unused) {
    (void)unused;
    if (!text || !stdout_keeps_trace()) {
        return;
    }
    // An unreadable descriptor prints as an empty line, since this call has no result to carry an
    // error.
    const std::string bytes = svc::read_des<char>(kern->crr_process(), text.ptr_address).value_or(std::string{});
    LOG_TRACE(emulated_stdout, "{}", escape_guest_text(bytes));
}

// Carries out one command from a guest header that gives opcode and thread id. For memory commands
// a1 is the address in the target, a2 the caller's descriptor and a3 the length; for print a1 is
// the descriptor.
int debug_command_execute(kernel_system *kern, ptr<debug_cmd_header> header, u32 a1, u32 a2, u32 a3) {
    // Copied once, so the opcode that is tested and the thread id that is used come from the same
    // read. A null and an unreadable header both end as an argument error.
    const auto cmd = header ? hle::read_guest_value<debug_cmd_header>(kern->crr_process(), header.ptr_address)
                            : std::nullopt;
    if (!cmd) {
        return error::argument;
    }
    switch (cmd->opcode) {
    case debug_cmd_read_memory:
    case debug_cmd_write_memory:
        return debug_command_do_read_write(kern, cmd->thread_id, a1, a2, static_cast<int>(a3),
                                           cmd->opcode == debug_cmd_write_memory);
    case debug_cmd_print:
        return debug_command_do_print(kern, a1);
    default:
        LOG_ERROR(kernel, "Unimplemented debug command opcode {}", cmd->opcode);
        // An unknown opcode is logged but reported as success, so the guest carries on.
        return error::none;
    }
}

// Copies between the caller's descriptor and the process owning thread_id: write goes from
// descriptor to target, read the other way. The descriptor's header is only read, so its length is
// not updated after a read.
int debug_command_do_read_write(kernel_system *kern, u32 thread_id, u32 addr, u32 desc_address, int length,
                                bool write) {
    kernel::process *caller = kern->crr_process();
    // Comes first so that an unprivileged caller learns nothing about which thread ids or
    // addresses exist.
    if (!may_debug_other_processes(caller)) {
        LOG_ERROR(kernel, "Debug memory access refused: the caller is not trusted");
        return error::permission_denied;
    }
    // Must precede the unsigned cast below, where -1 would turn into 0xFFFFFFFF.
    if (length < 0) {
        LOG_ERROR(kernel, "Invalid length to write.");
        return error::argument;
    }
    const auto header = detail::read_header(caller, desc_address);
    auto *thr = static_cast<kernel::thread *>(kern->get_by_id_raw(kernel::object_type::thread, thread_id));
    kernel::process *target = thr ? thr->owning_process() : nullptr;
    if (!target || !header) {
        LOG_ERROR(kernel, "Invalid thread id or buffer argument!");
        return error::argument;
    }
    const u64 size = static_cast<u32>(length);
    // The length is held against the descriptor's maximum, not its current length: 20 bytes
    // against a maximum of 16 is refused in both directions.
    if (header->max_length < size) {
        return write ? error::overflow : error::underflow;
    }
    // The descriptor's data, as far as the count reaches.
    if (header->chars >= detail::guest_address_end ||
        !range_mapped(caller, static_cast<address>(header->chars), size)) {
        LOG_ERROR(kernel, "Invalid thread id or buffer argument!");
        return error::argument;
    }
    const auto data = static_cast<address>(header->chars);

    // Four bytes go through the process's own word access instead of the paged copy. It reports
    // failure itself, so the target needs no range check, and a failure comes back as a general
    // error.
    if (size == 4) {
        if (!write) {
            const auto word = caller->read_dword_data_from(target, addr);
            if (!word) {
                return error::general;
            }
            hle::write_guest_value<u32>(caller, data, *word);
            return error::none;
        }
        const auto word = hle::read_guest_value<u32>(caller, data);
        // A successful word write does not return here but goes on to the code discard below.
        if (!word || !caller->write_dword_data_to(target, addr, *word)) {
            return error::general;
        }
    } else {
        // Checked over the whole range before the first byte moves, so an unmapped page in the
        // middle cannot leave a half-done copy.
        if (!range_mapped(target, addr, size)) {
            LOG_WARN(kernel, "Destination to operate is unmapped (0x{:X}, {} bytes)", addr, size);
            return error::argument;
        }
        if (write) {
            move_between(caller, data, target, addr, size);
        } else {
            move_between(target, addr, caller, data, size);
        }
    }
    // Written bytes may be instructions that are already translated; without this the target could
    // go on running the old ones.
    invalidate_code(kern, target, addr, size);
    return error::none;
}

int debug_command_do_print(kernel_system *kern, u32 desc_address) {
    kernel::process *pr = kern->crr_process();
    // Tested even when the log is filtered out, so the guest's result does not depend on the
    // host's log settings.
    if (!hle::get_raw_pointer(pr, desc_address)) {
        return error::argument;
    }
    if (stdout_keeps_trace()) {
        const std::u16string text = svc::read_des<char16_t>(pr, desc_address).value_or(std::u16string{});
        LOG_TRACE(emulated_stdout, "{}", escape_guest_text(common::ucs2_to_utf8(text)));
    }
    return error::none;
}

// Answers 1 when tracing is switched off, as if the record had been taken. Zero is left for
// tracing that is on but has no trace object or whose out call fails.
int btrace_out(kernel_system *kern, u32 header, u32 a1, u32 a2, u32 a3) {
    const config::state *settings = kern->get_settings();
    if (!settings || !settings->enable_btrace) {
        return 1;
    }
    kernel::btrace *trace = kern->get_btrace();
    return trace && trace->out(header, a1, a2, a3) ? 1 : 0;
}

// Refuses whatever the diagnostic is, without reading it.
int plat_sec_diagnostic(kernel_system *kern, ptr<void> diagnostic) {
    (void)kern;
    (void)diagnostic;
    return error::permission_denied;
}

ptr<void> get_global_userdata(kernel_system *kern) {
    (void)kern;
    return ptr<void>(0);
}

void hle_dispatch(kernel_system *kern, u32 number) {
    auto &resolve = kern->neighbours().dispatcher_do_resolve;
    if (!resolve) {
        LOG_ERROR(kernel, "No dispatcher to serve dispatch number {}", number);
        return;
    }
    resolve(number);
}

void hle_dispatch_2(kernel_system *kern) {
    arm::core *core = kern->get_cpu();
    if (!core) {
        return;
    }
    // The reported PC is the instruction after the SVC; the number is the
    // trampoline's third word.
    const u64 at = u64{core->get_pc()} + 4;
    // With the SVC at 0x1000 the reported PC is 0x1004 and the number is read from 0x1008. The
    // 64-bit sum lets the bound catch a PC at the very top of the address space.
    const auto number = at < detail::guest_address_end
                            ? hle::read_guest_value<u32>(kern->crr_process(), static_cast<address>(at))
                            : std::nullopt;
    if (!number) {
        LOG_ERROR(kernel, "No dispatch number at 0x{:X}", at);
        return;
    }
    hle_dispatch(kern, *number);
}

u32 math_rand(kernel_system *kern) {
    (void)kern;
    return random();
}

// Takes a full copy of the guest's event before looking for a dispatcher, so later guest writes
// cannot change what is delivered.
void add_event(kernel_system *kern, ptr<raw_event> event) {
    const auto copy = event ? hle::read_guest_value<raw_event>(kern->crr_process(), event.ptr_address)
                            : std::nullopt;
    if (!copy) {
        LOG_ERROR(kernel, "Event to add is null, ignored");
        return;
    }
    auto &add = kern->neighbours().dispatcher_do_event_add;
    if (!add) {
        LOG_ERROR(kernel, "No dispatcher to take raw event {}", copy->type);
        return;
    }
    // This buffer lives only until the call returns, so a receiver that keeps the event has to
    // copy it.
    u8 bytes[sizeof(raw_event)];
    std::memcpy(bytes, &*copy, sizeof(bytes));
    add(bytes, sizeof(bytes));
}

int user_svr_hal_get(kernel_system *kern, u32 attribute, ptr<void> out) {
    auto &hal = kern->neighbours().do_hal_by_data_num;
    if (!hal) {
        LOG_ERROR(kernel, "No HAL to answer attribute 0x{:X}", attribute);
        return error::not_supported;
    }
    kernel::process *pr = kern->crr_process();
    // An unmapped output address is passed on as zero, and the HAL's own result goes back to the
    // guest.
    return hal(attribute, pr, hle::get_raw_pointer(pr, out.ptr_address) ? out.ptr_address : 0);
}

void user_svr_screen_info(kernel_system *kern, ptr<des<char>> out) {
    // The HAL's code is dropped because this call returns nothing; a failure is not visible to the
    // guest.
    user_svr_hal_get(kern, hal_attribute_screen_info, out.cast<void>());
}

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

// The strings are the keys of the handler map and have to match the names used for lookup. The two
// debug_command_do functions are not listed because debug_command_execute calls them directly.
void add_debug_handlers(handler_map &handlers) {
    add_handler<&epoc::active_scheduler>(handlers, "active_scheduler");
    add_handler<&epoc::set_active_scheduler>(handlers, "set_active_scheduler");
    add_handler<&epoc::debug_mask>(handlers, "debug_mask");
    add_handler<&epoc::set_debug_mask>(handlers, "set_debug_mask");
    add_handler<&epoc::debug_mask_index>(handlers, "debug_mask_index");
    add_handler<&epoc::hal_function>(handlers, "hal_function");
    add_handler<&epoc::debug_print>(handlers, "debug_print");
    add_handler<&epoc::debug_command_execute>(handlers, "debug_command_execute");
    add_handler<&epoc::btrace_out>(handlers, "btrace_out");
    add_handler<&epoc::plat_sec_diagnostic>(handlers, "plat_sec_diagnostic");
    add_handler<&epoc::get_global_userdata>(handlers, "get_global_userdata");
    add_handler<&epoc::hle_dispatch>(handlers, "hle_dispatch");
    add_handler<&epoc::hle_dispatch_2>(handlers, "hle_dispatch_2");
    add_handler<&epoc::math_rand>(handlers, "math_rand");
    add_handler<&epoc::add_event>(handlers, "add_event");
    add_handler<&epoc::user_svr_hal_get>(handlers, "user_svr_hal_get");
    add_handler<&epoc::user_svr_screen_info>(handlers, "user_svr_screen_info");
}

} // namespace tavrin::epoc::svc
