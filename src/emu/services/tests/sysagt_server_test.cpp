// The system agent on the bare kernel: its opcode table, event and condition
// waits, cancels, and descriptors that are unmapped, straddle a page or
// claim more than they hold.
#include "framework_world.h"

#include <services/sysagt/sysagt.h>

#include <kernel/property.h>

#include <support/address_space_limit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

using namespace tavrin;
using namespace tavrin::framework_test;

namespace {

// Checks how the system agent turns property values into answers for polls, waits and conditions.
// The fixture creates the server, connects a session and defines five integer properties; the
// helpers then place descriptors in guest memory and send opcodes. A wait stays pending in its own
// status word until a state is set, a cancel arrives or its session closes, and the listener count
// shows whether the server let go of it. Reads, waits and conditions share a few fixed buffer
// addresses, so a helper call can overwrite what an earlier one left there.
constexpr u32 state_a = 0x102047B7;
constexpr u32 state_b = 0x10272C8E;
constexpr u32 undefined_state = 0x12345678;

constexpr address held_status = 0x10200;
constexpr address second_status = 0x10210;
constexpr address out_a = 0x11000;
constexpr address out_b = 0x11100;
constexpr address in_c = 0x11200;
constexpr address watched = 0x11300;
// A buffer whose data runs across the page boundary at 0x13000.
constexpr address straddling = 0x12FF0;

// Marks argument 1 alone as an 8-bit descriptor; calls that also pass one in argument 2 build
// their flags themselves.
constexpr u32 des8_1 = arg_flags(1, type_des8);

// Member order is part of the setup: connect() uses both the world and the server, so the session
// has to be declared after them.
struct sysagt_fixture {
    world w;
    system_agent_server *svr = w.h.kern->create<system_agent_server>(nullptr);
    service::session *ss = connect();

    sysagt_fixture() {
        // Each state is a property in the system agent category, keyed by its UID. The undefined
        // state is left out on purpose, so tests can see what happens when a UID has no property.
        for (const auto &[uid, value] : {std::pair{0x1020E34Eu, 0xFFFF}, {0x100052C5u, 1}, {state_a, 0},
                 {state_b, 0}, {0x10202792u, 1}}) {
            auto *prop = w.h.kern->create<service::property>();
            prop->first = static_cast<s32>(system_agent_category);
            prop->second = static_cast<s32>(uid);
            prop->define(service::property_type::int_data, 4);
            prop->set_int(value);
        }
    }

    service::session *connect() {
        service::session *s = w.open(svr);
        w.send(s, -1, ipc_arg(0, 0));
        EXPECT_EQ(w.status(), 0);
        return s;
    }

    // The result is meaningful only for a request that has been answered. For one expected to be
    // held, tests ignore it and compare the status word with pending.
    s32 call(int function, const ipc_arg &args, address status = client_status, service::session *on = nullptr) {
        w.send(on ? on : ss, function, args, status);
        return w.status(status);
    }

    // Rebuilds the buffer at out_a on every call, so nothing needed later may be kept there. The
    // value is read from +8, where the data of such a buffer begins.
    s32 get_state(u32 uid) {
        w.put_buf(out_a, 4);
        EXPECT_EQ(call(0, ipc_arg(static_cast<s32>(uid), static_cast<s32>(out_a), des8_1)), 0);
        return static_cast<s32>(w.word(out_a + 8));
    }

    // Opcode 9 both stores the value and completes waits that match the change, so calling this is
    // how the tests fire an event.
    s32 set_state(u32 uid, s32 value, service::session *on = nullptr) {
        return call(9, ipc_arg(static_cast<s32>(uid), value, 0), client_status, on);
    }

    // A buffer holding one word as its data.
    void put_word_des(address at, u32 value) {
        w.put(at, des_info(3, 4));
        w.put(at + 4, 4);
        w.put(at + 8, value);
    }

    // A constant 8-bit buffer descriptor holding the bytes.
    void put_const(address at, const void *data, u32 size) {
        w.put(at, des_info(0, size));
        w.put_bytes(at + 4, data, size);
    }

