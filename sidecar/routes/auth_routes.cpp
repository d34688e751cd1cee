// Sign-in, sessions and accounts, and the calls about this back end itself.
#include "sidecar/routes/app_internal.hpp"

#include "sidecar/auth/identity_key.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>

namespace sidecar::routes {
namespace {

using httplib::Request;
using httplib::Response;
using http::reply_error;
using http::reply_json;
using json = nlohmann::json;
using Sec = mail::ServerEndpoint::Security;

constexpr const char* kMarker = "2026-03-28-prod-bootstrap-fix-v2";
// Sent with a 409 when a login names other servers for an address already stored; the caller gets
// past it by sending replace_servers as true.
constexpr const char* kOtherServers = "This address is already signed in with other mail servers. Remove it first, or "
                                      "confirm that its servers should change.";

// Accepts 1 to 253 characters. The colon is let through as well, so an IPv6 literal such as "::1",
// which the loopback test in login_config knows, is not refused here. The lambda takes an unsigned
// char because std::isalnum is undefined for negative values, which bytes above 127 could give.
bool valid_host(const std::string& h) {
    return !h.empty() && h.size() < 254 &&
           std::ranges::all_of(h, [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '_'; });
}

// Decides whether a repeated login would change an account's servers. Hosts are compared as plain
// text, so a different spelling of the same name counts as a change, and so does a switch of the
// loopback certificate exception.
bool same_endpoint(const mail::ServerEndpoint& a, const mail::ServerEndpoint& b) {
    return a.host == b.host && a.port == b.port && a.security == b.security &&
           a.allow_untrusted_loopback == b.allow_untrusted_loopback;
}

// Server settings of a password sign-in: the presets of known providers, else what the user gave.
std::optional<mail::AccountConfig> login_config(const json& body, const std::string& provider, const std::string& email,
                                                const std::string& password, bool untrusted_allowed, Response& res) {
    // An empty result means that no account could be built and the caller must simply return: the
    // refusals below write their own reply into `res` first.
    mail::AccountConfig c;
    c.email = email;
    c.username = email;
    c.password = password;
    c.provider = provider;
    // For the named providers the body's server fields are not read at all, so a caller cannot
    // steer a preset to another host. The last value of each endpoint is the exception for a
    // loopback server's own certificate, off for these public hosts.
    if (provider == "apple_mail" || provider == "icloud") {
        c.imap = {"imap.mail.me.com", 993, Sec::ImplicitTls, false};
        c.smtp = {"smtp.mail.me.com", 587, Sec::StartTls, false};
    } else if (provider == "yahoo") {
        c.imap = {"imap.mail.yahoo.com", 993, Sec::ImplicitTls, false};
        c.smtp = {"smtp.mail.yahoo.com", 465, Sec::ImplicitTls, false};
    } else if (provider == "proton") {
        // Proton Mail Bridge runs on this machine with its own certificate.
        c.imap = {"127.0.0.1", 1143, Sec::StartTls, true};
        // The Bridge gets the certificate exception whatever untrusted_allowed says; that
        // parameter only governs servers the user typed in.
        c.smtp = {"127.0.0.1", 1025, Sec::StartTls, true};
    } else {
        auto imap_host = http::text_field(body, "imap_server", res, false);
        if (!imap_host) return std::nullopt;
        auto smtp_host = http::text_field(body, "smtp_server", res, false);
        if (!smtp_host) return std::nullopt;
        auto imap_port = http::int_field(body, "imap_port", res, 993);
        if (!imap_port) return std::nullopt;
        // STARTTLS turned off means TLS from the first byte, whose port is 465.
        const bool no_starttls = body.value("smtp_starttls", nlohmann::json()) == false;
        // Only an explicit false moves the default port. With smtp_starttls missing the port
        // becomes 587; with false and no port it becomes 465; a port given in the body wins over
        // both.
        auto smtp_port = http::int_field(body, "smtp_port", res, no_starttls ? 465 : 587);
        if (!smtp_port) return std::nullopt;
        // The default follows the port just settled: 587 gives true, 465 gives false. That is why
        // the port has to be read first.
        auto starttls = http::bool_field(body, "smtp_starttls", res, *smtp_port != 465);
        if (!starttls) return std::nullopt;
        // A test server with its own certificate; loopback only, and only where the back end
        // was started for tests.
        auto untrusted = http::bool_field(body, "allow_untrusted_loopback", res, false);
        if (!untrusted) return std::nullopt;
        *untrusted = *untrusted && untrusted_allowed;
        std::string ih = trim(*imap_host), sh = trim(*smtp_host);
        // One server name is enough when a provider uses the same host for both. This must run
        // before the checks below, or an omitted SMTP name would fail valid_host as empty. The
        // reverse does not hold: an SMTP name alone still gets the 422 for the missing IMAP name.
        if (sh.empty()) sh = ih;
        if (ih.empty()) {
            reply_error(res, 422, "Enter the IMAP server name of your mail provider.");
            return std::nullopt;
        }
        if (!valid_host(ih) || !valid_host(sh)) {
            reply_error(res, 422, "A server name may only hold letters, digits, dots and dashes.");
            return std::nullopt;
        }
        // Checked while the values are still as parsed, before the casts to int below.
        if (*imap_port < 1 || *imap_port > 65535 || *smtp_port < 1 || *smtp_port > 65535) {
            reply_error(res, 422, "Server ports must be between 1 and 65535.");
            return std::nullopt;
        }
        auto loopback = [](const std::string& h) { return h == "127.0.0.1" || h == "localhost" || h == "::1"; };
        c.imap = {ih, static_cast<int>(*imap_port), (*imap_port == 143) ? Sec::StartTls : Sec::ImplicitTls,
                  *untrusted && loopback(ih)};
        // Port 465 is implicit TLS whatever the box says; a password never goes in the clear.
        Sec smtp_sec = (*smtp_port == 465 || !*starttls) ? Sec::ImplicitTls : Sec::StartTls;
        // Worked through: port 587 with no flag gives STARTTLS, port 465 with the flag true still
        // gives implicit TLS, and port 2525 with the flag false gives implicit TLS too. No
        // combination yields an unencrypted connection.
        c.smtp = {sh, static_cast<int>(*smtp_port), smtp_sec, *untrusted && loopback(sh)};
    }
    return c;
}

} // namespace

// The handlers run long after this function has returned, so each one captures its own copy of
// `ctx` and, where needed, of `small`. The reference `s` serves only for registration. Login,
// restore and switch each issue a token for the session, and the caller must use the one in the
// reply from then on; bootstrap hands back the token it was given.
void install_auth_routes(const AppContext& ctx) {
    auto& s = ctx.server();
    const std::size_t small = ctx.small_body();

    s.Get("/api/sidecar-id", [ctx](const Request& req, Response& res) {
        json id = {{"service", "corvella-sidecar"}, {"marker", kMarker}, {"pid", static_cast<long long>(::getpid())},
                   {"port", ctx.port()}, {"packaged", true}, {"runtime_env", ctx.settings().runtime_env},
                   {"admin_backend_url", ctx.settings().admin_backend_url}, {"env_sources", ctx.settings().env_sources}};
        // Anyone can repeat the public fields; only a process that can read our secret can answer a challenge.
        if (req.has_param("challenge")) {
            const auto challenge = req.get_param_value("challenge");
            // A malformed challenge is refused before the key is loaded, so it never causes a key
            // to be read or created.
            if (!auth::valid_identity_challenge(challenge)) {
                reply_error(res, 422, "The identity challenge must be 22 to 128 letters, digits, '-' or '_'.");
                return;
            }
            // Read each time, so a key the shell made or replaced meanwhile is the one used.
            auto key = auth::load_or_create_identity_key(ctx.settings().data_dir);
            if (!key) {
                reply_error(res, 500, key.error());
                return;
            }
            id["proof"] = auth::identity_proof(*key, challenge);
            // The key is wiped as soon as the proof is made, so it does not linger in freed
            // memory. sodium_memzero is used because the compiler may drop a plain memset on a
            // buffer that is not read again.
            sodium_memzero(key->data(), key->size());
        }
        reply_json(res, 200, id);
    });

    s.Get("/api/features", [ctx](const Request&, Response& res) {
        // Browser sign-in is offered where this build has a client id for it.
        const bool google = !ctx.settings().oauth.google.client_id.empty();
        const bool microsoft = !ctx.settings().oauth.microsoft.client_id.empty();
        json providers = json::array();
        if (google) providers.push_back("gmail");
        if (microsoft) providers.push_back("outlook");
        // The password providers are listed in every build, after the browser ones. With only a
        // Google client id the list is gmail, yahoo, apple_mail, icloud, proton, other.
        for (const char* p : {"yahoo", "apple_mail", "icloud", "proton", "other"}) providers.push_back(p);
        reply_json(res, 200, {{"email_integration", true}, {"gmail_integration", google}, {"gmail_oauth_configured", google},
                              {"microsoft_graph_integration", false}, {"outlook_oauth_configured", microsoft},
                              {"attachments_integration", false}, {"contacts_integration", false}, {"imap_integration", true},
                              {"supported_providers", providers},
                              {"version", "0.1.3"}});
    });

    // The order matters: fields are checked first, then the servers are compared with the stored
    // ones, then the mail server is asked to verify the password, and only then is anything
    // written to the store. A refused login therefore leaves the stored accounts as they were.
    s.Post("/api/sidecar/auth/login", [=](const Request& req, Response& res) {
        auto body = http::json_body(req, res, small);
        if (!body) return;
        auto provider = http::text_field(*body, "provider", res, false, "other");
        if (!provider) return;
        std::string p = trim(*provider);
        if (p.empty()) p = "other";
        // Browser providers leave here, before the e-mail and password are read, since they send
        // neither with this call. The OAuth object writes the reply.
        if (OAuthSignIn::handles(p)) return ctx.oauth().login(p, res);
        // Keep this list in step with login_config: a name let through here without a branch there
        // would be handled as "other" and asked for server names.
        if (p != "apple_mail" && p != "icloud" && p != "yahoo" && p != "proton" && p != "other") {
            reply_error(res, 422, "Choose one of the listed mail providers, or \"Other\".");
            return;
        }
        auto email = http::text_field(*body, "email", res, true);
        if (!email) return;
        auto password = http::text_field(*body, "password", res, true);
        if (!password) return;
        std::string addr = trim(*email);
        // Needs at least one character on each side of the first @ and no white space inside:
        // "ann@" and "@example.org" are refused, "ann@localhost" passes.
        auto at = addr.find('@');
        if (at == std::string::npos || at == 0 || at + 1 == addr.size() || addr.find_first_of(" \t\r\n") != std::string::npos) {
            reply_error(res, 422, "Enter a full e-mail address, like name@example.com.");
            return;
        }
        // The password is taken exactly as sent, without trimming, because spaces at its ends may
        // belong to it.
        if (password->empty()) {
            reply_error(res, 422, "Enter the password or app password of this mail account.");
            return;
        }
        auto replace_servers = http::bool_field(*body, "replace_servers", res, false);
        if (!replace_servers) return;
        auto raw_name = http::text_field(*body, "name", res, false);
        if (!raw_name) return;
        auto name = mail::clean_display_name(*raw_name);
        if (!name) return reply_error(res, 422, "Your name must be one line of at most 200 characters.");
        auto config = login_config(*body, p, addr, *password, ctx.settings().allow_untrusted_loopback, res);
        if (!config) return;
        config->name = *name;
        // Has to come before make_service, as the engine is built from this config and is later
        // kept for the session. It does nothing when the login gave a name.
        keep_known_name(ctx.store(), *config);
        // A signed-in address keeps its servers unless the caller says they change: otherwise
        // anyone who can reach this call could point the account at servers of their own. The
        // new servers are not even contacted before that.
        if (!*replace_servers) {
            // Only a stored account with the same provider and address can object, so a first
            // login passes. A stored IMAP port of 993 against a new 143, for example, ends in the
            // 409.
            for (const auto& known : ctx.store().accounts())
                if (known.config.provider == config->provider && known.config.email == config->email &&
                    (!same_endpoint(known.config.imap, config->imap) || !same_endpoint(known.config.smtp, config->smtp)))
                    return reply_error(res, 409, kOtherServers);
        }
        auto svc = ctx.make_service(*config);
        if (!svc) return reply_error(res, 503, kNoEngine);
        // Signs in to the mail server before anything is stored. The last argument marks the error
        // as one of a login, for the wording of the reply.
        if (auto ok = svc->verify(); !ok) return reply_mail_error(res, ok.error(), true);

        // Every write is checked before the sign-in is answered: a token that was not saved
        // would end the session at the next call.
        auto sid = ctx.store().upsert_account(*config);
        if (!sid) return reply_store_error(res, sid.error());
        // Read back from the store because the snapshot and the reply below need the stored
        // account with its session id, not the config.
        auto acc = ctx.store().account(*sid);
        if (!acc) return reply_error(res, 500, "The account could not be saved. Check that the data folder is writable.");
        auto token = ctx.store().issue_token(*sid);
        if (!token) return reply_store_error(res, token.error());
        if (auto r = ctx.store().set_active_session(*sid); !r) return reply_store_error(res, r.error());
        if (auto r = ctx.ensure_cookie(req, res); !r) return reply_store_error(res, r.error());
        // The engine that has just been verified becomes the session's engine, so the listing
        // below need not build another. `svc` is empty after the move; use `e` from here on.
        auto e = ctx.keep_engine(*sid, std::move(svc));
        // No `failed` pointer is passed: a first listing that fails is not looked at here, and the
        // login is still answered with 200.
        json mailbox = AppContext::snapshot(*e->service, *acc, "inbox", 25, true, true);
        reply_json(res, 200, AppContext::session_reply(*acc, *token, std::move(mailbox)));
    });

    // Tells a starting client whether its token still holds. No session is a normal answer here,
    // sent as 200 with authenticated false, not a 401. A token whose account is gone gets the same
    // answer.
    s.Post("/api/sidecar/auth/bootstrap", [=](const Request& req, Response& res) {
        auto sid = ctx.store().session_for_token(http::bearer_token(req));
        std::optional<store::StoredAccount> acc;
        if (sid) acc = ctx.store().account(*sid);
        if (!acc) {
            reply_json(res, 200, {{"authenticated", false}, {"token", nullptr}, {"user_email", nullptr},
                                  {"provider", nullptr}, {"session_id", nullptr}, {"mailbox", nullptr}});
            return;
        }
        if (auto r = ctx.store().set_active_session(acc->session_id); !r) return reply_store_error(res, r.error());
        // Returns the caller's own token and issues no new one. The mailbox is included only when
        // the query asks for it.
        reply_json(res, 200, AppContext::session_reply(*acc, http::bearer_token(req),
                                                       ctx.snapshot_for(req, *acc, query_flag(req, "include_mailbox", false))));
    });

    // The call that brings a session back with the device cookie: the device's active one, or the
    // inbox named by `session_id`, which stays in the background. The earlier token of that inbox
    // ends.
    s.Post("/api/sidecar/auth/restore", [=](const Request& req, Response& res) {
        // Stays empty for a missing body or a blank session_id, and both mean the device's active
        // session.
        std::optional<std::string> named;
        if (!req.body.empty()) {
            auto body = http::json_body(req, res, small);
            if (!body) return;
            auto sid = http::text_field(*body, "session_id", res, false);
            if (!sid) return;
            if (!trim(*sid).empty()) named = trim(*sid);
        }
        std::optional<store::StoredAccount> acc;
        // Without a valid device cookie the store is not asked for any account, so a bad cookie,
        // an unknown session id and a device with no active session all end in the same 401.
        if (ctx.store().cookie_valid(http::cookie_value(req, kCookie))) {
            if (named) acc = ctx.store().account(*named);
            else if (auto sid = ctx.store().active_session()) acc = ctx.store().account(*sid);
        }
        if (!acc) return reply_error(res, 401, "There is no saved mail session on this device. Sign in again.");
        auto token = ctx.store().issue_token(acc->session_id);
        if (!token) return reply_store_error(res, token.error());
        // The mailbox is null, as restoring does not contact the mail server. The active session
        // is not changed either, which is what keeps a named inbox in the background.
        reply_json(res, 200, AppContext::session_reply(*acc, *token, nullptr));
    });

    s.Post("/api/sidecar/auth/logout", [=](const Request& req, Response& res) {
        auto acc = ctx.authed(req, res);
        if (!acc) return;
        // Only a failed write is an error. The result's own value is not looked at, so an account
        // that has already gone counts as logged out.
        if (auto r = ctx.forget(acc->session_id); !r) return reply_store_error(res, r.error());
        reply_json(res, 200, {{"success", true}});
    });

    s.Post(R"(/api/sidecar/auth/switch/([^/]+))", [=](const Request& req, Response& res) {
        // Needs the target inbox's own token, not that of the inbox being left; a background inbox
        // gets one from restore. The pattern takes a single path segment as the session id.
        auto target = ctx.authed_for(req, res, req.matches[1]);
        if (!target) return;
        auto token = ctx.store().issue_token(target->session_id);
        if (!token) return reply_store_error(res, token.error());
        if (auto r = ctx.store().set_active_session(target->session_id); !r) return reply_store_error(res, r.error());
        if (auto r = ctx.ensure_cookie(req, res); !r) return reply_store_error(res, r.error());
        reply_json(res, 200, AppContext::session_reply(*target, *token,
                                                       ctx.snapshot_for(req, *target, query_flag(req, "include_mailbox", false))));
    });

    // Wipes every account. Called without a bearer when the product account is gone, so this
    // device's session cookie is enough; a caller with neither it nor a mail token gets nothing.
    s.Post("/api/sidecar/auth/purge-local-data", [ctx](const Request& req, Response& res) {
        if (!ctx.store().cookie_valid(http::cookie_value(req, kCookie)) && !ctx.store().session_for_token(http::bearer_token(req)))
            return reply_error(res, 401, kExpired);
        // Before the store's purge, which shrinks the file once the rows are gone.
        (void)forget_correspondents(ctx, nullptr);
        (void)ctx.analysis().forget_all();
        // When this fails the call ends here, with the engines still running and the cookie still
        // set, so the client can repeat it with the same cookie.
        if (auto r = ctx.store().purge(); !r) return reply_store_error(res, r.error());
        ctx.drop_all_engines();
        // The error code overload does not throw, and its result is ignored: a cache file that was
        // never there is no reason to fail the purge.
        std::error_code ec;
        std::filesystem::remove(ctx.settings().data_dir / "mail-cache.sqlite3", ec);
        res.set_header("Set-Cookie", cookie_header("", true));
        reply_json(res, 200, {{"success", true}});
    });

    s.Get("/api/sidecar/auth/accounts", [=](const Request& req, Response& res) {
        if (!ctx.authed(req, res)) return;
        // May be empty when no session is active; then is_active is false for each account and
        // active_session_id is null.
        auto active = ctx.store().active_session();
        json list = json::array();
        for (const auto& a : ctx.store().accounts())
            list.push_back({{"user_email", a.config.email}, {"provider", a.config.provider}, {"session_id", a.session_id},
                            {"is_active", active && *active == a.session_id}, {"updated_at", iso_time(a.updated)}});
        reply_json(res, 200, {{"accounts", list}, {"active_session_id", active ? json(*active) : json(nullptr)}});
    });

    s.Delete(R"(/api/sidecar/auth/accounts/([^/]+))", [=](const Request& req, Response& res) {
        if (!ctx.authed_for(req, res, req.matches[1])) return;
        auto removed = ctx.forget(req.matches[1]);
        if (!removed) return reply_store_error(res, removed.error());
        // authed_for has already found the account, so this covers one that was removed between
        // that check and the call to forget.
        if (!*removed) return reply_error(res, 404, kGone);
        // The device cookie goes only on request and only after the removal has succeeded, so
        // removing one inbox normally leaves the others able to restore.
        if (query_flag(req, "log_out", false)) res.set_header("Set-Cookie", cookie_header("", true));
        reply_json(res, 200, {{"success", true}});
    });

    // Answers 200 whether or not settings were found; the reply's ok field tells which. A missing
    // email parameter reads as an empty string and gets the message asking for a full address.
    s.Get("/api/sidecar/auth/mail-autoconfig", [ctx](const Request& req, Response& res) {
        AutoconfigLookup lookup{ctx.settings().autoconfig_base_url, ctx.settings().autoconfig_ca_file,
                                ctx.settings().autoconfig_timeout_ms};
        reply_json(res, 200, autoconfig_reply(trim(req.get_param_value("email")), lookup));
    });
}

} // namespace sidecar::routes
