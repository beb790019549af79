// Handle and object-lookup executive calls, called through their bridged
// table entries on the kernel harness.
#include "support/harness.h"

#include <kernel/msg_queue.h>
#include <kernel/server.h>
#include <kernel/svc/handle_calls.h>
#include <kernel/svc/handlers.h>

#include <support/vfs_test_support.h>

#include <common/cvt.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

namespace {

// The tests rely on the mapping that holds these slots ending at 0x20000, so a find record placed
// at 0x1FFF8 has 8 mapped bytes and then runs off. The slots lie at least 0x100 bytes apart, more
// than a full buffer of 64 characters takes even at 16 bits (8 + 128 bytes), so one slot's data
// does not reach the next.
constexpr address name_des = 0x11000;   // 8-bit buffer descriptor, room 64
constexpr address pattern_des = 0x12000; // 8-bit or 16-bit constant descriptor
constexpr address record_at = 0x13000;
constexpr address word_at = 0x13100;
// Stands for a non-null pointer with nothing behind it. Handlers are expected to treat it like a
// null one, not to fault on it.
constexpr address unmapped = 0x900000;
constexpr u32 room = 64;

// Fixture with a process "P" whose thread "Main" is current when a test begins. `calls` holds just
// what add_handle_handlers registers, so a handler dropped from that registration makes the lookup
// in call() throw instead of passing unnoticed.
struct handle_world : ::testing::Test {
    kernel_harness h{12};
    epoc::svc::handler_map calls;
    process *pr = nullptr;
    thread *main_thr = nullptr;
    std::string pf; // the process's full name, with its uid and instance

    handle_world() {
        epoc::svc::add_handle_handlers(calls);
        pr = h.make_process("P");
        pf = pr->full_name();
        main_thr = h.make_thread(pr, "Main");
        // The calls resolve handles and place new ones by the current thread and its process, so a
        // test that switches threads also changes which handle tables it works on.
        h.run_as(main_thr);
    }

    // Sets R0-R3 and runs the named entry; R0 afterwards.
    u32 call(const std::string &name, u32 r0 = 0, u32 r1 = 0, u32 r2 = 0, u32 r3 = 0) {
        // The four registers are written on each call, with zero for arguments left out, so
        // nothing from an earlier call leaks into this one.
        h.core.set_reg(0, r0);
        h.core.set_reg(1, r1);
        h.core.set_reg(2, r2);
        h.core.set_reg(3, r3);
        // at() throws on an unknown name. R0 is read back even when the handler sets no result; it
        // then still holds the first argument, which names_into_descriptors uses to show that a
        // bad handle leaves it alone.
        calls.at(name).func(h.kern.get(), h.kern->crr_process(), &h.core);
        return h.core.get_reg(0);
    }

    // A modifiable 8-bit buffer descriptor (kind 3) holding text.
    void put_buf8(address at, const std::string &text, u32 max = room) {
        // The top four bits of the first word hold the descriptor kind and the low bits the
        // length: "T1" gives 0x30000002. The maximum follows in the second word and the characters
        // start at byte 8.
        h.mem.set_word(at, (3u << 28) | static_cast<u32>(text.size()));
        h.mem.set_word(at + 4, max);
        h.mem.write(at + 8, text.data(), text.size());
    }
    // With kind 0 there is no maximum word, so the characters start at byte 4. Reading such a
    // descriptor back with buf8 would look 4 bytes too far on.
    void put_const8(address at, const std::string &text) {
        h.mem.set_word(at, static_cast<u32>(text.size()));
        h.mem.write(at + 4, text.data(), text.size());
    }
    // Length and maximum count 16-bit units, not bytes, so just the copy of the characters is
    // doubled: u"old" has length 3 and takes 6 bytes.
    void put_buf16(address at, const std::u16string &text, u32 max = room) {
        h.mem.set_word(at, (3u << 28) | static_cast<u32>(text.size()));
        h.mem.set_word(at + 4, max);
        h.mem.write(at + 8, text.data(), text.size() * 2);
    }
    void put_const16(address at, const std::u16string &text) {
        h.mem.set_word(at, static_cast<u32>(text.size()));
        h.mem.write(at + 4, text.data(), text.size() * 2);
    }
    // The mask drops the kind bits and keeps the length. The characters are taken from byte 8, so
    // this suits descriptors written by put_buf8 and not the constant ones.
    std::string buf8(address at) {
        std::string s(h.mem.word(at) & 0xFFFFFF, '\0');
        h.mem.read(at + 8, s.data(), s.size());
        return s;
    }
    std::u16string buf16(address at) {
        std::u16string s(h.mem.word(at) & 0xFFFFFF, u'\0');
        h.mem.read(at + 8, s.data(), s.size() * 2);
        return s;
    }
    // The object id fields start at zero and the reserved word gets a pattern, so a walk can show
    // that it fills the first and leaves the second as it was.
    void put_record(s32 find_handle) {
        epoc::find_handle rec{};
        rec.handle = find_handle;
        rec.reserved = 0xA5A5A5A5;
        h.mem.write(record_at, &rec, sizeof(rec));
    }
    epoc::find_handle record() {
        epoc::find_handle rec{};
        h.mem.read(record_at, &rec, sizeof(rec));
        return rec;
    }

