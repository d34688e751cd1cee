/*
 * Moves a database file and its write-ahead log to a timestamped name and deletes the
 * shared-memory file, trying up to 100 names.
 */
#include "sidecar/io/damaged.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace sidecar::io {

std::optional<std::filesystem::path> keep_damaged_database_aside(const std::filesystem::path& file) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    for (int i = 0; i < 100; ++i) {
        std::string to = file.string() + ".damaged-" + stamp + (i ? "-" + std::to_string(i + 1) : "");
        // RENAME_NOREPLACE makes the test for a free name and the move one atomic step. Only
        // EEXIST goes on to another name, the second ending in "-2".
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST)
                continue;
            return std::nullopt;
        }
        ::renameat2(AT_FDCWD, (file.string() + "-wal").c_str(), AT_FDCWD, (to + "-wal").c_str(),
                    RENAME_NOREPLACE);
        ::unlink((file.string() + "-shm").c_str());
        return to;
    }
    return std::nullopt;
}

} // namespace sidecar::io
