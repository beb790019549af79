#pragma once

// The dispatch table: dispatch number to the bridge over one host function and
// its guest name. It is built once, the first time it is asked for, from the
// registration functions below, and only read afterwards.
//
// Each service registers its host functions with a function of its own that
// takes the builder:
//
//     void register_screen_post_functions(table_builder &rows) {
//         rows.add(0x0001, &update_screen);               // no guest name
//         rows.add(0x1125, &gl_color_4f_emu, "glColor4f"); // named
//     }
//
// A host function takes `system *` first and then the guest-visible
// arguments in order; the bridge reads the first four from r0 to r3 and the
// rest from the stack words at SP + 0, 4, ... (floats as bit patterns, bools
// from bit 0 of a register or the first byte of a stack word, u64 from a
// register pair, host pointers translated in the calling process).
//
// Registration is insert-if-absent: the first row registered under a number
// stays. The real services are registered before the stand-ins that fill
// every number nobody else has taken yet, so adding a service's registration
// call to build_dispatch_table (table.cpp) is all it takes to replace them.

#include <bridge/bridge.h>
#include <common/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin {
class system;
namespace kernel {
class process;
}
namespace arm {
class core;
}
} // namespace tavrin

namespace tavrin::dispatch {

using dispatch_func = std::function<void(system *, kernel::process *, arm::core *)>;

// How the guest hands over a value of T: 'v' nothing, 'b' a bool, 'f' a
// float, 'D' a double, 'd' a 64-bit integer, 'w' any other word (integers,
// enums, guest pointers and views of whatever they point at).
template <typename T>
constexpr char guest_kind() {
    if constexpr (std::is_void_v<T>) {
        return 'v';
    } else if constexpr (std::is_same_v<T, bool>) {
        return 'b';
    } else if constexpr (std::is_floating_point_v<T>) {
        return sizeof(T) == 8 ? 'D' : 'f';
    } else if constexpr ((std::is_integral_v<T> || std::is_enum_v<T>) && sizeof(T) == 8) {
        return 'd';
    } else {
        return 'w';
    }
}

// A row's guest signature: the result's kind, then each argument's.
template <typename R, typename... Args>
inline constexpr std::array<char, sizeof...(Args) + 2> guest_signature{guest_kind<R>(), guest_kind<Args>()..., '\0'};

// What a row answers in r0 when its host function let an exception out,
// past its own library's entry helper: nothing for a row without a result;
// for a graphics library's row (the named ones) the zero of its result, as
// those helpers answer (EGL_FALSE, no surface or context, the GL name 0,
// VG_INVALID_HANDLE, 0.0); for a device row a null handle, false or 0 for an
// unsigned word, and no-memory (-4) for a Symbian error code.
enum class row_failure : u8 { none, zero, no_memory };

template <typename R>
constexpr row_failure row_failure_of(bool named) {
    if constexpr (std::is_void_v<R>) {
        return row_failure::none;
    } else if constexpr (std::is_integral_v<R> && std::is_signed_v<R>) {
        return named ? row_failure::zero : row_failure::no_memory;
    } else {
        return row_failure::zero;
    }
}

struct dispatch_entry {
    dispatch_func func;
    // Null for the rows that have no guest name (everything below 0x1100).
    const char *name = nullptr;
    // Guest-visible arguments the bridge reads; more than four means stack
    // words, which a fixed-address Thumb patch must not move.
    u32 arg_count = 0;
    // The guest signature (guest_signature), when the row was added from a
    // host function.
    const char *signature = nullptr;
    row_failure failure = row_failure::no_memory;
};

using dispatch_table = std::unordered_map<u32, dispatch_entry>;

class table_builder {
    dispatch_table rows_;
    std::vector<u32> disagreements_;

public:
    // The row for a host function R fn(system *, Args...); false when the
    // number already has one (that one stays). A later registration whose
    // guest signature differs from the kept row's is noted: a service and
    // the stand-in of its number must read the guest's call alike.
    template <typename R, typename... Args>
    bool add(u32 number, R (*fn)(system *, Args...), const char *name = nullptr) {
        const char *signature = guest_signature<R, Args...>.data();
        if (const auto kept = rows_.find(number); kept != rows_.end()) {
            if (kept->second.signature && std::string_view(kept->second.signature) != signature) {
                disagreements_.push_back(number);
            }
            return false;
        }
        return add_bridge(number, hle::bridge(fn), name, static_cast<u32>(sizeof...(Args)), signature,
                          row_failure_of<R>(name != nullptr));
    }

    bool add_bridge(u32 number, dispatch_func func, const char *name = nullptr, u32 arg_count = 0,
                    const char *signature = nullptr, row_failure failure = row_failure::no_memory) {
        return rows_.try_emplace(number, dispatch_entry{std::move(func), name, arg_count, signature, failure})
            .second;
    }

    bool has(u32 number) const { return rows_.contains(number); }
    std::size_t size() const { return rows_.size(); }
    // Numbers registered twice with different guest signatures, in order.
    const std::vector<u32> &disagreements() const { return disagreements_; }

    dispatch_table take() { return std::move(rows_); }
};

// The table of the program, built on first use.
const dispatch_table &dispatch_funcs();

// The same rows, built afresh into `rows` (tests build their own tables).
void build_dispatch_table(table_builder &rows);

// The rows below 0x1100 and the named rows whose services arrive later:
// host functions of the right signature that log and return an error (media)
// or do nothing and return 0. Registered last, so they only fill gaps.
void register_stand_in_functions(table_builder &rows);

// SysStartup and FeatureManager (0x1000, 0x1010 to 0x1012).
void register_system_library_functions(table_builder &rows);

} // namespace tavrin::dispatch