    // object_next over `type` from the record's handle with the given pattern.
    s32 next(int type, const std::string &pattern) {
        // The descriptor is both input and output: the call reads the pattern from it and puts the
        // found name in its place. The pattern therefore has to be written again before each step,
        // or the next search would look for the last name found.
        put_buf8(name_des, pattern);
        return static_cast<s32>(call("object_next", static_cast<u32>(type), name_des, record_at));
    }
};

TEST_F(handle_world, registered_names_are_rows_of_the_numbering_table) {
    std::ifstream csv(TAVRIN_SOURCE_ROOT "tests/fixtures/svc_numbers.csv");
    ASSERT_TRUE(csv) << "numbering table missing";
    std::set<std::string> names;
    // Each row is split at its commas and the third column is kept. The set drops repeats, since
    // one handler name may stand in several rows.
    for (std::string line; std::getline(csv, line);) {
        std::stringstream row(line);
        std::string table, number, handler;
        std::getline(row, table, ',');
        std::getline(row, number, ',');
        std::getline(row, handler, ',');
        names.insert(handler);
    }
    // Pins the size of the group, so a handler that is added or lost has to be acknowledged here.
    // The loop below checks that each key is a known name and that the entry carries the same name
    // as its key.
    EXPECT_EQ(calls.size(), 15u);
    for (const auto &[name, entry] : calls) {
        EXPECT_TRUE(names.count(name)) << name;
        EXPECT_EQ(entry.name, name);
    }
}

TEST_F(handle_world, object_next_walks_threads_in_creation_order) {
    auto *t1 = h.make_thread(pr, "T1");
    auto *t2 = h.make_thread(pr, "T2");
    const std::vector<thread *> expected = {main_thr, t1, t2};
    // A find handle of 0 starts the walk at the first object. After that the record written by one
    // call is the input of the next, so it must not be reset inside the loop.
    put_record(0);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(next(0, "*"), 0) << i;
        const auto rec = record();
        // The handle is the position just after the found object: Main at index 0 gives 1, T1
        // gives 2, T2 gives 3. The type bits are 0 for threads, so nothing is added to the
        // position.
        EXPECT_EQ(rec.handle, static_cast<s32>(i + 1));
        EXPECT_EQ(rec.reserved, 0xA5A5A5A5u) << "bytes 4-7 are not touched";
        // The 64-bit object id is stored as two words, low half first, and is put together again
        // here for the comparison.
        EXPECT_EQ(u64{rec.obj_id_low} | (u64{rec.obj_id_high} << 32), expected[i]->unique_id());
        EXPECT_EQ(buf8(name_des), expected[i]->full_name());
    }
    EXPECT_EQ(buf8(name_des), pf + "::T2");
    const auto before = record();
    // The walk ends with -1 after the last thread. The descriptor's length is cleared but the
    // record keeps its position, so asking again would give the same answer until a matching
    // object is made.
    EXPECT_EQ(next(0, "*"), -1);
    EXPECT_EQ(h.mem.word(name_des) & 0xFFFFFF, 0u) << "length cleared when nothing more matches";
    EXPECT_EQ(record().handle, before.handle) << "record unchanged";
}

