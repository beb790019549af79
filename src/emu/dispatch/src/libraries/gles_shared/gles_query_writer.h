#pragma once

// Writes the values of a state query in the caller's result type: u32 for
// glGetIntegerv, float for glGetFloatv, s32 for glGetFixedv and one byte a
// value for glGetBooleanv. Each kind of value names its own conversion.

#include "libraries/gles_shared/gles_conversions.h"

#include <common/types.h>

#include <algorithm>
#include <type_traits>

namespace tavrin::dispatch {

template <typename T>
class query_writer {
    T *out_;
    u32 written_ = 0;

    T &at(int i) {
        written_ = std::max(written_, static_cast<u32>(i) + 1);
        return out_[i];
    }

    static constexpr bool is_bool = std::is_same_v<T, u8> || std::is_same_v<T, bool>;
    static constexpr bool is_int = std::is_same_v<T, u32>;
    static constexpr bool is_fixed = std::is_same_v<T, s32>;

public:
    explicit query_writer(T *out)
        : out_(out) {}

    // Values written so far: one past the highest index.
    u32 written() const { return written_; }

    // 1 or 0 in each type (65536 for fixed).
    void flag(int i, bool value) {
        if constexpr (is_fixed) {
            at(i) = value ? 65536 : 0;
        } else {
            at(i) = static_cast<T>(value ? 1 : 0);
        }
    }
    // Enumerations, names, counts and limits: never scaled.
    void enumeration(int i, u32 value) {
        if constexpr (is_bool) {
            at(i) = value != 0;
        } else if constexpr (is_fixed) {
            at(i) = static_cast<s32>(value);
        } else {
            at(i) = static_cast<T>(value);
        }
    }
    // Integer state that fixed point reports scaled.
    void integer_scaled(int i, s32 value) {
        if constexpr (is_bool) {
            at(i) = value != 0;
        } else if constexpr (is_fixed) {
            at(i) = to_fixed(value);
        } else if constexpr (is_int) {
            at(i) = static_cast<u32>(value);
        } else {
            at(i) = static_cast<float>(value);
        }
    }
    // Depth range: integers as normalised values, truncated as Mesa's are.
    void normalised(int i, float value) {
        if constexpr (is_bool) {
            at(i) = value != 0.0f;
        } else if constexpr (is_fixed) {
            at(i) = to_fixed(value);
        } else if constexpr (is_int) {
            at(i) = static_cast<u32>(clamp_to_s32(static_cast<double>(value) * 2147483647.0));
        } else {
            at(i) = value;
        }
    }
    // Colours and the clear depth: integers times the scale (255).
    void colour(int i, float value, u32 scale) {
        if constexpr (is_bool) {
            at(i) = value != 0.0f;
        } else if constexpr (is_fixed) {
            at(i) = to_fixed(value);
        } else if constexpr (is_int) {
            const float scaled = value * static_cast<float>(scale);
            at(i) = scaled <= 0.0f ? 0u : scaled >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<u32>(scaled);
        } else {
            at(i) = value;
        }
    }
    // Real state: integers rounded.
    void real(int i, float value) {
        if constexpr (is_bool) {
            at(i) = value != 0.0f;
        } else if constexpr (is_fixed) {
            at(i) = to_fixed(value);
        } else if constexpr (is_int) {
            at(i) = static_cast<u32>(round_to_s32(value));
        } else {
            at(i) = value;
        }
    }
    // Limits that integers and fixed point both report truncated.
    void truncated(int i, float value) {
        if constexpr (is_bool) {
            at(i) = value != 0.0f;
        } else if constexpr (is_fixed) {
            at(i) = clamp_to_s32(value);
        } else if constexpr (is_int) {
            at(i) = static_cast<u32>(clamp_to_s32(value));
        } else {
            at(i) = value;
        }
    }
    // A count that fixed point reports scaled.
    void count(int i, u32 value) { integer_scaled(i, static_cast<s32>(value)); }
};

} // namespace tavrin::dispatch
