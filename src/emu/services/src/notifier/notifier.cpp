/*
 * Shows guest notifications and yes/no questions through a host dialog and turns the user's choice
 * into the completion of a guest request. A session checks the arguments, stores a shared request
 * and passes the dialog a callback holding only a weak reference, so an answer that arrives after
 * the request is dropped does nothing. Answers can come during the dialog call or later from
 * another thread, and a thread marker decides whether the kernel lock must be taken. Other
 * notifiers go to plugins found by UID, while message queries share one slot across the server.
 */
#include <services/notifier/notifier.h>

#include <common/buffer.h>
#include <common/cvt.h>
#include <common/log.h>
#include <common/scsu.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/svc/call_support.h>
#include <loader/rsc.h>
#include <system/neighbours.h>
#include <system/epoc/des.h>
#include <utils/lang_file.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace tavrin::epoc::notifier {

namespace {

// Reads one value and advances pos, or fails and leaves pos alone. Testing pos > size first keeps
// the unsigned subtraction from wrapping.
template <typename T>
bool take(const u8 *data, u32 size, u32 &pos, T &out) {
    if (pos > size || size - pos < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, data + pos, sizeof(T));
    pos += sizeof(T);
    return true;
}

} // namespace

// Parses one text: a signed 16-bit maximum length, a count of one, two or four bytes, then the
// characters. On success pos is just past the text, so two calls in a row read two texts.
bool read_query_text(const u8 *data, u32 size, u32 &pos, std::u16string &out) {
    s16 max_length = 0;
    if (!take(data, size, pos, max_length) || max_length < 0) {
        return false;
    }
    u8 first = 0;
    if (pos >= size) {
        return false;
    }
    first = data[pos];
    u32 value = 0;
    // The lowest bits of the first byte give the width of the count. Bit 0 clear means one byte:
    // 0x0A gives value 5, which is length 2 with the low bit set.
    if ((first & 1) == 0) {
        value = first >> 1;
        pos += 1;
    } else if ((first & 3) == 1) {
        u16 word = 0;
        // pos still points at the first byte, so this reads the full word including its width
        // bits, which the shift then removes. For example, 0x0325 ends in 01 and gives 201, which
        // is length 100 with the low bit set.
        if (!take(data, size, pos, word)) {
            return false;
        }
        value = word >> 2;
    } else if ((first & 7) == 3) {
        u32 word = 0;
        if (!take(data, size, pos, word)) {
            return false;
        }
        value = word >> 3;
    } else {
        return false;
    }
    const u32 length = value >> 1;
    // The text may not exceed its own stated maximum. This also limits the allocation below to
    // 32767 units.
    if (length > static_cast<u32>(max_length)) {
        return false;
    }
    // A set low bit means one byte per character, each widened to a 16-bit unit. A clear one means
    // compressed Unicode, which has to be expanded.
    if (value & 1) {
        if (size - pos < length) {
            return false;
        }
        out.assign(data + pos, data + pos + length);
        pos += length;
        return true;
    }
    out.assign(length, u'\0');
    if (length == 0) {
        return true;
    }
    common::unicode_expander expander;
    // Goes in as the number of bytes available and comes back as the number used, which is how pos
    // moves past text whose packed size is not stored.
    s32 consumed = static_cast<s32>(size - pos);
    const s32 written = expander.expand(data + pos, consumed, reinterpret_cast<u8 *>(out.data()),
        static_cast<s32>(length * 2));
    // The expansion must fill the string exactly. A short result means the input ended before the
    // stated length was reached.
    if (written != static_cast<s32>(length * 2) || consumed < 0) {
        return false;
    }
    pos += static_cast<u32>(consumed);
    return true;
}

