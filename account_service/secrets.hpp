#pragma once
// Random tokens, one-time codes, hashes and password hashing.
#include <optional>
#include <string>
#include <string_view>

namespace account_service {

// `bytes` random bytes as unpadded base64url.
std::string random_token(std::size_t bytes = 32);
// `bytes` random bytes as lower-case hex.
std::string random_hex(std::size_t bytes);
// Lower-case hex of SHA-256.
std::string sha256_hex(std::string_view data);
bool equal_in_constant_time(std::string_view a, std::string_view b);

std::optional<std::string> base64url_decode(std::string_view text);

// A code the user pastes: "XXXX-XXXX-XXXX-XXXX" from an alphabet without look-alikes. Its first
// eight characters find its row; all sixteen are its secret.
struct OneTimeCode {
    std::string text;        // as mailed
    std::string lookup_hash; // of the lookup part
    std::string secret_hash; // of the whole code
};
OneTimeCode make_code();
// The code as pasted (any case, blanks and dashes anywhere); nothing when it cannot be one.
std::optional<OneTimeCode> parse_code(std::string_view pasted);

// Argon2id (libsodium's string form); false when the hash could not be made.
std::optional<std::string> hash_password(const std::string& password);
bool password_matches(const std::string& hash, const std::string& password);
// Spends the time of one verification, for an address that has no account.
void spend_password_check(const std::string& password);

} // namespace account_service
