/*
 * Gives a service access to the arguments of a client's message and answers that client. Argument
 * slots hold either plain words or guest addresses of descriptor headers; most descriptor methods
 * go through read_descriptor_arg, which checks the slot and type, reads the header and settles the
 * character width. Characters are then copied between guest and host memory, and writes set the
 * descriptor's length last. What the type bits mean depends on second_generation, so the same slot
 * may be refused on one kernel version and read on another. Finally complete stores the result
 * code and signals the client's thread once per context.
 */
#include <services/context.h>

#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/server.h>
#include <kernel/session.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>
#include <system/epoc/des.h>
#include <system/epoc/security.h>
#include <system/system.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

namespace tavrin::service {

namespace {

// Argument-type bits: a descriptor, and a 16-bit one.
constexpr int arg_type_descriptor = 4;
constexpr int arg_type_16bit = 1;

// A message has four argument slots, so 0 to 3 pass while -1 and 4 are refused before they can
// index args.
bool valid_index(int index) { return index >= 0 && index <= 3; }

// The words a descriptor's header takes, by kind.
u32 header_bytes(epoc::des_type kind) {
    switch (kind) {
    case epoc::des_type::buf_const: return 4;
    case epoc::des_type::ptr_const:
    case epoc::des_type::buf: return 8;
    case epoc::des_type::ptr:
    case epoc::des_type::ptr_to_buf: return 12;
    }
    // A kind outside the cases above gets the largest size, so the overlap test in
    // fill_descriptor_runs covers at least the whole header.
    return 12;
}

} // namespace

ipc_context::~ipc_context() {
    // Only a context with auto_release set drops a reference to its message; with the flag clear,
    // the message outlives the context untouched.
    if (auto_release && msg) {
        msg->unref();
    }
}

// Takes down the message pointer and signalled state of a kept context, for restore_kept_request
// to bring back later. A null context gives a default kept_request. No reference is taken here, so
// the message must be kept alive by other means.
kept_request kept_request_of(const ipc_context *kept) {
    return kept ? kept_request{kept->msg, kept->signalled} : kept_request{};
}

// Makes kept match the held state. A context for another message is discarded, a missing one is
// built when held has a message, and one that already matches only gets its signalled flag reset.
void restore_kept_request(std::unique_ptr<ipc_context> &kept, const kept_request &held, system *sys) {
    if (kept && kept->msg != held.msg) {
        // This must come before the reset: otherwise the destructor could unref a message whose
        // reference this context is not meant to give up here.
        kept->auto_release = false;
        kept.reset();
    }
    if (held.msg && !kept) {
        kept = std::make_unique<ipc_context>(sys, held.msg);
    }
    if (kept) {
        // A rebuilt context has to know that its client was already signalled, or complete would
        // signal it a second time.
        kept->signalled = held.signalled;
    }
}

u32 ipc_context::flag() const { return msg ? msg->args.flags : 0; }

kernel_system *ipc_context::kernel() const {
    // A system not started yet has no kernel; the client's thread knows its own.
    if (kernel_system *kern = sys ? sys->get_kernel_system() : nullptr) {
        return kern;
    }
    return (msg && msg->own_thr) ? msg->own_thr->get_kernel() : nullptr;
}

// True only while the client's thread has not stopped, the kernel is not being wiped out and a
// thread_ref to the thread still resolves. Without a message or a kernel the answer is false.
bool ipc_context::requester_alive() const {
    kernel::thread *client = msg ? msg->own_thr : nullptr;
    if (!client || client->state == kernel::thread_state::stop) {
        return false;
    }
    const kernel_system *kern = kernel();
    return kern && !kern->is_wiping_out() && kernel::thread_ref(client).resolve() != nullptr;
}

kernel::process *ipc_context::client_process() const {
    return (msg && msg->own_thr) ? msg->own_thr->owning_process() : nullptr;
}

std::shared_ptr<common::host_memory_account> ipc_context::client_memory_account() const {
    kernel_system *kern = kernel();
    kernel::process *pr = client_process();
    return kern && pr ? kern->host_memory_account(pr) : nullptr;
}

u64 ipc_context::client_session_id() const { return (msg && msg->msg_session) ? msg->msg_session->unique_id() : 0; }

// Epoc81b and later; the types of the flags word mean nothing before.
bool ipc_context::second_generation() const {
    const kernel_system *kern = kernel();
    // With no kernel to ask, the context counts as first generation, and argument types are then
    // ignored.
    return kern && kern->get_epoc_version() >= 7;
}

// Joins two neighbouring argument words, the lower index holding the low half: words 1 and 2 give
// 0x200000001. The message is only touched after argument_word has given a value.
std::optional<u64> ipc_context::argument_double_word(int index) const {
    const auto low = argument_word(index);
    if (!low) {
        return std::nullopt;
    }
    // The word after argument 3 is the flags word.
    const u32 high = index == 3 ? msg->args.flags : static_cast<u32>(msg->args.args[index + 1]);
    return u64{*low} | (u64{high} << 32);
}

namespace {

// The descriptor header of an argument: none for a bad index, or (second
// generation) an argument whose type is not a descriptor of that width.
struct descriptor_arg {
    epoc::detail::des_header header;
    // Bytes per character, 1 or 2. Header lengths count characters, so byte sizes are the length
    // times this.
    u32 char_size = 1;
};

// The common gate for descriptor arguments. want_16bit names the width a caller insists on;
// nullopt accepts either width and leaves the caller to look at char_size.
std::optional<descriptor_arg> read_descriptor_arg(const ipc_context &ctx, int index, bool second_gen,
    std::optional<bool> want_16bit) {
    if (!ctx.msg || !valid_index(index)) {
        return std::nullopt;
    }
    const int type = ctx.msg->args.get_arg_type(index);
    // In the first generation the types say nothing, so the caller's wish decides the width, and
    // no wish means 8-bit.
    bool wide = want_16bit.value_or(false);
    if (second_gen) {
        if (!(type & arg_type_descriptor)) {
            return std::nullopt;
        }
        // Type 5 (4 and 1) is a 16-bit descriptor and type 4 an 8-bit one; a caller that asked for
        // the other width gets nothing.
        const bool is_16bit = (type & arg_type_16bit) != 0;
        if (want_16bit && *want_16bit != is_16bit) {
            return std::nullopt;
        }
        wide = is_16bit;
    }
    const auto header =
        epoc::detail::read_header(ctx.client_process(), static_cast<address>(ctx.msg->args.args[index]));
    if (!header) {
        return std::nullopt;
    }
    return descriptor_arg{*header, wide ? 2u : 1u};
}

} // namespace

std::optional<std::u16string> ipc_context::argument_string16(int index) const {
    const auto d = read_descriptor_arg(*this, index, second_generation(), true);
    if (!d) {
        return std::nullopt;
    }
    // Piece by piece: a length the client's memory does not back takes no
    // more host memory than the part that is there, and a few pages are
    // read before one that is not ends the read.
    constexpr u32 piece = 2048;
    char16_t chars[piece];
    std::u16string text;
    for (u32 done = 0; done < d->header.length;) {
        // A length of 5000 is read as 2048, 2048 and 904 characters.
        const u32 n = std::min(piece, d->header.length - done);
        // The offset and size are worked out in 64 bits, as doubling a large character count could
        // overflow 32. The final false copies from guest to host; the writing methods pass true.
        if (!epoc::detail::copy_guest(client_process(), d->header.chars + u64{done} * 2, chars, u64{n} * 2, false)) {
            return std::nullopt;
        }
        text.append(chars, n);
        done += n;
    }
    return text;
}

// Shared by the 8-bit readers: place is told the length and returns host room for at least that
// many bytes. It runs only after the header and range checks, so a refusal there leaves the
// caller's buffer alone, while a copy that fails later may leave it resized or partly filled.
bool ipc_context::read_chars8(int index, u8 *(*place)(void *state, u32 length), void *state) const {
    const auto d = read_descriptor_arg(*this, index, second_generation(), false);
    if (!d) {
        return false;
    }
    // The client's memory must hold the whole length before the host makes
    // room for it: a header may claim 16 MB that no page backs.
    const u64 end = u64{d->header.chars} + d->header.length;
    // The 64-bit end cannot wrap: characters at 0xFFFFFFF0 with length 0x20 end at 0x100000010,
    // not at 0x10. An empty descriptor skips the check, so its character address does not matter.
    if (d->header.length &&
        (end > epoc::detail::guest_address_end ||
         !hle::copy_range(client_process(), static_cast<address>(d->header.chars), d->header.length).mapped())) {
        return false;
    }
    u8 *to = place(state, d->header.length);
    return epoc::detail::copy_guest(client_process(), d->header.chars, to, d->header.length, false);
}

std::optional<std::string> ipc_context::argument_string8(int index) const {
    std::string text;
    const auto place = [](void *state, u32 length) {
        auto *out = static_cast<std::string *>(state);
        out->assign(length, '\0');
        return reinterpret_cast<u8 *>(out->data());
    };
    if (!read_chars8(index, place, &text)) {
        return std::nullopt;
    }
    return text;
}

// Reads into a buffer the caller can reuse between messages. The returned length, not
// buffer.size(), tells how many bytes belong to this argument.
std::optional<u32> ipc_context::read_argument8(int index, std::vector<u8> &buffer) const {
    struct target {
        std::vector<u8> &buffer;
        u32 length = 0;
    } out{buffer};
    const auto place = [](void *state, u32 length) {
        auto *t = static_cast<target *>(state);
        // The buffer only grows: a 10-byte argument read into a 100-byte buffer leaves its size at
        // 100, and 10 is returned.
        if (t->buffer.size() < length) {
            t->buffer.resize(length);
        }
        t->length = length;
        return t->buffer.data();
    };
    if (!read_chars8(index, place, &out)) {
        return std::nullopt;
    }
    return out.length;
}

std::optional<guest_path> ipc_context::get_path_argument(int index) const {
    // Paths are read as 16-bit text, so in the second generation an 8-bit descriptor gives no
    // path.
    const auto text = argument_string16(index);
    if (!text) {
        return std::nullopt;
    }
    return guest_path::try_from_utf16(*text);
}

u8 *ipc_context::get_descriptor_argument_ptr(int index, hle::guest_access access) const {
    const auto d = read_descriptor_arg(*this, index, second_generation(), std::nullopt);
    if (!d) {
        return nullptr;
    }
    // The range asked for covers the descriptor's full room as well as its present length, so a
    // caller may write past the current characters up to the maximum. This does not change the
    // length; set_descriptor_argument_length does that.
    const u64 extent = u64{std::max(d->header.length, d->header.max_length)} * d->char_size;
    return epoc::detail::host_run(client_process(), d->header.chars, extent, access);
}

// Size in bytes of what the argument holds now. Zero stands both for an empty descriptor and for
// one that cannot be read, so callers cannot tell these apart here.
std::size_t ipc_context::get_argument_data_size(int index) const {
    if (!msg || !valid_index(index)) {
        return 0;
    }
    const bool second_gen = second_generation();
    // A second-generation argument that is not a descriptor is a plain word of 4 bytes. In the
    // first generation each argument is taken as a descriptor.
    if (second_gen && !(msg->args.get_arg_type(index) & arg_type_descriptor)) {
        return 4;
    }
    const auto d = read_descriptor_arg(*this, index, second_gen, std::nullopt);
    // Ten characters of a 16-bit descriptor count as 20 bytes.
    return d ? std::size_t{d->header.length} * d->char_size : 0;
}

// Like get_argument_data_size, but measures the room the descriptor has rather than what it holds.
std::size_t ipc_context::get_argument_max_data_size(int index) const {
    if (!msg || !valid_index(index)) {
        return 0;
    }
    const bool second_gen = second_generation();
    if (second_gen && !(msg->args.get_arg_type(index) & arg_type_descriptor)) {
        return 4;
    }
    const auto d = read_descriptor_arg(*this, index, second_gen, std::nullopt);
    return d ? std::size_t{d->header.max_length} * d->char_size : 0;
}

// Copies a packed record and tolerates a size mismatch; no_size_warning only silences the log
// line.
bool ipc_context::read_descriptor_record(int index, void *out, std::size_t size, bool no_size_warning) const {
    const auto d = read_descriptor_arg(*this, index, second_generation(), std::nullopt);
    if (!d) {
        return false;
    }
    const u64 data_size = u64{d->header.length} * d->char_size;
    if (data_size != size && !no_size_warning) {
        LOG_WARN(service_track,
            "Getting packed struct with mismatch size ({} vs {}), size to get will be automatically clamped",
            data_size, size);
    }
    // Clearing first gives a short record a defined tail: 8 bytes of data for a 12-byte record
    // leave the last 4 zero. Data of 20 bytes would be cut to 12.
    std::memset(out, 0, size);
    return epoc::detail::copy_guest(client_process(), d->header.chars, out, std::min<u64>(data_size, size), false);
}

// Takes size in bytes and sets the descriptor's length in characters. With auto_shrink, data that
// does not fit is cut to the room there is; without it, nothing is written.
bool ipc_context::write_data_to_descriptor_argument(int index, const u8 *data, u32 size, int *error,
    bool auto_shrink) {
    const auto fail = [error](int code) {
        if (error) {
            *error = code;
        }
        return false;
    };
    // This refusal leaves error as it was, so a caller that reads the code should set it
    // beforehand.
    if (!msg || !valid_index(index)) {
        return false;
    }
    const bool second_gen = second_generation();
    const int type = msg->args.get_arg_type(index);
    if (second_gen && !(type & arg_type_descriptor)) {
        return fail(epoc::error::not_found);
    }
    kernel::process *pr = client_process();
    const address header = static_cast<address>(msg->args.args[index]);
    const auto h = epoc::detail::read_header(pr, header);
    if (!h) {
        return fail(epoc::error::bad_descriptor);
    }
    const bool wide = second_gen && (type & arg_type_16bit);
    // From here on count is in characters, as max_length is: 10 bytes make 5 characters of a
    // 16-bit descriptor, and an odd last byte is dropped.
    u32 count = wide ? size / 2 : size;
    if (count > h->max_length) {
        if (!auto_shrink) {
            return fail(epoc::error::general);
        }
        count = h->max_length;
    }
    const u64 bytes = u64{count} * (wide ? 2 : 1);
    // Null data is acceptable only when there is nothing to copy, in which case the length alone
    // is set to zero.
    if (bytes > 0 && (!data || !epoc::detail::copy_guest(pr, h->chars, const_cast<u8 *>(data), bytes, true))) {
        return fail(epoc::error::bad_descriptor);
    }
    epoc::desc_base view = wide ? static_cast<epoc::desc_base>(epoc::des<char16_t>{header})
                                : static_cast<epoc::desc_base>(epoc::des<char>{header});
    if (!view.set_length(pr, count)) {
        return fail(epoc::error::bad_descriptor);
    }
    return true;
}

bool ipc_context::write_arg(int index, const std::u16string &text) {
    if (!msg || !valid_index(index)) {
        return false;
    }
    const int type = msg->args.get_arg_type(index);
    if (second_generation() && !(type & (arg_type_descriptor | arg_type_16bit))) {
        return false;
    }
    // Text goes only into a 16-bit descriptor: an 8-bit one's room is bytes,
    // and two bytes a character would run past it.
    if (second_generation() && (type & arg_type_descriptor) && !(type & arg_type_16bit)) {
        return false;
    }
    kernel::process *pr = client_process();
    const address header = static_cast<address>(msg->args.args[index]);
    const auto h = epoc::detail::read_header(pr, header);
    // A constant descriptor's room is its length.
    if (!h || text.size() > h->max_length) {
        return false;
    }
    // Empty text has nothing to copy but still goes on to set the length to zero.
    if (!text.empty() &&
        !epoc::detail::copy_guest(pr, h->chars, const_cast<char16_t *>(text.data()), u64{text.size()} * 2, true)) {
        return false;
    }
    // The length is set after the characters, so a failed copy leaves the old length in place.
    return epoc::des<char16_t>{header}.set_length(pr, static_cast<u32>(text.size()));
}

// Replaces the word in the message's own slot and writes nothing to the client's memory.
bool ipc_context::write_arg(int index, u32 value) {
    if (!msg || !valid_index(index)) {
        return false;
    }
    // The type must be exactly 1, so a 16-bit descriptor, type 5, is refused although it carries
    // the same low bit.
    if (second_generation() && msg->args.get_arg_type(index) != 1) {
        return false;
    }
    msg->args.args[index] = static_cast<s32>(value);
    return true;
}

// Changes only the length, for characters that were put in place some other way, such as through
// get_descriptor_argument_ptr.
bool ipc_context::set_descriptor_argument_length(int index, u32 length) {
    const auto d = read_descriptor_arg(*this, index, second_generation(), std::nullopt);
    if (!d) {
        return false;
    }
    const address header = static_cast<address>(msg->args.args[index]);
    epoc::desc_base view = d->char_size == 2 ? static_cast<epoc::desc_base>(epoc::des<char16_t>{header})
                                             : static_cast<epoc::desc_base>(epoc::des<char>{header});
    return view.set_length(client_process(), length);
}

// Lets fill write straight into the client's pages, handed over as a list of host runs. nullopt
// means the request was refused before fill ran; -1 means fill ran but the length could not be
// set; otherwise the result is the length now in the descriptor.
std::optional<s64> ipc_context::fill_descriptor_runs(int index, run_sizer size_of, run_filler fill, void *state) {
    const auto d = read_descriptor_arg(*this, index, second_generation(), false);
    if (!d || d->char_size != 1) {
        return std::nullopt;
    }
    // size_of is told the room and answers how many bytes the fill may cover; zero or more than
    // the room is refused.
    const u64 size = size_of(state, d->header.max_length);
    if (size == 0 || size > d->header.max_length || d->header.chars + size > epoc::detail::guest_address_end) {
        return std::nullopt;
    }
    kernel::process *pr = client_process();
    const address chars = static_cast<address>(d->header.chars);
    if (!pr || chars == 0) {
        return std::nullopt;
    }
    // The runs are gathered in one walk; an unmapped page anywhere refuses
    // the whole fill. A few fit on the stack; more go to a vector kept
    // between messages, per thread, as a kept context may be completed on
    // another one: no allocation per fill.
    constexpr std::size_t local_runs = 8;
    std::array<host_span, local_runs> local;
    thread_local std::vector<host_span> more;
    std::size_t count = 0;
    hle::detail::run_walker walk(pr, chars, size, hle::guest_access::write);
    for (hle::detail::host_run run = walk.next(); run.size; run = walk.next(), ++count) {
        if (count < local_runs) {
            local[count] = {run.at, run.size};
            continue;
        }
        // The ninth run moves the first eight into the vector, replacing what an earlier message
        // left there. With 10 runs, the vector ends up holding all 10 and the array is no longer
        // used.
        if (count == local_runs) {
            more.assign(local.begin(), local.end());
        }
        more.push_back({run.at, run.size});
    }
    const std::span<const host_span> spans(count <= local_runs ? local.data() : more.data(), count);
    // The walk ends at an unmapped page as it does at the end of the range, so this has to be
    // asked before fill sees a partial list.
    if (walk.unmapped()) {
        return std::nullopt;
    }
    const s64 written = fill(state, spans.data(), spans.size());
    // With a size of 100, a fill reporting 120 counts as 100, and one reporting -5 sets the length
    // to zero and returns 0.
    const u64 total = written > 0 ? std::min<u64>(static_cast<u64>(written), size) : 0;
    const address header = static_cast<address>(msg->args.args[index]);
    // The header read above still holds unless the fill wrote over it (the
    // characters of a pointer descriptor may lie on its own header): then it
    // is read again. Host memory is mapped once, so host bytes compare.
    u8 *header_host = hle::detail::page_span(pr, header, header_bytes(d->header.kind), hle::guest_access::write);
    // Two ranges overlap when each starts before the other ends. One overlapping run is enough to
    // make the header read earlier stale.
    const bool header_kept = header_host && std::none_of(spans.begin(), spans.end(), [&](const host_span &run) {
        return header_host < run.at + run.size && run.at < header_host + header_bytes(d->header.kind);
    });
    epoc::des<char> view{header};
    // The first form reuses the header already read and its host address; the second starts again
    // from guest memory.
    if (!(header_kept ? view.set_length(pr, d->header, static_cast<u32>(total), header_host)
                      : view.set_length(pr, static_cast<u32>(total)))) {
        return -1;
    }
    return static_cast<s64>(total);
}

bool ipc_context::satisfy(const epoc::security_policy &policy, epoc::security_info *missing) const {
    const kernel::process *pr = client_process();
    // A client without a process satisfies no policy, and missing is then left unset.
    return pr && pr->satisfy(policy, missing);
}

// Answers the client with a result code. A message with no status address gets neither a code nor
// a signal.
void ipc_context::complete(int code) {
    if (!msg || msg->request_sts == 0) {
        return;
    }
    kernel::thread *client = msg->own_thr;
    if (!client) {
        return;
    }
    // The code is stored before the signal below, so a client woken by it finds the result already
    // there.
    if (kernel_system *kern = kernel()) {
        write_request_status(kern, client->owning_process(), msg->request_sts, code);
    }
    // Each signal raises the client's count of finished requests, so a second one for the same
    // message would look like another request completing.
    if (!signalled) {
        client->signal_request(1);
        signalled = true;
        msg->msg_status = ipc_message_status::completed;
    }
}

} // namespace tavrin::service

namespace tavrin::service {
namespace {
// Any program whose servers read messages links this file, so the kernel
// learns how to route them before the first one arrives.
const bool framework_installed = (install_framework(), true);
} // namespace
} // namespace tavrin::service
