#include "protection.hpp"

#include "commands/private_files.hpp"
#include "velun/core/text.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <mutex>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvella {

namespace fs = std::filesystem;

namespace {

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

std::string errno_text() {
    return velun::os_error_text(errno);
}

} // namespace

// ---- SecretKey ----

SecretKey::SecretKey() {
    bytes_.fill(0);
}
SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}
SecretKey& SecretKey::operator=(const SecretKey& other) {
    bytes_ = other.bytes_;
    return *this;
}
SecretKey::~SecretKey() {
    sodium_memzero(bytes_.data(), bytes_.size());
}

SecretKey SecretKey::generate() {
    ensure_sodium();
    SecretKey key;
    randombytes_buf(key.data(), size);
    return key;
}

bool SecretKey::operator==(const SecretKey& other) const {
    return sodium_memcmp(bytes_.data(), other.bytes_.data(), size) == 0;
}

// ---- key file ----

std::expected<std::optional<SecretKey>, std::string> KeyFileSource::find() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<SecretKey>();
        return std::unexpected(errno_text());
    }
    SecretKey key;
    unsigned char extra;
    std::size_t got = 0;
    // One byte more than a key is read to notice a longer file.
    while (got <= SecretKey::size) {
        unsigned char* dst = got < SecretKey::size ? key.data() + got : &extra;
        ssize_t n = ::read(fd, dst, got < SecretKey::size ? SecretKey::size - got : 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            return std::unexpected(velun::os_error_text(saved));
        }
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    ::close(fd);
    if (got != SecretKey::size)
        return std::unexpected(std::string("the secure-store key file is damaged"));
    return std::optional<SecretKey>(key);
}

std::expected<SecretKey, std::string> KeyFileSource::keep(const SecretKey& key) {
    fs::path dir = path_.parent_path();
    if (auto made = files::make_private_dirs(dir); !made)
        return std::unexpected(velun::os_error_text(made.error()));
    std::string tmp = (dir / (path_.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno_text());
    std::string_view bytes(reinterpret_cast<const char*>(key.data()), SecretKey::size);
    bool ok = ::fchmod(fd, 0600) == 0 && files::write_all(fd, bytes) && ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    // link() never replaces: a key another process kept first wins.
    if (ok && ::link(tmp.c_str(), path_.c_str()) != 0) {
        saved = errno;
        ok = false;
    }
    ::unlink(tmp.c_str());
    if (!ok) {
        if (saved == EEXIST) {
            auto existing = find();
            if (!existing)
                return std::unexpected(existing.error());
            if (*existing)
                return **existing;
        }
        return std::unexpected(velun::os_error_text(saved));
    }
    files::sync_dir(dir);
    return key;
}

// ---- Secret Service ----

namespace {

const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        secret_service_schema,
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

constexpr const char* key_purpose = "secure-store";

std::string take_error(GError* error) {
    std::string text =
        error && error->message ? error->message : "the Secret Service did not answer";
    if (error)
        g_error_free(error);
    return text;
}

class SecretServiceSource : public KeySource {
  public:
    std::expected<std::optional<SecretKey>, std::string> find() override {
        {
            std::lock_guard guard(mutex_);
            if (known_)
                return known_;
            // A service that did not answer once is not asked again this run, so
            // every document of a run goes to the same place without new waits.
            if (silent_)
                return std::unexpected(*silent_);
        }
        GError* error = nullptr;
        gchar* text = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose",
                                                  key_purpose, nullptr);
        if (error) {
            if (text)
                secret_password_free(text);
            std::string why = take_error(error);
            std::lock_guard guard(mutex_);
            silent_ = why;
            return std::unexpected(why);
        }
        if (!text)
            return std::optional<SecretKey>();
        SecretKey key;
        std::size_t len = 0;
        ensure_sodium();
        int rc = sodium_base642bin(key.data(), SecretKey::size, text, std::strlen(text), nullptr,
                                   &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
        secret_password_free(text);
        if (rc != 0 || len != SecretKey::size)
            return std::unexpected(
                std::string("the Secret Service holds a damaged secure-store key"));
        remember(key);
        return std::optional<SecretKey>(key);
    }

    std::expected<SecretKey, std::string> keep(const SecretKey& key) override {
        auto existing = find();
        if (!existing)
            return std::unexpected(existing.error());
        if (*existing)
            return **existing;
        ensure_sodium();
        constexpr std::size_t b64 =
            sodium_base64_ENCODED_LEN(SecretKey::size, sodium_base64_VARIANT_ORIGINAL);
        char text[b64];
        sodium_bin2base64(text, b64, key.data(), SecretKey::size, sodium_base64_VARIANT_ORIGINAL);
        GError* error = nullptr;
        gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                     "Corvella secure-store key", text, nullptr,
                                                     &error, "purpose", key_purpose, nullptr);
        sodium_memzero(text, sizeof text);
        if (!stored || error)
            return std::unexpected(take_error(error));
        remember(key);
        return key;
    }

  private:
    void remember(const SecretKey& key) {
        std::lock_guard guard(mutex_);
        known_ = key;
    }
    std::mutex mutex_;
    std::optional<SecretKey> known_;
    std::optional<std::string> silent_;
};

} // namespace

