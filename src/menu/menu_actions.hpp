#pragma once
// Sends the choice of an own menu item to the front end; the shell itself
// carries out no menu action.
#include "velun/core/app.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvella::menu {

inline constexpr std::string_view menu_action_event = "corvella:menu-action";

// True when the id begins with one of the own groups' prefixes ("file." ...).
bool is_app_menu_action(std::string_view id);

// {"action":"<id>"}, compact, the id escaped as a JSON string.
std::string menu_action_payload_json(std::string_view id);

// Broadcasts the event, through the main window when it exists.
std::expected<void, std::string> emit_menu_action(const velun::AppHandle& app, std::string_view id);

// The application's menu-event handler.
void handle_menu_event(const velun::AppHandle& app, const std::string& id);

} // namespace corvella::menu
