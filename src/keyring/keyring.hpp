#pragma once
// A 32-byte key and the places it can be kept, the Secret Service (libsecret) among them. The
// shell's secure store and the back end's store both keep their keys through this.
#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvella {

// Key bytes, wiped when dropped.
class SecretKey {
  public:
    static constexpr std::size_t size = 32;
    SecretKey();
    SecretKey(const SecretKey& other);
    SecretKey& operator=(const SecretKey& other);
    ~SecretKey();
    static SecretKey generate();
    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    bool operator==(const SecretKey& other) const;

  private:
    std::array<unsigned char, size> bytes_;
};

// What one place said about the key. A place that failed to answer may still
// hold a key, so "failed" is never taken for "none".
struct KeyLookup {
    enum class Kind {
        Found,     // the key is in `key`
        NoSuchKey, // the place answered: nothing is kept here
        NoService, // the place does not exist at all (no Secret Service on the bus)
        Failed,    // no answer, an error, a locked keyring or a damaged key: see `why`
    };
    Kind kind = Kind::NoSuchKey;
    SecretKey key;
    std::string why; // never key material
    // Failed because what the place holds cannot be a key: no answer later will give one.
    bool damaged = false;
    static KeyLookup found(const SecretKey& key) { return {Kind::Found, key, {}}; }
    static KeyLookup failed(std::string why) { return {Kind::Failed, {}, std::move(why)}; }
    static KeyLookup damaged_key(std::string why) { return {Kind::Failed, {}, std::move(why), true}; }
    static KeyLookup no_service(std::string why) { return {Kind::NoService, {}, std::move(why)}; }
};

// One place a key can be kept. Errors mean the place did not answer; they never
// carry key material.
class KeySource {
  public:
    virtual ~KeySource() = default;
    virtual KeyLookup find() = 0;
    // Keeps the key unless one is already kept; gives the key now in effect.
    virtual std::expected<SecretKey, std::string> keep(const SecretKey& key) = 0;
    // Asks the place itself again, past anything remembered: what a kept key is checked with.
    virtual KeyLookup read_back() { return find(); }
    // Moves a damaged key out of the way, kept, so that a new one can be made; where it went.
    virtual std::expected<std::string, std::string> set_aside_damaged() {
        return std::unexpected(std::string("a damaged key is not moved from here"));
    }
};

// How a key is filed in the Secret Service: the schema, the attributes that find it, the label
// the keyring's own tools show, and the words that name it in error texts.
struct SecretServiceItem {
    std::string schema;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string label;
    std::string what;
};

// The Secret Service through libsecret. A found key is remembered for the run;
// a failure is not, so a later call asks again. Every call gives up after `limit`
// (the service may hang), so callers wait at most that long.
std::shared_ptr<KeySource> make_secret_service_key_source(SecretServiceItem item,
                                                          std::chrono::milliseconds limit);

} // namespace corvella
