/*
 * Answers small desktop requests from the environment, the window backend or fixed values, and
 * keeps no state between calls.
 */
#include "desktop.hpp"

#include "velun/core/text.hpp"

namespace corvella {

std::expected<std::string, std::string> get_username(const velun::EnvReader& env) {
    for (const char* name : {"USER", "USERNAME"}) {
        auto value = env(name);
        // A USER value that the lossy conversion would change is passed over, and the loop goes on
        // to USERNAME.
        if (value && velun::utf8_lossy(*value) == *value)
            return *value;
    }
    return std::unexpected(std::string("Could not get username"));
}

std::expected<void, std::string> toggle_fullscreen(velun::Backend& backend,
                                                   std::string_view label) {
    auto state = backend.window_state(label);
    if (!state)
        return {};
    return backend.set_fullscreen(label, !state->fullscreen);
}

nlohmann::ordered_json support_recording_status() {
    // Insertion order is kept here; a plain json would sort fileName before path.
    nlohmann::ordered_json status = nlohmann::ordered_json::object();
    status["active"] = false;
    status["path"] = nullptr;
    status["fileName"] = nullptr;
    return status;
}

} // namespace corvella
