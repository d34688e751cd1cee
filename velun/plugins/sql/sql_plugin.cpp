/*
 * Keeps one open connection per database url and runs the page's load, execute, select and close
 * commands on them. Opening goes through load_in, which maps the url to a file, opens it, applies
 * the migrations registered for that url and only then stores the connection. The registry is
 * shared by the plugin, the preloading task and queued load jobs, so each can work from its own
 * thread. Execute and select do not open anything themselves and need a url that is already
 * loaded.
 */
#include "sql_plugin.hpp"

#include "statements.hpp"
#include "velun/core/keep_aside.hpp"

#include <cstdio>
#include <system_error>

namespace velun::sql {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view scheme = "sqlite:";
constexpr std::string_view memory_name = ":memory:";

std::string quoted(std::string_view url) {
    return nlohmann::json(url).dump();
}

// Moves a damaged database out of the way with the journal files beside it: left where they
// are, SQLite would play them into the new database.
std::expected<fs::path, std::string> keep_database_aside(const fs::path& file) {
    auto kept = keep_aside(file);
    if (!kept)
        return kept;
    for (const char* companion : {"-wal", "-shm", "-journal"}) {
        fs::path from = file, to = *kept;
        from += companion;
        to += companion;
        std::error_code ec;
        // The result is ignored, since a companion need not exist. The suffix goes onto the kept
        // path too, so a journal stays paired with its database.
        fs::rename(from, to, ec);
    }
    return kept;
}

} // namespace

std::expected<fs::path, std::string> db_path_for(const fs::path& config_dir, std::string_view url) {
    if (!url.starts_with(scheme))
        return std::unexpected("unsupported database url " + quoted(url) +
                               ": only \"sqlite:<file name>\" is supported");
    std::string_view name = url.substr(scheme.size());
    // Returned without the folder, since SQLite recognises only the exact name.
    if (name == memory_name)
        return fs::path(memory_name);
    // Keeps the file directly inside the folder: "app.db" passes, while "a/b.db", "..", "." and an
    // empty name do not. Two dots are refused anywhere, so "a..b" fails as well.
    bool plain = !name.empty() && name.find_first_of("/\\") == std::string_view::npos &&
                 name.find("..") == std::string_view::npos &&
                 name.find('\0') == std::string_view::npos && name != ".";
    if (!plain)
        return std::unexpected("invalid database url " + quoted(url) +
                               ": the name must be a plain file name in the configuration folder");
    return config_dir / fs::path(name);
}

std::expected<fs::path, std::string> db_path_for(const AppHandle& app, std::string_view url) {
    auto dir = app.path().config_dir();
    if (!dir)
        return std::unexpected(dir.error());
    return db_path_for(*dir, url);
}

// The mutex guards both maps. std::less<> lets `open` be searched with a string_view without
// building a string.
struct SqlPlugin::Registry {
    std::expected<Connection, std::string> load_in(const fs::path& config_dir,
                                                   std::string_view url);

    mutable std::mutex mutex;
    MigrationMap migrations;
    std::map<std::string, Connection, std::less<>> open;
};

SqlPlugin::SqlPlugin() : registry_(std::make_shared<Registry>()) {}

SqlPlugin::SqlPlugin(MigrationMap migrations) : SqlPlugin() {
    registry_->migrations = std::move(migrations);
}

// Appends to what the url already has. An open url is not migrated again by load_in, so migrations
// added after that wait until it has been closed and loaded anew.
void SqlPlugin::add_migrations(std::string url, std::vector<Migration> migrations) {
    std::lock_guard guard(registry_->mutex);
    auto& list = registry_->migrations[std::move(url)];
    list.insert(list.end(), std::make_move_iterator(migrations.begin()),
                std::make_move_iterator(migrations.end()));
}

