#pragma once
// Unpacking a verified update: a gzip-compressed tar of the application folder.
//
// Members are paths relative to the application folder ("./" in front is
// allowed); regular files, folders, symbolic links and hard links only. A member
// is refused, and nothing is installed, when its path is absolute or has a ".."
// part, when it would be written through a symbolic link, or when a link points
// outside the folder: a link's target must be relative, and may only climb
// ("../") at its start and no higher than the folder itself.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velun::updater {

inline constexpr std::size_t max_unpacked_bytes = std::size_t(2) << 30;

std::expected<std::string, std::string> gunzip(std::string_view data,
                                               std::size_t max_bytes = max_unpacked_bytes);

// Extracts into `dest`, which must exist and be empty.
std::expected<void, std::string> extract_tar(std::string_view tar,
                                             const std::filesystem::path& dest);

struct InstallTarget {
    std::filesystem::path app_dir; // the installed application folder
    std::string executable_name;   // must be a regular file in the new folder
};

// Unpacks beside the installed folder, then swaps: the old folder becomes a
// backup, the new one takes its name, the backup is removed. On any failure the
// installed folder is left as it was.
std::expected<void, std::string> install_archive(std::string_view tar_gz,
                                                 const InstallTarget& target);

// Whether the folder that holds the application folder can take the new one.
std::expected<void, std::string> check_install_writable(const std::filesystem::path& app_dir);

} // namespace velun::updater
