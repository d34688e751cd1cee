#include "sidecar/auth/app_key.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

namespace sidecar::auth {
namespace {

constexpr std::string_view kPageLabel = "corvella page key v1";

std::string hex(const unsigned char* data, std::size_t size) {
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data, size);
    out.pop_back();
    return out;
}

} // namespace

AppSecret make_app_secret() {
    if (sodium_init() < 0)
        std::abort(); // no randomness: nothing safe can run
    AppSecret secret{};
    randombytes_buf(secret.data(), secret.size());
    return secret;
}

std::string app_secret_hex(const AppSecret& secret) {
    return hex(secret.data(), secret.size());
}

std::expected<AppSecret, std::string> parse_app_secret(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    AppSecret secret{};
    std::size_t got = 0;
    const char* end = nullptr;
    if (text.size() != app_secret_size * 2 ||
        sodium_hex2bin(secret.data(), secret.size(), text.data(), text.size(), nullptr, &got,
                       &end) != 0 ||
        got != secret.size() || end != text.data() + text.size())
        return std::unexpected(std::string("The app key must be 64 hexadecimal characters."));
    return secret;
}

std::expected<AppSecret, std::string> read_app_secret_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::unexpected("The app key file " + file.string() + " could not be opened.");
    struct stat st {};
    char buf[160];
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0)
        n = ::read(fd, buf, sizeof buf);
    else {
        ::close(fd);
        return std::unexpected("The app key file " + file.string() +
                               " must be a file of this user that no one else can read (0600).");
    }
    ::close(fd);
    if (n < 0)
        return std::unexpected("The app key file " + file.string() + " could not be read.");
    auto secret = parse_app_secret(std::string_view(buf, static_cast<std::size_t>(n)));
    sodium_memzero(buf, sizeof buf);
    return secret;
}

std::string page_app_key(const AppSecret& secret) {
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, secret.data(), secret.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(kPageLabel.data()),
                                  kPageLabel.size());
    crypto_auth_hmacsha256_final(&st, mac);
    return hex(mac, sizeof mac);
}

bool app_key_matches(std::string_view presented, std::string_view expected) {
    if (expected.empty() || presented.size() != expected.size())
        return false;
    return sodium_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

} // namespace sidecar::auth
