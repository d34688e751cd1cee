#pragma once
// Protection at rest of secure-store documents: a per-user 32-byte key, kept in
// the Secret Service when one answers, else in a 0600 key file.
#include "keyring/keyring.hpp"
#include "velun/core/app.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvella {

// 32 raw bytes in a file of mode 0600, created atomically; its folder is made 0700.
class KeyFileSource : public KeySource {
  public:
    explicit KeyFileSource(std::filesystem::path path) : path_(std::move(path)) {}
    KeyLookup find() override;
    std::expected<SecretKey, std::string> keep(const SecretKey& key) override;
    std::expected<std::string, std::string> set_aside_damaged() override;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline constexpr const char* secret_service_schema = "com.corvella.desktop.secure-store-key";

// The secure store's key in the Secret Service; each call waits at most `limit`.
inline constexpr std::chrono::milliseconds secret_service_limit{10000};
std::shared_ptr<KeySource> secret_service_key_source();
std::shared_ptr<KeySource>
make_secret_service_key_source(std::chrono::milliseconds limit = secret_service_limit);

// Shared state that chooses the key sources; without it the defaults are used:
// the Secret Service, then "<data dir>/secure-store.key".
struct SecureStoreKeys {
    std::shared_ptr<KeySource> preferred;
    std::shared_ptr<KeySource> fallback;
};

SecureStoreKeys secure_store_keys(const velun::AppHandle& app);

// Every key that can be found, for opening documents, and why a place that may
// hold another one did not give it (a failure, or a Secret Service that is not there).
struct ReadingKeys {
    std::vector<SecretKey> keys;
    std::optional<std::string> missing;
};
ReadingKeys reading_keys(const SecureStoreKeys& keys);

// The key new documents are sealed with, created and kept on first use, but only
// where no key can be lost by it (see writing_key). `sealed_waiting` tells whether
// sealed documents lie in the store; it is asked only when that matters. `told` hears
// of a damaged key file set aside (a line for the log).
std::expected<SecretKey, std::string>
writing_key(const SecureStoreKeys& keys, const std::function<bool()>& sealed_waiting = {},
            const std::function<void(const std::string&)>& told = {});

// "CVS1", a 24-byte nonce, then the secretbox of the text.
inline constexpr std::string_view sealed_magic = "CVS1";
std::string seal(std::string_view plain, const SecretKey& key);
// The plain bytes when the content is sealed with one of the keys.
std::optional<std::string> unseal(std::string_view content, const std::vector<SecretKey>& keys);
bool looks_sealed(std::string_view content);

} // namespace corvella