bool read_message_query(const u8 *data, u32 size, message_query &out) {
    // At least 14 bytes are required, so the two 4-byte reads below cannot fail and their results
    // need no test.
    if (!data || size <= 13) {
        return false;
    }
    u32 pos = 0;
    u32 tag = 0;
    take(data, size, pos, tag);
    if (tag != parameter_block_tag) {
        return false;
    }
    take(data, size, pos, out.resource_id);
    // Skips bytes 8 to 13; the first text starts at offset 14. A block of exactly 14 bytes gets
    // this far and then fails in read_query_text.
    pos = 14;
    return read_query_text(data, size, pos, out.first) && read_query_text(data, size, pos, out.second);
}

// Reads the first two buttons of a dialog button resource. On failure the array may be partly
// filled, so callers must not use it unless the result is true.
bool read_message_query_buttons(const std::vector<u8> &resource, message_query_button (&buttons)[2]) {
    if (resource.size() <= 11) {
        return false;
    }
    common::ro_buf_stream stream(resource.data(), resource.size());
    auto read = [&](auto &v) { return stream.read(&v, sizeof(v)) == sizeof(v); };
    // Skips 6 bytes, then a 4-byte field, and reads the count at bytes 10 and 11. That is why 12
    // bytes is the smallest size accepted.
    stream.seek(6, common::seek_where::beg);
    u32 unused32 = 0;
    u16 count = 0;
    if (!read(unused32) || !read(count) || count < 2) {
        return false;
    }
    for (message_query_button &button : buttons) {
        u8 version = 0;
        u16 id = 0;
        if (!read(version) || (version != 10 && version != 0) || !read(id)) {
            return false;
        }
        u16 unused16 = 0;
        // Version 10 entries have an extra 16-bit field after the id, and version 0 entries do
        // not. Misjudging this would shift every later field by two bytes.
        if (version == 10 && !read(unused16)) {
            return false;
        }
        std::u16string label;
        std::u16string bitmap_file;
        if (!loader::read_resource_string(stream, label) || !loader::read_resource_string(stream, bitmap_file) ||
            !read(unused16) || !read(unused16)) {
            return false;
        }
        // The id is stored unsigned but used as signed, so 0xFFFF becomes -1.
        button.command_id = static_cast<s16>(id);
        button.label = label;
    }
    return true;
}

} // namespace tavrin::epoc::notifier

namespace tavrin {

namespace {

using epoc::notifier::message_query_uid;
using request_ptr = std::shared_ptr<kernel::notify_info>;

enum notifier_opcode : int {
    op_notify = 0,
    op_info_print = 1,
    op_start = 2,
    op_cancel = 3,
    op_start_and_get_response = 4,
    op_start_from_dll = 5,
    op_update = 6,
    op_update_and_get_response = 7,
    op_get_response = 8,
    op_update_and_get_response_async = 9,
};

// A completed request has its status address cleared, so a zero sts means it was already answered.
// This is the guard against completing a request twice.
bool is_pending(const request_ptr &r) { return r && r->sts != 0; }

// The dialog service may answer inside its call on the OS thread, which then
// already holds the kernel lock. The marker names that thread while the call
// lasts.
struct inline_marker {
    std::atomic<std::thread::id> inside{};
};

inline_marker &dialog_marker() {
    static inline_marker marker;
    return marker;
}

struct dialog_call {
    std::thread::id previous;
    // The earlier value is kept and restored by the destructor, so a dialog call nested inside
    // another does not clear the outer one's marker.
    dialog_call() { previous = dialog_marker().inside.exchange(std::this_thread::get_id()); }
    ~dialog_call() { dialog_marker().inside.store(previous); }
};

// Runs the answer under the kernel lock, taking it only when this thread
// does not already hold it for the dialog call.
template <typename F>
void with_kernel_lock(kernel_system *kern, F &&f) {
    // The mutex is not recursive, so locking it again on the thread that already holds it would
    // hang or worse. Any other thread fails this test and takes the lock.
    if (dialog_marker().inside.load() == std::this_thread::get_id()) {
        f();
        return;
    }
    const std::lock_guard<std::mutex> guard(kern->kern_lock);
    f();
}

// Writes the answer word into a response descriptor; false when it cannot hold 4 bytes.
bool write_answer(kernel::process *pr, address response, u32 answer) {
    epoc::des<char> des(response);
    // Everything is checked before the first byte is written, so a false result leaves the guest's
    // descriptor unchanged.
    if (!pr || !des.get_descriptor_type(pr) || des.get_max_length(pr) < 4) {
        return false;
    }
    u8 *data = static_cast<u8 *>(des.get_pointer_raw(pr, hle::guest_access::write));
    if (!data) {
        return false;
    }
    std::memcpy(data, &answer, 4);
    return des.set_length(pr, 4);
}

// A 16-bit descriptor whose text can be reached.
std::optional<std::u16string> read_des16(kernel::process *pr, address at) {
    epoc::desc<char16_t> d(at);
    if (!d.get_descriptor_type(pr)) {
        return std::nullopt;
    }
    // A descriptor of length zero passes without a reachable pointer and reads as an empty string.
    // Only one that claims text must have memory behind it.
    if (d.get_length(pr) != 0 && !d.get_pointer_raw(pr)) {
        return std::nullopt;
    }
    return d.to_std_string(pr);
}

} // namespace

std::string get_notifier_server_name_by_epocver(int epocver) { return epocver > 3 ? "!Notifier" : "Notifier"; }

notifier_server::notifier_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, get_notifier_server_name_by_epocver(kern->get_epoc_version())) {
    epoc::notifier::add_builtin_plugins(kern, plugins);
}

