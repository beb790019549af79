// The synchronisation and exception calls with hostile registers: live
// handles of every kind (the right one and the wrong one), the pseudo
// handles, dead and forged handles, null, unmapped and page-edge addresses,
// extreme counts and timeouts. Nothing may crash, write outside the guest's
// pages or put a handle into the kernel's table, and a handle of the wrong
// kind gives the documented code.
#include "svc_sync_support.h"

#include <kernel/legacy/sync_object.h>
#include <kernel/object_ix.h>
#include <kernel/sync.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

namespace tavrin::kernel::test {
namespace {

constexpr u32 current_process_handle = 0xFFFF8000;
constexpr u32 current_thread_handle = 0xFFFF8001;

struct hostile_sync_world : sync_world {
    std::vector<u32> live;
    u32 sema = 0, mut = 0, cv = 0, legacy_sema = 0, legacy_mut = 0, other_thread = 0;

    explicit hostile_sync_world(int ver)
        : sync_world(ver) {
        // A descriptor whose characters run off the mapping, one that claims
        // the whole 24 bits, and a trap frame on the last mapped word.
        h.mem.set_word(0x1FFF8, (3u << 28) | 0x10);
        h.mem.set_word(0x1FFFC, 0x7FFFFFFF);
        h.mem.set_word(0x1F000, 0xFFFFFF);
        seed();
    }

    void seed() {
        kernel_system *k = h.kern.get();
        auto open = [&](kernel_obj *obj) { return k->open_handle(obj, owner_type::process); };
        sema = open(k->create<semaphore>(pr, "s", 1, access_type::local_access));
        mut = open(k->create<mutex>(&h.timing, pr, "m", false, access_type::local_access));
        cv = open(k->create<condvar>(&h.timing, pr, "c", access_type::local_access));
        legacy_sema = open(k->create<legacy::semaphore>("ls", 1, access_type::local_access));
        legacy_mut = open(k->create<legacy::mutex>("lm", access_type::local_access));
        other_thread = open(b);
        live = {sema, mut, cv, legacy_sema, legacy_mut, other_thread, current_process_handle, current_thread_handle};
    }

    // A caller that ended or blocks is replaced, as the scheduler would run
    // another thread.
    void keep_caller_running() {
        thread *t = h.kern->crr_thread();
        if (t && t->exit_type == entity_exit_type::pending &&
            (t->state == thread_state::run || t->state == thread_state::ready)) {
            return;
        }
        a = h.keep(h.make_thread(pr, "a" + std::to_string(live.size()), sync_pri_15));
        h.run_as(a);
    }
};

const std::array<u32, 14> hostile_values = {0,          1,          2,          0x30000,    0x1FFFE,
                                            0x1FFF8,    0x1FFFC,    0x1F000,    0xFFFFFFFF, 0xFFFFFFFE,
                                            0x80000000, 0x7FFFFFFF, 0x40001234, 0xFFFFFFFC};

TEST(svc_sync_hostile, random_registers_over_every_handler) {
    for (int ver : {6, 9, 13}) {
        SCOPED_TRACE(ver);
        hostile_sync_world w(ver);
        std::mt19937 rng(0x5C0000u + static_cast<u32>(ver));
        object_ix *kernel_table = w.h.kern->kernel_handles();
        std::vector<std::string> names;
        for (const auto &[name, entry] : w.handlers) {
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            SCOPED_TRACE(name);
            for (int round = 0; round < 400; ++round) {
                for (u32 r = 0; r < 4; ++r) {
                    const u32 pick = rng() % 3;
                    w.h.core.set_reg(r, pick == 0   ? hostile_values[rng() % hostile_values.size()]
                                        : pick == 1 ? w.live[rng() % w.live.size()]
                                                    : static_cast<u32>(rng()));
                }
                w.h.core.set_sp(0x1FF00);
                const u64 before = kernel_table ? kernel_table->object_count() : 0;
                w.handlers.at(name).func(w.h.kern.get(), w.h.kern->crr_process(), &w.h.core);
                if (kernel_table) {
                    EXPECT_EQ(kernel_table->object_count(), before);
                }
                w.keep_caller_running();
            }
        }
        EXPECT_EQ(w.h.mem.word(0x1FFFC), 0x7FFFFFFFu);
    }
}

// Each call handed a live handle of the wrong kind, a pseudo handle or a
// forged one answers as for no object at all.
TEST(svc_sync_hostile, wrong_kinds_of_handle_give_the_no_object_code) {
    struct row {
        int ver;
        const char *name;
        s32 no_object;
        u32 right; // index into live of the kind the call wants
    };
    const row rows[] = {
        {13, "semaphore_wait", -8, 0},      {13, "mutex_wait_ver2", -8, 1},  {9, "mutex_wait", -8, 1},
        {13, "mutex_is_held", -1, 1},       {6, "semaphore_wait_zuv1", -8, 3}, {6, "semaphore_count_zuv1", -8, 3},
        {6, "mutex_wait_zuv1", -8, 4},      {6, "mutex_count_zuv1", -1, 4},  {13, "set_exception_handler", -8, 5},
        {13, "is_exception_handled", -8, 5}, {6, "set_exception_handler_zuv1", -8, 5},
        {6, "is_exception_handled_zuv1", -8, 5}, {6, "raise_exception_zuv1", -8, 5},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        hostile_sync_world w(r.ver);
        // The zuv1 exception calls take the handle last.
        const std::string name = r.name;
        const bool handle_last = name.find("exception") != std::string::npos && name.ends_with("_zuv1");
        const u32 slot = handle_last ? (name == "set_exception_handler_zuv1" ? 2 : 1) : 0;
        std::vector<u32> others;
        for (std::size_t i = 0; i < w.live.size(); ++i) {
            // The other generation's semaphore or mutex shares the type but
            // not the class, and is refused as well.
            const bool same_kind = i == r.right || (r.right == 5 && w.live[i] == current_thread_handle);
            if (!same_kind) {
                others.push_back(w.live[i]);
            }
        }
        others.insert(others.end(), {0u, 0xFFFFFFFFu, 0x40001234u, 0x8001u});
        for (u32 handle : others) {
            SCOPED_TRACE(handle);
            std::array<u32, 4> regs = {0, 0, 0, 0};
            regs[slot] = handle;
            EXPECT_EQ(w.calli(r.name, {regs[0], regs[1], regs[2], regs[3]}), r.no_object);
        }
    }
}

// The exception handler of a bad handle reads as none, and a trap frame that
// does not translate links nothing.
TEST(svc_sync_hostile, exception_reads_and_trap_frames_refuse_quietly) {
    hostile_sync_world w(6);
    for (u32 handle : {w.sema, w.mut, current_process_handle, 0u, 0xFFFFFFFFu}) {
        EXPECT_EQ(w.call("exception_handler", {handle}), 0u) << handle;
    }
    for (u32 frame : {0u, 0x30000u, 0x1FFFEu, 0xFFFFFFFCu}) {
        EXPECT_EQ(w.call("push_trap_frame", {frame}), 0u) << frame;
    }
    EXPECT_EQ(w.call("pop_trap_frame"), 0u);
}

} // namespace
} // namespace tavrin::kernel::test
