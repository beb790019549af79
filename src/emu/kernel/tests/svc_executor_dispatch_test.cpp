// The object executor's two numberings against the numbering list, numbers
// without an entry, the function word's bits and the executor's own checks.
#include "svc_executor_support.h"

#include <kernel/chunk.h>
#include <kernel/legacy/sync_object.h>
#include <kernel/svc/executor_objects.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

using namespace tavrin;
using namespace tavrin::kernel;
using namespace tavrin::kernel::test;
using epoc::svc::executor_numbering;

namespace {

using row_set = std::set<std::tuple<u32, std::string, std::string>>;

// table -> (number, function, variant) of the exec_ rows of the numbering list.
const std::map<std::string, row_set> &csv_exec_rows() {
    // Built once, on the first call, and then shared by the tests that read it. A list that can't
    // be opened is therefore reported in whichever test asks first, and a later at(table) on the
    // empty map throws instead of comparing.
    static const std::map<std::string, row_set> rows = [] {
        std::map<std::string, row_set> out;
        std::ifstream in(std::string(TAVRIN_SOURCE_ROOT) + "tests/fixtures/svc_numbers.csv");
        EXPECT_TRUE(in.good()) << "numbering list missing";
        std::string line;
        // The first line is dropped without being looked at, so the list has to keep its header
        // line or it loses a row.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::stringstream s(line);
            std::string table, number, handler, variant;
            // A plain split at commas with no quoting, so a comma inside a field would shift the
            // ones after it. A row that ends early leaves its variant empty.
            std::getline(s, table, ',');
            std::getline(s, number, ',');
            std::getline(s, handler, ',');
            std::getline(s, variant, ',');
            if (table.starts_with("exec_")) {
                // Parsed as hexadecimal, with or without a 0x prefix; text that is no number
                // throws. The conversion stands inside the prefix check, so number columns of
                // other tables are never parsed. Being a set, it folds repeated rows into one.
                out[table].emplace(static_cast<u32>(std::stoul(number, nullptr, 16)), handler, variant);
            }
        }
        return out;
    }();
    return rows;
}

// The set is sorted, so its last element is the highest number with an entry, which the gap test
// relies on.
std::set<u32> numbers_of(executor_numbering n) {
    std::set<u32> out;
    for (const auto &r : epoc::svc::executor_rows(n)) {
        out.insert(r.number);
    }
    return out;
}

// Compares the built-in rows with the list in both directions, because set equality fails on a
// missing row as well as on an extra one. The fixed counts also catch a row that disappears from
// the code and the list together.
TEST(svc_executor_numbering, rows_equal_the_list) {
    for (const auto &[numbering, table, count] :
         {std::tuple{executor_numbering::first, "exec_v6", 48u}, std::tuple{executor_numbering::second, "exec_v80", 60u}}) {
        SCOPED_TRACE(table);
        row_set ours;
        u32 last = 0;
        bool first_row = true;
        for (const auto &r : epoc::svc::executor_rows(numbering)) {
            ours.emplace(r.number, std::string(r.function), std::string(r.variant));
            // The comparison is strict, so a repeated number fails as well as a descending one.
            // The flag lets the first row through, since number 0 is not greater than the initial
            // last of 0.
            EXPECT_TRUE(first_row || r.number > last) << "rows ordered by number";
            first_row = false;
            last = r.number;
        }
        EXPECT_EQ(ours.size(), count);
        EXPECT_EQ(ours, csv_exec_rows().at(table));
    }
}

// The gaps are written out by hand instead of being derived from the rows, so an entry added or
// dropped by mistake shows up here. The sums agree with the row counts: 0x00 to 0x54 is 85
// numbers, less 37 gaps gives 48; 0x00 to 0x71 is 114, less 54 gaps gives 60.
TEST(svc_executor_numbering, numbers_without_an_entry) {
    const std::set<u32> first_gaps = {0x07, 0x09, 0x0B, 0x0C, 0x0D, 0x11, 0x12, 0x13, 0x14, 0x1C, 0x1D, 0x1E, 0x24,
                                      0x2E, 0x33, 0x36, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x41, 0x42, 0x43,
                                      0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4F, 0x50, 0x51, 0x52, 0x53};
    const std::set<u32> second_gaps = {0x07, 0x09, 0x0B, 0x0C, 0x0D, 0x11, 0x12, 0x13, 0x14, 0x1C, 0x1D, 0x1E,
                                       0x24, 0x28, 0x31, 0x36, 0x39, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46,
                                       0x49, 0x4A, 0x4B, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x56, 0x57, 0x58,
                                       0x59, 0x5A, 0x5B, 0x5D, 0x5E, 0x5F, 0x60, 0x61, 0x62, 0x63, 0x64, 0x66,
                                       0x68, 0x69, 0x6A, 0x6B, 0x6D, 0x70};
    for (const auto &[numbering, gaps, end] : {std::tuple{executor_numbering::first, first_gaps, 0x54u},
                                               std::tuple{executor_numbering::second, second_gaps, 0x71u}}) {
        const std::set<u32> have = numbers_of(numbering);
        EXPECT_EQ(*have.rbegin(), end);
        for (u32 n = 0; n <= end; ++n) {
            // Unequal booleans mean exactly one of the two holds: a number is either an entry or a
            // listed gap. In both sets or in neither, it fails.
            EXPECT_NE(have.contains(n), gaps.contains(n)) << std::hex << n;
        }
    }
}

