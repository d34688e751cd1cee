#pragma once
// A small OAuth identity provider on loopback, plain HTTP: authorize (redirects back with a code
// and the state), token (authorization_code with the PKCE S256 check, refresh_token), user-info,
// and token introspection for Dovecot.
#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sidecar::testing {

class IdentityProvider {
  public:
    IdentityProvider();
    ~IdentityProvider();
    IdentityProvider(const IdentityProvider&) = delete;
    IdentityProvider& operator=(const IdentityProvider&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string client_id = "corvella-test-client";
    std::string client_secret = "stand-in-secret";

    // Set before the flows they change.
    void set_user(const std::string& email);
    void refuse_consent(bool on);       // authorize redirects back with error=access_denied
    void refuse_code_exchange(bool on); // the token endpoint turns the code down
    void set_id_token(bool on);         // off: the address only comes from user-info
    // How long an ID token lives (its `exp`); a refresh brings a new one too unless turned off.
    void set_id_token_lifetime(int seconds);
    void set_id_token_on_refresh(bool on);
    // Makes the whole ID token from its claims (JSON), signed by a stand-in issuer whose `iss`
    // it names; unset, the token carries a dummy signature and `iss` is base().
    struct Signer {
        std::string issuer;
        std::function<std::string(const std::string& claims)> make_token;
    };
    void set_signer(Signer signer);
    void set_access_lifetime(int seconds);
    void set_name(const std::string& name); // the user's name in the ID token and user-info
    // Runs inside the code exchange, before the answer (the test moves the clock there).
    void during_code_exchange(std::function<void()> hook);
    // Introspection calls every access token issued so far inactive (revoked early).
    void revoke_access_tokens();

    std::vector<std::string> refresh_tokens(); // every one issued
    int code_grants();
    int refresh_grants();
    // Why the token endpoint said no, one line per refusal.
    std::vector<std::string> refusals();

  private:
    struct Code {
        std::string challenge, redirect_uri, user;
        bool used = false;
    };
    std::string issue_access(const std::string& user); // under mu_
    std::string issue_id_token(const std::string& user); // under mu_

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::string user_ = "olive@example.org";
    bool refuse_consent_ = false, refuse_exchange_ = false, id_token_ = true;
    int access_lifetime_ = 3600, id_lifetime_ = 3600;
    bool id_on_refresh_ = true;
    Signer signer_;
    std::string name_;
    std::function<void()> during_exchange_;
    int code_grants_ = 0, refresh_grants_ = 0;
    std::map<std::string, Code> codes_;
    std::map<std::string, std::string> access_, refresh_; // token -> user
    std::set<std::string> revoked_;
    std::vector<std::string> refusals_;
};

// "a=1&b=2" -> map, percent-decoded.
std::map<std::string, std::string> parse_query(const std::string& query);

} // namespace sidecar::testing
