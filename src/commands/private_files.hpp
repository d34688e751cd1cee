#pragma once
// POSIX file steps shared by the secure store and its key file; failures are errno values.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvella::files {

// mkdir -p; the folders it creates get mode 0700. A file in the way is EEXIST.
std::expected<void, int> make_private_dirs(const std::filesystem::path& dir);
std::expected<std::string, int> read_whole(const std::filesystem::path& path);
// Writes everything, repeating interrupted writes.
bool write_all(int fd, std::string_view bytes);
// A temp file of mode 0600 in the same folder, fsync, rename over path.
std::expected<void, int> replace_atomically(const std::filesystem::path& path,
                                            std::string_view content);
void sync_dir(const std::filesystem::path& dir);

} // namespace corvella::files
