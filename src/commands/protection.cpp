#include "protection.hpp"

#include "commands/private_files.hpp"
#include "velun/core/keep_aside.hpp"
#include "velun/core/text.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

// ---- key file ----

KeyLookup KeyFileSource::find() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        return KeyLookup::failed(errno_text());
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
            return KeyLookup::failed(velun::os_error_text(saved));
        }
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    ::close(fd);
    if (got != SecretKey::size)
        return KeyLookup::damaged_key("the secure-store key file is damaged");
    return KeyLookup::found(key);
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
            if (existing.kind == KeyLookup::Kind::Found)
                return existing.key;
            if (existing.kind == KeyLookup::Kind::Failed)
                return std::unexpected(existing.why);
        }
        return std::unexpected(velun::os_error_text(saved));
    }
    files::sync_dir(dir);
    return key;
}

std::expected<std::string, std::string> KeyFileSource::set_aside_damaged() {
    auto kept = velun::keep_aside(path_);
    if (!kept)
        return std::unexpected(kept.error());
    files::sync_dir(path_.parent_path());
    return kept->string();
}

// ---- Secret Service ----

std::shared_ptr<KeySource> make_secret_service_key_source(std::chrono::milliseconds limit) {
    return make_secret_service_key_source({secret_service_schema,
                                           {{"purpose", "secure-store"}},
                                           "Corvella secure-store key",
                                           "secure-store key"},
                                          limit);
}

std::shared_ptr<KeySource> secret_service_key_source() {
    static const std::shared_ptr<KeySource> source = make_secret_service_key_source();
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

ReadingKeys reading_keys(const SecureStoreKeys& keys) {
    ReadingKeys out;
    for (const auto& source : {keys.preferred, keys.fallback}) {
        if (!source)
            continue;
        auto found = source->find();
        if (found.kind == KeyLookup::Kind::Found)
            out.keys.push_back(found.key);
        else if (found.kind != KeyLookup::Kind::NoSuchKey && !out.missing)
            out.missing = found.why;
    }
    return out;
}

// A key is only ever made where it cannot shadow one that exists:
// - the Secret Service found the key: use it;
// - it failed (no answer in time, an error, a locked keyring): the key may well be
//   there, and documents sealed with it would be lost to a new one, so fail and
//   touch nothing (not even the key file: the next document would be sealed apart
//   from the others and the one it replaces is gone);
// - it answered "no such item": make the key there (or, if it will not keep it, in
//   the key file; no key exists that it could shadow);
// - there is no Secret Service at all: use the key file; make one only when no
//   sealed document lies in the store, since those were sealed with a key kept by a
//   Secret Service that is not running now (a session without its keyring);
// - the key file holds what cannot be a key: nothing sealed with it can be opened any
//   more, so it is kept aside and a new key made; the store would refuse every write
//   for good otherwise.
std::expected<SecretKey, std::string> writing_key(const SecureStoreKeys& keys,
                                                  const std::function<bool()>& sealed_waiting,
                                                  const std::function<void(const std::string&)>& told) {
    bool service_missing = false;
    std::string why = "no place to keep the secure-store key";
    if (keys.preferred) {
        auto found = keys.preferred->find();
        switch (found.kind) {
        case KeyLookup::Kind::Found:
            return found.key;
        case KeyLookup::Kind::Failed:
            return std::unexpected("the secure-store key could not be read: " + found.why);
        case KeyLookup::Kind::NoSuchKey:
            if (auto kept = keys.preferred->keep(SecretKey::generate()))
                return kept;
            else
                why = kept.error();
            break;
        case KeyLookup::Kind::NoService:
            service_missing = true;
            why = found.why;
            break;
        }
    }
    if (!keys.fallback)
        return std::unexpected(why);
    auto found = keys.fallback->find();
    if (found.kind == KeyLookup::Kind::Found)
        return found.key;
    if (found.kind == KeyLookup::Kind::Failed && found.damaged) {
        auto kept = keys.fallback->set_aside_damaged();
        if (!kept)
            return std::unexpected(found.why + "; it could not be set aside: " + kept.error());
        if (told)
            told(found.why + "; it is kept as " + *kept + " and a new key is made");
        return keys.fallback->keep(SecretKey::generate());
    }
    if (found.kind == KeyLookup::Kind::Failed)
        return std::unexpected(found.why);
    if (service_missing && sealed_waiting && sealed_waiting())
        return std::unexpected("the secure-store key is kept by a Secret Service that is not "
                               "running (" + why + "); the sealed documents are kept");
    return keys.fallback->keep(SecretKey::generate());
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