TEST_F(handle_world, object_next_matches_whole_full_names_ignoring_case) {
    h.make_thread(pr, "T1");
    h.make_thread(pr, "Tx1");
    struct row {
        std::string pattern;
        s32 result;
        // Left empty in the rows that expect -1; the name is compared only when the call succeeds.
        std::string found;
    } rows[] = {
        {"T1", -1, ""},                 // the bare name is not the full name
        {"*::t1", 0, pf + "::T1"},      // case ignored
        {"p*::T?", 0, pf + "::T1"},     // ? is one character
        {"*::T", -1, ""},               // whole name only
        {"*::T.1", -1, ""},             // . is itself, not any character
        {"*::T(1)", -1, ""},            // no grouping
        {"*::T[x]1", -1, ""},           // no classes
        {"*X?", 0, pf + "::Tx1"},
    };
    for (const auto &r : rows) {
        // Every row starts from the beginning, so the result depends on the pattern alone. "*X?"
        // finds Tx1 because case is ignored and ? has to match the final 1, which rules out Main
        // and T1.
        put_record(0);
        EXPECT_EQ(next(0, r.pattern), r.result) << r.pattern;
        if (r.result == 0) {
            EXPECT_EQ(buf8(name_des), r.found) << r.pattern;
        }
    }
}

TEST_F(handle_world, find_handles_carry_the_type_and_large_types_are_refused) {
    h.kern->create<service::server>(nullptr, main_thr, "Srv", true, false, service::share_mode::unshareable);
    put_record(0);
    ASSERT_EQ(next(7, "*"), 0);
    // The type sits in the top four bits of the find handle and the position in the rest: a first
    // server gives 7 << 28 | 1 = 0x70000001, a first process 0x10000001.
    EXPECT_EQ(static_cast<u32>(record().handle) >> 28, 7u);
    put_record(0);
    ASSERT_EQ(next(1, "*"), 0);
    EXPECT_EQ(static_cast<u32>(record().handle), 0x10000001u);
    EXPECT_EQ(buf8(name_des), pf);

    // Condition variables, code segments and properties would decode as
    // threads, processes and chunks.
    h.kern->create<condvar>(&h.timing, pr, "Cv", access_type::global_access);
    // Four bits hold types 0 to 15. Shifted left by 28 in 32 bits, 16 becomes 0, 17 becomes 1 and
    // 18 becomes 2, which is how such types would pass for others. 10 does fit the four bits and
    // is expected to give -1 as well, and in no case does the record move.
    for (int type : {16, 17, 18, 19, 10, -1, 0x7FFFFFFF}) {
        put_record(0);
        EXPECT_EQ(next(type, "*"), -1) << type;
        EXPECT_EQ(record().handle, 0) << type;
    }
}

// Find handles of types 8 to 15 are negative as int32; a walk over them
// goes on to the end all the same.
TEST_F(handle_world, object_next_walks_types_whose_find_handles_are_negative) {
    // 14 << 28 | 1 is 0xE0000001, a negative s32. A test for "handle below zero" would stop the
    // walk after the first queue, so the type bits have to be compared instead.
    h.kern->create<msg_queue>("QueueA", 4, 4);
    h.kern->create<msg_queue>("QueueB", 4, 4);
    put_record(0);
    ASSERT_EQ(next(14, "Queue*"), 0);
    EXPECT_EQ(static_cast<u32>(record().handle), 0xE0000001u);
    EXPECT_EQ(buf8(name_des), "QueueA");
    ASSERT_EQ(next(14, "Queue*"), 0);
    EXPECT_EQ(static_cast<u32>(record().handle), 0xE0000002u);
    EXPECT_EQ(buf8(name_des), "QueueB");
    EXPECT_EQ(next(14, "Queue*"), -1);
    // A find handle of another type is no place to start from.
    put_record(static_cast<s32>(0xE0000001u));
    // The record carries type 14 while the call asks for type 12. The answer is -6, a bad
    // argument, and not the -1 that means the walk is over.
    EXPECT_EQ(next(12, "*"), -6);
}

