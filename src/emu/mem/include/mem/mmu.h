/*
 * Gives one core typed reads, writes, code fetches and exclusive stores on guest memory. The
 * accessors are shared and not virtual; a memory model supplies the address translation and the
 * switch of address space through the pure virtual methods. An access therefore depends on which
 * address space was last made current. Mapping and unmapping calls take whole ranges, so that the
 * core's own view can be kept in step with the page tables.
 */
#pragma once

#include <mem/page.h>

#include <common/types.h>
#include <common/virtualmem.h>

namespace tavrin {

namespace arm {
class core;
}

namespace mem {

class control_base;
struct settings;

// One core's view of guest memory: serves the core's memory callbacks
// through the current address space and fills the core's TLB.
class mmu_base {
protected:
    // The MMU owns neither the control nor the core; both are plain pointers and have to stay
    // alive while it is used.
    control_base *manager_;
    arm::core *cpu_;
    const settings *conf_;

public:
    mmu_base(control_base *manager, arm::core *cpu, const settings *conf);
    virtual ~mmu_base() = default;

    mmu_base(const mmu_base &) = delete;
    mmu_base &operator=(const mmu_base &) = delete;

    virtual void *get_host_pointer(u32 addr) = 0;
    virtual page_info *get_page_info(u32 addr) = 0;
    virtual bool set_current_addr_space(int asid) = 0;
    virtual int current_addr_space() const = 0;

    // The return value tells whether the access worked and the value travels through data, so any
    // bit pattern, zero included, is a valid result.
    bool read_8bit_data(u32 addr, u8 *data);
    bool read_16bit_data(u32 addr, u16 *data);
    bool read_32bit_data(u32 addr, u32 *data);
    bool read_64bit_data(u32 addr, u64 *data);
    bool write_8bit_data(u32 addr, u8 *data);
    bool write_16bit_data(u32 addr, u16 *data);
    bool write_32bit_data(u32 addr, u32 *data);
    bool write_64bit_data(u32 addr, u64 *data);
    bool read_code(u32 addr, u32 *data);

    // Compare-and-swap for store-exclusive: 1 stored, 0 memory held another
    // value, -1 not mapped writable.
    int exclusive_write_8bit(u32 addr, u8 value, u8 expected);
    // Compare the result of these exclusive writes with 1. A plain truth test would also accept -1
    // and take an unmapped address for a completed store.
    int exclusive_write_16bit(u32 addr, u16 value, u16 expected);
    int exclusive_write_32bit(u32 addr, u32 value, u32 expected);
    int exclusive_write_64bit(u32 addr, u64 value, u64 expected);

    // The size is 64 bits wide although addresses are 32, because the whole guest space is
    // 0x100000000 bytes and would wrap to 0 in a u32. One host pointer covers the range, so its
    // host memory has to be contiguous.
    void map_to_cpu(u32 addr, u64 size, void *host, prot perm);
    void unmap_from_cpu(u32 addr, u64 size);

    // mmu_for_core compares this pointer with the requested core to find an existing MMU.
    arm::core *get_cpu() {
        return cpu_;
    }
    control_base *get_control() {
        return manager_;
    }

private:
    // T sets the width of the access, while the permission needed and the logging are arguments,
    // so reads with different demands can share one body.
    template <typename T> bool read_data(u32 addr, T *data, prot need, bool log);
    template <typename T> bool write_data(u32 addr, const T *data);
    template <typename T> int exclusive_write(u32 addr, T value, T expected);
};

} // namespace mem
} // namespace tavrin
