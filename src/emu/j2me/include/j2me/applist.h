#pragma once

// The list of installed J2ME applications, kept in an SQLite database under
// the data-storage folder. Every value from a guest or the user reaches SQLite
// as a bound parameter, never as SQL text.
//
// Threads: whichever thread calls it, one at a time; it takes no lock.

#include <common/types.h>
#include <system/neighbours.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin::config {
struct state;
}

namespace tavrin::j2me {

struct app_entry {
    u32 id = 0;
    std::string name;
    std::string author;
    std::string icon_path;
    std::string version;
    std::string title;
    std::string original_title;

    bool operator==(const app_entry &) const = default;
};

// What add_entry and update_entry answer when a statement does not run.
inline constexpr u32 invalid_entry_id = 0xFFFFFFFF;

// The configuration is borrowed and must outlive the list.
class sqlite_app_list : public app_list {
public:
    explicit sqlite_app_list(const config::state &conf);
    ~sqlite_app_list() override;
    sqlite_app_list(const sqlite_app_list &) = delete;
    sqlite_app_list &operator=(const sqlite_app_list &) = delete;

    void create_and_initialize_database(const config::state &conf);
    // Finalises the kept statements and closes the connection.
    void reset();
    // Closes and reopens the same file; the tables are not made again.
    void flush();

    bool execute_insert(const app_entry &entry);
    // The new or rewritten row's id; invalid_entry_id when it exists and
    // update is false, or when a statement fails.
    u32 add_entry(const app_entry &entry, bool update);
    // All in one transaction.
    void add_entries(const std::vector<app_entry> &entries);
    // Sets the title column; the name column stays.
    bool update_name(u32 id, const std::string &name);
    // The id, invalid_entry_id when the step fails, 0 when it cannot be prepared.
    u32 update_entry(const app_entry &entry);
    bool remove_entry(u32 id);
    std::vector<app_entry> get_entries();
    std::optional<app_entry> get_entry(u32 id);
    u32 get_launching_version();
    void update_launching_version();

    bool is_open() const { return db_ != nullptr; }
    // For hooks such as a statement trace; null while closed.
    sqlite3 *connection() const { return db_; }
    // The database file.
    const host_path &database_path() const { return db_path_; }

private:
    enum kept_statement { find_existing, insert, update_title, update_all, remove, read_version, get_one, kept_count };

    sqlite3_stmt *statement(kept_statement which);
    bool open_database();
    bool execute(const char *sql);

    sqlite3 *db_ = nullptr;
    std::array<sqlite3_stmt *, kept_count> statements_{};
    const config::state &conf_;
    host_path db_path_;
};

// Fills the entry from the statement's current row of "SELECT * from apps".
void parse_app_entry_from_stmt_res(sqlite3_stmt *stmt, app_entry &entry);

std::unique_ptr<app_list> make_app_list(const config::state &conf);

} // namespace tavrin::j2me
