// The installed executive-call maps against the checked-in numbering list:
// the tables' own rows, what each OS version installs as handlers land, the
// 9.1 differences and the Belle FP2 renumbering.
#include "libmanager_world.h"

#include <kernel/svc/handlers.h>
#include <kernel/svc/tables.h>
#include <kernel/svc_registration.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace tavrin;
using namespace tavrin::kernel;
using namespace tavrin::kernel::test;
using tavrin::epoc::svc::table_id;

namespace {

using pair_set = std::set<std::pair<u32, std::string>>;

// table name -> (number, handler) rows of tests/fixtures/svc_numbers.csv.
const std::map<std::string, pair_set> &csv_rows() {
    // The file is read once, on first use, and shared by all tests. A missing file records a
    // failure and leaves the map empty, so later comparisons fail as well instead of crashing.
    static const std::map<std::string, pair_set> rows = [] {
        std::map<std::string, pair_set> out;
        std::ifstream in(std::string(TAVRIN_SOURCE_ROOT) + "tests/fixtures/svc_numbers.csv");
        EXPECT_TRUE(in.good()) << "numbering list missing";
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::stringstream s(line);
            std::string table, number, handler;
            std::getline(s, table, ',');
            std::getline(s, number, ',');
            std::getline(s, handler, ',');
            if (!table.empty()) {
                // Numbers are parsed as hexadecimal, with or without a 0x prefix, and text that is
                // no number makes stoul throw. Identical rows collapse in the set, which is why a
                // test that cares about duplicates has to count rows separately.
                out[table].emplace(static_cast<u32>(std::stoul(number, nullptr, 16)), handler);
            }
        }
        return out;
    }();
    return rows;
}

// A table the list does not name yields one shared empty set. It is static because the function
// returns a reference, and the caller then sees a mismatch rather than an exception.
const pair_set &csv(table_id t) {
    static const pair_set none;
    const auto it = csv_rows().find(std::string(epoc::svc::table_name(t)));
    return it == csv_rows().end() ? none : it->second;
}

// Keeps only what the list can be compared with: the number and the handler name of each entry.
pair_set dump(const hle::func_map &m) {
    pair_set out;
    for (const auto &[n, e] : m) {
        out.emplace(n, e.name);
    }
    return out;
}

// What installing the listed tables in order must give, from the list alone:
// every row whose number is still free.
pair_set expected_install(std::initializer_list<table_id> order) {
    std::map<u32, std::string> m;
    for (table_id t : order) {
        for (const auto &[n, name] : csv(t)) {
            m.emplace(n, name);
        }
    }
    return {m.begin(), m.end()};
}

// Compares sets of rows, which would hide a row written twice, so the row count and the uniqueness
// of each number are checked as well. The sizes are fixed here by hand, and adding or removing a
// row means changing both the list and this map. A new table without a size makes at() throw.
TEST(svc_tables, numbering_data_matches_the_list) {
    const std::map<table_id, std::size_t> sizes = {
        {table_id::v6, 118},  {table_id::v80, 127}, {table_id::v81a, 130}, {table_id::v91_diff, 4},
        {table_id::v93, 176}, {table_id::v94, 175}, {table_id::v10, 184},  {table_id::v10_belle_fp2, 184}};
    for (table_id t : epoc::svc::all_tables) {
        SCOPED_TRACE(std::string(epoc::svc::table_name(t)));
        const auto rows = epoc::svc::numbering(t);
        pair_set ours;
        std::set<u32> numbers;
        for (const auto &r : rows) {
            ours.emplace(r.number, std::string(r.handler));
            EXPECT_TRUE(numbers.insert(r.number).second) << "number twice: 0x" << std::hex << r.number;
        }
        EXPECT_EQ(rows.size(), sizes.at(t));
        EXPECT_EQ(ours, csv(t));
        EXPECT_FALSE(numbers.contains(0xFF)) << "0xFF is served by the entry itself";
    }
}

