/*
 * Exercises the MMU that stands between a core and the memory model, mostly under the multiple
 * model. The recording core keeps a TLB map, a callback count and a list of dirtied pages, so the
 * tests can see what the MMU told it as well as what an access returned. Reads fill the TLB on
 * success, decommits dirty it, and exclusive writes compare and swap without filling it. The last
 * tests cover access logging, the current address space and the exclusive monitor's callbacks.
 */
#include "support/model_fixture.h"

#include <common/log.h>
#include <cpu/exclusive_monitor.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <sstream>

namespace tavrin::mem {
namespace {

using test::model_fixture;

constexpr u32 global_flags = chunk_region_global | chunk_type_disconnected;

// Gives each test a 64 KB global chunk with just pages 0 and 1 committed, so base + 0x2000 is the
// first address that must fail.
struct mmu_test : ::testing::Test {
    model_fixture f{mem_model_type_multiple};
    std::unique_ptr<mem_model_chunk> chunk;
    u32 base = 0;

    void SetUp() override {
        chunk = f.new_chunk(global_flags, 0x10000);
        ASSERT_TRUE(chunk);
        base = chunk->base(nullptr);
        ASSERT_EQ(chunk->commit(0, 0x2000, false), 0x2000);
    }
};

TEST_F(mmu_test, read_fills_tlb_with_the_page_permission_and_later_reads_stay_in_the_core) {
    const u32 word = 0xCAFEF00D;
    std::memcpy(static_cast<u8 *>(chunk->host_base()) + 0x124, &word, 4);

    u32 value = 0;
    // load32 looks in the core's TLB first and calls the MMU on a miss. The *_bit methods used in
    // other tests go to the callback directly.
    ASSERT_TRUE(f.core.load32(base + 0x124, value));
    EXPECT_EQ(value, word);
    ASSERT_EQ(f.core.tlb.count(base), 1u);
    // The entry is keyed by the page's guest address and holds the host address of the page start,
    // not of the word at 0x124.
    EXPECT_EQ(f.core.tlb[base].host, static_cast<u8 *>(chunk->host_base()));
    EXPECT_EQ(f.core.tlb[base].perm, prot::read_write);

    ASSERT_TRUE(f.core.load32(base + 0x200, value));
    // Offset 0x200 is on the page already cached, so the count stays at the one read that filled
    // it.
    EXPECT_EQ(f.core.callback_reads, 1u);
}

TEST_F(mmu_test, every_width_reads_and_writes_the_same_bytes) {
    u8 v8 = 0x11;
    u16 v16 = 0x2233;
    u32 v32 = 0x44556677;
    u64 v64 = 0x8899AABBCCDDEEFFull;
    // The four stores cover bytes 1, 3-4, 8-11 and 16-23, so none overwrites another before the
    // reads check them.
    ASSERT_TRUE(f.core.write_8bit(base + 1, &v8));
    ASSERT_TRUE(f.core.write_16bit(base + 3, &v16)); // unaligned inside the page
    ASSERT_TRUE(f.core.write_32bit(base + 8, &v32));
    ASSERT_TRUE(f.core.write_64bit(base + 16, &v64));
    u8 r8 = 0;
    u16 r16 = 0;
    u32 r32 = 0;
    u64 r64 = 0;
    u32 code = 0;
    EXPECT_TRUE(f.core.read_8bit(base + 1, &r8));
    EXPECT_TRUE(f.core.read_16bit(base + 3, &r16));
    EXPECT_TRUE(f.core.read_32bit(base + 8, &r32));
    EXPECT_TRUE(f.core.read_64bit(base + 16, &r64));
    EXPECT_TRUE(f.core.read_code(base + 8, &code));
    EXPECT_EQ(r8, v8);
    EXPECT_EQ(r16, v16);
    EXPECT_EQ(r32, v32);
    EXPECT_EQ(r64, v64);
    EXPECT_EQ(code, v32);
}

TEST_F(mmu_test, unmapped_addresses_fail_and_fill_nothing) {
    u32 value = 0;
    // No page table in the slot at all; then a table whose entry is empty.
    EXPECT_FALSE(f.core.read_32bit(0x60000000, &value));
    // This address shares its page table with the committed pages, unlike 0x60000000.
    EXPECT_FALSE(f.core.read_32bit(base + 0x2000, &value));
    EXPECT_FALSE(f.core.write_32bit(base + 0x2000, &value));
    EXPECT_FALSE(f.core.read_code(base + 0x2000, &value));
    EXPECT_TRUE(f.core.tlb.empty());
}

TEST_F(mmu_test, access_running_into_an_uncommitted_page_fails_without_touching_it) {
    // Page 1 is the last committed one; page 2 lies in the same reservation
    // but has no host access, so a stray copy would fault the host.
    u64 v64 = 0;
    u32 v32 = 0xFFFFFFFF;
    // 0x1FFC + 8 ends at 0x2004, four bytes into page 2; the 32-bit store after it ends at 0x2002.
    EXPECT_FALSE(f.core.read_64bit(base + 0x1FFC, &v64));
    EXPECT_FALSE(f.core.write_32bit(base + 0x1FFE, &v32));
    EXPECT_FALSE(f.mem->read(base + 0x1F00, &v64, 0x101 + 7));
    std::vector<u8> buffer(0x2000, 0xAB);
    // 0x1000 + 0x1001 is one byte more than page 1 can take.
    EXPECT_FALSE(f.mem->write(base + 0x1000, buffer.data(), 0x1001));
    // Nothing was written by the refused write.
    EXPECT_EQ(static_cast<u8 *>(chunk->host_base())[0x1000], 0);

    // Inside committed pages the same access crosses the page end.
    v64 = 0x0102030405060708ull;
    // 0xFFC + 8 is 0x1004, so four bytes land in page 0 and four in page 1.
    ASSERT_TRUE(f.core.write_64bit(base + 0xFFC, &v64));
    u64 back = 0;
    ASSERT_TRUE(f.core.read_64bit(base + 0xFFC, &back));
    EXPECT_EQ(back, v64);
    // 0x800 + 0x1800 is 0x2000, exactly the end of the committed range, which is still allowed.
    EXPECT_TRUE(f.mem->write(base + 0x800, buffer.data(), 0x1800));
    EXPECT_TRUE(f.mem->read(base + 0x800, buffer.data(), 0x1800));
}

TEST(mmu_permissions, writes_to_read_only_pages_fail_as_write_faults) {
    model_fixture f{mem_model_type_multiple};
    auto ro = f.new_chunk(global_flags, 0x1000, prot::read);
    ASSERT_TRUE(ro);
    ASSERT_GT(ro->commit(0, 0x1000, false), 0);
    const u32 base = ro->base(nullptr);
    u32 value = 7;
    // The read comes first so that a TLB entry exists; its presence must not let the following
    // store through.
    EXPECT_TRUE(f.core.read_32bit(base, &value));
    EXPECT_EQ(f.core.tlb[base].perm, prot::read);
    EXPECT_FALSE(f.core.write_32bit(base, &value));
    // -1 reports a fault. A mere difference from the expected value would give 0.
    EXPECT_EQ(f.core.exclusive_write_32bit(base, 1, 0), -1);
    EXPECT_FALSE(f.mem->write(base, &value, 4));
    EXPECT_TRUE(f.mem->read(base, &value, 4));
}

// The result has three values: 1 when the store was made, 0 when memory held something other than
// the expected value, and -1 when the address cannot be written.
TEST_F(mmu_test, exclusive_writes_store_only_over_the_expected_value) {
    u32 *word = reinterpret_cast<u32 *>(static_cast<u8 *>(chunk->host_base()) + 0x40);
    *word = 5;
    EXPECT_EQ(f.core.exclusive_write_32bit(base + 0x40, 9, 5), 1);
    EXPECT_EQ(*word, 9u);
    EXPECT_EQ(f.core.exclusive_write_32bit(base + 0x40, 11, 5), 0);
    EXPECT_EQ(*word, 9u);
    EXPECT_EQ(f.core.exclusive_write_32bit(base + 0x3000, 1, 0), -1);
    EXPECT_EQ(f.core.exclusive_write_8bit(base + 0x41, 0xFF, 0), 1);
    EXPECT_EQ(f.core.exclusive_write_16bit(base + 0x42, 0xBEEF, 0), 1);
    // The word was 0x00000009. The byte at 0x41 makes it 0x0000FF09 and the halfword at 0x42 makes
    // it 0xBEEFFF09, so the narrow swaps left their neighbours alone.
    EXPECT_EQ(*word, 0xBEEFFF09u);
    EXPECT_EQ(f.core.exclusive_write_64bit(base + 0x48, 0x1122334455667788ull, 0), 1);
    // The expected 0 was replaced by the store just before, so the same expectation now fails.
    EXPECT_EQ(f.core.exclusive_write_64bit(base + 0x48, 1, 0), 0);
    // A misaligned exclusive store is a fault, not a host atomic on a split word.
    EXPECT_EQ(f.core.exclusive_write_32bit(base + 0x42, 1, 0), -1);
    EXPECT_TRUE(f.core.tlb.empty());
}

TEST_F(mmu_test, decommit_dirties_the_tlb_and_later_accesses_fail) {
    u32 value = 0;
    ASSERT_TRUE(f.core.read_32bit(base + 0x1000, &value));
    ASSERT_EQ(f.core.tlb.count(base + 0x1000), 1u);
    chunk->decommit(0x1000, 0x1000);
    // Exactly one page is reported, so page 0 keeps its entry.
    EXPECT_EQ(f.core.dirtied, std::vector<u32>{base + 0x1000});
    EXPECT_EQ(f.core.tlb.count(base + 0x1000), 0u);
    EXPECT_FALSE(f.core.read_32bit(base + 0x1000, &value));
    EXPECT_TRUE(f.core.read_32bit(base, &value));
    // Committing again is enough to make the page readable; the earlier refusal leaves nothing
    // behind.
    ASSERT_GT(chunk->commit(0x1000, 0x1000, false), 0);
    EXPECT_TRUE(f.core.read_32bit(base + 0x1000, &value));
}

TEST_F(mmu_test, unmap_from_cpu_dirties_each_whole_page) {
    // The range ends at 0x3FFF, one byte short of a third page. The length is cut to whole pages,
    // so 0x3000 is not dirtied.
    f.mmu->unmap_from_cpu(0x1000, 0x2FFF);
    EXPECT_EQ(f.core.dirtied, (std::vector<u32>{0x1000, 0x2000}));
    // Mapping tells the core nothing, which is why the count stays at two.
    f.mmu->map_to_cpu(0x5000, 0x1000, nullptr, prot::read);
    EXPECT_EQ(f.core.dirtied.size(), 2u);
}

TEST(mmu_logging, only_the_enabled_direction_is_logged) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // The bare message pattern lets the searches below match the text up to the line end.
    sink->set_pattern("%v");
    auto previous = log::spd_logger;
    log::spd_logger = std::make_shared<spdlog::logger>("mem_test", sink);
    log::spd_logger->set_level(spdlog::level::trace);
    log::filterings = std::make_unique<log_filterings>();