    // Opcode 8 only stores the conditions; opcode 4 is what waits on them. An empty list would
    // fail the check here, because a count of 0 is answered with -6. The descriptor at in_c is
    // overwritten.
    void set_conditions(const std::vector<system_agent_condition> &conditions, service::session *on = nullptr) {
        put_const(in_c, conditions.data(), static_cast<u32>(conditions.size() * sizeof(system_agent_condition)));
        EXPECT_EQ(call(8, ipc_arg(static_cast<s32>(conditions.size()), static_cast<s32>(in_c), des8_1),
                      client_status, on),
            0);
    }
};

} // namespace

TEST(system_agent_server, reads_and_sets_states) {
    sysagt_fixture f;
    EXPECT_EQ(f.svr->name(), "SystemAgent");
    EXPECT_EQ(f.get_state(0x100052C5), 1);
    EXPECT_EQ(f.get_state(0x1020E34E), 0xFFFF);

    // Reading an undefined state fails with -1, whereas setting one defines it: the first set
    // below creates the value -7 and the second changes it to 9.
    f.w.put_buf(out_a, 4);
    EXPECT_EQ(f.call(0, ipc_arg(static_cast<s32>(undefined_state), static_cast<s32>(out_a), des8_1)), -1);
    EXPECT_TRUE(f.w.log.contains("System Agent can't find state with UID 0x12345678"));

    EXPECT_EQ(f.set_state(undefined_state, -7), 0);
    EXPECT_EQ(f.get_state(undefined_state), -7);
    EXPECT_EQ(f.set_state(undefined_state, 9), 0);
    EXPECT_EQ(f.get_state(undefined_state), 9);
}

TEST(system_agent_server, opcode_table_refuses_what_it_does_not_know) {
    sysagt_fixture f;
    for (const int function : {6, 7, 11, 0x7F}) {
        SCOPED_TRACE(function);
        EXPECT_EQ(f.call(function, ipc_arg()), -5);
        EXPECT_TRUE(f.w.log.contains(fmt::format("Unimplemented opcode for System Agent server 0x{:X}", function)));
    }
    // Opcode 10 is accepted, and opcode 5, the cancel, succeeds even with no wait outstanding.
    EXPECT_EQ(f.call(10, ipc_arg(1, 500, 0)), 0);
    EXPECT_EQ(f.call(5, ipc_arg()), 0);
}

TEST(system_agent_server, multiple_states_fill_the_output_in_order) {
    sysagt_fixture f;
    const u32 uids[] = {0x100052C5, undefined_state, 0x1020E34E};
    f.put_const(in_c, uids, sizeof(uids));
    // The output's data crosses a page boundary.
    f.w.put_buf(straddling, 12);
    // The data begins at 0x12FF8, so the first two words end the page and the third lands at
    // 0x13000, on the next one. An unknown UID does not fail the call as it does for opcode 0; it
    // yields 0 in its place and the later values keep their positions.
    EXPECT_EQ(f.call(1, ipc_arg(3, static_cast<s32>(in_c), static_cast<s32>(straddling),
                           arg_flags(1, type_des8) | arg_flags(2, type_des8))),
        0);
    EXPECT_EQ(f.w.word(straddling) & 0xFFFFFF, 12u);
    EXPECT_EQ(f.w.word(straddling + 8), 1u);
    EXPECT_EQ(f.w.word(straddling + 12), 0u);
    EXPECT_EQ(f.w.word(straddling + 16), 0xFFFFu);
    EXPECT_TRUE(f.w.log.contains("System Agent can't find state with UID 0x12345678, set result to 0"));
}