TEST(svc_executor_numbering, versions_choose_a_numbering) {
    EXPECT_EQ(epoc::svc::executor_numbering_of(2), executor_numbering::first);
    EXPECT_EQ(epoc::svc::executor_numbering_of(3), executor_numbering::first);
    EXPECT_EQ(epoc::svc::executor_numbering_of(4), executor_numbering::second);
    EXPECT_EQ(epoc::svc::executor_numbering_of(5), executor_numbering::second);
    EXPECT_EQ(epoc::svc::executor_numbering_of(6), executor_numbering::second);
    for (int v : {0, 1, 7, 8, 9, 12, 14, 99}) {
        // A version with no numbering gives an empty result, not a default one.
        EXPECT_FALSE(epoc::svc::executor_numbering_of(v)) << v;
    }
}

// Binding by name: "name:variant" wins over the plain name, a missing name
// leaves its number empty, and the result-0 rows are the listed eight.
TEST(svc_executor_numbering, binding_prefers_the_variant) {
    // Declared before the function map because the stored lambdas keep a reference to it and must
    // not outlive it.
    std::map<std::string, int> runs;
    epoc::svc::executor_map fns;
    auto fn = [&runs](const std::string &name) {
        return [&runs, name](kernel_system *, u32, epoc::zuv1_executor *, epoc::request_status *, thread *) {
            runs[name]++;
            return -5;
        };
    };
    for (const auto &[table, rows] : csv_exec_rows()) {
        for (const auto &[n, name, variant] : rows) {
            // Names are registered without their variant, so a row that has one can still bind
            // through the plain name. A name found in both tables is simply assigned again.
            fns.insert_or_assign(name, fn(name));
        }
    }
    // The one key with a variant. It must win for its row while the other process_kill_zuv1 row
    // keeps the plain function.
    fns.insert_or_assign("process_kill_zuv1:exit1", fn("kill1"));
    fns.erase("sema_open_zuv1");
    // message2_kill_sender_zuv1 answers the code it completed with.
    const std::set<std::string> zero = {"physical_device_add_zuv1", "process_rendezvous_complete_zuv1",
                                        "thread_rendezvous_complete_zuv1", "dll_free_tls_zuv1", "msgqueue_send_zuv1", "msgqueue_receive_zuv1",
                                        "msgqueue_cancel_data_available_zuv1"};
    for (executor_numbering n : {executor_numbering::first, executor_numbering::second}) {
        const auto table = epoc::svc::bind_executor_table(n, fns);
        std::size_t bound = 0;
        for (const auto &e : table) {
            bound += e.func ? 1 : 0;
        }
        EXPECT_EQ(bound, numbers_of(n).size() - 1); // sema_open left out
        EXPECT_FALSE(table[0x1A].func);
        for (const auto &r : epoc::svc::executor_rows(n)) {
            EXPECT_EQ(r.result_zero, zero.contains(std::string(r.function))) << r.function;
            // The flag is carried into the bound table only where a function was found; an empty
            // slot has it false even if its row asks for it.
            EXPECT_EQ(table[r.number].result_zero, r.result_zero && table[r.number].func) << r.function;
        }
        // The same functions are bound in both passes, so without clearing the second pass would
        // count 2.
        runs.clear();
        // Two numbers, two different functions: each counter must reach 1. Had the variant key
        // been ignored, the plain function would have run twice. The stub ignores its arguments,
        // so null pointers are fine here.
        table[0x21].func(nullptr, 0, nullptr, nullptr, nullptr);
        table[0x22].func(nullptr, 0, nullptr, nullptr, nullptr);
        EXPECT_EQ(runs["process_kill_zuv1"], 1);
        EXPECT_EQ(runs["kill1"], 1);
    }
}

