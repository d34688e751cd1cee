#pragma once
#include "velun/core/paths.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvella {

// Only these exact values ask for a wipe.
bool wipe_requested(const std::optional<std::string>& value);

// Data, local data, config, the back end's runtime folder and the legacy folder,
// in that order; unknown ones and repeats left out.
std::vector<std::filesystem::path> wipe_targets(const velun::AppPaths& paths, const velun::EnvReader& env);

using LineSink = std::function<void(const std::string&)>;
void wipe_paths(const std::vector<std::filesystem::path>& targets, const LineSink& out,
                const LineSink& err);

// The whole check as set-up runs it.
void run_wipe_check(const velun::AppPaths& paths, const velun::EnvReader& env, const LineSink& out,
                    const LineSink& err);

} // namespace corvella
