// The haptics server over IPC, with guard bytes after every descriptor: the
// device commands, effect ids and their limit, strength and priority on the
// recording vibrator, the reservation queue and the status notification,
// which answers nobody once its thread has gone.
#include "audio_world.h"

#include <services/hwrm/haptics/haptics.h>

#include <kernel/snapshot.h>
#include <kernel/thread.h>

#include "support/test_vibrator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::audio_test {
namespace {

using drivers::test::stopped;
using drivers::test::vibrated;
using drivers::test::vibration_call;
using calls = std::vector<vibration_call>;

// Builds a command a byte at a time, low byte first, with no padding: a u32 after a u16 code
// starts at offset 2. The calls return the object so that they chain, and the helpers below copy
// `.v` out before the temporary ends.
struct bytes {
    std::vector<u8> v;
    bytes &u8_(u8 x) {
        v.push_back(x);
        return *this;
    }
    // 0x1234 goes in as 34 12; the casts drop the upper bits on purpose.
    bytes &u16_(u16 x) { return u8_(static_cast<u8>(x)).u8_(static_cast<u8>(x >> 8)); }
    bytes &u32_(u32 x) { return u16_(static_cast<u16>(x)).u16_(static_cast<u16>(x >> 16)); }
};

// Six bytes: code 18, then the handle. 1 and 2 are accepted as handles and 3 is refused, as the
// opening test shows.
std::vector<u8> open_cmd(u32 handle = 1) { return bytes().u16_(18).u32_(handle).v; }
// The effect id comes before the closing 1 here, while play_cmd and modify_cmd put the 1 straight
// after the code.
std::vector<u8> effect_cmd(u16 code, s32 id) { return bytes().u16_(code).u32_(static_cast<u32>(id)).u32_(1).v; }
std::vector<u8> device_cmd(u16 code) { return bytes().u16_(code).u32_(1).v; }
// duration, magnitude, kind, period, attack time and level, fade time and level.
bytes &effect_record(bytes &b, s32 duration, s32 magnitude, u8 kind = 0, s32 period = 1) {
    // The record takes 29 bytes: two words, the one-byte kind, then five words that are therefore
    // unaligned. Attack and fade stay 0.
    return b.u32_(static_cast<u32>(duration)).u32_(static_cast<u32>(magnitude)).u8_(kind).u32_(
        static_cast<u32>(period)).u32_(0).u32_(0).u32_(0).u32_(0);
}
// The defaults make a valid plain effect of 35 bytes: code 28 with kind 0. A periodic effect needs
// code 29 with kind 1, and then the period matters too.
std::vector<u8> play_cmd(s32 duration, s32 magnitude, u16 code = 28, u8 kind = 0, s32 period = 1) {
    bytes b;
    b.u16_(code).u32_(1);
    return effect_record(b, duration, magnitude, kind, period).v;
}
// The same record as a play, with the id of the stored effect between the 1 and the record.
std::vector<u8> modify_cmd(s32 id, s32 duration, s32 magnitude) {
    bytes b;
    b.u16_(30).u32_(1).u32_(static_cast<u32>(id));
    return effect_record(b, duration, magnitude).v;
}
// After the property come a type byte, 1 for an integer, and a length byte, 4, then the value. The
// property test builds broken variants of this layout by hand.
std::vector<u8> set_int_cmd(s32 property, s32 value) {
    return bytes().u16_(16).u32_(1).u32_(static_cast<u32>(property)).u8_(1).u8_(4).u32_(static_cast<u32>(value)).v;
}
// Type 2 with length 1: the value is a single byte, so the command ends three bytes earlier than
// an integer one.
std::vector<u8> set_bool_cmd(s32 property, bool value) {
    return bytes().u16_(16).u32_(1).u32_(static_cast<u32>(property)).u8_(2).u8_(1).u8_(value ? 1 : 0).v;
}
// The type byte comes before the 1 here, whereas the set commands put their type after the
// property.
std::vector<u8> get_cmd(u8 type, s32 property) {
    return bytes().u16_(17).u8_(type).u32_(1).u32_(static_cast<u32>(property)).v;
}
// The kind says what form of answer is wanted: the opening test reads integers with kind 1 and the
// name with kind 3.
std::vector<u8> capability_cmd(u8 kind, s32 id, u32 handle = 1) {
    return bytes().u16_(9).u8_(kind).u32_(handle).u32_(static_cast<u32>(id)).v;
}

// What a command left behind: its completion status and a copy of the bytes written to the output
// buffer.
struct answer {
    s32 status = 0;
    std::vector<u8> payload;

