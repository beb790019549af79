#pragma once

#include <string>

namespace tavrin::common {

// UTF-16 to UTF-8. An unpaired surrogate is written as its own three-byte
// sequence (as WTF-8 does) so guest names that differ in one stay distinct;
// utf8_to_ucs2 reads it back. Never throws on any UTF-16 input.
std::string ucs2_to_utf8(const std::u16string &text);

// UTF-8 to UTF-16; also accepts the surrogate sequences ucs2_to_utf8 writes.
// Throws std::range_error on malformed input.
std::u16string utf8_to_ucs2(const std::string &text);

// Wide strings hold UTF-32 code points. These throw std::range_error on
// malformed input or on a surrogate code point.
std::wstring ucs2_to_wstr(const std::u16string &text);
std::wstring utf8_to_wstr(const std::string &text);
std::string wstr_to_utf8(const std::wstring &text);

} // namespace tavrin::common
