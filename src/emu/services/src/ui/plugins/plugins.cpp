/*
 * Answers notifier requests from guest processes: switching the key lock, showing a note through a
 * host callback, and picking a Bluetooth peer. Handlers resolve the requester's process to reach
 * its descriptors and finish the request with an error code, at once or after a wait. A note holds
 * its request behind a busy flag. Peer selection parks the request in a shared state that posted
 * tasks complete later, with the kernel lock taken before the state lock. A generation counter in
 * that state tells a late task that its request is gone.
 */
#include <services/ui/plugins/plugins.h>

#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/svc/call_support.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace tavrin::epoc::notifier {

namespace {

// Little-endian words over a host span; a word past the end reads as 0 and
// is not written.
struct word_reader {
    const u8 *data;
    u32 size;
    u32 pos = 0;
    u32 next() {
        u32 v = 0;
        if (data && pos + 4 <= size) {
            std::memcpy(&v, data + pos, 4);
        }
        pos += 4;
        return v;
    }
};

struct word_writer {
    u8 *data;
    u32 size;
    u32 pos = 0;
    // `pos` counts the bytes asked for, written or not, so a caller must clamp it to the real room
    // before using it as a length.
    void put(u32 v) {
        if (data && pos + 4 <= size) {
            std::memcpy(data + pos, &v, 4);
        }
        pos += 4;
    }
};

kernel::process *requester_process(const kernel::notify_info &request) { return request.requester.resolve_process(); }

// 0, or -9 with nothing written when the response cannot hold the result.
s32 write_selected_device(int epocver, address response, kernel::process *pr, const epoc::bt::device_address &addr) {
    epoc::des<char> des(response);
    const auto kind = des.get_descriptor_type(pr);
    // On Symbian the constant descriptor kinds are numbered below ptr, so they are refused. The
    // length check covers the fixed-size copy further down.
    if (!kind || *kind < des_type::ptr || des.get_max_length(pr) < device_selection_result_size) {
        return epoc::error::overflow;
    }
    u8 *data = static_cast<u8 *>(des.get_pointer_raw(pr, hle::guest_access::write));
    if (!data) {
        return epoc::error::overflow;
    }
    const std::vector<u8> result = make_device_selection_result(epocver, addr);
    std::memcpy(data, result.data(), result.size());
    des.set_length(pr, device_selection_result_size);
    return epoc::error::none;
}

} // namespace

// The input holds a reason and a value, preceded by a tag word on versions above 6. The answer
// mirrors that layout with the resulting lock state in place of the value: reason 0 on version 9
// gives tag, 0, 1 and a length of 12.
void keylock_plugin::handle(epoc::desc<char> *input, epoc::des<char> *response, kernel::notify_info &request) {
    kernel::process *pr = requester_process(request);
    const u8 *in = pr ? static_cast<const u8 *>(input->get_pointer_raw(pr)) : nullptr;
    u8 *out = (pr && response) ? static_cast<u8 *>(response->get_pointer_raw(pr, hle::guest_access::write)) : nullptr;
    // Without a process `in` is null, and the short circuit then stops before a length is read
    // through that process.
    if (!response || !in || input->get_length(pr) == 0 || !out || input->get_max_length(pr) == 0) {
        request.complete(epoc::error::argument);
        return;
    }
    word_reader reader{in, input->get_length(pr)};
    const u32 room = response->get_max_length(pr);
    word_writer writer{out, room};

    if (kern->get_epoc_version() > 6) {
        const u32 tag = reader.next();
        if (tag != parameter_block_tag) {
            request.complete(epoc::error::argument);
            return;
        }
        writer.put(tag);
    }
    const u32 reason = reader.next();
    writer.put(reason);
    const u32 value = reader.next();

    // Reasons not handled below hand the caller's value back unchanged and still complete without
    // an error.
    u32 answer = value;
    switch (reason) {
    case 0:
        locked = true;
        answer = 1;
        break;
    case 1:
        locked = false;
        answer = 0;
        break;
    case 4:
        answer = locked ? 1 : 0;
        break;
    default:
        LOG_WARN(service_ui, "Unimplemented keylock notifier reason handling: {}", reason);
        break;
    }
    writer.put(answer);
    response->set_length(pr, std::min(writer.pos, room));
    request.complete(epoc::error::none);
}

