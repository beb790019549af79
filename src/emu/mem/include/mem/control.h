/*
 * Defines the abstract control of one memory model: page geometry, the flags for assigning page
 * tables, and the operations that resolve an address-space id and a guest address to host memory
 * or a page record. A concrete control is made through make_new_control and used through the base
 * pointer. It hands out one MMU for a core on request, and the two templates here give the models
 * a common way to store and list those MMUs. The allocator, settings and exclusive monitor are
 * passed in at construction and kept as plain pointers.
 */
#pragma once

#include <mem/page.h>

#include <common/types.h>

#include <memory>
#include <optional>
#include <vector>

namespace tavrin {

namespace arm {
class core;
class exclusive_monitor;
} // namespace arm

namespace mem {

class mmu_base;

// These are distinct values and not bits to combine; make_new_control takes exactly one, and
// model_type reports it back.
enum mem_model_type : u32 {
    mem_model_type_multiple = 1,
    mem_model_type_flexible = 2,
};

// The settings the memory callbacks read ("log-read", "log-write").
struct settings {
    bool log_read = false;
    bool log_write = false;
};

// Flags given to assign_page_table.
enum page_table_assign_flags : u32 {
    // Single bits, so a table can carry both: shared with kernel gives 0x3.
    page_table_assign_shared = 0x1,
    page_table_assign_kernel = 0x2,
};

class control_base {
protected:
    page_table_allocator *alloc_;
    // Kept as a pointer and not a copy, so a log switch flipped later in the same object is seen
    // at the next read through it.
    const settings *conf_;
    arm::exclusive_monitor *exclusive_monitor_;

    // One MMU per core, made on first use in the first free slot.
    template <typename Mmu, typename Make>
    static Mmu *mmu_for_core(std::vector<std::unique_ptr<Mmu>> &mmus, arm::core *core, Make make) {
        // An empty slot ends the search, so filled slots have to come before empty ones for a core
        // to find its own MMU. With slots {A, B} and the core of B, the second pass returns B;
        // with an unknown core the loop runs out and a third entry is appended.
        for (auto &m : mmus) {
            if (!m) {
                m = make();
                return m.get();
            }
            if (m->get_cpu() == core) {
                return m.get();
            }
        }
        // Growing the vector moves the unique_ptrs but not the MMUs they own, so pointers returned
        // earlier stay valid.
        mmus.push_back(make());
        return mmus.back().get();
    }

    // Builds a fresh list on each call, with empty slots left out, so callers need no null check.
    // The pointers stay owned by the model's vector, and an MMU made afterwards is absent from a
    // list taken before.
    template <typename Mmu>
    static std::vector<mmu_base *> live_mmus(const std::vector<std::unique_ptr<Mmu>> &mmus) {
        std::vector<mmu_base *> result;
        for (const auto &m : mmus) {
            if (m) {
                result.push_back(m.get());
            }
        }
        return result;
    }

public:
    // The values from here to page_size_ describe one way of splitting an address. They have to
    // stay fixed once page tables exist, because another split would look for the same address in
    // a different table or slot.
    u64 page_size_bits_;
    u32 offset_mask_;
    u32 page_index_mask_;
    u32 page_index_shift_;
    u32 page_table_index_shift_;
    u32 chunk_shift_;
    u32 chunk_size_;
    u32 chunk_mask_;
    u32 page_per_tab_shift_;
    u32 page_size_;
    bool old_layout_;

    control_base(arm::exclusive_monitor *monitor, page_table_allocator *alloc, const settings *conf, u64 page_bits,
        bool old_layout);
    // Virtual because make_new_control returns the concrete model as a unique_ptr to this base,
    // which deletes it through the base.
    virtual ~control_base();

    control_base(const control_base &) = delete;
    control_base &operator=(const control_base &) = delete;

    virtual mmu_base *get_or_create_mmu(arm::core *core) = 0;
    virtual mem_model_type model_type() const = 0;
    virtual void *get_host_pointer(int asid, u32 addr) = 0;
    virtual page_info *get_page_info(int asid, u32 addr) = 0;
    // The directories behind get_page_info for one address space; false
    // when the space does not exist.
    virtual bool get_space_view(int asid, space_view &view) = 0;
    // A model without this operation inherits the empty result. The optional keeps a failed read
    // apart from a stored value of 0.
    virtual std::optional<u32> read_dword_data_from(int asid, int source_asid, u32 addr) {
        return std::nullopt;
    }
    virtual bool write_dword_data_to(int asid, int source_asid, u32 addr, u32 value) {
        return false;
    }
    virtual page_table *create_new_page_table();
    virtual int rollover_fresh_addr_space() = 0;
    // The pointer carries no length, so asid_count has to match the number of ids in asids.
    virtual void assign_page_table(page_table *table, u32 linear_addr, u32 flags, int *asids, u32 asid_count) = 0;

    // Every MMU made so far, for TLB invalidation and code-cache drops.
    virtual std::vector<mmu_base *> mmus() = 0;

    u32 get_page_size() const {
        return page_size_;
    }
    page_table_allocator *get_allocator() {
        return alloc_;
    }
    const settings *get_settings() const {
        return conf_;
    }
};

std::unique_ptr<control_base> make_new_control(arm::exclusive_monitor *monitor, page_table_allocator *alloc,
    const settings *conf, u64 page_bits, bool old_layout, mem_model_type type);

} // namespace mem
} // namespace tavrin
