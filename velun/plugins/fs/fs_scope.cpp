#include "fs_scope.hpp"

#include "velun/core/acl.hpp"
#include "velun/core/text.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <vector>

namespace velun::files {

namespace {

PathResult env_dir(const AppPaths& paths, const char* var, const char* home_fallback) {
    if (auto v = paths.env()(var); v && !v->empty() && v->front() == '/')
        return std::filesystem::path(*v);
    auto home = paths.home_dir();
    if (!home)
        return home;
    return *home / home_fallback;
}

// An XDG user folder ("XDG_MUSIC_DIR" ...) from user-dirs.dirs, else its usual place.
PathResult user_dir(const AppPaths& paths, const std::string& key, const char* fallback) {
    auto home = paths.home_dir();
    if (!home)
        return home;
    auto config = env_dir(paths, "XDG_CONFIG_HOME", ".config");
    if (config) {
        std::ifstream in(*config / "user-dirs.dirs");
        std::string line, prefix = key + "=\"";
        while (std::getline(in, line)) {
            if (!line.starts_with(prefix) || line.size() <= prefix.size() || line.back() != '"')
                continue;
            std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
            if (value.starts_with("$HOME"))
                value = home->string() + value.substr(5);
            if (value.starts_with('/'))
                return std::filesystem::path(value);
        }
    }
    return *home / fallback;
}

PathResult base_dir(const AppPaths& paths, std::string_view name) {
    using Get = std::function<PathResult()>;
    const std::pair<std::string_view, Get> table[] = {
        {"APPCONFIG", [&] { return paths.config_dir(); }},
        {"APPDATA", [&] { return paths.data_dir(); }},
        {"APPLOCALDATA", [&] { return paths.local_data_dir(); }},
        {"APPLOG", [&] { return paths.log_dir(); }},
        {"LOG", [&] { return paths.log_dir(); }},
        {"APPCACHE",
         [&]() -> PathResult {
             auto cache = env_dir(paths, "XDG_CACHE_HOME", ".cache");
             if (!cache)
                 return cache;
             return *cache / paths.identifier();
         }},
        {"CACHE", [&] { return env_dir(paths, "XDG_CACHE_HOME", ".cache"); }},
        {"CONFIG", [&] { return env_dir(paths, "XDG_CONFIG_HOME", ".config"); }},
        {"DATA", [&] { return env_dir(paths, "XDG_DATA_HOME", ".local/share"); }},
        {"LOCALDATA", [&] { return env_dir(paths, "XDG_DATA_HOME", ".local/share"); }},
        {"DOWNLOAD", [&] { return paths.download_dir(); }},
        {"HOME", [&] { return paths.home_dir(); }},
        {"RESOURCE", [&] { return paths.resource_dir(); }},
        {"EXE", [&] { return paths.executable_dir(); }},
        {"AUDIO", [&] { return user_dir(paths, "XDG_MUSIC_DIR", "Music"); }},
        {"DESKTOP", [&] { return user_dir(paths, "XDG_DESKTOP_DIR", "Desktop"); }},
        {"DOCUMENT", [&] { return user_dir(paths, "XDG_DOCUMENTS_DIR", "Documents"); }},
        {"PICTURE", [&] { return user_dir(paths, "XDG_PICTURES_DIR", "Pictures"); }},
        {"PUBLIC", [&] { return user_dir(paths, "XDG_PUBLICSHARE_DIR", "Public"); }},
        {"TEMPLATE", [&] { return user_dir(paths, "XDG_TEMPLATES_DIR", "Templates"); }},
        {"VIDEO", [&] { return user_dir(paths, "XDG_VIDEOS_DIR", "Videos"); }},
        {"FONT",
         [&]() -> PathResult {
             auto data = env_dir(paths, "XDG_DATA_HOME", ".local/share");
             if (!data)
                 return data;
             return *data / "fonts";
         }},
        {"RUNTIME",
         [&]() -> PathResult {
             if (auto v = paths.env()("XDG_RUNTIME_DIR"); v && !v->empty() && v->front() == '/')
                 return std::filesystem::path(*v);
             return std::unexpected(std::string(
                 "the base directory $RUNTIME is unknown (XDG_RUNTIME_DIR is not set)"));
         }},
        {"TEMP",
         [&]() -> PathResult {
             if (auto v = paths.env()("TMPDIR"); v && !v->empty() && v->front() == '/')
                 return std::filesystem::path(*v);
             return std::filesystem::path("/tmp");
         }},
    };
    for (const auto& [key, get] : table)
        if (key == name)
            return get();
    return std::unexpected("unknown base directory $" + std::string(name));
}

std::string join(const std::string& dir, const std::string& name) {
    return (dir == "/" ? "" : dir) + "/" + name;
}

// The normalised path with its links resolved; parts that do not exist yet are
// kept as they are (they cannot be links).
std::expected<std::string, std::string> resolve_links(const std::string& normalized) {
    std::string existing = normalized;
    std::vector<std::string> missing;
    struct stat st {};
    while (::lstat(existing.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR) &&
           existing != "/") {
        auto slash = existing.rfind('/');
        missing.push_back(existing.substr(slash + 1));
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    char* real = ::realpath(existing.c_str(), nullptr);
    if (!real)
        return std::unexpected(normalized + ": " + os_error_text(errno));
    std::string out = real;
    std::free(real);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        out = join(out, *it);
    return out;
}

} // namespace

std::expected<std::string, std::string> expand_base_dir(const AppPaths& paths,
                                                        std::string_view path) {
    if (!path.starts_with('$'))
        return std::string(path);
    auto slash = path.find('/');
    std::string_view name =
        path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    auto dir = base_dir(paths, name);
    if (!dir)
        return std::unexpected(dir.error());
    std::string rest = slash == std::string_view::npos ? "" : std::string(path.substr(slash));
    return dir->string() + rest;
}

bool path_allowed(const AppPaths& paths, const CallScopes& scopes, std::string_view normalized) {
    auto hit = [&](const std::vector<nlohmann::json>& list) {
        for (const auto& v : list) {
            if (!v.is_object() || !v.contains("path") || !v["path"].is_string())
                continue;
            auto pattern = expand_base_dir(paths, v["path"].get<std::string>());
            if (pattern && path_glob_matches(*pattern, normalized))
                return true;
        }
        return false;
    };
    return hit(scopes.allow) && !hit(scopes.deny);
}

std::expected<std::string, std::string>
resolve_in_scope(const AppPaths& paths, const CallScopes& scopes, std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected("invalid path " + nlohmann::json(path).dump() +
                               ": it contains a NUL character");
    auto expanded = expand_base_dir(paths, path);
    if (!expanded)
        return std::unexpected(expanded.error());
    if (!expanded->starts_with('/'))
        return std::unexpected(
            "path must be absolute or start with a base directory such as $APPDATA: " +
            std::string(path));
    auto normalized = normalize_path(*expanded);
    if (!normalized)
        return std::unexpected("invalid path: " + std::string(path));
    auto forbidden = [&] { return std::unexpected("forbidden path: " + *normalized); };
    if (!path_allowed(paths, scopes, *normalized))
        return forbidden();
    auto resolved = resolve_links(*normalized);
    if (!resolved)
        return resolved;
    if (*resolved != *normalized && !path_allowed(paths, scopes, *resolved))
        return forbidden();
    return resolved;
}

} // namespace velun::files
