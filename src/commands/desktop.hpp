#pragma once
// Small desktop commands whose answers need no window.
#include "velun/core/backend.hpp"
#include "velun/core/paths.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace corvella {

inline constexpr const char* system_preferences_text = "System Preferences only available on macOS";
inline constexpr const char* support_recording_text =
    "Support recording is only available on macOS in this build.";

// USER, else USERNAME, each only when valid UTF-8; answered unchanged.
std::expected<std::string, std::string> get_username(const velun::EnvReader& env);

// Flips the window's fullscreen mode; when its state cannot be read, nothing changes.
std::expected<void, std::string> toggle_fullscreen(velun::Backend& backend, std::string_view label);

// {"active":false,"path":null,"fileName":null} in this key order.
nlohmann::ordered_json support_recording_status();

} // namespace corvella
