/*
 * Turns the path text of an fs command into an absolute, link-free path that the call's scopes
 * permit, or into an error text. resolve_in_scope drives the work in a fixed order: variable
 * expansion, normalising, a first scope match, link resolution on disk, and a second match on the
 * result. The first match comes before any link lookup, so a path refused there never has its
 * links examined. No state is kept between calls.
 */
#include "fs_scope.hpp"

#include "velun/core/acl.hpp"
#include "velun/core/text.hpp"
#include "velun/plugins/path/base_dirs.hpp"

#include <cctype>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <vector>

namespace velun::files {

namespace {

// "$APPDATA", "$DOWNLOAD", ... are the path group's named folders written in capitals.
PathResult base_dir(const AppPaths& paths, std::string_view name) {
    // EXE and LOG are fixed aliases for Executable and AppLog. Any other name must equal a listed
    // name in capitals, so "$appdata" is unknown.
    if (name == "EXE") return path::base_directory(paths, path::BaseDirectory::Executable);
    if (name == "LOG") return path::base_directory(paths, path::BaseDirectory::AppLog);
    for (std::string_view candidate : path::base_directory_names()) {
        std::string upper(candidate);
        for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (upper == name) return path::base_directory(paths, *path::base_directory_named(candidate));
    }
    return std::unexpected("unknown base directory $" + std::string(name));
}

// The root needs its own case: "/" and "a" give "/a", not "//a".
std::string join(const std::string& dir, const std::string& name) {
    return (dir == "/" ? "" : dir) + "/" + name;
}

// The normalised path with its links resolved; parts that do not exist yet are
// kept as they are (they cannot be links).
std::expected<std::string, std::string> resolve_links(const std::string& normalized) {
    std::string existing = normalized;
    std::vector<std::string> missing;
    struct stat st {};
    // lstat does not follow a final link, so a dangling link counts as existing and realpath then
    // fails on it, instead of the link passing as a missing name. With only /data present,
    // /data/new/a.txt leaves existing at /data and missing as [a.txt, new].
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
    // The names were collected from the end backwards, so the reverse walk puts new before a.txt
    // again.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        out = join(out, *it);
    return out;
}

} // namespace

std::expected<std::string, std::string> expand_base_dir(const AppPaths& paths,
                                                        std::string_view path) {
    if (!path.starts_with('$'))
        return std::string(path);
    // In "$APPDATA/notes.txt" the slash is at index 8, so the name is the 7 characters after the
    // dollar sign; the rest keeps its leading slash.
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
    // An empty allow list permits nothing, and one deny match outweighs every allow match.
    return hit(scopes.allow) && !hit(scopes.deny);
}

std::expected<std::string, std::string>
resolve_in_scope(const AppPaths& paths, const CallScopes& scopes, std::string_view path) {
    // System calls stop at the first NUL and would act on a shorter path than the one matched.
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
    // An unchanged path already passed the first match. A changed one must pass by itself, so an
    // allowed folder reached through a link needs its real location allowed too.
    if (*resolved != *normalized && !path_allowed(paths, scopes, *resolved))
        return forbidden();
    return resolved;
}

} // namespace velun::files
