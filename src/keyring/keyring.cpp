/*
 * Finds and stores one 32-byte key in the desktop's Secret Service, as base64 text. A lookup first
 * asks the session bus whether the service exists at all, then searches by the item's attributes
 * and decodes the first match. The blocking calls run on detached threads with a time limit, and
 * they share ownership of all they use, because they may still be running after the caller has
 * given up. A key that was found or stored is remembered under a mutex, and later finds are
 * answered from it.
 */
#include "keyring/keyring.hpp"

#include <condition_variable>
#include <cstring>
#include <functional>
#include <libsecret/secret.h>
#include <mutex>
#include <optional>
#include <sodium.h>
#include <string_view>
#include <system_error>
#include <thread>

namespace corvella {

namespace {

void ensure_sodium() {
    // The static's initialiser runs once, even when several threads arrive together, so each
    // function that needs the library ready can call this freely.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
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
    // A plain fill before destruction could be optimised away as a dead store; sodium_memzero is
    // not.
    sodium_memzero(bytes_.data(), bytes_.size());
}

SecretKey SecretKey::generate() {
    ensure_sodium();
    SecretKey key;
    randombytes_buf(key.data(), size);
    return key;
}

bool SecretKey::operator==(const SecretKey& other) const {
    // Takes the same time wherever the first difference lies, unlike memcmp.
    return sodium_memcmp(bytes_.data(), other.bytes_.data(), size) == 0;
}

// ---- Secret Service ----

namespace {

constexpr const char* secret_service_name = "org.freedesktop.secrets";

// The item's description with a schema built from it; shared with the calls that may outlive
// the source (a call past its limit is left to end on its own).
struct Filed {
    // The schema below points into this item's strings, so the item must stay unchanged, and a
    // Filed must not be copied or moved: the copy's schema would still point into the old one. It
    // is built in place and passed around by shared pointer.
    SecretServiceItem item;
    SecretSchema schema{};

    explicit Filed(SecretServiceItem from) : item(std::move(from)) {
        schema.name = item.schema.c_str();
        schema.flags = SECRET_SCHEMA_NONE;
        std::size_t n = 0;
        for (const auto& [name, value] : item.attributes) {
            // Keeps the last slot free for the null name that ends the list.
            if (n + 1 >= G_N_ELEMENTS(schema.attributes))
                break;
            schema.attributes[n++] = {name.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING};
        }
        schema.attributes[n] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }

