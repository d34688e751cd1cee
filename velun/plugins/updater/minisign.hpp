#pragma once
// Verification of minisign signatures (Ed25519, plain or over a BLAKE2b-512
// prehash of the file) against a public key given as base64 of its document.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velun::updater {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    bool prehashed = false; // "ED": the signed message is BLAKE2b-512 of the file
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};

// Both take base64 of the whole document (comment lines included), as the
// settings and the update feed carry them.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_document);
std::expected<Signature, std::string> parse_signature(std::string_view base64_document);

// Checks the key id, the file's signature and the signature over the trusted comment.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data);
std::expected<void, std::string> verify(std::string_view base64_public_key,
                                        std::string_view base64_signature, std::string_view data);

// Minisign's own spelling of a key id: 16 upper-case hex digits, most significant first.
std::string key_id_text(const KeyId& id);

} // namespace velun::updater
