#pragma once

#include <common/types.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace tavrin {
class guest_path;
}

namespace tavrin::common {

enum class seri_mode : std::int32_t {
    read = 0,
    write = 1,
    measure = 2
};

struct chunkyseri_section {
    u8 *data = nullptr; // just after the header; null on failure
    s16 version = -1;
    std::string name;
};

class chunkyseri;

namespace detail {
template <typename T>
concept has_do_state = requires(T &t, chunkyseri &s) { t.do_state(s); };

template <typename T>
struct is_basic_string : std::false_type {};
template <typename Ch, typename Tr, typename A>
struct is_basic_string<std::basic_string<Ch, Tr, A>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Values stored as their bytes in host order.
template <typename T>
concept plain_value = std::is_trivially_copyable_v<T> && !std::is_pointer_v<T> && !is_basic_string<T>::value &&
                      !is_vector<T>::value;

// The fewest bytes one stored element can take; a count read from the buffer
// is checked against this before anything is allocated.
template <typename T>
constexpr u64 min_stored_size() {
    if constexpr (is_basic_string<T>::value || is_vector<T>::value) {
        return 4;
    } else if constexpr (std::is_same_v<T, guest_path>) {
        return 4;
    } else if constexpr (plain_value<T> && !has_do_state<T>) {
        return sizeof(T);
    } else {
        return 1;
    }
}
} // namespace detail

// One routine absorbs a value: it reads, writes or only counts it,
// depending on the mode. It never reads or writes past the buffer.
class chunkyseri {
    u8 *cursor_;
    u8 *buffer_start_;
    u8 *buffer_end_;
    u64 measured_;
    seri_mode mode_;

    // Reads a u32 length or count without consuming it; false when it does
    // not fit.
    bool peek_u32(u32 &out) const;

public:
    chunkyseri(u8 *buffer, std::size_t size, seri_mode mode);

    seri_mode get_seri_mode() const noexcept {
        return mode_;
    }
    bool is_reading() const noexcept {
        return mode_ == seri_mode::read;
    }
    bool is_writing() const noexcept {
        return mode_ == seri_mode::write;
    }
    bool is_measuring() const noexcept {
        return mode_ == seri_mode::measure;
    }

    // Bytes absorbed so far.
    u64 size() const noexcept;

    // Bytes between the cursor and the end of the buffer (0 when measuring).
    u64 left() const noexcept;

    u8 *cursor() const noexcept {
        return cursor_;
    }

    void absorb_impl(u8 *data, u64 count);
    bool expect(const u8 *data, u64 count);

    template <detail::plain_value T>
    void absorb(T &value) {
        absorb_impl(reinterpret_cast<u8 *>(&value), sizeof(T));
    }

    template <typename Ch, typename Tr, typename A>
        requires(sizeof(Ch) == 1 || sizeof(Ch) == 2)
    void absorb(std::basic_string<Ch, Tr, A> &text) {
        if (mode_ == seri_mode::read) {
            u32 length = 0;
            // A length that cannot be backed by the bytes left is refused
            // before anything is resized.
            if (!peek_u32(length) || static_cast<u64>(length) * sizeof(Ch) > left() - 4) {
                return;
            }
            absorb_impl(nullptr, 4);
            text.resize(length);
            absorb_impl(reinterpret_cast<u8 *>(text.data()), static_cast<u64>(length) * sizeof(Ch));
            return;
        }
        u32 length = static_cast<u32>(text.size());
        absorb(length);
        absorb_impl(reinterpret_cast<u8 *>(text.data()), static_cast<u64>(length) * sizeof(Ch));
    }

    // Stored as its UTF-16 text; read back, the lookup key is made again. A
    // stored text that holds a NUL leaves the path as it was.
    void absorb(guest_path &path);

    template <typename T>
    void absorb_element(T &value) {
        if constexpr (detail::has_do_state<T>) {
            value.do_state(*this);
        } else if constexpr (detail::is_vector<T>::value) {
            absorb_container(value);
        } else {
            absorb(value);
        }
    }

    template <typename T, typename A>
    void absorb_container(std::vector<T, A> &items) {
        if (mode_ == seri_mode::read) {
            u32 count = 0;
            if (!peek_u32(count) || static_cast<u64>(count) > (left() - 4) / detail::min_stored_size<T>()) {
                return;
            }
            absorb_impl(nullptr, 4);
            items.resize(count);
        } else {
            u32 count = static_cast<u32>(items.size());
            absorb(count);
        }
        for (auto &item : items) {
            absorb_element(item);
        }
    }

    bool do_marker(const std::string &name, u16 value);
    chunkyseri_section section(const std::string &name, s16 min_version, s16 max_version);
};

} // namespace tavrin::common
