// Hostile arguments to the memory calls, through the bridge as a guest would
// pass them: every handler with edge values in every register, on both memory
// models. Meant to run under the sanitizers as well.
#include "support/model_kernel.h"

#include <kernel/chunk.h>
#include <kernel/scheduler.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/memory_calls.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace tavrin::kernel {
namespace {

using test::model_kernel;

// The parameter picks the memory model the kernel is built with, so each test runs once per model
// against its own kernel.
class svc_memory_hostile_test : public ::testing::TestWithParam<mem::mem_model_type> {
protected:
    model_kernel k{GetParam()};
    process *pr = nullptr;
    thread *main = nullptr;
    chunk *scratch = nullptr;
    address base = 0;
    std::filesystem::path data_dir;

    void SetUp() override {
        pr = k.make_process("app");
        k.switch_to(pr);
        main = k.kern->create<thread>(k.mem.get(), &k.timing, pr, access_type::local_access, "main", 0x10000,
                                      0x1000, 0x1000, 0x100000, false, 0, 0, 0);
        auto *sched = k.kern->get_thread_scheduler();
        sched->dewait(main);
        // The new thread is made current by hand, without running any guest code. The handlers
        // work on behalf of the current thread, and the tests look up handles through main.
        sched->switch_context(sched->current_thread(), main);
        // One committed page followed by uncommitted room.
        scratch = k.make_chunk(pr, chunk_type::disconnected, chunk_access::local, 0, 0, 0x100000);
        // A fatal failure here keeps the test body from running, so the tests can rely on the page
        // at base being committed.
        ASSERT_TRUE(scratch->commit(0, 0x1000));
        base = scratch->base(pr);
        data_dir = std::filesystem::temp_directory_path() /
                   ("tavrin-imb-hostile-" + std::to_string(::getpid()) + "-" +
                    std::to_string(static_cast<int>(GetParam())));
        std::filesystem::remove_all(data_dir);
        k.settings.dump_imb_range_code = true;
        k.settings.data_storage = host_path(data_dir.string());
    }
    void TearDown() override { std::filesystem::remove_all(data_dir); }

    // There is no bounds check: only offsets below 0x1000 have committed memory behind them.
    u8 *host(u32 offset) { return static_cast<u8 *>(scratch->host_base()) + offset; }

