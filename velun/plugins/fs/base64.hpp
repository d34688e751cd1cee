#pragma once
// Bytes cross the bridge as standard base64 text (RFC 4648, padded): JSON has
// no byte type, and an array of numbers would be about four times larger.
#include <expected>
#include <string>
#include <string_view>

namespace velun {

std::string base64_encode(std::string_view bytes);
// Strict: only the standard alphabet, padding to a multiple of four, no spaces.
std::expected<std::string, std::string> base64_decode(std::string_view text);

} // namespace velun
