#pragma once
// The per-run secret that tells the app's own requests from any other local program's. The shell
// makes it and hands it to the back end on its standard input; the page gets only a value derived
// from it, which it sends with every request.
#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sidecar::auth {

inline constexpr std::size_t app_secret_size = 32;
using AppSecret = std::array<unsigned char, app_secret_size>;

// The request header that carries the page's value.
inline constexpr const char* app_key_header = "X-Corvella-Key";

AppSecret make_app_secret();
// Lower-case hex, 64 characters: the form the secret travels in (a stdin line, a test's file).
std::string app_secret_hex(const AppSecret& secret);
std::expected<AppSecret, std::string> parse_app_secret(std::string_view hex);

// A secret kept in a file for a back end started by hand: a regular file of this user, not
// readable by anyone else, holding the hex form (a trailing line break allowed).
std::expected<AppSecret, std::string> read_app_secret_file(const std::filesystem::path& file);

// What the page sends: lower-case hex of HMAC-SHA-256 under the secret over a fixed label.
std::string page_app_key(const AppSecret& secret);

// Constant-time comparison of a presented value with the expected one.
bool app_key_matches(std::string_view presented, std::string_view expected);

} // namespace sidecar::auth
