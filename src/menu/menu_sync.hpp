#pragma once
// Makes the menu bar show the front end's settings: check marks, enabled
// items and the screenshot item's label and accelerator.
#include "menu/menu_state.hpp"
#include "velun/core/app.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvella::menu {

inline constexpr const char* app_menu_missing_text = "App menu is not available.";
inline constexpr const char* screenshot_item_id = "tools.take-window-screenshot";
inline constexpr const char* screenshot_item_label = "Take Window Screenshot";

// Pushes one changed entry to the toolkit; a failure is its display text.
using RefreshEntry = std::function<std::expected<void, std::string>(const velun::MenuEntry&)>;

// The menu toolkit's form ("Alt+Shift+S") of a shortcut as the settings show it
// ("Alt + Shift + S", surrounding blanks allowed); none when it is not one.
std::optional<std::string> toolkit_accelerator(std::string_view shortcut);

std::expected<void, std::string> enable_menu_item(velun::Menu& menu, std::string_view id,
                                                  const RefreshEntry& refresh);
std::expected<void, std::string> set_menu_item_checked(velun::Menu& menu, std::string_view id,
                                                       bool checked, const RefreshEntry& refresh);
std::expected<void, std::string> set_screenshot_menu_text(velun::Menu& menu,
                                                          const RefreshEntry& refresh);
std::expected<void, std::string>
set_screenshot_menu_accelerator(velun::Menu& menu, std::optional<std::string> accelerator,
                                const RefreshEntry& refresh);

// Every step in order; the first failure ends it and earlier changes stay.
std::expected<void, std::string> sync_menu(velun::Menu& menu, const DesktopMenuState& state,
                                           const RefreshEntry& refresh);

// The command body: reads `state` (a reading failure is the argument error),
// then syncs the application's menu.
std::expected<void, std::string> sync_desktop_app_menu(const velun::AppHandle& app,
                                                       const nlohmann::json& state);

} // namespace corvella::menu
