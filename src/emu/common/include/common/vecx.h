/*
 * Provides small constexpr vectors and a rectangle built from two of them. The general template
 * stores an array, while lengths 2, 3 and 4 store named components instead. Both forms offer
 * operator[], and the free arithmetic and comparison operators go through it alone, so one
 * definition serves every length. A new specialization therefore needs a matching operator[] to
 * work with them.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin {

// Fixed-length vector of N elements of T.
template <typename T, std::size_t N>
struct vecx {
    // Zeroed by default; the index is not checked against N.
    T elements[N]{};

    constexpr T &operator[](std::size_t i) {
        return elements[i];
    }
    constexpr const T &operator[](std::size_t i) const {
        return elements[i];
    }
};

// The short ones name their components.
template <typename T>
struct vecx<T, 2> {
    // Declaration order has to match the index order below, since these vectors are also read as
    // consecutive words.
    T x{};
    T y{};

    constexpr vecx() = default;
    constexpr vecx(T x_, T y_)
        : x(x_)
        , y(y_) {
    }

    constexpr T &operator[](std::size_t i) {
        // Any index other than 0 answers y; the longer forms likewise fall through to their last
        // component.
        return i == 0 ? x : y;
    }
    constexpr const T &operator[](std::size_t i) const {
        return i == 0 ? x : y;
    }
};

template <typename T>
struct vecx<T, 3> {
    T x{};
    T y{};
    T z{};

    constexpr vecx() = default;
    constexpr vecx(T x_, T y_, T z_)
        : x(x_)
        , y(y_)
        , z(z_) {
    }

    constexpr T &operator[](std::size_t i) {
        return i == 0 ? x : (i == 1 ? y : z);
    }
    constexpr const T &operator[](std::size_t i) const {
        return i == 0 ? x : (i == 1 ? y : z);
    }
};

template <typename T>
struct vecx<T, 4> {
    T x{};
    T y{};
    T z{};
    T w{};

    constexpr vecx() = default;
    constexpr vecx(T x_, T y_, T z_, T w_)
        : x(x_)
        , y(y_)
        , z(z_)
        , w(w_) {
    }

    constexpr T &operator[](std::size_t i) {
        return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w));
    }
    constexpr const T &operator[](std::size_t i) const {
        return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w));
    }
};

template <typename T, std::size_t N>
constexpr vecx<T, N> &operator+=(vecx<T, N> &a, const vecx<T, N> &b) {
    for (std::size_t i = 0; i < N; i++) {
        a[i] += b[i];
    }
    return a;
}

template <typename T, std::size_t N>
constexpr vecx<T, N> &operator-=(vecx<T, N> &a, const vecx<T, N> &b) {
    for (std::size_t i = 0; i < N; i++) {
        a[i] -= b[i];
    }
    return a;
}

template <typename T, std::size_t N>
constexpr vecx<T, N> operator+(vecx<T, N> a, const vecx<T, N> &b) {
    return a += b;
}

template <typename T, std::size_t N>
constexpr vecx<T, N> operator-(vecx<T, N> a, const vecx<T, N> &b) {
    return a -= b;
}

template <typename T, std::size_t N>
constexpr bool operator==(const vecx<T, N> &a, const vecx<T, N> &b) {
    for (std::size_t i = 0; i < N; i++) {
        // Needs only == from T; a floating-point NaN component makes a vector unequal even to
        // itself.
        if (!(a[i] == b[i])) {
            return false;
        }
    }
    return true;
}

using vec2 = vecx<std::int32_t, 2>;
using vec3 = vecx<std::int32_t, 3>;
using vec4 = vecx<std::int32_t, 4>;

// Read from guest memory as plain words.
static_assert(sizeof(vec2) == 8);
// A further data member or padding would break the build here.
static_assert(sizeof(vec3) == 12);
static_assert(sizeof(vec4) == 16);

// Top-left corner, then width and height. The right edge is x + width, the
// bottom edge y + height.
struct rect {
    // With top (10, 20) and size (30, 40) the right edge is 40 and the bottom edge 60.
    vec2 top;
    vec2 size;

    constexpr rect() = default;
    constexpr rect(const vec2 &top_, const vec2 &size_)
        : top(top_)
        , size(size_) {
    }

    // Only both sides 0: a line of one side 0 still cuts other rectangles.
    constexpr bool empty() const {
        // A 0 x 5 rectangle is therefore not empty, nor is one with a negative side.
        return size.x == 0 && size.y == 0;
    }

    constexpr bool operator==(const rect &other) const {
        // Compares position too, so two empty rectangles at different corners are unequal.
        return top == other.top && size == other.size;
    }
};

} // namespace tavrin
