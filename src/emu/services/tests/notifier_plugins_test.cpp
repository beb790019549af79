// The built-in notifiers on the bare kernel: the key-lock table, the note
// display and the Bluetooth device selection against a fake middleman.
#include "framework_world.h"

#include <services/bt/btman.h>
#include <services/ui/plugins/plugins.h>

#include <kernel/kernel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

using namespace tavrin;
using namespace tavrin::framework_test;
using namespace tavrin::epoc::notifier;

namespace {

// Input and response lie 0x1000 bytes apart. The longest input here is a four-byte header and 12
// data bytes, so it ends far below the response.
constexpr address input_at = 0x11000;
constexpr address response_at = 0x12000;
// A status word of its own for a second, overlapping request, so that its refusal can be told
// apart from the state of the first.
constexpr address second_status = 0x10200;

// Calls a plugin's handle directly, without a server or session: the helpers lay descriptors out
// in guest memory, wrap their addresses, and read the answer back from the same fixed places. Each
// helper overwrites what its last call left there.
struct plugin_world : world {
    explicit plugin_world(int epocver)
        : world(epocver) {}

    kernel::notify_info request(address status = client_status) {
        // Set to pending before the plugin sees the request, so a status that still reads pending
        // afterwards means nothing was completed.
        put(status, pending);
        return kernel::notify_info(status, client);
    }
    // A constant 8-bit buffer holding the words.
    epoc::desc<char> input(const std::vector<u32> &words) {
        // One header word with the length, then the data at offset 4. The words {7, 8} give a
        // length of 8 and 12 bytes in all.
        put(input_at, des_info(0, static_cast<u32>(words.size() * 4)));
        if (!words.empty()) {
            put_bytes(input_at + 4, words.data(), static_cast<u32>(words.size() * 4));
        }
        return epoc::desc<char>(input_at);
    }
    epoc::des<char> response(u32 max) {
        // A modifiable buffer has two header words, the length and the maximum length, so its data
        // begins at offset 8 and not at 4 as in the input.
        put_buf(response_at, max);
        return epoc::des<char>(response_at);
    }
    // The upper bits of this word hold the descriptor type and must be masked off before the value
    // is used as a length.
    u32 response_length() { return word(response_at) & 0xFFFFFF; }
    std::vector<u32> response_words() {
        // A length that is not a multiple of 4 loses its tail here: 10 bytes would be returned as
        // two words.
        std::vector<u32> out(response_length() / 4);
        for (u32 i = 0; i < out.size(); ++i) {
            out[i] = word(response_at + 8 + 4 * i);
        }
        return out;
    }
};

TEST(keylock_plugin, answers_each_reason_and_remembers_the_lock) {
    struct step {
        int epocver;
        std::vector<u32> in;
        s32 code;
        std::vector<u32> out;
    };
    // One plugin per version: each row runs on the state the rows above left.
    const std::vector<step> steps = {
        {7, {parameter_block_tag, 0, 0}, 0, {parameter_block_tag, 0, 1}},
        {7, {parameter_block_tag, 4, 0}, 0, {parameter_block_tag, 4, 1}},
        {7, {parameter_block_tag, 1, 0}, 0, {parameter_block_tag, 1, 0}},
        {7, {parameter_block_tag, 4, 0}, 0, {parameter_block_tag, 4, 0}},
        {7, {parameter_block_tag, 2, 77}, 0, {parameter_block_tag, 2, 77}},
        {7, {0x116BBB, 0, 0}, -6, {}},
        // Before the tag existed: the value reads as 0 when the input ends.
        {5, {2}, 0, {2, 0}},
        {5, {2, 0xDEAD}, 0, {2, 0xDEAD}},
        {5, {0, 0}, 0, {0, 1}},
        {5, {4, 0}, 0, {4, 1}},
    };
    std::optional<plugin_world> w;
    std::unique_ptr<keylock_plugin> plugin;
    int current = -1;
    for (size_t i = 0; i < steps.size(); ++i) {
        const step &s = steps[i];
        SCOPED_TRACE(i);
        // A change of version builds a new world and a new plugin, which starts unlocked. Rows of
        // one version must therefore stay together, or the lock they build on is lost between
        // them.
        if (s.epocver != current) {
            w.emplace(s.epocver);
            plugin = std::make_unique<keylock_plugin>(w->h.kern.get());
            current = s.epocver;
        }
        auto in = w->input(s.in);
        auto out = w->response(16);
        auto req = w->request();
        plugin->handle(&in, &out, req);
        EXPECT_EQ(w->status(), s.code);
        // A refused row lists no output, so the response is compared for successful rows alone.
        if (s.code == 0) {
            EXPECT_EQ(w->response_words(), s.out);
        }
    }
    // At this point w is the version 5 world, whose first two rows both used reason 2.
    EXPECT_TRUE(w->log.contains("Unimplemented keylock notifier reason handling: 2"));
}

TEST(keylock_plugin, refuses_a_missing_response_or_an_empty_input) {
    plugin_world w(5);
    keylock_plugin plugin(w.h.kern.get());
    auto out = w.response(16);
    // No words at all: the descriptor is valid but has length 0, so there is not even a reason to
    // read.
    auto empty = w.input({});
    auto req = w.request();
    plugin.handle(&empty, &out, req);
    EXPECT_EQ(w.status(), -6);

    auto in = w.input({0, 0});
    req = w.request();
    plugin.handle(&in, nullptr, req);
    EXPECT_EQ(w.status(), -6);
    // At version 5 the words {0, 0} are reason 0, which sets the lock when there is a response to
    // write to. The flag staying false shows that the missing response is noticed before the state
    // changes.
    EXPECT_FALSE(plugin.is_locked());
}

TEST(note_display_plugin, logs_the_note_or_hands_it_to_the_host) {
    plugin_world w(6);
    note_display_plugin plugin(w.h.kern.get());
    // The type is the first byte, 3, and the text begins at offset 3, after two zero bytes. The
    // zero after "Hello" ends the text, with one more byte behind it.
    const u8 bytes[] = {3, 0, 0, 'H', 'e', 'l', 'l', 'o', 0, 'x'};
    w.put(input_at, des_info(0, sizeof(bytes)));
    w.put_bytes(input_at + 4, bytes, sizeof(bytes));
    epoc::desc<char> in(input_at);
    auto req = w.request();
    plugin.handle(&in, nullptr, req);
    EXPECT_EQ(w.status(), 0);
    EXPECT_TRUE(w.log.contains("Trying to display dialog type: 3 with message: Hello"));

    // With a host callback the note stays shown: a second one is refused.
    int shown_type = -1;
    // A copy of the request that the callback receives. The test needs it to finish the request
    // later, after handle has returned.
    kernel::notify_info held;
    int dismissed = 0;
    plugin.set_callbacks([&](int type, const std::string &, kernel::notify_info r) {
        shown_type = type;
        held = r;
    }, [&] { ++dismissed; });
    req = w.request();
    plugin.handle(&in, nullptr, req);
    EXPECT_EQ(shown_type, 3);
    EXPECT_EQ(w.word(client_status), pending);
    // Uses the other status word because request() writes pending to the one it is given, which
    // would hide a change to the first request.
    auto second = w.request(second_status);
    plugin.handle(&in, nullptr, second);
    EXPECT_EQ(w.status(second_status), -14);
    // Cancelling calls the second callback, the one that takes the note off the screen, and does
    // so once.
    plugin.cancel();
    EXPECT_EQ(dismissed, 1);
    held.complete(0);
    EXPECT_EQ(w.status(), 0);

    plugin_world later(9);
    note_display_plugin plugin9(later.h.kern.get());
    later.put(input_at, des_info(0, sizeof(bytes)));
    later.put_bytes(input_at + 4, bytes, sizeof(bytes));
    auto req9 = later.request();
    // The descriptor was built from the address input_at alone, so the same bytes were put at that
    // address in this world too.
    plugin9.handle(&in, nullptr, req9);
    EXPECT_EQ(later.status(), 0);
    EXPECT_TRUE(later.log.contains("Note display currently unsupported for ZUV2."));
}

// Friends and a search that the test ends by hand.
class fake_midman : public epoc::bt::midman_inet {
public:
    // Empty means that no friend is known, and the lookup then returns false without touching the
    // address.
    std::optional<u64> friend_address;
    epoc::bt::inet_stranger_call_observer *observer = nullptr;
    int unregistered = 0;

