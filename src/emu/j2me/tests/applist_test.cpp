// The J2ME list against its database: rows seen by the sqlite3 tool, hostile
// text kept verbatim, only constant SQL reaching SQLite, and the failure values.
#include <j2me/applist.h>

#include <config/config.h>
#include <support/config_test_support.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

using namespace tavrin;
using j2me::app_entry;

namespace {

// The list keeps a reference to its configuration, so each test holds the result in a local
// declared before the list.
config::state conf_in(const test::data_dir &dir) {
    config::state conf;
    conf.data_storage = host_path(dir.path());
    return conf;
}

// Derives the remaining fields from the name, so each column has its own text and a swapped
// binding shows up: "Snake" gets "/data/icons/Snake.png", "Snake title" and "Snake original".
app_entry entry(std::string name, std::string author = "Acme", std::string version = "1.0") {
    app_entry e;
    e.name = std::move(name);
    e.author = std::move(author);
    e.version = std::move(version);
    // Built from e.name because the parameter has already been moved from.
    e.icon_path = "/data/icons/" + e.name + ".png";
    e.title = e.name + " title";
    e.original_title = e.name + " original";
    return e;
}

// The shell returns a non-zero status when the command is missing, so this also covers a machine
// without the tool.
bool have_sqlite3_tool() {
    return std::system("sqlite3 -version >/dev/null 2>&1") == 0;
}

// The output of the sqlite3 tool over the database; the SQL is a constant of the test.
std::string sqlite3_tool(const host_path &db, const std::string &sql) {
    // The path sits in single quotes and the SQL in double quotes, so a test's SQL must not
    // contain double quotes, dollar signs or backticks, which the shell would interpret.
    const std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\"";
    std::string out;
    if (FILE *p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        // pclose reports the tool's exit status, so SQL that the tool rejects fails the test here
        // and not only through a puzzling text difference.
        EXPECT_EQ(::pclose(p), 0) << cmd;
    }
    return out;
}

// Matches the upper-case output of SQLite's hex(): the bytes C3 84 become "C384". Going through
// unsigned char keeps bytes from 80 upwards from turning negative.
std::string hex_of(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        out += fmt::format("{:02X}", c);
    }
    return out;
}

} // namespace

// Writes through the list and reads through a separate process, so each comparison shows what has
// been committed to the file while the list still has it open.
TEST(j2me_app_list, database_file_schema_and_rows_as_the_sqlite3_tool_sees_them) {
    if (!have_sqlite3_tool()) {
        GTEST_SKIP() << "the sqlite3 tool is not installed";
    }
    test::data_dir dir;
    const config::state conf = conf_in(dir);
    j2me::sqlite_app_list list(conf);
    ASSERT_TRUE(list.is_open());
    EXPECT_EQ(list.database_path(), host_path(dir.path() + "/j2me/applist.db"));

    // The sqlite_sequence table is SQLite's own; it appears because apps uses AUTOINCREMENT and
    // records the highest id given out.
    EXPECT_EQ(sqlite3_tool(list.database_path(), ".schema"),
        "CREATE TABLE apps(id INTEGER PRIMARY KEY AUTOINCREMENT,name TEXT NOT NULL,author TEXT NOT NULL,"
        "iconPath TEXT,title TEXT,originalTitle TEXT,version TEXT NOT NULL);\n"
        "CREATE TABLE sqlite_sequence(name,seq);\n"
        "CREATE TABLE version(version INTEGER PRIMARY_KEY);\n");

    const u32 a = list.add_entry(entry("Snake"), false);
    const u32 b = list.add_entry(entry("Tetris", "Blocks", "2.1"), false);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    const char *rows = "SELECT id,name,author,iconPath,title,originalTitle,version FROM apps ORDER BY id";
    EXPECT_EQ(sqlite3_tool(list.database_path(), rows),
        "1|Snake|Acme|/data/icons/Snake.png|Snake title|Snake original|1.0\n"
        "2|Tetris|Blocks|/data/icons/Tetris.png|Tetris title|Tetris original|2.1\n");

    // Same name, author and version: refused without update, rewritten with it.
    app_entry again = entry("Snake");
    again.icon_path = "/other.png";
    again.title = "Snake II";
    // Only the icon and title differ from the stored Snake, and neither is part of the lookup, so
    // this finds row 1.
    EXPECT_EQ(list.add_entry(again, false), j2me::invalid_entry_id);
    EXPECT_EQ(list.add_entry(again, true), a);
    // Only the title of row 2 changes; the next query still shows Tetris in the name column.
    EXPECT_TRUE(list.update_name(b, "Blocks!"));
    EXPECT_EQ(sqlite3_tool(list.database_path(), rows),
        "1|Snake|Acme|/other.png|Snake II|Snake original|1.0\n"
        "2|Tetris|Blocks|/data/icons/Tetris.png|Blocks!|Tetris original|2.1\n");

    EXPECT_TRUE(list.remove_entry(a));
    EXPECT_TRUE(list.remove_entry(77)); // no such row still completes
    EXPECT_EQ(sqlite3_tool(list.database_path(), rows),
        "2|Tetris|Blocks|/data/icons/Tetris.png|Blocks!|Tetris original|2.1\n");
    // The id of a removed row is not handed out again.
    EXPECT_EQ(list.add_entry(entry("Snake"), false), 3u);
}

