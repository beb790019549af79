/*
 * Emulates the ARM exclusive monitor: an exclusive read records the address and the value seen for
 * the calling core, and an exclusive write goes ahead only while that address is still reserved.
 * The sized entry points funnel into two templates that call the matching memory callback. One
 * spin lock guards the reservations and saved values, and it stays held while a callback runs.
 */
#include <cpu/arm.h>
#include <cpu/exclusive_monitor.h>

#include <cstring>

namespace tavrin::arm {

exclusive_monitor::~exclusive_monitor() {
    // Last first, as the callbacks were declared.
    exclusive_write_64bit = nullptr;
    read_64bit = nullptr;
    exclusive_write_32bit = nullptr;
    read_32bit = nullptr;
    exclusive_write_16bit = nullptr;
    read_16bit = nullptr;
    exclusive_write_8bit = nullptr;
    read_8bit = nullptr;
}

namespace vesko {

exclusive_monitor::exclusive_monitor(std::size_t processor_count)
    : reserved_(processor_count, no_reservation)
    , saved_(processor_count) {
    for (auto &slot : saved_) {
        slot.fill(0);
    }
}

void exclusive_monitor::lock() {
    while (lock_byte_.exchange(1, std::memory_order_acquire) == 1) {
    }
}

void exclusive_monitor::unlock() { lock_byte_.store(0, std::memory_order_release); }

// The callback runs under the lock, so one that re-entered the monitor would spin forever. With no
// callback set, the read yields 0 but still takes the reservation.
template <typename T, typename F> T exclusive_monitor::read_and_mark(core *c, u32 address, const F &read) {
    const std::size_t p = c->core_number;
    lock();
    reserved_[p] = address;
    T value = 0;
    if (read) {
        read(c, address, &value);
    }
    std::memcpy(saved_[p].data(), &value, sizeof(T));
    unlock();
    return value;
}

// On success this returns with the lock still held and the caller must unlock; on failure it has
// already unlocked.
bool exclusive_monitor::check_and_clear(std::size_t processor, u32 address) {
    lock();
    if (reserved_[processor] != address) {
        unlock();
        return false;
    }
    // Dropping every processor's claim lets one rival writer through: if cores 0 and 1 both
    // reserved 0x1000 and core 0 writes first, core 1 finds no_reservation and fails.
    for (auto &r : reserved_) {
        if (r == address) {
            r = no_reservation;
        }
    }
    return true;
}

template <typename T, typename F>
bool exclusive_monitor::write_checked(core *c, u32 address, T value, const F &write) {
    const std::size_t p = c->core_number;
    if (!check_and_clear(p, address)) {
        return false;
    }
    T expected;
    std::memcpy(&expected, saved_[p].data(), sizeof(T));
    // The value saved by the exclusive read goes along for the callback to compare. The
    // reservation is already gone, so after a failed store the guest must read exclusively again.
    const bool stored = write && write(c, address, value, expected) > 0;
    unlock();
    return stored;
}

void exclusive_monitor::clear_processor(std::size_t processor) {
    lock();
    reserved_[processor] = no_reservation;
    unlock();
}

void exclusive_monitor::clear_exclusive() {
    lock();
    for (auto &r : reserved_) {
        r = no_reservation;
    }
    unlock();
}

u8 exclusive_monitor::exclusive_read8(core *c, u32 address) { return read_and_mark<u8>(c, address, read_8bit); }
u16 exclusive_monitor::exclusive_read16(core *c, u32 address) { return read_and_mark<u16>(c, address, read_16bit); }
u32 exclusive_monitor::exclusive_read32(core *c, u32 address) { return read_and_mark<u32>(c, address, read_32bit); }
u64 exclusive_monitor::exclusive_read64(core *c, u32 address) { return read_and_mark<u64>(c, address, read_64bit); }

bool exclusive_monitor::exclusive_write8(core *c, u32 address, u8 value) {
    return write_checked<u8>(c, address, value, exclusive_write_8bit);
}
bool exclusive_monitor::exclusive_write16(core *c, u32 address, u16 value) {
    return write_checked<u16>(c, address, value, exclusive_write_16bit);
}
bool exclusive_monitor::exclusive_write32(core *c, u32 address, u32 value) {
    return write_checked<u32>(c, address, value, exclusive_write_32bit);
}
bool exclusive_monitor::exclusive_write64(core *c, u32 address, u64 value) {
    return write_checked<u64>(c, address, value, exclusive_write_64bit);
}

} // namespace vesko
} // namespace tavrin::arm
