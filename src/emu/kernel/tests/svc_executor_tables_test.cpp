// The full installed maps: every OS version and the Belle FP2 switch install
// exactly the rows of the numbering list with the real handlers, and both
// executor numberings reach a real function on every row.
#include "libmanager_world.h"

#include <kernel/svc/executor.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc_registration.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace tavrin;
using namespace tavrin::kernel::test;

namespace {

using pair_set = std::set<std::pair<u32, std::string>>;

// The list is read on the first call only; later callers share the same map.
const std::map<std::string, pair_set> &csv_rows() {
    static const std::map<std::string, pair_set> rows = [] {
        std::map<std::string, pair_set> out;
        std::ifstream in(std::string(TAVRIN_SOURCE_ROOT) + "tests/fixtures/svc_numbers.csv");
        // A missing file does not stop here. The map stays empty, and looking up a table in it
        // throws.
        EXPECT_TRUE(in.good()) << "numbering list missing";
        std::string line;
        // Drops the heading line, which is not a row.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::stringstream s(line);
            std::string table, number, handler;
            std::getline(s, table, ',');
            std::getline(s, number, ',');
            std::getline(s, handler, ',');
            if (!table.empty()) {
                // Numbers are read as hexadecimal, so "2A" becomes 42. Columns after the third are
                // ignored.
                out[table].emplace(static_cast<u32>(std::stoul(number, nullptr, 16)), handler);
            }
        }
        return out;
    }();
    return rows;
}

// Reduces the installed map to pairs of number and name, the same form as the list, so the two
// compare directly. A handler without a function behind it is reported on the way.
pair_set dump(const hle::func_map &m) {
    pair_set out;
    for (const auto &[n, e] : m) {
        EXPECT_TRUE(static_cast<bool>(e.func)) << e.name;
        out.emplace(n, e.name);
    }
    return out;
}

// The list's rows of the tables, earlier tables keeping their numbers.
pair_set listed(std::initializer_list<const char *> tables) {
    std::map<u32, std::string> m;
    for (const char *t : tables) {
        for (const auto &[n, name] : csv_rows().at(t)) {
            // emplace leaves an existing key alone, which gives earlier tables priority: for
            // version 9 a number in both tables keeps its v91_diff handler.
            m.emplace(n, name);
        }
    }
    return {m.begin(), m.end()};
}

TEST(svc_executor_tables, every_version_installs_the_whole_list) {
    struct version {
        int ver;
        std::initializer_list<const char *> tables;
        std::size_t size;
    };
    // The sizes are written out as well, so a row dropped from both the list and the installed map
    // is still noticed.
    const version versions[] = {
        {2, {"v6"}, 118},    {3, {"v6"}, 118},  {4, {"v80"}, 127},  {5, {"v80"}, 127},
        {6, {"v81a"}, 130},  {9, {"v91_diff", "v93"}, 178},         {10, {"v93"}, 176},
        {11, {"v93"}, 176},  {12, {"v94"}, 175}, {13, {"v10"}, 184}, {14, {"v10"}, 184},
    };
    for (const version &v : versions) {
        SCOPED_TRACE(v.ver);
        lm_world w(v.ver);
        const pair_set installed = dump(w.lm()->get_svc_table());
        EXPECT_EQ(installed.size(), v.size);
        EXPECT_EQ(installed, listed(v.tables));
    }
    lm_world w(13);
    // Registered on top of the version 13 map. The result must equal the FP2 table alone, so no
    // differing v10 row may remain.
    epoc::register_epocv10_belle_fp2(*w.lm());
    const pair_set fp2 = dump(w.lm()->get_svc_table());
    EXPECT_EQ(fp2.size(), 184u);
    EXPECT_EQ(fp2, listed({"v10_belle_fp2"}));
}

TEST(svc_executor_tables, every_executor_row_reaches_a_function) {
    for (const auto numbering : {epoc::svc::executor_numbering::first, epoc::svc::executor_numbering::second}) {
        const auto &table = epoc::svc::executor_dispatch_table(numbering);
        std::size_t bound = 0;
        for (const auto &row : epoc::svc::executor_rows(numbering)) {
            EXPECT_TRUE(static_cast<bool>(table[row.number].func)) << row.function << " 0x" << std::hex << row.number;
            bound += table[row.number].func ? 1 : 0;
        }
        // Counts the filled slots regardless of rows. Equality with the bound count means no
        // function sits at a number without a row, and no two rows share a slot.
        std::size_t any = 0;
        for (const auto &e : table) {
            any += e.func ? 1 : 0;
        }
        EXPECT_EQ(bound, numbering == epoc::svc::executor_numbering::first ? 48u : 60u);
        EXPECT_EQ(any, bound);
    }
}

} // namespace