TEST_F(handle_world, object_next_refuses_bad_records_and_keeps_a_name_that_does_not_fit) {
    put_buf8(name_des, "*");
    EXPECT_EQ(static_cast<s32>(call("object_next", 0, name_des, 0)), -6);
    EXPECT_EQ(static_cast<s32>(call("object_next", 0, name_des, unmapped)), -6);
    // The first half of the record is mapped here, so checking its first word alone would let the
    // call through and the object id would be written past the end.
    EXPECT_EQ(static_cast<s32>(call("object_next", 0, name_des, 0x1FFF8)), -6) << "record runs off the mapping";
    put_record(0);
    EXPECT_EQ(static_cast<s32>(call("object_next", 0, 0, record_at)), -6);
    EXPECT_EQ(static_cast<s32>(call("object_next", 0, unmapped, record_at)), -6);
    // -5 is 0xFFFFFFFB, whose top four bits read 15 and not the thread type 0 that is asked for.
    put_record(-5);
    EXPECT_EQ(next(0, "*"), -6);

    // Room of 3: the thread's full name does not fit, yet it is found.
    put_record(0);
    // next() would write the pattern with room for 64, so the call is made by hand here. The
    // position advances to 1 although no name is delivered, and the descriptor still holds "*", so
    // a caller could go on with the walk.
    put_buf8(name_des, "*", 3);
    EXPECT_EQ(static_cast<s32>(call("object_next", 0, name_des, record_at)), 0);
    EXPECT_EQ(record().handle, 1);
    EXPECT_EQ(buf8(name_des), "*");
}

TEST_F(handle_world, open_object_by_exact_full_name_into_the_asked_table) {
    auto *s = h.kern->create<semaphore>(pr, "Sem", 0, access_type::local_access);
    put_const8(pattern_des, pf + "::Sem");
    // The third argument picks the table: 0 the process's, 1 the thread's. Bit 0x40000000 of the
    // resulting handle tells which one it belongs to, and the test looks the object up in that
    // table to confirm it.
    const u32 in_process = call("handle_open_object", 4, pattern_des, 0);
    ASSERT_NE(static_cast<s32>(in_process), -1);
    EXPECT_EQ(in_process & 0x40000000u, 0u);
    EXPECT_EQ(pr->process_handles.get_object(in_process), s);
    const u32 in_thread = call("handle_open_object", 4, pattern_des, 1);
    EXPECT_NE(in_thread & 0x40000000u, 0u);
    EXPECT_EQ(main_thr->thread_handles.get_object(in_thread), s);

    // The counts are taken before the refused owners so that a handle opened first and refused
    // afterwards would show up as a leak in one of the two tables.
    const auto proc_before = pr->process_handles.object_count();
    const auto kern_before = h.kern->kernel_handles()->object_count();
    for (u32 owner : {2u, 3u, 0xFFFFFFFFu}) {
        tavrin::test::log_capture log;
        EXPECT_EQ(static_cast<s32>(call("handle_open_object", 4, pattern_des, owner)), -6) << owner;
        EXPECT_TRUE(log.contains("Unable to instantiate handle for object opening with owner=" +
                                 std::to_string(static_cast<s32>(owner))))
            << log.text();
    }
    EXPECT_EQ(pr->process_handles.object_count(), proc_before);
    EXPECT_EQ(h.kern->kernel_handles()->object_count(), kern_before) << "no guest handle in the kernel's table";

    // Unlike the search patterns, opening by name compares exactly: a name in another case, the
    // bare name without its process, and a name with a trailing space each give -1.
    std::string lower = pf + "::sem";
    lower[0] = 'p';
    for (const std::string &name : {lower, std::string("Sem"), pf + "::Sem "}) {
        put_const8(pattern_des, name);
        tavrin::test::log_capture log;
        EXPECT_EQ(static_cast<s32>(call("handle_open_object", 4, pattern_des, 0)), -1) << name;
        EXPECT_TRUE(log.contains("Can't open object: " + name)) << log.text();
    }
    put_const8(pattern_des, pf + "::Sem");
    EXPECT_EQ(static_cast<s32>(call("handle_open_object", 5, pattern_des, 0)), -1) << "type counts";
    EXPECT_EQ(static_cast<s32>(call("handle_open_object", 4, 0, 0)), -1);
    EXPECT_EQ(static_cast<s32>(call("handle_open_object", 4, unmapped, 0)), -1);
    EXPECT_EQ(static_cast<s32>(call("handle_open_object", 0x7FFFFFFF, pattern_des, 0)), -1);
}

