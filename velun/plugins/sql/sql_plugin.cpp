#include "sql_plugin.hpp"

#include <system_error>

namespace velun::sql {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view scheme = "sqlite:";
constexpr std::string_view memory_name = ":memory:";

std::string quoted(std::string_view url) {
    return nlohmann::json(url).dump();
}

} // namespace

std::expected<fs::path, std::string> db_path_for(const fs::path& config_dir, std::string_view url) {
    if (!url.starts_with(scheme))
        return std::unexpected("unsupported database url " + quoted(url) +
                               ": only \"sqlite:<file name>\" is supported");
    std::string_view name = url.substr(scheme.size());
    if (name == memory_name)
        return fs::path(memory_name);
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

void SqlPlugin::add_migrations(std::string url, std::vector<Migration> migrations) {
    std::lock_guard guard(mutex_);
    auto& list = migrations_[std::move(url)];
    list.insert(list.end(), std::make_move_iterator(migrations.begin()),
                std::make_move_iterator(migrations.end()));
}

std::expected<void, std::string> SqlPlugin::initialize(const AppHandle& app,
                                                       const nlohmann::json& settings) {
    if (!settings.is_object() || !settings.contains("preload"))
        return {};
    const auto& preload = settings.at("preload");
    if (!preload.is_array())
        return std::unexpected(
            std::string("the setting \"preload\" must be a list of database urls"));
    for (const auto& entry : preload)
        if (!entry.is_string())
            return std::unexpected("the setting \"preload\" holds a value that is not a database "
                                   "url: " +
                                   entry.dump());
    if (preload.empty())
        return {};
    auto dir = app.path().config_dir();
    if (!dir)
        return std::unexpected(dir.error());
    for (const auto& entry : preload)
        if (auto r = load_in(*dir, entry.get<std::string>()); !r)
            return std::unexpected(r.error());
    return {};
}

std::expected<Connection, std::string> SqlPlugin::load(const AppHandle& app, std::string_view url) {
    auto dir = app.path().config_dir();
    if (!dir)
        return std::unexpected(dir.error());
    return load_in(*dir, url);
}

std::expected<Connection, std::string> SqlPlugin::load_in(const fs::path& config_dir,
                                                          std::string_view url) {
    // Held throughout so two loads of one url cannot both migrate it.
    std::lock_guard guard(mutex_);
    if (auto it = open_.find(url); it != open_.end())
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
    auto db = open_database(*path);
    if (!db)
        return std::unexpected(db.error());
    if (auto it = migrations_.find(url); it != migrations_.end()) {
        if (auto r = apply_migrations(db->get(), it->second); !r)
            return std::unexpected(path->string() + ": " + r.error());
    }
    open_.emplace(std::string(url), *db);
    return *db;
}

Connection SqlPlugin::connection(std::string_view url) const {
    std::lock_guard guard(mutex_);
    auto it = open_.find(url);
    return it == open_.end() ? nullptr : it->second;
}

} // namespace velun::sql
