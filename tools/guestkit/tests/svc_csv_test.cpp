// The checked-in executive-call table: counts per table and the FP2
// renumbering of the 9.5/10 numbers.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads the CSV table into rows and checks it from three sides: the size of each table with its
// numbers unique and in range, the rule that turns the v10 numbers into the v10_belle_fp2 ones,
// and a handful of known entries. Each test parses the file afresh through read_csv, so they share
// no state and can run in any order.
struct row {
    std::string table;
    unsigned long number;
    std::string handler;
    std::string variant;
};

std::vector<row> read_csv() {
    std::ifstream in(TAVRIN_SVC_CSV);
    std::vector<row> rows;
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "table,number,handler,variant");
    while (std::getline(in, line)) {
        std::stringstream s(line);
        // Declared inside the loop so that a row with nothing after its last comma gets an empty
        // variant, not the one from the row before.
        row r;
        std::string number;
        std::getline(s, r.table, ',');
        std::getline(s, number, ',');
        std::getline(s, r.handler, ',');
        std::getline(s, r.variant, ',');
        // Numbers are read as hexadecimal, with or without a 0x prefix. A blank line or an empty
        // number makes stoul throw, which fails the test.
        r.number = std::stoul(number, nullptr, 16);
        rows.push_back(r);
    }
    return rows;
}

TEST(svc_numbers_csv, entries_per_table) {
    const auto rows = read_csv();
    std::map<std::string, int> count;
    std::map<std::string, std::set<unsigned long>> numbers;
    for (const auto &r : rows) {
        ++count[r.table];
        EXPECT_TRUE(numbers[r.table].insert(r.number).second) << r.table << " repeats 0x" << std::hex << r.number;
        EXPECT_NE(r.number, 0xFFu) << "0xFF belongs to the library manager";
        EXPECT_LE(r.number, 0xFFFFFFu) << "an SVC immediate has 24 bits";
    }
    const std::map<std::string, int> want = {{"v6", 118},  {"v80", 127}, {"v81a", 130},          {"v91_diff", 4},
                                             {"v93", 176}, {"v94", 175}, {"v10", 184},           {"v10_belle_fp2", 184},
                                             {"exec_v6", 48}, {"exec_v80", 60}};
    // Comparing whole maps also catches a table that is missing or has an unexpected name.
    EXPECT_EQ(count, want);
}

TEST(svc_numbers_csv, fp2_is_the_renumbered_v10_table) {
    std::map<unsigned long, std::string> derived, fp2;
    for (const auto &r : read_csv()) {
        if (r.table == "v10") {
            const unsigned long n = r.number;
            // The high-bit test has to come first, because numbers such as 0x800000 would also
            // satisfy n >= 0xD8 and be shifted. Below that, 0x11 becomes 0x13, 0xD5 becomes 0xD7
            // and 0xD8 becomes 0xD9, which leaves 0x11, 0x12 and 0xD8 free.
            if (n < 0x11 || (n & 0x800000)) {
                derived[n] = r.handler;
            } else if (n <= 0xD5) {
                derived[n + 2] = r.handler;
            } else if (n >= 0xD8) {
                derived[n + 1] = r.handler;
            }
        } else if (r.table == "v10_belle_fp2") {
            fp2[r.number] = r.handler;
        }
    }
    // 0xD6 and 0xD7 match no branch and would be dropped. As v10 has 184 rows, this count shows
    // that no row was lost and no two landed on one number.
    EXPECT_EQ(derived.size(), 184u);
    EXPECT_EQ(fp2, derived);
    for (unsigned long free_number : {0x11ul, 0x12ul, 0xD8ul}) {
        EXPECT_EQ(fp2.count(free_number), 0u);
    }
}

TEST(svc_numbers_csv, known_rows) {
    std::map<std::pair<std::string, std::string>, std::vector<unsigned long>> by;
    for (const auto &r : read_csv()) {
        by[{r.table, r.handler + (r.variant.empty() ? "" : ":" + r.variant)}].push_back(r.number);
    }
    using v = std::vector<unsigned long>;
    EXPECT_EQ((by[{"v6", "the_executor_zuv1"}]), v{0xC00076});
    EXPECT_EQ((by[{"v10", "after"}]), (v{0x3F, 0x87}));
    EXPECT_EQ((by[{"v10_belle_fp2", "server_create"}]), (v{0x80, 0x81}));
    EXPECT_EQ((by[{"v91_diff", "locked_inc_32"}]), v{0x80000A});
    // Looking up an absent key creates an empty vector, so this asserts that v80 has no such
    // handler.
    EXPECT_EQ((by[{"v80", "logical_channel_do_request_zuv1"}]), v{});
    EXPECT_EQ((by[{"exec_v6", "chunk_create_zuv1:double_global"}]), v{0x4D});
    EXPECT_EQ((by[{"exec_v80", "chunk_create_zuv1:double_global"}]), v{0x55});
    EXPECT_EQ((by[{"exec_v80", "process_kill_zuv1:exit2"}]), v{0x23});
    EXPECT_EQ((by[{"exec_v6", "chunk_adjust_double_ended_zuv1"}]), v{0x4E});
}

} // namespace
