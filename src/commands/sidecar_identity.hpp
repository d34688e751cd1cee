#pragma once
// What our own back end must answer to a challenge: the keyed proof of the secret in its data
// folder, which only the user's own processes can read.
#include "velun/core/app.hpp"

#include <expected>
#include <string>

namespace corvella {

// Reads the secret in the back end's runtime folder, making it when the back end has not yet, and
// answers the proof of `nonce`. Never logs either.
std::expected<std::string, std::string> sidecar_identity_proof(const velun::AppHandle& app,
                                                               const std::string& nonce);

} // namespace corvella
