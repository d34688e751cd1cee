#pragma once
// The back end's client of Corvella's account service: JSON over HTTPS (plain HTTP only to a
// service on loopback), certificates checked, a time limit on every call.
#include <chrono>
#include <expected>
#include <string>

namespace sidecar::auth {

// The hosted service, when the environment names none.
inline constexpr const char* default_account_api_base = "https://accounts.corvella.app/api";

// The base as the calls use it (trimmed, without trailing slashes), or why it cannot be used.
std::expected<std::string, std::string> account_api_base(const std::string& configured);

struct AccountServiceReply {
    bool reached = false; // false: no answer at all (refused, timed out, not a usable base)
    long status = 0;
    std::string body; // may hold tokens: never logged
};

class AccountService {
  public:
    // `base` as account_api_base gave it; an empty one makes every call unreached.
    explicit AccountService(std::string base,
                            std::chrono::milliseconds timeout = std::chrono::seconds(15))
        : base_(std::move(base)), timeout_(timeout) {}

    // POST base + path with a JSON body (empty: none) and, when given, a bearer token.
    AccountServiceReply post(const std::string& path, const std::string& json_body,
                             const std::string& bearer = {}) const;
    // GET base + path, with the bearer token when given.
    AccountServiceReply get(const std::string& path, const std::string& bearer = {}) const;

  private:
    AccountServiceReply call(bool post, const std::string& path, const std::string& json_body,
                             const std::string& bearer) const;

    std::string base_;
    std::chrono::milliseconds timeout_;
};

} // namespace sidecar::auth
