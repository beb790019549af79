/*
 * Converts between epocver values and their names and between drive numbers and letters, and maps
 * protection values to ints. No function keeps state; both name conversions read one table indexed
 * by the enum's value.
 */
#include <common/epocver.h>

#include <cstring>

namespace tavrin {

namespace {
// Indexed by value; 0 and 7 have no name.
constexpr const char *epocver_names[] = {nullptr,     "epocu6",    "epoc6",     "epoc70",  "epoc7",
                                         "epoc80",    "epoc81a",   nullptr,     "epoc81b", "epoc91",
                                         "epoc93fp1", "epoc93fp2", "epoc94",    "epoc95",  "epoc100"};
constexpr s32 epocver_name_count = static_cast<s32>(sizeof(epocver_names) / sizeof(epocver_names[0]));
// Fails the build if an entry is added or dropped without epoc100 moving along, since a name's
// position is its value.
static_assert(epocver_name_count == static_cast<s32>(epocver::epoc100) + 1);
} // namespace

const char *epocver_to_string(epocver v) {
    const auto idx = static_cast<s32>(v);
    if (idx < 0 || idx >= epocver_name_count) {
        return nullptr;
    }
    return epocver_names[idx];
}

// Falls back to epoc94 for null and for text that matches no name; the match is case-sensitive.
epocver string_to_epocver(const char *text) {
    if (!text) {
        return epocver::epoc94;
    }
    if (std::strcmp(text, "epoc93") == 0) {
        return epocver::epoc93fp2;
    }
    for (s32 i = 0; i < epocver_name_count; ++i) {
        if (epocver_names[i] && std::strcmp(text, epocver_names[i]) == 0) {
            return static_cast<epocver>(i);
        }
    }
    return epocver::epoc94;
}

char16_t drive_to_char16(drive_number n) {
    return static_cast<char16_t>(u'A' + static_cast<s32>(n));
}

drive_number char16_to_drive(char16_t c) {
    // tolower of the POSIX locale: ASCII letters only.
    const s32 lower = (c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c;
    return static_cast<drive_number>(lower - u'a');
}

namespace common {

int translate_protection(prot p) {
    // Adding 4 changes nothing (1 and 5 both give 1); 2, 6 and anything above 7 give -1.
    switch (static_cast<u32>(p)) {
    case 0:
    case 4:
        return 0;
    case 1:
    case 5:
        return 1;
    case 3:
    case 7:
        return 3;
    default:
        return -1;
    }
}

} // namespace common
} // namespace tavrin
