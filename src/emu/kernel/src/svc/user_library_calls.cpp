/*
 * Serves the guest calls for character properties, folded character search, wildcard matching and
 * wildcard find, on 8-bit and 16-bit text. Text is copied out of guest memory before any work is
 * done on it. Match and find then turn code units into characters, whereas locate compares unit by
 * unit. Find keeps the unit offset of each character, so that a place found among characters can
 * be reported in the guest's own units. Case rules come from the host's global locale, fetched
 * anew by each call that needs it.
 */
#include <kernel/svc/call_support.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/user_library_calls.h>

#include <bridge/bridge.h>
#include <bridge/guest_copy.h>

#include <common/wildcard.h>

#include <kernel/process.h>

#include <system/epoc/unicode.h>

#include <algorithm>
#include <functional>
#include <locale>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tavrin::epoc {

namespace {

// The host locale: the standard library's global one, as a default-constructed
// locale takes it.
std::locale host_locale() { return std::locale(); }

using svc::read_units;

// Characters of a text with where each starts, in the text's own units.
// 8-bit text is one character per byte; 16-bit text joins surrogate pairs,
// and a lone surrogate stays a character of its own.
struct char_run {
    // Both vectors have the same length: entry i of the offsets tells where entry i of the
    // characters starts.
    std::vector<char32_t> chars;
    std::vector<u32> offsets;
};

char_run characters_of(const std::string &bytes) {
    char_run run;
    run.chars.reserve(bytes.size());
    run.offsets.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i++) {
        // The cast to unsigned char matters where char is signed: byte 0xE9 must become 0xE9 and
        // not 0xFFFFFFE9.
        run.chars.push_back(static_cast<unsigned char>(bytes[i]));
        run.offsets.push_back(static_cast<u32>(i));
    }
    return run;
}

char_run characters_of(const std::u16string &units) {
    char_run run;
    run.chars.reserve(units.size());
    run.offsets.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); i++) {
        const char32_t unit = units[i];
        // Stored before the pair test, so a joined pair gets the offset of its first half.
        run.offsets.push_back(static_cast<u32>(i));
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Each half gives ten bits. For 0xD83D 0xDE00 that is 0x10000 + (0x3D << 10) + 0x200,
            // which is 0x1F600.
            run.chars.push_back(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            // Steps over the second half, which would otherwise be added again as a lone
            // surrogate.
            i++;
        } else {
            run.chars.push_back(unit);
        }
    }
    return run;
}

// The matcher works on Unicode text; a lone surrogate, which has no UTF-8
// form, goes in as the replacement character so the rest still matches.
std::wstring matcher_text(const char_run &run) {
    std::wstring text;
    text.reserve(run.chars.size());
    for (const char32_t c : run.chars) {
        text.push_back(static_cast<wchar_t>((c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c));
    }
    return text;
}

// Finds the first unit that equals the wanted character once both are folded, and returns its
// index in units. Surrogate pairs are not joined here, so the halves of a pair are compared one at
// a time.
template <typename T>
int locate_fold_impl(kernel_system *kern, address header, char32_t c) {
    kernel::process *pr = kern->crr_process();
    const auto h = detail::read_header(pr, header);
    if (!h) {
        return error::bad_descriptor;
    }
    // Empty text is answered before its characters are read, so their address does not matter in
    // that case.
    if (h->length == 0) {
        return error::not_found;
    }
    const auto units = read_units<T>(pr, h->chars, h->length);
    if (!units) {
        return error::bad_descriptor;
    }
    // One locale object serves the whole search, so the wanted character and the text are folded
    // by the same rules.
    const std::locale loc = host_locale();
    const char32_t wanted = fold_uchar(c, loc);
    for (std::size_t i = 0; i < units->size(); i++) {
        // Going through the unsigned type keeps 8-bit units above 0x7F from being sign-extended.
        const char32_t unit = static_cast<std::make_unsigned_t<T>>((*units)[i]);
        if (fold_uchar(unit, loc) == wanted) {
            return static_cast<int>(i);
        }
    }
    return error::not_found;
}

// Tells whether the text matches the pattern, not where, so the offsets from characters_of go
// unused. Both descriptors must be readable, or the result is bad_descriptor.
template <typename T>
int match_impl(kernel_system *kern, address text, address pattern, int fold) {
    kernel::process *pr = kern->crr_process();
    const auto text_units = svc::read_des<T>(pr, text);
    const auto pattern_units = svc::read_des<T>(pr, pattern);
    if (!text_units || !pattern_units) {
        return error::bad_descriptor;
    }
    const std::wstring t = matcher_text(characters_of(*text_units));
    const std::wstring p = matcher_text(characters_of(*pattern_units));
    // The matcher's 0 stands for a match and is passed on as success; other results become
    // not_found.
    return common::wildcard_match<wchar_t>(t, p, fold != 0) == 0 ? 0 : error::not_found;
}

// The leftmost place in `text` at or after `from` where `segment` matches,
// "?" standing for any one character; npos when none.
std::size_t find_segment(const std::vector<char32_t> &text, const std::vector<char32_t> &segment, std::size_t from) {
    // The first test guards the subtraction in the second, which is unsigned and would wrap if
    // from lay past the end.
    if (from > text.size() || segment.size() > text.size() - from) {
        return std::string::npos;
    }
    // An empty piece fits where the search stands. Pieces like this come from a leading, trailing
    // or doubled "*".
    if (segment.empty()) {
        return from;
    }
    // A piece without "?" is plain text and can go to the library's searcher, which compares for
    // equality and knows no wildcard.
    if (std::find(segment.begin(), segment.end(), U'?') == segment.end()) {
        const std::boyer_moore_horspool_searcher searcher(segment.begin(), segment.end());
        const auto found = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), searcher);
        return found == text.end() ? std::string::npos : static_cast<std::size_t>(found - text.begin());
    }
    // Last start at which the piece still fits: 10 characters and a piece of 3 give 7. The length
    // check at the top keeps this from wrapping.
    const std::size_t last = text.size() - segment.size();
    for (std::size_t at = from; at <= last; at++) {
        bool same = true;
        for (std::size_t k = 0; k < segment.size(); k++) {
            if (segment[k] != U'?' && segment[k] != text[at + k]) {
                same = false;
                break;
            }
        }
        if (same) {
            return at;
        }
    }
    return std::string::npos;
}