    // A payload that is not exactly four bytes reads as 0, so an expected 0 also matches an empty
    // answer; a nonzero expectation shows that a word came back.
    s32 integer() const {
        s32 v = 0;
        if (payload.size() == 4) {
            std::memcpy(&v, payload.data(), 4);
        }
        return v;
    }
};

// One recorder, guest world and haptics server for a test. The recorder is declared before the
// world, so it is built first and destroyed last, and stays valid while the world's kernel goes
// down.
struct haptics_world {
    drivers::test::vibrator_recorder vibrations;
    audio_world w;
    service::haptics_server *svr;

    // hwrm_server_test.cpp names this version epoc94.
    haptics_world()
        : w(12) {
        svr = w.kern->create<service::haptics_server>(nullptr);
    }

    // Takes a session through the order the server demands: connect, status on with 2001, then the
    // device open with 2004. A test that wants an earlier stage passes false for the later steps.
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    service::session *client(bool status_on = true, bool opened = true) {
        service::session *ss = w.open(svr);
        EXPECT_EQ(w.connect(ss), 0);
        if (status_on) {
            EXPECT_EQ(w.call(ss, 2001, ipc_arg()), 0);
        }
        if (opened) {
            EXPECT_EQ(run(ss, 2004, open_cmd()).status, 0);
        }
        return ss;
    }
    // The server's own object for the client's session, found by its id, for checks on state that
    // no request reveals.
    service::haptics_session *session(service::session *ss) {
        return svr->session<service::haptics_session>(ss->unique_id());
    }

