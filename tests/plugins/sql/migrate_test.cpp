/*
 * Checks that migrations are applied once and in version order, that each is recorded in
 * _sqlx_migrations, and that a recorded history which does not fit the given list is refused. The
 * database tests work on a file in their own temporary folder: they open it, call apply_migrations
 * and read the outcome back with plain queries. The lists are the application's own, short ones
 * from migrations_of, or written out where the kind matters. Query results are compared as text,
 * so the number 1 appears as "1" and a null as "<null>".
 */
#include "velun/plugins/sql/migrate.hpp"

#include "sql_test_support.hpp"
#include "src/main/migrations.hpp"
#include "velun/plugins/sql/database.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>

namespace {

using namespace sqltest;
using velun::sql::apply_migrations;
using velun::sql::Migration;
using velun::sql::MigrationKind;
using velun::sql::open_database;

// Writes two lowercase digits for each byte, high half first: 0xcb gives 12 and 11, so "cb". The
// loop variable is unsigned so that the shift cannot yield a negative index.
std::string hex(const velun::sql::Checksum& sum) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : sum) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Keeps the order and any repeats of the input, so a test can pass an unsorted list or one with a
// version given twice. Version 2 gets the description "m2".
std::vector<Migration> migrations_of(std::vector<std::pair<std::int64_t, std::string>> list) {
    std::vector<Migration> out;
    for (auto& [version, sql] : list)
        out.push_back({version, "m" + std::to_string(version), sql, MigrationKind::Up});
    return out;
}

// The digests are written out because a change of algorithm would make migrations already recorded
// in users' files look modified. Empty text is hashed like other text.
TEST(MigrationChecksum, IsSha384OfTheTextBytes) {
    EXPECT_EQ(hex(velun::sql::migration_checksum("abc")),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
              "8086072ba1e7cc2358baeca134c825a7");
    EXPECT_EQ(hex(velun::sql::migration_checksum("")),
              "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da"
              "274edebfe76f65fbd51ad2f14898b95b");
}

TEST(ApplyMigrations, RecordsEachMigrationInTheSharedBookkeepingLayout) {
    TempDir dir;
    auto db = open_database(dir.path() / "t.db");
    ASSERT_TRUE(db) << db.error();
    auto list = corvella::work_timer_migrations();
    auto r = apply_migrations(db->get(), list);
    ASSERT_TRUE(r) << r.error();

    // cid, name, type, notnull, default, pk: other tools read this table.
    EXPECT_EQ(query(db->get(), "PRAGMA table_info(_sqlx_migrations)"),
              (Rows{{"0", "version", "BIGINT", "0", "<null>", "1"},
                    {"1", "description", "TEXT", "1", "<null>", "0"},
                    {"2", "installed_on", "TIMESTAMP", "1", "CURRENT_TIMESTAMP", "0"},
                    {"3", "success", "BOOLEAN", "1", "<null>", "0"},
                    {"4", "checksum", "BLOB", "1", "<null>", "0"},
                    {"5", "execution_time", "BIGINT", "1", "<null>", "0"}}));

    // Execution time and installation time differ from run to run, so the query turns them into
    // conditions that give "1". The typeof column shows that the checksum is stored as raw bytes
    // and not as hex text.
    auto rows = query(db->get(), "SELECT version, description, success, checksum, "
                                 "typeof(checksum), execution_time >= 0, installed_on IS NOT NULL "
                                 "FROM _sqlx_migrations ORDER BY rowid");
    // Stops here on a wrong count, since the loop uses the row number as an index into list.
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        unsigned char sum[SHA384_DIGEST_LENGTH];
        // Computes the digest with OpenSSL directly instead of calling migration_checksum, so the
        // recorded value is checked against a separate calculation.
        SHA384(reinterpret_cast<const unsigned char*>(list[i].sql.data()), list[i].sql.size(), sum);
        EXPECT_EQ(rows[i],
                  (std::vector<std::string>{std::to_string(i + 1), list[i].description, "1",
                                            std::string(sum, sum + sizeof sum), "blob", "1", "1"}));
    }
    EXPECT_EQ(table_names(db->get()), (std::vector<std::string>{"_sqlx_migrations", "app_state",
                                                                "work_items", "work_sessions"}));
}