TEST(svc_tables, belle_fp2_renumbering_rule) {
    struct move {
        u32 v10;
        std::optional<u32> fp2;
    };
    // The samples sit on the edges of the rule. Numbers up to 0x10 stay, 0x11 to 0xD5 move up by
    // two, 0xD6 and 0xD7 have no FP2 number, and 0xD8 to 0x10D move up by one. The samples from
    // 0x800000 upwards keep their numbers. Since 0xD5 goes to 0xD7 and 0xD8 goes to 0xD9, nothing
    // lands on 0xD8.
    for (const move m : {move{0x0, 0x0}, move{0x10, 0x10}, move{0x11, 0x13}, move{0x3F, 0x41}, move{0x87, 0x89},
                         move{0xD5, 0xD7}, move{0xD6, std::nullopt}, move{0xD7, std::nullopt}, move{0xD8, 0xD9},
                         move{0x10D, 0x10E}, move{0x800000, 0x800000}, move{0x800016, 0x800016},
                         move{0xC10000, 0xC10000}, move{0xC10001, 0xC10001}}) {
        EXPECT_EQ(epoc::svc::belle_fp2_number(m.v10), m.fp2) << std::hex << m.v10;
    }
    // Nothing of the 9.5/10 rows is dropped or collides; 0x11, 0x12 and 0xD8 are free.
    const auto fp2 = epoc::svc::belle_fp2_numbering();
    std::set<u32> numbers;
    for (const auto &r : fp2) {
        numbers.insert(r.number);
    }
    // Equal counts prove two things at once: a collision or a dropped row would each leave fewer
    // distinct numbers than v10 has rows.
    EXPECT_EQ(numbers.size(), epoc::svc::numbering(table_id::v10).size());
    for (u32 free : {0x11u, 0x12u, 0xD8u}) {
        EXPECT_FALSE(numbers.contains(free)) << std::hex << free;
    }
}

// Every handler the handler files provide must be named somewhere in the
// list, or it could never be reached: a misspelt name shows up here.
TEST(svc_tables, every_handler_has_a_number) {
    std::set<std::string> named;
    for (const auto &[table, rows] : csv_rows()) {
        for (const auto &[n, name] : rows) {
            named.insert(name);
        }
    }
    for (const auto &[name, entry] : epoc::svc::all_handlers()) {
        EXPECT_TRUE(named.contains(name)) << name;
        EXPECT_EQ(entry.name, name) << "an entry logs its handler's name";
        EXPECT_TRUE(static_cast<bool>(entry.func)) << name;
    }
}

