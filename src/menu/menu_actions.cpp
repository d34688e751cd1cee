/*
 * Turns a chosen menu id into a JSON event for the front end. The handler drops ids outside the
 * own groups, then has the payload built and sent, to the main window alone if it exists and
 * otherwise to all. A failed send ends as a line on standard error.
 */
#include "menu/menu_actions.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>

namespace corvella::menu {

namespace {

constexpr std::array<std::string_view, 8> action_prefixes = {
    "app.", "file.", "view.", "message.", "accessibility.", "appearance.", "help.", "tools.",
};

constexpr std::string_view main_window = "main";

} // namespace

// Only the beginning counts: "file.anything" passes, while "file" without its dot does not.
bool is_app_menu_action(std::string_view id) {
    for (auto prefix : action_prefixes)
        if (id.starts_with(prefix))
            return true;
    return false;
}

std::string menu_action_payload_json(std::string_view id) {
    // Replace invalid UTF-8 rather than throw: a menu choice must never abort.
    return nlohmann::json{{"action", id}}.dump(-1, ' ', false,
                                               nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> emit_menu_action(const velun::AppHandle& app,
                                                  std::string_view id) {
    // Re-read our own wire text so the emission sends exactly it and cannot throw.
    auto payload = nlohmann::json::parse(menu_action_payload_json(id));
    // Without a main window the event is still emitted, so the choice is not reported as an error.
    if (app.has_window(main_window))
        return app.emit_to(main_window, menu_action_event, payload);
    return app.emit(menu_action_event, payload);
}

void handle_menu_event(const velun::AppHandle& app, const std::string& id) {
    if (!is_app_menu_action(id))
        return;
    // The handler returns nothing, so the error is written here or lost.
    if (auto sent = emit_menu_action(app, id); !sent) {
        std::string line = "[velun] Failed to emit menu action " + id + ": " + sent.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

} // namespace corvella::menu
