/*
 * Launches the assembled app on the headless backend in a temporary home folder and checks what
 * set-up leaves there: printed lines, databases, menu, shared state, window, file modes and the
 * handling of damaged files. start_app performs a launch and hands back the output, exit code,
 * backend and the app itself, which tests go on querying after its loop has ended. Tests that
 * launch repeatedly reuse one home, so later launches meet the files of earlier ones, and the
 * previous app is released before the next starts.
 */
#include "main/app_main.hpp"
#include "main/setup.hpp"
#include "supervisor/supervisor.hpp"
#include "main/shared_state.hpp"
#include "package/context.hpp"
#include "package/frontend_assets.hpp"
#include "support/shared_entries.hpp"
#include "support/temp_dir.hpp"
#include "plugins/http/plugin_call.hpp"
#include "src/commands/commands_app.hpp"
#include "velun/headless/headless_backend.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <set>
#include <functional>
#include <sstream>
#include <sys/stat.h>

using testsupport::TempDir;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Opens read-only, so that looking at a missing database does not create it. A file that cannot be
// opened gives an empty list, the same as a database without tables, so a caller that expects no
// tables must check separately that the file exists.
std::vector<std::string> tables_of(const fs::path& db) {
    sqlite3* h = nullptr;
    std::vector<std::string> names;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            h, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
            [](void* out, int, char** cols, char**) {
                // The fourth argument of sqlite3_exec, &names, arrives here as out. Returning
                // anything but 0 would stop the query after this row.
                static_cast<std::vector<std::string>*>(out)->push_back(cols[0]);
                return 0;
            },
            &names, nullptr);
    }
    // Also needed when opening failed, since SQLite usually hands back a handle even then; closing
    // a null one does nothing.
    sqlite3_close(h);
    return names;
}

// The set-up lines of the main thread, in order; the start-up hint thread writes
// beside them at its own pace, so its lines are left out.
std::string setup_lines(const std::string& out) {
    std::string kept;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("[velun][startup-hint]") && !line.starts_with("[velun] Launching sidecar") &&
            !line.starts_with("[velun] Port "))
            kept += line + "\n";
    return kept;
}

// The backend pointer does not own its target, so use it only while app is set. When the build
// fails, code stays -1 and out ends with the error, so a test's check of the code fails and prints
// the reason.
struct Started {
    std::string out;
    int code = -1;
    velun::HeadlessBackend* backend = nullptr;
    std::optional<velun::App> app;
};

// Builds the real app on the headless backend, lets set-up run, then exits.
Started start_app(const TempDir& home, std::map<std::string, std::string> extra = {}) {
    Started s;
    // Written after the caller's entries, so HOME is the temporary folder whatever extra holds.
    extra["HOME"] = home.path.string();
    velun::Builder builder;
    auto backend = std::make_unique<velun::HeadlessBackend>();
    s.backend = backend.get();
    builder.backend(std::move(backend));
    builder.env(testsupport::env_of(extra));
    corvella::assemble(builder, *s.backend);
    // Capturing starts before the build, so that lines printed while building and while running
    // are both kept. Both ways out below must end it, because GoogleTest allows one capture of
    // stdout at a time.
    testing::internal::CaptureStdout();
    auto app = builder.build(corvella::create_generated_context(&corvella::frontend_assets()));
    if (!app) {
        s.out = testing::internal::GetCapturedStdout() + "build failed: " + app.error();
        return s;
    }
    s.app.emplace(std::move(*app));
    auto handle = s.app->handle();
    // Queued before the loop starts, so that run finds the exit waiting and returns without anyone
    // closing a window.
    handle.run_on_main_thread([handle] { handle.exit(0); });
    s.code = s.app->run(corvella::on_run_event);
    s.out = testing::internal::GetCapturedStdout();
    return s;
}

} // namespace

