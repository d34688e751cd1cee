/*
 * Reads and writes whole files through raw descriptors and reports failures as text that starts
 * with the path. The atomic writer fills, syncs and closes a temporary file before the rename, and
 * a failure up to that point removes it and leaves the target untouched. Error numbers are taken
 * before any clean-up call, since close and unlink can overwrite errno.
 */
#include "file_io.hpp"

#include "velun/core/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace velun {

namespace {

std::string failure(const std::filesystem::path& path, int err) {
    return path.string() + ": " + os_error_text(err);
}

} // namespace

// On false, errno tells why, and part of the bytes may already be written. The descriptor stays
// open for the caller to close.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // If 4 of 10 bytes were taken, the next round goes on with the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& target,
                                                  std::string_view bytes, mode_t mode) {
    auto dir = target.parent_path();
    // A bare name such as "notes.txt" has no parent, so the current folder is used.
    if (dir.empty())
        dir = ".";
    // The temporary file sits in the target's folder because rename cannot cross file systems.
    // mkostemp replaces the six X's in this very string.
    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(failure(target, errno));
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(failure(target, err));
    };
    // mkostemp creates the file with owner access only; fchmod then sets exactly the given mode,
    // without applying the umask.
    if (::fchmod(fd, mode) != 0)
        return fail(errno);
    if (!write_all(fd, bytes))
        return fail(errno);
    // The contents must reach the disk before the rename, or a crash could leave the new name on
    // incomplete data.
    if (::fsync(fd) != 0)
        return fail(errno);
    // The descriptor must not be closed a second time after this, so the shared failure helper is
    // not used from here on.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(failure(target, err));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(failure(target, err));
    }
    // The rename itself survives a crash only once the folder is synced.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                        std::size_t limit, bool no_follow) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
    if (fd < 0)
        return std::unexpected(failure(path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(failure(path, err));
    }
    // Opening a folder for reading succeeds, so it is turned away here.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(failure(path, EISDIR));
    }
    auto too_big = [&] {
        ::close(fd);
        return std::unexpected(path.string() + ": the file is larger than the limit of " +
                               std::to_string(limit) + " bytes");
    };
    // Only regular files have a size to go by. Pipes, devices and files that grow meanwhile are
    // caught by the count in the loop.
    if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > limit)
        return too_big();
    std::string out;
    if (S_ISREG(st.st_mode))
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(failure(path, err));
        }
        if (n == 0)
            break;
        // Checked before appending, so the result never exceeds the limit; a file of exactly that
        // size is accepted.
        if (out.size() + static_cast<std::size_t>(n) > limit)
            return too_big();
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

mode_t current_umask() {
    // umask() itself can only be read by setting it, which races other threads.
    std::ifstream in("/proc/self/status");
    std::string line;
    // The line looks like "Umask:", a tab and "0022"; strtoul skips the tab and reads the digits
    // as octal.
    while (std::getline(in, line))
        if (line.starts_with("Umask:"))
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    // The fallback when the status file cannot be read or has no such line.
    return 022;
}

} // namespace velun
