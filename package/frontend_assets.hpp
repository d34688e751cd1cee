#pragma once
#include "velun/core/assets.hpp"

namespace corvella {
// The built front end, compressed and compiled in (generated at build time).
const velun::Assets& frontend_assets();
} // namespace corvella
