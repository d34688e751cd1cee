#pragma once
#include "velun/core/acl.hpp"

namespace corvella {
// The resolved access rules: which platform commands the main window's own
// pages may call, and on what.
velun::AccessTable resolved_access_table();
} // namespace corvella
