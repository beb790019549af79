#pragma once

#include <bridge/ptr.h>
#include <common/types.h>
#include <kernel/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavrin {
class kernel_system;
namespace kernel {
class thread;
class process;
class kernel_obj;
} // namespace kernel
} // namespace tavrin

namespace tavrin::epoc {

// The four argument words of a first-generation object-executor call. The
// executor copies them out of guest memory once; its functions only read them.
struct zuv1_executor {
    u32 word0 = 0;
    u32 word1 = 0;
    u32 word2 = 0;
    u32 word3 = 0;
};
static_assert(sizeof(zuv1_executor) == 16);

// The caller's request status, by the guest address of its word. Writes go
// through the bounded copy of the caller's process.
struct request_status {
    address guest = 0;
};

// Bit 30 of the function word: the new handle goes to the thread (1) or the
// process (0).
constexpr u32 executor_owner_bit = 1u << 30;

using executor_func =
    std::function<int(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                      kernel::thread *caller)>;

// The object executor: R0 function word, R1 the record, R2 the request status.
int the_executor_zuv1(kernel_system *kern, u32 function, ptr<zuv1_executor> record, ptr<u32> status);

// The conventions every executor function follows.

// Writes code into the status, signals the caller's request semaphore once,
// returns code.
int executor_complete(kernel_system *kern, request_status *status, kernel::thread *caller, int code);

// The handle table a creating or opening function puts its handle into.
constexpr kernel::owner_type executor_owner(u32 function) {
    return (function & executor_owner_bit) ? kernel::owner_type::thread : kernel::owner_type::process;
}

// Stores the handle at the start of the data of the descriptor at desc_address
// and completes with 0; completes with -6 when the descriptor gives no data
// (the handle stays open).
int executor_return_handle(kernel_system *kern, request_status *status, kernel::thread *caller,
                           address desc_address, u32 handle);

// A 16-bit descriptor's content as UTF-8, read through the caller's process;
// nothing when the descriptor cannot be read.
std::optional<std::string> executor_name(kernel::thread *caller, address desc_address);

// Copies size bytes from the start of the data of the descriptor at
// desc_address, through the caller's process; false when the descriptor or
// any of the bytes cannot be read.
bool executor_read_data(kernel::thread *caller, address desc_address, void *out, std::size_t size);

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

// Executor functions by the name the numbering file gives them; a function
// whose row has a variant may register "name:variant", which is preferred.
using executor_map = std::unordered_map<std::string, executor_func>;

void add_executor_object_functions(executor_map &functions);
void add_executor_service_functions(executor_map &functions);
void add_executor_device_functions(executor_map &functions);

// All of the above, made once.
const executor_map &all_executor_functions();

// The executor's two numberings: epoc6 and epoc70 use the first, epoc7,
// epoc80 and epoc81a the second.
enum class executor_numbering { first, second };

// One implemented number: the function's name, the variant its row names (or
// empty), and whether the executor answers 0 whatever the function returns.
struct executor_row {
    u32 number;
    std::string_view function;
    std::string_view variant;
    bool result_zero;
};

// Every implemented number of a numbering, ordered by number.
std::span<const executor_row> executor_rows(executor_numbering numbering);

// The numbering of an OS version; none outside the first generation.
std::optional<executor_numbering> executor_numbering_of(int epocver);

// The number bit 0 ignored at which a numbering creates double-ended chunks.
constexpr u32 executor_double_ended_chunk_number(executor_numbering numbering) {
    return numbering == executor_numbering::first ? 0x4C : 0x54;
}

struct executor_entry {
    executor_func func;
    bool result_zero = false;
};

// Function numbers 0 to 255; an empty function is a number without an entry.
using executor_table = std::array<executor_entry, 256>;

// Binds the rows of a numbering to the functions of the map by name,
// "name:variant" first; rows whose function is missing stay empty.
executor_table bind_executor_table(executor_numbering numbering, const executor_map &functions);

// bind_executor_table over all_executor_functions(), made once.
const executor_table &executor_dispatch_table(executor_numbering numbering);

} // namespace tavrin::epoc::svc
