/*
 * Builds small code images in a test kernel, hands them to processes through
 * construct_with_codeseg, and checks what attaching sets up and what a kill takes down. An image
 * starts as a plan, becomes a code segment and may be linked to another by add_import. Imports are
 * added before the construct call, because the process is given only the importing segment and
 * reaches the dependency through it. Each test has a kernel of its own, so no segment or process
 * carries over.
 */
#include "codeseg_fixture.h"

#include <kernel/scheduler.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>

namespace tavrin::kernel {
namespace {

using test::add_import;
using test::image_plan;
using test::make_codeseg;
using model_kernel = test::seg_kernel;

// Returns a fresh plan by value, so a test can alter its copy, as the relocation and shared code
// tests do. The entry is an offset into the code, not an address.
image_plan exe_plan() {
    image_plan p;
    p.name = "app.exe";
    p.uid1 = 0x1000007A;
    p.uid3 = 0xE0001234;
    p.data = {1, 0, 0, 0};
    p.entry = 0x24;
    return p;
}

TEST(process_codeseg, construct_attaches_and_makes_the_primary_thread) {
    model_kernel k{mem::mem_model_type_flexible};
    image_plan dll_plan;
    dll_plan.name = "dep.dll";
    codeseg *dll = make_codeseg(k.kern.get(), dll_plan);
    codeseg *seg = make_codeseg(k.kern.get(), exe_plan());
    add_import(seg, dll, {});
    process *pr = k.make_process("app");
    test::log_capture log;
    ASSERT_TRUE(pr->construct_with_codeseg(seg, 0x2000, 0x1000, 0x10000, 400));
    EXPECT_EQ(pr->get_codeseg(), seg);
    EXPECT_EQ(pr->get_uid_type(), std::make_tuple(0x1000007Au, 0x1000008Du, 0xE0001234u));
    EXPECT_EQ(pr->priority, 400);
    EXPECT_EQ(pr->sec_info.secure_id, 0xE0001234u);
    EXPECT_EQ(pr->exe_path, u"c:\\sys\\bin\\app.exe");
    EXPECT_TRUE(log.contains("Process app capabilities: TCB CommDD "));
    EXPECT_EQ(seg->state_with(pr), codeseg_state::attach_reported);
    // The DLL was not passed to the process; the import alone got it attached.
    EXPECT_EQ(dll->state_with(pr), codeseg_state::attach_reported);
    EXPECT_FALSE(seg->is_marked());

    thread *main = pr->primary_thread;
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->name(), "Main");
    EXPECT_EQ(main->flags, thread_flag_process_permanent);
    // The entry offset is added to the address the code runs at in this process: with code at
    // 0x8000 the thread would start at 0x8024.
    EXPECT_EQ(main->entry, seg->get_code_run_addr(pr) + 0x24);
    EXPECT_EQ(pr->get_entry_point_address(), main->entry);
    EXPECT_NE(pr->dll_lock, nullptr);