    // A device command in argument 0, its answer into a 16-byte buffer in
    // argument 1, the device state value in argument 2.
    answer run(service::session *ss, int function, const std::vector<u8> &command, s32 state = 1, u32 room = 16) {
        // des_const and des_buf give offsets into the world's memory; w.at turns an offset into
        // the address that an argument carries.
        const u32 cmd = w.des_const(command.data(), static_cast<u32>(command.size()));
        const u32 out = w.des_buf(nullptr, 0, room);
        answer a;
        a.status = w.call(ss, function,
            ipc_arg(static_cast<s32>(w.at(cmd)), static_cast<s32>(w.at(out)), state,
                arg_flags(0, type_des8) | arg_flags(1, type_des8) | arg_flags(2, type_value)));
        // Read after the call, since the server sets it. The buffer starts with length 0, so a
        // refusal that writes nothing gives an empty payload.
        const u32 length = w.buf_length(out);
        // The buffer's bytes start 8 bytes in, after its length and maximum length words.
        a.payload.assign(w.host + out + 8, w.host + out + 8 + length);
        return a;
    }
    // Plays a plain effect through 2002. The answer's word is the new effect id, and its status is
    // negative when the play is refused.
    answer play(service::session *ss, s32 duration, s32 magnitude) {
        return run(ss, 2002, play_cmd(duration, magnitude));
    }
    // Sends a request with one plain value. For a reservation, 2006, that value has to be 0: the
    // first test gets -21 with 1.
    s32 value(service::session *ss, int function, s32 arg0 = 0) {
        return w.call(ss, function, ipc_arg(arg0, arg_flags(0, type_value)));
    }
    // 2003 or 2009 into a buffer of `room` bytes; the status and the word.
    std::pair<s32, u32> query(service::session *ss, int function, u32 room = 4, u32 type = type_des8) {
        // The word is read back even after a refusal, so tests of a refusal look at the status
        // alone. Passing another `type` declares the same address as something other than a
        // buffer.
        const u32 out = w.des_buf(nullptr, 0, room);
        const s32 status = w.call(ss, function, ipc_arg(static_cast<s32>(w.at(out)), arg_flags(0, type)));
        return {status, w.read_buf<u32>(out)};
    }
    // A status notification of kind k into three words; their offsets.
    struct notice {
        // The slot names the request whose status word tells whether it was answered; the other
        // three are offsets of empty 4-byte buffers.
        u32 slot;
        u32 type, status, state;
    };
    // The result of the call is dropped because the request may stay open long after it: look at
    // w.status(slot) instead. Give requests that are checked separately their own slots, or one
    // answer overwrites the other.
    notice ask_status(service::session *ss, u32 k, u32 slot) {
        notice n{slot, w.des_buf(nullptr, 0, 4), w.des_buf(nullptr, 0, 4), w.des_buf(nullptr, 0, 4)};
        w.call(ss, 2010,
            ipc_arg(static_cast<s32>(k), static_cast<s32>(w.at(n.type)), static_cast<s32>(w.at(n.status)),
                static_cast<s32>(w.at(n.state)),
                arg_flags(0, type_value) | arg_flags(1, type_des8) | arg_flags(2, type_des8) |
                    arg_flags(3, type_des8)),
            slot);
        return n;
    }
    std::vector<u32> heard(const notice &n) const {
        return {w.read_buf<u32>(n.type), w.read_buf<u32>(n.status), w.read_buf<u32>(n.state)};
    }
    // Takes an absolute time and advances by the difference in microseconds: from 1000 ms,
    // at_ms(1300) moves the clock by 300,000. Times have to rise, since the unsigned difference
    // would wrap.
    void at_ms(u64 ms) { w.advance(ms * 1000 - w.now); }
};

TEST(haptics_server, session_requests_need_status_on_and_a_known_function) {
    haptics_world h;
    service::session *ss = h.client(false, false);
    struct row {
        const char *what;
        int function;
        s32 expected;
    };
    // Before status on everything but 2001 is refused.
    for (const row &r : {row{"reserve", 2006, -8}, row{"version", 2003, -8}, row{"unknown", 3000, -8}}) {
        // Function 3000 gives -8 here, although unknown numbers give -5 once status is on: the
        // status check comes before the look at the number.
        EXPECT_EQ(h.value(ss, r.function), r.expected) << r.what;
    }
    EXPECT_EQ(h.value(ss, 2001), 0);
    // Turning status on twice is refused with -11, and the session stays usable for the requests
    // below.
    EXPECT_EQ(h.value(ss, 2001), -11);
    // 1999 and 2011 lie just outside the numbers the session knows. The argument 1 matters for
    // 2006 alone.
    for (const row &r : {row{"below", 1999, -5}, row{"above", 2011, -5}, row{"reserve with a mode", 2006, -21}}) {
        EXPECT_EQ(h.value(ss, r.function, 1), r.expected) << r.what;
    }
    EXPECT_EQ(h.query(ss, 2003), (std::pair<s32, u32>{0, 3}));
    // Two bytes cannot hold the word, hence -9; an argument declared as a plain value is no
    // descriptor at all, hence -38.
    EXPECT_EQ(h.query(ss, 2003, 2).first, -9);
    EXPECT_EQ(h.query(ss, 2003, 4, type_value).first, -38);
    // With nobody holding a reservation the state is 0, the same word that a holder gets in the
    // reservation test.
    EXPECT_EQ(h.query(ss, 2009), (std::pair<s32, u32>{0, 0}));
    EXPECT_TRUE(h.w.guards_intact());
}

TEST(haptics_server, the_device_opens_once_and_answers_only_when_open) {
    haptics_world h;
    service::session *ss = h.client(true, false);
    struct row {
        const char *what;
        int function;
        std::vector<u8> command;
        s32 state;
        s32 status;
    };
    // The rows share one session and none of them may open the device, or the valid open after the
    // loop would get -11. Malformed commands give -6 even though the device is closed, so the form
    // is checked before the state, which gives -8.
    const row before[] = {
        {"a command before opening", 2000, device_cmd(8), 1, -8},
        {"open through the wrong function", 2000, open_cmd(), 1, -6},
        {"another command through the open function", 2004, device_cmd(8), 1, -6},
        {"open with a bad state value", 2004, open_cmd(), 3, -5},
        {"open with a bad handle", 2004, open_cmd(3), 1, -5},
        {"a command shorter than its handle", 2000, bytes().u16_(8).u8_(1).v, 1, -6},
        {"one byte", 2000, {18}, 1, -6},
    };
    for (const row &r : before) {
        EXPECT_EQ(h.run(ss, r.function, r.command, r.state).status, r.status) << r.what;
    }
    // The answer is 1 although handle 2 was sent, and later commands are accepted with either
    // handle.
    const answer first = h.run(ss, 2004, open_cmd(2), 2);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.integer(), 1);
    EXPECT_EQ(h.run(ss, 2004, open_cmd()).status, -11);
    // A 4,097-byte command is refused whole.
    std::vector<u8> huge = device_cmd(8);
    // The resize adds zeros, so the first six bytes are still a valid command 8 and only the
    // length can cause the refusal.
    huge.resize(4097);
    EXPECT_EQ(h.run(ss, 2000, huge).status, -6);

