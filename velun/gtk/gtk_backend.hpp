#pragma once
// GTK 3 + WebKitGTK 4.1 window backend.
#include "velun/core/backend.hpp"

#include <memory>

namespace velun {

// The page URL scheme our front end is served under.
inline constexpr const char* app_scheme = "velun";
inline constexpr const char* app_origin = "velun://localhost";

std::unique_ptr<Backend> make_gtk_backend();

} // namespace velun