// Every number without an entry, alone and with the unread bits set, on every
// first-generation version: -2, an error line, status and semaphore untouched.
TEST(svc_executor_dispatch, numbers_without_an_entry_leave_the_status_alone) {
    // Versions 2 and 3 use the first numbering, 4 to 6 the second, so both sets of gaps are
    // covered.
    for (int ver : {2, 3, 4, 5, 6}) {
        SCOPED_TRACE(ver);
        exec_world w(ver);
        const std::set<u32> have = numbers_of(*epoc::svc::executor_numbering_of(ver));
        const s32 before = w.main->request_count();
        int refused = 0;
        for (u32 n = 0; n < 256; ++n) {
            if (have.contains(n)) {
                continue;
            }
            // 0xBFFFFF00 sets bits 8 to 29 and 31 together and leaves bit 30 clear; the next two
            // set bit 30 and bit 31 alone. None of them may turn a number without an entry into a
            // different answer.
            for (u32 high : {0u, 0xBFFFFF00u, 0x40000000u, 0x80000000u}) {
                EXPECT_EQ(w.exec(high | n, w.at(w.handle_des_at)), -2) << std::hex << n;
                ++refused;
            }
        }
        // Shows that the loop really ran: version 3 has 48 entries, so 4 * (256 - 48) = 832
        // refusals, and version 5 has 60, so 784. An entry above 0xFF would also upset the sum.
        EXPECT_EQ(refused, 4 * (256 - static_cast<int>(have.size())));
        EXPECT_EQ(w.word(w.at(w.status_at)), exec_pending);
        EXPECT_EQ(w.main->request_count(), before);
        // 0x4F is a gap in both numberings, so one text serves all five versions.
        EXPECT_NE(w.log_text().find("Unimplemented object executor for function 0x4F"), std::string::npos);
    }
}

TEST(svc_executor_dispatch, other_versions_are_refused) {
    for (int ver : {1, 8, 12, 14}) {
        exec_world w(ver);
        const s32 before = w.main->request_count();
        // 0x17 has an entry in both numberings, so the refusal here comes from the version and not
        // from the number.
        EXPECT_EQ(w.exec(0x17, w.at(w.handle_des_at)), -2);
        EXPECT_EQ(w.word(w.at(w.status_at)), exec_pending);
        EXPECT_EQ(w.main->request_count(), before);
        EXPECT_NE(w.log_text().find("Unsupported epoc version for the executor!"), std::string::npos);
        // No mutex exists afterwards: the version is refused before the call has any effect.
        EXPECT_TRUE(w.k.kern->list(object_type::mutex).empty());
    }
}

// Bit 30 picks the handle table; bits 8-29 and 31 are not read.
TEST(svc_executor_dispatch, owner_bit_and_unread_bits) {
    exec_world w(3);
    const s32 before = w.main->request_count();
    ASSERT_EQ(w.exec(0x17 | (1u << 30), w.at(w.handle_des_at), 0, w.put_name(w.name_at, u"M")), 0);
    EXPECT_EQ(w.status_word(), 0);
    // One completed call raises the request count by exactly one.
    EXPECT_EQ(w.main->request_count(), before + 1);
    const u32 thread_handle = w.returned_handle();
    EXPECT_TRUE(inspect_handle(thread_handle).thread_owned);
    EXPECT_NE(w.main->thread_handles.get_object(thread_handle), nullptr);
    EXPECT_NE(dynamic_cast<legacy::mutex *>(w.object<kernel_obj>(thread_handle)), nullptr);

    w.reset_status();
    // 0x80FFFF17 sets bits 8 to 23 and bit 31 above the number 0x17. Bit 30 is already clear in
    // it; the mask only spells that out.
    ASSERT_EQ(w.exec(0x80FFFF17u & ~(1u << 30), w.at(w.handle_des_at), 0, w.at(w.name_at)), 0);
    const u32 process_handle = w.returned_handle();
    EXPECT_FALSE(inspect_handle(process_handle).thread_owned);
    EXPECT_NE(w.pr->process_handles.get_object(process_handle), nullptr);
    // One object from each call: the second creates its own mutex even though both use the same
    // name address.
    EXPECT_EQ(w.k.kern->list(object_type::mutex).size(), 2u);
}