// Puts quotes, SQL fragments, multi-byte text, an empty string and parameter-like text through
// every text column and expects each back unchanged.
TEST(j2me_app_list, hostile_and_non_ascii_text_is_stored_verbatim) {
    test::data_dir dir;
    const config::state conf = conf_in(dir);
    j2me::sqlite_app_list list(conf);
    const std::vector<std::string> names = {
        "O'Reilly \"quoted\"",
        "'); DROP TABLE apps;--",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xC3\x84pfel \xF0\x9F\x8E\xAE", // 日本語 Äpfel 🎮
        "",
        "semi;colon :name ?1 @x $y",
    };
    std::vector<u32> ids;
    for (const auto &name : names) {
        // Each name also serves as author and version, so no two entries match and all five are
        // inserted. The empty one must arrive as empty text and not as NULL, which the NOT NULL
        // columns would refuse.
        app_entry e = entry(name, name, name);
        e.icon_path = e.title = e.original_title = name;
        ids.push_back(list.add_entry(e, false));
        ASSERT_NE(ids.back(), j2me::invalid_entry_id) << name;
    }
    for (std::size_t i = 0; i < names.size(); i++) {
        const auto got = list.get_entry(ids[i]);
        ASSERT_TRUE(got) << names[i];
        EXPECT_EQ(got->name, names[i]);
        EXPECT_EQ(got->author, names[i]);
        EXPECT_EQ(got->version, names[i]);
        EXPECT_EQ(got->icon_path, names[i]);
        EXPECT_EQ(got->title, names[i]);
        EXPECT_EQ(got->original_title, names[i]);
    }
    EXPECT_EQ(list.get_entries().size(), names.size());

    // Placed after the checks through the list itself, so those run even where the tool is absent.
    if (!have_sqlite3_tool()) {
        GTEST_SKIP() << "the sqlite3 tool is not installed; the bytes on disk are not compared";
    }
    std::string expected;
    for (std::size_t i = 0; i < names.size(); i++) {
        // Hex keeps the tool's output plain ASCII whatever the name holds. The empty name is the
        // fourth entry and gives the line "4|".
        expected += fmt::format("{}|{}\n", ids[i], hex_of(names[i]));
    }
    EXPECT_EQ(sqlite3_tool(list.database_path(), "SELECT id,hex(name) FROM apps ORDER BY id"), expected);
}

