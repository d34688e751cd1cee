#pragma once
// The look the window opens in: the page tells the shell its background whenever the look
// changes, and the next start paints the window in it from the first frame.
#include "velun/core/context.hpp"
#include "velun/core/paths.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

namespace corvella {

inline constexpr const char* window_look_file_name = "window-look.json";

// `args`: {"background": "#rrggbb", "dark": true|false}. Written only when it differs from
// what is stored, so the page may call it on every change of its look.
std::expected<void, std::string> remember_window_look(const velun::AppPaths& paths,
                                                      const nlohmann::json& args);

// What was stored, or nothing (never written, unreadable, not a look).
std::optional<velun::WindowLook> stored_window_look(const velun::AppPaths& paths);

// The look a page with no settings of its own opens in (the dark one): a first start, or a
// stored look that cannot be read, opens in it rather than in the toolkit's white.
inline const velun::WindowLook first_start_window_look{"#0b0f14", true};

// The look the window is made in: the stored one, else the first start's.
velun::WindowLook window_look_at_start(const velun::AppPaths& paths);

} // namespace corvella