void note_display_plugin::handle(epoc::desc<char> *input, epoc::des<char> *response, kernel::notify_info &request) {
    (void)response;
    if (busy) {
        request.complete(epoc::error::in_use);
        return;
    }
    kernel::process *pr = requester_process(request);
    const u8 *in = pr ? static_cast<const u8 *>(input->get_pointer_raw(pr)) : nullptr;
    const u32 length = pr ? input->get_length(pr) : 0;
    if (!in || length == 0) {
        request.complete(epoc::error::argument);
        return;
    }
    // Newer versions get a success with nothing shown, so the guest does not wait.
    if (kern->get_epoc_version() > 6) {
        LOG_INFO(service_ui, "Note display currently unsupported for ZUV2.");
        busy = false;
        request.complete(epoc::error::none);
        return;
    }
    u16 type = 0;
    if (length >= 2) {
        std::memcpy(&type, in, 2);
    }
    std::string message;
    // The text starts at byte 3 and stops at a zero byte or at the end of the input. Bytes 01 00
    // 00 48 69 00 give type 1 and the message Hi.
    for (u32 i = 3; i < length && in[i] != 0; ++i) {
        message.push_back(static_cast<char>(in[i]));
    }
    LOG_TRACE(service_ui, "Trying to display dialog type: {} with message: {}", type, message);
    if (on_display) {
        // Set before the call, so that a reset of the flag made during the callback is not
        // overwritten. Completing the request is left to the callback.
        busy = true;
        on_display(type, message, request);
        return;
    }
    busy = false;
    request.complete(epoc::error::none);
}

void note_display_plugin::cancel() {
    if (busy) {
        busy = false;
        if (on_dismiss) {
            on_dismiss();
        }
    }
}

// Layout: 8 address bytes, the name as a descriptor (length word with its kind in the top bits,
// maximum, UTF-16 text), a word 0x200 and three words of 1. With a maximum of 248 the 0x200 word
// lies at 512, and the ones start at 516 below version 7 or at 524 from 7 on. The largest layout
// ends at 544, for version 2, and has to fit device_selection_result_size.
std::vector<u8> make_device_selection_result(int epocver, const epoc::bt::device_address &addr) {
    std::vector<u8> out(device_selection_result_size, 0);
    const u32 name_max = epocver == 2 ? 256 : 248;
    auto put32 = [&](u32 at, u32 v) { std::memcpy(out.data() + at, &v, 4); };
    std::memcpy(out.data(), &addr.value, 8);
    const std::u16string name = u"TAVRIN peer";
    put32(8, 0x30000000u | static_cast<u32>(name.size()));
    put32(12, name_max);
    std::memcpy(out.data() + 16, name.data(), name.size() * 2);
    put32(16 + 2 * name_max, 0x200);
    const u32 ones = (epocver < 7 ? 20 : 28) + 2 * name_max;
    for (u32 i = 0; i < 3; ++i) {
        put32(ones + 4 * i, 1);
    }
    return out;
}

namespace {

using state_ptr = std::shared_ptr<bluetooth_device_selection_plugin::request_state>;

// Under the kernel lock: the Internet middleman of the manager, while both last.
epoc::bt::midman_inet *resolve_midman(kernel_system *kern, u64 btman_id) {
    // The id is looked up afresh, since a kept pointer could outlive the server.
    if (btman_id == 0 || kern->is_wiping_out()) {
        return nullptr;
    }
    auto *btman = kern->get_by_id<btman_server>(kernel::object_type::server, btman_id);
    epoc::bt::midman *base = btman ? btman->get_midman() : nullptr;
    return (base && base->type() == epoc::bt::midman_type_inet) ? static_cast<epoc::bt::midman_inet *>(base)
                                                                 : nullptr;
}

void finish_request(const state_ptr &state, u64 generation) {
    // Cheap test without locks; it is repeated under them because a cancel can come in between.
    if (state->generation.load() != generation) {
        return;
    }
    const std::lock_guard<std::mutex> kernel_guard(state->kern->kern_lock);
    const std::lock_guard<std::mutex> guard(state->lock);
    if (state->generation.load() != generation || state->response == 0) {
        return;
    }
    s32 outcome = epoc::error::not_found;
    epoc::bt::device_address addr;
    epoc::bt::midman_inet *midman = resolve_midman(state->kern, state->btman_id);
    if (midman && midman->get_first_friend_device_address(addr)) {
        if (kernel::process *pr = requester_process(state->request)) {
            outcome = write_selected_device(state->kern->get_epoc_version(), state->response, pr, addr);
        }
    }
    // Copied out because the state is cleared before completing. The cleared btman_id tells a
    // later cancel() that the request was already answered, so it is not completed twice.
    kernel::notify_info request = state->request;
    state->btman_id = 0;
    state->response = 0;
    state->request = {};
    state->generation++;
    request.complete(outcome);
}

} // namespace

