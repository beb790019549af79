#include <common/cvt.h>
#include <common/wildcard.h>

#include <re2/re2.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tavrin::common {

namespace {

constexpr std::string_view regex_specials = "\\.^$|()[]{}+";

bool needs_escape(std::uint32_t c) {
    return c < 128 && regex_specials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool match_utf8(const std::string &text, const std::string &pattern, bool ignore_case) {
    const std::string expr = wildcard_to_regex_string<char>(pattern, !ignore_case);
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(expr, options);
    if (!re.ok()) {
        // Only a pattern that is not valid UTF-8 gets here; it matches nothing.
        return false;
    }
    return RE2::FullMatch(text, re);
}

// A wide text that is no valid Unicode matches nothing; matching never throws.
std::optional<std::string> wide_to_utf8_for_match(const std::wstring &text) {
    try {
        return wstr_to_utf8(text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

template <typename T>
std::basic_string<T> wildcard_to_regex_string(const std::basic_string<T> &pattern, bool case_sensitive) {
    std::basic_string<T> result;
    result.reserve(pattern.size() * 2 + 4);
    if (!case_sensitive) {
        for (const char c : std::string_view("(?i)")) {
            result.push_back(static_cast<T>(c));
        }
    }
    for (const T ch : pattern) {
        const auto code = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<T>>(ch));
        if (code == '?') {
            result.push_back(static_cast<T>('.'));
        } else if (code == '*') {
            result.push_back(static_cast<T>('.'));
            result.push_back(static_cast<T>('*'));
        } else if (needs_escape(code)) {
            result.push_back(static_cast<T>('\\'));
            result.push_back(ch);
        } else {
            result.push_back(ch);
        }
    }
    return result;
}

template <typename T>
bool full_wildcard_match(const std::basic_string<T> &text, const std::basic_string<T> &pattern, bool ignore_case) {
    if constexpr (std::is_same_v<T, char>) {
        return match_utf8(text, pattern, ignore_case);
    } else {
        const auto text8 = wide_to_utf8_for_match(text);
        const auto pattern8 = wide_to_utf8_for_match(pattern);
        if (!text8 || !pattern8) {
            return false;
        }
        return match_utf8(*text8, *pattern8, ignore_case);
    }
}

template <typename T>
std::size_t wildcard_match(const std::basic_string<T> &text, const std::basic_string<T> &pattern, bool ignore_case) {
    return full_wildcard_match<T>(text, pattern, ignore_case) ? 0 : std::basic_string<T>::npos;
}

template std::string wildcard_to_regex_string<char>(const std::string &, bool);
template std::wstring wildcard_to_regex_string<wchar_t>(const std::wstring &, bool);
template bool full_wildcard_match<char>(const std::string &, const std::string &, bool);
template bool full_wildcard_match<wchar_t>(const std::wstring &, const std::wstring &, bool);
template std::size_t wildcard_match<char>(const std::string &, const std::string &, bool);
template std::size_t wildcard_match<wchar_t>(const std::wstring &, const std::wstring &, bool);

} // namespace tavrin::common
