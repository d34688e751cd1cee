#pragma once
// Browser sign-in for Google and Microsoft mail: authorization code with PKCE, answered on the
// back end's own loopback callback, then mail over IMAP and SMTP with XOAUTH2.
#include "sidecar/mail/mail_service.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sidecar::auth {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct OAuthProvider {
    std::string login_id;   // what the front end asks for: "gmail", "outlook"
    std::string session_id; // the provider id of the session it makes: "gmail", "outlook_graph"
    std::string word;       // "Google", "Microsoft"
    std::string client_id, client_secret; // an empty client id: sign-in is not set up
    std::string auth_url, token_url, userinfo_url;
    std::string scope;
    // What a calendar needs besides: asked for when Google Calendar is linked, and of a refresh
    // for Microsoft Graph.
    std::string calendar_scope;
    std::vector<std::pair<std::string, std::string>> extra_auth_params;
    mail::ServerEndpoint imap, smtp;
};

struct OAuthSettings {
    OAuthProvider google, microsoft;
    std::string
        ca_file; // PEM trust anchors for the token and user-info endpoints besides the system's
    // Tests: endpoints on loopback may be plain http, and mail servers on loopback may show a
    // certificate of their own. Never anything off loopback.
    bool loopback_test_servers = false;
    long timeout_ms = 15000;
    std::chrono::seconds pending_lifetime{300};
    Clock clock; // empty: the steady clock
};

// The build's defaults (real endpoints; client ids as the build was configured, usually none),
// then whatever the environment sets: CORVELLA_GOOGLE_* and CORVELLA_MICROSOFT_* (CLIENT_ID,
// CLIENT_SECRET, AUTH_URL, TOKEN_URL, USERINFO_URL, SCOPE, CALENDAR_SCOPE, IMAP_HOST, IMAP_PORT, SMTP_HOST,
// SMTP_PORT), CORVELLA_OAUTH_CA_FILE, CORVELLA_OAUTH_LOOPBACK_TEST_SERVERS=1.
OAuthSettings oauth_settings_from(const std::function<std::string(const char*)>& env);

// The provider a login asks for ("gmail", "outlook", "outlook_graph"), or a session's provider id.
const OAuthProvider* oauth_provider(const OAuthSettings& settings, const std::string& id);

// Whether secrets or the user may be sent to `url`: https, or plain http to loopback when
// the settings allow test servers.
bool oauth_url_allowed(const OAuthSettings& settings, const std::string& url);

// Whether every scope of `wanted` (space separated) is among `granted`; "openid" and
// "offline_access" are not access scopes and are not looked for.
bool scope_granted(const std::string& granted, const std::string& wanted);

// "<Word> sign-in is not set up in this build of Corvella. Sign in with an app password under
// Other instead."
std::string not_set_up_detail(const OAuthProvider& provider);

// What the token endpoint gave. Secrets inside: never logged.
struct Grant {
    std::string access_token, refresh_token, id_token;
    std::string scope; // what the provider says it granted; empty when it does not say
    std::chrono::seconds expires_in{3600};
};

struct TokenError {
    bool refused = false; // the provider said no (a 4xx answer); else it could not be asked
    std::string detail;   // a sentence for the user, without anything the provider sent
};

class TokenClient {
  public:
    explicit TokenClient(const OAuthSettings& settings) : settings_(settings) {}
    std::expected<Grant, TokenError> exchange_code(const OAuthProvider& p, const std::string& code,
                                                   const std::string& verifier,
                                                   const std::string& redirect_uri) const;
    // `scope`, when given, asks for a token of those scopes only (another resource's).
    std::expected<Grant, TokenError> refresh(const OAuthProvider& p,
                                             const std::string& refresh_token,
                                             const std::string& scope = {}) const;
    // Who signed in: the ID token of this very exchange, else user-info. The name is empty
    // when the provider gave none (or one that cannot go into a header).
    struct Identity {
        std::string address, name;
    };
    std::expected<Identity, TokenError> identity(const OAuthProvider& p,
                                                 const Grant& grant) const;

  private:
    const OAuthSettings& settings_;
};

// The claims of a JWT's payload, unchecked; nullopt when it is not one.
std::optional<std::string> jwt_payload(const std::string& jwt);

// S256: base64url(SHA-256(verifier)) without padding.
std::string pkce_challenge(const std::string& verifier);

// Sign-ins started and not yet collected by a poll. One lock, held only around the map.
class PendingSignIns {
  public:
    explicit PendingSignIns(const OAuthSettings& settings) : settings_(settings) {}

    struct Started {
        std::string auth_url, pending_token;
    };
    // A sign-in that adds consent to an inbox already signed in (its calendar) rather than
    // making one: the scope asked for, the address to offer, the session it is for.
    struct Link {
        std::string session_id, scope, login_hint;
    };
    Started start(const OAuthProvider& p, const std::string& redirect_uri,
                  const Link* link = nullptr);

    // The callback's claim on a sign-in: known `state`, still waiting, not expired. The state
    // is spent by this call whatever follows.
    struct Claimed {
        std::string pending_token, verifier, redirect_uri;
        const OAuthProvider* provider = nullptr;
        std::string link_session_id; // empty: a sign-in
    };
    std::optional<Claimed> claim(const std::string& state);
    // Whether a claimed sign-in may still make its account: not expired, not forgotten.
    bool still_open(const std::string& pending_token);
    void finish(const std::string& pending_token, const std::string& session_id);
    void refuse(const std::string& pending_token, const std::string& detail);
    // The app gave the sign-in up: a browser coming back later is turned away.
    void forget(const std::string& pending_token);

    struct Polled {
        enum class Kind { Unknown, Waiting, Refused, Done } kind = Kind::Unknown;
        std::string session_id, detail;
        bool link = false;
    };
    // Refused is answered once. Done is answered again for a while: the first answer may
    // have been lost on its way, and the account exists all the same.
    Polled poll(const std::string& pending_token);
    static constexpr std::chrono::seconds kDoneKept{120};

  private:
    struct Entry {
        const OAuthProvider* provider = nullptr;
        std::string state, verifier, redirect_uri;
        std::string link_session_id;
        std::chrono::steady_clock::time_point created, finished;
        enum class Stage { Waiting, Exchanging, Done, Refused } stage = Stage::Waiting;
        std::string session_id, detail;
    };
    std::chrono::steady_clock::time_point now() const;
    void drop_expired(); // under mu_

    const OAuthSettings& settings_;
    std::mutex mu_;
    std::map<std::string, Entry> entries_; // by pending token
};

// A mail service for an XOAUTH2 account. `account.password` is the refresh token; the inner
// engine is made with a current access token as its password and made anew when that token is
// renewed: shortly before it expires, and once when the server refuses a sign-in.
struct OAuthMailParts {
    mail::AccountConfig account;
    std::optional<Grant> first; // the grant of the sign-in, so it needs no refresh at once
    std::function<std::expected<Grant, TokenError>(const std::string& refresh_token)> refresh;
    mail::MailServiceFactory inner;
    // A provider that hands out a new refresh token with a renewal: keep it.
    std::function<void(const std::string& refresh_token)> keep_refresh_token;
    Clock clock;
};
std::unique_ptr<mail::MailService> make_oauth_mail_service(OAuthMailParts parts);

} // namespace sidecar::auth