    // Once only.
    EXPECT_FALSE(pr->construct_with_codeseg(dll, 0x2000, 0x1000, 0x10000, 400));
    EXPECT_EQ(pr->get_codeseg(), seg);
}

// Threads other than the first start in the image's entry code, which finds
// the thread function through the stack metadata.
TEST(process_codeseg, later_threads_start_at_the_image_entry_point) {
    model_kernel k{mem::mem_model_type_flexible};
    codeseg *seg = make_codeseg(k.kern.get(), exe_plan());
    process *pr = k.make_process("app");
    ASSERT_TRUE(pr->construct_with_codeseg(seg, 0x2000, 0x1000, 0x10000, 350));
    // The boolean after 0x100000 is what separates this thread from the next: false sends register
    // 15, the program counter, to the image entry point, true sends it straight to 0x5000.
    auto *worker = k.kern->create<thread>(k.mem.get(), &k.timing, pr, access_type::local_access, "Worker", 0x5000,
                                          0x1000, 0x1000, 0x100000, false, 0, 0, 0);
    EXPECT_EQ(worker->ctx.cpu_registers[15], pr->get_entry_point_address());
    EXPECT_EQ(worker->ctx.cpu_registers[4], 1u);
    auto *first = k.kern->create<thread>(k.mem.get(), &k.timing, pr, access_type::local_access, "First", 0x5000,
                                         0x1000, 0x1000, 0x100000, true, 0, 0, 0);
    EXPECT_EQ(first->ctx.cpu_registers[15], 0x5000u);
}

TEST(process_codeseg, a_failed_attach_makes_no_thread) {
    model_kernel k{mem::mem_model_type_multiple};
    image_plan plan = exe_plan();
    // The same image without this relocation attaches on this memory model in the rendezvous test,
    // so the entry is what makes the attach fail.
    plan.relocs = {make_relocation_entry(0x1000, 1, loader::relocate_section::code)};
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    process *pr = k.make_process("app");
    EXPECT_FALSE(pr->construct_with_codeseg(seg, 0x2000, 0x1000, 0x10000, 350));
    EXPECT_EQ(pr->primary_thread, nullptr);
    EXPECT_EQ(pr->get_codeseg(), nullptr);
    EXPECT_EQ(pr->get_entry_point_address(), 0u);
}

TEST(process_codeseg, kill_frees_every_attach_record_and_leaves_the_code_to_the_collector) {
    model_kernel k{mem::mem_model_type_multiple, 6};
    image_plan dll_plan;
    dll_plan.name = "romdata.dll";
    dll_plan.code_run = 0x50001000;
    dll_plan.data_run = 0x50002000;
    dll_plan.data_base = 0x80000000;
    dll_plan.data = {5, 6, 7, 8};
    codeseg *dll = make_codeseg(k.kern.get(), dll_plan);
    codeseg *seg = make_codeseg(k.kern.get(), exe_plan());
    add_import(seg, dll, {});
    process *pr = k.make_process("app");
    // An extra count keeps the process object alive past the kill, as the checks below still read
    // it.
    pr->increase_access_count();
    // Counted before the attach, so an equal count after the kill means the chunks it added are
    // gone.
    const std::size_t chunks = test::count_of(k.kern.get(), object_type::chunk);
    ASSERT_TRUE(pr->construct_with_codeseg(seg, 0x2000, 0x1000, 0x10000, 350));
    // Without this, the empty check after the kill would also pass if nothing had been attached.
    ASSERT_FALSE(pr->attached_code.empty());
    pr->kill(entity_exit_type::kill, u"Kill", 0);
    EXPECT_TRUE(pr->attached_code.empty());
    EXPECT_EQ(seg->get_attach_record(pr), nullptr);
    EXPECT_EQ(dll->get_attach_record(pr), nullptr);
    // The ROM BSS chunk, code and data chunks all went.
    EXPECT_EQ(test::count_of(k.kern.get(), object_type::chunk), chunks);
    auto *c = k.kern->get_codedump_collector();
    EXPECT_TRUE(c->holds(seg));
    EXPECT_TRUE(c->holds(dll));
}

TEST(process_codeseg, the_end_of_one_process_leaves_shared_code_to_the_others) {
    model_kernel k{mem::mem_model_type_flexible};
    image_plan plan;
    plan.name = "shared.dll";
    plan.words({{0x10, 0xE12FFF1E}});
    codeseg *dll = make_codeseg(k.kern.get(), plan);
    image_plan exe = exe_plan();
    exe.data.clear();
    codeseg *seg = make_codeseg(k.kern.get(), exe);
    add_import(seg, dll, {});
    process *a = k.make_process("a");
    process *b = k.make_process("b");
    a->increase_access_count();
    ASSERT_TRUE(a->construct_with_codeseg(seg, 0x2000, 0x1000, 0x10000, 350));
    ASSERT_TRUE(b->construct_with_codeseg(seg, 0x2000, 0x1000, 0x10000, 350));
    chunk *shared = dll->get_shared_code_chunk();
    ASSERT_NE(shared, nullptr);
    const u32 code = dll->get_code_run_addr(b);
    a->kill(entity_exit_type::kill, u"Kill", 0);
    EXPECT_EQ(dll->get_shared_code_chunk(), shared);
    EXPECT_EQ(dll->get_attach_record(a), nullptr);
    // Reading through b at offset 0x10 shows that the code is still mapped there, not merely that
    // the chunk object survived.
    EXPECT_EQ(test::guest_word(b, code + 0x10), 0xE12FFF1Eu);
    // Process b is still attached, so the collector must not hold the segment; in the test above
    // the last user had gone.
    EXPECT_FALSE(k.kern->get_codedump_collector()->holds(dll));
}

// Stands for a process that answers rendezvous requests itself.
class answering_process : public process {
public:
    using process::process;
    int asked = 0;
    // Completes the request itself and returns true, which keeps it off rendezvous_requests.
    bool handle_rendezvous_request(notify_info &request) override {
        ++asked;
        request.complete(0);
        return true;
    }
};

TEST(process_codeseg, rendezvous_requests_are_offered_to_the_process_first) {
    model_kernel k{mem::mem_model_type_multiple};
    auto *pr = k.kern->create<answering_process>(k.mem.get(), "host", u"", u"");
    codeseg *seg = make_codeseg(k.kern.get(), exe_plan());
    ASSERT_TRUE(pr->construct_with_codeseg(seg, 0x2000, 0x1000, 0x10000, 350));
    pr->logon(0, true);
    EXPECT_EQ(pr->asked, 1);
    EXPECT_TRUE(pr->rendezvous_requests.empty());
    // False asks for a logon, which is queued even on a process that answers its own rendezvous.
    pr->logon(0, false);
    EXPECT_EQ(pr->logon_requests.size(), 1u);

    process *plain = k.make_process("plain");
    ASSERT_TRUE(plain->construct_with_codeseg(seg, 0x2000, 0x1000, 0x10000, 350));
    plain->logon(0, true);
    EXPECT_EQ(plain->rendezvous_requests.size(), 1u);
    plain->rendezvous(-7);
    EXPECT_TRUE(plain->rendezvous_requests.empty());
    // A rendezvous stores its reason without ending the process, so exit_type stays pending.
    EXPECT_EQ(plain->exit_reason, -7);
    EXPECT_EQ(plain->exit_type, entity_exit_type::pending);
}

} // namespace
} // namespace tavrin::kernel