    std::vector<u32> edge_values() const {
        // The values gather around limits: signed and unsigned extremes, the first byte of the
        // page, an odd address, the last whole word (base + 0xFFC), the last byte (base + 0xFFF),
        // the first uncommitted byte (base + 0x1000) and the last word of the reserved range.
        return {0,          1,          4,          0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFF000, 0xFFFF8001,
                0x40008001, base,       base + 1,   base + 0xFFC, base + 0xFFF, base + 0x1000 - 21, base + 0x1000,
                base + 0x100000 - 4};
    }
};

TEST_P(svc_memory_hostile_test, every_handler_survives_edge_registers) {
    epoc::svc::handler_map handlers;
    epoc::svc::add_memory_handlers(handlers);

    // Records and descriptors with hostile contents at the start of the page
    // and flush against its end.
    const u32 words[] = {0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0x00FFFFFF, 0xF0FFFFFF, 0x4FFFFFFF};
    // The six words repeat over the whole page, so a pointer anywhere into it finds extreme
    // lengths and sizes. The word at base + 0xFFC has index 1023, and 1023 % 6 = 3, so it holds
    // 0x00FFFFFF.
    for (u32 at = 0; at < 0x1000; at += 4) {
        std::memcpy(host(at), &words[(at / 4) % std::size(words)], 4);
    }

    const std::vector<u32> values = edge_values();
    // The fixed seed repeats the same draws on each run, and taking a remainder rather than a
    // library distribution keeps them equal across standard libraries. There are 16 values for
    // four registers, 65536 combinations, of which each handler gets 200 draws.
    std::mt19937 rng(1234);
    for (const auto &[name, entry] : handlers) {
        SCOPED_TRACE(name);
        for (int round = 0; round < 200; ++round) {
            for (int r = 0; r < 4; ++r) {
                k.core.set_reg(r, values[rng() % values.size()]);
            }
            entry.func(k.kern.get(), pr, &k.core);
            // Return values are not looked at, since many are legitimate errors. Stopping as soon
            // as the current thread differs keeps later calls from running on behalf of another
            // thread.
            ASSERT_EQ(k.kern->crr_thread(), main);
        }
    }
    // Whatever was made is a sound chunk with a handle, or gone.
    for (const auto &obj : k.kern->list(object_type::chunk)) {
        auto *c = static_cast<chunk *>(obj.get());
        // Committed size may not pass the maximum, and a chunk whose maximum is zero must have
        // nothing committed. The list also includes the scratch chunk.
        EXPECT_LE(c->committed(), c->max_size() ? c->max_size() : 0);
    }
}

TEST_P(svc_memory_hostile_test, chunk_new_with_hostile_records_and_names) {
    struct record_case {
        u32 attributes;
        s32 bottom;
        s32 top;
        s32 max;
    };
    // The cases cover a bottom above the top, a negative bottom, a top above the maximum, negative
    // sizes and a zero maximum. The last maximum is computed unsigned as 0x7FFFF000, which still
    // fits the signed field.
    const record_case cases[] = {
        {0x00, 0, 0x7FFFFFFF, 0x7FFFFFFF}, {0x01, 0x3000, 0x1000, 0x10000}, {0x01, -0x1000, 0x1000, 0x10000},
        {0x03, 0, 0x10000, 0x1000},        {0x00, 0, -1, -1},               {0x10, 0, 0, 0},
        {0xFFFFFFFF, 0, 0x1000, 0x10000},  {0x21, 0, 0x1000, 0x80000000 - 0x1000},
    };
    // Name descriptors: a kind above 4, a length past the mapping, a pointer
    // descriptor to nowhere.
    const u32 name_at = 0x800;
    // The top four bits are the kind and the low bits the length. The last entry is kind 0 with
    // length 0x800: its text starts at base + 0x804 and would end at base + 0x1004, four bytes
    // past the committed page.
    const u32 names[][3] = {
        {0xF0000004u, 0, 0}, {0x00FFFFFFu, 0, 0}, {(2u << 28) | 0x10, 0xFFFFFFF0, 0}, {0x00000800u, 0, 0}};
    for (const auto &c : cases) {
        for (const auto &n : names) {
            SCOPED_TRACE(testing::Message() << std::hex << c.attributes << " " << c.bottom << " " << c.top << " "
                                            << c.max << " name " << n[0]);
            std::memcpy(host(name_at), n, sizeof(n));
            epoc::chunk_create rec;
            rec.attributes = c.attributes;
            rec.initial_bottom = c.bottom;
            rec.initial_top = c.top;
            rec.max_size = c.max;
            // The record ends exactly at the end of the page, so reading even one byte more than
            // chunk_create_read_size would touch uncommitted memory.
            const u32 rec_at = 0x1000 - epoc::chunk_create_read_size;
            std::memcpy(host(rec_at), &rec, epoc::chunk_create_read_size);
            const int h = epoc::chunk_new(k.kern.get(), 0, base + name_at, base + rec_at);
            if (h > 0) {
                auto *made = static_cast<chunk *>(k.kern->get_kernel_obj_raw(static_cast<u32>(h), main));
                ASSERT_NE(made, nullptr);
                EXPECT_NE(made->model_chunk(), nullptr);
                // Types run past both ends of a plausible range and the results are ignored; the
                // calls only have to return. The second amount is negated as unsigned because
                // negating 0x80000000 as a signed value overflows, while here it wraps back to
                // 0x80000000.
                for (int type = -1; type <= 7; ++type) {
                    for (s32 a : {0, -1, 0x7FFFFFFF, static_cast<s32>(0x80000000), 0x1000}) {
                        epoc::chunk_adjust(k.kern.get(), static_cast<u32>(h), type, a, static_cast<s32>(0u - static_cast<u32>(a)));
                        epoc::chunk_adjust(k.kern.get(), static_cast<u32>(h), type, a, a);
                    }
                }
                EXPECT_EQ(k.kern->close(static_cast<u32>(h)), 1) << "the handle was the chunk's only hold";
            } else {
                // Whatever was wrong with the record or the name, a refusal has this one code.
                EXPECT_EQ(h, -4);
            }
        }
    }
}

TEST_P(svc_memory_hostile_test, barrier_over_unmapped_and_wrapping_ranges) {
    struct range_case {
        u32 at;
        u32 size;
    };
    // The first range ends at base + 0x1100, 0x100 bytes past the committed page. The third wraps:
    // 0xFFFFF000 + 0x100000 comes out as 0x000FF000 in 32 bits, so comparing a computed end with
    // the start would mislead.
    const range_case cases[] = {
        {base + 0xF00, 0x200},   // runs into an uncommitted page
        {base + 0x1000, 0x100},  // wholly uncommitted
        {0xFFFFF000, 0x100000},  // past the top of the address space
        {0, 0x100000},
        {base, 0},
        {base + 0xFFF, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.at << "+" << c.size);
        epoc::imb_range(k.kern.get(), c.at, c.size);
    }
    // Only the last range was readable as a whole.
    std::size_t count = 0;
    std::error_code ec;
    // A range that is partly unreadable must leave no file rather than a shortened one, so both
    // the count and the size of one byte are checked.
    for (std::filesystem::directory_iterator it(data_dir / "cache" / "imb-dumps", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++count;
        EXPECT_EQ(std::filesystem::file_size(it->path()), 1u);
    }
    EXPECT_EQ(count, 1u);
}

INSTANTIATE_TEST_SUITE_P(models, svc_memory_hostile_test,
                         ::testing::Values(mem::mem_model_type_multiple, mem::mem_model_type_flexible),
                         [](const auto &info) {
                             return std::string(info.param == mem::mem_model_type_multiple ? "multiple" : "flexible");
                         });

} // namespace
} // namespace tavrin::kernel
