#pragma once

#include <cstddef>
#include <string>

namespace tavrin::common {

// Turns a Symbian wildcard pattern ("?" one character, "*" any run) into a
// regular expression that both RE2 and std::regex accept. Instantiated for
// char (UTF-8) and wchar_t.
template <typename T>
std::basic_string<T> wildcard_to_regex_string(const std::basic_string<T> &pattern, bool case_sensitive);

// Whether the whole text matches the pattern.
template <typename T>
bool full_wildcard_match(const std::basic_string<T> &text, const std::basic_string<T> &pattern, bool ignore_case);

// 0 when the whole text matches the pattern, else npos.
template <typename T>
std::size_t wildcard_match(const std::basic_string<T> &text, const std::basic_string<T> &pattern, bool ignore_case);

} // namespace tavrin::common