    bool get_first_friend_device_address(epoc::bt::device_address &addr) override {
        if (!friend_address) {
            return false;
        }
        addr.value = *friend_address;
        return true;
    }
    // Records the observer and never calls it. The test ends the search itself by calling
    // on_no_more_strangers through this pointer.
    void begin_hearing_stranger_call(epoc::bt::inet_stranger_call_observer *obs) override { observer = obs; }
    void unregister_stranger_call_observer(epoc::bt::inet_stranger_call_observer *obs) override {
        // An observer that is not the registered one leaves the registration alone, but the call
        // is counted all the same: unregistered counts calls, not removals.
        if (observer == obs) {
            observer = nullptr;
        }
        ++unregistered;
    }
};

// Joins the real Bluetooth manager server, the fake middleman and the plugin. Tasks the plugin
// posts are collected instead of run, so a test decides when, and on which thread, the end of a
// search takes effect.
struct selection_world : plugin_world {
    btman_server *btman;
    fake_midman *midman = nullptr;
    // Declared before the plugin, whose posting function pushes into it: it exists before the
    // plugin is built and outlives it on destruction.
    std::vector<std::function<void()>> posted;
    bluetooth_device_selection_plugin plugin;

    explicit selection_world(int epocver = 9, bool with_fake = true)
        : plugin_world(epocver)
        , btman(h.kern->create<btman_server>(nullptr))
        , plugin(h.kern.get(), [this](std::function<void()> task) { posted.push_back(std::move(task)); }) {
        if (with_fake) {
            auto fake = std::make_unique<fake_midman>();
            // The raw pointer is taken before ownership moves to the manager. It is valid for as
            // long as the manager keeps this middleman.
            midman = fake.get();
            btman->set_midman(std::move(fake));
        }
    }
    void select(address status = client_status, u32 room = device_selection_result_size) {
        auto in = input({0});
        put_buf(response_at, room);
        // This object and the input die when select returns, while the search may go on. The
        // plugin cannot rely on the pointers it was given once handle is over.
        epoc::des<char> out(response_at);
        auto req = request(status);
        plugin.handle(&in, &out, req);
    }
    // What was posted, and what that posts in turn.
    void run_posted() {
        while (!posted.empty()) {
            // The list is moved out before it is run because a task may post another one, and
            // growing the vector during the loop would invalidate the iteration.
            auto tasks = std::move(posted);
            posted.clear();
            for (auto &t : tasks) {
                t();
            }
        }
    }
};

TEST(bluetooth_device_selection_plugin, immediate_answers) {
    {
        // The placeholder manager keeps discovery off.
        selection_world w(9, false);
        EXPECT_EQ(w.btman->name(), "!BTManServer");
        w.select();
        EXPECT_EQ(w.status(), -1);
    }
    {
        selection_world w;
        w.btman->set_midman(nullptr);
        w.select();
        EXPECT_EQ(w.status(), -5);
    }
    {
        selection_world w;
        w.midman->mode = epoc::bt::discovery_mode::friends_list;
        w.midman->friend_address = 0x0000665544332211ull;
        // 300 bytes is less than the 544 of a result. The request fails with -9 and the response
        // stays empty instead of holding a cut-off result.
        w.select(client_status, 300);
        EXPECT_EQ(w.status(), -9);
        EXPECT_EQ(w.response_length(), 0u);

        w.select();
        EXPECT_EQ(w.status(), 0);
        ASSERT_EQ(w.response_length(), device_selection_result_size);
        std::vector<u8> got(device_selection_result_size);
        ASSERT_TRUE(w.h.mem.read(response_at + 8, got.data(), static_cast<u32>(got.size())));
        EXPECT_EQ(got, make_device_selection_result(9, {0x0000665544332211ull}));
        // The friend was already known, so the answer came inside the call and no search was
        // started.
        EXPECT_EQ(w.midman->observer, nullptr);
    }
    {
        selection_world w;
        w.midman->mode = epoc::bt::discovery_mode::friends_list;
        auto in = w.input({0});
        auto req = w.request();
        w.plugin.handle(&in, nullptr, req);
        EXPECT_EQ(w.status(), -6);
    }
}

TEST(bluetooth_device_selection_plugin, result_layout_per_version) {
    struct row {
        int epocver;
        u32 name_max;
        u32 ones_at;
    };
    // The word after the name sits at 16 + 2 * name_max: 528 for version 2 and 512 for the others.
    // The three ones follow it directly at 532 and 516, but from version 7 they come eight bytes
    // later, at 524.
    for (const row r : {row{2, 256, 532}, row{6, 248, 516}, row{7, 248, 524}, row{12, 248, 524}}) {
        SCOPED_TRACE(r.epocver);
        const auto out = make_device_selection_result(r.epocver, {0x0605040302010ull});
        ASSERT_EQ(out.size(), 544u);
        auto word_at = [&](u32 at) {
            u32 v;
            std::memcpy(&v, out.data() + at, 4);
            return v;
        };
        // The low bits are the 11 characters of the name, and the 3 at the top is the type of a
        // buffer that carries its maximum length.
        EXPECT_EQ(word_at(8), 0x3000000Bu);
        EXPECT_EQ(word_at(12), r.name_max);
        std::u16string name(11, u'\0');
        std::memcpy(name.data(), out.data() + 16, 22);
        EXPECT_EQ(name, u"TAVRIN peer");
        EXPECT_EQ(word_at(16 + 2 * r.name_max), 0x200u);
        // Counts stray bytes from the end of the 22 name bytes up to 544, so the unused part of
        // the name and all padding must be zero. One total keeps a wrong layout from reporting
        // hundreds of failures.
        u32 nonzero_past_name = 0;
        for (u32 at = 16 + 22; at < 544; ++at) {
            const bool in_fields = (at >= 16 + 2 * r.name_max && at < 20 + 2 * r.name_max) ||
                                   (at >= r.ones_at && at < r.ones_at + 12);
            if (!in_fields && out[at] != 0) {
                ++nonzero_past_name;
            }
        }
        EXPECT_EQ(nonzero_past_name, 0u);
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_EQ(word_at(r.ones_at + 4 * i), 1u);
        }
    }
}