    // The name has 15 characters, so it fits the default room of 16 and fails with -9 in a room of
    // 8.
    const answer name = h.run(ss, 2000, capability_cmd(3, 10, 2));
    EXPECT_EQ(name.status, 0);
    EXPECT_EQ(std::string(name.payload.begin(), name.payload.end()), "TAVRIN vibrator");
    // Too little room for the name, or a constant descriptor for it.
    EXPECT_EQ(h.run(ss, 2000, capability_cmd(3, 10), 1, 8).status, -9);
    const std::pair<s32, s32> integers[] = {{0, 2}, {2, 1}, {3, 0}, {6, 1}, {7, 0x7FFFFFFF}, {9, 3}, {11, 0x7FFFFFFF}};
    for (const auto &[id, value] : integers) {
        const answer a = h.run(ss, 2000, capability_cmd(1, id));
        EXPECT_EQ(a.status, 0) << id;
        EXPECT_EQ(a.integer(), value) << id;
    }
    // An integer id with no value, a kind the server does not answer and a bad handle. Only the
    // sign of the status is checked, so the exact codes are not fixed here.
    for (const auto &cmd : {capability_cmd(1, 1), capability_cmd(2, 0), capability_cmd(1, 0, 3)}) {
        EXPECT_LT(h.run(ss, 2000, cmd).status, 0);
    }
    // Closing resets the device: it opens again.
    EXPECT_EQ(h.run(ss, 2000, device_cmd(19)).status, 0);
    EXPECT_EQ(h.run(ss, 2000, device_cmd(8)).status, -8);
    EXPECT_EQ(h.run(ss, 2004, open_cmd()).integer(), 1);
    EXPECT_TRUE(h.w.guards_intact());
}

TEST(haptics_server, properties_are_checked_and_read_back) {
    haptics_world h;
    service::session *ss = h.client();
    struct row {
        const char *what;
        std::vector<u8> command;
        s32 status;
    };
    // The two codes split the refusals: -5 for a property or type the server does not know, -6 for
    // a value out of range or a malformed command. The wrong-length row declares 2 bytes but
    // carries 4; the cut one declares 4 and carries 1.
    const row rows[] = {
        {"priority", set_int_cmd(1, 15), 0},
        {"priority out of range", set_int_cmd(1, 16), -6},
        {"strength", set_int_cmd(3, 2500), 0},
        {"strength out of range", set_int_cmd(3, 10001), -6},
        {"an unknown int property", set_int_cmd(4, 1), -5},
        {"an unknown bool property", set_bool_cmd(1, true), -5},
        {"an int of the wrong length", bytes().u16_(16).u32_(1).u32_(1).u8_(1).u8_(2).u32_(1).v, -6},
        {"a cut int", bytes().u16_(16).u32_(1).u32_(1).u8_(1).u8_(4).u8_(1).v, -6},
        {"an unknown type", bytes().u16_(16).u32_(1).u32_(1).u8_(3).u8_(1).u8_(0).v, -5},
        {"too short", bytes().u16_(16).u32_(1).u32_(1).u8_(1).v, -6},
    };
    for (const row &r : rows) {
        EXPECT_EQ(h.run(ss, 2000, r.command).status, r.status) << r.what;
    }
    // The refused 16 and 10001 came after the accepted values, so reading 15 and 2500 shows that a
    // refusal changes nothing.
    EXPECT_EQ(h.run(ss, 2000, get_cmd(1, 1)).integer(), 15);
    EXPECT_EQ(h.run(ss, 2000, get_cmd(1, 3)).integer(), 2500);
    EXPECT_EQ(h.run(ss, 2000, get_cmd(2, 2)).integer(), 0);
    // Property 1 exists as an integer but not as a boolean, so the type is part of the lookup.
    EXPECT_EQ(h.run(ss, 2000, get_cmd(2, 1)).status, -5);
    EXPECT_TRUE(h.w.guards_intact());
}

