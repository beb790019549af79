/*
 * Calls the process handlers directly as functions, with a process and its main thread already
 * current, and checks return codes, guest memory, kernel objects and the error log. Records and
 * descriptors are laid out in scratch guest memory, the handler gets their addresses, and the
 * outcome is read back from there. Some calls act on the caller instead of a handle, so tests that
 * need a child's view switch to its thread with run_as first. The last tests go through the
 * registered entries, where arguments come from registers, and compare the registered names with a
 * CSV table.
 */
#include "svc_process_support.h"

#include <kernel/svc/handlers.h>

#include <array>
#include <cstring>
#include <fstream>
#include <set>

namespace tavrin::kernel {
namespace {

using test::svc_process_fixture;

class svc_process_test : public svc_process_fixture {};

TEST_F(svc_process_test, running_process_exit_info_and_rendezvous) {
    const u32 hp = handle_of(pr);
    EXPECT_EQ(epoc::process_exit_type(h.kern.get(), hp), 3);
    EXPECT_EQ(epoc::process_exit_reason(h.kern.get(), hp), 0);
    // The buffer starts with length 5 and maximum 16, in two header words with the text at offset
    // 8. A live process reports "None", so the length has to change from 5 to 4; the mask strips
    // the kind bits from the length word.
    const address des = make_buf(scratch, 16, 5);
    epoc::process_exit_category(h.kern.get(), hp, des);
    EXPECT_EQ(word(des) & 0xFFFFFF, 4u);
    EXPECT_EQ(bytes_at(des + 8, 4), "None");

    // A rendezvous stores its reason in the same place as an exit does, but the exit type stays 3.
    // A non-zero reason alone therefore does not mean the process has ended.
    epoc::process_rendezvous(h.kern.get(), 7);
    EXPECT_EQ(epoc::process_exit_reason(h.kern.get(), hp), 7);
    EXPECT_EQ(epoc::process_exit_type(h.kern.get(), hp), 3);
}

TEST_F(svc_process_test, bad_handle_results) {
    // A thread handle names no process.
    const u32 bad = handle_of(main);
    auto *k = h.kern.get();
    // Exit type, exit reason and flags have no error value of their own and answer 0, which a
    // caller cannot tell from a real 0. The other calls below answer -8.
    EXPECT_EQ(epoc::process_exit_type(k, bad), 0);
    EXPECT_EQ(epoc::process_exit_reason(k, bad), 0);
    EXPECT_EQ(epoc::process_flags(k, bad), 0u);
    EXPECT_EQ(epoc::process_get_id(k, bad), -8);
    EXPECT_EQ(epoc::process_id(k, bad), -8);
    EXPECT_EQ(epoc::process_priority(k, bad), -8);
    EXPECT_EQ(epoc::process_set_priority(k, bad, 400), -8);
    EXPECT_EQ(epoc::process_command_line_length(k, bad), -8);
    EXPECT_EQ(epoc::process_rename(k, bad, make_const8(scratch, "x")), -8);
    EXPECT_EQ(epoc::process_logon_cancel(k, bad, scratch, false), -8);
    EXPECT_EQ(epoc::process_get_memory_info(k, bad, scratch), -8);
    EXPECT_EQ(epoc::process_set_handle_parameter(k, bad, 0, bad), -8);
    EXPECT_EQ(epoc::process_set_data_parameter(k, bad, 0, scratch, 4), -8);
    const std::string log = log_text();
    EXPECT_NE(log.find("process_exit_type: Invalid process"), std::string::npos);
    EXPECT_NE(log.find("process_get_id: Invalid process"), std::string::npos);
}

TEST_F(svc_process_test, descriptors_take_text_only_when_it_fits) {
    pr->exe_path = u"c:\\sys\\bin\\app.exe";
    pr->cmd_args = u"ab";
    const u32 hp = handle_of(pr);
    const std::string path = "c:\\sys\\bin\\app.exe";

    // One byte too short: unchanged.
    const address small = make_buf(scratch, static_cast<u32>(path.size() - 1), 3);
    put_bytes(small + 8, "xyz", 3);
    epoc::process_filename(h.kern.get(), static_cast<s32>(hp), small);
    EXPECT_EQ(word(small), (3u << 28) | 3);
    EXPECT_EQ(bytes_at(small + 8, 3), "xyz");

    // A maximum equal to the text length is enough, so no room is needed for a terminator.
    const address fits = make_buf(scratch + 0x100, static_cast<u32>(path.size()));
    epoc::process_filename(h.kern.get(), static_cast<s32>(hp), fits);
    EXPECT_EQ(word(fits) & 0xFFFFFF, path.size());
    EXPECT_EQ(bytes_at(fits + 8, static_cast<u32>(path.size())), path);

    // The command line goes over as raw UTF-16 bytes into an 8-bit descriptor.
    const address line = make_buf(scratch + 0x200, 4);
    epoc::process_command_line(h.kern.get(), hp, line);
    EXPECT_EQ(word(line) & 0xFFFFFF, 4u);
    EXPECT_EQ(bytes_at(line + 8, 4), std::string("a\0b\0", 4));
    const address short_line = make_buf(scratch + 0x300, 3, 1);
    epoc::process_command_line(h.kern.get(), hp, short_line);
    EXPECT_EQ(word(short_line) & 0xFFFFFF, 1u);

    // Here the maximum and length count 16-bit characters, so the same text needs 2 and not 4.
    // This variant also takes the descriptor before the handle.
    const address line16 = make_buf(scratch + 0x400, 2);
    epoc::process_command_line_zuv1(h.kern.get(), line16, hp);
    EXPECT_EQ(word(line16) & 0xFFFFFF, 2u);
    EXPECT_EQ(epoc::process_command_line_length(h.kern.get(), hp), 2);

    // Empty text only clears the length; a constant descriptor gets nothing past its length.
    pr->cmd_args.clear();
    EXPECT_EQ(epoc::process_command_line_length(h.kern.get(), hp), 0);
    epoc::process_command_line(h.kern.get(), hp, line);
    EXPECT_EQ(word(line) & 0xFFFFFF, 0u);
    // A constant descriptor has no maximum word and its text begins at offset 4. Reading four
    // bytes there shows that the two after "ab" are still zero.
    const address constant = make_const8(scratch + 0x500, "ab");
    epoc::process_filename(h.kern.get(), static_cast<s32>(hp), constant);
    EXPECT_EQ(word(constant), 2u);
    EXPECT_EQ(bytes_at(constant + 4, 4), std::string("ab\0\0", 4));

    // Unmapped descriptors are left alone without a fault.
    epoc::process_filename(h.kern.get(), static_cast<s32>(hp), unmapped);
    epoc::process_exit_category(h.kern.get(), hp, unmapped);
    EXPECT_NE(log_text().find("Invalid descriptor pointer passed to get process's exit category"), std::string::npos);
}

TEST_F(svc_process_test, rename_keeps_bytes_and_refuses_unmapped) {
    const u32 hp = handle_of(pr);
    EXPECT_EQ(epoc::process_rename(h.kern.get(), hp, make_const8(scratch, "newname")), 0);
    EXPECT_EQ(pr->raw_name(), "newname");
    // The name must be read before anything is changed, so a failed rename leaves the previous
    // name in place.
    EXPECT_EQ(epoc::process_rename(h.kern.get(), hp, unmapped), -6);
    EXPECT_EQ(pr->raw_name(), "newname");
}

TEST_F(svc_process_test, uid_type_flags_and_priority) {
    const u32 hp = handle_of(pr);
    pr->set_uid_type({0x1000007A, 0x100039CE, 0x0BADF00D});
    // The three UIDs are written as consecutive words at the given address. The zuv1 form does the
    // same but takes the address first and the handle second.
    epoc::process_type(h.kern.get(), hp, scratch);
    EXPECT_EQ(word(scratch), 0x1000007Au);
    EXPECT_EQ(word(scratch + 8), 0x0BADF00Du);
    epoc::process_type_zuv1(h.kern.get(), scratch + 0x20, hp);
    EXPECT_EQ(word(scratch + 0x24), 0x100039CEu);

    // This call gets a host pointer to the record instead of a guest address. A null pointer is
    // accepted and leaves the type as it was.
    epoc::uid_type next{1, 2, 3};
    epoc::process_set_type_zuv1(h.kern.get(), &next, hp);
    EXPECT_EQ(pr->get_uid_type(), std::make_tuple(1u, 2u, 3u));
    epoc::process_set_type_zuv1(h.kern.get(), nullptr, hp);
    EXPECT_EQ(pr->get_uid_type(), std::make_tuple(1u, 2u, 3u));

    // The first mask clears and the second sets, in that order: 0xF0 with every bit cleared and 1
    // set gives 1. Setting first would give 0. The second call clears nothing and adds 6, giving
    // 7.
    pr->flags = 0xF0;
    epoc::process_set_flags(h.kern.get(), hp, 0xFFFFFFFF, 1);
    EXPECT_EQ(epoc::process_flags(h.kern.get(), hp), 1u);
    epoc::process_set_flags_zuv1(h.kern.get(), 0, 6, hp);
    EXPECT_EQ(epoc::process_flags(h.kern.get(), hp), 7u);

    EXPECT_EQ(epoc::process_set_priority(h.kern.get(), hp, 450), 0);
    EXPECT_EQ(epoc::process_priority(h.kern.get(), hp), 450);
    // The threads' real priorities follow the class.
    EXPECT_EQ(main->real_priority, calculate_thread_priority(h.kern.get(), 450, main->priority));
    EXPECT_EQ(epoc::process_set_priority_zuv1(h.kern.get(), 250, hp), 0);
    EXPECT_EQ(pr->priority, 250);
}

TEST_F(svc_process_test, slot_numbers_out_of_range) {
    const u32 hp = handle_of(pr);
    auto *k = h.kern.get();
    // Valid slots are 0 to 15. The numbers are signed, so -1 would pass a lone check against 16
    // and needs its own lower bound. The slots are also empty here, yet the answer is -6 and not
    // the -1 of an empty slot, so the range is checked first.
    for (s32 slot : {16, -1, 0x7FFFFFFF}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(epoc::process_set_handle_parameter(k, hp, slot, hp), -6);
        EXPECT_EQ(epoc::process_set_data_parameter(k, hp, slot, scratch, 4), -6);
        // The handle call returns an unsigned value, so its errors have to be compared after a
        // cast: -6 arrives as 0xFFFFFFFA.
        EXPECT_EQ(epoc::process_get_handle_parameter(k, slot, object_type::process, owner_type::process),
                  static_cast<u32>(-6));
        EXPECT_EQ(epoc::process_get_data_parameter(k, slot, scratch, 4), -6);
        EXPECT_EQ(epoc::process_data_parameter_length(k, slot), -6);
    }
    EXPECT_NE(log_text().find("Invalid slot (slot: -1 >= 16 or < 0)"), std::string::npos);
}

TEST_F(svc_process_test, data_slot_life_cycle) {
    const u32 hp = handle_of(pr);
    auto *k = h.kern.get();
    put_bytes(scratch, "hello", 5);
    put_bytes(scratch + 0x10, "other", 5);
    EXPECT_EQ(epoc::process_set_data_parameter(k, hp, 3, scratch, 5), 0);
    // A filled slot is not overwritten. The second call fails with -14, and the later read still
    // returns "hello".
    EXPECT_EQ(epoc::process_set_data_parameter(k, hp, 3, scratch + 0x10, 5), -14);
    EXPECT_EQ(epoc::process_data_parameter_length(k, 3), 5);

    // One byte short: refused and still there.
    EXPECT_EQ(epoc::process_get_data_parameter(k, 3, scratch + 0x100, 4), -4);
    EXPECT_EQ(epoc::process_get_data_parameter(k, 3, scratch + 0x100, -1), -4);
    EXPECT_EQ(epoc::process_get_data_parameter(k, 3, unmapped, 5), -6);
    EXPECT_EQ(epoc::process_data_parameter_length(k, 3), 5);
    EXPECT_EQ(epoc::process_get_data_parameter(k, 3, scratch + 0x100, 5), 5);
    EXPECT_EQ(bytes_at(scratch + 0x100, 5), "hello");
    EXPECT_EQ(epoc::process_get_data_parameter(k, 3, scratch + 0x100, 5), -1);
    EXPECT_EQ(epoc::process_data_parameter_length(k, 3), -1);

    // Negative lengths and unmapped data fill nothing.
    EXPECT_EQ(epoc::process_set_data_parameter(k, hp, 4, scratch, -1), -6);
    // The source is bytes 0x1FFFE to 0x20001, and mapped memory ends at 0x20000. Half of it could
    // be read, but the slot must stay empty rather than hold two bytes.
    EXPECT_EQ(epoc::process_set_data_parameter(k, hp, 4, 0x1FFFE, 4), -6);
    EXPECT_EQ(epoc::process_data_parameter_length(k, 4), -1);
    EXPECT_NE(log_text().find("Given length is not large enough to slot length (4 vs 5)"), std::string::npos);
}

TEST_F(svc_process_test, handle_slot_passes_an_object_to_a_child) {
    process *child = h.make_process("child");
    // The child can take handles from its slots only because it has a parent; the next test shows
    // a process without one being refused.
    child->parent = pr;
    thread *child_main = h.make_thread(child, "childmain");
    auto *k = h.kern.get();
    const u32 child_handle = handle_of(child);
    auto *sema = k->create<semaphore>(pr, "s", 0, access_type::local_access);
    const u32 sema_handle = handle_of(sema);

    // The handle is one of the parent's, the current caller's. A second set on the filled slot
    // gives -14, and a number that names no object gives -8.
    EXPECT_EQ(epoc::process_set_handle_parameter(k, child_handle, 2, sema_handle), 0);
    EXPECT_EQ(epoc::process_set_handle_parameter(k, child_handle, 2, sema_handle), -14);
    EXPECT_EQ(epoc::process_set_handle_parameter(k, child_handle, 5, 0x7777), -8);

    h.run_as(child_main);
    // A slot holding a handle answers the data length call with 4, the size of one handle.
    EXPECT_EQ(epoc::process_data_parameter_length(k, 2), 4);
    // Asking for the wrong object type fails without using up the slot, as the later request for a
    // semaphore still succeeds.
    EXPECT_EQ(epoc::process_get_handle_parameter(k, 2, object_type::mutex, owner_type::process),
              static_cast<u32>(-1));
    // The kernel's table is not for guests.
    EXPECT_EQ(epoc::process_get_handle_parameter(k, 2, object_type::sema, owner_type::kernel),
              static_cast<u32>(-1));
    // The child receives a handle that resolves to the same semaphore when looked up for its own
    // thread. Taking it empties the slot, so a repeat finds nothing.
    const u32 got = epoc::process_get_handle_parameter(k, 2, object_type::sema, owner_type::process);
    EXPECT_EQ(k->get_kernel_obj_raw(got, child_main), sema);
    EXPECT_EQ(epoc::process_get_handle_parameter(k, 2, object_type::sema, owner_type::process),
              static_cast<u32>(-1));
}

TEST_F(svc_process_test, wild_child_gets_nothing_from_slots_or_creator) {
    auto *k = h.kern.get();
    const u32 hp = handle_of(pr);
    // With no parent set, the process can fill its own slot but cannot take the handle out again.
    EXPECT_EQ(epoc::process_set_handle_parameter(k, hp, 0, hp), 0);
    EXPECT_EQ(epoc::process_get_handle_parameter(k, 0, object_type::process, owner_type::process),
              static_cast<u32>(-1));

    std::array<u8, 16> info;
    // The 0xAA filling makes the check meaningful: zeros afterwards mean that the whole record was
    // written, not that the call did nothing.
    info.fill(0xAA);
    epoc::creator_security_info(k, reinterpret_cast<epoc::security_info *>(info.data()));
    EXPECT_TRUE(std::all_of(info.begin(), info.end(), [](u8 b) { return b == 0; }));

    process *child = h.make_process("child");
    child->parent = pr;
    // The capabilities are a 64-bit set starting at offset 8 of the record. Bit 2 shows up as 0x04
    // in byte 8, and bit 40, being 5 whole bytes further on, as 0x01 in byte 13.
    pr->sec_info = epoc::security_info(0x1234, 0x5678, (u64{1} << 2) | (u64{1} << 40));
    h.run_as(h.make_thread(child, "c"));
    epoc::creator_security_info(k, reinterpret_cast<epoc::security_info *>(info.data()));
    u32 sid = 0;
    std::memcpy(&sid, info.data(), 4);
    EXPECT_EQ(sid, 0x1234u);
    EXPECT_EQ(info[8], 0x04);
    EXPECT_EQ(info[13], 0x01);
}

TEST_F(svc_process_test, logon_and_cancel) {
    auto *k = h.kern.get();
    const u32 hp = handle_of(pr);
    put(scratch, 0x12345678);
    // With no request pending there is nothing to cancel, which is -2. After a logon the same call
    // returns 0 and completes the request's status word with -3.
    EXPECT_EQ(epoc::process_logon_cancel(k, hp, scratch, false), -2);
    epoc::process_logon(k, hp, scratch, false);
    EXPECT_EQ(epoc::process_logon_cancel(k, hp, scratch, false), 0);
    EXPECT_EQ(static_cast<s32>(word(scratch)), -3);

    // The true flag asks for the rendezvous instead of the exit, so the request completes with the
    // rendezvous reason while the process lives on.
    epoc::process_logon(k, hp, scratch + 4, true);
    epoc::process_rendezvous(k, 9);
    EXPECT_EQ(static_cast<s32>(word(scratch + 4)), 9);
}

TEST_F(svc_process_test, kill_needs_power_management_for_another_process) {
    auto *k = h.kern.get();
    // The process goes through keep() because its exit fields are read after the kill.
    process *other = h.keep(h.make_process("other"));
    h.make_thread(other, "o");
    const u32 ho = handle_of(other);

    // A refused kill returns no error to the caller; it shows only in the log line and in the
    // target's exit type staying pending.
    epoc::process_kill(k, ho, entity_exit_type::kill, 5, 0);
    EXPECT_EQ(other->exit_type, entity_exit_type::pending);
    EXPECT_NE(log_text().find("Process kill failed, process " + pr->name() +
                              " doesn't have enough capability to kill process " + other->name()),
              std::string::npos);

    // The capability is a bit position in the set, so it has to be shifted and not stored as a
    // number. A category address of 0 leaves the category as "None".
    pr->sec_info.caps = u64{1} << static_cast<int>(epoc::capability::power_mgmt);
    epoc::process_kill(k, ho, entity_exit_type::panic, 5, 0);
    EXPECT_EQ(other->exit_type, entity_exit_type::panic);
    EXPECT_EQ(other->exit_reason, 5);
    EXPECT_EQ(other->exit_category, u"None");
}

TEST_F(svc_process_test, self_kill_needs_no_capability_and_keeps_the_first_exit) {
    auto *k = h.kern.get();
    h.keep(pr);
    const u32 hp = handle_of(pr);
    const address cat = make_const16(scratch, u"Bye");
    // The caller is its own target here, so the capability needed in the test above is not asked
    // for. The category is a 16-bit constant descriptor in guest memory.
    epoc::process_kill(k, hp, entity_exit_type::terminate, 3, cat);
    EXPECT_EQ(pr->exit_type, entity_exit_type::terminate);
    EXPECT_EQ(pr->exit_reason, 3);
    EXPECT_EQ(pr->exit_category, u"Bye");
}

TEST_F(svc_process_test, open_by_id) {
    auto *k = h.kern.get();
    process *other = h.make_process("other");
    const u32 id = static_cast<u32>(other->unique_id());
    const u32 hp = handle_of(other);
    EXPECT_EQ(static_cast<u32>(epoc::process_get_id(k, hp)), id);
    EXPECT_EQ(static_cast<u32>(epoc::process_id(k, hp)), id);

    // The result is a new handle that has to resolve to the same object. Thread ownership is
    // accepted, kernel ownership is refused with -2, and an unknown id gives -1. The id 0x7FFFFFF0
    // appears in the log in decimal.
    const int opened = epoc::process_open_by_id(k, id, owner_type::thread);
    ASSERT_GT(opened, 0);
    EXPECT_EQ(k->get_kernel_obj_raw(static_cast<u32>(opened), main), other);
    EXPECT_EQ(epoc::process_open_by_id(k, id, owner_type::kernel), -2);
    EXPECT_EQ(epoc::process_open_by_id(k, 0x7FFFFFF0, owner_type::process), -1);
    EXPECT_NE(log_text().find("Unable to find process with ID: 2147483632"), std::string::npos);
}

TEST_F(svc_process_test, security_info_record) {
    pr->sec_info = epoc::security_info(0x10203040, 0x70, u64{1} << 9);
    epoc::process_security_info(h.kern.get(), handle_of(pr), scratch);
    EXPECT_EQ(word(scratch), 0x10203040u);
    EXPECT_EQ(word(scratch + 4), 0x70u);
    // The 64-bit capability set is stored low word first, so bit 9 gives 0x200 here and leaves the
    // word after it zero.
    EXPECT_EQ(word(scratch + 8), 0x200u);
    EXPECT_EQ(word(scratch + 12), 0u);
    // A record straddling into unmapped memory gets nothing.
    put(0x1FFF8, 0xCAFE);
    epoc::process_security_info(h.kern.get(), handle_of(pr), 0x1FFF8);
    EXPECT_EQ(word(0x1FFF8), 0xCAFEu);
}

// The bridged entries take their arguments from the registers in the listed order.
TEST_F(svc_process_test, bridged_entries_read_registers_in_order) {
    epoc::svc::handler_map map;
    epoc::svc::add_process_handlers(map);
    const u32 hp = handle_of(pr);
    auto call = [&](const std::string &name, std::array<u32, 4> regs) {
        return test::call_entry(h, map, pr, name, regs);
    };
    // The two forms differ in order: the zuv1 one takes the clear mask, the set mask and then the
    // handle, the other takes the handle first. Starting from 0x30, clearing 0x10 and setting 0x1
    // gives 0x21; masks or handle read from the wrong register would not.
    call("process_set_flags_zuv1", {0xFFFFFFFF, 0x30, hp, 0});
    EXPECT_EQ(pr->flags, 0x30u);
    call("process_set_flags", {hp, 0x10, 0x1, 0});
    EXPECT_EQ(pr->flags, 0x21u);
    EXPECT_EQ(call("process_flags", {hp, 0, 0, 0}), 0x21u);
    EXPECT_EQ(call("process_set_priority_zuv1", {400, hp, 0, 0}), 0u);
    EXPECT_EQ(pr->priority, 400);
    EXPECT_EQ(call("process_priority", {hp, 0, 0, 0}), 400u);
    EXPECT_EQ(static_cast<s32>(call("process_data_parameter_length", {0xFFFFFFFF, 0, 0, 0})), -6);
    // A host-pointer record that is unmapped arrives null: nothing happens.
    h.core.set_reg(0, 0xAB);
    call("creator_security_info", {unmapped, 0, 0, 0});
    // These are checked only for being registered under the expected name; they are not called
    // here.
    for (const char *name : {"process_exit_category", "process_filename_zuv1", "process_kill", "process_logon",
                             "process_security_info", "process_get_handle_parameter"}) {
        EXPECT_EQ(map.count(name), 1u) << name;
    }
}

// Every registered name is one the numbering tables know, so each handler gets its numbers.
TEST(svc_process_registration, names_match_the_numbering_csv) {
    std::ifstream csv(std::string(TAVRIN_SOURCE_ROOT) + "tests/fixtures/svc_numbers.csv");
    ASSERT_TRUE(csv.good());
    std::set<std::string> known;
    std::string line;
    while (std::getline(csv, line)) {
        // The name is the third column, up to the next comma or the end of the line. For
        // "1,2,abc,x" the commas are at 1, 3 and 7, so the text starts at 4 and has 7 - 3 - 1 = 3
        // characters. Lines with fewer than two commas are skipped.
        const auto a = line.find(',');
        const auto b = line.find(',', a + 1);
        const auto c = line.find(',', b + 1);
        if (a != std::string::npos && b != std::string::npos) {
            known.insert(line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1));
        }
    }
    epoc::svc::handler_map map;
    epoc::svc::add_process_handlers(map);
    epoc::svc::add_thread_handlers(map);
    // Process and thread handlers share one map, so a name registered by both would take one place
    // and lower the total. Adding or removing a handler means changing this number.
    EXPECT_EQ(map.size(), 62u);
    for (const auto &[name, fn] : map) {
        EXPECT_TRUE(known.count(name)) << name;
        // The entry carries its own copy of the name, which must agree with the key it is found
        // under.
        EXPECT_EQ(fn.name, name);
        EXPECT_TRUE(static_cast<bool>(fn.func)) << name;
    }
}

} // namespace
} // namespace tavrin::kernel