TEST(ApplyMigrations, AppliesOnlyWhatIsPendingInVersionOrder) {
    TempDir dir;
    auto db = open_database(dir.path() / "t.db");
    ASSERT_TRUE(db) << db.error();
    auto first = migrations_of({{1, "CREATE TABLE t (a)"}});
    ASSERT_TRUE(apply_migrations(db->get(), first));
    // Holds the whole row, with its installation and execution times, so the later comparison
    // would notice a rewritten row even if its version and checksum stayed the same.
    auto before = query(db->get(), "SELECT * FROM _sqlx_migrations");

    // Given out of order; each step needs the one before it.
    auto all = migrations_of({{3, "CREATE INDEX t_b ON t (b)"},
                              {1, "CREATE TABLE t (a)"},
                              {2, "ALTER TABLE t ADD COLUMN b"}});
    auto r = apply_migrations(db->get(), all);
    ASSERT_TRUE(r) << r.error();
    // A BIGINT primary key is not an alias of rowid in SQLite, so ordering by rowid shows the
    // order in which the rows were inserted.
    EXPECT_EQ(query(db->get(), "SELECT version FROM _sqlx_migrations ORDER BY rowid"),
              (Rows{{"1"}, {"2"}, {"3"}}));
    EXPECT_EQ(query(db->get(), "SELECT * FROM _sqlx_migrations WHERE version = 1"), before);

    // Nothing left to do: the file is not written at all.
    int changes_before = sqlite3_total_changes(db->get());
    ASSERT_TRUE(apply_migrations(db->get(), all));
    // The counter covers rows inserted, updated or deleted through this connection, so an equal
    // value means that the second call recorded nothing.
    EXPECT_EQ(sqlite3_total_changes(db->get()), changes_before);
}

