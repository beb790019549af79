// A first-generation program on an epoc80 kernel makes its objects through
// the object executor (SVC 0xC00076 of the installed table): a chunk, a
// legacy mutex and semaphore, a thread and a session to a host echo server.
// The interpreters and Dynarmic must give the same results and calls.
#include "support/guest_program.h"
#include "svc_executor_support.h"

#include <kernel/legacy/sync_object.h>
#include <kernel/scheduler.h>
#include <kernel/session.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::exec_echo_server;
using tavrin::kernel::test::backend_name;
using tavrin::kernel::test::program_backends;
using tavrin::kernel::test::program_world;
using tavrin::kernel::test::traced_calls;

namespace {

// Service numbers go into the 24-bit immediate of the SVC instruction. The two 0xF0000x numbers
// are entries this test adds to the table itself.
constexpr u32 svc_executor = 0xC00076;
constexpr u32 svc_record = 0xF00001; // records R0 and the status word
constexpr u32 svc_exit = 0xF00002;

struct guest_code {
    std::vector<u32> words;

    // LDR rd, [pc]; B over the literal; the literal.
    guest_code &ld(u32 rd, u32 value) {
        // In ARM state PC reads as the instruction's address plus 8, so the load takes the third
        // word, and the branch with offset 0 lands just behind it. For rd = 1 the first word is
        // 0xE59F1000.
        words.insert(words.end(), {0xE59F0000 | (rd << 12), 0xEA000000, value});
        return *this;
    }
    // ADD LR, PC, #0 first: the call returns to LR.
    guest_code &svc(u32 n) {
        // PC plus 0 is the address after the SVC: with the ADD at 0x100, the SVC is at 0x104 and
        // LR becomes 0x108. A number above 24 bits would spill into the opcode.
        words.insert(words.end(), {0xE28FE000, 0xEF000000 | n});
        return *this;
    }
    guest_code &exec(u32 function, address record, address status) {
        ld(0, function).ld(1, record).ld(2, status).svc(svc_executor);
        // Only R1 is reloaded, so R0 still holds the call's result when the record hook reads
        // both.
        return ld(1, status).svc(svc_record);
    }
    guest_code &exit() {
        svc(svc_exit);
        // A branch to itself, which holds the thread in place if it ever gets past the exit call.
        words.push_back(0xEAFFFFFE);
        return *this;
    }
};

// Holds plain copies and no kernel pointers, so it can be compared after its world is gone. The
// flag ran stays false when the world could not be built.
struct outcome {
    bool ran = false;
    std::vector<std::pair<s32, s32>> results; // R0, status word
    std::vector<std::string> calls;
    u32 chunk_top = 0;
    std::size_t mutexes = 0;
    std::size_t semaphores = 0;
    std::string thread_name;
    bool session_to_echo = false;
};

// One chunk holds the whole program: main code at offset 0, worker code at 0x1000 and the call
// data from 0x2000 up. This is why it is mapped readable, writable and executable.
struct executor_program_world : program_world {
    process *pr = nullptr;
    chunk *data = nullptr;
    address base = 0;
    u32 next = 0;

    executor_program_world(arm_emulator_type backend)
        : program_world(5, backend, mem::mem_model_type_multiple) {
        pr = make_process("exec");
        data = kern->create<chunk>(mem.get(), pr, "data", 0, 0x4000, 0x4000, prot::read_write_exec,
                                   chunk_type::normal, chunk_access::local, chunk_attrib::none);
        base = data->base(pr);
    }

