#include <common/cvt.h>

#include <stdexcept>

namespace tavrin::common {

namespace {

constexpr bool is_high_surrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}

constexpr bool is_low_surrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

constexpr bool is_surrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDFFF;
}

void append_utf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void append_utf16(std::u16string &out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

[[noreturn]] void malformed(const char *what) {
    throw std::range_error(what);
}

// Reads one UTF-8 sequence at pos and moves pos past it. Surrogate code
// points (three-byte forms ED A0..BF xx) are returned as they are; callers
// decide whether they accept them.
char32_t decode_utf8(const std::string &text, std::size_t &pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        pos++;
        return lead;
    }
    std::size_t length;
    char32_t cp;
    char32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        malformed("invalid UTF-8 lead byte");
    }
    if (text.size() - pos < length) {
        malformed("truncated UTF-8 sequence");
    }
    for (std::size_t i = 1; i < length; i++) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) {
            malformed("invalid UTF-8 continuation byte");
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum) {
        malformed("overlong UTF-8 sequence");
    }
    if (cp > 0x10FFFF) {
        malformed("code point beyond U+10FFFF");
    }
    pos += length;
    return cp;
}

} // namespace

std::string ucs2_to_utf8(const std::u16string &text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); i++) {
        char32_t unit = text[i];
        if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            const char32_t low = text[++i];
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else {
            // A lone surrogate keeps its value as a three-byte sequence.
            append_utf8(out, unit);
        }
    }
    return out;
}

std::u16string utf8_to_ucs2(const std::string &text) {
    std::u16string out;
    out.reserve(text.size());
    bool last_was_high_surrogate = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = decode_utf8(text, pos);
        // An encoded high surrogate followed by an encoded low one is a pair
        // written the wrong way: ucs2_to_utf8 never writes it, and taking it
        // would give two UTF-8 texts the same UTF-16 text.
        if (last_was_high_surrogate && is_low_surrogate(cp)) {
            malformed("surrogate pair encoded as two UTF-8 sequences");
        }
        last_was_high_surrogate = is_high_surrogate(cp);
        append_utf16(out, cp);
    }
    return out;
}

std::wstring ucs2_to_wstr(const std::u16string &text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); i++) {
        const char32_t unit = text[i];
        if (is_high_surrogate(unit)) {
            if (i + 1 >= text.size() || !is_low_surrogate(text[i + 1])) {
                malformed("unpaired high surrogate");
            }
            const char32_t low = text[++i];
            out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        } else if (is_low_surrogate(unit)) {
            malformed("unpaired low surrogate");
        } else {
            out.push_back(static_cast<wchar_t>(unit));
        }
    }
    return out;
}

std::wstring utf8_to_wstr(const std::string &text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = decode_utf8(text, pos);
        if (is_surrogate(cp)) {
            malformed("surrogate code point in UTF-8");
        }
        out.push_back(static_cast<wchar_t>(cp));
    }
    return out;
}

std::string wstr_to_utf8(const std::wstring &text) {
    static_assert(sizeof(wchar_t) == 4, "wide strings are taken as UTF-32");
    std::string out;
    out.reserve(text.size());
    for (const wchar_t c : text) {
        const auto cp = static_cast<char32_t>(c);
        if (cp > 0x10FFFF || is_surrogate(cp)) {
            malformed("invalid code point in wide string");
        }
        append_utf8(out, cp);
    }
    return out;
}

} // namespace tavrin::common