// Leftmost start of a wildcard needle anywhere in the text. The needle's
// pieces between "*" are placed leftmost one after the other: a later start
// for the first piece only narrows what the rest may use.
std::size_t find_wildcard(const std::vector<char32_t> &text, const std::vector<char32_t> &needle) {
    // The list starts with one empty piece, so segments[0] exists even for a needle that begins
    // with "*"; the match then starts at 0.
    std::vector<std::vector<char32_t>> segments(1);
    for (const char32_t c : needle) {
        if (c == U'*') {
            segments.emplace_back();
        } else {
            segments.back().push_back(c);
        }
    }
    const std::size_t start = find_segment(text, segments[0], 0);
    if (start == std::string::npos) {
        return std::string::npos;
    }
    std::size_t end = start + segments[0].size();
    for (std::size_t i = 1; i < segments.size(); i++) {
        // The search resumes where the previous piece ended, so pieces cannot overlap: "ab*b" does
        // not match "ab".
        const std::size_t at = find_segment(text, segments[i], end);
        if (at == std::string::npos) {
            return std::string::npos;
        }
        end = at + segments[i].size();
    }
    return start;
}

// Finds a wildcard needle in a descriptor's text and returns the unit offset of the match. The
// needle is a bare address with a length in units, not a descriptor, so it is checked apart from
// the text and fails with error::argument.
template <typename T>
int find_impl(kernel_system *kern, address text, address needle, int length, bool fold) {
    if (length < 0) {
        return error::argument;
    }
    // A needle of length 0 is answered as not found before guest memory is read.
    if (length == 0) {
        return error::not_found;
    }
    kernel::process *pr = kern->crr_process();
    const auto text_units = svc::read_des<T>(pr, text);
    if (!text_units) {
        return error::bad_descriptor;
    }
    const auto needle_units = needle ? read_units<T>(pr, needle, static_cast<u64>(length)) : std::nullopt;
    if (!needle_units) {
        return error::argument;
    }
    char_run haystack = characters_of(*text_units);
    char_run wanted = characters_of(*needle_units);
    if (fold) {
        // Folding never turns a character into a wildcard.
        const std::locale loc = host_locale();
        for (char32_t &c : haystack.chars) {
            c = fold_uchar(c, loc);
        }
        for (char32_t &c : wanted.chars) {
            // The wildcards are left as they are, because find_wildcard must still recognise them
            // after folding.
            if (c != U'?' && c != U'*') {
                c = fold_uchar(c, loc);
            }
        }
    }
    const std::size_t at = find_wildcard(haystack.chars, wanted.chars);
    if (at == std::string::npos) {
        return error::not_found;
    }
    // Turns the character index into a unit offset: after one surrogate pair, character 1 starts
    // at unit 2. The other branch covers empty text with a needle such as "*", where the match is
    // at 0 and there is no offset to look up.
    return at < haystack.offsets.size() ? static_cast<int>(haystack.offsets[at]) : static_cast<int>(text_units->size());
}

} // namespace