// Assembling is enough to register the plugins, so nothing is built or run. The whole list is
// compared, so adding, dropping or moving a plugin means changing it here too.
TEST(Setup, PluginOrderIsFixed) {
    velun::Builder builder;
    velun::HeadlessBackend backend;
    corvella::assemble(builder, backend);
    EXPECT_EQ(builder.plugin_names(),
              (std::vector<std::string>{"event", "app", "path", "window", "opener", "store", "fs", "shell", "http",
                                        "notification", "updater", "dialog", "sql"}));
}

TEST(Setup, FirstStartWritesItsLinesMakesTheDatabasesAndInstallsTheMenu) {
    TempDir home;
    auto s = start_app(home);
    ASSERT_EQ(s.code, 0) << s.out;
    EXPECT_EQ(setup_lines(s.out),
              "[velun] Preserving persisted runtime state on startup.\n"
              "[velun] Creating sidecar...\n"
              "[velun] Sidecar spawned and monitoring started.\n"
              "[velun] Corvella app initialized successfully!\n");

    auto config = home.path / ".config/com.corvella.desktop";
    // The names come back in byte order, which puts the underscore of _sqlx_migrations before the
    // small letters.
    EXPECT_EQ(tables_of(config / "work_timer.db"),
              (std::vector<std::string>{"_sqlx_migrations", "app_state", "work_items", "work_sessions"}));
    // The existence check is what gives the next line its meaning, since a missing file would also
    // yield no tables.
    EXPECT_TRUE(fs::exists(config / "image_data.db"));
    EXPECT_TRUE(tables_of(config / "image_data.db").empty());

    auto menu = s.backend->installed_menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->items.size(), 7u);

    auto h = s.app->handle();
    // The loop has ended by now, but the app is still held in s, so its managed state can still be
    // looked up.
    EXPECT_TRUE(h.state<corvella::SidecarProcessState>());
    EXPECT_TRUE(h.state<corvella::SupportRecordingState>());
    EXPECT_TRUE(h.state<corvella::StartupHintState>());
    EXPECT_TRUE(h.state<corvella::SessionStoreCache>());

    // The main window follows the compiled-in configuration.
    auto windows = s.backend->windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].label, "main");
    EXPECT_EQ(windows[0].title, "Corvella");
    EXPECT_EQ(windows[0].width, 1200.0);
    EXPECT_EQ(windows[0].height, 950.0);
    EXPECT_EQ(windows[0].url, "index.html");
}

TEST(Setup, WipeAtStartRemovesDataAndConfigFolders) {
    TempDir home;
    auto first = start_app(home);
    ASSERT_EQ(first.code, 0) << first.out;
    auto config = home.path / ".config/com.corvella.desktop";
    auto data = home.path / ".local/share/com.corvella.desktop";
    // Planted files with names of their own: a second start would not make them again, so their
    // absence later shows that the wipe took them.
    fs::create_directories(data / "logs");
    std::ofstream(data / "logs" / "earlier.log") << "from the first run\n";
    std::ofstream(config / "earlier.json") << "{}";
    // Releases the first app, so that it no longer works in these folders when the second launch
    // wipes them.
    first.app.reset();

    auto second = start_app(home, {{"CORVELLA_WIPE_RUNTIME_STATE_ON_BOOT", "1"}});
    ASSERT_EQ(second.code, 0) << second.out;
    // The data folder goes before the config folder. The wipe's target for sidecar-runtime lies
    // inside the data folder, so it is already gone when its turn comes and prints no line.
    EXPECT_EQ(setup_lines(second.out),
              "[velun] CORVELLA_WIPE_RUNTIME_STATE_ON_BOOT is set; wiping persisted runtime state.\n"
              "[velun] Wiped persisted runtime state at " + data.string() + "\n"
              "[velun] Wiped persisted runtime state at " + config.string() + "\n"
              "[velun] Creating sidecar...\n"
              "[velun] Sidecar spawned and monitoring started.\n"
              "[velun] Corvella app initialized successfully!\n");
    // The launch after the wipe may write sidecar.log anew (a port held by another back end is
    // noted there), so what was there before is what must be gone.
    EXPECT_FALSE(fs::exists(data / "logs" / "earlier.log"));
    EXPECT_FALSE(fs::exists(config / "earlier.json"));
}

