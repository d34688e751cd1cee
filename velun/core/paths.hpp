#pragma once
// Per-user application directories (XDG), named after the app identifier.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velun {

using PathResult = std::expected<std::filesystem::path, std::string>;

// Reads an environment variable; injectable so path rules are testable.
using EnvReader = std::function<std::optional<std::string>(const char*)>;
EnvReader process_env();

class AppPaths {
  public:
    AppPaths(std::string identifier, EnvReader env, std::filesystem::path executable);

    PathResult config_dir() const;     // $XDG_CONFIG_HOME/<id>
    PathResult data_dir() const;       // $XDG_DATA_HOME/<id>
    PathResult local_data_dir() const; // same as data_dir on Linux
    PathResult log_dir() const;        // <local data>/logs
    PathResult resource_dir() const;   // the executable's folder
    PathResult executable_dir() const;
    PathResult download_dir() const;   // XDG download folder; never relative
    // A folder of xdg-user-dirs ("DOWNLOAD", "MUSIC", ...): XDG_<key>_DIR, then the
    // user's user-dirs.dirs, then `fallback` in the home folder.
    PathResult user_dir(std::string_view key, const char* fallback) const;
    PathResult home_dir() const;

    const std::string& identifier() const { return identifier_; }
    // The environment the paths were resolved from.
    const EnvReader& env() const { return env_; }
    // The program as it was when the app started (a later update may move it).
    const std::filesystem::path& executable() const { return executable_; }

  private:
    PathResult xdg_base(const char* var, const char* fallback) const;
    std::string identifier_;
    EnvReader env_;
    std::filesystem::path executable_;
};

// The running executable's path (/proc/self/exe).
std::filesystem::path current_executable();

} // namespace velun
