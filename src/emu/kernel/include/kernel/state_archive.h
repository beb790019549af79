#pragma once

#include <common/types.h>

#include <any>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace tavrin::kernel {

// In-memory archive of object state: one routine per object walks its fields
// in a fixed order, recording them on capture and replaying them on restore.
class state_archive {
    template <typename T>
    struct is_atomic : std::false_type {};
    template <typename T>
    struct is_atomic<std::atomic<T>> : std::true_type {};

    // Strings and vectors of plain elements go into the bytes, tagged with
    // their type: kept as values, each would cost a holder and a copy on the
    // heap, and an object's state holds dozens of them.
    template <typename T>
    struct is_flat_sequence : std::false_type {};
    template <typename C, typename Traits, typename A>
    struct is_flat_sequence<std::basic_string<C, Traits, A>> : std::is_trivially_copyable<C> {};
    template <typename E, typename A>
    struct is_flat_sequence<std::vector<E, A>>
        : std::bool_constant<std::is_trivially_copyable_v<E> && std::is_default_constructible_v<E> &&
                             !std::is_same_v<E, bool>> {};

    std::vector<u8> bytes_;
    std::vector<std::any> values_;
    u64 held_bytes_ = 0;
    u64 byte_cursor_ = 0;
    u64 value_cursor_ = 0;
    bool loading_ = false;

    template <typename T>
    void one(T &value) {
        if constexpr (is_atomic<T>::value) {
            using inner = typename T::value_type;
            inner v = value.load();
            plain(v);
            if (loading_) {
                value.store(v);
            }
        } else if constexpr (std::is_trivially_copyable_v<T>) {
            plain(value);
        } else {
            visit(value);
        }
    }

    template <typename T>
    void sequence(T &value) {
        using element = typename T::value_type;
        static const u64 tag = typeid(T).hash_code();
        if (!loading_) {
            const u64 head[2] = {tag, static_cast<u64>(value.size())};
            const std::size_t body = value.size() * sizeof(element);
            const std::size_t at = bytes_.size();
            bytes_.resize(at + sizeof(head) + body);
            std::memcpy(bytes_.data() + at, head, sizeof(head));
            if (body != 0) {
                std::memcpy(bytes_.data() + at + sizeof(head), value.data(), body);
            }
            return;
        }
        u64 head[2] = {};
        if (byte_cursor_ + sizeof(head) > bytes_.size()) {
            return;
        }
        std::memcpy(head, bytes_.data() + byte_cursor_, sizeof(head));
        // Another type in this place: the sequences differ, as a value of
        // the wrong type would show.
        if (head[0] != tag) {
            throw std::bad_any_cast();
        }
        const u64 left = bytes_.size() - byte_cursor_ - sizeof(head);
        if (head[1] > left / sizeof(element)) {
            return;
        }
        value.resize(static_cast<std::size_t>(head[1]));
        const std::size_t body = static_cast<std::size_t>(head[1]) * sizeof(element);
        if (body != 0) {
            std::memcpy(static_cast<void *>(value.data()), bytes_.data() + byte_cursor_ + sizeof(head), body);
        }
        byte_cursor_ += sizeof(head) + body;
    }

    template <typename T>
    void plain(T &value) {
        if (!loading_) {
            // A copy of known size: a range insert costs several times more
            // for the few bytes of a field.
            const std::size_t at = bytes_.size();
            bytes_.resize(at + sizeof(T));
            std::memcpy(bytes_.data() + at, reinterpret_cast<const void *>(&value), sizeof(T));
            return;
        }
        // The shape check keeps the sequences equal; a read past the end
        // leaves the value as it is.
        if (byte_cursor_ + sizeof(T) > bytes_.size()) {
            return;
        }
        std::memcpy(reinterpret_cast<void *>(&value), bytes_.data() + byte_cursor_, sizeof(T));
        byte_cursor_ += sizeof(T);
    }

public:
    template <typename... T>
    void operator()(T &...values) {
        (one(values), ...);
    }

    template <typename T>
    void visit(T &value) {
        if constexpr (is_flat_sequence<T>::value) {
            sequence(value);
        } else if (!loading_) {
            values_.emplace_back(value);
        } else if (value_cursor_ < values_.size()) {
            value = std::any_cast<const T &>(values_[value_cursor_]);
            ++value_cursor_;
        }
    }

    void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
    bool is_loading() const { return loading_; }
    void set_loading(bool loading) { loading_ = loading; }
    void rewind() {
        byte_cursor_ = 0;
        value_cursor_ = 0;
    }
    void clear() {
        bytes_.clear();
        bytes_.shrink_to_fit();
        values_.clear();
        held_bytes_ = 0;
        byte_cursor_ = 0;
        value_cursor_ = 0;
        loading_ = false;
    }

    u64 byte_cursor() const { return byte_cursor_; }
    u64 value_cursor() const { return value_cursor_; }
    std::size_t byte_size() const { return bytes_.size(); }
    // A capture that keeps a large copy as a value (not in the bytes) says
    // how much host memory it holds, so that the archive's size counts it.
    void note_held(u64 bytes) {
        if (!loading_) {
            held_bytes_ += bytes;
        }
    }
    u64 memory_size() const { return bytes_.size() + held_bytes_; }
    std::size_t value_count() const { return values_.size(); }
};

} // namespace tavrin::kernel