TEST(system_agent_server, multiple_states_refuse_short_absent_and_hostile_buffers) {
    sysagt_fixture f;
    const u32 uids[] = {0x100052C5, 0x100052C5, 0x100052C5};
    f.put_const(in_c, uids, sizeof(uids));
    const u32 flags = arg_flags(1, type_des8) | arg_flags(2, type_des8);
    // An output_max of 0 means the row's output gets no ordinary buffer, because its address is
    // unmapped or has room for only a header word.
    struct row {
        const char *name;
        u32 count;
        address input;
        address output;
        u32 output_max;
    };
    const row rows[] = {
        {"output of 8 bytes for 3", 3, in_c, out_a, 8},
        {"input shorter than the count", 4, in_c, out_a, 16},
        // 4 x 2^30 wraps to 0 in 32 bits.
        {"count of 2^30", 1u << 30, in_c, out_a, 16},
        {"count of 2^32 - 1", 0xFFFFFFFFu, in_c, out_a, 16},
        {"unmapped input", 1, unmapped_page, out_a, 16},
        {"unmapped output", 1, in_c, unmapped_page, 0},
        {"output header on the last mapped word", 1, in_c, 0x1FFFC, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.output_max) {
            f.w.put_buf(r.output, r.output_max);
            f.w.put(r.output + 8, 0xEEEEEEEE);
        }
        // Only the header word fits here. The maximum would be read from 0x20000, just past the
        // mapped memory, so the server has to check more than the first word.
        if (r.output == 0x1FFFC) {
            f.w.put(r.output, des_info(3, 0));
        }
        EXPECT_EQ(f.call(1, ipc_arg(static_cast<s32>(r.count), static_cast<s32>(r.input),
                               static_cast<s32>(r.output), flags)),
            -6);
        if (r.output_max) {
            // A refusal must leave the output alone: the length is still 0 and the first data word
            // still holds the filler.
            EXPECT_EQ(f.w.word(r.output) & 0xFFFFFF, 0u);
            EXPECT_EQ(f.w.word(r.output + 8), 0xEEEEEEEEu);
        }
    }
    // Default arguments, with no descriptors at all, are refused in the same way.
    EXPECT_EQ(f.call(1, ipc_arg()), -6);
}

// Buffers whose headers claim 256 MiB each over one mapped page: refused
// before the host sizes anything by them, within 64 MiB more address space
// than the world already uses.
TEST(system_agent_server, multiple_states_check_guest_memory_before_allocating) {
    sysagt_fixture f;
    // The count is 0x3FFFFFC, and times 4 that is exactly the 0x0FFFFFF0 given as both maximums,
    // so comparing the count with the output's maximum finds nothing wrong.
    const u32 count = 0x0FFFFFF0 / 4;
    for (const address at : {in_c, out_a}) {
        f.w.put_buf(at, 0x0FFFFFF0);
    }
    const u32 flags = arg_flags(1, type_des8) | arg_flags(2, type_des8);
    const auto outcome = address_cap::run_with_address_space_limit(
        address_cap::address_space_in_use() + (64ull << 20), [&] {
            // The verdict leaves the limited run as a plain 0 or 1, and the expectation is made
            // outside, where the signal can be printed too.
            return f.call(1, ipc_arg(static_cast<s32>(count), static_cast<s32>(in_c), static_cast<s32>(out_a),
                              flags)) == -6
                ? 0
                : 1;
        });
    EXPECT_EQ(outcome.result, 0) << "signal " << outcome.signal;
}

TEST(system_agent_server, one_state_wait_completes_on_its_state_only) {
    sysagt_fixture f;
    // The watched descriptor is an input first: the UID in its data selects which state the wait
    // is for.
    f.put_word_des(watched, state_a);
    f.w.put_buf(out_b, 4);
    const s32 before = f.w.signals();
    f.call(2, ipc_arg(static_cast<s32>(watched), static_cast<s32>(out_b), 0), held_status);
    EXPECT_EQ(f.w.word(held_status), pending);

    // Changing another state must not complete the wait, even though that set call itself
    // succeeds.
    EXPECT_EQ(f.set_state(state_b, 3), 0);
    EXPECT_EQ(f.w.word(held_status), pending);

    EXPECT_EQ(f.set_state(state_a, 42), 0);
    EXPECT_EQ(f.w.status(held_status), 0);
    EXPECT_EQ(f.w.word(watched + 8), state_a);
    EXPECT_EQ(f.w.word(out_b + 8), 42u);
    // Lengths are left as the client set them.
    EXPECT_EQ(f.w.word(out_b) & 0xFFFFFF, 0u);
    // Two set calls and one completed wait make three signals; sending the wait added none while
    // it was held.
    EXPECT_EQ(f.w.signals(), before + 3);
    EXPECT_EQ(f.svr->queue().listener_count(), 0u);
}

