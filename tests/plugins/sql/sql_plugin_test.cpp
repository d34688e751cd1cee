/*
 * Starts complete headless applications with the sql plugin and checks what its preload setting
 * does to the files in the config folder. start builds the application under a given home and
 * returns either it or the start-up error. A second start on the same folder plays a later run; in
 * between, tests read, change or damage the file directly. db_path_for is tested by itself, since
 * it decides which urls may name a file and where that file lies.
 */
#include "velun/plugins/sql/sql_plugin.hpp"

#include "sql_test_support.hpp"
#include "src/main/migrations.hpp"
#include "velun/headless/headless_backend.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace sqltest;
using velun::sql::db_path_for;
using velun::sql::SqlPlugin;

// The order matters: one test relies on the work timer database coming first to show that a
// refusal there stops the second from being created.
const nlohmann::json shell_settings = {
    {"preload", {"sqlite:work_timer.db", "sqlite:image_data.db"}}};

// One start of the application with the sql plugin, its config under `home`.
struct Start {
    std::expected<velun::App, std::string> app;
    // Owned by the application, not by this struct. Use it only after app has been checked, and
    // not once app has been replaced.
    SqlPlugin* plugin;
};

Start start(const fs::path& home, const nlohmann::json& settings) {
    auto plugin = std::make_unique<SqlPlugin>();
    plugin->add_migrations(std::string(corvella::work_timer_db_url),
                           corvella::work_timer_migrations());
    // Taken before the plugin is moved into the builder, which leaves the unique_ptr empty.
    SqlPlugin* raw = plugin.get();
    velun::Context context;
    context.config.identifier = "com.corvella.desktop";
    context.config.plugins = {{"sql", settings}};
    velun::Builder builder;
    // The lambda keeps its own copy of home, because home is only a reference to the caller's
    // path. Only these two variables are visible, so the real user's configuration is not used.
    builder.backend(std::make_unique<velun::HeadlessBackend>())
        .env([home](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "XDG_CONFIG_HOME")
                return (home / "config").string();
            if (std::string_view(name) == "HOME")
                return home.string();
            return std::nullopt;
        })
        .plugin(std::move(plugin));
    return {builder.build(std::move(context)), raw};
}

fs::path config_dir(const TempDir& dir) {
    return dir.path() / "config" / "com.corvella.desktop";
}

TEST(DbPathFor, KeepsEveryNameInsideTheConfigFolder) {
    // Nothing is created at this path; the function is judged only by the path or error it
    // returns.
    const fs::path config = "/home/u/.config/com.corvella.desktop";
    EXPECT_EQ(db_path_for(config, "sqlite:work_timer.db").value(), config / "work_timer.db");
    EXPECT_EQ(db_path_for(config, "sqlite:image data.db").value(), config / "image data.db");
    // After the scheme, ":memory:" is left, SQLite's name for a database without a file. It is
    // returned as it is, not joined to the folder.
    EXPECT_EQ(db_path_for(config, "sqlite::memory:").value(), fs::path(":memory:"));

    // A name must be a single plain file name: separators of both kinds, dot names and the empty
    // name are refused. The scheme is required and compared with its case, so "SQLITE:" fails.
    for (const char* url :
         {"sqlite:../x.db", "sqlite:..", "sqlite:.", "sqlite:", "sqlite:/etc/x.db", "sqlite:a/b.db",
          "sqlite:a\\b.db", "sqlite://x.db", "work_timer.db", "postgres:x.db", "SQLITE:x.db"}) {
        auto r = db_path_for(config, url);
        ASSERT_FALSE(r) << url << " gave " << r->string();
        // The url is quoted as JSON, so odd characters stay visible.
        EXPECT_NE(r.error().find(nlohmann::json(url).dump()), std::string::npos) << r.error();
    }
}