TEST_F(handle_world, open_object_by_find_handle) {
    auto *t1 = h.make_thread(pr, "T1");
    put_record(0);
    put_record(1); // the position after Main
    // Starting from position 1, the search finds T1 and stores position 2 in the record. Opening
    // from that record has to give T1 again, so the position is taken as one past the object.
    ASSERT_EQ(next(0, "*"), 0);
    const u32 opened = call("handle_open_object_by_find_handle", 1, record_at);
    EXPECT_EQ(main_thr->thread_handles.get_object(opened), t1);

    {
        tavrin::test::log_capture log;
        // The type bits read 9 here, and the log line prints the whole find handle with its type
        // bits.
        put_record(static_cast<s32>(0x90000001u));
        EXPECT_EQ(static_cast<s32>(call("handle_open_object_by_find_handle", 0, record_at)), -1);
        EXPECT_TRUE(log.contains("Can't open object with find handle: 0x90000001")) << log.text();
    }
    // Positions count from 1, so 0 names no object. 0x63 is position 99, far past the two threads,
    // and 0x0FFFFFFF is the largest position that type 0 can carry.
    for (u32 fh : {0u, 0x00000063u, 0x0FFFFFFFu}) {
        put_record(static_cast<s32>(fh));
        EXPECT_EQ(static_cast<s32>(call("handle_open_object_by_find_handle", 0, record_at)), -1) << fh;
    }
    for (u32 at : {0u, unmapped, 0x1FFF8u}) {
        tavrin::test::log_capture log;
        EXPECT_EQ(static_cast<s32>(call("handle_open_object_by_find_handle", 0, at)), -6) << at;
        EXPECT_TRUE(log.contains("Find handle object pointer is null!"));
    }
    // Position 1 names Main, which exists, so the -6 below comes from the owner and not from a
    // failed lookup.
    put_record(1);
    EXPECT_EQ(static_cast<s32>(call("handle_open_object_by_find_handle", 2, record_at)), -6);
    EXPECT_EQ(static_cast<s32>(call("handle_open_object_by_find_handle", -1, record_at)), -6);
}

TEST_F(handle_world, close_refuses_protected_handles_and_reports_stale_ones) {
    // Bit 0x8000 in a handle asks that it not be closed. The close is refused with -2, and the
    // pseudo handle still resolves afterwards.
    for (u32 pseudo : {current_thread_handle | 0x8000u, current_process_handle | 0x8000u}) {
        EXPECT_EQ(static_cast<s32>(call("handle_close", pseudo)), -2);
        EXPECT_NE(h.kern->get_kernel_obj_raw(pseudo, main_thr), nullptr);
    }
    auto *s = h.kern->create<semaphore>(pr, "Sem", 0, access_type::local_access);
    const u32 a = h.kern->open_handle(s, owner_type::process);
    const u32 b = h.kern->open_handle(s, owner_type::thread);
    // The same bit protects an ordinary handle: a stays open until it is closed without the bit.
    // The second close of a then finds nothing and gives -1.
    EXPECT_EQ(static_cast<s32>(call("handle_close", a | 0x8000u)), -2);
    EXPECT_EQ(pr->process_handles.get_object(a), s);
    EXPECT_EQ(call("handle_close", a), 0u);
    EXPECT_EQ(static_cast<s32>(call("handle_close", a)), -1);
    EXPECT_EQ(call("handle_close", b), 0u);
    EXPECT_EQ(static_cast<s32>(call("handle_close", 0)), -1);
}

