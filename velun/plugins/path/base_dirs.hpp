#pragma once
// The named base directories the page may ask for, resolved the XDG way.
#include "velun/core/paths.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace velun::path {

enum class BaseDirectory {
    Audio,
    Cache,
    Config,
    Data,
    LocalData,
    Document,
    Download,
    Picture,
    Public,
    Video,
    Resource,
    Temp,
    AppConfig,
    AppData,
    AppLocalData,
    AppCache,
    AppLog,
    Desktop,
    Executable,
    Font,
    Home,
    Runtime,
    Template,
};

// The names as the page writes them ("AppData"), in the order above.
std::span<const std::string_view> base_directory_names();
std::optional<BaseDirectory> base_directory_named(std::string_view name);

PathResult base_directory(const AppPaths& paths, BaseDirectory dir);

// The named directory, or `relative` below it. A relative path that is
// absolute, holds NUL or climbs out with ".." is refused.
PathResult resolve_directory(const AppPaths& paths, std::string_view name,
                             std::optional<std::string_view> relative);

} // namespace velun::path