notifier_server::~notifier_server() {
    // The slot is released first, then the plugins are destroyed one at a time from last to first.
    query_slot.reset();
    while (!plugins.empty()) {
        plugins.pop_back();
    }
}

void notifier_server::connect(service::ipc_context &ctx) {
    service::connect_typical_session<notifier_client_session>(*this, ctx);
}

// A binary search, so plugins has to stay sorted by unique_id. With an unsorted list, a plugin
// that is present could be reported as missing.
epoc::notifier::plugin_base *notifier_server::get_plugin(u32 uid) {
    const auto it = std::lower_bound(plugins.begin(), plugins.end(), uid,
        [](const auto &p, u32 id) { return p->unique_id() < id; });
    return (it != plugins.end() && (*it)->unique_id() == uid) ? it->get() : nullptr;
}

// Tries the server's own dialog service, then the front end's. The result is a function that
// closes the dialog. on_answer may run before this returns, so callers must have their request
// state ready beforehand.
std::function<void()> notifier_server::show_yes_no_dialog(const std::u16string &text,
    const std::u16string &first_button, const std::u16string &second_button, std::function<void(int)> on_answer) {
    if (dialog_service) {
        return dialog_service(text, first_button, second_button, std::move(on_answer));
    }
    const system_neighbours *neighbours = sys ? sys->get_neighbours() : nullptr;
    if (neighbours && neighbours->show_yes_no_dialog) {
        return neighbours->show_yes_no_dialog(text, first_button, second_button, std::move(on_answer));
    }
    // No front end to ask: dismissed, as its own stub answers.
    if (on_answer) {
        on_answer(-1);
    }
    return [] {};
}

// One message query may be open across all sessions. The slot is only a weak reference, so it
// becomes free when the request is completed or when its last owner lets go, with no explicit
// release.
bool notifier_server::acquire_message_query(const request_ptr &request) {
    if (is_pending(query_slot.lock())) {
        return false;
    }
    query_slot = request;
    return true;
}

notifier_client_session::notifier_client_session(service::typical_server *svr, u64 client_ss_uid,
    epoc::version client_version)
    : service::typical_session(svr, client_ss_uid, client_version) {}

notifier_client_session::~notifier_client_session() { cancel_message_query(); }

notifier_server *notifier_client_session::owner() const { return static_cast<notifier_server *>(server); }

