#pragma once

#include <bridge/ptr.h>
#include <common/types.h>
#include <kernel/kernel.h>
#include <system/epoc/des.h>

#include <array>
#include <cstddef>

namespace tavrin::epoc {

// Where the locale texts live: the value of the locale-language property.
// Each table is an array of guest addresses of NUL-terminated UTF-16 texts.
struct locale_language {
    u32 language = 0;
    u32 date_suffix_table = 0; // 31 entries
    u32 day_table = 0;         // 7
    u32 day_abb_table = 0;     // 7
    u32 month_table = 0;       // 12
    u32 month_abb_table = 0;   // 12
    u32 am_pm_table = 0;       // 2
    u32 reserved = 0;
};

static_assert(sizeof(locale_language) == 32, "the property value is 32 bytes");

// The guest's locale record, copied whole from the locale property.
struct locale {
    std::array<u32, 52> words{};

    static constexpr std::size_t thousands_separator = 9;
    static constexpr std::size_t decimal_separator = 10;
    static constexpr std::size_t first_date_separator = 11; // four words
    static constexpr std::size_t first_time_separator = 15; // four words
};

static_assert(sizeof(locale) == 208, "the guest record is 208 bytes");

// The two properties the locale calls read.
constexpr u32 locale_property_category = 0x101F75B6;
constexpr u32 locale_language_property_key = 0x10208903;
constexpr u32 locale_property_key = 0x10208904;

// Panic reasons of the "USER" category for a locale text index out of range.
constexpr int locale_panic_suffix_am_pm = 69;
constexpr int locale_panic_day_month = 184;

u32 uchar_get_category(kernel_system *kern, char32_t c);
u32 uchar_lowercase(kernel_system *kern, char32_t c);
u32 uchar_uppercase(kernel_system *kern, char32_t c);
u32 uchar_fold(kernel_system *kern, char32_t c);
u32 get_locale_char_set(kernel_system *kern);

int des8_locate_fold(kernel_system *kern, ptr<desc<char>> text, char32_t c);
int des16_locate_fold(kernel_system *kern, ptr<desc<char16_t>> text, char32_t c);
int des8_match(kernel_system *kern, ptr<desc<char>> text, ptr<desc<char>> pattern, int fold);
int des16_match(kernel_system *kern, ptr<desc<char16_t>> text, ptr<desc<char16_t>> pattern, int fold);
// The needle is a guest address: it is read through the bounded copy, never
// through a host pointer checked for its first byte only.
int desc8_find(kernel_system *kern, ptr<desc<char>> text, ptr<const char> needle, int length, bool fold);
int desc16_find(kernel_system *kern, ptr<desc<char16_t>> text, ptr<const char16_t> needle, int length, bool fold);

u32 user_language(kernel_system *kern);
// The shared body of the six locale text calls.
void locale_name_zuv1(kernel_system *kern, int index, ptr<des<char16_t>> out, u32 locale_language::*table, int bound,
                      int panic_reason);
void locale_date_suffix_zuv1(kernel_system *kern, int index, ptr<des<char16_t>> out);
void locale_day_name_zuv1(kernel_system *kern, int index, ptr<des<char16_t>> out);
void locale_day_name_abb_zuv1(kernel_system *kern, int index, ptr<des<char16_t>> out);
void locale_month_name_zuv1(kernel_system *kern, int index, ptr<des<char16_t>> out);
void locale_month_name_abb_zuv1(kernel_system *kern, int index, ptr<des<char16_t>> out);
void locale_am_pm_zuv1(kernel_system *kern, int index, ptr<des<char16_t>> out);
void locale_refresh(kernel_system *kern, ptr<locale> record);

} // namespace tavrin::epoc