TEST(haptics_server, effects_get_ids_play_one_at_a_time_and_drive_the_vibrator_by_strength) {
    haptics_world h;
    service::session *ss = h.client();
    // Strength scales magnitude, both out of 10000, down to a percentage: at 5000, a magnitude of
    // 10000 drives the vibrator at 50, 6000 at 30 and 4000 at 20.
    ASSERT_EQ(h.run(ss, 2000, set_int_cmd(3, 5000)).status, 0);
    h.at_ms(1000);
    const answer first = h.play(ss, 800, 10000);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.integer(), 1);
    EXPECT_EQ(h.vibrations.take(), (calls{vibrated(800, 50)}));

    // Later, a modify keeps the time already played.
    h.at_ms(1300);
    // The effect started at 1000 ms and it is now 1300 ms, so 300 of the new 1000 ms count as
    // played and 700 remain.
    EXPECT_EQ(h.run(ss, 2000, modify_cmd(1, 1000, 4000)).status, 0);
    EXPECT_EQ(h.vibrations.take(), (calls{vibrated(700, 20)}));

    // A second effect stops the first.
    const answer second = h.play(ss, 0x7FFFFFFF, 6000);
    EXPECT_EQ(second.integer(), 2);
    EXPECT_EQ(h.vibrations.take(), (calls{vibrated(0x7FFFFFFF, 30)}));
    // Code 27 asks for an effect's state: 0 is stopped, 1 is playing and 2 is paused.
    EXPECT_EQ(h.run(ss, 2000, effect_cmd(27, 1)).integer(), 0);
    EXPECT_EQ(h.run(ss, 2000, effect_cmd(27, 2)).integer(), 1);

    // Pause and resume: the paused one stops the vibrator, resuming drives it again.
    EXPECT_EQ(h.run(ss, 2000, effect_cmd(25, 2)).status, 0);
    EXPECT_EQ(h.run(ss, 2000, effect_cmd(27, 2)).integer(), 2);
    EXPECT_EQ(h.vibrations.take(), (calls{stopped()}));
    EXPECT_EQ(h.run(ss, 2000, effect_cmd(26, 2)).status, 0);
    EXPECT_EQ(h.vibrations.take(), (calls{vibrated(0x7FFFFFFF, 30)}));

    // Ids: never handed out is -8; handed out and gone answers as stopped.
    for (const s32 id : {0, 3, -1}) {
        EXPECT_EQ(h.run(ss, 2000, effect_cmd(7, id)).status, -8) << id;
        EXPECT_EQ(h.run(ss, 2000, modify_cmd(id, 10, 10)).status, -8) << id;
    }
    EXPECT_EQ(h.play(ss, 100, 10000).integer(), 3);
    EXPECT_EQ(h.vibrations.take(), (calls{vibrated(100, 50)}));
    // Effect 1 ended when effect 2 began, yet its id was once handed out: a stop or a modify on it
    // succeeds.
    EXPECT_EQ(h.run(ss, 2000, effect_cmd(7, 1)).status, 0);
    EXPECT_EQ(h.run(ss, 2000, modify_cmd(1, 10, 10)).status, 0);
    // Empties the recorder, so that the last check sees only what happens from 1500 ms on.
    h.vibrations.take();

    // An effect that played its duration has ended: the next command sees it.
    h.at_ms(1500);
    EXPECT_EQ(h.run(ss, 2000, effect_cmd(27, 3)).integer(), 0);
    EXPECT_EQ(h.run(ss, 2000, device_cmd(8)).status, 0);
    // The end of the effect and command 8 together leave a single stop in the recorder.
    EXPECT_EQ(h.vibrations.take(), (calls{stopped()}));
    EXPECT_TRUE(h.w.guards_intact());
}

TEST(haptics_server, effect_records_out_of_range_are_refused) {
    haptics_world h;
    service::session *ss = h.client();
    struct row {
        const char *what;
        std::vector<u8> command;
        s32 status;
    };
    // Magnitude is accepted up to 10000. Code 28 takes only kind 0, and code 29 with kind 1 needs
    // a period other than 0.
    const row rows[] = {
        {"a negative duration", play_cmd(-1, 10), -6},
        {"magnitude over 10000", play_cmd(10, 10001), -6},
        {"periodic kind through the plain code", play_cmd(10, 10, 28, 1), -6},
        {"periodic with period 0", play_cmd(10, 10, 29, 1, 0), -6},
        {"periodic", play_cmd(10, 10, 29, 1, 5), 0},
        {"a play through the plain function", play_cmd(10, 10), -6},
    };
    for (const row &r : rows) {
        // The function is picked by the row's text, so a change to that text has to be made here
        // as well. The same command is valid through 2002, which leaves the function as the cause
        // of the refusal.
        const int function = std::string(r.what) == "a play through the plain function" ? 2000 : 2002;
        EXPECT_EQ(h.run(ss, function, r.command).status, r.status) << r.what;
    }
    // 34 bytes instead of 35: the last byte of the fade level is missing.
    std::vector<u8> cut = play_cmd(10, 10);
    cut.pop_back();
    EXPECT_EQ(h.run(ss, 2002, cut).status, -6);
}

