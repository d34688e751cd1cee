/*
 * Turns a directory name from the page into a path, and can add a relative path below it. The name
 * is looked up in a table whose index is the enum value, and a switch then picks the source: an
 * XDG variable, a user directory key or a ready-made AppPaths getter. Errors travel as text inside
 * PathResult. The relative part is folded as text and refused if it would climb above the base,
 * before the two are joined.
 */
#include "base_dirs.hpp"

#include "path_ops.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>

namespace velun::path {

namespace fs = std::filesystem;

namespace {

// The position in this table is the enum value, so the order must match BaseDirectory exactly.
// Swapping two names would compile and quietly return the wrong directory.
constexpr std::array<std::string_view, 23> names = {
    "Audio",  "Cache",   "Config",     "Data", "LocalData", "Document", "Download",     "Picture",
    "Public", "Video",   "Resource",   "Temp", "AppConfig", "AppData",  "AppLocalData", "AppCache",
    "AppLog", "Desktop", "Executable", "Font", "Home",      "Runtime",  "Template",
};

// JSON quoting escapes control characters in text from the page. The replace handler matters
// because the default one throws on invalid UTF-8.
std::string quoted(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<fs::path> absolute_var(const AppPaths& paths, const char* var) {
    auto v = paths.env()(var);
    // Relative values are invalid by the XDG rules and are ignored.
    if (!v || v->empty() || !fs::path(*v).is_absolute())
        return std::nullopt;
    return fs::path(*v);
}

// The variable is used as it stands, and the home directory is needed just when it is unusable.
// With home /home/u and no XDG_CACHE_HOME, ".cache" gives /home/u/.cache.
PathResult xdg_base(const AppPaths& paths, const char* var, const char* below_home) {
    if (auto v = absolute_var(paths, var))
        return *v;
    auto home = paths.home_dir();
    if (!home)
        return home;
    return *home / below_home;
}

PathResult user_dir(const AppPaths& paths, const char* key, const char* fallback) {
    return paths.user_dir(key, fallback);
}

// An error in `base` passes through unchanged, so callers can nest the lookup without testing it
// first.
PathResult below(PathResult base, const std::string& name) {
    if (!base)
        return base;
    return *base / name;
}

} // namespace

std::span<const std::string_view> base_directory_names() {
    return names;
}

std::optional<BaseDirectory> base_directory_named(std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return BaseDirectory(i);
    return std::nullopt;
}

PathResult base_directory(const AppPaths& paths, BaseDirectory dir) {
    switch (dir) {
    case BaseDirectory::Audio:
        return user_dir(paths, "MUSIC", "Music");
    case BaseDirectory::Cache:
        return xdg_base(paths, "XDG_CACHE_HOME", ".cache");
    case BaseDirectory::Config:
        return xdg_base(paths, "XDG_CONFIG_HOME", ".config");
    case BaseDirectory::Data:
    case BaseDirectory::LocalData:
        return xdg_base(paths, "XDG_DATA_HOME", ".local/share");
    case BaseDirectory::Document:
        return user_dir(paths, "DOCUMENTS", "Documents");
    case BaseDirectory::Download:
        return paths.download_dir();
    case BaseDirectory::Picture:
        return user_dir(paths, "PICTURES", "Pictures");
    case BaseDirectory::Public:
        return user_dir(paths, "PUBLICSHARE", "Public");
    case BaseDirectory::Video:
        return user_dir(paths, "VIDEOS", "Videos");
    case BaseDirectory::Resource:
        return paths.resource_dir();
    case BaseDirectory::Temp:
        // The fixed fallback means this case cannot fail, unlike the runtime directory further
        // down.
        if (auto v = absolute_var(paths, "TMPDIR"))
            return *v;
        return fs::path("/tmp");
    case BaseDirectory::AppConfig:
        return paths.config_dir();
    case BaseDirectory::AppData:
        return paths.data_dir();
    case BaseDirectory::AppLocalData:
        return paths.local_data_dir();
    case BaseDirectory::AppCache:
        return below(xdg_base(paths, "XDG_CACHE_HOME", ".cache"), paths.identifier());
    case BaseDirectory::AppLog:
        return paths.log_dir();
    case BaseDirectory::Desktop:
        return user_dir(paths, "DESKTOP", "Desktop");
    case BaseDirectory::Executable:
        return paths.executable_dir();
    case BaseDirectory::Font:
        return below(xdg_base(paths, "XDG_DATA_HOME", ".local/share"), "fonts");
    case BaseDirectory::Home:
        return paths.home_dir();
    case BaseDirectory::Runtime:
        // There is no fallback here. A relative or empty value is treated like an unset one and
        // gives the same error.
        if (auto v = absolute_var(paths, "XDG_RUNTIME_DIR"))
            return *v;
        return std::unexpected(
            std::string("the runtime directory is unknown (XDG_RUNTIME_DIR is not set)"));
    case BaseDirectory::Template:
        return user_dir(paths, "TEMPLATES", "Templates");
    }
    // Reached just for a value outside the enumerators, such as one made by a bad cast.
    return std::unexpected(std::string("unknown directory"));
}

PathResult resolve_directory(const AppPaths& paths, std::string_view name,
                             std::optional<std::string_view> relative) {
    auto dir = base_directory_named(name);
    if (!dir) {
        std::string list;
        for (auto n : names)
            list += (list.empty() ? "" : ", ") + std::string(n);
        return std::unexpected("unknown directory " + quoted(name) + "; expected one of " + list);
    }
    // A failed lookup is returned before `relative` is examined, so its error comes first.
    auto base = base_directory(paths, *dir);
    if (!base || !relative || relative->empty())
        return base;
    if (relative->find('\0') != std::string_view::npos)
        return std::unexpected(std::string("paths must not contain NUL characters"));
    // operator/ drops its left side when the right side is absolute, so joining such a path would
    // lose the base.
    if (is_absolute(*relative))
        return std::unexpected("the path " + quoted(*relative) + " must be relative to the " +
                               std::string(name) + " directory");
    // Folding first leaves any remaining ".." at the front, so testing the start is enough.
    // "a/../b" becomes "b" and passes, "a/../../b" becomes "../b" and is refused, and a name like
    // "..a" is still accepted.
    std::string inside = normalize(*relative);
    if (inside == ".." || inside.starts_with("../"))
        return std::unexpected("the path " + quoted(*relative) + " leaves the " +
                               std::string(name) + " directory");
    while (inside.size() > 1 && inside.back() == '/')
        inside.pop_back();
    // A path such as "a/.." folds to ".", which gives the base itself without a "/." at its end.
    if (inside == "." || inside == "./")
        return base;
    return *base / inside;
}

} // namespace velun::path
