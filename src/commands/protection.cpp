#include "protection.hpp"

#include "commands/private_files.hpp"
#include "velun/core/text.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <mutex>
#include <system_error>
#include <thread>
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
        return KeyLookup::failed("the secure-store key file is damaged");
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
constexpr const char* secret_service_name = "org.freedesktop.secrets";

struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() {
        if (error)
            g_error_free(error);
    }
    std::string text() const {
        return error && error->message ? error->message : "the Secret Service did not answer";
    }
};

// Whether anything on the session bus offers the Secret Service: its name has an
// owner, or the bus can start one. A bus that cannot be reached offers none.
// Answers NoSuchKey when the service is there (nothing is known of the key yet),
// NoService or Failed otherwise.
KeyLookup service_offered(GCancellable* cancel, int limit_ms) {
    GErrorText e;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &e.error);
    if (!bus)
        return KeyLookup::no_service("no session bus: " + e.text());
    auto ask = [&](const char* method, GVariant* args, const char* reply) -> GVariant* {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method, args,
                                           G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, limit_ms,
                                           cancel, &e.error);
    };
    KeyLookup answer;
    if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", secret_service_name), "(b)")) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        g_variant_unref(owned);
        if (!has) {
            if (GVariant* names = ask("ListActivatableNames", nullptr, "(as)")) {
                const gchar** list = nullptr;
                g_variant_get(names, "(^a&s)", &list);
                bool activatable = false;
                for (auto p = list; p && *p; ++p)
                    activatable = activatable || std::string_view(*p) == secret_service_name;
                g_free(list);
                g_variant_unref(names);
                if (!activatable)
                    answer = KeyLookup::no_service("no Secret Service is running");
            } else {
                answer = KeyLookup::failed(e.text());
            }
        }
    } else {
        answer = KeyLookup::failed(e.text());
    }
    g_object_unref(bus);
    return answer;
}

KeyLookup decode_key(const char* text) {
    SecretKey key;
    std::size_t len = 0;
    ensure_sodium();
    int rc = sodium_base642bin(key.data(), SecretKey::size, text, std::strlen(text), nullptr, &len,
                               nullptr, sodium_base64_VARIANT_ORIGINAL);
    if (rc != 0 || len != SecretKey::size)
        return KeyLookup::failed("the Secret Service holds a damaged secure-store key");
    return KeyLookup::found(key);
}

// Asks without creating anything. A locked keyring is unlocked if the service
// asks the user; one that stays locked is a failure, never "no key".
KeyLookup look_up(GCancellable* cancel, int limit_ms) {
    KeyLookup offered = service_offered(cancel, limit_ms);
    if (offered.kind != KeyLookup::Kind::NoSuchKey)
        return offered;
    GErrorText e;
    GList* items = secret_password_search_sync(
        key_schema(),
        SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        cancel, &e.error, "purpose", key_purpose, nullptr);
    if (e.error) {
        g_list_free_full(items, g_object_unref);
        return KeyLookup::failed(e.text());
    }
    if (!items)
        return {};
    SecretValue* value = secret_retrievable_retrieve_secret_sync(
        static_cast<SecretRetrievable*>(items->data), cancel, &e.error);
    g_list_free_full(items, g_object_unref);
    if (e.error) {
        if (value)
            secret_value_unref(value);
        return KeyLookup::failed(e.text());
    }
    if (!value)
        return KeyLookup::failed("the keyring that holds the secure-store key is locked");
    const gchar* text = secret_value_get_text(value);
    KeyLookup found = text ? decode_key(text)
                           : KeyLookup::failed("the Secret Service holds a damaged secure-store key");
    secret_value_unref(value);
    return found;
}

// Runs a keyring call on a thread of its own and waits at most `limit`: a service
// that holds its name but never answers must not hold the caller. When the limit
// passes the call is cancelled and left to end on its own.
template <class R>
std::expected<R, std::string> bounded(std::chrono::milliseconds limit,
                                      std::function<R(GCancellable*)> work) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<R> result;
        GCancellable* cancel = g_cancellable_new();
        ~Shared() { g_object_unref(cancel); }
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, work = std::move(work)] {
            R result = work(shared->cancel);
            {
                std::lock_guard guard(shared->mutex);
                shared->result = std::move(result);
            }
            shared->done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
        g_cancellable_cancel(shared->cancel);
        return std::unexpected("the Secret Service did not answer within " +
                               std::to_string(limit.count() / 1000) + " s");
    }
    return std::move(*shared->result);
}

class SecretServiceSource : public KeySource {
  public:
    explicit SecretServiceSource(std::chrono::milliseconds limit) : limit_(limit) {}

    KeyLookup find() override {
        {
            std::lock_guard guard(mutex_);
            if (known_)
                return KeyLookup::found(*known_);
        }
        int limit_ms = int(limit_.count());
        auto found =
            bounded<KeyLookup>(limit_, [limit_ms](GCancellable* c) { return look_up(c, limit_ms); });
        if (!found)
            return KeyLookup::failed(found.error());
        if (found->kind == KeyLookup::Kind::Found)
            remember(found->key);
        return *found;
    }

    std::expected<SecretKey, std::string> keep(const SecretKey& key) override {
        auto existing = find();
        if (existing.kind == KeyLookup::Kind::Found)
            return existing.key;
        // Only a service that answered "nothing here" gets a new key: one that
        // failed may hold the key the documents were sealed with.
        if (existing.kind != KeyLookup::Kind::NoSuchKey)
            return std::unexpected(existing.why);
        auto stored = bounded<std::optional<std::string>>(
            limit_, [key](GCancellable* c) -> std::optional<std::string> {
                ensure_sodium();
                constexpr std::size_t b64 =
                    sodium_base64_ENCODED_LEN(SecretKey::size, sodium_base64_VARIANT_ORIGINAL);
                char text[b64];
                sodium_bin2base64(text, b64, key.data(), SecretKey::size,
                                  sodium_base64_VARIANT_ORIGINAL);
                GErrorText e;
                gboolean ok = secret_password_store_sync(
                    key_schema(), SECRET_COLLECTION_DEFAULT, "Corvella secure-store key", text, c,
                    &e.error, "purpose", key_purpose, nullptr);
                sodium_memzero(text, sizeof text);
                if (!ok || e.error)
                    return e.text();
                return std::nullopt;
            });
        if (!stored)
            return std::unexpected(stored.error());
        if (*stored)
            return std::unexpected(**stored);
        remember(key);
        return key;
    }

  private:
    void remember(const SecretKey& key) {
        std::lock_guard guard(mutex_);
        known_ = key;
    }
    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::optional<SecretKey> known_;
};

} // namespace

std::shared_ptr<KeySource> make_secret_service_key_source(std::chrono::milliseconds limit) {
    return std::make_shared<SecretServiceSource>(limit);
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
//   Secret Service that is not running now (a session without its keyring).
std::expected<SecretKey, std::string> writing_key(const SecureStoreKeys& keys,
                                                  const std::function<bool()>& sealed_waiting) {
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