void notifier_client_session::fetch(service::ipc_context *ctx) {
    switch (ctx->msg->function) {
    case op_notify:
        notify(ctx);
        break;
    case op_info_print:
        info_print(ctx);
        break;
    case op_start:
    case op_start_and_get_response:
    case op_start_from_dll:
        start_notifier(ctx);
        break;
    case op_cancel:
        cancel_notifier(ctx);
        break;
    case op_update:
    case op_update_and_get_response:
        ctx->complete(epoc::error::not_supported);
        break;
    case op_get_response:
        ctx->complete(epoc::error::none);
        break;
    case op_update_and_get_response_async:
        LOG_TRACE(service_notifier, "Update and get response is not implemented yet.");
        ctx->complete(epoc::error::none);
        break;
    default:
        LOG_ERROR(service_notifier, "Unimplemented opcode for Notifier server 0x{:X}", ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        break;
    }
}

void notifier_client_session::info_print(service::ipc_context *ctx) {
    const auto text = ctx->get_argument_value<std::u16string>(0);
    if (!text) {
        ctx->complete(epoc::error::argument);
        return;
    }
    LOG_INFO(service_notifier, "Trying to display: {}", common::ucs2_to_utf8(*text));
    ctx->complete(epoc::error::none);
}

// Asks a yes/no question on behalf of the client and returns while it is still open. Everything
// the answer will need is checked first, so a bad request fails before a dialog appears.
void notifier_client_session::notify(service::ipc_context *ctx) {
    if (is_pending(yes_no)) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    kernel_system *kern = ctx->kernel();
    kernel::process *pr = ctx->client_process();
    std::u16string lines[4];
    address response = 0;

    // This version passes a block of five 4-byte addresses, 20 bytes in all: four text descriptors
    // and the response. Others pass the four texts joined in one string with their lengths packed
    // into two words.
    if (kern->get_epoc_version() == 2) {
        const u8 *block = ctx->get_descriptor_argument_ptr(0);
        if (!block || ctx->get_argument_data_size(0) != 20) {
            ctx->complete(epoc::error::argument);
            return;
        }
        address addrs[5];
        std::memcpy(addrs, block, sizeof(addrs));
        for (int i = 0; i < 4; ++i) {
            const auto text = read_des16(pr, addrs[i]);
            if (!text) {
                ctx->complete(epoc::error::bad_descriptor);
                return;
            }
            lines[i] = *text;
        }
        epoc::des<char> des(addrs[4]);
        if (!des.get_descriptor_type(pr) || des.get_max_length(pr) < 4 || !des.get_pointer_raw(pr)) {
            ctx->complete(epoc::error::bad_descriptor);
            return;
        }
        response = addrs[4];
    } else {
        const auto texts = ctx->get_argument_value<std::u16string>(1);
        const auto first_lengths = ctx->get_argument_value<u32>(2);
        const auto button_lengths = ctx->get_argument_value<u32>(3);
        if (!texts || !first_lengths || !button_lengths) {
            ctx->complete(epoc::error::argument);
            return;
        }
        const u32 lengths[4] = {*first_lengths >> 16, *first_lengths & 0xFFFF, *button_lengths >> 16,
            *button_lengths & 0xFFFF};
        // The lengths must add up to the whole string, which keeps each substr below in range.
        // With 0x00050003 and 0x00020002 the lengths are 5, 3, 2 and 2, so the string must hold 12
        // units, cut at 0, 5, 8 and 10.
        if (u64{lengths[0]} + lengths[1] + lengths[2] + lengths[3] != texts->size()) {
            ctx->complete(epoc::error::argument);
            return;
        }
        if (ctx->get_argument_max_data_size(0) < 4 || !ctx->get_descriptor_argument_ptr(0)) {
            ctx->complete(epoc::error::bad_descriptor);
            return;
        }
        u32 at = 0;
        for (int i = 0; i < 4; ++i) {
            lines[i] = texts->substr(at, lengths[i]);
            at += lengths[i];
        }
        // The guest address is kept rather than a host pointer, because the answer may come after
        // this message is finished. write_answer resolves it again at that time.
        response = static_cast<address>(ctx->msg->args.args[0]);
    }

    yes_no = std::make_shared<kernel::notify_info>(ctx->msg->request_sts, ctx->msg->own_thr);
    // The session holds the only lasting strong reference. Once the session is destroyed, lock()
    // returns null and a late answer is dropped.
    std::weak_ptr<kernel::notify_info> weak = yes_no;
    auto on_answer = [kern, weak, response](int answer) {
        const request_ptr request = weak.lock();
        if (!request) {
            return;
        }
        with_kernel_lock(kern, [&] {
            // Tested under the lock, since the request may have been completed or its thread may
            // have gone while this answer waited. It also makes a second answer harmless.
            if (!is_pending(request) || !request->requester.resolve()) {
                return;
            }
            const bool written = write_answer(request->requester.resolve_process(), response, static_cast<u32>(answer));
            request->complete(written ? epoc::error::none : epoc::error::bad_descriptor);
        });
    };
    // Must be in place before the dialog is shown: an answer given during the call would otherwise
    // try to take a lock this thread already holds.
    const dialog_call inside;
    owner()->show_yes_no_dialog(lines[0] + u"\n" + lines[1], lines[2], lines[3], on_answer);
}

void notifier_client_session::start_notifier(service::ipc_context *ctx) {
    const auto uid = ctx->get_argument_value<u32>(0);
    if (!uid) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Message queries are handled by the session itself and never reach the plugin list. Only the
    // start-from-DLL form opens a dialog. The form that wants a response is refused, and the plain
    // start succeeds without showing anything.
    if (*uid == message_query_uid) {
        switch (ctx->msg->function) {
        case op_start_from_dll:
            start_message_query(ctx);
            return;
        case op_start_and_get_response:
            ctx->complete(epoc::error::not_supported);
            return;
        default:
            ctx->complete(epoc::error::none);
            return;
        }
    }
    epoc::notifier::plugin_base *plugin = owner()->get_plugin(*uid);
    if (!plugin) {
        LOG_ERROR(service_notifier, "Can't find the plugin with UID 0x{:X}. This is fine (but take note).", *uid);
        ctx->complete(epoc::error::none);
        return;
    }
    kernel::process *pr = ctx->client_process();
    epoc::desc<char> input(static_cast<address>(ctx->msg->args.args[1]));
    if (!input.get_descriptor_type(pr)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    epoc::des<char> response(static_cast<address>(ctx->msg->args.args[2]));
    // Older kernels carry no argument types: an absent response is a null word.
    const bool has_response = response.header_address() != 0 && response.get_descriptor_type(pr);
    // Nothing below completes the message: the plugin receives the request and answers through it.
    // A null response pointer tells it there is nowhere to write one.
    kernel::notify_info request(ctx->msg->request_sts, ctx->msg->own_thr);
    plugin->handle(&input, has_response ? &response : nullptr, request);
}

// Cancelling succeeds even when the UID is unreadable or unknown. The message completed here is
// the cancel itself; the cancelled request is completed separately.
void notifier_client_session::cancel_notifier(service::ipc_context *ctx) {
    if (const auto uid = ctx->get_argument_value<u32>(0)) {
        if (*uid == message_query_uid) {
            cancel_message_query();
        } else if (epoc::notifier::plugin_base *plugin = owner()->get_plugin(*uid)) {
            plugin->cancel();
        }
    }
    ctx->complete(epoc::error::none);
}

void notifier_client_session::start_message_query(service::ipc_context *ctx) {
    auto request = std::make_shared<kernel::notify_info>(ctx->msg->request_sts, ctx->msg->own_thr);
    // Claims the slot before the arguments are examined. Until the request is stored in query,
    // this local pointer is its only strong reference, so each early return below destroys it and
    // frees the slot.
    if (!owner()->acquire_message_query(request)) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    epoc::notifier::message_query params;
    const u8 *block = ctx->get_descriptor_argument_ptr(1);
    if (!block || !epoc::notifier::read_message_query(block, static_cast<u32>(ctx->get_argument_data_size(1)), params)) {
        ctx->complete(epoc::error::argument);
        return;
    }

    kernel_system *kern = ctx->kernel();
    io_system *io = kern->get_io_system();
    epoc::notifier::message_query_button buttons[2];
    bool buttons_read = false;
    if (io) {
        // The button labels come from the guest's own resource file, in the variant nearest to the
        // current language. If it is missing or unreadable, buttons_read stays false and the query
        // is refused.
        const guest_path variant = utils::get_nearest_lang_file(io, guest_path(u"Z:\\resource\\avkon.rsc"),
            static_cast<language>(kern->get_current_language()), drive_z);
        auto f = variant.empty() ? nullptr : io->open_file(variant, open_mode_read | open_mode_binary);
        if (f) {
            ro_file_stream stream(f.get());
            if (stream.valid()) {
                loader::rsc_file rsc(&stream);
                if (rsc.confirm_signature()) {
                    buttons_read = epoc::notifier::read_message_query_buttons(
                        rsc.read(static_cast<int>(params.resource_id)), buttons);
                }
            }
            // Runs after the stream and the resource reader built on this file have left scope.
            f->close();
        }
    }
    if (!buttons_read) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Label and command id move together, so a lone labelled button always comes first. With an
    // empty label for id 5 and "OK" for id 7, the swap makes answer 0 return 7.
    if (buttons[0].label.empty()) {
        std::swap(buttons[0], buttons[1]);
    }
    if (buttons[0].label.empty()) {
        ctx->complete(epoc::error::not_supported);
        return;
    }

    // Stored before the dialog opens. After this method returns, query is what keeps the request
    // alive for the callback's weak pointer and for the server's slot.
    query = request;
    query_thread_id = request->requester.thread_id;
    std::weak_ptr<kernel::notify_info> weak = request;
    const s32 first_id = buttons[0].command_id;
    const s32 second_id = buttons[1].command_id;
    auto on_answer = [kern, weak, first_id, second_id](int answer) {
        const request_ptr req = weak.lock();
        if (!req) {
            return;
        }
        with_kernel_lock(kern, [&] {
            kernel::thread *thr = req->requester.resolve();
            // A stopped thread can still resolve, so its state is tested as well. Nothing is
            // completed for it.
            if (!thr || thr->state == kernel::thread_state::stop || !is_pending(req)) {
                return;
            }
            // The client learns the choice from the completion code: answer 0 gives the first
            // button's command id, 1 the second's, and any other value, such as the -1 of a
            // dismissed dialog, means cancelled.
            req->complete(answer == 0 ? first_id : answer == 1 ? second_id : epoc::error::cancelled);
        });
    };
    std::function<void()> closer;
    {
        // The braces limit the marker to the dialog call, so it is restored before the closer is
        // examined.
        const dialog_call inside;
        closer = owner()->show_yes_no_dialog(params.second + u"\n" + params.first, buttons[0].label,
            buttons[1].label, on_answer);
    }
    // An empty closer means no dialog was opened. The request is then failed, unless on_answer
    // already completed it during the call.
    if (!closer) {
        if (is_pending(request)) {
            request->complete(epoc::error::not_ready);
        }
        return;
    }
    close_dialog = std::move(closer);
}

// Also called by the destructor, and harmless when no query is open. The dialog is closed first,
// then the request is tested again, so one answered by that point is not completed twice.
void notifier_client_session::cancel_message_query() {
    if (is_pending(query)) {
        if (close_dialog) {
            close_dialog();
        }
        kernel::thread *thr = query->requester.resolve();
        if (thr && thr->state != kernel::thread_state::stop && is_pending(query)) {
            query->complete(epoc::error::cancelled);
        }
    }
    // Dropping the reference turns any later answer into a no-op and frees the server's slot. The
    // closer goes too, so it cannot run for a dialog that is finished.
    query.reset();
    close_dialog = nullptr;
}

} // namespace tavrin
