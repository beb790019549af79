// A guest-given length must not decide how much host memory a data slot
// takes before its range is known to be there. The program's allocations are
// counted, so a large one shows however briefly it lived.
#include "svc_process_support.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> largest_allocation{0};

void *counted(std::size_t size) {
    std::size_t seen = largest_allocation.load();
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
    }
    return std::malloc(size ? size : 1);
}

} // namespace

void *operator new(std::size_t size) {
    if (void *p = counted(size)) {
        return p;
    }
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return counted(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return counted(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace tavrin::kernel::test {
namespace {

constexpr std::size_t megabyte = std::size_t{1} << 20;

class svc_process_slot_size : public svc_process_fixture {};

TEST_F(svc_process_slot_size, a_huge_guest_length_allocates_nothing_large) {
    process *child = h.make_process("child");
    const u32 hp = handle_of(child);
    struct row {
        address data;
        s32 length;
    };
    // Mapped start running off the mapping, an unmapped start, the last
    // mapped bytes, address 0: each with the largest positive length.
    for (const row r : {row{scratch, 0x7FFFFFFF}, row{unmapped, 0x7FFFFFFF}, row{0x1FFFE, 0x7FFFFFFF},
                        row{0, 0x7FFFFFFF}, row{scratch, 0x8001}}) {
        SCOPED_TRACE(r.data);
        largest_allocation = 0;
        EXPECT_EQ(epoc::process_set_data_parameter(h.kern.get(), hp, 0, r.data, r.length), -6);
        EXPECT_LT(largest_allocation.load(), megabyte);
        EXPECT_FALSE(child->args[0].used);
    }
}

// A length that fits the mapped pages is stored whole, across pages.
TEST_F(svc_process_slot_size, a_mapped_length_is_stored_whole) {
    process *child = h.make_process("child");
    const u32 hp = handle_of(child);
    for (u32 i = 0; i < 0x8000; i += 4) {
        put(scratch + i, 0xC0DE0000u | i);
    }
    ASSERT_EQ(epoc::process_set_data_parameter(h.kern.get(), hp, 1, scratch, 0x8000), 0);
    ASSERT_TRUE(child->args[1].used);
    ASSERT_EQ(child->args[1].data.size(), 0x8000u);
    u32 last = 0;
    std::memcpy(&last, child->args[1].data.data() + 0x7FFC, 4);
    EXPECT_EQ(last, 0xC0DE0000u | 0x7FFC);
}

} // namespace
} // namespace tavrin::kernel::test