TEST(bluetooth_device_selection_plugin, search_end_busy_and_cancel) {
    selection_world w;
    w.midman->mode = epoc::bt::discovery_mode::local_network;
    w.select();
    EXPECT_EQ(w.word(client_status), pending);
    EXPECT_EQ(w.midman->observer, &w.plugin);
    w.select(second_status);
    EXPECT_EQ(w.status(second_status), -14);

    // A search that ends with nobody known: -1.
    w.midman->observer->on_no_more_strangers();
    // The end of the search has only posted a task so far. The client gets its answer when that
    // task runs.
    w.run_posted();
    EXPECT_EQ(w.status(), -1);

    // A search that ends with a friend known: the result is written.
    w.select();
    w.midman->friend_address = 0x1234;
    w.midman->observer->on_no_more_strangers();
    w.run_posted();
    // The friend appeared after the request was made, so the success shows that the plugin looks
    // for one again when the search ends.
    EXPECT_EQ(w.status(), 0);
    EXPECT_EQ(w.response_length(), device_selection_result_size);

    // Cancelled: -3, and the search's late end changes nothing.
    w.midman->friend_address.reset();
    w.select();
    w.midman->observer->on_no_more_strangers();
    // Comes after the end was posted but before its task has run, the order in which a stale task
    // could complete a request twice.
    w.plugin.cancel();
    EXPECT_EQ(w.status(), -3);
    // Two earlier searches on this same fake ended by themselves without unregistering, so the
    // single call comes from the cancel.
    EXPECT_EQ(w.midman->unregistered, 1);
    // Puts the word back to pending so that a second completion would be visible, and the signal
    // count catches one that leaves the word alone.
    w.put(client_status, pending);
    const s32 before = w.signals();
    w.run_posted();
    EXPECT_EQ(w.word(client_status), pending);
    EXPECT_EQ(w.signals(), before);

    // A second cancel with nothing pending completes nothing.
    w.plugin.cancel();
    EXPECT_EQ(w.word(client_status), pending);
}

