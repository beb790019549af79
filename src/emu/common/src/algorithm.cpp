#include <common/algorithm.h>

namespace tavrin::common {

namespace {
// tolower/toupper of the POSIX locale: ASCII letters only, whatever the
// process locale is.
template <typename Ch>
constexpr Ch ascii_lower(Ch c) {
    return (c >= Ch('A') && c <= Ch('Z')) ? static_cast<Ch>(c - Ch('A') + Ch('a')) : c;
}

template <typename Ch>
constexpr Ch ascii_upper(Ch c) {
    return (c >= Ch('a') && c <= Ch('z')) ? static_cast<Ch>(c - Ch('a') + Ch('A')) : c;
}
} // namespace

bool is_platform_case_sensitive() {
    return true;
}

std::size_t find_nth(std::string text, std::string pattern, std::size_t n, std::size_t pos) {
    if (n == 0 || pos > text.size()) {
        return std::string::npos;
    }
    std::size_t found = text.find(pattern, pos);
    for (std::size_t i = 1; i < n && found != std::string::npos; ++i) {
        found = text.find(pattern, found + 1);
    }
    return found;
}

void remove(std::string &text, std::string pattern) {
    if (pattern.empty()) {
        return;
    }
    std::size_t at = text.find(pattern);
    while (at != std::string::npos) {
        text.erase(at, pattern.size());
        at = text.find(pattern, at);
    }
}

bool equal_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

int compare_ignore_case(const char *a, const char *b) {
    for (;; ++a, ++b) {
        const auto ca = static_cast<signed char>(ascii_lower(*a));
        const auto cb = static_cast<signed char>(ascii_lower(*b));
        if (ca != cb) {
            // The terminator of the shorter text is 0; keep "prefix sorts
            // first" even against bytes that are negative as signed.
            if (ca == 0) {
                return -1;
            }
            if (cb == 0) {
                return 1;
            }
            return ca > cb ? 1 : -1;
        }
        if (ca == 0) {
            return 0;
        }
    }
}

int compare_ignore_case(const std::u16string &a, const std::u16string &b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t ca = ascii_lower(a[i]);
        const char16_t cb = ascii_lower(b[i]);
        if (ca != cb) {
            return ca > cb ? 1 : -1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

std::string lowercase_string(std::string text) {
    for (auto &c : text) {
        c = ascii_lower(c);
    }
    return text;
}

std::string uppercase_string(std::string text) {
    for (auto &c : text) {
        c = ascii_upper(c);
    }
    return text;
}

std::u16string lowercase_ucs2_string(std::u16string text) {
    for (auto &c : text) {
        c = ascii_lower(c);
    }
    return text;
}

std::string replace_all(std::string text, const char *from, const char *to) {
    const std::string pattern = from ? from : "";
    const std::string replacement = to ? to : "";
    if (pattern.empty()) {
        return text;
    }
    std::size_t at = text.find(pattern);
    while (at != std::string::npos) {
        text.replace(at, pattern.size(), replacement);
        at = text.find(pattern, at + replacement.size());
    }
    return text;
}

template <>
std::u16string trim_spaces<char16_t>(std::u16string text) {
    // Whole units: a low-byte test would strip U+4E20 and the like from names.
    const auto is_space = [](char16_t c) { return c == u' '; };
    const auto is_cr = [](char16_t c) { return c == u'\r'; };

    std::u16string collapsed;
    collapsed.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_space(text[i]) && i > 0 && is_space(text[i - 1])) {
            continue;
        }
        collapsed.push_back(text[i]);
    }

    std::size_t first = 0;
    while (first < collapsed.size() && (is_space(collapsed[first]) || is_cr(collapsed[first]))) {
        ++first;
    }
    std::size_t last = collapsed.size();
    while (last > first && (is_space(collapsed[last - 1]) || is_cr(collapsed[last - 1]))) {
        --last;
    }
    return collapsed.substr(first, last - first);
}

} // namespace tavrin::common
