#include "privacy/private_tree.hpp"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvella::privacy {

namespace {

constexpr mode_t kShared = S_IRWXG | S_IRWXO;
// Deeper than any folder the app makes; a bound keeps a pathological tree from exhausting the
// stack.
constexpr int kMaxDepth = 64;

mode_t narrowed(mode_t mode) {
    return (mode & 07777) & ~kShared;
}

// `fd` is an open folder on `dev`; its entries are looked at without following any link.
void mend_folder(int fd, dev_t dev, int depth) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return;
    if (st.st_mode & kShared)
        ::fchmod(fd, narrowed(st.st_mode));
    if (depth >= kMaxDepth)
        return;
    int list_fd = ::dup(fd);
    if (list_fd < 0)
        return;
    DIR* dir = ::fdopendir(list_fd);
    if (!dir) {
        ::close(list_fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat es {};
        if (::fstatat(fd, name, &es, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(es.st_mode) ||
            es.st_dev != dev)
            continue;
        if (S_ISDIR(es.st_mode)) {
            int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                mend_folder(sub, dev, depth + 1);
                ::close(sub);
                continue;
            }
        }
        // Never through a link, even one put in the entry's place since it was looked at.
        if (es.st_mode & kShared)
            ::fchmodat(fd, name, narrowed(es.st_mode), AT_SYMLINK_NOFOLLOW);
    }
    ::closedir(dir);
}

} // namespace

mode_t keep_new_files_private() {
    return ::umask(S_IRWXG | S_IRWXO);
}

void make_tree_private(const std::filesystem::path& root) {
    // The root is the app's folder wherever the user has put it, so a link there is followed.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0)
        mend_folder(fd, st.st_dev, 0);
    ::close(fd);
}

} // namespace corvella::privacy
