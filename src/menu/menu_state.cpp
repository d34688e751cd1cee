/*
 * Reads the desktop menu's state from JSON, given either as an object with named fields or as an
 * array in fixed order. One table links each key to its member, and both readers, the type check
 * and the key lookups work from it. A result comes back only when all fields were present with the
 * right type; otherwise the caller gets the reason as text.
 */
#include "menu_state.hpp"

#include "velun/core/args.hpp"

#include <array>
#include <variant>

namespace corvella::menu {

namespace {

using Member = std::variant<bool DesktopMenuState::*, std::string DesktopMenuState::*>;

// The member pointer's type also fixes the JSON type: bool takes a boolean, std::string a string.
struct Field {
    std::string_view key;
    Member member;
};

using S = DesktopMenuState;
// The order is part of the format: it gives the array form's positions and decides which missing
// field is named first. A new field also changes the "19 elements" text in read_array.
constexpr std::array<Field, desktop_menu_state_field_count> fields{{
    {"velMora", &S::vel_mora},
    {"screenReaderMode", &S::screen_reader_mode},
    {"alwaysPreferPlainText", &S::always_prefer_plain_text},
    {"defaultComposePlainText", &S::default_compose_plain_text},
    {"autoDarkMode", &S::auto_dark_mode},
    {"highContrast", &S::high_contrast},
    {"reduceMotion", &S::reduce_motion},
    {"readableFont", &S::readable_font},
    {"textSpacing", &S::text_spacing},
    {"soundEnabled", &S::sound_enabled},
    {"largerControls", &S::larger_controls},
    {"strongerBorders", &S::stronger_borders},
    {"reduceTransparency", &S::reduce_transparency},
    {"streamlinedMode", &S::streamlined_mode},
    {"hideSidebarLabels", &S::hide_sidebar_labels},
    {"largeInboxCheckboxes", &S::large_inbox_checkboxes},
    {"appearanceMode", &S::appearance_mode},
    {"windowScreenshotShortcutEnabled", &S::window_screenshot_shortcut_enabled},
    {"windowScreenshotShortcut", &S::window_screenshot_shortcut},
}};

// Stores the value in the field, or gives the type reason.
std::optional<std::string> take(DesktopMenuState& state, const Field& field,
                                const nlohmann::json& value) {
    // Nothing is converted, so 1 or "true" is refused for a flag. For strings only the type is
    // checked, not the content.
    if (auto flag = std::get_if<bool S::*>(&field.member)) {
        if (!value.is_boolean())
            return velun::json_type_mismatch(value, "a boolean");
        state.** flag = value.get<bool>();
    } else {
        auto text = std::get<std::string S::*>(field.member);
        if (!value.is_string())
            return velun::json_type_mismatch(value, "a string");
        state.*text = value.get<std::string>();
    }
    return std::nullopt;
}

std::expected<DesktopMenuState, std::string> read_object(const nlohmann::json& object) {
    DesktopMenuState state;
    std::array<bool, desktop_menu_state_field_count> set{};
    // nlohmann::json objects iterate in ascending byte order of their keys.
    for (const auto& [key, value] : object.items()) {
        auto position = desktop_menu_state_field(key);
        // Unknown keys are ignored, whatever their value.
        if (!position)
            continue;
        // A wrong type is reported before a missing field, because that check waits until all keys
        // are read.
        if (auto reason = take(state, fields[*position], value))
            return std::unexpected(*reason);
        // Noted separately, since a field sent as false looks the same as one never sent. An empty
        // object fails with "missing field `velMora`".
        set[*position] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!set[i])
            return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
    return state;
}

std::expected<DesktopMenuState, std::string> read_array(const nlohmann::json& array) {
    DesktopMenuState state;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Two good elements give "invalid length 2"; if the first has the wrong type, that is
        // reported instead.
        if (array.size() == i)
            return std::unexpected("invalid length " + std::to_string(i) +
                                   ", expected struct DesktopMenuState with 19 elements");
        if (auto reason = take(state, fields[i], array[i]))
            return std::unexpected(*reason);
    }
    // Checked last, so with 21 elements a wrong type among the first 19 still comes first.
    if (array.size() > fields.size())
        return std::unexpected("invalid length " + std::to_string(array.size()) +
                               ", expected fewer elements in array");
    return state;
}

} // namespace

// Matches the exact spelling, case included. The position found is also valid for
// desktop_menu_state_key.
std::optional<std::size_t> desktop_menu_state_field(std::string_view key) noexcept {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == key)
            return i;
    return std::nullopt;
}

std::string_view desktop_menu_state_key(std::size_t position) noexcept {
    // A position past the end gives an empty key, not an error.
    return position < fields.size() ? fields[position].key : std::string_view{};
}

std::expected<DesktopMenuState, std::string> read_desktop_menu_state(const nlohmann::json& value) {
    if (value.is_object())
        return read_object(value);
    if (value.is_array())
        return read_array(value);
    // All other JSON values, null included, end here.
    return std::unexpected(velun::json_type_mismatch(value, "struct DesktopMenuState"));
}

} // namespace corvella::menu
