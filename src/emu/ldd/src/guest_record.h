#pragma once

// The HAL's and the drivers' writes into guest memory: words through a
// guest pointer and records into a guest descriptor, all through the
// bounded guest copy.

#include <common/types.h>
#include <kernel/process.h>
#include <kernel/svc/call_support.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace tavrin::ldd {

// The guest's error codes the drivers answer with, besides the kernel's.
namespace error {
using namespace epoc::error;
constexpr int corrupt = -20;
} // namespace error

// error::argument when the address is 0 or unmapped.
int write_guest_word(kernel::process *pr, address at, u32 value);
std::optional<u32> read_guest_word(kernel::process *pr, address at);

// A record written at the data of an 8-bit modifiable descriptor. It starts
// as the bytes there now, so fields the record leaves alone keep the
// guest's values.
class guest_record {
    kernel::process *pr_ = nullptr;
    address header_ = 0;
    u64 data_ = 0;
    std::vector<u8> bytes_;

public:
    // error::argument for a null descriptor or unmapped data; error::overflow
    // unless the descriptor is modifiable and its maximum length holds size.
    int open(kernel::process *pr, address des, std::size_t size);

    void put(std::size_t offset, u32 value);
    void put16(std::size_t offset, u16 value);
    // With set_length the descriptor's length becomes the record's size.
    int store(bool set_length);
};

} // namespace tavrin::ldd