// With every handler present, each table binds all of its rows, and each
// number runs the entry of its handler.
TEST(svc_tables, full_handler_set_binds_every_row) {
    // Counts runs per handler name. The stub entries hold a reference to this map, so it is
    // declared before them and outlives them.
    std::map<std::string, int> runs;
    epoc::svc::handler_map handlers;
    for (const auto &[table, rows] : csv_rows()) {
        if (table.starts_with("exec_")) {
            continue;
        }
        for (const auto &[n, name] : rows) {
            // Each stub carries its own copy of the name and ignores its arguments, which is what
            // allows the null calls further down. A name that occurs in several tables keeps its
            // first stub, and the count is per name, so sharing it changes nothing.
            handlers.emplace(name, hle::epoc_import_func{[&runs, name = name](kernel_system *, process *,
                                                                              arm::core *) { runs[name]++; },
                                                         name});
        }
    }
    std::map<table_id, hle::func_map> bound;
    for (table_id t : epoc::svc::all_tables) {
        SCOPED_TRACE(std::string(epoc::svc::table_name(t)));
        bound[t] = epoc::svc::bind_table(t, handlers);
        EXPECT_EQ(dump(bound[t]), csv(t));
    }
    struct call {
        table_id table;
        u32 number;
        const char *name;
    };
    // Samples that tie a number to the handler that really runs, not just to its name. On FP2,
    // "after" answers at 0x41 and 0x89, which are 0x3F and 0x87 moved up by two, and 0x80 and 0x81
    // both reach server_create.
    for (const call c : {call{table_id::v10, 0x11, "mutex_wait_ver2"}, call{table_id::v10_belle_fp2, 0x13,
                                                                            "mutex_wait_ver2"},
                         call{table_id::v10_belle_fp2, 0x41, "after"}, call{table_id::v10_belle_fp2, 0x89, "after"},
                         call{table_id::v10_belle_fp2, 0x80, "server_create"},
                         call{table_id::v10_belle_fp2, 0x81, "server_create"},
                         call{table_id::v10_belle_fp2, 0x10E, "library_load_prepare"},
                         call{table_id::v93, 0x11, "mutex_wait"}, call{table_id::v6, 0xC20000,
                                                                       "restore_thread_exception_state"},
                         call{table_id::v81a, 0xC00076, "the_executor_zuv1"}}) {
        SCOPED_TRACE(c.name);
        const auto &t = bound[c.table];
        ASSERT_TRUE(t.contains(c.number)) << std::hex << c.number;
        // The count is read just before the call because several samples share a handler, so only
        // the difference says anything.
        const int before = runs[c.name];
        t.at(c.number).func(nullptr, nullptr, nullptr);
        EXPECT_EQ(runs[c.name], before + 1);
    }
    for (u32 free : {0x11u, 0x12u, 0xD8u}) {
        EXPECT_FALSE(bound[table_id::v10_belle_fp2].contains(free)) << std::hex << free;
    }
    EXPECT_FALSE(bound[table_id::v80].contains(0xC0000C));
    // The 9.1 map: the differences, then the 9.3 rows on free numbers.
    hle::func_map v91 = bound[table_id::v91_diff];
    // insert skips numbers that are already present, so the differences win. 4 rows plus 176 rows
    // give 178 entries, which means that two of the four differences take the place of a 9.3 row
    // and two are new numbers.
    v91.insert(bound[table_id::v93].begin(), bound[table_id::v93].end());
    EXPECT_EQ(v91.size(), 178u);
    EXPECT_EQ(v91.at(0x4D).name, "dll_tls_v91");
    EXPECT_EQ(v91.at(0x75).name, "dll_set_tls_v91");
}

// The installed map of every OS version, as (number, name) pairs.
TEST(svc_tables, installed_map_per_version) {
    // Lists the tables in the order in which they are installed, because on a shared number the
    // earlier one wins. The lists stay valid only because they are written directly into the array
    // below; a version copied out of this test would point at storage that has ended.
    struct version {
        int ver;
        std::initializer_list<table_id> tables;
    };
    const version versions[] = {
        {1, {}},
        {2, {table_id::v6}},
        {3, {table_id::v6}},
        {4, {table_id::v80}},
        {5, {table_id::v80}},
        {6, {table_id::v81a}},
        {7, {}},
        {8, {}},
        {9, {table_id::v91_diff, table_id::v93}},
        {10, {table_id::v93}},
        {11, {table_id::v93}},
        {12, {table_id::v94}},
        {13, {table_id::v10}},
        {14, {table_id::v10}},
    };
    for (const version &v : versions) {
        SCOPED_TRACE(v.ver);
        lm_world w(v.ver);
        const pair_set installed = dump(w.lm()->get_svc_table());
        // Equality already covers both missing and surplus rows. The loop after it names the
        // offending pair, which a difference between two large sets does not show readily.
        EXPECT_EQ(installed, expected_install(v.tables));
        // Each installed pair is a row of one of the version's tables.
        for (const auto &p : installed) {
            bool listed = false;
            for (table_id t : v.tables) {
                listed = listed || csv(t).contains(p);
            }
            EXPECT_TRUE(listed) << std::hex << p.first << " " << p.second;
        }
        if (v.tables.size() == 0) {
            EXPECT_TRUE(installed.empty());
        }
    }
}

