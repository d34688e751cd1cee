#pragma once
// The start-up hint: whether a stored session holds a usable token, prepared
// once per run off the main thread.
#include "main/shared_state.hpp"
#include "velun/core/app.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace corvella {

// True when the text is one JSON value whose mail.token or account.token is a
// string with something left after Unicode trimming.
bool session_has_credentials(std::string_view text);

// The hint thread's body: reads "session", fills SessionStoreCache, then marks
// StartupHintState ready. Unregistered or poisoned states are skipped.
void load_startup_hint(velun::AppHandle app);

// Starts load_startup_hint on a detached thread owning its own handle. A thread
// that cannot start is fatal.
void start_startup_hint_thread(velun::AppHandle app);

// {"ready":..,"hasCredentials":..} in this key order.
nlohmann::ordered_json get_startup_hint(velun::Locked<StartupHintState>& state);

} // namespace corvella
