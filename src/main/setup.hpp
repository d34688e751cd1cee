#pragma once
#include "velun/core/app.hpp"

namespace corvella {

// Runs once on the main thread when the loop is ready and the main window exists.
std::expected<void, std::string> setup_app(const velun::AppHandle& app);

} // namespace corvella
