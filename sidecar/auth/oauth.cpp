/*
 * Carries a browser sign-in from settings to tokens. PendingSignIns builds the provider's URL and
 * remembers the state and PKCE verifier; the callback claims that entry by its state, TokenClient
 * trades the code for a Grant and finds the account's address, and finish or refuse records the
 * outcome for a poll to collect. The pending map is shared and guarded by one mutex, while network
 * calls are made outside it. Both classes hold the settings by reference, and entries point at
 * providers, so the settings must outlive them and stay where they are.
 */
#include "sidecar/auth/oauth.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>

#ifndef CORVELLA_GOOGLE_CLIENT_ID_DEFAULT
// These four defaults apply only when the build defines no value of its own; the environment can
// still override either one.
#define CORVELLA_GOOGLE_CLIENT_ID_DEFAULT ""
#endif
#ifndef CORVELLA_GOOGLE_CLIENT_SECRET_DEFAULT
#define CORVELLA_GOOGLE_CLIENT_SECRET_DEFAULT ""
#endif
#ifndef CORVELLA_MICROSOFT_CLIENT_ID_DEFAULT
#define CORVELLA_MICROSOFT_CLIENT_ID_DEFAULT ""
#endif
#ifndef CORVELLA_MICROSOFT_CLIENT_SECRET_DEFAULT
#define CORVELLA_MICROSOFT_CLIENT_SECRET_DEFAULT ""
#endif