// 0x4E and 0x55 change meaning between the numberings; epoc80 and epoc81a agree.
TEST(svc_executor_dispatch, numbers_that_move_between_numberings) {
    {
        exec_world w(3);
        const address block = w.put_block({0x1000, 0x2000, 0x10000});
        ASSERT_EQ(w.exec(0x4C, w.at(w.handle_des_at), 0xFFFF0000, block), 0);
        auto *de = w.object<chunk>(w.returned_handle());
        ASSERT_NE(de, nullptr);
        EXPECT_EQ(de->get_chunk_type(), chunk_type::double_ended);
        w.reset_status();
        // Both values are new offsets from the chunk's base, not amounts to move by. The block
        // began with 0x1000 and 0x2000; added to those, they would give 0x3000 and 0x6000 instead
        // of the 0x2000 and 0x4000 checked below.
        EXPECT_EQ(w.exec(0x4E, w.returned_handle(), 0x2000, 0x4000), 0);
        EXPECT_EQ(de->bottom_offset(), 0x2000u);
        EXPECT_EQ(de->top_offset(), 0x4000u);
        w.reset_status();
        // The first numbering ends at 0x54, so the number that creates this chunk in the second
        // one is refused here and the status stays pending.
        EXPECT_EQ(w.exec(0x55, w.at(w.handle_des_at), 0xFFFF0000, block), -2);
        EXPECT_EQ(w.word(w.at(w.status_at)), exec_pending);
    }
    for (int ver : {4, 5, 6}) {
        SCOPED_TRACE(ver);
        exec_world w(ver);
        const address block = w.put_block({0x1000, 0x3000, 0x10000});
        ASSERT_EQ(w.exec(0x55, w.at(w.handle_des_at), 0xFFFF0000, block), 0);
        auto *de = w.object<chunk>(w.returned_handle());
        ASSERT_NE(de, nullptr);
        EXPECT_EQ(de->get_chunk_type(), chunk_type::double_ended);
        EXPECT_EQ(de->get_chunk_access(), chunk_access::global);
        EXPECT_EQ(de->bottom_offset(), 0x1000u);
        EXPECT_EQ(de->top_offset(), 0x3000u);
        w.reset_status();
        // The handle is valid and the arguments are those that worked on version 3, so -2 can only
        // come from the number being a gap in this numbering.
        EXPECT_EQ(w.exec(0x4E, w.returned_handle(), 0x2000, 0x4000), -2);
        EXPECT_EQ(w.word(w.at(w.status_at)), exec_pending);
    }
}

TEST(svc_executor_dispatch, calling_line_only_with_log_svc) {
    for (bool on : {false, true}) {
        exec_world w(5);
        w.k.settings.log_svc = on;
        w.exec(0x17, w.at(w.handle_des_at), 0, 0);
        // Comparing with the setting checks both directions: the line must be there when it is on
        // and absent when it is off. The call's own result doesn't matter here.
        EXPECT_EQ(w.log_text().find("Calling executor function 0x17") != std::string::npos, on);
    }
}

// The record is copied through the bounded copy: an unmapped or straddling
// record completes with -6; an unmapped status is not written and does not crash.
TEST(svc_executor_dispatch, record_and_status_that_do_not_resolve) {
    exec_world w(5);
    const s32 before = w.main->request_count();
    // Unlike a number without an entry, a bad record does complete the request: the same -6 goes
    // to the caller and to the status, and the semaphore is signalled.
    EXPECT_EQ(w.exec_raw(0x17, w.unmapped, w.at(w.status_at)), -6);
    EXPECT_EQ(w.status_word(), -6);
    // The record is four words, 16 bytes, so starting 8 bytes before the end leaves its last two
    // words outside. A partly readable record must fail as a whole.
    EXPECT_EQ(w.exec_raw(0x17, w.scratch + 0x4000 - 8, w.at(w.status_at)), -6);
    EXPECT_EQ(w.exec_raw(0x17, 0, w.at(w.status_at)), -6);
    // Taken before the calls with a bad status address, so it counts just the three bad records.
    EXPECT_EQ(w.main->request_count(), before + 3);
    EXPECT_TRUE(w.k.kern->list(object_type::mutex).empty());

    w.put(w.at(w.record_at), w.at(w.handle_des_at));
    // The work is done and its result returned even when the status can't be written; the two
    // mutexes counted below come from these two calls.
    EXPECT_EQ(w.exec_raw(0x17, w.at(w.record_at), w.unmapped), 0);
    EXPECT_EQ(w.exec_raw(0x17, w.at(w.record_at), 0), 0);
    EXPECT_EQ(w.k.kern->list(object_type::mutex).size(), 2u);
}

} // namespace
