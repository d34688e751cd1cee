#pragma once
// GTK 3 + WebKitGTK 4.1 window backend.
#include "velun/core/backend.hpp"

#include <functional>
#include <memory>
#include <string>

namespace velun {

// The page URL scheme our front end is served under.
inline constexpr const char* app_scheme = "velun";
inline constexpr const char* app_origin = "velun://localhost";

// Hands a web address to the desktop's browser. A page's request for a window of its own
// goes there when it names a web address; without an opener such requests are refused.
using UrlOpener = std::function<void(const std::string& url)>;

std::unique_ptr<Backend> make_gtk_backend(UrlOpener open_in_browser = {});

} // namespace velun
