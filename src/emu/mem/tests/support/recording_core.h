/*
 * Stands in for a CPU core in memory tests. Pages arrive through set_tlb_page, load32 serves reads
 * from them or falls back on read_32bit, and dirty_tlb_page and flush_tlb take them away again.
 * The logs and counters are public so that a test can compare them directly. The register and
 * execution overrides do nothing or answer zero.
 */
#pragma once

#include <cpu/arm.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace tavrin::mem::test {

// A core that runs nothing but keeps a page TLB as a real one does, and
// records what the memory system asks of it.
class recording_core : public arm::core {
public:
    struct tlb_entry {
        u8 *host;
        prot perm;
    };
    // Keyed by the address of the 4 KB page, with no address space id in the key.
    std::map<u32, tlb_entry> tlb;
    // Holds the addresses as they were passed, not rounded to a page.
    std::vector<u32> dirtied;
    std::vector<std::pair<u32, std::size_t>> imbs;
    u32 flushes = 0;
    u32 asid = 0;
    // Counts the loads the TLB could not serve, whether or not the callback then succeeded.
    u64 callback_reads = 0;

    // A data load as a core does it: the TLB first, the callback otherwise.
    bool load32(u32 addr, u32 &value) {
        auto it = tlb.find(addr & ~0xFFFu);
        // Offset 0xFFC is the last where four bytes fit in the page; a load at 0xFFD would run
        // past the host page, so it takes the callback even when the page is cached.
        if (it != tlb.end() && (addr & 0xFFF) <= 0xFFC) {
            std::memcpy(&value, it->second.host + (addr & 0xFFF), 4);
            return true;
        }
        callback_reads++;
        return read_32bit(addr, &value);
    }

    void run(u32) override {}
    void stop() override {}
    void step() override {}
    u32 get_reg(std::size_t) override { return 0; }
    u32 get_sp() override { return 0; }
    u32 get_pc() override { return 0; }
    u32 get_vfp(std::size_t) override { return 0; }
    void set_reg(std::size_t, u32) override {}
    void set_cpsr(u32) override {}
    void set_fpscr(u32) override {}
    void set_pc(u32) override {}
    void set_lr(u32) override {}
    void set_sp(u32) override {}
    void set_vfp(std::size_t, u32) override {}
    u32 get_lr() override { return 0; }
    u32 get_cpsr() override { return 0; }
    u32 get_fpscr() override { return 0; }
    void save_context(thread_context &) override {}
    void load_context(const thread_context &) override {}
    bool is_thumb_mode() override { return false; }
    void set_tlb_page(u32 address, u8 *host, prot protection) override {
        // host must point to the start of the page, since load32 adds the offset to it. A second
        // call for the same page replaces the entry.
        tlb[address & ~0xFFFu] = {host, protection};
    }
    void dirty_tlb_page(u32 address) override {
        // Logged even when the page has no entry, so a test sees each request.
        dirtied.push_back(address);
        tlb.erase(address & ~0xFFFu);
    }
    void flush_tlb() override {
        flushes++;
        tlb.clear();
    }
    void clear_instruction_cache() override {}
    void imb_range(u32 address, std::size_t size) override { imbs.emplace_back(address, size); }
    void set_asid(u32 id) override { asid = id; }
    bool should_clear_old_memory_map() const override { return false; }
    u32 get_num_instruction_executed() override { return 0; }
};

} // namespace tavrin::mem::test