TEST(system_agent_server, any_state_wait_takes_the_first_change) {
    sysagt_fixture f;
    f.w.put_buf(out_a, 4);
    f.w.put_buf(out_b, 4);
    // Opcode 3 names no state. Both descriptors are outputs: the first receives the UID that
    // changed and the second its new value. Setting a state that did not exist before counts as a
    // change.
    f.call(3, ipc_arg(static_cast<s32>(out_a), static_cast<s32>(out_b), 0), held_status);
    EXPECT_EQ(f.w.word(held_status), pending);
    EXPECT_EQ(f.set_state(undefined_state, 5), 0);
    EXPECT_EQ(f.w.status(held_status), 0);
    EXPECT_EQ(f.w.word(out_a + 8), undefined_state);
    EXPECT_EQ(f.w.word(out_b + 8), 5u);

    // Answered: the next change finds nothing to complete.
    f.w.put(held_status, pending);
    EXPECT_EQ(f.set_state(state_a, 1), 0);
    EXPECT_EQ(f.w.word(held_status), pending);
}

TEST(system_agent_server, event_requests_refuse_bad_targets_and_a_second_wait) {
    sysagt_fixture f;
    f.w.put_buf(out_b, 4);
    // The watched descriptor's data lies past the mapped pages.
    f.w.put(watched, des_info(2, 4));
    f.w.put(watched + 4, 4);
    f.w.put(watched + 8, unmapped_page);
    // The descriptor itself is readable but its data pointer is not, which gives -38. When the
    // descriptor's own address is unmapped, the answer is -6 instead. None of these refusals may
    // leave a listener behind, as checked below.
    EXPECT_EQ(f.call(2, ipc_arg(static_cast<s32>(watched), static_cast<s32>(out_b), 0)), -38);
    EXPECT_EQ(f.call(2, ipc_arg(static_cast<s32>(unmapped_page), static_cast<s32>(out_b), 0)), -6);
    EXPECT_EQ(f.call(3, ipc_arg(static_cast<s32>(out_b), static_cast<s32>(unmapped_page), 0)), -6);
    EXPECT_EQ(f.svr->queue().listener_count(), 0u);

    f.put_word_des(watched, state_a);
    f.call(2, ipc_arg(static_cast<s32>(watched), static_cast<s32>(out_b), 0), held_status);
    EXPECT_EQ(f.w.word(held_status), pending);
    // A session with a wait outstanding gets -14 for another, whether it asks for any state or for
    // its conditions. The refusal leaves the first wait in place, which the cancel then proves by
    // answering it with -3.
    EXPECT_EQ(f.call(3, ipc_arg(static_cast<s32>(out_b), static_cast<s32>(out_b), 0), second_status), -14);
    EXPECT_EQ(f.call(4, ipc_arg(), second_status), -14);

    EXPECT_EQ(f.call(5, ipc_arg(), second_status), 0);
    EXPECT_EQ(f.w.status(held_status), -3);
    EXPECT_EQ(f.svr->queue().listener_count(), 0u);
    // Resetting the word to pending makes a late completion visible: if the cancelled wait were
    // still queued, the next set would overwrite it.
    f.w.put(held_status, pending);
    EXPECT_EQ(f.set_state(state_a, 1), 0);
    EXPECT_EQ(f.w.word(held_status), pending);
}

