#pragma once
// A small file system mounted for this test process alone (a private mount namespace), to be
// filled up and freed again. Needs root; `error` says why when it could not be had.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace sidecar::testing {

struct SmallDisk {
    std::filesystem::path path;
    std::string error;

    explicit SmallDisk(const std::string& name, const char* size = "4m") {
        path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        // A mount namespace of its own is the calling thread's: threads already running would
        // keep writing to the folder underneath.
        std::error_code ec;
        if (std::distance(std::filesystem::directory_iterator("/proc/self/task", ec),
                          std::filesystem::directory_iterator()) != 1) {
            error = "a small file system cannot be mounted here: other threads run already "
                    "(run this test in a process of its own)";
            return;
        }
        // The mount stays out of every other process's view, and goes when this one ends.
        if (::unshare(CLONE_NEWNS) != 0) {
            error = std::string("a small file system cannot be mounted here (unshare: ") +
                    std::strerror(errno) + ")";
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error = std::string("a small file system cannot be mounted here (private mounts: ") +
                    std::strerror(errno) + ")";
            return;
        }
        std::filesystem::create_directories(path, ec);
        const std::string options = std::string("size=") + size + ",mode=0700";
        if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error = std::string("a small file system cannot be mounted here (mount: ") +
                    std::strerror(errno) + ")";
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(path.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Takes every free byte; true when the disk then answered "no space".
    bool fill() {
        int fd = ::open((path / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        static const char block[4096] = {};
        bool full = false;
        for (std::size_t chunk : {sizeof block, std::size_t{1}}) {
            while (true) {
                ssize_t n = ::write(fd, block, chunk);
                if (n > 0)
                    continue;
                full = n < 0 && errno == ENOSPC;
                break;
            }
        }
        ::close(fd);
        return full;
    }
    void free() { ::unlink((path / "filler").c_str()); }

  private:
    bool mounted_ = false;
};

} // namespace sidecar::testing
