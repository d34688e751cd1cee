#pragma once
// Schema of the local database "sqlite:work_timer.db".
#include "velun/plugins/sql/migrate.hpp"

#include <string_view>
#include <vector>

namespace corvella {

inline constexpr std::string_view work_timer_db_url = "sqlite:work_timer.db";

// Versions 1 to 3. The texts must never change: databases record their checksums.
std::vector<velun::sql::Migration> work_timer_migrations();

} // namespace corvella
