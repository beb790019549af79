/*
 * Defines the interface through which emulated ARM cores do exclusive loads and stores, and
 * declares one implementation of it that holds its own reservations. An exclusive read reserves an
 * address for the processor that asks, and an exclusive write reports whether its store took
 * place. The monitor does not reach guest memory itself: loads and stores go through the
 * std::function members, one pair for each width.
 */
#pragma once

#include <common/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

namespace tavrin::arm {

class core;

// Keeper of LDREX/STREX reservations; the memory model fills the callbacks.
class exclusive_monitor {
public:
    std::function<bool(core *, u32, u8 *)> read_8bit;
    // After the address come the new value and then the value expected in memory; the Dynarmic
    // monitor takes a result above 0 as a completed store.
    std::function<int(core *, u32, u8, u8)> exclusive_write_8bit;
    std::function<bool(core *, u32, u16 *)> read_16bit;
    std::function<int(core *, u32, u16, u16)> exclusive_write_16bit;
    std::function<bool(core *, u32, u32 *)> read_32bit;
    std::function<int(core *, u32, u32, u32)> exclusive_write_32bit;
    std::function<bool(core *, u32, u64 *)> read_64bit;
    std::function<int(core *, u32, u64, u64)> exclusive_write_64bit;

    virtual ~exclusive_monitor();

    virtual u8 exclusive_read8(core *c, u32 address) = 0;
    virtual u16 exclusive_read16(core *c, u32 address) = 0;
    virtual u32 exclusive_read32(core *c, u32 address) = 0;
    virtual u64 exclusive_read64(core *c, u32 address) = 0;
    virtual void clear_exclusive() = 0;
    virtual bool exclusive_write8(core *c, u32 address, u8 value) = 0;
    virtual bool exclusive_write16(core *c, u32 address, u16 value) = 0;
    virtual bool exclusive_write32(core *c, u32 address, u32 value) = 0;
    virtual bool exclusive_write64(core *c, u32 address, u64 value) = 0;
};

namespace vesko {

// The generic monitor of the interpreters: one reservation per processor,
// the reservation granule being the exact address.
class exclusive_monitor : public arm::exclusive_monitor {
public:
    // The number is odd, so it cannot equal a naturally aligned 16, 32 or 64-bit address.
    static constexpr u32 no_reservation = 0xDEADDEAD;

    explicit exclusive_monitor(std::size_t processor_count);

    std::size_t get_processor_count() const { return reserved_.size(); }

    void lock();
    void unlock();

    u8 exclusive_read8(core *c, u32 address) override;
    u16 exclusive_read16(core *c, u32 address) override;
    u32 exclusive_read32(core *c, u32 address) override;
    u64 exclusive_read64(core *c, u32 address) override;
    void clear_exclusive() override;
    bool exclusive_write8(core *c, u32 address, u8 value) override;
    bool exclusive_write16(core *c, u32 address, u16 value) override;
    bool exclusive_write32(core *c, u32 address, u32 value) override;
    bool exclusive_write64(core *c, u32 address, u64 value) override;

    // On true the lock is still held; the caller unlocks after its store.
    bool check_and_clear(std::size_t processor, u32 address);
    void clear_processor(std::size_t processor);

private:
    template <typename T, typename F> T read_and_mark(core *c, u32 address, const F &read);
    template <typename T, typename F> bool write_checked(core *c, u32 address, T value, const F &write);

    std::atomic<u8> lock_byte_{0};
    // One element per processor, so its size is also the processor count.
    std::vector<u32> reserved_;
    // Sixteen bytes per processor, more than the widest exclusive value handled here, which takes
    // 8.
    std::vector<std::array<u8, 16>> saved_;
};

} // namespace vesko
} // namespace tavrin::arm