    // The table borrows the names and values and has no free functions, so it must not outlive
    // this Filed. The caller drops it with g_hash_table_unref.
    GHashTable* attributes() const {
        GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
        for (const auto& [name, value] : item.attributes)
            g_hash_table_insert(table, const_cast<char*>(name.c_str()),
                                const_cast<char*>(value.c_str()));
        return table;
    }
};

struct GErrorText {
    // Must be null when its address goes to a GLib call. One object can serve several calls in a
    // row as long as the sequence stops at the first error, as the functions below do.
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
    // The call takes over the floating `args`, so nobody frees them here. A reply of another type
    // than `reply` comes back as null with the error set, which makes the g_variant_get calls
    // below match their formats.
    auto ask = [&](const char* method, GVariant* args, const char* reply) -> GVariant* {
        return g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            args, G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, limit_ms, cancel, &e.error);
    };
    // Starts as NoSuchKey, so a name that has an owner, or that the bus can start, needs no branch
    // of its own.
    KeyLookup answer;
    if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", secret_service_name), "(b)")) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        g_variant_unref(owned);
        if (!has) {
            if (GVariant* names = ask("ListActivatableNames", nullptr, "(as)")) {
                const gchar** list = nullptr;
                // This format allocates the array but borrows its strings from `names`: only the
                // array is freed, and the comparison has to be over before `names` is released.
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

KeyLookup decode_key(const char* text, const std::string& what) {
    SecretKey key;
    std::size_t len = 0;
    ensure_sodium();
    // The output has room for exactly 32 bytes, so longer data fails in the call itself. Shorter
    // data can decode well and is caught by the length: 24 characters holding 16 bytes give rc 0
    // and len 16, and are refused.
    int rc = sodium_base642bin(key.data(), SecretKey::size, text, std::strlen(text), nullptr, &len,
                               nullptr, sodium_base64_VARIANT_ORIGINAL);
    if (rc != 0 || len != SecretKey::size)
        return KeyLookup::failed("the Secret Service holds a damaged " + what);
    return KeyLookup::found(key);
}

// Asks without creating anything. A locked keyring is unlocked if the service
// asks the user; one that stays locked is a failure, never "no key".
KeyLookup look_up(const Filed& filed, GCancellable* cancel, int limit_ms) {
    KeyLookup offered = service_offered(cancel, limit_ms);
    // Anything but NoSuchKey ends the lookup here, which keeps "no service at all" apart from a
    // search that failed.
    if (offered.kind != KeyLookup::Kind::NoSuchKey)
        return offered;
    GErrorText e;
    GHashTable* attributes = filed.attributes();
    GList* items = secret_password_searchv_sync(
        &filed.schema, attributes,
        SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        cancel, &e.error);
    g_hash_table_unref(attributes);
    if (e.error) {
        g_list_free_full(items, g_object_unref);
        return KeyLookup::failed(e.text());
    }
    // An empty list without an error is the one result that means no key is kept; it gives the
    // default NoSuchKey.
    if (!items)
        return {};
    // Only the first match is used. The value holds its own reference, so the list can be freed
    // before the text is read.
    SecretValue* value = secret_retrievable_retrieve_secret_sync(
        static_cast<SecretRetrievable*>(items->data), cancel, &e.error);
    g_list_free_full(items, g_object_unref);
    if (e.error) {
        if (value)
            secret_value_unref(value);
        return KeyLookup::failed(e.text());
    }
    if (!value)
        return KeyLookup::failed("the keyring that holds the " + filed.item.what + " is locked");
    const gchar* text = secret_value_get_text(value);
    KeyLookup found =
        text ? decode_key(text, filed.item.what)
             : KeyLookup::failed("the Secret Service holds a damaged " + filed.item.what);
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
    // Owned by both the thread and the caller. After a timeout the thread still has a valid place
    // for its late result, and the last owner to let go frees it with the cancellable.
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, work = std::move(work)] {
            // Runs without the lock; holding it here would keep the waiting caller from waking at
            // its limit.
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
    // The predicate covers a result that arrived before the wait began, as well as wake-ups
    // without one.
    if (!shared->done.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
        g_cancellable_cancel(shared->cancel);
        return std::unexpected("the Secret Service did not answer within " +
                               std::to_string(limit.count() / 1000) + " s");
    }
    return std::move(*shared->result);
}

class SecretServiceSource : public KeySource {
  public:
    SecretServiceSource(SecretServiceItem item, std::chrono::milliseconds limit)
        : filed_(std::make_shared<const Filed>(std::move(item))), limit_(limit) {}

    KeyLookup find() override {
        {
            // The lock ends with this block: read_back may take the same mutex again through
            // remember, and a slow service must not block other callers on it.
            std::lock_guard guard(mutex_);
            if (known_)
                return KeyLookup::found(*known_);
        }
        return read_back();
    }

    KeyLookup read_back() override {
        int limit_ms = int(limit_.count());
        // The lambda holds its own reference to the filed item and none to this object, so the
        // source may be destroyed while a late call runs.
        auto found = bounded<KeyLookup>(limit_, [filed = filed_, limit_ms](GCancellable* c) {
            return look_up(*filed, c, limit_ms);
        });
        if (!found)
            return KeyLookup::failed(found.error());
        // Any other outcome leaves a key remembered earlier in place.
        if (found->kind == KeyLookup::Kind::Found)
            remember(found->key);
        return *found;
    }

    std::expected<SecretKey, std::string> keep(const SecretKey& key) override {
        // This search and the store below each get the full limit, so with 5 s a call can last
        // close to 10 s.
        auto existing = find();
        if (existing.kind == KeyLookup::Kind::Found)
            return existing.key;
        // Only a service that answered "nothing here" gets a new key: one that
        // failed may hold the key the documents were sealed with.
        if (existing.kind != KeyLookup::Kind::NoSuchKey)
            return std::unexpected(existing.why);
        // The key is captured by value because the thread may outlive the caller's reference. The
        // result has two layers: the outer error is a timeout or a thread that could not start,
        // the inner text is the store's own error, and an empty inner value means success.
        auto stored = bounded<std::optional<std::string>>(
            limit_, [key, filed = filed_](GCancellable* c) -> std::optional<std::string> {
                ensure_sodium();
                // 32 bytes take 44 base64 characters, and the length includes the closing zero:
                // 45.
                constexpr std::size_t b64 =
                    sodium_base64_ENCODED_LEN(SecretKey::size, sodium_base64_VARIANT_ORIGINAL);
                char text[b64];
                sodium_bin2base64(text, b64, key.data(), SecretKey::size,
                                  sodium_base64_VARIANT_ORIGINAL);
                GErrorText e;
                GHashTable* attributes = filed->attributes();
                gboolean ok = secret_password_storev_sync(
                    &filed->schema, attributes, SECRET_COLLECTION_DEFAULT,
                    filed->item.label.c_str(), text, c, &e.error);
                g_hash_table_unref(attributes);
                // Wiped before the result is looked at, so a failed store leaves no readable key
                // on the stack either.
                sodium_memzero(text, sizeof text);
                if (!ok || e.error)
                    return e.text();
                return std::nullopt;
            });
        if (!stored)
            return std::unexpected(stored.error());
        if (*stored)
            return std::unexpected(**stored);
        // Reached only after a confirmed store. One that timed out is not remembered, so the next
        // find asks the service.
        remember(key);
        return key;
    }

  private:
    void remember(const SecretKey& key) {
        std::lock_guard guard(mutex_);
        known_ = key;
    }
    std::shared_ptr<const Filed> filed_;
    std::chrono::milliseconds limit_;
    // Guards known_ alone; filed_ and limit_ do not change after construction.
    std::mutex mutex_;
    std::optional<SecretKey> known_;
};

} // namespace

std::shared_ptr<KeySource> make_secret_service_key_source(SecretServiceItem item,
                                                          std::chrono::milliseconds limit) {
    return std::make_shared<SecretServiceSource>(std::move(item), limit);
}

} // namespace corvella
