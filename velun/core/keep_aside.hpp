#pragma once
// A file that cannot be read as what it should be is moved out of the way, not lost.
#include <expected>
#include <filesystem>
#include <string>

namespace velun {

// Moves `file` to the first free "<file>.corrupt" or "<file>.corrupt.N", never over an earlier
// copy, and answers where it went.
std::expected<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& file);

} // namespace velun
