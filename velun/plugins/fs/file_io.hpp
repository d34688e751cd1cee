#pragma once
// Whole-file reads and writes shared by the fs and store plugins. Errors read
// "<path>: <system message> (os error N)".
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velun {

// Replaces `target` so that a reader sees the old file or the new one, never a
// part: a temporary file beside it, written and synced, then renamed over it.
std::expected<void, std::string> write_atomically(const std::filesystem::path& target,
                                                  std::string_view bytes, mode_t mode);

// The whole file; refuses one larger than `limit` bytes. With `no_follow` a
// symbolic link in the last place is refused (ELOOP).
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                        std::size_t limit, bool no_follow);

// Writes every byte, retrying short writes and EINTR.
bool write_all(int fd, std::string_view bytes);

// The process's file-creation mask, read without changing it.
mode_t current_umask();

} // namespace velun