std::shared_ptr<KeySource> secret_service_key_source() {
    static const std::shared_ptr<KeySource> source = std::make_shared<SecretServiceSource>();
    return source;
}

SecureStoreKeys secure_store_keys(const velun::AppHandle& app) {
    if (auto chosen = app.state<SecureStoreKeys>())
        return chosen->get();
    SecureStoreKeys keys;
    keys.preferred = secret_service_key_source();
    if (auto data = app.path().data_dir())
        keys.fallback = std::make_shared<KeyFileSource>(*data / "secure-store.key");
    return keys;
}

std::vector<SecretKey> reading_keys(const SecureStoreKeys& keys) {
    std::vector<SecretKey> found;
    for (const auto& source : {keys.preferred, keys.fallback}) {
        if (!source)
            continue;
        if (auto key = source->find(); key && *key)
            found.push_back(**key);
    }
    return found;
}

std::expected<SecretKey, std::string> writing_key(const SecureStoreKeys& keys) {
    std::string why = "no place to keep the secure-store key";
    for (const auto& source : {keys.preferred, keys.fallback}) {
        if (!source)
            continue;
        auto key = source->find();
        if (key && *key)
            return **key;
        if (key) {
            auto kept = source->keep(SecretKey::generate());
            if (kept)
                return kept;
            why = kept.error();
        } else {
            why = key.error();
        }
    }
    return std::unexpected(why);
}

// ---- sealing ----

bool looks_sealed(std::string_view content) {
    return content.size() >=
               sealed_magic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES &&
           content.starts_with(sealed_magic);
}

std::string seal(std::string_view plain, const SecretKey& key) {
    ensure_sodium();
    std::string out(sealed_magic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                        plain.size(),
                    '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    std::copy(sealed_magic.begin(), sealed_magic.end(), p);
    unsigned char* nonce = p + sealed_magic.size();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          key.data());
    return out;
}

std::optional<std::string> unseal(std::string_view content, const std::vector<SecretKey>& keys) {
    if (!looks_sealed(content))
        return std::nullopt;
    ensure_sodium();
    const auto* p = reinterpret_cast<const unsigned char*>(content.data());
    const unsigned char* nonce = p + sealed_magic.size();
    const unsigned char* box = nonce + crypto_secretbox_NONCEBYTES;
    std::size_t box_len = content.size() - sealed_magic.size() - crypto_secretbox_NONCEBYTES;
    std::string plain(box_len - crypto_secretbox_MACBYTES, '\0');
    for (const auto& key : keys) {
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, box_len,
                                       nonce, key.data()) == 0)
            return plain;
    }
    sodium_memzero(plain.data(), plain.size());
    return std::nullopt;
}

} // namespace corvella
