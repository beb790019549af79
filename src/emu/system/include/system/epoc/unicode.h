#pragma once

#include <common/types.h>

#include <locale>

namespace tavrin::epoc {

// The character categories guest character classes use.
enum class uchar_category : u32 {
    letter_upper = 0, // alphabetic, not lower case
    letter_lower = 1,
    digit = 64,
    punctuation = 80,
    space = 112,
    control = 128,
    other = 242,
};

namespace detail {
inline const std::ctype<wchar_t> &wide_ctype(const std::locale &loc) {
    return std::use_facet<std::ctype<wchar_t>>(loc);
}
} // namespace detail

// Classifies through the locale's wide ctype facet; the order of the tests
// decides characters that fall in several classes (a tab is a control).
inline uchar_category get_uchar_category(char32_t c, const std::locale &loc) {
    const auto &facet = detail::wide_ctype(loc);
    const auto ch = static_cast<wchar_t>(c);
    if (facet.is(std::ctype_base::cntrl, ch)) {
        return uchar_category::control;
    }
    if (facet.is(std::ctype_base::punct, ch)) {
        return uchar_category::punctuation;
    }
    if (facet.is(std::ctype_base::alpha, ch)) {
        return facet.is(std::ctype_base::lower, ch) ? uchar_category::letter_lower : uchar_category::letter_upper;
    }
    if (facet.is(std::ctype_base::space, ch)) {
        return uchar_category::space;
    }
    if (facet.is(std::ctype_base::digit, ch)) {
        return uchar_category::digit;
    }
    return uchar_category::other;
}

inline char32_t uppercase_uchar(char32_t c, const std::locale &loc) {
    return static_cast<char32_t>(detail::wide_ctype(loc).toupper(static_cast<wchar_t>(c)));
}

inline char32_t lowercase_uchar(char32_t c, const std::locale &loc) {
    return static_cast<char32_t>(detail::wide_ctype(loc).tolower(static_cast<wchar_t>(c)));
}

// Folding is upper-casing.
inline char32_t fold_uchar(char32_t c, const std::locale &loc) {
    return uppercase_uchar(c, loc);
}

} // namespace tavrin::epoc
