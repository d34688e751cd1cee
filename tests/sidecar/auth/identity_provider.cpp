/*
 * Plays an OAuth sign-in server inside the test process: a thread of its own serves four loopback
 * routes while the test steers the answers through setters and reads back counters and refusals.
 * /authorize stores a code with its PKCE challenge, redirect address and user; /token trades that
 * code for an access token and a refresh token, and /userinfo and /introspect look the access
 * token up. mu_ guards the state shared by the handlers and the test, and the two issue_ helpers
 * expect their caller to hold it. Routes are registered before listening starts, and the server is
 * stopped before its thread is joined.
 */
#include "identity_provider.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <chrono>
#include <cstring>

namespace sidecar::testing {
namespace {

using json = nlohmann::json;

std::string b64url(const std::string& in) {
    // The length from sodium counts the closing zero byte: 24 input bytes need 33 places for 32
    // characters. The resize below cuts the text back to what was written.
    std::string out(sodium_base64_encoded_len(in.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                    '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()),
                      in.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// 24 random bytes become 32 characters, all of them fit for a URL without escaping.
std::string random_text() {
    unsigned char b[24];
    randombytes_buf(b, sizeof b);
    return b64url(std::string(reinterpret_cast<char*>(b), sizeof b));
}

// The S256 step of PKCE: the 32-byte digest becomes 43 characters, the size /authorize demands of
// a challenge.
std::string s256(const std::string& verifier) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return b64url(std::string(reinterpret_cast<char*>(d), sizeof d));
}

// Undoes form encoding: "a%2Bb+c" becomes "a+b c". A percent sign with fewer than two characters
// after it is kept as it stands.
std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string encode(const std::string& s) {
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    // Going through unsigned char keeps isalnum defined for bytes above 127 and both hex indexes
    // within 0 to 15; "/" (0x2F) becomes "%2F".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return out;
}

} // namespace

std::map<std::string, std::string> parse_query(const std::string& query) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    // For "a=1&b=2" the parts start at 0 and 4; the last one ends at the size, 7, so i becomes 8
    // and the loop stops. An empty part, as after a closing "&", is skipped.
    while (i <= query.size()) {
        auto amp = query.find('&', i);
        if (amp == std::string::npos)
            amp = query.size();
        auto part = query.substr(i, amp - i);
        if (!part.empty()) {
            auto eq = part.find('=');
            // Split before decoding, so an escaped "&" or "=" stays inside its value. A part
            // without "=" becomes a name with an empty value, and a repeated name keeps the last
            // value.
            out[decode(part.substr(0, eq))] =
                eq == std::string::npos ? "" : decode(part.substr(eq + 1));
        }
        i = amp + 1;
    }
    return out;
}

IdentityProvider::IdentityProvider() {
    server_.Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
        auto p = [&](const char* k) { return req.get_param_value(k); };
        std::lock_guard lock(mu_);
        // A parameter that is absent reads as empty text and so fails these checks too.
        if (p("response_type") != "code" || p("client_id") != client_id ||
            p("redirect_uri").empty() || p("code_challenge_method") != "S256" ||
            p("code_challenge").size() != 43 || p("state").empty()) {
            res.status = 400;
            res.set_content("bad authorization request", "text/plain");
            return;
        }
        // The "?" is added blindly, so the redirect address must not carry a query of its own.
        std::string to = p("redirect_uri") + "?";
        if (refuse_consent_) {
            to += "error=access_denied&state=" + encode(p("state"));
        } else {
            auto code = random_text();
            // The code keeps the user of this moment; a later set_user does not change whom it
            // signs in.
            codes_[code] = {p("code_challenge"), p("redirect_uri"), user_, false};
            to += "code=" + encode(code) + "&state=" + encode(p("state"));
        }
        res.status = 302;
        res.set_header("Location", to);
    });