    model_fixture f{mem_model_type_multiple};
    auto chunk = f.new_chunk(global_flags, 0x1000);
    ASSERT_GT(chunk->commit(0, 0x1000, false), 0);
    const u32 base = chunk->base(nullptr);
    // The flags change after the MMU was made and still take effect, so they are consulted at
    // access time.
    f.conf.log_read = false;
    f.conf.log_write = true;
    u8 b = 1;
    u16 h = 2;
    u64 d = 3;
    u32 w = 4;
    f.core.write_8bit(base, &b);
    f.core.write_16bit(base, &h);
    f.core.write_64bit(base, &d);
    f.core.read_32bit(base, &w);
    f.core.read_code(base, &w);
    f.conf.log_read = true;
    f.conf.log_write = false;
    // The second batch uses base + 4, so the address in a line tells which batch wrote it.
    f.core.read_32bit(base + 4, &w);
    f.core.read_code(base + 4, &w);
    f.core.write_32bit(base + 4, &w);
    log::spd_logger->flush();
    log::spd_logger = previous;

    const std::string text = out.str();
    EXPECT_NE(text.find(fmt::format("Write 1 byte to address 0x{:X}", base)), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("Write 2 bytes to address 0x{:X}", base)), std::string::npos);
    EXPECT_NE(text.find(fmt::format("Write 8 bytes to address 0x{:X}", base)), std::string::npos);
    EXPECT_NE(text.find(fmt::format("Read 4 bytes from address 0x{:X}", base + 4)), std::string::npos);
    EXPECT_EQ(text.find(fmt::format("Read 4 bytes from address 0x{:X}\n", base)), std::string::npos);
    // A 4-byte write happens just in the second batch, while write logging is off.
    EXPECT_EQ(text.find("Write 4 bytes"), std::string::npos);
    // Code reads are never logged: exactly one read line.
    EXPECT_EQ(text.find("Read"), text.rfind("Read"));
}

