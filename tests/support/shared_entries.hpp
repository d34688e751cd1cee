#pragma once
// Everything below a folder that its group or others may use, as "<path> <octal mode>" lines.
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace testsupport {

inline std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// Links are listed by themselves (their own mode means nothing) and never followed.
inline std::vector<std::string> shared_entries(const std::filesystem::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    auto check = [&out](const std::filesystem::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077))
            out.push_back(p.string() + " " + mode_text(st.st_mode));
    };
    check(root);
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        check(it->path());
    return out;
}

} // namespace testsupport
