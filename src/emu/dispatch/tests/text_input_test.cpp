// The text-input view against a host view among the system's neighbours
// that answers at once with the initial text, as the front end's does;
// sessions still waiting for an editor are set up through the controller
// itself.

#include <dispatch/text_input.h>

#include "support/harness.h"

#include <system/neighbours.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tavrin::dispatch {
namespace {

using kernel::test::kernel_harness;

constexpr address text_at = 0x30000;
constexpr address status_at = 0x30100;
constexpr address other_status_at = 0x30104;
constexpr address length_at = 0x30200;
constexpr address buffer_at = 0x30300;
constexpr u32 still_pending = 0x80000001;

class text_input_test : public ::testing::Test {
protected:
    kernel_harness h;
    kernel::process *pr = h.make_process("editor");
    kernel::thread *caller = h.make_thread(pr, "caller");
    kernel::thread *other = h.make_thread(pr, "other");
    ehui_input_view_controller view;
    system_neighbours host;
    int closes = 0;

    void SetUp() override {
        host.open_input_view = [](const std::u16string &text, int, std::function<void(const std::u16string &)> done) {
            done(text);
            return true;
        };
        host.close_input_view = [this] { ++closes; };
        view.host = &host;
        h.mem.map(0x30000, 0x1000);
        // A constant buffer descriptor: kind 0 and length 3, the characters after it.
        h.mem.set_word(text_at, 3);
        const std::array<char16_t, 3> chars{u'a', u'b', u'c'};
        ASSERT_TRUE(hle::write_guest(pr, text_at + 4, chars.data(), sizeof(chars)));
        h.mem.set_word(status_at, still_pending);
        h.mem.set_word(other_status_at, still_pending);
        h.run_as(caller);
    }

    s32 open() { return ehui_open_input_view_in(view, h.kern.get(), {pr, text_at}, 40, status_at); }
    s32 stored_length() {
        h.mem.set_word(length_at, 0xFFFF);
        ehui_get_stored_input_text_in(view, {pr, length_at}, {});
        return static_cast<s32>(h.mem.word(length_at));
    }
};

TEST_F(text_input_test, three_characters_go_to_the_host_view_and_come_back) {
    ASSERT_EQ(open(), 0);
    // The front end answered inside the call: the request is already done.
    EXPECT_EQ(h.mem.word(status_at), 0u);
    EXPECT_EQ(stored_length(), 3);

    std::array<u8, 8> out{};
    out.fill(0xEE);
    ASSERT_TRUE(hle::write_guest(pr, buffer_at, out.data(), out.size()));
    ehui_get_stored_input_text_in(view, {pr, length_at}, {pr, buffer_at});
    ASSERT_TRUE(hle::read_guest(pr, buffer_at, out.data(), out.size()));
    EXPECT_EQ(out, (std::array<u8, 8>{'a', 0, 'b', 0, 'c', 0, 0xEE, 0xEE}));

    // A null length pointer with a null buffer is a no-op, not a crash.
    ehui_get_stored_input_text_in(view, {}, {});
    // Answered sessions leave nothing open: the next open succeeds.
    h.mem.set_word(status_at, still_pending);
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(h.mem.word(status_at), 0u);
}

TEST_F(text_input_test, a_waiting_session_refuses_a_second_open_and_close_cancels_it) {
    view.set_notify_info(kernel::notify_info(other_status_at, other));
    const u64 waiting = view.session_id();

    EXPECT_EQ(open(), -14);
    EXPECT_EQ(h.mem.word(status_at), still_pending);
    EXPECT_EQ(h.mem.word(other_status_at), still_pending);
    EXPECT_EQ(view.session_id(), waiting);

    ehui_close_input_view_in(view, h.kern.get());
    EXPECT_EQ(static_cast<s32>(h.mem.word(other_status_at)), -3);
    EXPECT_EQ(closes, 1) << "the host's view is closed too";
    EXPECT_EQ(stored_length(), 0);

    // The editor of the closed session answers late: dropped.
    view.on_input_view_complete(h.kern.get(), waiting, u"late");
    EXPECT_EQ(stored_length(), 0);
}

TEST_F(text_input_test, a_request_whose_thread_is_gone_is_cleared_never_completed) {
    view.set_notify_info(kernel::notify_info(other_status_at, other));
    const u64 orphaned = view.session_id();
    h.kern->destroy(other);

    // The answer for the gone thread stores nothing...
    view.on_input_view_complete(h.kern.get(), orphaned, u"gone");
    EXPECT_EQ(stored_length(), 0);
    EXPECT_EQ(h.mem.word(other_status_at), still_pending);

    // ...and an open from a live thread replaces the stale request.
    kernel::thread *brief = h.make_thread(pr, "brief");
    view.set_notify_info(kernel::notify_info(other_status_at, brief));
    h.kern->destroy(brief);
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(h.mem.word(status_at), 0u);
    EXPECT_EQ(h.mem.word(other_status_at), still_pending);
}

TEST_F(text_input_test, without_a_host_view_an_open_is_refused_and_its_request_completed) {
    for (const bool none_at_all : {true, false}) {
        SCOPED_TRACE(none_at_all ? "no neighbours" : "neighbours without a view");
        system_neighbours bare;
        view.host = none_at_all ? nullptr : &bare;
        h.mem.set_word(status_at, still_pending);
        EXPECT_EQ(open(), -14);
        EXPECT_EQ(static_cast<s32>(h.mem.word(status_at)), -3);
        // Nothing stays open: the next open with a view succeeds.
        view.host = &host;
        h.mem.set_word(status_at, still_pending);
        EXPECT_EQ(open(), 0);
        EXPECT_EQ(h.mem.word(status_at), 0u);
    }
}

TEST_F(text_input_test, keypads_end_with_the_ninth_editions_second_feature_pack) {
    for (int ver : {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14}) {
        h.kern->set_epoc_version(ver);
        EXPECT_EQ(ehui_is_keypad_based_in(h.kern.get()), ver < 12) << ver;
    }
    EXPECT_FALSE(ehui_is_manual_input(nullptr, 0xA4));
}

TEST_F(text_input_test, a_late_answer_reaches_a_live_controller_and_nothing_once_it_went) {
    // The controller goes, as with its dispatcher at a reset, before the
    // host view answers from a thread of its own.
    auto gone = std::make_unique<ehui_input_view_controller>();
    gone->set_notify_info(kernel::notify_info(other_status_at, other));
    auto late = gone->answer_for(h.kern.get(), gone->session_id());
    gone.reset();
    std::thread(late, u"late").join();
    EXPECT_EQ(h.mem.word(other_status_at), still_pending);

    view.set_notify_info(kernel::notify_info(other_status_at, other));
    auto answer = view.answer_for(h.kern.get(), view.session_id());
    std::thread(answer, u"xy").join();
    EXPECT_EQ(h.mem.word(other_status_at), 0u);
    EXPECT_EQ(stored_length(), 2);
}

} // namespace
} // namespace tavrin::dispatch