// Records the text of each statement SQLite starts and compares it with a fixed set. A value
// pasted into SQL would produce a text outside that set.
TEST(j2me_app_list, only_constant_statement_texts_reach_sqlite) {
    test::data_dir dir;
    const config::state conf = conf_in(dir);
    j2me::sqlite_app_list list(conf);
    std::vector<std::string> traced;
    // The hook must be a plain function pointer, so the lambda captures nothing and receives the
    // vector through ctx. For this event the last argument is the statement text with its
    // placeholders, not with the bound values.
    auto hook = [](unsigned, void *ctx, void *, void *sql) -> int {
        static_cast<std::vector<std::string> *>(ctx)->emplace_back(static_cast<const char *>(sql));
        return 0;
    };
    // Installed after the constructor has run, so the CREATE TABLE statements are not recorded and
    // need no place in the allowed set.
    ASSERT_EQ(sqlite3_trace_v2(list.connection(), SQLITE_TRACE_STMT, hook, &traced), SQLITE_OK);

    const std::string evil = "x'); DROP TABLE apps;--";
    // With no version stored yet, this call covers both the SELECT and the INSERT on the version
    // table.
    EXPECT_EQ(list.get_launching_version(), 1u);
    list.update_launching_version();
    const u32 id = list.add_entry(entry(evil, evil, evil), false);
    // The first entry matches the row just added and takes the update path; the second has a new
    // name and is inserted. One batch thus covers both branches of add_entry.
    list.add_entries({entry(evil, evil, evil), entry("b" + evil)});
    list.update_name(id, evil);
    app_entry rewrite = entry(evil);
    rewrite.id = id;
    list.update_entry(rewrite);
    list.get_entries();
    list.get_entry(id);
    list.remove_entry(id);

    const std::set<std::string> allowed = {
        "SELECT id FROM apps WHERE (name=:name) AND (author=:author) AND (version=:version) COLLATE NOCASE",
        "INSERT INTO apps (name, author, iconPath, title, originalTitle, version)VALUES (:name, :author, "
        ":iconPath, :title, :originalTitle, :version)",
        "UPDATE apps SET title=:title WHERE id=:id",
        "UPDATE apps SET name=:name,author=:author,iconPath=:iconPath,title=:title,originalTitle=:originalTitle,"
        "version=:version WHERE id=:id",
        "DELETE FROM apps WHERE id=:id",
        "SELECT version FROM version",
        "INSERT INTO version (version) VALUES (1)",
        "UPDATE version SET version=1",
        "SELECT * from apps",
        "SELECT * from apps WHERE id=:id",
        "BEGIN TRANSACTION",
        "COMMIT",
    };
    // With nothing recorded, the loop below would pass without checking anything.
    ASSERT_FALSE(traced.empty());
    for (const auto &sql : traced) {
        EXPECT_TRUE(allowed.count(sql)) << "unexpected SQL text: " << sql;
    }
    // The batch runs inside one transaction.
    const auto begin = std::find(traced.begin(), traced.end(), "BEGIN TRANSACTION");
    ASSERT_NE(begin, traced.end());
    EXPECT_EQ(std::count(traced.begin(), traced.end(), "BEGIN TRANSACTION"), 1);
    const auto commit = std::find(begin, traced.end(), "COMMIT");
    ASSERT_NE(commit, traced.end());
    const std::string find_sql =
        "SELECT id FROM apps WHERE (name=:name) AND (author=:author) AND (version=:version) COLLATE NOCASE";
    EXPECT_EQ(std::count(begin, commit, find_sql), 2) << "both finds of the batch lie inside it";
    // The batch leaves two rows and remove_entry took one away; inserting the duplicate would have
    // left two. The hook is still active, so this call appends to traced and may invalidate begin
    // and commit, which is why it comes after their last use.
    EXPECT_TRUE(list.get_entries().size() == 1) << "the batch rewrote the first row and added one";
}

