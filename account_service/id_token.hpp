#pragma once
// Checks a mail provider's signed OpenID ID token (RS256) against the keys its issuer publishes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace account_service {

struct Issuer {
    std::string provider; // "gmail", "outlook", ...
    std::string issuer;   // the exact `iss`
    std::string jwks_uri; // https, or http only to a loopback address
    std::vector<std::string> audiences;
};

// The issuers file: a JSON list of {provider, issuer, jwks_uri, audiences}.
std::expected<std::vector<Issuer>, std::string> read_issuers(const std::string& path);

struct VerifiedAddress {
    std::string email; // trimmed, lower case
    std::string provider;
};

class IdTokenVerifier {
  public:
    explicit IdTokenVerifier(std::vector<Issuer> issuers) : issuers_(std::move(issuers)) {}
    // The address the token proves, or why not (for the operator's log; never the token).
    std::expected<VerifiedAddress, std::string> verify(const std::string& provider,
                                                       const std::string& id_token,
                                                       std::int64_t now_seconds);

  private:
    struct Keys {
        std::map<std::string, std::string> by_kid; // kid → SubjectPublicKeyInfo DER
        std::vector<std::string> all;
        std::chrono::steady_clock::time_point fetched;
    };
    std::expected<Keys, std::string> keys_for(const Issuer& issuer, bool refresh);

    std::vector<Issuer> issuers_;
    std::mutex mu_;
    std::map<std::string, Keys> cache_; // by jwks_uri
};

} // namespace account_service
