#pragma once
#include "velun/core/context.hpp"

namespace corvella {

inline constexpr const char* app_identifier = "com.corvella.desktop";

// Every value of the application's compiled-in configuration. Reads no file or
// environment; cannot fail on its values.
velun::Context create_generated_context(const velun::Assets* frontend);

} // namespace corvella
