#pragma once
// One JSON document per namespace in "<config dir>/secure-store/<namespace>.json",
// sealed at rest (see protection.hpp).
#include "velun/core/app.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvella {

inline constexpr const char* namespace_length_text =
    "Secure-store namespace must be 1-64 characters.";
inline constexpr const char* namespace_chars_text =
    "Secure-store namespace may only contain letters, numbers, underscores, and dashes.";

// The trimmed namespace, or the refusal text.
std::expected<std::string, std::string> validate_secure_store_namespace(std::string_view ns);

// The document file of an already valid namespace; touches no file.
std::expected<std::filesystem::path, std::string> secure_store_path(const velun::AppHandle& app,
                                                                    std::string_view ns);

// No document (nullopt), its text, or an error text. The namespace is not validated.
std::expected<std::optional<std::string>, std::string>
read_secure_store_file(const velun::AppHandle& app, std::string_view ns);

// The same, telling apart a sealed document whose key could not be fetched now
// (the Secret Service failed or is not running): it may open later and must not be
// taken for an absent one.
struct SecureStoreReadError {
    std::string text;
    bool key_unavailable = false;
    bool damaged = false; // it was read, but is no text
};
std::expected<std::optional<std::string>, SecureStoreReadError>
read_secure_store_document(const velun::AppHandle& app, std::string_view ns);

// Command bodies. "session" is answered from SessionStoreCache once it is loaded.
std::expected<std::optional<std::string>, std::string>
read_secure_store(const velun::AppHandle& app, std::string_view ns);
std::expected<void, std::string> write_secure_store(const velun::AppHandle& app,
                                                    std::string_view ns, std::string_view json);
std::expected<void, std::string> delete_secure_store(const velun::AppHandle& app,
                                                     std::string_view ns);

} // namespace corvella
