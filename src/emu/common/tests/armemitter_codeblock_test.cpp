// Code blocks: a region filled with 0xCC and handed back to the host.
#include <common/armemitter/codeblock.h>
#include <common/virtualmem.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/mman.h>

using namespace tavrin;
using namespace tavrin::common;
using namespace tavrin::common::armgen;

#if defined(TAVRIN_ARMEMIT_WRAPPED) || defined(TAVRIN_ARMEMIT_INTERPOSED)
// Set in both builds that can count. Without it the checks on the counters are left out or
// skipped.
#define TAVRIN_ARMEMIT_COUNTED 1
// The host memory calls are counted on their way to the real ones.
namespace {
// Shared by the whole program, so a test that reads them has to call reset_counts() first.
int protect_calls = 0, decommit_calls = 0, unmap_calls = 0;
} // namespace
#endif

#if defined(TAVRIN_ARMEMIT_WRAPPED)
// The link wraps them.
extern "C" {
// The linker sends calls of the plain symbol to __wrap_ and resolves __real_ to the library's
// function. The mangled names spell out the signatures, so a changed parameter type needs new
// names here.
bool __real__ZN6tavrin6common17change_protectionEPvmNS_4protE(void *, std::size_t, prot);
bool __real__ZN6tavrin6common8decommitEPvm(void *, std::size_t);
bool __real__ZN6tavrin6common12unmap_memoryEPvm(void *, std::size_t);
bool __wrap__ZN6tavrin6common17change_protectionEPvmNS_4protE(void *a, std::size_t s, prot p) {
    protect_calls++;
    // A request for any other protection fails the running test, so the release of a region is
    // checked for its protection as well as counted.
    EXPECT_EQ(p, prot::read_write);
    return __real__ZN6tavrin6common17change_protectionEPvmNS_4protE(a, s, p);
}
bool __wrap__ZN6tavrin6common8decommitEPvm(void *a, std::size_t s) {
    decommit_calls++;
    return __real__ZN6tavrin6common8decommitEPvm(a, s);
}
bool __wrap__ZN6tavrin6common12unmap_memoryEPvm(void *a, std::size_t s) {
    unmap_calls++;
    return __real__ZN6tavrin6common12unmap_memoryEPvm(a, s);
}
}
#elif defined(TAVRIN_ARMEMIT_INTERPOSED)
// The program's own definitions come before the shared library's, which
// they reach through the dynamic linker.
#include <dlfcn.h>
namespace {
// RTLD_NEXT looks in the objects loaded after this one. A normal lookup could find the definition
// in this program, which would then call itself without end.
template <typename F> F *next_definition(const char *symbol) {
    auto *f = reinterpret_cast<F *>(dlsym(RTLD_NEXT, symbol));
    EXPECT_NE(f, nullptr) << symbol;
    return f;
}
} // namespace
namespace tavrin::common {
bool change_protection(void *a, std::size_t s, prot p) {
    // Looked up on the first call and kept. The string must match the mangled name of this very
    // signature.
    static auto *real = next_definition<bool(void *, std::size_t, prot)>("_ZN6tavrin6common17change_protectionEPvmNS_4protE");
    protect_calls++;
    EXPECT_EQ(p, prot::read_write);
    return real(a, s, p);
}
bool decommit(void *a, std::size_t s) {
    static auto *real = next_definition<bool(void *, std::size_t)>("_ZN6tavrin6common8decommitEPvm");
    decommit_calls++;
    return real(a, s);
}
bool unmap_memory(void *a, std::size_t s) {
    static auto *real = next_definition<bool(void *, std::size_t)>("_ZN6tavrin6common12unmap_memoryEPvm");
    unmap_calls++;
    return real(a, s);
}
} // namespace tavrin::common
#endif

namespace {

constexpr std::size_t region_bytes = 4096;

// Returns a committed, writable region filled with 0x11, which can be told apart from the 0xCC of
// poisoning. The tests hand it to a block, whose destructor unmaps it, so they don't release it
// themselves.
u8 *make_region() {
    auto *r = static_cast<u8 *>(map_memory(region_bytes));
    EXPECT_NE(r, nullptr);
    EXPECT_TRUE(commit(r, region_bytes, prot::read_write));
    std::memset(r, 0x11, region_bytes);
    return r;
}

bool is_mapped(void *addr) {
    // msync refuses addresses that nothing maps
    return msync(addr, region_bytes, MS_ASYNC) == 0 || errno != ENOMEM;
}

// Does nothing in a build without counters, so tests can call it unconditionally.
void reset_counts() {
#if defined(TAVRIN_ARMEMIT_COUNTED)
    protect_calls = decommit_calls = unmap_calls = 0;
#endif
}

} // namespace

