#pragma once
// The main window's menu bar: the product's own items under stable dotted ids,
// beside the toolkit's predefined edit, window and About items.
#include "velun/core/app.hpp"
#include "velun/core/menu.hpp"

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace corvella::menu {

inline constexpr std::string_view window_menu_id = "__velun_window_menu__";
inline constexpr std::string_view help_menu_id = "__velun_help_menu__";

// Every own id the front end handles: the four application items first, then
// the bar's items in the order they appear.
std::span<const std::string_view> desktop_menu_action_ids();

// Builds the bar through the toolkit. The first failing creation ends the build
// and its error is returned unchanged; nothing made so far is kept.
std::expected<std::shared_ptr<velun::Menu>, std::string>
build_desktop_menu(const velun::AppHandle& app, velun::MenuToolkit& toolkit);
std::expected<std::shared_ptr<velun::Menu>, std::string>
build_desktop_menu(const velun::AppHandle& app);

} // namespace corvella::menu