// The poster must not run a task in place: tasks take the kernel and state locks, and one may be
// posted while both are held. The default starts a detached thread; tasks hold the shared state
// rather than the plugin, so they may outlive it.
bluetooth_device_selection_plugin::bluetooth_device_selection_plugin(kernel_system *kern, task_poster poster)
    : kern(kern)
    , state(std::make_shared<request_state>())
    , post(std::move(poster)) {
    state->kern = kern;
    if (!post) {
        post = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    }
}

// Answers a pending request and takes this object off the middleman's observers before it goes
// away.
bluetooth_device_selection_plugin::~bluetooth_device_selection_plugin() { cancel(); }

void bluetooth_device_selection_plugin::handle(epoc::desc<char> *input, epoc::des<char> *response,
    kernel::notify_info &request) {
    (void)input;
    if (!response) {
        request.complete(epoc::error::argument);
        return;
    }
    auto *btman = kern->get_by_name_and_type<btman_server>(get_btman_server_name_by_epocver(kern->get_epoc_version()),
        kernel::object_type::server);
    epoc::bt::midman *base = btman ? btman->get_midman() : nullptr;
    auto *midman = (base && base->type() == epoc::bt::midman_type_inet) ? static_cast<epoc::bt::midman_inet *>(base)
                                                                          : nullptr;
    if (!midman) {
        request.complete(epoc::error::not_supported);
        return;
    }
    if (midman->mode == epoc::bt::discovery_mode::off) {
        request.complete(epoc::error::not_found);
        return;
    }
    epoc::bt::device_address addr;
    // A known friend answers at once, except in local network mode, which goes through the search
    // first.
    if (midman->mode != epoc::bt::discovery_mode::local_network && midman->get_first_friend_device_address(addr)) {
        kernel::process *pr = requester_process(request);
        request.complete(pr ? write_selected_device(kern->get_epoc_version(), response->header_address(), pr, addr)
                            : epoc::error::overflow);
        return;
    }
    const std::lock_guard<std::mutex> guard(state->lock);
    // A nonzero response address marks a pending request; one is held at a time.
    if (state->response != 0) {
        request.complete(epoc::error::in_use);
        return;
    }
    state->btman_id = btman->unique_id();
    state->response = response->header_address();
    state->request = request;
    state->generation++;
    // The state lock is still held here, so on_no_more_strangers() must not take it; it just reads
    // the counter and posts.
    midman->begin_hearing_stranger_call(this);
}

void bluetooth_device_selection_plugin::cancel() {
    u64 btman_id = 0;
    kernel::notify_info request;
    {
        const std::lock_guard<std::mutex> guard(state->lock);
        state->generation++;
        btman_id = state->btman_id;
        request = state->request;
        state->btman_id = 0;
        state->response = 0;
        state->request = {};
    }
    if (btman_id == 0) {
        return;
    }
    if (epoc::bt::midman_inet *midman = resolve_midman(kern, btman_id)) {
        midman->unregister_stranger_call_observer(this);
    }
    request.complete(epoc::error::cancelled);
}

void bluetooth_device_selection_plugin::on_stranger_call(epoc::socket::saddress &addr, u32 friend_index) {
    (void)addr;
    (void)friend_index;
}

void bluetooth_device_selection_plugin::on_no_more_strangers() {
    // Taken now rather than in the task, so the task stays tied to the request pending at this
    // moment.
    const u64 generation = state->generation.load();
    post([st = state, generation, poster = post] {
        if (st->generation.load() != generation) {
            return;
        }
        {
            const std::lock_guard<std::mutex> kernel_guard(st->kern->kern_lock);
            const std::lock_guard<std::mutex> guard(st->lock);
            if (st->generation.load() != generation) {
                return;
            }
            epoc::bt::midman_inet *midman = resolve_midman(st->kern, st->btman_id);
            epoc::bt::device_address addr;
            // With no friend address yet the request waits for a refresh. Otherwise both locks are
            // dropped at the end of this block, because finish_request() takes them again.
            if (midman && !midman->get_first_friend_device_address(addr)) {
                // The answer goes through the poster: the refresh may call
                // back at once, with the locks still held here.
                midman->refresh_friend_infos_async([st, generation, poster] {
                    poster([st, generation] { finish_request(st, generation); });
                });
                return;
            }
        }
        finish_request(st, generation);
    });
}

void add_builtin_plugins(kernel_system *kern, std::vector<std::unique_ptr<plugin_base>> &plugins) {
    plugins.push_back(std::make_unique<note_display_plugin>(kern));
    plugins.push_back(std::make_unique<keylock_plugin>(kern));
    plugins.push_back(std::make_unique<bluetooth_device_selection_plugin>(kern));
    // Sorts the whole list, including plugins that were in it before.
    std::sort(plugins.begin(), plugins.end(),
        [](const auto &a, const auto &b) { return a->unique_id() < b->unique_id(); });
}

} // namespace tavrin::epoc::notifier
