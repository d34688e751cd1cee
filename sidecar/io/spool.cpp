/*
 * Keeps bytes in a temporary file without a name, and decodes base64 into such a file as the text
 * arrives. SpoolFile writes at its own byte count and reads at given offsets, so it does not
 * depend on the descriptor's file position. Base64Spooler gathers characters in pending_, decodes
 * them in blocks through flush and hands the bytes to SpoolFile::append. Its finish has to follow
 * the last write, because the tail is decoded only there.
 */
#include "sidecar/io/spool.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sidecar::io {
namespace {

constexpr std::size_t kQuads = 64u << 10; // base64 characters decoded at once (a multiple of 4)

bool ignorable(char c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

} // namespace

std::expected<std::shared_ptr<SpoolFile>, int> SpoolFile::create(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, gone from the folder at once.
        std::string name = (dir / ".spool-XXXXXX").string();
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.c_str());
    }
    if (fd < 0)
        return std::unexpected(errno);
    return std::shared_ptr<SpoolFile>(new SpoolFile(fd));
}

SpoolFile::~SpoolFile() {
    ::close(fd_);
}

bool SpoolFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        // pwrite may take fewer bytes than asked. size_ advances with each part, so after a
        // failure it still counts what did get written.
        const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        size_ += static_cast<std::size_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

ssize_t SpoolFile::read_at(char* out, std::size_t n, std::size_t offset) const {
    for (;;) {
        const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        return got;
    }
}

void Base64Spooler::write(std::string_view text) {
    for (char c : text) {
        if (failed_)
            return;
        if (ignorable(c))
            continue;
        // A block is flushed at 65,540 pending characters: 65,536 become 49,152 bytes and four
        // remain.
        pending_.push_back(c);
        // The last four stay: padding may still be arriving for them.
        if (pending_.size() == kQuads + 4 && !flush(kQuads))
            failed_ = true;
    }
}

bool Base64Spooler::finish() {
    if (!failed_ && !flush(pending_.size()))
        failed_ = true;
    pending_.clear();
    pending_.shrink_to_fit();
    return !failed_;
}

bool Base64Spooler::flush(std::size_t count) {
    if (count == 0)
        return true;
    // One spare group covers the rounding: 8 characters get 9 bytes of room for at most 6.
    std::string bytes(count / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Padding before the end leaves characters after it, which is refused here.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                          pending_.data(), count, nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != pending_.data() + count)
        return false;
    bytes.resize(len);
    if (!out_->append(bytes)) {
        // Never left at 0 here, since 0 means text that is not base64.
        write_error_ = errno ? errno : EIO;
        return false;
    }
    pending_.erase(0, count);
    return true;
}

} // namespace sidecar::io
