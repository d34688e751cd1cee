#pragma once
// Large bytes kept in an unnamed file of the back end's own folder rather than in memory: a
// message's body as it arrives, an attachment once decoded.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace sidecar::io {

class SpoolFile {
  public:
    // A file in `dir` that no one else can open (0600, no name, gone once closed); the error is
    // an errno value.
    static std::expected<std::shared_ptr<SpoolFile>, int> create(const std::filesystem::path& dir);
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    int fd() const { return fd_; }
    std::size_t size() const { return size_; }
    // Written at the end; false with errno set when it could not be.
    bool append(std::string_view bytes);
    // Up to `n` bytes from `offset`: how many, 0 at the end, -1 with errno set.
    ssize_t read_at(char* out, std::size_t n, std::size_t offset) const;

  private:
    explicit SpoolFile(int fd) : fd_(fd) {}
    int fd_;
    std::size_t size_ = 0;
};

// Standard base64 (with its padding; blanks and line breaks between the characters are let
// be) decoded into a spool file as it arrives, a piece at a time.
class Base64Spooler {
  public:
    explicit Base64Spooler(std::shared_ptr<SpoolFile> out) : out_(std::move(out)) {}
    void write(std::string_view text);
    // True when all of it was base64 and is in the file.
    bool finish();
    // Why it failed: 0 for text that is not base64, else the errno of the write.
    int write_error() const { return write_error_; }
    const std::shared_ptr<SpoolFile>& file() const { return out_; }

  private:
    bool flush(std::size_t count);
    std::shared_ptr<SpoolFile> out_;
    std::string pending_; // base64 characters not yet decoded
    bool failed_ = false;
    int write_error_ = 0;
};

} // namespace sidecar::io
