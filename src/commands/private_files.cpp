/*
 * Creates private folders, reads whole files and replaces files so that a reader sees either the
 * old content or the new. A replacement is written to a temporary file, flushed, renamed over the
 * target and followed by a flush of the folder, so a step that fails before the rename leaves the
 * target as it was. Failures travel as errno values, saved before cleanup calls can change them.
 */
#include "private_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvella::files {

namespace fs = std::filesystem;

static bool is_dir(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries the folder itself first and climbs only on ENOENT: for /a/b/c with only /a present, /a/b
// is made, then c. Folders that already exist keep their mode.
std::expected<void, int> make_private_dirs(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0)
        return {};
    int err = errno;
    if (err == EEXIST)
        return is_dir(dir) ? std::expected<void, int>() : std::unexpected(EEXIST);
    // An empty parent, or a root that is its own parent, ends the climb.
    if (err != ENOENT || dir.parent_path().empty() || dir.parent_path() == dir)
        return std::unexpected(err);
    if (auto parent = make_private_dirs(dir.parent_path()); !parent)
        return parent;
    if (::mkdir(dir.c_str(), 0700) == 0)
        return {};
    err = errno;
    // Another process may have made the folder since the first try.
    if (err == EEXIST && is_dir(dir))
        return {};
    return std::unexpected(err);
}

std::expected<std::string, int> read_whole(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno);
    std::string out;
    char buf[16384];
    int err = 0;
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        out.append(buf, std::size_t(n));
    }
    // The buffer may hold a sealed document's bytes; leave nothing behind.
    sodium_memzero(buf, sizeof buf);
    ::close(fd);
    if (err) {
        sodium_memzero(out.data(), out.size());
        return std::unexpected(err);
    }
    return out;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // write() sets no errno when it returns 0, and callers read errno after false.
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

// Makes a changed name in the folder durable. It is best effort: failures are not reported.
void sync_dir(const fs::path& dir) {
    if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::expected<void, int> replace_atomically(const fs::path& path, std::string_view content) {
    fs::path dir = path.parent_path();
    // A leading dot keeps temp names apart from documents: namespaces hold no dot.
    std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkostemp writes the name it chose into tmp, which the rename and unlink below rely on.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno);
    // The chain stops at the first failure, so errno still belongs to that step on the next line.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok)
        ok = false, err = errno;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0)
        ok = false, err = errno;
    if (!ok) {
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    }
    sync_dir(dir);
    return {};
}

} // namespace corvella::files