TEST_F(handle_world, duplicate_opens_the_object_for_the_named_thread) {
    auto *other = h.make_thread(pr, "Other");
    auto *s = h.kern->create<semaphore>(pr, "Sem", 0, access_type::local_access);
    const u32 sem = h.kern->open_handle(s, owner_type::process);
    const u32 other_h = h.kern->open_handle(other, owner_type::process);

    // The arguments are the target thread's handle, the owner and the handle to copy. The source
    // is looked up for the caller, but the copy goes to the target, so Main's own table must not
    // resolve it.
    const u32 dup = call("handle_duplicate", other_h, 1, sem);
    EXPECT_NE(dup & 0x40000000u, 0u);
    EXPECT_EQ(other->thread_handles.get_object(dup), s);
    EXPECT_EQ(main_thr->thread_handles.get_object(dup), nullptr);
    const u32 dup_p = call("handle_duplicate", other_h, 0, sem);
    EXPECT_EQ(pr->process_handles.get_object(dup_p), s);

    // The second form takes the source handle from memory and writes the new one over it, with R0
    // free for the error code. Owner 7 ends up in the thread's table here, where
    // handle_open_object refuses 2 and above.
    h.mem.set_word(word_at, sem);
    EXPECT_EQ(call("handle_duplicate_v2", current_thread_handle, 7, word_at), 0u);
    EXPECT_EQ(main_thr->thread_handles.get_object(h.mem.word(word_at)), s);

    // A thread handle naming a semaphore, or a handle naming nothing.
    h.mem.set_word(word_at, sem);
    // The first argument resolves to an object that is no thread. On failure the word in memory
    // has to keep the source handle, since the guest still owns it.
    EXPECT_EQ(static_cast<s32>(call("handle_duplicate_v2", sem, 0, word_at)), -1);
    EXPECT_EQ(h.mem.word(word_at), sem);
    h.mem.set_word(word_at, 0x1234);
    EXPECT_EQ(static_cast<s32>(call("handle_duplicate_v2", other_h, 0, word_at)), -1);
    EXPECT_EQ(h.mem.word(word_at), 0x1234u);
    EXPECT_EQ(static_cast<s32>(call("handle_duplicate", sem, 0, sem)), -1);
    EXPECT_EQ(static_cast<s32>(call("handle_duplicate_v2", other_h, 0, 0)), -6);
    // Two bytes of the word at 0x1FFFE are mapped and two are not, so the address has to be
    // checked over its whole width.
    EXPECT_EQ(static_cast<s32>(call("handle_duplicate_v2", other_h, 0, 0x1FFFE)), -6);
}

TEST_F(handle_world, names_into_descriptors) {
    auto *t1 = h.make_thread(pr, "T1");
    const u32 th = h.kern->open_handle(t1, owner_type::process);
    put_buf8(name_des, "old");
    call("handle_name", th, name_des);
    EXPECT_EQ(buf8(name_des), "T1");
    call("handle_full_name", th, name_des);
    EXPECT_EQ(buf8(name_des), pf + "::T1");
    call("handle_name", current_process_handle, name_des);
    EXPECT_EQ(buf8(name_des), pr->name());
    call("handle_full_name", current_process_handle, name_des);
    EXPECT_EQ(buf8(name_des), pf);

    // The full name is longer than the room of 4. It is not cut short: the descriptor keeps both
    // its old length and its old text.
    put_buf8(name_des, "ab", 4);
    call("handle_full_name", th, name_des);
    EXPECT_EQ(buf8(name_des), "ab") << "a name longer than the room leaves the descriptor";

    put_buf16(name_des, u"old");
    // This entry takes the descriptor first and the handle second, the reverse of handle_name, and
    // fills a 16-bit descriptor.
    call("handle_name_zuv1", name_des, th);
    EXPECT_EQ(buf16(name_des), u"T1");

    // A bad handle writes nothing and leaves R0 as the guest set it.
    put_buf8(name_des, "keep");
    EXPECT_EQ(call("handle_name", 0x1234, name_des), 0x1234u);
    EXPECT_EQ(buf8(name_des), "keep");
    EXPECT_EQ(call("handle_name_zuv1", name_des, 0x1234), name_des);
    EXPECT_EQ(buf8(name_des), "keep");
    // These calls have no result to compare; getting through them is the check. At 0x1FFFC the
    // header word is mapped but the maximum after it is not.
    for (u32 at : {0u, unmapped, 0x1FFFCu}) {
        call("handle_name", th, at);
        call("handle_full_name", th, at);
        call("handle_name_zuv1", at, th);
    }
}