TEST(ApplyMigrations, RefusesARecordedHistoryThatDoesNotMatchAndLeavesTheFileAlone) {
    // Each case starts from a fully migrated file. tamper then edits the file, list supplies what
    // the second call is given, and error is the complete expected text.
    struct Case {
        const char* name;
        std::function<void(sqlite3*)> tamper;
        std::function<std::vector<Migration>()> list;
        std::string error;
    };
    auto work_timer = [] { return corvella::work_timer_migrations(); };
    const Case cases[] = {
        {"recorded checksum differs",
         [](sqlite3* db) {
             // 48 bytes is the length of a SHA-384 digest, so the recorded value is wrong in
             // content but not in size.
             exec(db, "UPDATE _sqlx_migrations SET checksum = zeroblob(48) WHERE version = 2");
         },
         work_timer, "migration 2 was previously applied but has been modified"},
        {"statement text changed", [](sqlite3*) {},
         [] {
             auto list = corvella::work_timer_migrations();
             // The extra semicolon does not change what the statement does, but the checksum
             // covers the text and so differs.
             list[0].sql += ";";
             return list;
         },
         "migration 1 was previously applied but has been modified"},
        {"recorded as failed",
         [](sqlite3* db) { exec(db, "UPDATE _sqlx_migrations SET success = 0 WHERE version = 3"); },
         work_timer,
         "migration 3 is partially applied; fix and remove row from `_sqlx_migrations` table"},
        {"recorded version unknown to the list",
         [](sqlite3* db) {
             // Versions 2 and 3 are now pending and 7 is unknown. The unknown version has to be
             // found before the pending ones are applied, or the byte comparison below would fail.
             exec(db, "DELETE FROM _sqlx_migrations WHERE version > 1");
             exec(db, "INSERT INTO _sqlx_migrations (version, description, success, checksum, "
                      "execution_time) VALUES (7, 'other', 1, zeroblob(48), 0)");
         },
         work_timer,
         "migration 7 was previously applied but is missing in the resolved migrations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = dir.path() / "t.db";
        {
            auto db = open_database(file);
            ASSERT_TRUE(db) << db.error();
            ASSERT_TRUE(apply_migrations(db->get(), corvella::work_timer_migrations()));
            c.tamper(db->get());
        }
        // Taken after the scope above has closed its connection, so the copy is of a file nobody
        // has open.
        auto bytes = read_bytes(file);
        {
            auto db = open_database(file);
            ASSERT_TRUE(db) << db.error();
            auto r = apply_migrations(db->get(), c.list());
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
        // Comparing bytes also shows changes that a query on the tables would not, such as one in
        // the file header.
        EXPECT_EQ(read_bytes(file), bytes);
    }
}

TEST(ApplyMigrations, AFailingStatementUndoesOnlyItsMigration) {
    TempDir dir;
    auto db = open_database(dir.path() / "t.db");
    ASSERT_TRUE(db) << db.error();
    // The first statement of migration 2 succeeds and the second fails, so table b exists for a
    // moment and must be rolled back. Migration 1 stays, and 3 is not reached.
    auto list = migrations_of({{1, "CREATE TABLE a (x)"},
                               {2, "CREATE TABLE b (x);\nINSERT INTO missing VALUES (1)"},
                               {3, "CREATE TABLE c (x)"}});
    auto r = apply_migrations(db->get(), list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "error while applying migration 2: no such table: missing");
    EXPECT_EQ(table_names(db->get()), (std::vector<std::string>{"_sqlx_migrations", "a"}));
    EXPECT_EQ(query(db->get(), "SELECT version, success FROM _sqlx_migrations"),
              (Rows{{"1", "1"}}));

    // Nothing of the failed step was recorded, so a fixed text simply applies.
    list[1].sql = "CREATE TABLE b (x)";
    // Migration 1 is unchanged and already recorded, so this call has only 2 and 3 to apply.
    ASSERT_TRUE(apply_migrations(db->get(), list));
    EXPECT_EQ(table_names(db->get()),
              (std::vector<std::string>{"_sqlx_migrations", "a", "b", "c"}));
}

// With no migration completed, even the bookkeeping table must be gone. Only the start of the
// message is compared, as the rest is SQLite's own wording.
TEST(ApplyMigrations, AFirstMigrationThatFailsLeavesNoBookkeepingBehind) {
    TempDir dir;
    auto db = open_database(dir.path() / "t.db");
    ASSERT_TRUE(db) << db.error();
    auto r = apply_migrations(db->get(), migrations_of({{1, "CREATE TABLE"}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("error while applying migration 1: ")) << r.error();
    EXPECT_TRUE(table_names(db->get()).empty());
}

TEST(ApplyMigrations, RunsForwardKindsAndSkipsDownMigrations) {
    TempDir dir;
    auto db = open_database(dir.path() / "t.db");
    ASSERT_TRUE(db) << db.error();
    // A version may appear twice when one entry is the Down half. The first text also holds two
    // statements and ends in a comment, which must not count as a failing statement.
    std::vector<Migration> list = {
        {1, "tables", "CREATE TABLE a (x);\nCREATE TABLE b (x);\n-- done\n", MigrationKind::Simple},
        {1, "tables", "DROP TABLE a; DROP TABLE b", MigrationKind::Down},
        {2, "more", "CREATE TABLE c (x)", MigrationKind::Up},
        {2, "more", "DROP TABLE c", MigrationKind::Down},
    };
    // The second run checks the recorded history against the same list: the Down entry for version
    // 1 has a different text and must not be taken for a modified migration.
    for (int run = 0; run < 2; ++run) {
        auto r = apply_migrations(db->get(), list);
        ASSERT_TRUE(r) << r.error();
    }
    EXPECT_EQ(table_names(db->get()),
              (std::vector<std::string>{"_sqlx_migrations", "a", "b", "c"}));
    EXPECT_EQ(query(db->get(), "SELECT version FROM _sqlx_migrations ORDER BY version"),
              (Rows{{"1"}, {"2"}}));
}

// Unlike a forward and Down pair, two forward entries with one version are refused, and before a
// table is created, the bookkeeping table included.
TEST(ApplyMigrations, RefusesAListWithARepeatedVersion) {
    TempDir dir;
    auto db = open_database(dir.path() / "t.db");
    ASSERT_TRUE(db) << db.error();
    auto r = apply_migrations(
        db->get(), migrations_of({{1, "CREATE TABLE a (x)"}, {1, "CREATE TABLE b (x)"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "migration 1 is listed twice");
    EXPECT_TRUE(table_names(db->get()).empty());
}

} // namespace