TEST(mmu_address_space, unknown_id_keeps_the_current_space) {
    model_fixture f{mem_model_type_multiple};
    std::vector<std::unique_ptr<mem_model_process>> procs;
    for (int i = 0; i < 4; i++) {
        procs.push_back(f.new_process());
    }
    // The four processes hold ids 1 to 4, so 5 names none. A refused switch has to leave 3 in
    // place, or the core would run on in the wrong space.
    EXPECT_TRUE(f.mmu->set_current_addr_space(3));
    EXPECT_FALSE(f.mmu->set_current_addr_space(5));
    EXPECT_FALSE(f.mmu->set_current_addr_space(-2));
    EXPECT_EQ(f.mmu->current_addr_space(), 3);
    EXPECT_TRUE(f.mmu->set_current_addr_space(0));
    EXPECT_EQ(f.mmu->current_addr_space(), 0);
    // One MMU per core.
    EXPECT_EQ(f.mem->get_mmu(&f.core), f.mmu);
    test::recording_core other;
    EXPECT_NE(f.mem->get_mmu(&other), f.mmu);
}

TEST(monitor_callbacks, read_and_exclusive_write_through_the_cores_mmu) {
    // Declared before the fixture, which takes its address, so that the monitor is destroyed after
    // it.
    arm::vesko::exclusive_monitor monitor(1);
    model_fixture f{mem_model_type_multiple, false, &monitor};
    auto chunk = f.new_chunk(global_flags, 0x1000);
    ASSERT_GT(chunk->commit(0, 0x1000, false), 0);
    const u32 base = chunk->base(nullptr);
    u32 *word = static_cast<u32 *>(chunk->host_base());
    *word = 41;

    EXPECT_EQ(monitor.exclusive_read32(&f.core, base), 41u);
    EXPECT_EQ(f.core.tlb.count(base), 1u);
    EXPECT_TRUE(monitor.exclusive_write32(&f.core, base, 42));
    EXPECT_EQ(*word, 42u);
    // The successful store used up the reservation, so a second one without a new exclusive read
    // is refused.
    EXPECT_FALSE(monitor.exclusive_write32(&f.core, base, 43));

    // A plain store between the two changes the value: the swap fails.
    monitor.exclusive_read32(&f.core, base);
    *word = 7;
    // The reservation is still there, but the read saw 42 and memory now holds 7, so it is the
    // comparison that fails.
    EXPECT_FALSE(monitor.exclusive_write32(&f.core, base, 44));
    EXPECT_EQ(*word, 7u);

    // Unmapped: the callback's -1 makes the store fail.
    monitor.exclusive_read32(&f.core, base + 0x100000);
    EXPECT_FALSE(monitor.exclusive_write32(&f.core, base + 0x100000, 1));
    EXPECT_EQ(monitor.exclusive_write_32bit(&f.core, base + 0x100000, 1, 0), -1);
}

} // namespace
} // namespace tavrin::mem
