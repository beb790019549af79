/*
 * Builds the tables that map system call numbers to handlers, one for each table id. A numbering
 * row pairs a number with a handler name, and binding replaces the name with the entry found in
 * the handler map. The Belle FP2 table is not bound from rows of its own but derived from the v10
 * table by renumbering. The finished tables sit in one static array, and the functions at the end
 * return references into it.
 */
#include <kernel/svc/handlers.h>
#include <kernel/svc/tables.h>
#include <kernel/svc_registration.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace tavrin::epoc::svc {

// Maps a v10 call number to its FP2 number, or to nothing when the call is dropped. Numbers below
// 0x11 and those with bit 0x800000 set stay as they are. 0x11 to 0xD5 move up by two, so 0xD5
// becomes 0xD7; 0xD6 and 0xD7 vanish; 0xD8 becomes 0xD9.
std::optional<u32> belle_fp2_number(u32 v10_number) {
    if (v10_number < 0x11 || (v10_number & 0x800000)) {
        return v10_number;
    }
    if (v10_number <= 0xD5) {
        return v10_number + 2;
    }
    if (v10_number == 0xD6 || v10_number == 0xD7) {
        return std::nullopt;
    }
    return v10_number + 1;
}

// Gives the renumbered rows with their handler names unbound. They are built once, and the span
// stays valid because the vector is static.
std::span<const svc_row> belle_fp2_numbering() {
    static const std::vector<svc_row> rows = [] {
        std::vector<svc_row> out;
        for (const svc_row &r : numbering(table_id::v10)) {
            if (const auto n = belle_fp2_number(r.number)) {
                out.push_back({*n, r.handler});
            }
        }
        // Sorting by the new number keeps the result independent of the order of the v10 rows.
        std::sort(out.begin(), out.end(), [](const svc_row &a, const svc_row &b) { return a.number < b.number; });
        return out;
    }();
    return rows;
}

std::string_view table_name(table_id table) {
    switch (table) {
    case table_id::v6:
        return "v6";
    case table_id::v80:
        return "v80";
    case table_id::v81a:
        return "v81a";
    case table_id::v91_diff:
        return "v91_diff";
    case table_id::v93:
        return "v93";
    case table_id::v94:
        return "v94";
    case table_id::v10:
        return "v10";
    case table_id::v10_belle_fp2:
        return "v10_belle_fp2";
    }
    // Reached when the value is none of the listed ids; the caller then gets an empty view.
    return {};
}

namespace {

hle::func_map bind_rows(std::span<const svc_row> rows, const handler_map &handlers) {
    hle::func_map table;
    for (const svc_row &r : rows) {
        const auto it = handlers.find(std::string(r.handler));
        // A row whose name has no handler is left out, so the table has no entry for that number.
        if (it != handlers.end()) {
            table.emplace(r.number, it->second);
        }
    }
    return table;
}

// The FP2 table moves the v10 entries to their new numbers, entries unchanged.
hle::func_map renumber_belle_fp2(const hle::func_map &v10) {
    hle::func_map table;
    for (const auto &[number, entry] : v10) {
        if (const auto n = belle_fp2_number(number)) {
            table.emplace(*n, entry);
        }
    }
    return table;
}

// The array is indexed by the numeric value of table_id, so the ids must stay below the size of
// all_tables.
constexpr std::size_t table_count = std::size(all_tables);

// Built on first use rather than at static initialisation, so that no table
// depends on the order in which the handler files are initialised.
const std::array<hle::func_map, table_count> &tables() {
    static const std::array<hle::func_map, table_count> built = [] {
        std::array<hle::func_map, table_count> t;
        const auto at = [&](table_id id) -> hle::func_map & { return t[static_cast<std::size_t>(id)]; };
        const handler_map &handlers = all_handlers();
        // v10 has to be bound first, since the next line derives the FP2 table from it; the other
        // tables do not depend on one another.
        at(table_id::v10) = bind_table(table_id::v10, handlers);
        at(table_id::v10_belle_fp2) = renumber_belle_fp2(at(table_id::v10));
        for (table_id id : {table_id::v94, table_id::v91_diff, table_id::v93, table_id::v80, table_id::v81a,
                            table_id::v6}) {
            at(id) = bind_table(id, handlers);
        }
        return t;
    }();
    return built;
}

} // namespace

// Binds one table against a given handler map without touching the shared array. For FP2 it binds
// v10 afresh and renumbers the result, whereas tables() reuses its stored v10 table.
hle::func_map bind_table(table_id table, const handler_map &handlers) {
    if (table == table_id::v10_belle_fp2) {
        return renumber_belle_fp2(bind_rows(numbering(table_id::v10), handlers));
    }
    return bind_rows(numbering(table), handlers);
}

const hle::func_map &svc_register_funcs(table_id table) { return tables()[static_cast<std::size_t>(table)]; }

} // namespace tavrin::epoc::svc

namespace tavrin::epoc {

using svc::table_id;

// These wrappers fix the table id, one per name; the first call to one of them builds the whole
// set if nothing has yet.
const hle::func_map &svc_register_funcs_v6() { return svc::svc_register_funcs(table_id::v6); }
const hle::func_map &svc_register_funcs_v80() { return svc::svc_register_funcs(table_id::v80); }
const hle::func_map &svc_register_funcs_v81a() { return svc::svc_register_funcs(table_id::v81a); }
const hle::func_map &svc_register_funcs_v91_diff() { return svc::svc_register_funcs(table_id::v91_diff); }
const hle::func_map &svc_register_funcs_v93() { return svc::svc_register_funcs(table_id::v93); }
const hle::func_map &svc_register_funcs_v94() { return svc::svc_register_funcs(table_id::v94); }
const hle::func_map &svc_register_funcs_v10() { return svc::svc_register_funcs(table_id::v10); }
const hle::func_map &svc_register_funcs_v10_belle_fp2() { return svc::svc_register_funcs(table_id::v10_belle_fp2); }

} // namespace tavrin::epoc