TEST(SqlPlugin, FirstStartCreatesBothDatabasesAndOnlyTheWorkTimerOneHasTables) {
    TempDir dir;
    auto s = start(dir.path(), shell_settings);
    ASSERT_TRUE(s.app) << s.app.error();

    ASSERT_TRUE(fs::exists(config_dir(dir) / "work_timer.db"));
    ASSERT_TRUE(fs::exists(config_dir(dir) / "image_data.db"));
    auto work = s.plugin->connection("sqlite:work_timer.db");
    auto image = s.plugin->connection("sqlite:image_data.db");
    ASSERT_TRUE(work && image);
    EXPECT_EQ(s.plugin, s.app->handle().plugin("sql"));

    EXPECT_EQ(table_names(work.get()), (std::vector<std::string>{"_sqlx_migrations", "app_state",
                                                                 "work_items", "work_sessions"}));
    // 48 is the length in bytes of a SHA-384 digest.
    EXPECT_EQ(query(work.get(), "SELECT version, description, success, length(checksum) FROM "
                                "_sqlx_migrations ORDER BY version"),
              (Rows{{"1", "create_work_items_table", "1", "48"},
                    {"2", "create_work_sessions_table", "1", "48"},
                    {"3", "create_app_state_table", "1", "48"}}));
    // No migrations are registered for this url, so it does not even get the bookkeeping table.
    EXPECT_TRUE(table_names(image.get()).empty());
    // Kept connections enforce foreign keys for later commands.
    EXPECT_EQ(query(work.get(), "PRAGMA foreign_keys"), (Rows{{"1"}}));
    // Foreign key enforcement is a setting of each connection and not stored in the file, so it is
    // read through the plugin's own connections; a RawDb would show only its own setting.
    EXPECT_EQ(query(image.get(), "PRAGMA foreign_keys"), (Rows{{"1"}}));
}

TEST(SqlPlugin, LaterStartsApplyNothing) {
    TempDir dir;
    auto file = config_dir(dir) / "work_timer.db";
    {
        // The scope ends the first run and closes its connections before the file is read
        // directly.
        auto s = start(dir.path(), shell_settings);
        ASSERT_TRUE(s.app) << s.app.error();
    }
    Rows first;
    {
        RawDb db(file);
        first = query(db.db, "SELECT * FROM _sqlx_migrations ORDER BY version");
    }
    // Makes sure the first run did record its migrations; otherwise the comparison below could
    // pass on two empty results.
    ASSERT_EQ(first.size(), 3u);
    auto bytes = read_bytes(file);

    auto s = start(dir.path(), shell_settings);
    ASSERT_TRUE(s.app) << s.app.error();
    auto work = s.plugin->connection("sqlite:work_timer.db");
    EXPECT_EQ(query(work.get(), "SELECT * FROM _sqlx_migrations ORDER BY version"), first);
    // Equal bytes show that the second start wrote nothing to the file, not just that the recorded
    // rows are the same.
    EXPECT_EQ(read_bytes(file), bytes);
}

TEST(SqlPlugin, RefusesAModifiedMigrationByNamingTheDatabase) {
    TempDir dir;
    auto file = config_dir(dir) / "work_timer.db";
    {
        auto s = start(dir.path(), shell_settings);
        ASSERT_TRUE(s.app) << s.app.error();
    }
    {
        RawDb db(file);
        // The zeroed checksum has the right length of 48 bytes but no longer fits the text of
        // migration 1.
        exec(db.db, "UPDATE _sqlx_migrations SET checksum = zeroblob(48) WHERE version = 1");
    }
    auto s = start(dir.path(), shell_settings);
    ASSERT_FALSE(s.app);
    EXPECT_EQ(s.app.error(), "plugin sql failed to initialize: " + file.string() +
                                 ": migration 1 was previously applied but has been modified");
}

// A database of another program under our name is not ours to move: start-up stops and
// leaves it as it is.
TEST(SqlPlugin, RefusesAnotherProgramsDatabaseWithoutTouchingIt) {
    TempDir dir;
    auto file = config_dir(dir) / "work_timer.db";
    {
        // No application has run here yet, so the config folder has to be made first.
        fs::create_directories(file.parent_path());
        RawDb db(file);
        // The table has the same columns as ours, so the layout gives no hint; only the unknown
        // version 20230101 shows that the history is not ours.
        exec(db.db, "CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description "
                    "TEXT NOT NULL, installed_on TIMESTAMP NOT NULL DEFAULT "
                    "CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, checksum BLOB NOT NULL, "
                    "execution_time BIGINT NOT NULL)");
        exec(db.db, "INSERT INTO _sqlx_migrations (version, description, success, checksum, "
                    "execution_time) VALUES (20230101, 'init', 1, zeroblob(48), 5)");
        exec(db.db, "CREATE TABLE notes (body TEXT)");
    }
    auto bytes = read_bytes(file);
    auto s = start(dir.path(), shell_settings);
    ASSERT_FALSE(s.app);
    EXPECT_TRUE(s.app.error().ends_with(
        file.string() + ": migration 20230101 was previously applied but is missing in the resolved migrations"))
        << s.app.error();
    EXPECT_EQ(read_bytes(file), bytes);
    // Start-up stopped at the first database.
    EXPECT_FALSE(fs::exists(config_dir(dir) / "image_data.db"));
}