TEST(armemitter_codeblock, poison_from_offset) {
    struct {
        int offset;
        std::size_t filled_from;
    } cases[] = {{0, 0}, {4000, 4000}, {4096, 4096}};
    // The last case starts exactly at the end of the region. That is still allowed: no byte is
    // filled, and the write position moves to the end.
    for (const auto &c : cases) {
        armx_codeblock block;
        block.region = make_region();
        block.region_size = region_bytes;
        block.poision_memory(c.offset);
        for (std::size_t i = 0; i < region_bytes; i++) {
            ASSERT_EQ(block.region[i], i >= c.filled_from ? 0xCC : 0x11) << c.offset << " at " << i;
        }
        // Poisoning also moves the write position to the offset, so the next instruction lands
        // where the filling began.
        EXPECT_EQ(block.read_code_ptr(), block.region + c.offset);
        EXPECT_EQ(block.get_writeable_code_ptr(), block.region + c.offset);
        // the emitter part writes there (when there is room)
        if (c.filled_from + 4 <= region_bytes) {
            block.B(R3);
            EXPECT_EQ(block.read_code_ptr(), block.region + c.offset + 4);
            // The instruction is stored low byte first, so the byte at offset + 3 is the top one.
            // Its upper half, 0xE, is the ARM condition for always.
            EXPECT_EQ(block.region[c.offset + 3], 0xE1);
        }
    }
}

TEST(armemitter_codeblock, poison_refuses_offsets_outside_the_region) {
    // 4097 is the first offset past the allowed end of 4096; the others lie before the region and
    // far behind it.
    for (const int offset : {-4, 4097, 1 << 20}) {
        armx_codeblock block;
        block.region = make_region();
        block.region_size = region_bytes;
        // A position other than the start shows that a refused call leaves the write position
        // alone as well as the bytes.
        block.set_code_ptr(block.region + 8);
        block.poision_memory(offset);
        for (std::size_t i = 0; i < region_bytes; i++) {
            ASSERT_EQ(block.region[i], 0x11) << offset;
        }
        EXPECT_EQ(block.read_code_ptr(), block.region + 8);
    }
}

TEST(armemitter_codeblock, poison_keeps_the_literal_pool) {
    armx_codeblock block;
    block.region = make_region();
    block.region_size = region_bytes;
    block.set_code_ptr(block.region);
    // The value doesn't fit an ARM immediate, which is 8 bits rotated, so it has to be loaded from
    // memory.
    block.MOVI2R(R1, 0x50001234); // pending literal for the load at region + 0
    // Moves the write position to 64 and must keep the pending literal, which the flush then
    // writes there.
    block.poision_memory(64);
    block.flush_lit_pool(); // literal at region + 64
    u32 load, literal;
    std::memcpy(&load, block.region, 4);
    std::memcpy(&literal, block.region + 64, 4);
    EXPECT_EQ(literal, 0x50001234u);
    // In ARM state the program counter reads as the instruction's address plus 8. From the load at
    // 0 to the literal at 64 the offset is therefore 64 - 8 = 56.
    EXPECT_EQ(load, 0xE59F1000u | 56u);
}

TEST(armemitter_codeblock, getters_follow_set_code_ptr) {
    armx_codeblock block;
    u8 buf[16];
    // The block has a write position but no region here, so the stack buffer isn't released when
    // the block ends.
    block.set_code_ptr(buf + 4);
    EXPECT_EQ(block.read_code_ptr(), buf + 4);
    EXPECT_EQ(block.get_writeable_code_ptr(), buf + 4);
    armx_emitter &as_emitter = block;
    EXPECT_EQ(as_emitter.get_code_pointer(), buf + 4);
}

TEST(armemitter_codeblock, destruction_gives_the_region_back) {
    reset_counts();
    u8 *region = make_region();
    // Shows that the probe does report a mapped region, so the opposite answer after destruction
    // means something.
    ASSERT_TRUE(is_mapped(region));
    {
        // destroyed through the emitter part
        std::unique_ptr<armx_emitter> owner;
        auto block = std::make_unique<armx_codeblock>();
        block->region = region;
        block->region_size = region_bytes;
        block->poision_memory(0);
        // From here the block is deleted through a pointer to its base, which reaches the code
        // that releases the region only if the base destructor is virtual.
        owner = std::move(block);
    }
    EXPECT_FALSE(is_mapped(region));
#if defined(TAVRIN_ARMEMIT_COUNTED)
    // Counting began before the region was made, so these totals cover its whole life: one call of
    // each kind, all from the release.
    EXPECT_EQ(protect_calls, 1);
    EXPECT_EQ(decommit_calls, 1);
    EXPECT_EQ(unmap_calls, 1);
#endif
}

TEST(armemitter_codeblock, a_block_without_a_region_makes_no_memory_call) {
#if !defined(TAVRIN_ARMEMIT_COUNTED)
    GTEST_SKIP() << "the host memory calls are not counted in this build";
#else
    reset_counts();
    {
        armx_codeblock block;
        u8 buf[64];
        // The position points into stack memory. A destructor that went by the position instead of
        // the region would try to unmap it.
        block.set_code_ptr(buf);
        block.NOP(2);
        block.poision_memory(0); // no region: nothing to fill
    }
    // The counters can only go up, so a sum of 0 means that none of the three functions was
    // called.
    EXPECT_EQ(protect_calls + decommit_calls + unmap_calls, 0);
#endif
}
