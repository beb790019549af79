// Hostile records for the object executor's functions on both numberings:
// words that are null, unmapped, straddle the end of the mapping, lying
// descriptors, wrong handles and extreme sizes. Nothing may crash, put a
// handle into the kernel's table or write outside the guest's pages.
//
// Calls per numbering: 5000 by default; TAVRIN_SVC_SWEEP_CALLS overrides.
#include "svc_executor_support.h"

#include <kernel/object_ix.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>

using namespace tavrin;
using namespace tavrin::kernel;
using namespace tavrin::kernel::test;

namespace {

std::size_t calls() {
    if (const char *env = std::getenv("TAVRIN_SVC_SWEEP_CALLS")) {
        return std::strtoull(env, nullptr, 10) / 5 + 1;
    }
    return 5000;
}

struct hostile_world : exec_world {
    std::vector<u32> values;
    static constexpr u32 lying_const = 0x500;  // kind 0, length 0xFFFFFF
    static constexpr u32 lying_buf = 0x520;    // kind 3, length over its maximum
    static constexpr u32 far_ptr = 0x540;      // kind 1, characters unmapped
    static constexpr u32 ptr_to_buf = 0x560;   // kind 4 pointing at the end of the mapping
    static constexpr u32 bad_kind = 0x580;     // kind 7
    static constexpr u32 good_name = 0x5A0;    // "EchoServer"
    static constexpr u32 block_big = 0x600;    // creation block of huge sizes
    static constexpr u32 block_desc = 0x640;

    explicit hostile_world(int ver)
        : exec_world(ver) {
        k.kern->create<exec_echo_server>();
        seed();
        const address end = scratch + 0x4000;
        values = {0,          unmapped,   end - 2,    end - 4,    end - 8,        end,
                  0xFFFFFFFF, 0xFFFFFFFE, 0xFFFF0000, 0xFFFF0001, 0xFFFF8001,     0xFFFF8000, 0x80000000,
                  0x7FFFFFFF, 1,          2,          0x8000,     at(lying_const), at(lying_buf),
                  at(far_ptr), at(ptr_to_buf), at(bad_kind), at(good_name), at(block_desc), at(handle_des_at),
                  at(block_big)};
        // Handles of objects of each kind the functions look for.
        auto *c = k.make_chunk(pr, chunk_type::double_ended, chunk_access::local, 0, 0x1000, 0x10000);
        values.push_back(k.kern->open_handle(c, owner_type::process));
        values.push_back(k.kern->open_handle(make_thread("t"), owner_type::process));
        values.push_back(k.kern->open_handle(pr, owner_type::process));
    }

    void seed() {
        const address end = scratch + 0x4000;
        put(at(lying_const), 0x00FFFFFF);
        put(at(lying_buf), (3u << 28) | 0x0FFFFFF);
        put(at(lying_buf) + 4, 0x10);
        put(at(far_ptr), (1u << 28) | 0x40);
        put(at(far_ptr) + 4, unmapped);
        put(at(ptr_to_buf), (4u << 28) | 0x4);
        put(at(ptr_to_buf) + 4, 0x40);
        put(at(ptr_to_buf) + 8, end - 4);
        put(at(bad_kind), 7u << 28);
        const std::u16string name = u"EchoServer";
        put(at(good_name), static_cast<u32>(name.size()));
        hle::write_guest(pr, at(good_name) + 4, name.data(), name.size() * 2);
        for (u32 i = 0; i < 6; ++i) {
            put(at(block_big) + 4 * i, 0xFFFFFFF0 + i);
        }
        put(at(block_desc), (1u << 28) | 24);
        put(at(block_desc) + 4, at(block_big));
        put(at(handle_des_at), 3u << 28);
        put(at(handle_des_at) + 4, 4);
        // The last word of the mapping: a buffer header whose body runs out.
        put(end - 4, (3u << 28) | 0x10);
    }

    bool caller_usable() {
        return k.kern->crr_thread() == main && main->exit_type == entity_exit_type::pending &&
               pr->exit_type == entity_exit_type::pending &&
               (main->state == thread_state::run || main->state == thread_state::ready);
    }
};

TEST(svc_executor_hostile, random_records_over_every_number) {
    for (int ver : {3, 5}) {
        SCOPED_TRACE(ver);
        std::mt19937 rng(0xE7EC0000u + static_cast<u32>(ver));
        std::unique_ptr<hostile_world> w = std::make_unique<hostile_world>(ver);
        std::vector<u32> numbers;
        for (const auto &r : epoc::svc::executor_rows(*epoc::svc::executor_numbering_of(ver))) {
            numbers.push_back(r.number);
        }
        std::set<std::string> kernel_handle_makers;
        int rebuilds = 0;
        for (std::size_t i = 0; i < calls(); ++i) {
            const u32 n = numbers[rng() % numbers.size()];
            auto draw = [&]() { return (rng() & 3) ? w->values[rng() % w->values.size()] : static_cast<u32>(rng()); };
            const u32 function = (rng() & 1 ? (1u << 30) : 0) | n;
            const u32 words[4] = {draw(), draw(), draw(), draw()};
            w->seed();
            object_ix *kt = w->k.kern->kernel_handles();
            const u64 before = kt ? kt->object_count() : 0;
            w->exec(function, words[0], words[1], words[2], words[3]);
            if (kt && kt->object_count() > before) {
                kernel_handle_makers.insert(std::to_string(n));
            }
            if (!w->caller_usable()) {
                w = std::make_unique<hostile_world>(ver);
                ++rebuilds;
            }
        }
        EXPECT_TRUE(kernel_handle_makers.empty()) << *kernel_handle_makers.begin();
        EXPECT_LT(rebuilds, static_cast<int>(calls()));
        RecordProperty("rebuilds_v" + std::to_string(ver), rebuilds);
    }
}

// The worst records for the creating functions, one by one.
TEST(svc_executor_hostile, extreme_sizes_and_counts) {
    hostile_world w(5);
    const address big = w.at(hostile_world::block_desc);
    // Chunk sizes at the top of the address space: refused, nothing made.
    EXPECT_EQ(w.exec(0x01, w.at(w.handle_des_at), 0xFFFF0000, big), -4);
    EXPECT_EQ(w.exec(0x55, w.at(w.handle_des_at), 0xFFFF0000, big), -4);
    // A thread whose stack cannot be made.
    const std::size_t threads = w.k.kern->list(object_type::thread).size();
    EXPECT_EQ(w.exec(0x2A, w.at(w.handle_des_at), 0, w.put_name(w.name_at, u"T"), big), -4);
    EXPECT_EQ(w.k.kern->list(object_type::thread).size(), threads);
    // Message slots that no pool holds.
    EXPECT_LT(w.exec(0x16, w.at(w.handle_des_at), w.at(hostile_world::good_name), 0x7FFFFFFF), 0);
    // A semaphore count of any value is the guest's business.
    EXPECT_EQ(w.exec(0x19, w.at(w.handle_des_at), 0xFFFF0000, 0, 0x80000000), 0);
    // The handle goes to a descriptor whose data runs off the mapping.
    EXPECT_EQ(w.exec(0x17, w.scratch + 0x4000 - 4, 0, 0), -6);
    EXPECT_EQ(w.exec(0x17, w.at(hostile_world::bad_kind), 0, 0), -6);
}

} // namespace
