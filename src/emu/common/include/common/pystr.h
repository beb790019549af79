/*
 * Wraps an owned standard string of char or char16_t units and adds splitting, trimming, number
 * parsing and file-name cleaning. The constructors are implicit, so a literal can be passed where
 * a separator is expected. Everything works on single code units without decoding, so lengths and
 * positions are not character counts in UTF-8 or UTF-16 text. Results own their storage and do not
 * depend on the source string, which lets calls be chained.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavrin::common {

// A string with scripting-style helpers; every helper returns a new value.
template <typename Ch>
class basic_pystr {
    std::basic_string<Ch> str_;

public:
    using string_type = std::basic_string<Ch>;

    basic_pystr() = default;
    // A null pointer becomes the empty string; otherwise the text ends at the first zero unit. The
    // string and view constructors keep embedded zeros.
    basic_pystr(const Ch *text)
        : str_(text ? text : string_type{}) {}
    basic_pystr(string_type text)
        : str_(std::move(text)) {}
    basic_pystr(std::basic_string_view<Ch> text)
        : str_(text) {}

    const string_type &std_str() const { return str_; }
    // Zero-terminated; the pointer is good only until this object is assigned to or destroyed.
    const Ch *data() const { return str_.c_str(); }
    std::size_t length() const { return str_.length(); }
    bool empty() const { return str_.empty(); }
    Ch operator[](std::size_t i) const { return str_[i]; }

    bool operator==(const basic_pystr &other) const = default;

    // Pieces between separators; empty pieces are dropped.
    std::vector<basic_pystr> split(const basic_pystr &separator) const {
        std::vector<basic_pystr> pieces;
        // An empty separator would be found at every position without advancing start, so the
        // whole text is answered as one piece, or no piece when it is empty.
        if (separator.str_.empty()) {
            if (!str_.empty()) {
                pieces.push_back(*this);
            }
            return pieces;
        }
        std::size_t start = 0;
        // "a,,b," split at "," gives "a" and "b": the second comma is found at start itself, and
        // the last one leaves start equal to the size, where the search fails and the loop ends.
        while (start <= str_.size()) {
            const std::size_t found = str_.find(separator.str_, start);
            const std::size_t end = (found == string_type::npos) ? str_.size() : found;
            if (end > start) {
                pieces.emplace_back(std::basic_string_view<Ch>(str_).substr(start, end - start));
            }
            if (found == string_type::npos) {
                break;
            }
            start = found + separator.str_.size();
        }
        return pieces;
    }

    // Base -1 is 10 unless a 0b/0o/0x prefix says otherwise. The value is
    // gathered in wrapping 32-bit arithmetic, as the guest data expects.
    template <typename I>
    I as_int(I default_value = 0, int base = -1) const {
        static_assert(std::is_integral_v<I>);
        std::basic_string_view<Ch> text(str_);
        if (base == -1) {
            base = 10;
            // More than two units are required, so a bare "0x" stays decimal and fails at the x.
            // The prefix is looked for before the sign: "0x-10" gives -16, while "-0x10" gives the
            // default. With an explicit base no prefix is removed.
            if (text.size() > 2 && text[0] == Ch('0')) {
                const Ch p = text[1];
                if (p == Ch('b') || p == Ch('B')) {
                    base = 2;
                } else if (p == Ch('o') || p == Ch('O')) {
                    base = 8;
                } else if (p == Ch('x') || p == Ch('X')) {
                    base = 16;
                }
                if (base != 10) {
                    text.remove_prefix(2);
                }
            }
        }
        if (text.empty() || base < 2 || base > 36) {
            return default_value;
        }
        bool negative = false;
        if (text[0] == Ch('-')) {
            negative = true;
            text.remove_prefix(1);
            if (text.empty()) {
                return default_value;
            }
        }
        std::uint32_t acc = 0;
        for (const Ch c : text) {
            int digit;
            if (c >= Ch('0') && c <= Ch('9')) {
                digit = static_cast<int>(c - Ch('0'));
            } else if (c >= Ch('a') && c <= Ch('z')) {
                digit = static_cast<int>(c - Ch('a')) + 10;
            } else if (c >= Ch('A') && c <= Ch('Z')) {
                digit = static_cast<int>(c - Ch('A')) + 10;
            } else {
                // One bad unit rejects the whole text, so "12a", "+5" and " 5" all give the
                // default in base 10, never a partial value.
                return default_value;
            }
            if (digit >= base) {
                return default_value;
            }
            acc = acc * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
        }
        // Narrower types keep the low bits and 64-bit ones are zero-extended: "0xFFFFFFFF" is -1
        // as a 32-bit signed value but 4294967295 as a 64-bit one.
        I value = static_cast<I>(acc);
        if (negative) {
            using U = std::make_unsigned_t<I>;
            // Negating in the unsigned type avoids signed overflow at the lowest value, as with
            // "-2147483648" in 32 bits.
            value = static_cast<I>(U(0) - static_cast<U>(value));
        }
        return value;
    }

    // Throws std::out_of_range when pos is beyond the end.
    basic_pystr substr(std::size_t pos, std::size_t n = string_type::npos) const {
        return basic_pystr(str_.substr(pos, n));
    }

    // Only the blank (0x20) counts as space.
    basic_pystr lstrip() const {
        const std::size_t first = str_.find_first_not_of(Ch(' '));
        return first == string_type::npos ? basic_pystr() : basic_pystr(str_.substr(first));
    }

    basic_pystr rstrip() const {
        const std::size_t last = str_.find_last_not_of(Ch(' '));
        return last == string_type::npos ? basic_pystr() : basic_pystr(str_.substr(0, last + 1));
    }

    // Drops the characters host file names may not hold, and carriage returns.
    basic_pystr strip_reserverd() const {
        static constexpr char reserved[] = "<>:\"/\\|?*\r";
        string_type out;
        out.reserve(str_.size());
        for (const Ch c : str_) {
            bool bad = false;
            // The view stops before the array's terminating zero, so a zero unit in the text is
            // not treated as reserved.
            for (const char r : std::string_view(reserved)) {
                if (c == static_cast<Ch>(r)) {
                    bad = true;
                    break;
                }
            }
            if (!bad) {
                out.push_back(c);
            }
        }
        // Different inputs can end up alike ("a:b" and "ab"), and the result may be empty.
        return basic_pystr(std::move(out));
    }
};

using pystr = basic_pystr<char>;
using pystr16 = basic_pystr<char16_t>;

} // namespace tavrin::common
