// The work-timer schema: its texts are checksummed into every user's database,
// so they are pinned here byte for byte.
#include "src/main/migrations.hpp"

#include "sql_test_support.hpp"
#include "velun/plugins/sql/database.hpp"

#include <gtest/gtest.h>

namespace {

using namespace sqltest;
using velun::sql::MigrationKind;

// The indentation sits inside the string literals, so reformatting it changes the text. The first
// line is 40 characters with its newline, and the whole comes to the 314 expected below.
const std::string work_items_sql =
    "CREATE TABLE IF NOT EXISTS work_items (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                name TEXT NOT NULL,\n"
    "                total_time INTEGER DEFAULT 0,\n"
    "                created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "                updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    "            )";

// SQLite acts on the foreign key only where the connection has enforcement switched on, so the
// orphan and cascade checks in the second test depend on that setting as well as on this text.
const std::string work_sessions_sql =
    "CREATE TABLE IF NOT EXISTS work_sessions (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                work_item_id INTEGER NOT NULL,\n"
    "                start_time DATETIME NOT NULL,\n"
    "                end_time DATETIME NOT NULL,\n"
    "                duration INTEGER NOT NULL,\n"
    "                created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "                FOREIGN KEY (work_item_id) REFERENCES work_items (id) ON DELETE CASCADE\n"
    "            )";

// Lines of 39, 38, 27 and 13 characters, newlines included, add up to the 117 expected below.
const std::string app_state_sql = "CREATE TABLE IF NOT EXISTS app_state (\n"
                                  "                key TEXT PRIMARY KEY,\n"
                                  "                value TEXT\n"
                                  "            )";

TEST(WorkTimerMigrations, AreTheThreeFixedUpMigrationsInOrder) {
    struct Expected {
        std::int64_t version;
        const char* description;
        const std::string* sql;
        // Written out as a number of its own, so that an edit changing the length of both the
        // migration and the constant above still fails here.
        std::size_t length;
    };
    const Expected expected[] = {
        {1, "create_work_items_table", &work_items_sql, 314},
        {2, "create_work_sessions_table", &work_sessions_sql, 441},
        {3, "create_app_state_table", &app_state_sql, 117},
    };
    auto migrations = corvella::work_timer_migrations();
    // A count mismatch has to stop the test, because the loop uses positions in migrations to
    // index expected.
    ASSERT_EQ(migrations.size(), std::size(expected));
    for (std::size_t i = 0; i < migrations.size(); ++i) {
        SCOPED_TRACE(expected[i].description);
        EXPECT_EQ(migrations[i].version, expected[i].version);
        EXPECT_EQ(migrations[i].description, expected[i].description);
        EXPECT_EQ(migrations[i].kind, MigrationKind::Up);
        EXPECT_EQ(migrations[i].sql.size(), expected[i].length);
        EXPECT_EQ(migrations[i].sql, *expected[i].sql);
    }
}

TEST(WorkTimerMigrations, CreateTablesWhoseSessionsFollowTheirItem) {
    // Declared before db, so the folder is destroyed after it.
    TempDir dir;
    auto db = velun::sql::open_database(dir.path() / "work_timer.db");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(velun::sql::apply_migrations(db->get(), corvella::work_timer_migrations()));

    exec(db->get(), "INSERT INTO work_items (name) VALUES ('mail triage')");
    // query gives text, so the default total is "0" and a true IS NOT NULL is "1".
    EXPECT_EQ(query(db->get(), "SELECT total_time, created_at IS NOT NULL FROM work_items"),
              (Rows{{"0", "1"}}));
    // The session can name item 1 because the first AUTOINCREMENT id in a fresh table is 1.
    exec(db->get(), "INSERT INTO work_sessions (work_item_id, start_time, end_time, duration) "
                    "VALUES (1, '2024-01-01 09:00', '2024-01-01 09:30', 1800)");
    // An orphan session is refused and deleting the item takes its sessions along.
    EXPECT_NE(sqlite3_exec(db->get(),
                           "INSERT INTO work_sessions (work_item_id, start_time, end_time, "
                           "duration) VALUES (42, 'a', 'b', 1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    exec(db->get(), "DELETE FROM work_items WHERE id = 1");
    // The one session stored above belonged to item 1, so an empty table shows that the cascade
    // ran.
    EXPECT_TRUE(query(db->get(), "SELECT * FROM work_sessions").empty());

    // A NULL value still makes a row that holds the key, so the second insert breaks the primary
    // key even though it gives no value.
    exec(db->get(), "INSERT INTO app_state (key, value) VALUES ('theme', NULL)");
    EXPECT_NE(sqlite3_exec(db->get(), "INSERT INTO app_state (key) VALUES ('theme')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
}

} // namespace
