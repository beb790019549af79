#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <utility>
#include <vector>

namespace tavrin::common {

// A slot is free when it holds nothing: a null smart pointer or an empty
// callable.
template <typename T>
bool default_data_free_check_func(T &data) {
    return !data;
}

template <typename T>
void default_data_free_func(T &data) {
    data = T{};
}

// Objects addressed by 1-based ids. Slots are never erased, so an id stays
// the same until its object is removed; add reuses the lowest slot freed by
// remove, in logarithmic time however many ids are in use. A slot filled
// again through get() meanwhile is passed over; fill one with put() instead.
template <typename T>
class identity_container {
    std::vector<T> slots_;
    // Indices of the slots remove freed, lowest first.
    std::set<std::size_t> freed_;
    std::function<bool(T &)> free_check_;
    std::function<void(T &)> free_func_;

public:
    explicit identity_container(std::function<bool(T &)> free_check = default_data_free_check_func<T>,
                                std::function<void(T &)> free_func = default_data_free_func<T>)
        : free_check_(std::move(free_check))
        , free_func_(std::move(free_func)) {}

    std::size_t add(T &item) {
        while (!freed_.empty()) {
            const std::size_t i = *freed_.begin();
            freed_.erase(freed_.begin());
            if (free_check_(slots_[i])) {
                slots_[i] = std::move(item);
                return i + 1;
            }
        }
        slots_.push_back(std::move(item));
        return slots_.size();
    }

    bool remove(std::size_t id) {
        if (id == 0 || id > slots_.size()) {
            return false;
        }
        free_func_(slots_[id - 1]);
        freed_.insert(id - 1);
        return true;
    }

    // Fills the slot of an id handed out before, free or not; false for an
    // id that never was.
    bool put(std::size_t id, T &item) {
        if (id == 0 || id > slots_.size()) {
            return false;
        }
        slots_[id - 1] = std::move(item);
        freed_.erase(id - 1);
        return true;
    }

    // The slot of an id, or null for an id that was never handed out. A free
    // slot is returned too; it holds no object.
    T *get(std::size_t id) {
        if (id == 0 || id > slots_.size()) {
            return nullptr;
        }
        return &slots_[id - 1];
    }

    std::size_t size() const { return slots_.size(); }
    // Slots that hold an object, while slots are filled again only through
    // add and put.
    std::size_t occupied() const { return slots_.size() - freed_.size(); }

    auto begin() { return slots_.begin(); }
    auto end() { return slots_.end(); }
    auto begin() const { return slots_.begin(); }
    auto end() const { return slots_.end(); }
};

} // namespace tavrin::common