TEST(haptics_server, sixteen_stored_effects_are_the_limit_and_stopped_ones_do_not_count) {
    haptics_world h;
    service::session *ss = h.client();
    for (s32 id = 1; id <= 16; ++id) {
        // Each effect has no end and is paused at once. Left playing, it would be stopped by the
        // next play and would no longer count towards the limit.
        ASSERT_EQ(h.play(ss, 0x7FFFFFFF, 5000).integer(), id);
        ASSERT_EQ(h.run(ss, 2000, effect_cmd(25, id)).status, 0);
    }
    EXPECT_EQ(h.play(ss, 100, 5000).status, -9);
    // Stopping effect 4 frees one place. The next id is 17, so the refused play used up no id.
    EXPECT_EQ(h.run(ss, 2000, effect_cmd(7, 4)).status, 0);
    EXPECT_EQ(h.play(ss, 100, 5000).integer(), 17);
    EXPECT_EQ(h.play(ss, 100, 5000).status, -9) << "15 paused and one playing";
    // Effect 4 still answers as stopped after its place has gone to another effect.
    EXPECT_EQ(h.run(ss, 2000, effect_cmd(27, 4)).integer(), 0);
}

TEST(haptics_server, a_disabled_device_stores_effects_stopped_and_drives_nothing) {
    haptics_world h;
    service::session *ss = h.client();
    EXPECT_EQ(h.play(ss, 0x7FFFFFFF, 10000).integer(), 1);
    // With no strength set, magnitude 10000 gives the full 100.
    EXPECT_EQ(h.vibrations.take(), (calls{vibrated(0x7FFFFFFF, 100)}));
    // Boolean property 2 disables the device, and setting it ends the running effect at once.
    EXPECT_EQ(h.run(ss, 2000, set_bool_cmd(2, true)).status, 0);
    EXPECT_EQ(h.vibrations.take(), (calls{stopped()}));
    EXPECT_EQ(h.run(ss, 2000, get_cmd(2, 2)).integer(), 1);
    EXPECT_EQ(h.run(ss, 2000, effect_cmd(27, 1)).integer(), 0);
    // The play is accepted and gets the next id, but the effect is stored as stopped and the
    // vibrator hears nothing.
    EXPECT_EQ(h.play(ss, 500, 10000).integer(), 2);
    EXPECT_EQ(h.run(ss, 2000, effect_cmd(27, 2)).integer(), 0);
    EXPECT_TRUE(h.vibrations.take().empty());
}

TEST(haptics_server, the_reservation_decides_who_plays) {
    haptics_world h;
    service::session *a = h.client();
    service::session *b = h.client();
    // 2006 reserves, 2007 releases and 2009 asks: 0 for the holder, 1 for a session outside the
    // queue and 2 for one that waits in it.
    ASSERT_EQ(h.value(a, 2006), 0);
    EXPECT_EQ(h.query(a, 2009).second, 0u);
    EXPECT_EQ(h.query(b, 2009).second, 1u);
    // Not in the queue: refused; waiting in it: taken, nothing played.
    EXPECT_EQ(h.play(b, 100, 10000).status, -14);
    ASSERT_EQ(h.value(b, 2006), 0);
    EXPECT_EQ(h.query(b, 2009).second, 2u);
    EXPECT_EQ(h.play(b, 100, 10000).status, 0);
    EXPECT_TRUE(h.vibrations.take().empty());
    // The holder plays.
    EXPECT_EQ(h.play(a, 300, 10000).integer(), 1);
    EXPECT_EQ(h.vibrations.take(), (calls{vibrated(300, 100)}));
    // Releasing stops the holder's effects and hands the reservation on.
    ASSERT_EQ(h.value(a, 2007), 0);
    EXPECT_EQ(h.vibrations.take(), (calls{stopped()}));
    // The effect ended with the reservation, but its id still belongs to the session and answers
    // as stopped.
    EXPECT_EQ(h.run(a, 2000, effect_cmd(27, 1)).integer(), 0);
    // The waiting session becomes the holder without asking again, and the one that released is
    // outside the queue, so its next play gets -14.
    EXPECT_EQ(h.query(b, 2009).second, 0u);
    EXPECT_EQ(h.query(a, 2009).second, 1u);
    EXPECT_EQ(h.play(a, 300, 10000).status, -14);
    // Ids are counted per session. This is b's first id, so the play taken while it waited used
    // none up.
    EXPECT_EQ(h.play(b, 200, 5000).integer(), 1);
    EXPECT_EQ(h.vibrations.take(), (calls{vibrated(200, 50)}));
    EXPECT_EQ(h.svr->queue_size(), 1u);
    EXPECT_TRUE(h.w.guards_intact());
}