TEST(Setup, ACorruptDatabaseIsKeptAsideAndStartUpGoesOn) {
    TempDir home;
    auto config = home.path / ".config/com.corvella.desktop";
    fs::create_directories(config);
    // 4096 equal bytes lack the header of a SQLite file, so this cannot be opened as a database.
    std::string junk(4096, '\x5a');
    std::ofstream(config / "work_timer.db", std::ios::binary) << junk;
    auto s = start_app(home);
    ASSERT_EQ(s.code, 0) << s.out;
    EXPECT_EQ(testsupport::read_text(config / "work_timer.db.corrupt"), junk);
    // The path holds a new database with the full set of tables, so the migrations ran again after
    // the damaged file was moved away.
    EXPECT_EQ(tables_of(config / "work_timer.db"),
              (std::vector<std::string>{"_sqlx_migrations", "app_state", "work_items", "work_sessions"}));
}

// What an earlier version left readable by others (the web view's stored mail, the logs, the
// back end's files) is the user's alone once set-up has run; a link out of the folders is not
// followed.
TEST(Setup, TheAppsFoldersAreMadePrivate) {
    TempDir home;
    const auto config = home.path / ".config/com.corvella.desktop";
    const auto data = home.path / ".local/share/com.corvella.desktop";
    const fs::path outside = home / "Documents/notes.txt";
    // The order matters: the mode check near the end takes index 4, the frontend log, as its
    // sample.
    const fs::path seeded[] = {config / "secure-store/session.json",
                               data / "webview/databases/indexeddb/v1/mail.sqlite3",
                               data / "webview/localstorage/velun_localhost_0.localstorage",
                               data / "webview-cache/CacheStorage/salt",
                               data / "logs/frontend.log",
                               data / "logs/sidecar.log",
                               data / "sidecar-runtime/sidecar.sqlite3",
                               outside};
    // Modes are set explicitly after creation, because the umask of the test process could already
    // have made the files private and the test would then prove nothing.
    for (const auto& p : seeded) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        ::chmod(p.c_str(), 0644);
        ::chmod(p.parent_path().c_str(), 0755);
    }
    // chmod follows links, so a walk that did not skip this one would change the notes file from
    // 0644.
    fs::create_symlink(outside, data / "logs/notes.txt");

    auto s = start_app(home);
    ASSERT_EQ(s.code, 0) << s.out;

    for (const auto& root : {config, data})
        EXPECT_EQ(testsupport::shared_entries(root), std::vector<std::string>{}) << root;
    // The exact mode is compared as well, so that a file made private still stays readable and
    // writable for its owner.
    struct stat st {};
    ASSERT_EQ(::stat(seeded[4].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

namespace {

// The user's files of the shell, relative to its config or data folder, each with what the app
// does with it on its first use and what is left of it once damaged.
struct KeptFile {
    const char* folder; // "config" or "data"
    const char* name;
    // Left empty for files that start-up itself opens, such as the databases; the others are
    // touched when a command or plugin call needs them.
    std::function<void(const velun::AppHandle&)> use;
    // KeptAside means the damaged bytes are found under the same name with ".corrupt" added;
    // Replaced means the file is written anew and no such copy is left.
    enum class Left { KeptAside, Replaced } left;
};

// The resource id returned by load names the store in the later calls. With autoSave off, it is
// the explicit save that writes the file. A failed ASSERT leaves this helper alone, and the
// calling test runs on with the failure recorded.
void load_and_save_store(const velun::AppHandle& app) {
    auto* store = app.plugin("store");
    ASSERT_TRUE(store);
    auto rid = nettest::call(*store, app, "load",
                             {{"path", "corvella_inbox_accounts.json"}, {"options", {{"autoSave", false}}}});
    ASSERT_TRUE(rid) << rid.error();
    ASSERT_TRUE(nettest::call(*store, app, "set", {{"rid", *rid}, {"key", "accounts"}, {"value", json::array()}}));
    ASSERT_TRUE(nettest::call(*store, app, "save", {{"rid", *rid}}));
}

void write_session(const velun::AppHandle& app) {
    // What the page does at start, then at a sign-in.
    (void)commands_test::answer_of(app, "read_secure_store", {{"namespace", "session"}});
    // Only the write has to succeed; the answer to the read is dropped. This helper serves two
    // entries of the table below, the session file and the key file.
    auto w = commands_test::answer_of(app, "write_secure_store",
                                      {{"namespace", "session"}, {"json", R"({"mail":{"token":"t"}})"}});
    EXPECT_TRUE(w) << w.error();
}

void remember_look(const velun::AppHandle& app) {
    auto r = commands_test::answer_of(app, "remember_window_look", {{"background", "#101010"}, {"dark", true}});
    EXPECT_TRUE(r) << r.error();
}

} // namespace

// Every file the shell keeps for the user, damaged in turn: the app starts each time, and what
// it could not read is kept beside it, or (what it can make again from what the page holds)
// made anew. A file the shell starts keeping must be added here.
TEST(Setup, EveryFileItKeepsDamagedInTurnTheAppStillStarts) {
    using Left = KeptFile::Left;
    const KeptFile files[] = {
        {"config", "work_timer.db", {}, Left::KeptAside},
        {"config", "image_data.db", {}, Left::KeptAside},
        {"config", "secure-store/session.json", write_session, Left::KeptAside},
        {"config", "window-look.json", remember_look, Left::Replaced},
        {"data", "corvella_inbox_accounts.json", load_and_save_store, Left::KeptAside},
        {"data", "secure-store.key", write_session, Left::KeptAside},
    };
    TempDir home;
    const fs::path roots[] = {home.path / ".config/com.corvella.desktop",
                              home.path / ".local/share/com.corvella.desktop"};
    {
        // The inner block ends the first app before the folders are listed and before the next
        // launch.
        auto first = start_app(home);
        ASSERT_EQ(first.code, 0) << first.out;
        for (const auto& f : files)
            if (f.use)
                f.use(first.app->handle());
    }
    // What a start and that use leave, logs and the back end's own folder apart.
    std::set<std::string> found, listed;
    for (const auto& root : roots)
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            const auto rel = fs::relative(it->path(), root).string();
            // Compared with the path relative to the root, so just the top-level folders of these
            // names are skipped. Recursion is switched off before the loop advances, or the
            // iterator would still descend into them.
            if (rel == "logs" || rel == "sidecar-runtime") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file())
                found.insert((root == roots[0] ? "config/" : "data/") + rel);
        }
    for (const auto& f : files)
        listed.insert(std::string(f.folder) + "/" + f.name);
    // Equality works both ways: a file the shell starts to write without an entry here fails, and
    // so does an entry whose file is no longer written.
    ASSERT_EQ(found, listed);

    const std::string junk(4096, '\x5a');
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        // The comparison serves as the index: false picks the config root at 0, true the data root
        // at 1.
        const fs::path file = roots[std::string(f.folder) == "data"] / f.name;
        // The good content is put back at the end of the pass, so that this file's damage is not
        // carried into the next one.
        const std::string before = testsupport::read_text(file);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << junk;
        auto s = start_app(home);
        ASSERT_EQ(s.code, 0) << s.out;
        if (f.use)
            f.use(s.app->handle());
        // += extends the name itself, giving session.json.corrupt, where / would name a child of
        // the file. It works on a copy, so file stays as it is.
        const auto kept = fs::path(file) += ".corrupt";
        switch (f.left) {
        case Left::KeptAside:
            // The damaged bytes must have moved unchanged, and the original path must no longer
            // hold them.
            EXPECT_EQ(testsupport::read_text(kept), junk);
            EXPECT_NE(testsupport::read_text(file), junk);
            fs::remove(kept);
            break;
        case Left::Replaced:
            EXPECT_FALSE(fs::exists(kept));
            EXPECT_NE(testsupport::read_text(file), junk);
            break;
        }
        // The app goes before the old content is written back, so that it cannot write over the
        // restored file.
        s.app.reset();
        std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
    }
}