TEST(svc_tables, epoc91_differences_win) {
    lm_world w(9);
    const auto &table = w.lm()->get_svc_table();
    struct diff {
        u32 number;
        const char *name;
    };
    for (const diff d : {diff{0x4D, "dll_tls_v91"}, diff{0x75, "dll_set_tls_v91"}, diff{0x80000A, "locked_inc_32"},
                         diff{0x80000B, "locked_dec_32"}}) {
        ASSERT_TRUE(table.contains(d.number)) << d.name;
        EXPECT_EQ(table.at(d.number).name, d.name);
    }
    // Apart from the differences, epoc91 is epoc93fp1.
    lm_world w93(10);
    pair_set rest91 = dump(table);
    pair_set rest93 = dump(w93.lm()->get_svc_table());
    // The four numbers are removed from both maps, because 9.3 may hold rows of its own there.
    // What is left has to be identical in number and name.
    for (u32 n : {0x4Du, 0x75u, 0x80000Au, 0x80000Bu}) {
        std::erase_if(rest91, [n](const auto &p) { return p.first == n; });
        std::erase_if(rest93, [n](const auto &p) { return p.first == n; });
    }
    EXPECT_EQ(rest91, rest93);
}

// The FP2 map is the 9.5/10 map moved by the rule, entries unchanged; the
// switch replaces what the manager held.
TEST(svc_tables, belle_fp2_map_is_the_renumbered_v10_map) {
    lm_world w(13);
    // The v10 map is copied before anything is changed, so the entry registered below cannot find
    // its way into the expected result.
    const pair_set v10 = dump(w.lm()->get_svc_table());
    pair_set moved;
    for (const auto &[n, name] : v10) {
        if (const auto fp2 = epoc::svc::belle_fp2_number(n)) {
            moved.emplace(*fp2, name);
        }
    }
    // Number 0x12 is free under the FP2 numbering. If the switch merged its rows into the old
    // table, this entry would survive and the comparison would fail.
    w.lm()->register_svc(0x12, hle::epoc_import_func{[](kernel_system *, process *, arm::core *) {}, "own"});
    epoc::register_epocv10_belle_fp2(*w.lm());
    const pair_set fp2 = dump(w.lm()->get_svc_table());
    EXPECT_EQ(fp2, moved);
    EXPECT_EQ(fp2, expected_install({table_id::v10_belle_fp2}));
    EXPECT_EQ(fp2, dump(epoc::svc_register_funcs_v10_belle_fp2()));
}

// A number already installed keeps its entry; the version's rows fill the rest.
TEST(svc_tables, registration_keeps_existing_numbers) {
    // Version 1 installs no table, so the two entries registered here are the only ones present
    // when the 9.3 rows arrive.
    lm_world w(1);
    auto own = [](const char *name) {
        return hle::epoc_import_func{[](kernel_system *, process *, arm::core *) {}, name};
    };
    w.lm()->register_svc(0x1, own("own_chunk_base"));
    w.lm()->register_svc(0xC10000, own("own_dispatch"));
    epoc::register_epocv93(*w.lm());
    const auto &table = w.lm()->get_svc_table();
    EXPECT_EQ(table.at(0x1).name, "own_chunk_base");
    EXPECT_EQ(table.at(0xC10000).name, "own_dispatch");
    pair_set rest = dump(table);
    // The two occupied numbers are taken out of both sides, and the rest must equal the full 9.3
    // installation. This shows that a taken number costs only its own row and does not stop the
    // ones after it.
    std::erase_if(rest, [](const auto &p) { return p.first == 0x1 || p.first == 0xC10000; });
    pair_set want = expected_install({table_id::v93});
    std::erase_if(want, [](const auto &p) { return p.first == 0x1 || p.first == 0xC10000; });
    EXPECT_EQ(rest, want);
}

// Each policy asks for a single capability. The no_capability marker in the second slot is checked
// as well, since another value there would demand more from the caller.
TEST(svc_tables, shared_policies) {
    EXPECT_EQ(epoc::prot_serv_policy.type, epoc::security_policy::cap3);
    EXPECT_EQ(epoc::prot_serv_policy.caps[0], 8);
    EXPECT_EQ(epoc::prot_serv_policy.caps[1], epoc::security_policy::no_capability);
    EXPECT_EQ(epoc::power_mgmt_policy.type, epoc::security_policy::cap3);
    EXPECT_EQ(epoc::power_mgmt_policy.caps[0], 2);
    EXPECT_EQ(epoc::power_mgmt_policy.caps[1], epoc::security_policy::no_capability);
}

} // namespace