    void put(address a, u32 v) { EXPECT_TRUE(hle::write_guest_value<u32>(pr, a, v)); }
    // An unreadable address gives 0xDEADDEAD instead of failing, so it shows up as a wrong value
    // in the results.
    u32 word(address a) { return hle::read_guest_value<u32>(pr, a).value_or(0xDEADDEAD); }
    address alloc(u32 size) {
        const address a = base + 0x2000 + next;
        // Sizes are rounded up to 16, so 12 bytes take 16 and 20 take 32. Nothing is handed back,
        // and all pieces together must fit in the 0x2000 bytes left in the chunk.
        next += (size + 15) & ~15u;
        return a;
    }
    // The length counts characters, not bytes: "Gate" is stored as 4 followed by 8 bytes of text.
    address name16(const std::u16string &text) {
        const address a = alloc(4 + static_cast<u32>(text.size()) * 2);
        put(a, static_cast<u32>(text.size()));
        EXPECT_TRUE(hle::write_guest(pr, a + 4, text.data(), text.size() * 2));
        return a;
    }
    // A modifiable descriptor with room for the handle.
    address handle_des() {
        const address a = alloc(12);
        // The top four bits hold the descriptor type and the rest the length, here 0. The maximum
        // length follows, then the data, so the handle arrives at offset 8.
        put(a, 3u << 28);
        put(a + 4, 4);
        return a;
    }
    address block(std::initializer_list<u32> words) {
        const address a = alloc(8 + static_cast<u32>(words.size()) * 4);
        // A pointer descriptor: type and byte length, then the address of the words right behind
        // it. Three words give 0x1000000C.
        put(a, (1u << 28) | static_cast<u32>(words.size() * 4));
        put(a + 4, a + 8);
        u32 i = 0;
        for (u32 w : words) {
            put(a + 8 + 4 * i++, w);
        }
        return a;
    }
    address record(u32 w0, u32 w1, u32 w2, u32 w3) {
        const address a = alloc(16);
        put(a, w0);
        put(a + 4, w1);
        put(a + 8, w2);
        put(a + 12, w3);
        return a;
    }
};

outcome run_program(arm_emulator_type backend) {
    outcome out;
    tavrin::test::log_capture log;
    executor_program_world w(backend);
    if (!w.has_cpu() || !w.data->model_chunk()) {
        ADD_FAILURE() << "the world could not be built: " << (w.has_cpu() ? "no data chunk" : "no CPU backend");
        return out;
    }
    auto *echo = w.kern->create<exec_echo_server>();
    auto &table = w.lm()->get_svc_table();
    // Called by the guest after each executor call, with the result in R0 and the status address
    // in R1.
    table[svc_record] = hle::epoc_import_func{
        [&out, &w](kernel_system *, process *, arm::core *c) {
            out.results.emplace_back(static_cast<s32>(c->get_reg(0)), static_cast<s32>(w.word(c->get_reg(1))));
        },
        "record"};
    // The objects are looked at before the thread ends, since its death
    // closes the thread-owned handles.
    address chunk_des = 0;
    table[svc_exit] = hle::epoc_import_func{
        [&out, &w, &chunk_des, echo](kernel_system *k, process *, arm::core *) {
            // The handle is read from the guest's buffer and resolved for the running thread. The
            // second, failing create is given the same buffer, so finding the first chunk here
            // also shows that its handle was left alone.
            auto *made = dynamic_cast<chunk *>(k->get_kernel_obj_raw(w.word(chunk_des + 8), k->crr_thread()));
            out.chunk_top = made ? made->top_offset() : 0;
            for (const auto &o : k->list(object_type::mutex)) {
                // These counters are added to, so the expected values hold for one run of this
                // hook; another thread reaching it would count the objects again.
                out.mutexes += dynamic_cast<legacy::mutex *>(o.get()) ? 1 : 0;
            }
            for (const auto &o : k->list(object_type::sema)) {
                out.semaphores += dynamic_cast<legacy::semaphore *>(o.get()) && o->name() == "Gate" ? 1 : 0;
            }
            for (const auto &o : k->list(object_type::thread)) {
                if (o->name() == "Worker") {
                    out.thread_name = o->name();
                }
            }
            for (const auto &o : k->list(object_type::session)) {
                if (auto *ss = dynamic_cast<service::session *>(o.get())) {
                    out.session_to_echo = out.session_to_echo || ss->get_server() == echo;
                }
            }
            k->crr_thread()->kill(entity_exit_type::kill, u"Done", 0);
        },
        "exit"};

    const address status = w.alloc(4);
    // Set to pending once and not reset between calls, so a call that leaves the status alone
    // shows the previous call's value.
    w.put(status, kernel::test::exec_pending);
    chunk_des = w.handle_des();
    const address mutex_des = w.handle_des();
    const address sema_des = w.handle_des();
    const address thread_des = w.handle_des();
    const address session_des = w.handle_des();
    const address sema_name = w.name16(u"Gate");
    guest_code worker;
    worker.exit();

    guest_code prog;
    // 0x1001 bytes are rounded up to whole pages, which gives the top of 0x2000 checked later. The
    // second call asks for 0x1000 bytes with a maximum of 0x800 and must fail with -6. Both
    // semaphore calls use the same record contents, so the second meets an existing name and gets
    // -11. The closing 0x4E is a gap in this version's numbering.
    prog.exec(0x00, w.record(chunk_des, 0xFFFF0000, w.block({0x1001, 0x3000, 0}), 0), status)
        .exec(0x00, w.record(chunk_des, 0xFFFF0000, w.block({0x1000, 0x800, 0}), 0), status)
        .exec(0x17 | (1u << 30), w.record(mutex_des, 0, w.name16(u"Lock"), 0), status)
        .exec(0x19, w.record(sema_des, 0, sema_name, 1), status)
        .exec(0x19, w.record(sema_des, 0, sema_name, 1), status)
        .exec(0x2A, w.record(thread_des, 0, w.name16(u"Worker"), w.block({w.base + 0x1000, 0x2000, 0, 0x1000,
                                                                            0x10000, 0})),
              status)
        .exec(0x16, w.record(session_des, w.name16(u"EchoServer"), 4, 0), status)
        .exec(0x4E, w.record(0, 0, 0, 0), status)
        .exit();
    // The main code must end before the worker's at 0x1000. Each executor call takes 16 words and
    // the exit 3, so the eight calls come to 131 words, 0x20C bytes.
    EXPECT_LT(prog.words.size() * 4, 0x1000u);
    EXPECT_TRUE(hle::write_guest(w.pr, w.base, prog.words.data(), prog.words.size() * 4));
    EXPECT_TRUE(hle::write_guest(w.pr, w.base + 0x1000, worker.words.data(), worker.words.size() * 4));

    auto *main = w.kern->create<thread>(w.mem.get(), &w.timing, w.pr, access_type::local_access, "main", w.base,
                                        0x2000, 0, 0, false, 0, 0, 0);
    main->ctx.cpu_registers[15] = w.base;
    // User mode with the Thumb bit clear, since the program is made of 32-bit ARM words.
    main->ctx.cpsr = 0x10;
    main->increase_access_count();
    main->resume();
    w.run();

    out.ran = true;
    out.calls = traced_calls(log.text(), {"Calling SVC ", "Calling executor function "});
    return out;
}

TEST(svc_executor_guest, objects_through_the_executor_on_every_backend) {
    std::map<arm_emulator_type, outcome> results;
    for (arm_emulator_type backend : program_backends) {
        SCOPED_TRACE(backend_name(backend));
        outcome o = run_program(backend);
        if (!o.ran) {
            continue; // the failure is reported
        }
        // One pair per call, in program order. In the last, R0 is -2 while the status still reads
        // 0 from the session call before it, because a number without an entry doesn't write it.
        const std::vector<std::pair<s32, s32>> expected = {{0, 0},    {-6, -6}, {0, 0}, {0, 0},
                                                           {-11, -11}, {0, 0},  {0, 0}, {-2, 0}};
        EXPECT_EQ(o.results, expected);
        EXPECT_EQ(o.chunk_top, 0x2000u);
        EXPECT_EQ(o.mutexes, 1u);
        EXPECT_EQ(o.semaphores, 1u);
        EXPECT_EQ(o.thread_name, "Worker");
        EXPECT_TRUE(o.session_to_echo);
        // A lower bound of one line per executor call. Without it, empty traces would compare
        // equal between backends.
        EXPECT_GE(o.calls.size(), 8u);
        results.emplace(backend, std::move(o));
    }
    // Without an outcome from Dynarmic there is nothing to compare with, and at() would throw.
    if (!results.contains(arm_emulator_dynarmic)) {
        return;
    }
    const auto &reference = results.at(arm_emulator_dynarmic);
    for (const auto &[backend, o] : results) {
        SCOPED_TRACE(backend_name(backend));
        // Text and order of the traced calls must match, so a backend that reaches the same
        // results by different calls still fails.
        EXPECT_EQ(o.calls, reference.calls);
        EXPECT_EQ(o.results, reference.results);
    }
}

} // namespace