TEST(bluetooth_device_selection_plugin, search_ends_on_another_thread) {
    selection_world w;
    w.midman->mode = epoc::bt::discovery_mode::local_network;
    w.select();
    w.midman->friend_address = 0x42;
    std::thread looper([&] {
        w.midman->observer->on_no_more_strangers();
        w.run_posted();
    });
    // The join comes before the status is read, so the completion made on the other thread is
    // finished and visible here.
    looper.join();
    EXPECT_EQ(w.status(), 0);

    // Cancel on this thread races a late search end on another.
    w.select();
    w.midman->observer->on_no_more_strangers();
    w.plugin.cancel();
    w.put(client_status, pending);
    // Started after cancel has returned, so the order is fixed: end posted, request cancelled,
    // task run on another thread.
    std::thread late([&] { w.run_posted(); });
    late.join();
    EXPECT_EQ(w.word(client_status), pending);
}

TEST(bluetooth_device_selection_plugin, a_manager_gone_before_the_search_ends_is_not_reached) {
    // The manager goes, as at a reset, between the search's end and the
    // task it posts: the task finds no manager and answers "not found".
    selection_world w;
    w.midman->mode = epoc::bt::discovery_mode::local_network;
    w.select();
    w.midman->observer->on_no_more_strangers();
    {
        // The kernel lock is held while the manager is destroyed and released before the posted
        // task runs.
        const std::lock_guard<std::mutex> guard(w.h.kern->kern_lock);
        w.h.kern->destroy(w.btman);
    }
    // The manager owned the fake, so both pointers are now stale and are cleared together.
    w.btman = nullptr;
    w.midman = nullptr;
    w.run_posted();
    EXPECT_EQ(w.status(), -1);
    w.plugin.cancel();
    // The request was already answered, so cancel must leave -1 in place and not replace it with
    // -3.
    EXPECT_EQ(w.status(), -1);
}

TEST(notifier_plugins, builtins_sorted_by_uid) {
    world w(9);
    std::vector<std::unique_ptr<plugin_base>> plugins;
    add_builtin_plugins(w.h.kern.get(), plugins);
    // A further built-in plugin changes this count and, depending on its uid, the positions
    // checked below.
    ASSERT_EQ(plugins.size(), 3u);
    EXPECT_EQ(plugins[0]->unique_id(), keylock_uid);
    EXPECT_EQ(plugins[1]->unique_id(), note_display_uid);
    EXPECT_EQ(plugins[2]->unique_id(), bluetooth_device_selection_uid);
}

} // namespace
