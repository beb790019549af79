/*
 * Serves guest requests for locale names and for the locale record out of two kernel properties.
 * Thin wrappers choose a member of locale_language, an entry count and a panic reason, and one
 * shared routine checks the index, copies the property, follows a guest table to a text and
 * assigns that text to the caller's descriptor. A bad index panics the current thread; the other
 * early exits of that routine return silently, before the descriptor is written.
 */
#include <kernel/svc/call_support.h>
#include <kernel/svc/process_calls.h>
#include <kernel/svc/user_library_calls.h>

#include <bridge/guest_copy.h>

#include <common/log.h>

#include <kernel/process.h>
#include <kernel/property.h>
#include <kernel/thread.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::epoc {

namespace {

constexpr u64 text_piece = 0x1000;

// The value of a locale property when it has exactly the expected size.
std::optional<std::vector<u8>> property_value(kernel_system *kern, u32 key, std::size_t size) {
    service::property *prop = service::get_prop(kern, static_cast<s32>(locale_property_category), static_cast<s32>(key));
    if (!prop) {
        return std::nullopt;
    }
    std::vector<u8> value = prop->get_bin();
    // The callers copy the value as a whole struct, so a shorter or longer one is refused and
    // never partly used.
    if (value.size() != size) {
        return std::nullopt;
    }
    return value;
}

enum class text_read { ok, unreadable, too_long };

// A NUL-terminated UTF-16 text of at most `limit` units, read through the
// bounded copy a piece at a time so that it stops at the first NUL even when
// an unmapped page follows it.
text_read read_text(kernel::process *pr, u64 at, u64 limit, std::u16string &text) {
    text.clear();
    std::vector<char16_t> piece;
    while (true) {
        // One unit beyond the limit is allowed for the NUL, so a text of exactly limit units still
        // succeeds, and with a limit of 0 an empty text does too.
        const u64 room = limit + 1 - text.size();
        // Units left before the page ends: at 0x1FFC this gives 2. At 0x1FFF the division gives 0,
        // which is raised to 1 so that the loop still advances.
        const u64 to_page_end = std::max<u64>(((at | (text_piece - 1)) + 1 - at) / 2, 1);
        const u64 n = std::min(room, to_page_end);
        if (at + n * 2 > detail::guest_address_end) {
            return text_read::unreadable;
        }
        piece.resize(static_cast<std::size_t>(n));
        u64 got = n;
        if (!hle::read_guest(pr, static_cast<address>(at), piece.data(), static_cast<std::size_t>(n * 2))) {
            // Part of the piece is unmapped: take the units up to the fault.
            got = 0;
            while (got < n && hle::read_guest(pr, static_cast<address>(at + got * 2), &piece[got], 2)) {
                got++;
            }
        }
        for (u64 i = 0; i < got; i++) {
            if (piece[i] == u'\0') {
                return text_read::ok;
            }
            // The text is already full and this unit is not NUL, so it cannot fit.
            if (text.size() == limit) {
                return text_read::too_long;
            }
            text.push_back(piece[i]);
        }
        // The units before the fault held no NUL, so the text has no end that can be reached.
        if (got < n) {
            return text_read::unreadable;
        }
        at += n * 2;
    }
}

} // namespace

void locale_name_zuv1(kernel_system *kern, int index, ptr<des<char16_t>> out, u32 locale_language::*table, int bound,
                      int panic_reason) {
    if (index < 0 || index >= bound) {
        if (kernel::thread *thr = kern->crr_thread()) {
            thr->kill(kernel::entity_exit_type::panic, u"USER", panic_reason);
        }
        return;
    }
    const auto value = property_value(kern, locale_language_property_key, sizeof(locale_language));
    if (!value) {
        return;
    }
    kernel::process *pr = kern->crr_process();
    const auto h = detail::read_header(pr, out.ptr_address);
    if (!h) {
        return;
    }
    locale_language lang;
    std::memcpy(&lang, value->data(), sizeof(lang));
    const u32 table_at = lang.*table;
    if (table_at == 0) {
        return;
    }
    // Computed in 64 bits so that a table near the top of the address space cannot wrap round to a
    // low address. Index 3 of a table at 0x1000 is read from 0x100C.
    const u64 entry_at = u64{table_at} + u64{static_cast<u32>(index)} * 4;
    if (entry_at + 4 > detail::guest_address_end) {
        return;
    }
    const auto entry = hle::read_guest_value<u32>(pr, static_cast<address>(entry_at));
    if (!entry || *entry == 0) {
        return;
    }
    const bool modifiable = h->kind == des_type::ptr || h->kind == des_type::buf || h->kind == des_type::ptr_to_buf;
    // Only a modifiable descriptor has room; no length can pass 24 bits.
    const u64 limit = modifiable ? std::min<u64>(h->max_length, detail::des_length_mask) : 0;
    std::u16string text;
    // The whole text is read before the descriptor is written, so one that is too long is dropped
    // and not cut short.
    if (read_text(pr, *entry, limit, text) != text_read::ok) {
        return;
    }
    svc::assign_des(pr, out.ptr_address, text);
}

void locale_date_suffix_zuv1(kernel_system *kern, int index, ptr<des<char16_t>> out) {
    locale_name_zuv1(kern, index, out, &locale_language::date_suffix_table, 31, locale_panic_suffix_am_pm);
}

void locale_day_name_zuv1(kernel_system *kern, int index, ptr<des<char16_t>> out) {
    locale_name_zuv1(kern, index, out, &locale_language::day_table, 7, locale_panic_day_month);
}

void locale_day_name_abb_zuv1(kernel_system *kern, int index, ptr<des<char16_t>> out) {
    locale_name_zuv1(kern, index, out, &locale_language::day_abb_table, 7, locale_panic_day_month);
}

void locale_month_name_zuv1(kernel_system *kern, int index, ptr<des<char16_t>> out) {
    locale_name_zuv1(kern, index, out, &locale_language::month_table, 12, locale_panic_day_month);
}

void locale_month_name_abb_zuv1(kernel_system *kern, int index, ptr<des<char16_t>> out) {
    locale_name_zuv1(kern, index, out, &locale_language::month_abb_table, 12, locale_panic_day_month);
}

void locale_am_pm_zuv1(kernel_system *kern, int index, ptr<des<char16_t>> out) {
    locale_name_zuv1(kern, index, out, &locale_language::am_pm_table, 2, locale_panic_suffix_am_pm);
}

void locale_refresh(kernel_system *kern, ptr<locale> record) {
    // This separate lookup only tells a missing property from one of the wrong size in the log,
    // since property_value gives the same empty result for both.
    if (!service::get_prop(kern, static_cast<s32>(locale_property_category), static_cast<s32>(locale_property_key))) {
        LOG_ERROR(kernel, "Locale property not available (not found)!");
        return;
    }
    const auto value = property_value(kern, locale_property_key, sizeof(locale));
    if (!value) {
        LOG_ERROR(kernel, "Locale property not available (data get failed)!");
        return;
    }
    hle::write_guest(kern->crr_process(), record.ptr_address, value->data(), value->size());
}

} // namespace tavrin::epoc
