/*
 * Answers an identity challenge with a proof keyed by the secret in the runtime folder. The nonce
 * is checked first, so a malformed one neither loads nor creates a key.
 */
#include "sidecar_identity.hpp"

#include "sidecar/auth/identity_key.hpp"
#include "supervisor/supervisor.hpp"

#include <sodium.h>

namespace corvella {

std::expected<std::string, std::string> sidecar_identity_proof(const velun::AppHandle& app,
                                                               const std::string& nonce) {
    if (!sidecar::auth::valid_identity_challenge(nonce))
        return std::unexpected(
            std::string("The identity challenge must be 22 to 128 letters, digits, '-' or '_'."));
    // Asked only for its detailed error text; the key's folder comes from sidecar_runtime_dir.
    auto data = app.path().data_dir();
    if (!data)
        return std::unexpected("Could not resolve app data directory: " + data.error());
    auto dir = sidecar_runtime_dir(app.path());
    if (!dir)
        return std::unexpected(std::string("Could not resolve app data directory"));
    auto key = sidecar::auth::load_or_create_identity_key(*dir);
    if (!key)
        return std::unexpected(key.error());
    std::string proof = sidecar::auth::identity_proof(*key, nonce);
    // The proof is already computed, so the key is wiped from memory before returning.
    sodium_memzero(key->data(), key->size());
    return proof;
}

} // namespace corvella
