#pragma once
// The secret that proves to the user's own front end that the process on the back end's port is
// ours: a 0600 file in the back end's data folder, read by the back end and by the shell alike.
#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sidecar::auth {

inline constexpr const char* identity_key_file = "sidecar-identity.key";
inline constexpr std::size_t identity_key_size = 32;
using IdentityKey = std::array<unsigned char, identity_key_size>;

// The key in `dir`. A missing one is made (the folder 0700, the file 0600, written whole and
// synced before it takes its name, so whoever links it first wins and everyone reads that one);
// a file that is not a private 32-byte file of ours is replaced the same way.
std::expected<IdentityKey, std::string> load_or_create_identity_key(const std::filesystem::path& dir);

// A challenge is 22 to 128 base64url characters (at least 16 random bytes), without padding.
bool valid_identity_challenge(std::string_view challenge);

// Lower-case hex of HMAC-SHA-256 under the key, over a fixed label and the challenge.
std::string identity_proof(const IdentityKey& key, std::string_view challenge);

} // namespace sidecar::auth