TEST_F(handle_world, handle_count_and_info) {
    auto *q = h.make_process("Q");
    auto *qt = h.make_thread(q, "QT");
    h.run_as(qt);
    auto *s = h.kern->create<semaphore>(q, "Sem", 0, access_type::local_access);
    // Making the process and its thread may already have opened handles, so the test counts from
    // what is there and not from zero.
    const auto base_p = q->process_handles.object_count();
    const auto base_t = qt->thread_handles.object_count();
    for (int i = 0; i < 5; ++i) {
        h.kern->open_handle(s, owner_type::process);
    }
    const u32 sem_t = h.kern->open_handle(s, owner_type::thread);
    h.kern->open_handle(s, owner_type::thread);
    h.mem.set_word(word_at, 0xEEEE);
    h.mem.set_word(word_at + 4, 0xEEEE);
    call("handle_count", current_thread_handle, word_at, word_at + 4);
    // Five handles were opened for the process and two for the thread, all on one semaphore: the
    // count is of handles, not of distinct objects.
    EXPECT_EQ(h.mem.word(word_at), base_p + 5);
    EXPECT_EQ(h.mem.word(word_at + 4), base_t + 2);

    // Not a thread: nothing written.
    h.mem.set_word(word_at, 0xEEEE);
    // sem_t is a live handle, but of a semaphore, so resolving it is not enough; the call needs a
    // thread. The next call passes good handles with null and unmapped outputs, which must not be
    // written.
    call("handle_count", sem_t, word_at, word_at + 4);
    EXPECT_EQ(h.mem.word(word_at), 0xEEEEu);
    call("handle_count", current_thread_handle, 0, unmapped);

    call("handle_info", sem_t, record_at);
    kernel::handle_info info{};
    h.mem.read(record_at, &info, sizeof(info));
    EXPECT_EQ(info.num_open_in_current_thread, 2u);
    EXPECT_EQ(info.num_open_in_current_process, 5u);
    EXPECT_EQ(info.num_threads, 1u);
    EXPECT_EQ(info.num_processes, 1u);
    // The structure is overwritten first, so the count of 5 below can come only from the second
    // call. That entry takes the structure first and the handle second.
    h.mem.write(record_at, std::vector<u8>(16, 0xCC).data(), 16);
    call("handle_info_zuv1", record_at, sem_t);
    h.mem.read(record_at, &info, sizeof(info));
    EXPECT_EQ(info.num_open_in_current_process, 5u);

    h.mem.write(record_at, std::vector<u8>(16, 0xCC).data(), 16);
    {
        tavrin::test::log_capture log;
        call("handle_info", 0x4321, record_at);
        EXPECT_TRUE(log.contains("Trying to get handle info of an invalid handle: 0x4321, ignored")) << log.text();
    }
    {
        tavrin::test::log_capture log;
        call("handle_info_zuv1", 0x1FFF8, sem_t);
        EXPECT_TRUE(log.contains("Trying to get handle info but the information struct is null!")) << log.text();
    }
    // Neither refused call wrote here: the invalid handle left the structure at record_at as it
    // was, and the second call was given a structure that runs off the mapping.
    EXPECT_EQ(h.mem.word(record_at), 0xCCCCCCCCu);
}