namespace {

// The urls to open at start, or why the setting cannot be followed.
std::expected<std::vector<std::string>, std::string> preload_urls(const nlohmann::json& settings) {
    if (!settings.is_object() || !settings.contains("preload"))
        return std::vector<std::string>{};
    const auto& preload = settings.at("preload");
    if (!preload.is_array())
        return std::unexpected(
            std::string("the setting \"preload\" must be a list of database urls"));
    for (const auto& entry : preload)
        if (!entry.is_string())
            return std::unexpected("the setting \"preload\" holds a value that is not a database "
                                   "url: " +
                                   entry.dump());
    std::vector<std::string> urls;
    for (const auto& entry : preload)
        urls.push_back(entry.get<std::string>());
    return urls;
}

} // namespace

// Starts opening the configured databases in the background so that initialize finds the work
// under way. Nothing is reported from here: with a bad setting or no folder it starts no task, and
// initialize meets the same problem and returns it.
void SqlPlugin::prepare(const AppPaths& paths, const nlohmann::json& settings) {
    auto urls = preload_urls(settings);
    if (!urls || urls->empty())
        return; // initialize answers it
    auto dir = paths.config_dir();
    if (!dir)
        return;
    // The task owns copies of the registry pointer, folder and urls and so does not depend on the
    // plugin object.
    preloading_ = std::async(std::launch::async, [registry = registry_, dir = *dir,
                                                  urls = std::move(*urls)]() -> std::expected<void, std::string> {
        for (const auto& url : urls)
            if (auto r = registry->load_in(dir, url); !r)
                return std::unexpected(r.error());
        return {};
    });
}

std::expected<void, std::string> SqlPlugin::initialize(const AppHandle& app,
                                                       const nlohmann::json& settings) {
    // Waits for the task and returns its result. Without a task the urls are loaded right here, in
    // the same order.
    if (preloading_.valid())
        return preloading_.get();
    auto urls = preload_urls(settings);
    if (!urls)
        return std::unexpected(urls.error());
    if (urls->empty())
        return {};
    auto dir = app.path().config_dir();
    if (!dir)
        return std::unexpected(dir.error());
    for (const auto& url : *urls)
        if (auto r = registry_->load_in(*dir, url); !r)
            return std::unexpected(r.error());
    return {};
}

std::expected<Connection, std::string> SqlPlugin::load(const AppHandle& app, std::string_view url) {
    auto dir = app.path().config_dir();
    if (!dir)
        return std::unexpected(dir.error());
    return registry_->load_in(*dir, url);
}

std::expected<Connection, std::string> SqlPlugin::Registry::load_in(const fs::path& config_dir,
                                                                    std::string_view url) {
    // Held throughout so two loads of one url cannot both migrate it.
    std::lock_guard guard(mutex);
    if (auto it = open.find(url); it != open.end())
        return it->second;
    auto path = db_path_for(config_dir, url);
    if (!path)
        return std::unexpected(path.error());
    if (*path != fs::path(memory_name)) {
        std::error_code ec;
        fs::create_directories(config_dir, ec);
        if (ec)
            return std::unexpected("cannot create the folder " + config_dir.string() +
                                   " for the database " + quoted(url) + ": " + ec.message());
    }
    // Points into the map, which the held lock keeps from changing.
    const std::vector<Migration>* own = nullptr;
    if (auto it = migrations.find(url); it != migrations.end())
        own = &it->second;
    bool damaged = false;
    // Serves both the first try and the retry. Its local connection is released on failure, so the
    // file is closed before it is moved aside.
    auto ready = [&]() -> std::expected<Connection, std::string> {
        auto db = open_database(*path, &damaged);
        if (!db)
            return db;
        if (own) {
            if (auto r = apply_migrations(db->get(), *own); !r) {
                damaged = failed_as_damaged(db->get());
                return std::unexpected(path->string() + ": " + r.error());
            }
        }
        return db;
    };
    auto db = ready();
    // A file SQLite cannot read as a database is kept, not lost, and start-up goes on with a
    // new one; one it reads but cannot take (a database of another program, a migration
    // changed since) stops it, untouched.
    if (!db && damaged && *path != fs::path(memory_name)) {
        auto kept = keep_database_aside(*path);
        if (!kept)
            return std::unexpected(db.error() + "; " + kept.error());
        // The error already begins with the path of the file, which completes the sentence.
        std::fprintf(stderr, "[velun] The database %s; it was kept as %s and a new one was made.\n",
                     db.error().c_str(), kept->c_str());
        // Opens a new file under the old name, with its migrations run from the start. A second
        // failure is returned without another attempt.
        db = ready();
    }
    if (!db)
        return std::unexpected(db.error());
    // Stored only after the migrations succeeded, so connection() cannot hand out a half-migrated
    // database.
    open.emplace(std::string(url), *db);
    return *db;
}

