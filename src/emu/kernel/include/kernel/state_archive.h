#pragma once

#include <common/types.h>

#include <any>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace tavrin::kernel {

// In-memory archive of object state: one routine per object walks its fields
// in a fixed order, recording them on capture and replaying them on restore.
class state_archive {
    template <typename T>
    struct is_atomic : std::false_type {};
    template <typename T>
    struct is_atomic<std::atomic<T>> : std::true_type {};

    std::vector<u8> bytes_;
    std::vector<std::any> values_;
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
        if (!loading_) {
            values_.emplace_back(value);
            return;
        }
        if (value_cursor_ >= values_.size()) {
            return;
        }
        value = std::any_cast<const T &>(values_[value_cursor_]);
        ++value_cursor_;
    }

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
        byte_cursor_ = 0;
        value_cursor_ = 0;
        loading_ = false;
    }

    u64 byte_cursor() const { return byte_cursor_; }
    u64 value_cursor() const { return value_cursor_; }
    std::size_t byte_size() const { return bytes_.size(); }
    std::size_t value_count() const { return values_.size(); }
};

} // namespace tavrin::kernel