    server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
        auto f = parse_query(req.body);
        std::lock_guard lock(mu_);
        // The client sees the same invalid_grant whatever went wrong; the real reason is kept in
        // refusals_ for the test.
        auto refuse = [&](const std::string& why) {
            refusals_.push_back(why);
            res.status = 400;
            res.set_content(json{{"error", "invalid_grant"}}.dump(), "application/json");
        };
        if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
            return refuse("not a form");
        // Indexing the map gives empty text for a missing field, so leaving out a credential is
        // refused like a wrong one.
        if (f["client_id"] != client_id || f["client_secret"] != client_secret)
            return refuse("client");
        json out = {{"token_type", "Bearer"}, {"expires_in", access_lifetime_}};
        std::string user;
        if (f["grant_type"] == "authorization_code") {
            auto it = codes_.find(f["code"]);
            if (it == codes_.end() || it->second.used)
                return refuse("code");
            // Spent before the remaining checks, so a wrong redirect address or verifier also uses
            // the code up, and a second try is refused with "code".
            it->second.used = true;
            if (f["redirect_uri"] != it->second.redirect_uri)
                return refuse("redirect_uri");
            if (s256(f["code_verifier"]) != it->second.challenge)
                return refuse("pkce");
            if (refuse_exchange_)
                return refuse("told to");
            user = it->second.user;
            ++code_grants_;
            // Runs with mu_ held, so the hook must not call this object's setters or getters: they
            // lock the same mutex, which is not recursive.
            if (during_exchange_)
                during_exchange_();
            auto rt = random_text();
            refresh_[rt] = user;
            out["refresh_token"] = rt;
            if (id_token_)
                out["id_token"] = issue_id_token(user);
        } else if (f["grant_type"] == "refresh_token") {
            // The refresh token stays in the map and no new one is sent, so the client can use the
            // same one again.
            auto it = refresh_.find(f["refresh_token"]);
            if (it == refresh_.end())
                return refuse("refresh_token");
            user = it->second;
            ++refresh_grants_;
            if (id_token_ && id_on_refresh_)
                out["id_token"] = issue_id_token(user);
        } else {
            return refuse("grant_type");
        }
        out["access_token"] = issue_access(user);
        res.set_content(out.dump(), "application/json");
    });

    server_.Get("/userinfo", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        auto h = req.get_header_value("Authorization");
        // Another scheme or a missing header takes the same path as an unknown token, to 401.
        // "Bearer " is seven characters long, hence substr(7).
        auto it = h.rfind("Bearer ", 0) == 0 ? access_.find(h.substr(7)) : access_.end();
        if (it == access_.end()) {
            res.status = 401;
            return;
        }
        json info = {{"sub", "sub-" + it->second}, {"email", it->second}};
        if (!name_.empty())
            info["name"] = name_;
        res.set_content(info.dump(), "application/json");
    });

    server_.Post("/introspect", [this](const httplib::Request& req, httplib::Response& res) {
        auto f = parse_query(req.body);
        std::lock_guard lock(mu_);
        auto it = access_.find(f["token"]);
        // This is the only route that consults revoked_; an unknown token and a revoked one get
        // the same answer.
        if (it == access_.end() || revoked_.count(it->first)) {
            res.set_content(R"({"active":false})", "application/json");
            return;
        }
        res.set_content(json{{"active", true}, {"email", it->second}}.dump(), "application/json");
    });

    server_.set_keep_alive_timeout(1); // Dovecot keeps its connection; the stop waits this long
    // Bound before the thread starts, so base() names the real port as soon as the constructor
    // returns. listen_after_bind blocks, hence the thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

IdentityProvider::~IdentityProvider() {
    // stop() makes listen_after_bind return; joining first would wait forever. The join also ends
    // the thread's use of the members before they are destroyed.
    server_.stop();
    if (thread_.joinable())
        thread_.join();
}

std::string IdentityProvider::issue_access(const std::string& user) {
    auto t = "at-" + random_text();
    access_[t] = user;
    return t;
}

std::string IdentityProvider::issue_id_token(const std::string& user) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The times are whole seconds since the epoch. A negative lifetime puts exp before iat, which
    // gives a token that has already run out.
    json claims = {{"iss", signer_.issuer.empty() ? base() : signer_.issuer},
                   {"aud", client_id},
                   {"sub", "sub-" + user},
                   {"email", user},
                   {"email_verified", true},
                   {"iat", now},
                   {"exp", now + id_lifetime_}};
    if (!name_.empty())
        claims["name"] = name_;
    if (signer_.make_token)
        return signer_.make_token(claims.dump());
    // Has the three dotted parts of a JWT, but the last is a constant that does not depend on the
    // claims, so it cannot pass a signature check.
    return b64url(R"({"alg":"RS256","typ":"JWT"})") + "." + b64url(claims.dump()) + ".c2ln";
}

void IdentityProvider::set_id_token_lifetime(int seconds) {
    std::lock_guard lock(mu_);
    id_lifetime_ = seconds;
}
void IdentityProvider::set_id_token_on_refresh(bool on) {
    std::lock_guard lock(mu_);
    id_on_refresh_ = on;
}
void IdentityProvider::set_signer(Signer signer) {
    std::lock_guard lock(mu_);
    signer_ = std::move(signer);
}

void IdentityProvider::set_name(const std::string& name) {
    std::lock_guard lock(mu_);
    name_ = name;
}
void IdentityProvider::during_code_exchange(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    during_exchange_ = std::move(hook);
}
void IdentityProvider::set_user(const std::string& email) {
    std::lock_guard lock(mu_);
    user_ = email;
}
void IdentityProvider::refuse_consent(bool on) {
    std::lock_guard lock(mu_);
    refuse_consent_ = on;
}
void IdentityProvider::refuse_code_exchange(bool on) {
    std::lock_guard lock(mu_);
    refuse_exchange_ = on;
}
void IdentityProvider::set_id_token(bool on) {
    std::lock_guard lock(mu_);
    id_token_ = on;
}
// Changes only the expires_in told to the client; tokens do not run out by time here.
void IdentityProvider::set_access_lifetime(int seconds) {
    std::lock_guard lock(mu_);
    access_lifetime_ = seconds;
}
void IdentityProvider::revoke_access_tokens() {
    std::lock_guard lock(mu_);
    // Marks the tokens known now; one issued later is still active.
    for (const auto& [t, u] : access_)
        revoked_.insert(t);
}
std::vector<std::string> IdentityProvider::refresh_tokens() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // The map is ordered by token text, so the list does not show which token was issued first.
    for (const auto& [t, u] : refresh_)
        out.push_back(t);
    return out;
}
int IdentityProvider::code_grants() {
    std::lock_guard lock(mu_);
    return code_grants_;
}
int IdentityProvider::refresh_grants() {
    std::lock_guard lock(mu_);
    return refresh_grants_;
}
std::vector<std::string> IdentityProvider::refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
}

} // namespace sidecar::testing