// Gives null for a url that is not loaded and does not open it. The caller's copy keeps the
// connection alive past a close.
Connection SqlPlugin::connection(std::string_view url) const {
    std::lock_guard guard(registry_->mutex);
    auto it = registry_->open.find(url);
    return it == registry_->open.end() ? nullptr : it->second;
}

bool SqlPlugin::close(std::string_view url) {
    std::lock_guard guard(registry_->mutex);
    auto it = registry_->open.find(url);
    if (it == registry_->open.end())
        return false;
    // Drops only the registry's copy; a statement still running holds another, and SQLite's close
    // follows when the last one goes.
    registry_->open.erase(it);
    return true;
}

void SqlPlugin::close_all() {
    std::lock_guard guard(registry_->mutex);
    registry_->open.clear();
}

namespace {

std::expected<std::string, std::string> text_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
        return std::unexpected("the sql command needs a \"" + std::string(key) + "\" text");
    return args[key].get<std::string>();
}

std::string not_loaded(std::string_view url) {
    return "database " + quoted(url) + " is not loaded";
}

} // namespace

InvokeResult SqlPlugin::handle(const AppHandle& app, std::string_view command, Invocation& call) {
    // Runs the work off the calling thread and answers through a copied responder. A standard
    // exception is turned into an error answer, so the page's call does not stay open.
    auto later = [&](std::function<Answer()> work) -> InvokeResult {
        app.spawn([responder = call.responder, work = std::move(work)] {
            try {
                responder.respond(work());
            } catch (const std::exception& e) {
                responder.respond(std::unexpected(std::string(e.what())));
            }
        });
        return Deferred{};
    };
    const auto& args = call.args;
    auto registry = registry_;

    if (command == "close") {
        if (!args.is_object() || !args.contains("db") || args["db"].is_null()) {
            close_all();
            return Answer(true);
        }
        auto db = text_arg(args, "db");
        if (!db)
            return Answer(std::unexpected(db.error()));
        if (!close(*db))
            return Answer(std::unexpected(not_loaded(*db)));
        return Answer(true);
    }

    bool execute = command == "execute", select = command == "select";
    // Tested before the arguments, so a foreign command gets NotHandled and not a complaint about
    // a missing "db".
    if (command != "load" && !execute && !select)
        return NotHandled{};
    auto db = text_arg(args, "db");
    if (!db)
        return Answer(std::unexpected(db.error()));

    if (command == "load") {
        auto dir = app.path().config_dir();
        if (!dir)
            return Answer(std::unexpected(dir.error()));
        return later([registry, dir = *dir, url = *db]() -> Answer {
            if (auto r = registry->load_in(dir, url); !r)
                return std::unexpected(r.error());
            return url;
        });
    }

    auto query = text_arg(args, "query");
    if (!query)
        return Answer(std::unexpected(query.error()));
    // Taken before the job is queued: a close that comes in between cannot invalidate it.
    Connection connection = this->connection(*db);
    if (!connection)
        return Answer(std::unexpected(not_loaded(*db)));
    // Missing values mean none to bind; anything present, even null, is passed on unchanged.
    nlohmann::json values = args.contains("values") ? args["values"] : nlohmann::json::array();
    return later([connection, execute, query = std::move(*query), values = std::move(values)]() {
        return execute ? execute_statement(connection.get(), query, values)
                       : select_rows(connection.get(), query, values);
    });
}

} // namespace velun::sql
