// 1,000 add_entries of the J2ME list against SQLite inserting the same rows
// with one prepared statement in one transaction, each on a fresh database.
//
// Usage: tavrin_j2me_applist_bench [runs]   (default 5)
#include <j2me/applist.h>

#include <config/config.h>
#include <support/config_test_support.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

using clock_type = std::chrono::steady_clock;
// The number of rows in one batch; the printed result is for the whole batch, not for one row.
constexpr int entry_count = 1000;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and index 2 yields 3. The vector must not be empty, which
// the lower bound on runs in main guarantees.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Every name is different, so on a fresh database no row matches an earlier one and add_entries
// always inserts. Row 20 is "Game 20" by "Vendor 3" (20 % 17), version "1.0" (20 % 10).
std::vector<j2me::app_entry> entries() {
    std::vector<j2me::app_entry> out(entry_count);
    for (int i = 0; i < entry_count; i++) {
        out[i].name = "Game " + std::to_string(i);
        out[i].author = "Vendor " + std::to_string(i % 17);
        out[i].version = "1." + std::to_string(i % 10);
        out[i].icon_path = "/data/j2me/icons/" + std::to_string(i) + ".png";
        out[i].title = out[i].name;
        out[i].original_title = out[i].name;
    }
    return out;
}

double time_list(const std::vector<j2me::app_entry> &rows) {
    test::data_dir dir;
    config::state conf;
    conf.data_storage = host_path(dir.path());
    // Opening the file and creating the tables happen here, before the clock starts. Preparing the
    // kept statements falls inside the timed part, as it does in time_sqlite.
    j2me::sqlite_app_list list(conf);
    const auto start = clock_type::now();
    // Each row costs a lookup for an existing entry and then an insert, while the plain version
    // only inserts.
    list.add_entries(rows);
    return seconds_since(start);
}

double time_sqlite(const std::vector<j2me::app_entry> &rows) {
    test::data_dir dir;
    sqlite3 *db = nullptr;
    const std::string path = dir.path() + "/plain.db";
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
        "CREATE TABLE apps(id INTEGER PRIMARY KEY AUTOINCREMENT,name TEXT NOT NULL,author TEXT NOT NULL,"
        "iconPath TEXT,title TEXT,originalTitle TEXT,version TEXT NOT NULL)",
        nullptr, nullptr, nullptr);
    const auto start = clock_type::now();
    sqlite3_stmt *stmt = nullptr;
    sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db,
        "INSERT INTO apps (name, author, iconPath, title, originalTitle, version) VALUES (?, ?, ?, ?, ?, ?)", -1, &stmt,
        nullptr);
    for (const auto &e : rows) {
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(stmt);
        const std::string *cols[] = {&e.name, &e.author, &e.icon_path, &e.title, &e.original_title, &e.version};
        for (int c = 0; c < 6; c++) {
            // Parameter slots count from 1, hence c + 1. The rows outlive each step, so SQLite can
            // read the strings in place.
            sqlite3_bind_text(stmt, c + 1, cols[c]->data(), static_cast<int>(cols[c]->size()), SQLITE_STATIC);
        }
        sqlite3_step(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const double took = seconds_since(start);
    sqlite3_close(db);
    return took;
}

} // namespace

int main(int argc, char **argv) {
    // Text that is not a number parses as 0 and is raised to 1, so there is always a sample for
    // the median.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const auto rows = entries();
    std::vector<double> list_times, sqlite_times;
    for (int i = 0; i < runs; i++) {
        // Taking the two measurements in turn spreads a slow change in machine load over both.
        list_times.push_back(time_list(rows));
        sqlite_times.push_back(time_sqlite(rows));
    }
    const double list = median(list_times);
    // A ratio above 1 means the list was slower: medians of 0.012 s and 0.008 s print as 12.00 ms,
    // 8.00 ms and 1.50.
    const double plain = median(sqlite_times);
    std::printf("j2me add_entries of %d: %.2f ms; SQLite in one transaction: %.2f ms; ratio %.2f\n", entry_count,
        list * 1e3, plain * 1e3, list / plain);
    return 0;
}