// A file SQLite cannot read as a database, whether from its first page or further in, is kept
// whole under another name, and start-up goes on with a new one.
TEST(SqlPlugin, ADamagedDatabaseIsKeptAsideAndANewOneMade) {
    // Each damage function gets the file of a finished first run, with that run's connections
    // already closed.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"random bytes", [](const fs::path& f) { write_bytes(f, noise(8192)); }},
        {"pages overwritten past the header",
         [](const fs::path& f) {
             // An SQLite file begins with a header of 100 bytes. Keeping it lets the file still
             // look like a database, so the damage shows only when the content behind the header
             // is read.
             auto bytes = read_bytes(f);
             ASSERT_GT(bytes.size(), 4096u);
             write_bytes(f, bytes.substr(0, 100) + noise(bytes.size() - 100));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = config_dir(dir) / "work_timer.db";
        {
            auto s = start(dir.path(), shell_settings);
            ASSERT_TRUE(s.app) << s.app.error();
        }
        c.damage(file);
        const auto bytes = read_bytes(file);

        // The notice about the kept file goes to standard error during start-up, so only this
        // start is captured.
        testing::internal::CaptureStderr();
        auto s = start(dir.path(), shell_settings);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(s.app) << s.app.error();
        // Appends to a copy of the path without adding a separator, giving work_timer.db.corrupt
        // in the same folder.
        const auto kept = fs::path(file) += ".corrupt";
        EXPECT_EQ(read_bytes(kept), bytes);
        EXPECT_NE(said.find("it was kept as " + kept.string() + " and a new one was made."), std::string::npos) << said;
        EXPECT_EQ(table_names(s.plugin->connection("sqlite:work_timer.db").get()),
                  (std::vector<std::string>{"_sqlx_migrations", "app_state", "work_items", "work_sessions"}));
        // The second preloaded database exists too, so start-up went on after the repair.
        EXPECT_TRUE(fs::exists(config_dir(dir) / "image_data.db"));

        // Damaged again: the first copy stays, the next takes the next name.
        s.app = std::unexpected(std::string("closed"));
        // Replacing app with an error has destroyed the application and closed its databases, so
        // the file can be overwritten. The plugin went with it, and the pointer is cleared so that
        // it cannot be used.
        s.plugin = nullptr;
        write_bytes(file, "still not a database, and longer than a header of one, to be sure of it");
        auto again = start(dir.path(), shell_settings);
        ASSERT_TRUE(again.app) << again.app.error();
        // The second damaged file must not replace the first copy, which may be all that is left
        // of the user's data.
        EXPECT_EQ(read_bytes(kept), bytes);
        EXPECT_TRUE(fs::exists(fs::path(file) += ".corrupt.1"));
    }
}

TEST(SqlPlugin, RefusesPreloadSettingsItCannotFollow) {
    struct Case {
        nlohmann::json settings;
        std::string error_part;
    };
    // The cases cover a bad url alone, a bad one after a good one, a text where an array is
    // expected, and an entry that is not a text. The message must contain the offending url, key
    // or value.
    const Case cases[] = {
        {{{"preload", {"sqlite:../x.db"}}}, "\"sqlite:../x.db\""},
        {{{"preload", {"sqlite:work_timer.db", "sqlite:/tmp/x.db"}}}, "\"sqlite:/tmp/x.db\""},
        {{{"preload", "sqlite:work_timer.db"}}, "\"preload\""},
        {{{"preload", {42}}}, "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        TempDir dir;
        auto s = start(dir.path(), c.settings);
        ASSERT_FALSE(s.app);
        EXPECT_TRUE(s.app.error().starts_with("plugin sql failed to initialize: "))
            << s.app.error();
        EXPECT_NE(s.app.error().find(c.error_part), std::string::npos) << s.app.error();
        // This is where "sqlite:../x.db" would land if it were simply joined to the config folder.
        EXPECT_FALSE(fs::exists(config_dir(dir).parent_path() / "x.db"));
    }
}

TEST(SqlPlugin, WithoutPreloadOpensNothing) {
    TempDir dir;
    auto s = start(dir.path(), nlohmann::json::object());
    ASSERT_TRUE(s.app) << s.app.error();
    EXPECT_FALSE(s.plugin->connection("sqlite:work_timer.db"));
    // Not even the folder is made when there is nothing to open.
    EXPECT_FALSE(fs::exists(config_dir(dir)));
}

} // namespace