TEST(j2me_app_list, launching_version_is_stored_once_on_a_fresh_database) {
    test::data_dir dir;
    const config::state conf = conf_in(dir);
    j2me::sqlite_app_list list(conf);
    EXPECT_EQ(list.get_launching_version(), 1u);
    EXPECT_EQ(list.get_launching_version(), 1u);
    list.update_launching_version();
    EXPECT_EQ(list.get_launching_version(), 1u);
    sqlite3_stmt *stmt = nullptr;
    // Counts the rows directly, because repeated inserts would go unnoticed through
    // get_launching_version, which reads only the first row.
    ASSERT_EQ(sqlite3_prepare_v2(list.connection(), "SELECT count(*), max(version) FROM version", -1, &stmt, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
    EXPECT_EQ(sqlite3_column_int(stmt, 1), 1);
    // Must happen before the list is destroyed, as its connection cannot close while this
    // statement exists.
    sqlite3_finalize(stmt);
}

TEST(j2me_app_list, flush_reopens_the_same_file_and_prepares_again) {
    test::data_dir dir;
    const config::state conf = conf_in(dir);
    j2me::sqlite_app_list list(conf);
    const u32 id = list.add_entry(entry("Snake"), false);
    // Also makes the list keep a prepared statement, so the same call after flush shows that it is
    // prepared anew on the new connection.
    ASSERT_TRUE(list.get_entry(id));
    list.flush();
    ASSERT_TRUE(list.is_open());
    const auto got = list.get_entry(id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "Snake");
    EXPECT_TRUE(list.update_name(id, "Viper"));
    list.reset();
    // The list's destructor calls reset() again later, on a connection that is already closed.
    EXPECT_FALSE(list.is_open());

    // A new list over the same folder reads what the first stored.
    j2me::sqlite_app_list again(conf);
    const auto entries = again.get_entries();
    ASSERT_EQ(entries.size(), 1u);
    // update_name wrote to the title column, so the new text is found here and the name is still
    // the original.
    EXPECT_EQ(entries[0].title, "Viper");
    EXPECT_EQ(entries[0].name, "Snake");
}

TEST(j2me_app_list, null_columns_written_elsewhere_read_as_empty) {
    test::data_dir dir;
    const config::state conf = conf_in(dir);
    j2me::sqlite_app_list list(conf);
    // Goes around the list on its own connection and omits iconPath, title and originalTitle, a
    // state the list's own insert never produces because it binds text to all six columns.
    ASSERT_EQ(sqlite3_exec(list.connection(), "INSERT INTO apps (name, author, version) VALUES ('n', 'a', 'v')",
                  nullptr, nullptr, nullptr),
        SQLITE_OK);
    const auto entries = list.get_entries();
    ASSERT_EQ(entries.size(), 1u);
    app_entry want;
    want.id = 1;
    want.name = "n";
    want.author = "a";
    want.version = "v";
    // Compares all seven fields; the three left out above must equal the empty strings of a
    // default entry.
    EXPECT_EQ(entries[0], want);
}

TEST(j2me_app_list, an_unopenable_database_fails_every_call_with_its_value) {
    // Declared before the list so that it also catches the message logged by the constructor.
    test::log_capture logs;
    test::data_dir dir;
    // A file where the folder would go.
    test::write_text(dir.file("j2me"), "not a folder");
    const config::state conf = conf_in(dir);
    j2me::sqlite_app_list list(conf);
    EXPECT_FALSE(list.is_open());
    EXPECT_TRUE(logs.contains("Failed to open new J2ME app database connection!")) << logs.text();

    EXPECT_EQ(list.add_entry(entry("Snake"), true), j2me::invalid_entry_id);
    // Called directly because add_entry gives up at its lookup and never reaches the insert or its
    // message.
    EXPECT_FALSE(list.execute_insert(entry("Snake")));
    EXPECT_FALSE(list.update_name(1, "x"));
    app_entry e = entry("Snake");
    e.id = 1;
    // Here the statement could not be prepared, which gives 0; invalid_entry_id would mean that it
    // was prepared and then failed to run.
    EXPECT_EQ(list.update_entry(e), 0u);
    EXPECT_FALSE(list.remove_entry(1));
    EXPECT_TRUE(list.get_entries().empty());
    EXPECT_FALSE(list.get_entry(1));
    // The fallback is the current version, so this result alone does not tell a closed database
    // from a stored 1.
    EXPECT_EQ(list.get_launching_version(), 1u);
    // Neither this call nor the next returns anything; the point is that both get through without
    // a connection, the batch by skipping its transaction.
    list.add_entries({entry("a"), entry("b")});
    list.update_launching_version();
    for (const char *message : {"Failed to prepare find existing app entry statement!",
             "Failed to prepare insert app statement", "Failed to prepare update name statement! Error: ",
             "Failed to prepare update entry statement! Error: ", "Failed to prepare delete entry statement!",
             "Fail to prepare get entries statement!", "Error preparing get entry statement for J2ME apps database!",
             "Failed to prepare get launching version statement"}) {
        EXPECT_TRUE(logs.contains(message)) << message;
    }
    // The file still blocks the folder, so reopening fails as well and the list stays closed.
    list.flush();
    EXPECT_FALSE(list.is_open());
    EXPECT_TRUE(logs.contains("Failed to open new J2ME app database connection after flushing!")) << logs.text();
}
