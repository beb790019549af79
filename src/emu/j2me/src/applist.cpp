// The J2ME application list on SQLite: seven statements prepared on first use
// and kept until the connection closes.
//
// Threads: the caller's, one at a time.
#include <j2me/applist.h>

#include <common/foldertree.h>
#include <common/log.h>
#include <config/config.h>

#include <fmt/format.h>
#include <sqlite3.h>

namespace tavrin::j2me {

namespace {

// Stored when the version table is empty, and also the answer when the table cannot be read.
constexpr u32 current_version = 1;

// Rows are selected with * and read by position, so the column order here must match
// parse_app_entry_from_stmt_res. IF NOT EXISTS leaves an existing table as it is; editing this
// text does not change databases already on disk.
constexpr const char *create_apps_sql =
    "CREATE TABLE IF NOT EXISTS apps(id INTEGER PRIMARY KEY AUTOINCREMENT,name TEXT NOT NULL,author TEXT NOT "
    "NULL,iconPath TEXT,title TEXT,originalTitle TEXT,version TEXT NOT NULL)";
constexpr const char *create_version_sql = "CREATE TABLE IF NOT EXISTS version(version INTEGER PRIMARY_KEY)";
constexpr const char *list_sql = "SELECT * from apps";

// In the order of the kept statements.
constexpr const char *kept_sql[] = {
    "SELECT id FROM apps WHERE (name=:name) AND (author=:author) AND (version=:version) COLLATE NOCASE",
    "INSERT INTO apps (name, author, iconPath, title, originalTitle, version)VALUES (:name, :author, :iconPath, "
    ":title, :originalTitle, :version)",
    "UPDATE apps SET title=:title WHERE id=:id",
    "UPDATE apps SET name=:name,author=:author,iconPath=:iconPath,title=:title,originalTitle=:originalTitle,"
    "version=:version WHERE id=:id",
    "DELETE FROM apps WHERE id=:id",
    "SELECT version FROM version",
    "SELECT * from apps WHERE id=:id",
};

// The entry outlives the step, so SQLite need not copy the text.
void bind_text(sqlite3_stmt *stmt, int slot, const std::string &text) {
    sqlite3_bind_text(stmt, slot, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Binds as 64 bits so that large ids stay positive: 0x80000000 is bound as 2147483648, where a
// 32-bit signed bind would turn it negative.
void bind_id(sqlite3_stmt *stmt, int slot, u32 id) {
    sqlite3_bind_int64(stmt, slot, id);
}

// NULL columns of a database written by other means read as empty.
std::string column_text(sqlite3_stmt *stmt, int column) {
    // The text is fetched before its byte count, because this call may convert the value and the
    // count must describe the converted form. The pointer lasts only until the statement moves on,
    // so the result is a copy.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    if (!text) {
        return {};
    }
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

host_path j2me_folder(const config::state &conf) {
    return conf.data_storage.join("j2me");
}

} // namespace

sqlite_app_list::sqlite_app_list(const config::state &conf)
    : conf_(conf) {
    create_and_initialize_database(conf);
}

sqlite_app_list::~sqlite_app_list() {
    reset();
}

// Overwrites db_, so an open connection must be closed with reset() first, as flush does. SQLite
// creates a missing file but not a missing folder, which is why the folder comes first.
bool sqlite_app_list::open_database() {
    common::create_directories(j2me_folder(conf_));
    db_path_ = j2me_folder(conf_).join("applist.db");
    if (sqlite3_open(db_path_.c_str(), &db_) != SQLITE_OK) {
        // A handle is returned even on failure and must still be closed.
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    return true;
}

bool sqlite_app_list::execute(const char *sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Without a connection or the apps table the setup stops with an error. A missing version table
// only warns, since storing applications does not depend on it.
void sqlite_app_list::create_and_initialize_database(const config::state &) {
    if (!open_database()) {
        LOG_ERROR(j2me, "Failed to open new J2ME app database connection!");
        return;
    }
    if (!execute(create_apps_sql)) {
        LOG_ERROR(j2me, "Failed to create app list table in database!");
        return;
    }
    if (!execute(create_version_sql)) {
        LOG_WARN(j2me, "Failed to create version table in the database");
    }
}

// Statements go before the connection, because sqlite3_close refuses to close while any are
// unfinalised. Finalising or closing null does nothing, so a second call, such as the destructor's
// after an explicit reset, is harmless.
void sqlite_app_list::reset() {
    for (auto &stmt : statements_) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    sqlite3_close(db_);
    db_ = nullptr;
}

// Kept statements belong to the old connection and are dropped with it; each is prepared again
// when next needed. If reopening fails, db_ stays null and later calls return their failure
// values.
void sqlite_app_list::flush() {
    reset();
    if (!open_database()) {
        LOG_ERROR(j2me, "Failed to open new J2ME app database connection after flushing!");
    }
}

// The enum value indexes both statements_ and kept_sql, so the two orders must agree. The returned
// statement is still owned by the list and is rewound on every request, so a caller must finish
// with it before asking for the same one again.
sqlite3_stmt *sqlite_app_list::statement(kept_statement which) {
    sqlite3_stmt *&stmt = statements_[which];
    if (!stmt) {
        if (!db_ || sqlite3_prepare_v2(db_, kept_sql[which], -1, &stmt, nullptr) != SQLITE_OK) {
            // Leaves the slot null after a failure, so the next request tries to prepare it again.
            sqlite3_finalize(stmt);
            stmt = nullptr;
            return nullptr;
        }
    }
    // Rewinding alone keeps the old bindings, which point at strings of an earlier caller that may
    // be gone. Both calls are needed before new values are bound.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return stmt;
}

bool sqlite_app_list::execute_insert(const app_entry &entry) {
    sqlite3_stmt *stmt = statement(insert);
    if (!stmt) {
        LOG_ERROR(j2me, "Failed to prepare insert app statement");
        return false;
    }
    // Slots follow the order of the parameters in the SQL, which differs from the field order of
    // app_entry: version is the last one here.
    bind_text(stmt, 1, entry.name);
    bind_text(stmt, 2, entry.author);
    bind_text(stmt, 3, entry.icon_path);
    bind_text(stmt, 4, entry.title);
    bind_text(stmt, 5, entry.original_title);
    bind_text(stmt, 6, entry.version);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        LOG_ERROR(j2me, "Failed to insert new app entry to database");
        return false;
    }
    return true;
}

// Looks for a row with the same name, author and version. No row leads to an insert; a match is
// rewritten under its own id if update is set and refused otherwise. A lookup that fails with an
// error writes nothing.
u32 sqlite_app_list::add_entry(const app_entry &entry, bool update) {
    sqlite3_stmt *stmt = statement(find_existing);
    if (!stmt) {
        LOG_ERROR(j2me, "Failed to prepare find existing app entry statement!");
        return invalid_entry_id;
    }
    bind_text(stmt, 1, entry.name);
    bind_text(stmt, 2, entry.author);
    bind_text(stmt, 3, entry.version);
    const int found = sqlite3_step(stmt);
    const u32 existing = found == SQLITE_ROW ? static_cast<u32>(sqlite3_column_int64(stmt, 0)) : 0;
    // Ends the read before anything is written.
    sqlite3_reset(stmt);
    if (found == SQLITE_DONE) {
        if (!execute_insert(entry)) {
            return invalid_entry_id;
        }
        // Must directly follow the insert: the connection remembers only the latest row id.
        return static_cast<u32>(sqlite3_last_insert_rowid(db_));
    }
    if (found == SQLITE_ROW && update) {
        // The caller's entry is const and its id need not be the stored one, so a copy carries the
        // id of the row that was found.
        app_entry copy = entry;
        copy.id = existing;
        return update_entry(copy);
    }
    return invalid_entry_id;
}

// Entries that match a stored row are rewritten, also when the match came earlier in the same
// batch. A failing entry does not stop the rest. If the transaction cannot be started, the entries
// are still tried one by one.
void sqlite_app_list::add_entries(const std::vector<app_entry> &entries) {
    // One transaction: one journal sync for the whole batch.
    const bool batched = db_ && execute("BEGIN TRANSACTION");
    for (const auto &entry : entries) {
        add_entry(entry, true);
    }
    if (batched && !execute("COMMIT")) {
        LOG_ERROR(j2me, "Failed to commit the new app entries: {}", sqlite3_errmsg(db_));
        // A failed COMMIT can leave the transaction open, and later writes would then join it. The
        // error text is logged first, since this statement replaces it.
        execute("ROLLBACK");
    }
}

// True means that the statement ran, not that a row changed: an id with no row also gives true.
bool sqlite_app_list::update_name(u32 id, const std::string &name) {
    sqlite3_stmt *stmt = statement(update_title);
    if (!stmt) {
        LOG_ERROR(j2me, "Failed to prepare update name statement! Error: {}", db_ ? sqlite3_errmsg(db_) : "closed");
        return false;
    }
    bind_text(stmt, 1, name);
    bind_id(stmt, 2, id);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        LOG_ERROR(j2me, "Failed to update existing app entry!");
        return false;
    }
    return true;
}

u32 sqlite_app_list::update_entry(const app_entry &entry) {
    sqlite3_stmt *stmt = statement(update_all);
    if (!stmt) {
        LOG_ERROR(j2me, "Failed to prepare update entry statement! Error: {}", db_ ? sqlite3_errmsg(db_) : "closed");
        return 0;
    }
    bind_text(stmt, 1, entry.name);
    bind_text(stmt, 2, entry.author);
    bind_text(stmt, 3, entry.icon_path);
    bind_text(stmt, 4, entry.title);
    bind_text(stmt, 5, entry.original_title);
    bind_text(stmt, 6, entry.version);
    // The id is in the WHERE clause at the end of the SQL, so it takes the slot after the six
    // columns.
    bind_id(stmt, 7, entry.id);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        LOG_ERROR(j2me, "Failed to update new app entry to database");
        return invalid_entry_id;
    }
    return entry.id;
}

// As with update_name, an id that is not in the table still counts as success.
bool sqlite_app_list::remove_entry(u32 id) {
    sqlite3_stmt *stmt = statement(remove);
    if (!stmt) {
        LOG_ERROR(j2me, "Failed to prepare delete entry statement!");
        return false;
    }
    bind_id(stmt, 1, id);
    return sqlite3_step(stmt) == SQLITE_DONE;
}

void parse_app_entry_from_stmt_res(sqlite3_stmt *stmt, app_entry &entry) {
    entry.id = static_cast<u32>(sqlite3_column_int64(stmt, 0));
    entry.name = column_text(stmt, 1);
    entry.author = column_text(stmt, 2);
    entry.icon_path = column_text(stmt, 3);
    entry.title = column_text(stmt, 4);
    entry.original_title = column_text(stmt, 5);
    entry.version = column_text(stmt, 6);
}

// Uses a statement of its own, prepared and finalised on each call, instead of a kept one. If
// reading breaks off, the rows collected so far are returned and the error is logged.
std::vector<app_entry> sqlite_app_list::get_entries() {
    std::vector<app_entry> entries;
    sqlite3_stmt *stmt = nullptr;
    if (!db_ || sqlite3_prepare_v2(db_, list_sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        LOG_ERROR(j2me, "Fail to prepare get entries statement!");
        return entries;
    }
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(stmt)) == SQLITE_ROW) {
        parse_app_entry_from_stmt_res(stmt, entries.emplace_back());
    }
    if (result != SQLITE_DONE) {
        LOG_ERROR(j2me, "Error while iterating app entry {}", result);
    }
    sqlite3_finalize(stmt);
    return entries;
}

std::optional<app_entry> sqlite_app_list::get_entry(u32 id) {
    sqlite3_stmt *stmt = statement(get_one);
    if (!stmt) {
        LOG_ERROR(j2me, "Error preparing get entry statement for J2ME apps database!");
        return std::nullopt;
    }
    bind_id(stmt, 1, id);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        return std::nullopt;
    }
    app_entry entry;
    parse_app_entry_from_stmt_res(stmt, entry);
    // Ends the read once the row has been copied; otherwise the kept statement would stay open on
    // it until its next use.
    sqlite3_reset(stmt);
    return entry;
}

