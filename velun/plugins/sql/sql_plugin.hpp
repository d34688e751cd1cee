#pragma once
// The "sql" plugin: SQLite databases in the configuration folder, opened at
// start when the settings preload them, with their migrations applied.
//
// Page commands (each answers from a worker thread):
//   load {db}                   -> db, opened and migrated like a preloaded one
//   execute {db, query, values} -> [rowsAffected, lastInsertId]
//   select {db, query, values}  -> {columns, rows} (see statements.hpp)
//   close {db?}                 -> true; without db, every database
#include "database.hpp"
#include "migrate.hpp"

#include "velun/core/app.hpp"

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velun::sql {

// "sqlite:<name>" -> <config dir>/<name>; "sqlite::memory:" -> ":memory:".
// Only a plain file name is accepted: a name never leaves the config folder.
std::expected<std::filesystem::path, std::string>
db_path_for(const std::filesystem::path& config_dir, std::string_view url);
std::expected<std::filesystem::path, std::string> db_path_for(const AppHandle& app,
                                                              std::string_view url);

class SqlPlugin : public Plugin {
  public:
    using MigrationMap = std::map<std::string, std::vector<Migration>, std::less<>>;

    SqlPlugin();
    explicit SqlPlugin(MigrationMap migrations);

    // Appends to the migrations already registered for this url.
    void add_migrations(std::string url, std::vector<Migration> migrations);

    std::string_view name() const override { return "sql"; }
    // The preloaded databases open (and migrate) on a thread of their own while the window
    // system starts; initialize waits for them and answers their failure.
    void prepare(const AppPaths& paths, const nlohmann::json& settings) override;
    std::expected<void, std::string> initialize(const AppHandle& app,
                                                const nlohmann::json& settings) override;

    // Opens the database of a url (once) and applies its migrations.
    std::expected<Connection, std::string> load(const AppHandle& app, std::string_view url);
    // The open connection of a url, or null.
    Connection connection(std::string_view url) const;
    // Forgets a url's connection (closed once no command uses it); false when
    // none was open.
    bool close(std::string_view url);
    void close_all();

    InvokeResult handle(const AppHandle& app, std::string_view command, Invocation& call) override;

  private:
    struct Registry;
    // Shared with commands still running on workers.
    std::shared_ptr<Registry> registry_;
    std::future<std::expected<void, std::string>> preloading_;
};

} // namespace velun::sql
