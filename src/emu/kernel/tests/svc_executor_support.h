/*
 * Builds a kernel with one process and one running thread, then sends guest calls to the object
 * executor and reads back what they left in guest memory. A test lays out names, blocks and
 * descriptors at fixed offsets of a scratch chunk, and the call helper puts four words into a
 * record there, loads three registers and runs the installed handler. Results come back in
 * register 0, in a status word and in a descriptor that receives handles. Those offsets are shared
 * by all calls of a test, so each call overwrites the record, and the status word keeps its last
 * value until it is reset.
 */
#pragma once

#include "support/echo_server.h"

// A first-generation kernel over a real memory model, one process with a
// running thread and a scratch chunk for guest records, and calls of the
// object executor through its table entry.

#include "support/model_kernel.h"

#include <bridge/guest_copy.h>
#include <common/log.h>
#include <kernel/scheduler.h>
#include <kernel/server.h>
#include <kernel/svc/executor.h>
#include <kernel/svc/handlers.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

namespace tavrin::kernel::test {

// Preset in a status word before a call, so that a completed request can be told from an untouched
// one. No result the tests expect equals it.
constexpr u32 exec_pending = 0x80000001u;

// The shared echo server; every function but the echo completes with 0.
struct exec_echo_server : echo_server {
    explicit exec_echo_server(kernel_system *kern)
        : echo_server(kern) {
        other_function_code = 0;
    }
};

struct exec_world {
    model_kernel k;
    process *pr = nullptr;
    thread *main = nullptr;
    chunk *scratch_chunk = nullptr;
    address scratch = 0;
    std::ostringstream log_out;

    // Offsets in the scratch chunk.
    static constexpr u32 record_at = 0x0;
    // The record fills the 16 bytes from offset 0, so the status word at 0x20 lies clear of it.
    static constexpr u32 status_at = 0x20;
    static constexpr u32 handle_des_at = 0x40;
    static constexpr u32 name_at = 0x100;
    static constexpr u32 name2_at = 0x200;
    // Room for 32 words before the descriptor at 0x380 begins.
    static constexpr u32 block_at = 0x300;
    static constexpr u32 block_des_at = 0x380;
    static constexpr address unmapped = 0x7F000000;

    explicit exec_world(int epocver = 5)
        : k(mem::mem_model_type_multiple, epocver) {
        // The sink is in place before the process and threads are made, so their log lines are
        // captured too. The pattern keeps the bare message, which lets tests search for exact
        // text.
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_out);
        sink->set_pattern("%v");
        log::spd_logger = std::make_shared<spdlog::logger>("test", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
        pr = k.make_process("app");
        pr->increase_access_count();
        k.switch_to(pr);
        main = make_thread("main");
        run_as(main);
        scratch_chunk = k.make_chunk(pr, chunk_type::normal, chunk_access::local, 0, 0x4000, 0x4000,
                                     prot::read_write, "scratch");
        EXPECT_NE(scratch_chunk->model_chunk(), nullptr);
        scratch = scratch_chunk->base(pr);
        EXPECT_NE(scratch, 0u);
        put(at(status_at), exec_pending);
        // A modifiable descriptor of room for one word that receives handles.
        put(at(handle_des_at), 3u << 28);
        // Kind 3 with length 0 in the header, then a maximum length of 4 bytes; the handle itself
        // lands 8 bytes in.
        put(at(handle_des_at) + 4, 4);
    }
    ~exec_world() {
        // This body runs before log_out is destroyed, so the global logger lets go of the sink
        // that writes to it first.
        log::spd_logger.reset();
        log::filterings.reset();
    }

    address at(u32 offset) const { return scratch + offset; }

    // The thread is only created here. A test that needs it alive resumes it or passes it to
    // run_as.
    thread *make_thread(const std::string &name) {
        auto *t = k.kern->create<thread>(k.mem.get(), &k.timing, pr, access_type::local_access, name, 0x1000,
                                         0x2000, 0x1000, 0x10000, false, 0, 0, 0);
        t->increase_access_count();
        return t;
    }