TEST(system_agent_server, an_unreachable_target_is_logged_and_the_rest_written) {
    sysagt_fixture f;
    f.w.put_buf(out_a, 4);
    // A buffer too small for a word.
    f.w.put_buf(out_b, 2);
    // The request is accepted although the second buffer cannot hold a word; the trouble shows
    // only at completion. The UID is still written and the wait still ends with 0.
    f.call(3, ipc_arg(static_cast<s32>(out_a), static_cast<s32>(out_b), 0), held_status);
    EXPECT_EQ(f.set_state(state_b, 8), 0);
    EXPECT_EQ(f.w.status(held_status), 0);
    EXPECT_EQ(f.w.word(out_a + 8), state_b);
    EXPECT_TRUE(f.w.log.contains("Pointer to fill event state is unavailable!"));
}

TEST(system_agent_server, conditions_hold_on_all_their_states) {
    sysagt_fixture f;
    // Kind 32 asks for equality and 35 for a greater value, so this waits for state_a == 1 and
    // state_b > 5. Setting state_a to 1 meets one of them, and only state_b becoming 6 completes
    // the request.
    f.set_conditions({{state_a, 1, 32}, {state_b, 5, 35}});
    f.call(4, ipc_arg(), held_status);
    EXPECT_EQ(f.w.word(held_status), pending);
    EXPECT_EQ(f.set_state(state_a, 1), 0);
    EXPECT_EQ(f.w.word(held_status), pending);
    EXPECT_EQ(f.set_state(state_b, 6), 0);
    EXPECT_EQ(f.w.status(held_status), 0);

    // Met conditions are spent: the next request waits until cancelled.
    f.call(4, ipc_arg(), held_status);
    EXPECT_EQ(f.w.word(held_status), pending);
    // The value 7 would satisfy the old state_b > 5 while state_a is still 1, so staying pending
    // shows that the earlier conditions are gone.
    EXPECT_EQ(f.set_state(state_b, 7), 0);
    EXPECT_EQ(f.w.word(held_status), pending);
    EXPECT_EQ(f.call(5, ipc_arg(), second_status), 0);
    EXPECT_EQ(f.w.status(held_status), -3);
}

