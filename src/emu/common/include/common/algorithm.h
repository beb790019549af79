#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

namespace tavrin::common {

// Whether host file names are case-sensitive (they are on Linux).
bool is_platform_case_sensitive();

// Position of the n-th (from 1) occurrence of pattern at or after pos;
// occurrences may overlap. npos when there are fewer than n.
std::size_t find_nth(std::string text, std::string pattern, std::size_t n, std::size_t pos = 0);

// Erases every occurrence of pattern, left to right.
void remove(std::string &text, std::string pattern);

// ASCII-only case folding, as tolower does in the POSIX locale. Answers -1, 0
// or 1; a prefix sorts before the longer text.
int compare_ignore_case(const char *a, const char *b);
int compare_ignore_case(const std::u16string &a, const std::u16string &b);
// The same folding over whole texts, embedded NULs included.
bool equal_ignore_case(std::string_view a, std::string_view b);

std::string lowercase_string(std::string text);
std::string uppercase_string(std::string text);
std::u16string lowercase_ucs2_string(std::u16string text);

template <typename T>
std::string to_string(T value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Inserted text is never searched again.
std::string replace_all(std::string text, const char *from, const char *to);

// Collapses space runs to one space, then trims spaces and carriage returns
// at both ends. Units are compared whole (U+0020, U+000D).
template <typename Ch>
std::basic_string<Ch> trim_spaces(std::basic_string<Ch> text);

template <>
std::u16string trim_spaces<char16_t>(std::u16string text);

} // namespace tavrin::common