// The locale is fetched on each call, here and in the three calls below, so a change of the global
// locale takes effect from the next call.
u32 uchar_get_category(kernel_system *, char32_t c) {
    return static_cast<u32>(get_uchar_category(c, host_locale()));
}

u32 uchar_lowercase(kernel_system *, char32_t c) {
    return static_cast<u32>(lowercase_uchar(c, host_locale()));
}

u32 uchar_uppercase(kernel_system *, char32_t c) {
    return static_cast<u32>(uppercase_uchar(c, host_locale()));
}

u32 uchar_fold(kernel_system *, char32_t c) {
    return static_cast<u32>(fold_uchar(c, host_locale()));
}

// Passes on the kernel's pointer value as it is; nothing is read or copied here.
u32 get_locale_char_set(kernel_system *kern) {
    return kern->get_global_user_data_pointer();
}

// The character type chosen here fixes how the text is read; the 8-bit and 16-bit calls otherwise
// share one implementation.
int des8_locate_fold(kernel_system *kern, ptr<desc<char>> text, char32_t c) {
    return locate_fold_impl<char>(kern, text.ptr_address, c);
}

int des16_locate_fold(kernel_system *kern, ptr<desc<char16_t>> text, char32_t c) {
    return locate_fold_impl<char16_t>(kern, text.ptr_address, c);
}

int des8_match(kernel_system *kern, ptr<desc<char>> text, ptr<desc<char>> pattern, int fold) {
    return match_impl<char>(kern, text.ptr_address, pattern.ptr_address, fold);
}

int des16_match(kernel_system *kern, ptr<desc<char16_t>> text, ptr<desc<char16_t>> pattern, int fold) {
    return match_impl<char16_t>(kern, text.ptr_address, pattern.ptr_address, fold);
}

// The length counts units of the needle's own type, bytes here and 16-bit units in desc16_find.
int desc8_find(kernel_system *kern, ptr<desc<char>> text, ptr<const char> needle, int length, bool fold) {
    return find_impl<char>(kern, text.ptr_address, needle.ptr_address, length, fold);
}

int desc16_find(kernel_system *kern, ptr<desc<char16_t>> text, ptr<const char16_t> needle, int length, bool fold) {
    return find_impl<char16_t>(kern, text.ptr_address, needle.ptr_address, length, fold);
}

u32 user_language(kernel_system *kern) {
    return static_cast<u32>(kern->get_current_language());
}

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

// Makes the function name and its key in the handler map from one token, so the two cannot drift
// apart. Renaming a function therefore renames its key, and the numbering rows must follow.
#define TAVRIN_ADD_HANDLER(name) add_handler<&epoc::name>(handlers, #name)

void add_user_library_handlers(handler_map &handlers) {
    TAVRIN_ADD_HANDLER(uchar_get_category);
    TAVRIN_ADD_HANDLER(uchar_lowercase);
    TAVRIN_ADD_HANDLER(uchar_uppercase);
    TAVRIN_ADD_HANDLER(uchar_fold);
    TAVRIN_ADD_HANDLER(get_locale_char_set);
    TAVRIN_ADD_HANDLER(des8_locate_fold);
    TAVRIN_ADD_HANDLER(des16_locate_fold);
    TAVRIN_ADD_HANDLER(des8_match);
    TAVRIN_ADD_HANDLER(des16_match);
    TAVRIN_ADD_HANDLER(desc8_find);
    TAVRIN_ADD_HANDLER(desc16_find);
    TAVRIN_ADD_HANDLER(user_language);
    TAVRIN_ADD_HANDLER(locale_date_suffix_zuv1);
    TAVRIN_ADD_HANDLER(locale_day_name_zuv1);
    TAVRIN_ADD_HANDLER(locale_day_name_abb_zuv1);
    TAVRIN_ADD_HANDLER(locale_month_name_zuv1);
    TAVRIN_ADD_HANDLER(locale_month_name_abb_zuv1);
    TAVRIN_ADD_HANDLER(locale_am_pm_zuv1);
    TAVRIN_ADD_HANDLER(locale_refresh);
}

#undef TAVRIN_ADD_HANDLER

} // namespace tavrin::epoc::svc