// On a fresh database the first call finds no row, stores 1 and returns 1; later calls read that
// row back. If the statement cannot be prepared, the current version is returned and nothing is
// written.
u32 sqlite_app_list::get_launching_version() {
    sqlite3_stmt *stmt = statement(read_version);
    if (!stmt) {
        LOG_ERROR(j2me, "Failed to prepare get launching version statement");
        return current_version;
    }
    const int found = sqlite3_step(stmt);
    const u32 stored = found == SQLITE_ROW ? static_cast<u32>(sqlite3_column_int64(stmt, 0)) : 0;
    sqlite3_reset(stmt);
    if (found != SQLITE_ROW) {
        // Only the constant version is ever formatted into SQL text.
        const std::string store = fmt::format("INSERT INTO version (version) VALUES ({})", current_version);
        if (!execute(store.c_str())) {
            LOG_ERROR(j2me, "Failed to add current version into database");
        }
        return current_version;
    }
    return stored;
}

// Changes the row that get_launching_version stored; on an empty version table it has no effect.
// Does nothing while the database is closed.
void sqlite_app_list::update_launching_version() {
    const std::string update = fmt::format("UPDATE version SET version={}", current_version);
    if (db_) {
        execute(update.c_str());
    }
}

std::unique_ptr<app_list> make_app_list(const config::state &conf) {
    return std::make_unique<sqlite_app_list>(conf);
}

} // namespace tavrin::j2me