namespace sidecar::auth {
namespace {

using json = nlohmann::json;
using Sec = mail::ServerEndpoint::Security;

bool loopback_host(std::string h) {
    if (h.size() > 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    std::ranges::transform(h, h.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return h == "127.0.0.1" || h == "::1" || h == "localhost";
}

std::string b64url(const unsigned char* data, std::size_t n) {
    // The length from sodium counts the terminating zero, so the string is cut back after
    // encoding: 32 bytes ask for 44 and end up as 43 characters.
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string random_b64url(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    randombytes_buf(buf.data(), buf.size());
    return b64url(buf.data(), buf.size());
}

// Percent-encodes everything outside the URL unreserved set, byte by byte: "a b/c" becomes
// "a%20b%2Fc". The loop reads unsigned char because a negative char would be invalid for isalnum
// and would index outside the hex table.
std::string escape(const std::string& s) {
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Serves both the POST body and the query of the sign-in URL. A space is written as %20 rather
// than '+', which reads the same in either place.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty())
            out += '&';
        out += escape(k) + "=" + escape(v);
    }
    return out;
}

// The port alone picks the kind of TLS. For IMAP only 143 means STARTTLS and any other port is TLS
// from the start; for SMTP only 465 is TLS from the start, so 587 or an unusual port such as 2525
// gets STARTTLS. The last field is set only when tests allow it and the host is loopback as well.
mail::ServerEndpoint endpoint(const std::string& host, int port, bool imap, bool loopback_tests) {
    Sec sec = imap ? (port == 143 ? Sec::StartTls : Sec::ImplicitTls)
                   : (port == 465 ? Sec::ImplicitTls : Sec::StartTls);
    return {host, port, sec, loopback_tests && loopback_host(host)};
}

// While reached is false the status stays 0 and the body is empty. Once it is true, status may be
// any HTTP code, errors included.
struct HttpReply {
    bool reached = false;
    long status = 0;
    std::string body;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t len = size * count;
    // Returning fewer bytes than were offered makes curl abort the transfer, so http_call reports
    // an oversized answer as not reached. The test comes before the append, so the body never
    // grows past 262144 bytes.
    if (body->size() + len > 256 * 1024)
        return 0; // no real answer is this large
    body->append(data, len);
    return len;
}

// A URL we may send secrets to: https, or plain http to loopback when tests allow it.
bool allowed_url(const OAuthSettings& s, const std::string& url) {
    CURLU* u = curl_url();
    bool ok = false;
    // With no flags set curl does not guess a scheme, so "example.com/token" fails here instead of
    // being taken for http.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            const std::string sc = scheme;
            // All three conditions are needed for plain http; the test setting alone does not open
            // it to other hosts.
            ok = sc == "https" || (sc == "http" && s.loopback_test_servers && loopback_host(host));
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return ok;
}

// Sends a POST when post_form is given and a GET otherwise; bearer adds an Authorization header. A
// refused URL, a failed handle and a failed transfer look alike to the caller: reached is false.
HttpReply http_call(const OAuthSettings& s, const std::string& url, const std::string* post_form,
                    const std::string* bearer) {
    // curl's global setup must run once before handles are made, and sign-ins may arrive on
    // several threads; call_once makes the others wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpReply out;
    if (!allowed_url(s, url))
        return out;
    // The handle frees itself on each return path. The header list does not, and is freed by hand
    // after the transfer.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return out;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Repeats the scheme rule inside curl, as a second bar behind allowed_url.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, s.loopback_test_servers ? "https,http" : "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L); // a token answer never moves
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str());
    // Bounds the whole transfer, not just a pause in it, so a server that trickles bytes cannot
    // hold the calling thread longer.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, s.timeout_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, s.timeout_ms);
    // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Corvella");
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    std::string auth;
    if (bearer) {
        auth = "Authorization: Bearer " + *bearer;
        headers = curl_slist_append(headers, auth.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (post_form) {
        // curl keeps this pointer without copying the data, so the caller's form must stay alive
        // and unwiped until curl_easy_perform returns. The explicit size spares curl from
        // measuring the string.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_form->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_form->size()));
    }
    const CURLcode rc = curl_easy_perform(c);
    // curl reads the list during the transfer, so it can be freed only now.
    curl_slist_free_all(headers);
    sodium_memzero(auth.data(), auth.size());
    if (rc != CURLE_OK) {
        // Part of an answer may have arrived before the failure; it is dropped so nobody parses
        // half a reply.
        out.body.clear();
        return out;
    }
    out.reached = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
}

// Leaves refused false, which tells callers that the grant itself was not rejected and a later try
// may work.
TokenError unreachable(const OAuthProvider& p) {
    return {false, "Corvella could not reach " + p.word +
                       " to finish the sign-in. Check your internet connection and try again."};
}

// Shared by the code exchange and the refresh, which differ in their fields and in whether a
// refresh token must come back. It takes fields by value, so it can add the client's credentials
// and wipe this copy after sending.
std::expected<Grant, TokenError> token_call(const OAuthSettings& s, const OAuthProvider& p,
                                            std::vector<std::pair<std::string, std::string>> fields,
                                            bool need_refresh_token) {
    fields.emplace_back("client_id", p.client_id);
    if (!p.client_secret.empty())
        fields.emplace_back("client_secret", p.client_secret);
    std::string body = form(fields);
    auto reply = http_call(s, p.token_url, &body, nullptr);
    sodium_memzero(body.data(), body.size());
    for (auto& f : fields)
        sodium_memzero(f.second.data(), f.second.size());
    if (!reply.reached)
        return std::unexpected(unreachable(p));
    // A 4xx answer is the provider's decision and sets refused. A 5xx or an unreadable body falls
    // to the check further down, which leaves refused false so that a passing outage is not taken
    // for a lost sign-in.
    if (reply.status >= 400 && reply.status < 500)
        return std::unexpected(
            TokenError{true, p.word + " did not accept the sign-in. Try again."});
    // With exceptions turned off, bad JSON yields a discarded value that is not an object. The
    // is_object test below must stay ahead of value(), which throws on anything but an object.
    auto j = json::parse(reply.body, nullptr, false);
    sodium_memzero(reply.body.data(), reply.body.size());
    if (reply.status != 200 || !j.is_object() || !j.value("access_token", json()).is_string())
        return std::unexpected(TokenError{
            false,
            p.word +
                " answered the sign-in in a way Corvella does not understand. Try again later."});
    Grant g;
    g.access_token = j["access_token"].get<std::string>();
    // A missing field reads as null and one of the wrong type is skipped; either way the Grant
    // keeps its empty default.
    if (j.value("refresh_token", json()).is_string())
        g.refresh_token = j["refresh_token"].get<std::string>();
    if (j.value("id_token", json()).is_string())
        g.id_token = j["id_token"].get<std::string>();
    if (j.value("scope", json()).is_string())
        g.scope = j["scope"].get<std::string>();
    // Takes the lifetime as a number or as a string of digits, such as 3599 or "3599". A number is
    // capped at 365 days, and zero or less keeps the default of 3600 seconds. A string may have at
    // most 8 digits, so stoll cannot overflow.
    if (auto e = j.value("expires_in", json()); e.is_number_integer() && e.get<long long>() > 0)
        g.expires_in = std::chrono::seconds(std::min<long long>(e.get<long long>(), 365LL * 86400));
    else if (e.is_string() && !e.get<std::string>().empty() &&
             std::ranges::all_of(e.get<std::string>(),
                                 [](unsigned char ch) { return std::isdigit(ch); }) &&
             e.get<std::string>().size() < 9)
        g.expires_in = std::chrono::seconds(std::stoll(e.get<std::string>()));
    // Without a refresh token the account would stop working when the access token runs out, so a
    // first sign-in fails here. A refresh passes false, because providers often send no new one
    // then.
    if (need_refresh_token && g.refresh_token.empty())
        return std::unexpected(TokenError{
            true, p.word + " did not let Corvella stay signed in. Try the sign-in again."});
    return g;
}

// An empty variable counts as unset, so the environment can replace a default but cannot blank it.
std::string env_or(const std::function<std::string(const char*)>& env, const std::string& name,
                   std::string fallback) {
    auto v = env(name.c_str());
    return v.empty() ? fallback : v;
}

int port_or(const std::function<std::string(const char*)>& env, const std::string& name,
            int fallback) {
    auto v = env(name.c_str());
    // At most 5 digits get through, so stoi cannot overflow. "+993", "99x" and an empty value fall
    // back here; "0" and "70000" pass this test and fall back at the range check.
    if (v.empty() || v.size() > 5 ||
        !std::ranges::all_of(v, [](unsigned char c) { return std::isdigit(c); }))
        return fallback;
    int p = std::stoi(v);
    return p >= 1 && p <= 65535 ? p : fallback;
}

void apply_env(OAuthProvider& p, const std::string& prefix,
               const std::function<std::string(const char*)>& env, bool loopback_tests) {
    p.client_id = env_or(env, prefix + "CLIENT_ID", p.client_id);
    p.client_secret = env_or(env, prefix + "CLIENT_SECRET", p.client_secret);
    p.auth_url = env_or(env, prefix + "AUTH_URL", p.auth_url);
    p.token_url = env_or(env, prefix + "TOKEN_URL", p.token_url);
    p.userinfo_url = env_or(env, prefix + "USERINFO_URL", p.userinfo_url);
    p.scope = env_or(env, prefix + "SCOPE", p.scope);
    p.calendar_scope = env_or(env, prefix + "CALENDAR_SCOPE", p.calendar_scope);
    // Rebuilds the endpoint instead of patching its fields, so the TLS kind follows an overridden
    // port: setting only IMAP_PORT to 143 also switches IMAP to STARTTLS.
    p.imap = endpoint(env_or(env, prefix + "IMAP_HOST", p.imap.host),
                      port_or(env, prefix + "IMAP_PORT", p.imap.port), true, loopback_tests);
    p.smtp = endpoint(env_or(env, prefix + "SMTP_HOST", p.smtp.host),
                      port_or(env, prefix + "SMTP_PORT", p.smtp.port), false, loopback_tests);
}

} // namespace

// Fills in the defaults first and lets the environment override them last. The loopback flag is
// read before that, since apply_env needs it to build the mail endpoints; only the exact value "1"
// turns it on.
OAuthSettings oauth_settings_from(const std::function<std::string(const char*)>& env) {
    OAuthSettings s;
    s.loopback_test_servers = env("CORVELLA_OAUTH_LOOPBACK_TEST_SERVERS") == "1";
    s.ca_file = env("CORVELLA_OAUTH_CA_FILE");

    auto& g = s.google;
    g.login_id = "gmail";
    g.session_id = "gmail";
    g.word = "Google";
    g.client_id = CORVELLA_GOOGLE_CLIENT_ID_DEFAULT;
    g.client_secret = CORVELLA_GOOGLE_CLIENT_SECRET_DEFAULT;
    g.auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
    g.token_url = "https://oauth2.googleapis.com/token";
    g.userinfo_url = "https://openidconnect.googleapis.com/v1/userinfo";
    g.scope = "openid email https://mail.google.com/";
    g.calendar_scope = "https://www.googleapis.com/auth/calendar";
    // Without these a second sign-in brings no refresh token.
    g.extra_auth_params = {{"access_type", "offline"}, {"prompt", "consent"}};
    // The false here is not final: apply_env builds both endpoints again with the real loopback
    // flag.
    g.imap = endpoint("imap.gmail.com", 993, true, false);
    g.smtp = endpoint("smtp.gmail.com", 587, false, false);

    auto& m = s.microsoft;
    m.login_id = "outlook";
    // The front end reaches this session's mail under "/graph" and its calendar there too.
    m.session_id = "outlook_graph";
    m.word = "Microsoft";
    m.client_id = CORVELLA_MICROSOFT_CLIENT_ID_DEFAULT;
    m.client_secret = CORVELLA_MICROSOFT_CLIENT_SECRET_DEFAULT;
    m.auth_url = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
    m.token_url = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
    m.userinfo_url = "https://graph.microsoft.com/oidc/userinfo";
    // offline_access is what makes Microsoft send a refresh token, which token_call insists on
    // after a code exchange.
    m.scope =
        "openid email profile offline_access https://outlook.office.com/IMAP.AccessAsUser.All "
        "https://outlook.office.com/SMTP.Send";
    // Kept out of the mail scope because a Microsoft access token serves one resource: the mail
    // scopes belong to outlook.office.com and this one to Graph, so it needs a token of its own.
    m.calendar_scope = "https://graph.microsoft.com/Calendars.ReadWrite offline_access";
    m.extra_auth_params = {{"prompt", "select_account"}};
    m.imap = endpoint("outlook.office365.com", 993, true, false);
    m.smtp = endpoint("smtp.office365.com", 587, false, false);

    apply_env(g, "CORVELLA_GOOGLE_", env, s.loopback_test_servers);
    apply_env(m, "CORVELLA_MICROSOFT_", env, s.loopback_test_servers);
    return s;
}

bool oauth_url_allowed(const OAuthSettings& s, const std::string& url) {
    return allowed_url(s, url);
}

// The pointer leads into the settings passed in, so it is good only as long as they are. An
// unknown id gives nullptr.
const OAuthProvider* oauth_provider(const OAuthSettings& s, const std::string& id) {
    if (id == "gmail")
        return &s.google;
    if (id == "outlook" || id == "outlook_graph")
        return &s.microsoft;
    return nullptr;
}

bool scope_granted(const std::string& granted, const std::string& wanted) {
    auto words = [](const std::string& text) {
        std::vector<std::string> out;
        std::size_t i = 0;
        while (i < text.size()) {
            auto e = text.find(' ', i);
            if (e == std::string::npos)
                e = text.size();
            // Skips the empty pieces that leading or doubled spaces would give.
            if (e > i)
                out.push_back(text.substr(i, e - i));
            i = e + 1;
        }
        return out;
    };
    const auto have = words(granted);
    for (const auto& w : words(wanted))
        if (w != "openid" && w != "offline_access" && std::ranges::find(have, w) == have.end())
            return false;
    return true;
}

std::string not_set_up_detail(const OAuthProvider& p) {
    return p.word + " sign-in is not set up in this build of Corvella. Sign in with an app "
                    "password under Other instead.";
}

std::string pkce_challenge(const std::string& verifier) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    // Hashes the verifier's characters as sent, not the random bytes they encode; the provider
    // does the same with code_verifier, so the two must stay in step.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                       verifier.size());
    return b64url(digest, sizeof digest);
}

// Takes the text between the first two dots: "aaa.bbb.ccc" gives the decoded "bbb". Fewer than two
// dots or an empty middle part gives nullopt.
std::optional<std::string> jwt_payload(const std::string& jwt) {
    auto a = jwt.find('.');
    auto b = a == std::string::npos ? a : jwt.find('.', a + 1);
    if (b == std::string::npos || b == a + 1)
        return std::nullopt;
    const std::string part = jwt.substr(a + 1, b - a - 1);
    // Base64 decodes to fewer bytes than it has characters, so the encoded length is always room
    // enough; the string is cut to the real length afterwards.
    std::string out(part.size(), '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // '=' is skipped, so a padded payload is accepted too. Decoding can stop early at a foreign
    // character and still report success, which is why end must have reached the last character.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), part.data(),
                          part.size(), "=", &len, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != part.data() + part.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

std::expected<Grant, TokenError> TokenClient::exchange_code(const OAuthProvider& p,
                                                            const std::string& code,
                                                            const std::string& verifier,
                                                            const std::string& redirect_uri) const {
    // The provider checks redirect_uri against the one in the sign-in URL and hashes the verifier
    // to compare it with the challenge, so both must come from the claimed entry unchanged.
    return token_call(settings_, p,
                      {{"grant_type", "authorization_code"},
                       {"code", code},
                       {"code_verifier", verifier},
                       {"redirect_uri", redirect_uri}},
                      true);
}

std::expected<Grant, TokenError> TokenClient::refresh(const OAuthProvider& p,
                                                      const std::string& refresh_token,
                                                      const std::string& scope) const {
    std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", "refresh_token"},
                                                               {"refresh_token", refresh_token}};
    // Left out when empty, which asks for the scopes already granted.
    if (!scope.empty())
        fields.emplace_back("scope", scope);
    auto g = token_call(settings_, p, std::move(fields), false);
    // Only a refusal is reworded, since it means the stored refresh token no longer works. An
    // unreachable provider keeps its own message and must not read as an ended sign-in.
    if (!g && g.error().refused)
        g.error().detail =
            "Your " + p.word + " sign-in has ended. Sign in with " + p.word + " again.";
    return g;
}

std::expected<TokenClient::Identity, TokenError>
TokenClient::identity(const OAuthProvider& p, const Grant& grant) const {
    // Returns the address, or an empty string when it is unfit. It needs text on both sides of the
    // '@', fewer than 255 bytes, and no space, control character, quote or backslash, which could
    // break the mail commands and headers it may end up in.
    auto usable = [](const json& v) {
        if (!v.is_string())
            return std::string();
        auto s = v.get<std::string>();
        auto at = s.find('@');
        bool ok = at != std::string::npos && at > 0 && at + 1 < s.size() && s.size() < 255 &&
                  std::ranges::none_of(s, [](unsigned char c) {
                      return c <= ' ' || c == 0x7f || c == '"' || c == '\\';
                  });
        return ok ? s : std::string();
    };
    // A name that cannot be used does not fail the sign-in; it just comes back empty. The argument
    // must be a JSON object, which both callers have checked.
    auto name_of = [](const json& claims) {
        auto v = claims.value("name", json());
        if (!v.is_string())
            return std::string();
        return mail::clean_display_name(v.get<std::string>()).value_or("");
    };
    // The ID token came straight from the token endpoint, over TLS (loopback in tests), as the
    // answer to our own code and verifier: its signature adds nothing we rely on. Its audience
    // must still be us.
    if (!grant.id_token.empty()) {
        if (auto payload = jwt_payload(grant.id_token)) {
            auto claims = json::parse(*payload, nullptr, false);
            if (claims.is_object()) {
                // The JWT standard allows the audience to be one string or a list of them, so both
                // forms are handled.
                auto aud = claims.value("aud", json());
                bool ours =
                    (aud.is_string() && aud == p.client_id) ||
                    (aud.is_array() && std::ranges::find(aud, json(p.client_id)) != aud.end());
                if (ours) {
                    if (auto e = usable(claims.value("email", json())); !e.empty())
                        return Identity{e, name_of(claims)};
                    // Microsoft may leave out the email claim. The preferred user name is taken
                    // only if it has the form of an address; otherwise control falls through to
                    // the user-info request.
                    if (auto e = usable(claims.value("preferred_username", json())); !e.empty())
                        return Identity{e, name_of(claims)};
                }
            }
        }
    }
    if (p.userinfo_url.empty())
        return std::unexpected(
            TokenError{true, p.word + " did not tell Corvella the address of this account."});
    // Reached when the ID token is absent, unreadable, meant for another client or without a
    // usable address. It costs a further request, made with the new access token.
    auto reply = http_call(settings_, p.userinfo_url, nullptr, &grant.access_token);
    if (!reply.reached)
        return std::unexpected(unreachable(p));
    auto j = json::parse(reply.body, nullptr, false);
    if (reply.status == 200 && j.is_object())
        if (auto e = usable(j.value("email", json())); !e.empty())
            return Identity{e, name_of(j)};
    return std::unexpected(
        TokenError{true, p.word + " did not tell Corvella the address of this account."});
}

// ---------------------------------------------------------------------------------------------

std::chrono::steady_clock::time_point PendingSignIns::now() const {
    return settings_.clock ? settings_.clock() : std::chrono::steady_clock::now();
}

// The caller must hold mu_. A finished entry ages from its finish and any other from its creation,
// so the exchange gets no fresh allowance: with the default 300 seconds, a sign-in claimed at 290
// has 10 left.
void PendingSignIns::drop_expired() {
    const auto t = now();
    std::erase_if(entries_, [&](const auto& kv) {
        if (kv.second.stage == Entry::Stage::Done)
            return t - kv.second.finished >= kDoneKept;
        return t - kv.second.created >= settings_.pending_lifetime;
    });
}

// Everything random or hashed is prepared before the lock is taken, so the lock covers only the
// map. With a link, its scope replaces the provider's usual one and its session id marks the
// entry.
PendingSignIns::Started PendingSignIns::start(const OAuthProvider& p,
                                              const std::string& redirect_uri, const Link* link) {
    Entry e;
    e.provider = &p;
    if (link)
        e.link_session_id = link->session_id;
    // The state and the pending token are separate random values on purpose: the state travels
    // through the browser and the provider, while the token goes back only to the caller, who
    // polls with it.
    e.state = random_b64url(32);
    // The verifier stays in the entry and only its hash goes into the URL, so whoever sees the URL
    // or the returned code cannot finish the exchange.
    e.verifier = random_b64url(32); // 43 characters
    e.redirect_uri = redirect_uri;
    e.created = now();
    std::vector<std::pair<std::string, std::string>> q = {
        {"response_type", "code"},
        {"client_id", p.client_id},
        {"redirect_uri", redirect_uri},
        {"scope", link ? link->scope : p.scope},
        {"state", e.state},
        {"code_challenge", pkce_challenge(e.verifier)},
        {"code_challenge_method", "S256"}};
    q.insert(q.end(), p.extra_auth_params.begin(), p.extra_auth_params.end());
    if (link) {
        // Incremental consent: what was granted before stays granted, on the same account.
        q.emplace_back("include_granted_scopes", "true");
        if (!link->login_hint.empty())
            q.emplace_back("login_hint", link->login_hint);
    }
    Started s;
    // An overridden auth_url may already carry a query; then the fields are joined with '&'
    // instead of starting a second '?'.
    s.auth_url = p.auth_url + (p.auth_url.find('?') == std::string::npos ? "?" : "&") + form(q);
    s.pending_token = random_b64url(32);
    std::lock_guard lock(mu_);
    // Expired entries go first, so they do not count towards the limit and push out a sign-in
    // still in use.
    drop_expired();
    // Only our own page can start one; still, a page gone wrong cannot grow this without end.
    while (entries_.size() >= 32)
        entries_.erase(std::ranges::min_element(entries_, {},
                                                [](const auto& kv) { return kv.second.created; }));
    // The loop above leaves at most 31 entries, so the map holds no more than 32 after this.
    entries_[s.pending_token] = std::move(e);
    return s;
}

// The map is keyed by pending token, so the state is looked for by walking the entries, of which
// there are few.
std::optional<PendingSignIns::Claimed> PendingSignIns::claim(const std::string& state) {
    if (state.empty())
        return std::nullopt;
    std::lock_guard lock(mu_);
    drop_expired();
    for (auto& [token, e] : entries_) {
        // The sizes must match before sodium_memcmp, which reads the same number of bytes from
        // both sides. Its running time does not depend on where they differ, so timing tells
        // nothing about a near miss.
        if (e.stage != Entry::Stage::Waiting || e.state.size() != state.size() ||
            sodium_memcmp(e.state.data(), state.data(), state.size()) != 0)
            continue;
        // The stage changes and the state is cleared under the same lock as the match, so of two
        // callbacks with one state only the first gets a claim.
        e.stage = Entry::Stage::Exchanging;
        e.state.clear();
        // Hands out copies, so the caller can run the slow exchange without the lock even if the
        // entry is dropped meanwhile.
        return Claimed{token, e.verifier, e.redirect_uri, e.provider, e.link_session_id};
    }
    return std::nullopt;
}

bool PendingSignIns::still_open(const std::string& pending_token) {
    std::lock_guard lock(mu_);
    drop_expired();
    auto it = entries_.find(pending_token);
    // True only between claim and finish or refuse. An entry that ran out of time during the
    // exchange was dropped just above and answers false.
    return it != entries_.end() && it->second.stage == Entry::Stage::Exchanging;
}

void PendingSignIns::forget(const std::string& pending_token) {
    std::lock_guard lock(mu_);
    entries_.erase(pending_token);
}

// An unknown token is ignored, so a sign-in forgotten during its exchange is not brought back.
void PendingSignIns::finish(const std::string& pending_token, const std::string& session_id) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(pending_token); it != entries_.end()) {
        it->second.stage = Entry::Stage::Done;
        // From here on drop_expired measures the entry from this time, so it must be set together
        // with the Done stage.
        it->second.finished = now();
        it->second.session_id = session_id;
        // claim already handed out a copy for the exchange, and nothing reads this one again.
        sodium_memzero(it->second.verifier.data(), it->second.verifier.size());
    }
}

void PendingSignIns::refuse(const std::string& pending_token, const std::string& detail) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(pending_token); it != entries_.end()) {
        // A refused entry still ages from its creation, so the reason can expire before anyone
        // polls for it.
        it->second.stage = Entry::Stage::Refused;
        it->second.detail = detail;
    }
}

// Callers see one Waiting for both the Waiting and Exchanging stages. An unknown, expired or
// forgotten token gives the default answer, Kind::Unknown.
PendingSignIns::Polled PendingSignIns::poll(const std::string& pending_token) {
    std::lock_guard lock(mu_);
    drop_expired();
    auto it = entries_.find(pending_token);
    if (it == entries_.end())
        return {};
    Polled out;
    // Set ahead of the switch so that each answer for a known entry tells whether it was a link.
    out.link = !it->second.link_session_id.empty();
    switch (it->second.stage) {
    case Entry::Stage::Waiting:
    case Entry::Stage::Exchanging:
        out.kind = Polled::Kind::Waiting;
        return out;
    case Entry::Stage::Done:
        out.kind = Polled::Kind::Done;
        out.session_id = it->second.session_id;
        return out;
    case Entry::Stage::Refused:
        out.kind = Polled::Kind::Refused;
        out.detail = it->second.detail;
        // Only this case leaves the switch without returning, so only a refused entry reaches the
        // erase below; its detail has been copied out by then.
        break;
    }
    entries_.erase(it);
    return out;
}

} // namespace sidecar::auth
