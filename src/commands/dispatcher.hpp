#pragma once
#include "velun/core/app.hpp"

namespace corvella {

// The shell's own commands: every call whose name does not begin with "plugin:".
velun::InvokeResult invoke_handler(const velun::AppHandle& app, velun::Invocation& call);

} // namespace corvella