TEST_F(handle_world, first_generation_find_next) {
    h.make_thread(pr, "T1");
    const std::u16string qf = common::utf8_to_ucs2(h.make_process("Q")->full_name());
    const std::u16string pf16 = common::utf8_to_ucs2(pf);
    h.kern->create<service::server>(nullptr, main_thr, "Srv", true, false, service::share_mode::unshareable);

    struct row {
        const char *call;
        std::u16string pattern;
        std::vector<std::u16string> found;
    } rows[] = {
        {"thread_find_next", u"*", {pf16 + u"::Main", pf16 + u"::T1"}},
        {"thread_find_next", u"*::t1", {pf16 + u"::T1"}},
        {"process_find_next", u"*", {pf16, qf}},
        {"server_find_next", u"S?v*", {u"Srv"}},
    };
    // Here the pattern has a descriptor of its own, so it is written once per row. The walk's
    // state is the single word at word_at, which starts at 0 and is carried from call to call.
    for (const auto &r : rows) {
        h.mem.set_word(word_at, 0);
        put_const16(pattern_des, r.pattern);
        for (const auto &want : r.found) {
            put_buf16(name_des, u"");
            ASSERT_EQ(call(r.call, name_des, word_at, pattern_des), 0u) << r.call;
            EXPECT_EQ(buf16(name_des), want) << r.call;
        }
        // The old text shows that the end of the walk clears the length and does not merely leave
        // an already empty buffer.
        put_buf16(name_des, u"stale");
        EXPECT_EQ(static_cast<s32>(call(r.call, name_des, word_at, pattern_des)), -1) << r.call;
        EXPECT_EQ(h.mem.word(name_des) & 0xFFFFFF, 0u);
    }
    h.mem.set_word(word_at, 0);
    put_const16(pattern_des, u"*");
    call("process_find_next", name_des, word_at, pattern_des);
    EXPECT_EQ(h.mem.word(word_at), 0x10000001u);

    EXPECT_EQ(static_cast<s32>(call("thread_find_next", 0, word_at, pattern_des)), -6);
    EXPECT_EQ(static_cast<s32>(call("thread_find_next", name_des, 0, pattern_des)), -6);
    EXPECT_EQ(static_cast<s32>(call("thread_find_next", name_des, word_at, unmapped)), -6);
    // 0x80000000 has type bits 8, which is not the thread type. The word has to stay as it was, so
    // the guest's state survives the refusal.
    h.mem.set_word(word_at, 0x80000000u);
    EXPECT_EQ(static_cast<s32>(call("thread_find_next", name_des, word_at, pattern_des)), -6);
    EXPECT_EQ(h.mem.word(word_at), 0x80000000u);
}

// Every entry with hostile registers: nothing outside the values handed in
// changes, and the page just past the mapping stays as it was.
TEST_F(handle_world, hostile_registers_touch_nothing_else) {
    h.mem.map(0x30000, 0x1000);
    std::vector<u8> sentinel(0x1000);
    for (std::size_t i = 0; i < sentinel.size(); ++i) {
        // Seven is odd, so the pattern runs through 256 different byte values before it repeats. A
        // stray write of zeros or of one repeated byte cannot match it.
        sentinel[i] = static_cast<u8>(i * 7 + 3);
    }
    h.mem.write(0x30000, sentinel.data(), sentinel.size());
    const u32 values[] = {0, 2, unmapped, 0x1FFF8, 0x1FFFE, 0xFFFFFFFC, 0x80000000u, 0xFFFFFFFFu};
    tavrin::test::log_capture quiet;
    // Eight values in three registers make 512 calls per entry, with R3 repeating R1. The values
    // mix null, small owners, unmapped and end-of-mapping addresses, and negative numbers.
    for (const auto &[name, entry] : calls) {
        for (u32 a : values) {
            for (u32 b : values) {
                for (u32 c : values) {
                    call(name, a, b, c, b);
                }
            }
        }
    }
    std::vector<u8> after(0x1000);
    h.mem.read(0x30000, after.data(), after.size());
    EXPECT_EQ(after, sentinel);
    // No handle may be in the kernel's table at the end, which would happen if an owner of 2 or
    // 0xFFFFFFFF were taken for the kernel.
    EXPECT_TRUE(h.kern->kernel_handles()->object_count() == 0) << "no handle reached the kernel's table";
}

} // namespace
