#pragma once
// open_external_url: web addresses go to the desktop's opener, never a shell.
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace corvella {

inline constexpr const char* missing_url_text = "Missing URL";
inline constexpr const char* unsupported_url_text = "Only http and https URLs are supported";

// Starts a program found on PATH with these arguments and does not wait for
// it; a failure is "<system message> (os error N)".
using Launcher =
    std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)>;
std::expected<void, std::string> launch_detached(const std::vector<std::string>& argv);

// Trims, checks the scheme byte for byte, then runs `xdg-open <url>`.
std::expected<void, std::string> open_external_url(const std::string& url,
                                                   const Launcher& launch = launch_detached);

} // namespace corvella