    void run_as(thread *thr) {
        auto *sched = k.kern->get_thread_scheduler();
        // A thread outside the ready queue but marked ready or running is first set to waiting, so
        // that dewait gets a thread it can wake. One already linked goes straight to the switch.
        if (!thr->ready_linked) {
            if (thr->state == thread_state::ready || thr->state == thread_state::run) {
                thr->state = thread_state::wait;
            }
            sched->dewait(thr);
        }
        sched->switch_context(sched->current_thread(), thr);
    }

    // Returns everything logged since construction, as the stream is never emptied. A search can
    // therefore match a line from an earlier call in the same test.
    std::string log_text() {
        log::spd_logger->flush();
        return log_out.str();
    }

    void put(address a, u32 v) { EXPECT_TRUE(hle::write_guest_value<u32>(pr, a, v)) << std::hex << a; }
    // A failed read gives 0xDEADDEAD instead of stopping the test, so the comparison that follows
    // fails visibly.
    u32 word(address a) { return hle::read_guest_value<u32>(pr, a).value_or(0xDEADDEAD); }

    // A constant 16-bit buffer descriptor at offset.
    address put_name(u32 offset, const std::u16string &text) {
        // The length counts characters, not bytes: "Gate" stores 4 and then 8 bytes of text.
        put(at(offset), static_cast<u32>(text.size()));
        if (!text.empty()) {
            EXPECT_TRUE(hle::write_guest(pr, at(offset) + 4, text.data(), text.size() * 2));
        }
        return at(offset);
    }
    // A constant 8-bit descriptor over the words at block_at.
    address put_block(std::initializer_list<u32> words) {
        u32 i = 0;
        for (u32 w : words) {
            put(at(block_at) + 4 * i++, w);
        }
        // Kind 1 in the top four bits, the length in bytes below: three words give 0x1000000C,
        // followed by the address of the words. There is one block, so a second call replaces the
        // first one's contents.
        put(at(block_des_at), (1u << 28) | (i * 4));
        put(at(block_des_at) + 4, at(block_at));
        return at(block_des_at);
    }

    // The executor through the installed table's entry, as guest code calls it.
    s32 exec(u32 function, u32 w0 = 0, u32 w1 = 0, u32 w2 = 0, u32 w3 = 0) {
        // All four words are written even when the function takes fewer, so unused ones are 0 and
        // not left over from the last call.
        put(at(record_at), w0);
        put(at(record_at) + 4, w1);
        put(at(record_at) + 8, w2);
        put(at(record_at) + 12, w3);
        return exec_raw(function, at(record_at), at(status_at));
    }
    s32 exec_raw(u32 function, address record, address status) {
        const auto &entry = epoc::svc::all_handlers().at("the_executor_zuv1");
        k.core.set_reg(0, function);
        k.core.set_reg(1, record);
        k.core.set_reg(2, status);
        entry.func(k.kern.get(), k.kern->crr_process(), &k.core);
        return static_cast<s32>(k.core.get_reg(0));
    }
    s32 status_word() { return static_cast<s32>(word(at(status_at))); }
    // Only meaningful after a successful call; otherwise the word may still hold an earlier
    // handle.
    u32 returned_handle() { return word(at(handle_des_at) + 8); }
    void reset_status() { put(at(status_at), exec_pending); }

    // Null both when the handle names nothing and when its object is of another type.
    template <typename T>
    T *object(u32 handle) {
        return dynamic_cast<T *>(k.kern->get_kernel_obj_raw(handle, k.kern->crr_thread()));
    }
};

class svc_executor_fixture : public ::testing::Test, public exec_world {
protected:
    explicit svc_executor_fixture(int epocver = 5)
        : exec_world(epocver) {}
};

} // namespace tavrin::kernel::test