TEST(system_agent_server, conditions_already_met_complete_at_once) {
    sysagt_fixture f;
    // The state is the left operand and the condition's value the right. With state_a at 0, kind
    // 34 is met for 1 because 0 < 1 but not for 0, and kind 35 is met for -1, which needs a signed
    // comparison.
    struct row {
        const char *name;
        system_agent_condition condition;
        bool met;
    };
    // state_a is 0 here.
    const row rows[] = {
        {"equal", {state_a, 0, 32}, true},
        {"equal fails", {state_a, 1, 32}, false},
        {"differs", {state_a, 1, 33}, true},
        {"less", {state_a, 1, 34}, true},
        {"less fails", {state_a, 0, 34}, false},
        {"greater", {state_a, -1, 35}, true},
        {"unknown kind", {state_a, 0, 36}, false},
        {"missing state", {undefined_state, 0, 33}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one server, so a condition left over from an unmet row must not linger.
        // If "equal fails" still applied, "differs" would also need 0 == 1 and could never
        // complete.
        f.set_conditions({r.condition});
        f.call(4, ipc_arg(), held_status);
        if (r.met) {
            EXPECT_EQ(f.w.status(held_status), 0);
        } else {
            EXPECT_EQ(f.w.word(held_status), pending);
            // The cancel is needed before the next row, since a session that is still waiting
            // would have its next request refused.
            EXPECT_EQ(f.call(5, ipc_arg(), second_status), 0);
            EXPECT_EQ(f.w.status(held_status), -3);
        }
    }
}

TEST(system_agent_server, set_conditions_refuses_what_it_cannot_read) {
    sysagt_fixture f;
    const system_agent_condition one{state_a, 0, 32};
    f.put_const(in_c, &one, sizeof(one));
    // The buffer holds one condition, so a count of 2 asks for more than its length covers.
    EXPECT_EQ(f.call(8, ipc_arg(2, static_cast<s32>(in_c), des8_1)), -6);
    EXPECT_EQ(f.call(8, ipc_arg(0, static_cast<s32>(in_c), des8_1)), -6);
    EXPECT_EQ(f.call(8, ipc_arg(1, static_cast<s32>(unmapped_page), des8_1)), -6);
    // With an element size that is a multiple of four, 2^30 elements wrap to 0 bytes in 32 bits,
    // so a size check done in that width would let this count through.
    EXPECT_EQ(f.call(8, ipc_arg(1 << 30, static_cast<s32>(in_c), des8_1)), -6);
    // Data straddling the last mapped page boundary into the unmapped one.
    f.w.put(0x1FFF0, des_info(2, 24));
    f.w.put(0x1FFF4, 24);
    // Type 2 keeps a data pointer at +8. It points to 0x1FFFC, so of the 24 bytes claimed only the
    // first four are mapped; checking the start address alone is not enough.
    f.w.put(0x1FFF8, 0x1FFF8 + 4);
    EXPECT_EQ(f.call(8, ipc_arg(2, 0x1FFF0, des8_1)), -6);
}

// Covers both ways a requester can vanish while its wait is queued. Its request must be dropped
// without touching its status word or buffer, and the live request must still be answered.
TEST(system_agent_server, gone_requesters_are_dropped_and_the_walk_goes_on) {
    for (const bool whole_process : {false, true}) {
        SCOPED_TRACE(whole_process ? "process gone" : "thread gone");
        sysagt_fixture f;
        kernel::process *other_pr = f.w.h.make_process("Other");
        kernel::thread *other_thr = f.w.h.make_thread(other_pr, "Main");
        service::session *other = f.connect();

        f.w.put_buf(out_a, 4);
        f.w.put(out_a + 8, 0xEEEEEEEE);
        f.w.put_buf(out_b, 4);
        // The second session was connected by the client, but its wait is sent while the other
        // thread is running, so the request belongs to the thread about to be destroyed. The
        // doomed wait goes in first, so a walk in queue order reaches it before the live one.
        f.w.h.run_as(other_thr);
        f.call(3, ipc_arg(static_cast<s32>(out_a), static_cast<s32>(out_a), 0), held_status, other);
        f.w.h.run_as(f.w.client);
        // One buffer serves as both outputs, so the value, written last, is what remains: the test
        // later reads 4 there and not the UID.
        f.call(3, ipc_arg(static_cast<s32>(out_b), static_cast<s32>(out_b), 0), second_status);
        EXPECT_EQ(f.svr->queue().listener_count(), 2u);

        // The cast gives both arms of the conditional a common pointer type; the thread pointer
        // then converts by itself.
        ASSERT_TRUE(f.w.h.kern->destroy(whole_process ? static_cast<kernel::kernel_obj *>(other_pr) : other_thr));
        EXPECT_EQ(f.set_state(state_a, 4), 0);
        EXPECT_EQ(f.w.word(held_status), pending);
        EXPECT_EQ(f.w.word(out_a + 8), 0xEEEEEEEEu);
        EXPECT_EQ(f.w.status(second_status), 0);
        EXPECT_EQ(f.w.word(out_b + 8), 4u);
        // Zero listeners means the dropped request left the queue as well, not just the answered
        // one.
        EXPECT_EQ(f.svr->queue().listener_count(), 0u);
    }
}

TEST(system_agent_server, closing_a_session_cancels_its_wait) {
    sysagt_fixture f;
    f.w.put_buf(out_a, 4);
    f.call(3, ipc_arg(static_cast<s32>(out_a), static_cast<s32>(out_a), 0), held_status);
    EXPECT_EQ(f.svr->queue().listener_count(), 1u);
    // The disconnect gets its own answer of 0 in the default status word. The wait it ends is
    // answered with -3, as after an explicit cancel, and is removed from the queue along with the
    // session.
    EXPECT_EQ(f.call(-2, ipc_arg()), 0);
    EXPECT_EQ(f.w.status(held_status), -3);
    EXPECT_EQ(f.svr->queue().listener_count(), 0u);
    EXPECT_EQ(f.svr->session_count(), 0u);
}
