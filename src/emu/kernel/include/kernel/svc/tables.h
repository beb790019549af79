#pragma once

#include <kernel/import_func.h>
#include <kernel/svc/handlers.h>

#include <common/types.h>

#include <optional>
#include <span>
#include <string_view>

namespace tavrin::epoc::svc {

// The executive-call numberings, one per family of OS releases.
enum class table_id {
    v6,            // epoc6, epoc70
    v80,           // epoc7, epoc80
    v81a,          // epoc81a
    v91_diff,      // epoc91's entries that differ from v93
    v93,           // epoc93fp1, epoc93fp2 (and epoc91 under v91_diff)
    v94,           // epoc94
    v10,           // epoc95, epoc100
    v10_belle_fp2, // v10 renumbered, for ROMs that use it
};

inline constexpr table_id all_tables[] = {table_id::v6,       table_id::v80, table_id::v81a,
                                          table_id::v91_diff, table_id::v93, table_id::v94,
                                          table_id::v10,      table_id::v10_belle_fp2};

// One number of a table and the name of the handler that answers it.
struct svc_row {
    u32 number;
    std::string_view handler;
};

// Every row of a table, ordered by number, whether or not its handler exists.
std::span<const svc_row> numbering(table_id table);

// The Belle FP2 number of a v10 number; none for the two numbers it drops.
std::optional<u32> belle_fp2_number(u32 v10_number);

// The v10 rows under their FP2 numbers, ordered by number.
std::span<const svc_row> belle_fp2_numbering();

// "v6", "v80", ... "v10_belle_fp2".
std::string_view table_name(table_id table);

// The table's rows bound to the handlers of that map, by number; rows whose
// handler is missing are left out. FP2 is the bound v10 table renumbered.
hle::func_map bind_table(table_id table, const handler_map &handlers);

// bind_table over all_handlers(), made once.
const hle::func_map &svc_register_funcs(table_id table);

} // namespace tavrin::epoc::svc
