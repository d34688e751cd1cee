/*
 * Keeps a 32-byte secret key in a file and uses it to answer challenges with an HMAC. Loading
 * tries to read the file; when no fit key is there, a complete candidate is written under a
 * temporary name, moved into place, and the file is read again. The key handed back is therefore
 * one read from the final name, never the candidate just made, so processes racing on one folder
 * settle on the same key. Errors travel inside as errno values and become sentences in the loader.
 */
#include "sidecar/auth/identity_key.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sidecar::auth {
namespace {

namespace fs = std::filesystem;

// Hashed ahead of the challenge, so a MAC made here cannot stand in for one made with the same key
// over a bare challenge.
constexpr std::string_view proof_label = "corvella-sidecar-identity:";

std::string os_error(std::string_view what, int err) {
    return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

// mkdir -p; folders made here get 0700.
std::expected<void, int> make_private_dirs(const fs::path& dir) {
    // An empty path means the current folder, which needs no making.
    if (dir.empty()) return {};
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(ENOTDIR);
    }
    // Only a missing folder is worth creating; any other stat failure, such as a denied parent, is
    // passed up as it is.
    if (errno != ENOENT) return std::unexpected(errno);
    if (dir.has_parent_path() && dir.parent_path() != dir)
        if (auto up = make_private_dirs(dir.parent_path()); !up) return up;
    // EEXIST is fine: another process may have made the folder since the stat. It also covers a
    // trailing slash: for "x/" the parent step makes "x", and this mkdir then finds it there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    return {};
}

// Flushes the folder entry itself, since syncing a file does not make its new name last through a
// crash. It is best effort: a failure here does not spoil a key that is already in place.
void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Missing and Unfit are kept apart because the loader links into a free name but renames over a
// bad file.
enum class Found { Key, Missing, Unfit };

// Only a regular file of ours, unreadable to others and of the exact size, counts as the key.
std::expected<Found, int> read_key(const fs::path& file, IdentityKey& key) {
    // O_NONBLOCK keeps the open from hanging if the name belongs to a FIFO, and O_NOFOLLOW makes a
    // symlink fail with ELOOP, which counts as Unfit below.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return Found::Missing;
        if (errno == ELOOP) return Found::Unfit;
        return std::unexpected(errno);
    }
    struct stat st{};
    Found found = Found::Unfit;
    // The checks use the open descriptor, not the path, so the file examined is the very file read
    // even if the name is replaced meanwhile. The mask 077 rejects any group or other permission
    // bit: 0600 passes, 0640 does not.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
        st.st_size == static_cast<off_t>(key.size())) {
        std::size_t got = 0;
        while (got < key.size()) {
            ssize_t n = ::read(fd, key.data() + got, key.size() - got);
            if (n < 0 && errno == EINTR) continue;
            // End of file or a read error leaves got short, so the file stays Unfit.
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == key.size()) found = Found::Key;
    }
    ::close(fd);
    // A partial read must not leave key bytes in the caller's buffer.
    if (found != Found::Key) sodium_memzero(key.data(), key.size());
    return found;
}

// A fresh key, whole and synced, under a temporary name beside `file`.
std::expected<fs::path, int> write_candidate(const fs::path& file) {
    unsigned char tag[8];
    randombytes_buf(tag, sizeof tag);
    char hex[2 * sizeof tag + 1];
    sodium_bin2hex(hex, sizeof hex, tag, sizeof tag);
    // The temporary file sits in the same folder because link and rename work only within one file
    // system. The 8 random bytes give 16 hex digits, so candidates of different processes do not
    // collide, and O_EXCL refuses the name if they ever do.
    fs::path tmp = file.parent_path() / ("." + file.filename().string() + "." + hex + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno);
    IdentityKey key;
    randombytes_buf(key.data(), key.size());
    std::size_t put = 0;
    int err = 0;
    // The mode given to open is cut by the umask; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) err = errno;
    while (err == 0 && put < key.size()) {
        ssize_t n = ::write(fd, key.data() + put, key.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        put += static_cast<std::size_t>(n);
    }
    sodium_memzero(key.data(), key.size());
    // The sync must come before the file gets its final name, or a crash could leave that name on
    // an empty or partial key.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    }
    return tmp;
}

} // namespace

std::expected<IdentityKey, std::string> load_or_create_identity_key(const fs::path& dir) {
    // sodium_init returns 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0) return std::unexpected(std::string("The cryptography library could not start."));
    if (auto made = make_private_dirs(dir); !made)
        return std::unexpected(os_error("Could not create the sidecar data folder " + dir.string(), made.error()));
    const fs::path file = dir / identity_key_file;
    // Another process may be making or replacing the file at the same moment: read again after each step.
    for (int round = 0; round < 4; ++round) {
        IdentityKey key;
        auto found = read_key(file, key);
        if (!found) return std::unexpected(os_error("Could not read the sidecar identity key", found.error()));
        if (*found == Found::Key) return key;
        auto tmp = write_candidate(file);
        if (!tmp) return std::unexpected(os_error("Could not write the sidecar identity key", tmp.error()));
        int err = 0;
        // EEXIST from link means another process won; this candidate is dropped and the next round
        // reads the winner's key. After a successful link the unlink below removes the spare name,
        // and after a rename it finds nothing to remove.
        if (*found == Found::Missing) {
            // link() never replaces: the first key to take the name is everyone's key.
            if (::link(tmp->c_str(), file.c_str()) != 0 && errno != EEXIST) err = errno;
        } else if (::rename(tmp->c_str(), file.c_str()) != 0) {
            err = errno;
        }
        ::unlink(tmp->c_str());
        if (err != 0) return std::unexpected(os_error("Could not save the sidecar identity key", err));
        sync_dir(dir);
    }
    return std::unexpected(std::string("The sidecar identity key keeps changing; quit other Corvella windows and try again."));
}

bool valid_identity_challenge(std::string_view challenge) {
    // 16 bytes are 128 bits, and at 6 bits a character that takes 22 characters.
    if (challenge.size() < 22 || challenge.size() > 128) return false;
    for (unsigned char c : challenge) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string identity_proof(const IdentityKey& key, std::string_view challenge) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(proof_label.data()), proof_label.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size());
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&state, mac);
    // The state is derived from the key, so it is wiped once the MAC is out.
    sodium_memzero(&state, sizeof state);
    char hex[2 * sizeof mac + 1];
    sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
    // The 32-byte MAC becomes 64 hex digits; the buffer's extra byte is the terminator and is left
    // off.
    return std::string(hex, 2 * sizeof mac);
}

} // namespace sidecar::auth
