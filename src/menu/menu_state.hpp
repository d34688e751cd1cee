#pragma once
// The settings the front end sends with sync_desktop_app_menu.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvella::menu {

struct DesktopMenuState {
    bool vel_mora = false;
    bool screen_reader_mode = false;
    bool always_prefer_plain_text = false;
    bool default_compose_plain_text = false;
    bool auto_dark_mode = false;
    bool high_contrast = false;
    bool reduce_motion = false;
    bool readable_font = false;
    bool text_spacing = false;
    bool sound_enabled = false;
    bool larger_controls = false;
    bool stronger_borders = false;
    bool reduce_transparency = false;
    bool streamlined_mode = false;
    bool hide_sidebar_labels = false;
    bool large_inbox_checkboxes = false;
    std::string appearance_mode;
    bool window_screenshot_shortcut_enabled = false;
    std::string window_screenshot_shortcut;
    bool operator==(const DesktopMenuState&) const = default;
};

inline constexpr std::size_t desktop_menu_state_field_count = 19;

// The position (0..18) of the field with exactly this key.
std::optional<std::size_t> desktop_menu_state_field(std::string_view key) noexcept;
// The key of the field at a position (0..18).
std::string_view desktop_menu_state_key(std::size_t position) noexcept;

// An object keyed by field name or an array in field order; otherwise the
// reader's reason text. The parsed object holds each key once: when the
// message text repeats a key, the parser keeps the last occurrence.
std::expected<DesktopMenuState, std::string> read_desktop_menu_state(const nlohmann::json& value);

} // namespace corvella::menu
