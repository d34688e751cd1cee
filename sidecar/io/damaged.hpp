#pragma once
// A database file SQLite cannot read is moved out of the way unchanged, with its journal, so a
// fresh one can take its place and nothing of it is lost.
#include <filesystem>
#include <optional>

namespace sidecar::io {

// "<name>.damaged-<UTC time>" (then "-2", "-3", ... when taken, never over an earlier copy),
// the write-ahead journal beside it under the same name; the answer is where it went, or
// nothing when it could not be moved.
std::optional<std::filesystem::path> keep_damaged_database_aside(const std::filesystem::path& file);

} // namespace sidecar::io
