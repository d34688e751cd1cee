/*
 * Sends the sql plugin's load, execute, select and close commands with JSON arguments and checks
 * the JSON answers and error texts. Shell builds a headless application whose config folder lies
 * in a temporary directory, and keeps a pointer to the plugin that the application owns. Its call
 * returns either outcome, while ok expects success and unwraps the answer. A database has to be
 * loaded before execute, select or close may name it. Some tests also open the file through a
 * connection of their own to see what it really holds.
 */
#include "velun/plugins/sql/sql_plugin.hpp"

#include "plugins/plugin_call.hpp"
#include "sql_test_support.hpp"
#include "src/main/migrations.hpp"
#include "velun/headless/headless_backend.hpp"

#include <gtest/gtest.h>

namespace {

using namespace sqltest;
using nlohmann::json;
using velun::sql::SqlPlugin;

// A start without preload; the page loads what it needs.
struct Shell {
    // Declared first and therefore destroyed last: the application, with its open databases, is
    // gone before the folder is removed.
    TempDir home;
    // Does not own the plugin; it is valid only as long as app is.
    SqlPlugin* plugin = nullptr;
    std::optional<velun::App> app;

    Shell() {
        auto owned = std::make_unique<SqlPlugin>();
        owned->add_migrations(std::string(corvella::work_timer_db_url),
                              corvella::work_timer_migrations());
        // The pointer has to be taken before owned is moved into the builder.
        plugin = owned.get();
        velun::Context context;
        context.config.identifier = "com.corvella.desktop";
        velun::Builder builder;
        fs::path config = home.path() / "config";
        // The lambda holds its own copy of the path, so it does not depend on this constructor's
        // locals. Other variables read as unset, which keeps the real user's folders out of the
        // tests.
        builder.backend(std::make_unique<velun::HeadlessBackend>())
            .env([config](const char* name) -> std::optional<std::string> {
                if (std::string_view(name) == "XDG_CONFIG_HOME")
                    return config.string();
                return std::nullopt;
            })
            .plugin(std::move(owned));
        auto built = builder.build(std::move(context));
        EXPECT_TRUE(built) << built.error();
        app.emplace(std::move(*built));
    }
    velun::Answer call(std::string_view command, json args) {
        return plugintest::call(*plugin, app->handle(), command, std::move(args));
    }
    // On failure the check reports the command with its arguments, and the returned "failed" lets
    // the test go on to its next comparison. The streamed a.error() is evaluated only when the
    // check fails.
    json ok(std::string_view command, json args) {
        auto a = call(command, args);
        EXPECT_TRUE(a) << command << " " << args.dump() << ": " << a.error();
        return a.value_or(json("failed"));
    }
    // Builds the path from the config folder and the identifier set above, without asking the
    // plugin.
    fs::path file(const char* name) const {
        return home.path() / "config" / "com.corvella.desktop" / name;
    }
};

const json db = "sqlite:notes.db";

TEST(SqlCommands, LoadOpensAndMigratesLikeAPreloadedDatabase) {
    Shell shell;
    EXPECT_EQ(shell.ok("load", {{"db", "sqlite:work_timer.db"}}), "sqlite:work_timer.db");
    RawDb raw(shell.file("work_timer.db"));
    EXPECT_EQ(table_names(raw.db), (std::vector<std::string>{"_sqlx_migrations", "app_state",
                                                             "work_items", "work_sessions"}));
    // Loading again reuses the open database.
    auto first = shell.plugin->connection("sqlite:work_timer.db");
    EXPECT_EQ(shell.ok("load", {{"db", "sqlite:work_timer.db"}}), "sqlite:work_timer.db");
    EXPECT_EQ(shell.plugin->connection("sqlite:work_timer.db"), first);

    // The name would lead out of the config folder. The error has to quote the url so that the
    // caller can see which one was refused.
    auto outside = shell.call("load", {{"db", "sqlite:../escape.db"}});
    ASSERT_FALSE(outside);
    EXPECT_NE(outside.error().find("\"sqlite:../escape.db\""), std::string::npos)
        << outside.error();
}

TEST(SqlCommands, ValuesAreBoundAndReadBackWithTheirTypes) {
    Shell shell;
    shell.ok("load", {{"db", db}});
    // In a table that is not STRICT, the type name ANY gives numeric affinity: 2.5 stays real, but
    // 2.0 would be stored as an integer and the text "12" as a number. A new case below has to
    // allow for that.
    shell.ok("execute", {{"db", db}, {"query", "CREATE TABLE t (v ANY, note TEXT)"}});
    // SQLite has no boolean type, so true comes back as 1. The negative number is one past 2^53 in
    // size, which a double cannot hold, so a detour through floating point would show. The largest
    // signed 64-bit value is given as unsigned to test that limit.
    struct Case {
        json in;
        json out;
        const char* type;
    } cases[] = {
        {nullptr, nullptr, "null"},
        {true, 1, "integer"},
        {false, 0, "integer"},
        {-9007199254740993LL, -9007199254740993LL, "integer"},
        {9223372036854775807ULL, 9223372036854775807LL, "integer"},
        {2.5, 2.5, "real"},
        {"", "", "text"},
        {"Grüße 😀", "Grüße 😀", "text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.dump());
        shell.ok("execute", {{"db", db}, {"query", "DELETE FROM t"}});
        shell.ok("execute",
                 {{"db", db}, {"query", "INSERT INTO t (v) VALUES (?)"}, {"values", {c.in}}});
        // typeof reports how the value is stored, not just how it looks in JSON. The explicit
        // json::array calls are needed because nlohmann would read a braced list of pairs that
        // start with a text as an object.
        EXPECT_EQ(shell.ok("select", {{"db", db}, {"query", "SELECT v, typeof(v) FROM t"}}),
                  (json{{"columns", {"v", "typeof(v)"}},
                        {"rows", json::array({json::array({c.out, c.type})})}}));
    }
    shell.ok("execute", {{"db", db}, {"query", "UPDATE t SET v = x'00ff10'"}});
    // A blob comes back as an array of its byte values: 00, ff, 10 gives 0, 255, 16.
    EXPECT_EQ(shell.ok("select", {{"db", db}, {"query", "SELECT v FROM t"}})["rows"],
              json({{json({0, 255, 16})}}));
}

TEST(SqlCommands, SelectKeepsTheColumnOrderOfTheQuery) {
    Shell shell;
    shell.ok("load", {{"db", db}});
    shell.ok("execute", {{"db", db}, {"query", "CREATE TABLE t (a, b, c)"}});
    shell.ok("execute", {{"db", db}, {"query", "INSERT INTO t VALUES (1, 2, 3), (4, 5, 6)"}});
    // The order c, zeta, alpha is neither that of the table nor alphabetical, so rows sorted by
    // column name would fail. The row 1, 2, 3 must read 3, 1, 2.
    EXPECT_EQ(shell.ok("select", {{"db", db},
                                  {"query", "SELECT c, a AS zeta, b AS alpha FROM t ORDER BY a"}}),
              (json{{"columns", {"c", "zeta", "alpha"}}, {"rows", {{3, 1, 2}, {6, 4, 5}}}}));
    // With no matching row the column names are still given, and rows is an empty array, not null.
    EXPECT_EQ(
        shell.ok("select", {{"db", db}, {"query", "SELECT * FROM t WHERE a > ?"}, {"values", {9}}}),
        (json{{"columns", {"a", "b", "c"}}, {"rows", json::array()}}));
}

TEST(SqlCommands, ExecuteAnswersRowsAffectedAndLastInsertId) {
    Shell shell;
    shell.ok("load", {{"db", db}});
    // The answer is a pair: rows affected, then last insert id. Both are 0 on a new connection
    // that has only created a table.
    EXPECT_EQ(
        shell.ok("execute", {{"db", db}, {"query", "CREATE TABLE t (id INTEGER PRIMARY KEY, n)"}}),
        json({0, 0}));
    EXPECT_EQ(shell.ok("execute", {{"db", db},
                                   {"query", "INSERT INTO t (n) VALUES (?), (?), (?)"},
                                   {"values", {1, 2, 3}}}),
              json({3, 3}));
    // Ids 2 and 3 match, so two rows are affected. An update leaves the last insert id alone, so
    // it is still 3 from the insert.
    EXPECT_EQ(
        shell.ok("execute",
                 {{"db", db}, {"query", "UPDATE t SET n = n + 1 WHERE id >= ?1"}, {"values", {2}}}),
        json({2, 3}));
    // Not the count left over from the update.
    EXPECT_EQ(shell.ok("execute", {{"db", db}, {"query", "CREATE INDEX i ON t (n)"}}),
              json({0, 3}));
}

TEST(SqlCommands, AValueThatLooksLikeSqlStaysAValue) {
    Shell shell;
    shell.ok("load", {{"db", db}});
    shell.ok("execute", {{"db", db}, {"query", "CREATE TABLE notes (body TEXT)"}});
    // Pasted into the INSERT, this text would end the literal and drop the table. Bound as a
    // value, it must be stored and found again unchanged.
    const std::string hostile = "x'); DROP TABLE notes; --";
    shell.ok("execute",
             {{"db", db}, {"query", "INSERT INTO notes (body) VALUES (?)"}, {"values", {hostile}}});
    EXPECT_EQ(shell.ok("select", {{"db", db},
                                  {"query", "SELECT body FROM notes WHERE body = ?"},
                                  {"values", {hostile}}})["rows"],
              json({{hostile}}));
    // Put between quotes in the query, this text would make the condition true for the stored row;
    // as a bound value it equals no body, so the count is 0.
    EXPECT_EQ(shell.ok("select", {{"db", db},
                                  {"query", "SELECT count(*) FROM notes WHERE body = ?"},
                                  {"values", {"' OR '1'='1"}}})["rows"],
              json({{0}}));
    RawDb raw(shell.file("notes.db"));
    EXPECT_EQ(table_names(raw.db), std::vector<std::string>{"notes"});
}

TEST(SqlCommands, FailuresAreClearErrors) {
    Shell shell;
    shell.ok("load", {{"db", db}});
    shell.ok("execute", {{"db", db}, {"query", "CREATE TABLE t (k TEXT UNIQUE, n INTEGER)"}});
    shell.ok("execute", {{"db", db}, {"query", "INSERT INTO t VALUES ('a', 1)"}});
    // error needs to be only a part of the message. Values are numbered from 1 there, so the
    // object after "b" is value 2. The text with DELETE and DROP must be refused before its first
    // statement runs, or the row checked after the loop would be gone.
    struct Case {
        const char* command;
        json args;
        const char* error;
    } cases[] = {
        {"select", {{"db", db}, {"query", "SELEC 1"}}, "near \"SELEC\": syntax error"},
        {"select", {{"db", db}, {"query", "SELECT * FROM nope"}}, "no such table: nope"},
        {"execute",
         {{"db", db}, {"query", "INSERT INTO t VALUES ('a', 2)"}},
         "UNIQUE constraint failed: t.k"},
        {"execute",
         {{"db", db}, {"query", "INSERT INTO t VALUES (?, ?)"}, {"values", {"b"}}},
         "the query takes 2 values but 1 were given"},
        {"execute",
         {{"db", db}, {"query", "INSERT INTO t VALUES (?, ?)"}, {"values", {"b", {{"x", 1}}}}},
         "value 2 is not null, a boolean, a number or a text"},
        {"execute",
         {{"db", db}, {"query", "INSERT INTO t VALUES (?, 1)"}, {"values", {json::array({1})}}},
         "value 1 is not null"},
        {"execute",
         {{"db", db}, {"query", "INSERT INTO t VALUES (?, 1)"}, {"values", "b"}},
         "\"values\""},
        {"execute",
         {{"db", db}, {"query", "DELETE FROM t; DROP TABLE t"}},
         "more than one statement"},
        {"execute", {{"db", db}, {"query", " -- nothing"}}, "no statement"},
        {"select",
         {{"db", "sqlite:other.db"}, {"query", "SELECT 1"}},
         "database \"sqlite:other.db\" is not loaded"},
        {"select", {{"db", db}}, "\"query\""},
        {"execute", {{"query", "SELECT 1"}}, "\"db\""},
        {"load", {{"db", 5}}, "\"db\""},
        {"close", {{"db", "sqlite:other.db"}}, "is not loaded"},
    };
    for (const auto& c : cases) {
        auto r = shell.call(c.command, c.args);
        ASSERT_FALSE(r) << c.command << " " << c.args.dump();
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
    // Nothing of that changed the table.
    EXPECT_EQ(shell.ok("select", {{"db", db}, {"query", "SELECT k, n FROM t"}})["rows"],
              json::parse(R"([["a", 1]])"));
    // A statement with a trailing semicolon and comment is still one statement.
    EXPECT_TRUE(shell.call("select", {{"db", db}, {"query", "SELECT 1; -- done"}}));
}

TEST(SqlCommands, CloseForgetsOneDatabaseOrAll) {
    Shell shell;
    shell.ok("load", {{"db", db}});
    shell.ok("load", {{"db", "sqlite:work_timer.db"}});
    EXPECT_EQ(shell.ok("close", {{"db", db}}), true);
    auto r = shell.call("select", {{"db", db}, {"query", "SELECT 1"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("is not loaded"), std::string::npos) << r.error();
    // Closing one database leaves the other open.
    EXPECT_TRUE(shell.plugin->connection("sqlite:work_timer.db"));

    // Without a "db" argument close drops all databases, and connection then returns an empty
    // handle.
    EXPECT_EQ(shell.ok("close", json::object()), true);
    EXPECT_FALSE(shell.plugin->connection("sqlite:work_timer.db"));
    // Loading again opens the same file.
    shell.ok("load", {{"db", db}});
    EXPECT_TRUE(shell.call("select", {{"db", db}, {"query", "SELECT 1"}}));
}

} // namespace
