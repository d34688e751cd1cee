/*
 * Deletes the app's stored folders at start-up when an environment variable asks for it, and
 * otherwise only reports that they are kept. The run goes from the variable's value to a list of
 * distinct folders, then to deleting them one by one. A folder that cannot be removed is reported
 * and the rest are still tried.
 */
#include "wipe.hpp"

#include "supervisor/supervisor.hpp"
#include "velun/core/text.hpp"

#include <algorithm>

namespace corvella {

namespace fs = std::filesystem;

// An unset variable, an empty value or another spelling such as "True" means no.
bool wipe_requested(const std::optional<std::string>& value) {
    if (!value) return false;
    static const char* const yes[] = {"1", "true", "TRUE", "yes", "YES"};
    return std::any_of(std::begin(yes), std::end(yes), [&](const char* v) { return *value == v; });
}

// Compares part by part, so a doubled separator makes no difference. The disk is not consulted: a
// link and its target count as two folders.
static bool same_components(const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::vector<fs::path> wipe_targets(const velun::AppPaths& paths, const velun::EnvReader& env) {
    std::vector<std::optional<fs::path>> candidates;
    auto add = [&](const velun::PathResult& p) {
        candidates.push_back(p ? std::optional<fs::path>(*p) : std::nullopt);
    };
    add(paths.data_dir());
    add(paths.local_data_dir());
    add(paths.config_dir());
    candidates.push_back(sidecar_runtime_dir(paths));
    auto appdata = env("APPDATA");
    candidates.push_back(appdata ? std::optional<fs::path>(fs::path(*appdata) / "Corvella")
                                 : std::nullopt);

    std::vector<fs::path> targets;
    for (const auto& c : candidates) {
        // A folder that could not be worked out is passed over and does not stop the wipe.
        if (!c) continue;
        bool seen = std::any_of(targets.begin(), targets.end(),
                                [&](const fs::path& t) { return same_components(t, *c); });
        if (!seen) targets.push_back(*c);
    }
    return targets;
}

void wipe_paths(const std::vector<fs::path>& targets, const LineSink& out, const LineSink& err) {
    for (const auto& target : targets) {
        // A missing target, or one whose status cannot be read, is skipped without a line. So is a
        // folder inside one already removed.
        std::error_code ec;
        // Follows links, like reading the metadata.
        if (!fs::exists(fs::status(target, ec))) continue;
        // If the target is itself a link, the link goes and what it points to stays.
        fs::remove_all(target, ec);
        if (ec) {
            err("[velun] Failed to wipe persisted runtime state " + target.string() + ": " +
                velun::os_error_text(ec.value()));
        } else {
            out("[velun] Wiped persisted runtime state at " + target.string());
        }
    }
}

void run_wipe_check(const velun::AppPaths& paths, const velun::EnvReader& env, const LineSink& out,
                    const LineSink& err) {
    if (!wipe_requested(env("CORVELLA_WIPE_RUNTIME_STATE_ON_BOOT"))) {
        out("[velun] Preserving persisted runtime state on startup.");
        return;
    }
    out("[velun] CORVELLA_WIPE_RUNTIME_STATE_ON_BOOT is set; wiping persisted runtime state.");
    wipe_paths(wipe_targets(paths, env), out, err);
}

} // namespace corvella