TEST(haptics_server, without_a_reservation_the_higher_priority_keeps_the_vibrator) {
    struct row {
        const char *what;
        s32 first_priority;
        s32 second_priority;
        calls heard;
    };
    // `heard` holds what the second play adds, since the first one's call is taken beforehand.
    // 7000 at full strength gives 70, and a takeover records no stop in between.
    const row rows[] = {
        {"a lower priority leaves it alone", 5, 2, {}},
        {"an equal priority takes over", 5, 5, {vibrated(400, 70)}},
        {"a higher priority takes over", 2, 9, {vibrated(400, 70)}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A new world for each row, so that no priority or running effect carries over.
        haptics_world h;
        service::session *a = h.client();
        service::session *b = h.client();
        ASSERT_EQ(h.run(a, 2000, set_int_cmd(1, r.first_priority)).status, 0);
        ASSERT_EQ(h.run(b, 2000, set_int_cmd(1, r.second_priority)).status, 0);
        EXPECT_EQ(h.play(a, 0x7FFFFFFF, 10000).integer(), 1);
        EXPECT_EQ(h.vibrations.take(), (calls{vibrated(0x7FFFFFFF, 100)}));
        // The play gets its id even when the lower priority keeps it from the vibrator; only the
        // recorder tells the two cases apart.
        EXPECT_EQ(h.play(b, 400, 7000).integer(), 1);
        EXPECT_EQ(h.vibrations.take(), r.heard);
    }
    // A session that goes while driving stops the vibrator.
    haptics_world h;
    service::session *a = h.client();
    EXPECT_EQ(h.play(a, 0x7FFFFFFF, 10000).integer(), 1);
    h.vibrations.take();
    // -2 is the message that ends a session. The server must also drop its pointer to the session
    // that was driving, which driving() shows.
    EXPECT_EQ(h.w.call(a, -2, ipc_arg()), 0);
    EXPECT_EQ(h.vibrations.take(), (calls{stopped()}));
    EXPECT_EQ(h.svr->driving(), nullptr);
}

TEST(haptics_server, the_status_notification_reports_reservation_and_device_changes) {
    haptics_world h;
    service::session *ss = h.client(true, false);
    // Status on marks the reservation as changed: reported at once.
    auto n = h.ask_status(ss, 0, 1);
    EXPECT_EQ(h.w.status(1), 0);
    EXPECT_EQ(h.heard(n)[0], 0u);
    EXPECT_EQ(h.heard(n)[1], 0u);
    // Nothing new: it waits. A second one is refused; a bad kind too.
    n = h.ask_status(ss, 2, 2);
    EXPECT_EQ(static_cast<u32>(h.w.status(2)), pending);
    // `n` must keep the buffers of slot 2, which is still open, so this notice is not stored over
    // it.
    EXPECT_EQ(h.ask_status(ss, 0, 3).slot, 3u);
    EXPECT_EQ(h.w.status(3), -14);
    h.ask_status(ss, 3, 4);
    EXPECT_EQ(h.w.status(4), -6);
    // Opening the device is a device change, with its state value.
    EXPECT_EQ(h.run(ss, 2004, open_cmd(), 2).status, 0);
    EXPECT_EQ(h.w.status(2), 0);
    // The first word tells the sort of change: 0 for the reservation above, 1 for the device here.
    EXPECT_EQ(h.heard(n), (std::vector<u32>{1, 2, 2}));

    // Kind 0 ignores device changes; kind 1 ignores reservations.
    service::session *other = h.client();
    auto device_only = h.ask_status(ss, 1, 5);
    EXPECT_EQ(static_cast<u32>(h.w.status(5)), pending);
    ASSERT_EQ(h.value(other, 2006), 0);
    EXPECT_EQ(static_cast<u32>(h.w.status(5)), pending) << "a reservation change is not for kind 1";
    ASSERT_EQ(h.value(ss, 2008), 0);
    EXPECT_EQ(h.w.status(5), -3) << "clean-up cancels it";
    EXPECT_EQ(h.value(ss, 2006), -8) << "and turns status off";
    (void)device_only;
    EXPECT_TRUE(h.w.guards_intact());
}

TEST(haptics_server, a_status_request_whose_thread_went_is_answered_to_nobody) {
    haptics_world h;
    service::session *ss = h.client();
    // Uses up the change that status on marks; without this the asker's request below would be
    // answered at once instead of waiting.
    auto first = h.ask_status(ss, 0, 1);
    ASSERT_EQ(h.w.status(1), 0);
    (void)first;

    // Another thread of the client asks, then ends.
    auto *asker = h.w.kern->create<kernel::thread>(h.w.mem.get(), &h.w.timing, h.w.pr,
        kernel::access_type::local_access, "Asker", 0x10000, 0x1000, 0x1000, 0x100000, false, 0, 0, 0);
    ASSERT_NE(asker, nullptr);
    auto *sched = h.w.kern->get_thread_scheduler();
    // The new thread is made ready and then current, so the request below comes from it and not
    // from h.w.thr.
    asker->state = kernel::thread_state::wait;
    sched->dewait(asker);
    sched->switch_context(sched->current_thread(), asker);
    h.ask_status(ss, 0, 2);
    ASSERT_EQ(static_cast<u32>(h.w.status(2)), pending);
    EXPECT_TRUE(h.session(ss)->has_pending_status());
    // The world's own thread takes over again before the asker is killed, so the kill does not hit
    // the running thread.
    sched->switch_context(sched->current_thread(), h.w.thr);
    asker->kill(kernel::entity_exit_type::kill, u"Kill", 0);

    // A reservation change would report to it: nothing is written.
    service::session *other = h.client();
    ASSERT_EQ(h.value(other, 2006), 0);
    // The word stays as it was, and the session has let go of the request instead of keeping it
    // for the next change.
    EXPECT_EQ(static_cast<u32>(h.w.status(2)), pending);
    EXPECT_FALSE(h.session(ss)->has_pending_status());
    // The session's end answers nothing either, and the next ask works.
    auto again = h.ask_status(ss, 0, 3);
    EXPECT_EQ(static_cast<u32>(h.w.status(3)), pending);
    // The end of the session reports into slot 4, which leaves slot 3 to show the cancellation and
    // slot 2 to show that nothing came.
    EXPECT_EQ(h.w.call(ss, -2, ipc_arg(), 4), 0);
    EXPECT_EQ(h.w.status(3), -3);
    EXPECT_EQ(static_cast<u32>(h.w.status(2)), pending);
    (void)again;
}


TEST(haptics_server, a_saved_state_brings_back_the_status_request_it_held_and_forgets_later_ones) {
    // A marker unlike any status used here, so that a late answer to the word would show.
    constexpr u32 reused = 0x5EED5EED;
    haptics_world h;
    service::session *ss = h.client();
    h.ask_status(ss, 0, 1);
    ASSERT_EQ(h.w.status(1), 0);
    h.w.timing.set_paused(true);
    // Starts as an error, so the checks pass only if the capture itself reports none.
    kernel::snapshot_error err = kernel::snapshot_error::unsupported;

    // Held before the save: the clean-up after the load answers it again.
    h.ask_status(ss, 0, 2);
    ASSERT_EQ(static_cast<u32>(h.w.status(2)), pending);
    auto with_request = h.w.kern->capture_snapshot(err);
    ASSERT_EQ(err, kernel::snapshot_error::none);
    // The clean-up answers the request and drops it from the live session, so a request held after
    // the load can only come from the snapshot.
    ASSERT_EQ(h.value(ss, 2008), 0);
    ASSERT_EQ(h.w.status(2), -3);
    ASSERT_EQ(h.w.kern->restore_snapshot(*with_request), kernel::snapshot_error::none);
    EXPECT_TRUE(h.session(ss)->has_pending_status());
    // Status words lie 8 bytes apart, so slot 2 is at offset 16. Setting it back to pending makes
    // the -3 below the work of the second clean-up.
    h.w.put(2 * 8, pending);
    EXPECT_EQ(h.value(ss, 2008, 0), 0) << "status is on again, as saved";
    EXPECT_EQ(h.w.status(2), -3);

    // Made after the save: forgotten unanswered, its status word someone else's.
    ASSERT_EQ(h.value(ss, 2001), 0);
    h.ask_status(ss, 0, 3);
    ASSERT_EQ(h.w.status(3), 0);
    auto without = h.w.kern->capture_snapshot(err);
    ASSERT_EQ(err, kernel::snapshot_error::none);
    h.ask_status(ss, 0, 4);
    ASSERT_EQ(static_cast<u32>(h.w.status(4)), pending);
    ASSERT_EQ(h.w.kern->restore_snapshot(*without), kernel::snapshot_error::none);
    EXPECT_FALSE(h.session(ss)->has_pending_status());
    h.w.put(4 * 8, reused);
    // The clean-up would answer a request that was still held; the marker surviving in slot 4
    // shows that the load dropped it.
    EXPECT_EQ(h.value(ss, 2008), 0);
    EXPECT_EQ(h.w.word(4 * 8), reused);
}

} // namespace
} // namespace tavrin::audio_test
