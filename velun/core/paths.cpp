/*
 * Resolves each folder on demand from the injected environment reader, so a changed variable shows
 * up in the next call. An absolute XDG variable wins, otherwise a default below the home folder is
 * used, and a missing home travels up as the error. Nothing here creates a folder or checks that
 * it exists.
 */
#include "paths.hpp"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace velun {

namespace fs = std::filesystem;

EnvReader process_env() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        // Copied, because a later change to the environment may invalidate the pointer from
        // getenv.
        return std::string(v);
    };
}

fs::path current_executable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    // An empty path stands for failure; executable_dir() turns it into an error.
    return ec ? fs::path() : p;
}

AppPaths::AppPaths(std::string identifier, EnvReader env, fs::path executable)
    : identifier_(std::move(identifier)), env_(std::move(env)), executable_(std::move(executable)) {}

PathResult AppPaths::home_dir() const {
    auto home = env_("HOME");
    if (!home || home->empty() || !fs::path(*home).is_absolute())
        return std::unexpected(std::string("the home directory is unknown (HOME is not set)"));
    return fs::path(*home);
}

PathResult AppPaths::xdg_base(const char* var, const char* fallback) const {
    // Relative values are invalid by the XDG rules and are ignored.
    if (auto v = env_(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
    auto home = home_dir();
    if (!home) return home;
    return *home / fallback;
}

PathResult AppPaths::config_dir() const {
    auto base = xdg_base("XDG_CONFIG_HOME", ".config");
    if (!base) return base;
    return *base / identifier_;
}

PathResult AppPaths::data_dir() const {
    auto base = xdg_base("XDG_DATA_HOME", ".local/share");
    if (!base) return base;
    return *base / identifier_;
}

PathResult AppPaths::local_data_dir() const { return data_dir(); }

PathResult AppPaths::log_dir() const {
    auto base = local_data_dir();
    if (!base) return base;
    return *base / "logs";
}

PathResult AppPaths::executable_dir() const {
    if (executable_.empty() || !executable_.has_parent_path())
        return std::unexpected(std::string("the executable's folder is unknown"));
    return executable_.parent_path();
}

PathResult AppPaths::resource_dir() const { return executable_dir(); }

PathResult AppPaths::user_dir(std::string_view key, const char* fallback) const {
    std::string var = "XDG_" + std::string(key) + "_DIR";
    if (auto v = env_(var.c_str()); v && fs::path(*v).is_absolute()) return fs::path(*v);
    // Needed for both $HOME in the file and the fallback, so without a home the file is not even
    // opened.
    auto home = home_dir();
    if (!home) return home;
    if (auto config = xdg_base("XDG_CONFIG_HOME", ".config")) {
        // If the file cannot be opened, the loop reads nothing and the fallback applies.
        std::ifstream in(*config / "user-dirs.dirs");
        std::string line, prefix = var + "=\"";
        while (std::getline(in, line)) {
            // The size check keeps the opening quote from passing as the closing one.
            if (!line.starts_with(prefix) || line.size() <= prefix.size() || line.back() != '"') continue;
            std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
            if (value.starts_with("$HOME")) value = home->string() + value.substr(5);
            if (fs::path(value).is_absolute()) return fs::path(value);
        }
    }
    return *home / fallback;
}

PathResult AppPaths::download_dir() const { return user_dir("DOWNLOAD", "Downloads"); }

} // namespace velun
