/*
 * Signs a user in to a mail provider through the browser and turns the outcome into a stored
 * account or a linked calendar. login or link_google_calendar opens a pending sign-in and hands
 * the app an address for the browser and a token to poll with. The browser's return to callback
 * trades the code for a grant and settles the pending entry, and the app learns the result from
 * poll. The lower half supplies the hooks that reach the store and the mail engines.
 */
#include "sidecar/routes/oauth_routes.hpp"

#include "sidecar/routes/app_internal.hpp"

namespace sidecar::routes {
namespace {

using httplib::Request;
using httplib::Response;
using json = nlohmann::json;

constexpr const char* kGonePoll = "This sign-in session has expired. Start the sign-in again.";
constexpr const char* kEndedMeanwhile =
    "This sign-in ended in Corvella before it finished, so no inbox was added.";

// The page the system browser shows. It names no token and links nowhere; the address it was
// reached by (holding the code) is not sent on.
void page(Response& res, int status, const std::string& heading, const std::string& text) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    res.set_header("X-Content-Type-Options", "nosniff");
    // heading and text go into the markup as they are, with no HTML escaping, so pass only fixed
    // sentences and the provider's word, not request parameters or a provider's error detail.
    res.set_content("<!doctype html>\n<html lang=\"en\"><head><meta "
                    "charset=\"utf-8\"><title>Corvella sign-in</title>"
                    "<style>body{font:18px/1.5 system-ui,sans-serif;max-width:36em;margin:4em "
                    "auto;padding:0 1em}</style>"
                    "</head><body><main><h1>" +
                        heading + "</h1><p>" + text + "</p></main></body></html>\n",
                    "text/html; charset=utf-8");
}

} // namespace

// Members are initialised in the order the class declares them, and pending_ and tokens_ are built
// from settings_, so settings_ has to stay declared ahead of both.
OAuthSignIn::OAuthSignIn(auth::OAuthSettings settings, Hooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {}

void OAuthSignIn::login(const std::string& provider, Response& res) {
    const auth::OAuthProvider* p = auth::oauth_provider(settings_, provider);
    if (!p)
        return http::reply_error(res, 422,
                                 "Choose one of the listed mail providers, or \"Other\".");
    // A provider address that is not https would carry the user's sign-in in the clear.
    if (p->client_id.empty() || !auth::oauth_url_allowed(settings_, p->auth_url) ||
        !auth::oauth_url_allowed(settings_, p->token_url))
        return http::reply_error(res, 400, auth::not_set_up_detail(*p));
    // The pending entry keeps this address, since the code exchange in callback has to present the
    // same one the browser was sent out with. The path must also match the route in install.
    const std::string redirect =
        "http://127.0.0.1:" + std::to_string(hooks_.port()) + "/api/sidecar/auth/callback";
    auto started = pending_.start(*p, redirect);
    http::reply_json(res, 200,
                     {{"success", true},
                      {"auth_url", started.auth_url},
                      {"pending_token", started.pending_token}});
}

void OAuthSignIn::link_google_calendar(const std::string& session_id, const std::string& address,
                                       Response& res) {
    const auth::OAuthProvider& p = settings_.google;
    if (p.client_id.empty() || !auth::oauth_url_allowed(settings_, p.auth_url) ||
        !auth::oauth_url_allowed(settings_, p.token_url))
        return http::reply_error(res, 400,
                                 "Google sign-in is not set up in this build of Corvella, so "
                                 "Google Calendar cannot be linked.");
    const std::string redirect =
        "http://127.0.0.1:" + std::to_string(hooks_.port()) + "/api/sidecar/auth/callback";
    // The non-empty session id is what sends callback down its calendar branch rather than adding
    // an inbox. The scopes are joined by a space, as OAuth lists them, so the new grant is asked
    // to cover mail as well as the calendar.
    auth::PendingSignIns::Link link{session_id, p.scope + " " + p.calendar_scope, address};
    auto started = pending_.start(p, redirect, &link);
    http::reply_json(res, 200,
                     {{"success", true},
                      {"auth_url", started.auth_url},
                      {"pending_token", started.pending_token}});
}

// The handlers capture a bare this, so the object must outlive the server's use of these routes;
// install_oauth_routes returns it as a shared_ptr for the caller to hold.
void OAuthSignIn::install(httplib::Server& s) {
    // Reached by the system browser: no bearer and no Origin of ours, GET only. It changes
    // nothing unless it carries the state of a sign-in this back end started.
    s.Get("/api/sidecar/auth/callback",
          [this](const Request& req, Response& res) { callback(req, res); });
    // httplib tries routes in the order they were added, so a well-formed token reaches poll
    // first. An empty one, one of 129 characters or one with a dot falls through to the next route
    // and gets the same 404 as an expired one.
    s.Get(R"(/api/sidecar/auth/poll/([A-Za-z0-9_\-]{1,128}))",
          [this](const Request& req, Response& res) { poll(req, res, req.matches[1]); });
    s.Get(R"(/api/sidecar/auth/poll/([^/]*))",
          [](const Request&, Response& res) { http::reply_error(res, 404, kGonePoll); });
    // The app closed the sign-in: whatever the browser does later adds no inbox.
    s.Delete(R"(/api/sidecar/auth/poll/([A-Za-z0-9_\-]{1,128}))",
             [this](const Request& req, Response& res) { forget(res, req.matches[1]); });
}

// Once the claim succeeds, each way out settles the pending entry by refuse or finish, unless the
// sign-in was ended meanwhile; otherwise the app would go on polling a sign-in that is over.
void OAuthSignIn::callback(const Request& req, Response& res) {
    auto claimed = pending_.claim(req.get_param_value("state"));
    if (!claimed)
        return page(res, 400, "This sign-in link is not valid",
                    "It may have expired or been used already. Return to Corvella and start the "
                    "sign-in again.");
    const auth::OAuthProvider& p = *claimed->provider;
    const std::string code = req.get_param_value("code");
    // Providers send the user back with error instead of code when consent is refused. The reason
    // reaches the app through the poll.
    if (req.has_param("error") || code.empty()) {
        pending_.refuse(claimed->pending_token,
                        p.word + " sign-in was cancelled or refused. Try again.");
        return page(res, 200, "Sign-in did not finish",
                    p.word + " did not allow the sign-in. You may close this window, return to "
                             "Corvella and try again.");
    }
    auto fail = [&](const std::string& detail) {
        pending_.refuse(claimed->pending_token, detail);
        page(res, 200, "Sign-in did not finish",
             "Corvella could not finish the sign-in. You may close this window and return to "
             "Corvella to see why.");
    };
    // The verifier and redirect address are the ones remembered from the start, not values from
    // this request: the provider checks the code against both (PKCE).
    auto grant = tokens_.exchange_code(p, code, claimed->verifier, claimed->redirect_uri);
    if (!grant)
        return fail(grant.error().detail);
    auto who = tokens_.identity(p, *grant);
    if (!who)
        return fail(who.error().detail);
    if (!claimed->link_session_id.empty()) {
        auto linked = hooks_.link_calendar(claimed->link_session_id, who->address, *grant);
        if (!linked)
            return fail(linked.error());
        pending_.finish(claimed->pending_token, claimed->link_session_id);
        return page(res, 200, "Google Calendar is connected",
                    "You may close this window and return to Corvella.");
    }
    mail::AccountConfig account;
    account.email = who->address;
    account.username = who->address;
    account.name = who->name;
    account.password = grant->refresh_token;
    // service() looks the provider up again by this value and keeper matches on it. With the email
    // it also picks the row the store updates, so a different value would add a second inbox for
    // the same address.
    account.provider = p.session_id;
    account.imap = p.imap;
    account.smtp = p.smtp;
    account.auth = mail::AccountConfig::Auth::XOAuth2;
    const std::string pending_token = claimed->pending_token;
    auto kept = hooks_.keep_account(account, *grant,
                                    [&] { return pending_.still_open(pending_token); });
    // An ended entry has no poll left to inform, so this exit explains itself in the browser and
    // calls no refuse. The state is asked again because the hook returns only a sentence, not
    // which step failed.
    if (!kept && !pending_.still_open(pending_token))
        return page(res, 200, "Sign-in did not finish",
                    std::string(kEndedMeanwhile) + " You may close this window, return to "
                                                   "Corvella and start the sign-in again.");
    if (!kept)
        return fail(kept.error());
    // Comes after the account is stored: once the entry is done, the next poll looks this session
    // id up in the store.
    pending_.finish(claimed->pending_token, *kept);
    page(res, 200, "You are signed in", "You may close this window and return to Corvella.");
}

void OAuthSignIn::poll(const Request& req, Response& res, const std::string& pending_token) {
    auto polled = pending_.poll(pending_token);
    using Kind = auth::PendingSignIns::Polled::Kind;
    switch (polled.kind) {
    case Kind::Unknown:
        return http::reply_error(res, 404, kGonePoll);
    case Kind::Waiting:
        if (polled.link)
            return http::reply_json(
                res, 200, {{"success", true}, {"pending", true}, {"calendar_connected", false}});
        return http::reply_json(res, 200,
                                {{"success", true},
                                 {"authenticated", false},
                                 {"token", nullptr},
                                 {"user_email", nullptr},
                                 {"provider", nullptr},
                                 {"session_id", nullptr},
                                 {"mailbox", nullptr}});
    case Kind::Refused:
        // A link that failed leaves the inbox's session as it was: not a 401.
        return http::reply_error(res, polled.link ? 403 : 401, polled.detail);
    case Kind::Done:
        if (polled.link)
            return http::reply_json(
                res, 200, {{"success", true}, {"pending", false}, {"calendar_connected", true}});
        return hooks_.reply_session(req, res, polled.session_id);
    }
}

// Answers success whether or not the entry still existed. An inbox sign-in still checking its mail
// servers meets the change at its still_open check and stores no account.
void OAuthSignIn::forget(Response& res, const std::string& pending_token) {
    pending_.forget(pending_token);
    http::reply_json(res, 200, {{"success", true}});
}

std::unique_ptr<mail::MailService>
OAuthSignIn::service(const mail::AccountConfig& account, std::optional<auth::Grant> first,
                     mail::MailServiceFactory inner,
                     std::function<void(const std::string&)> keep_refresh_token) const {
    const auth::OAuthProvider* p = auth::oauth_provider(settings_, account.provider);
    auth::OAuthMailParts parts;
    parts.account = account;
    parts.first = std::move(first);
    if (p) {
        // Its own copy: an engine may outlive this object while the App shuts down.
        auto settings = std::make_shared<const auth::OAuthSettings>(settings_);
        // A token client is made for each renewal on the shared settings, and the provider is
        // copied by value, so the callback does not depend on p after this call.
        parts.refresh = [settings, provider = *p](const std::string& rt) {
            return auth::TokenClient(*settings).refresh(provider, rt);
        };
    }
    parts.inner = std::move(inner);
    parts.keep_refresh_token = std::move(keep_refresh_token);
    parts.clock = settings_.clock;
    return auth::make_oauth_mail_service(std::move(parts));
}

// ---------------------------------------------------------------------------------------------
// Wiring into the App.

namespace {

// A provider that hands out a new refresh token with a renewal: the account keeps it, unless it
// was signed out meanwhile.
std::function<void(const std::string&)> keeper(const AppContext& ctx,
                                               const mail::AccountConfig& account) {
    return [ctx, provider = account.provider,
            email = account.email](const std::string& refresh_token) {
        for (auto acc : ctx.store().accounts()) {
            // At most one row matches, as the store keeps provider and email unique. Writing only
            // when a row is found matters because upsert_account would insert a missing one and
            // bring a signed-out inbox back.
            if (acc.config.provider != provider || acc.config.email != email ||
                acc.config.auth != mail::AccountConfig::Auth::XOAuth2)
                continue;
            acc.config.password = refresh_token;
            (void)ctx.store().upsert_account(
                acc.config); // a lost write costs a sign-in later, nothing now
        }
    };
}

std::unique_ptr<mail::MailService> oauth_service(const AppContext& ctx,
                                                 const mail::AccountConfig& account,
                                                 std::optional<auth::Grant> first) {
    return ctx.oauth().service(
        account, std::move(first),
        [ctx](const mail::AccountConfig& c) { return ctx.make_service(c); }, keeper(ctx, account));
}

} // namespace

std::unique_ptr<mail::MailService> oauth_engine(const AppContext& ctx,
                                                const mail::AccountConfig& account) {
    return oauth_service(ctx, account, std::nullopt);
}

std::shared_ptr<OAuthSignIn> install_oauth_routes(const AppContext& ctx) {
    OAuthSignIn::Hooks hooks;
    hooks.port = [ctx] { return ctx.port(); };
    hooks.keep_account =
        [ctx](const mail::AccountConfig& account, const auth::Grant& grant,
              const std::function<bool()>& still_wanted) -> std::expected<std::string, std::string> {
        mail::AccountConfig named = account;
        keep_known_name(ctx.store(), named);
        // The engine is built and proved before the store is written, so a failed login leaves no
        // half-made account.
        auto svc = oauth_service(ctx, named, grant);
        if (auto ok = svc->verify(); !ok)
            return std::unexpected(
                ok.error().detail.empty()
                    ? std::string("The mail server could not be reached. Try again.")
                    : ok.error().detail);
        // The check may have taken long: a sign-in that expired or was closed meanwhile
        // must not leave an inbox behind.
        if (!still_wanted())
            return std::unexpected(std::string(kEndedMeanwhile));
        // For an inbox already stored under this provider and email, upsert_account updates the
        // row and returns its existing session id, so signing in again does not add a second one.
        auto sid = ctx.store().upsert_account(named);
        if (!sid)
            return std::unexpected(sid.error().message);
        ctx.keep_engine(*sid, std::move(svc));
        return *sid;
    };
    hooks.reply_session = [ctx](const Request& req, Response& res, const std::string& session_id) {
        auto acc = ctx.store().account(session_id);
        if (!acc)
            return http::reply_error(res, 404, kGonePoll);
        // Issuing a token deletes the session's earlier one, so it waits until the account is
        // known to exist.
        auto token = ctx.store().issue_token(session_id);
        if (!token)
            return reply_store_error(res, token.error());
        if (auto r = ctx.store().set_active_session(session_id); !r)
            return reply_store_error(res, r.error());
        if (auto r = ctx.ensure_cookie(req, res); !r)
            return reply_store_error(res, r.error());
        ctx.with(*acc, res, [&](mail::MailService& svc) {
            http::reply_json(
                res, 200,
                AppContext::session_reply(
                    *acc, *token, AppContext::snapshot(svc, *acc, "inbox", 25, true, true)));
        });
    };
    hooks.link_calendar = [ctx](const std::string& session_id, const std::string& address,
                                const auth::Grant& grant) -> std::expected<void, std::string> {
        auto acc = ctx.store().account(session_id);
        if (!acc)
            return std::unexpected(std::string(kGone));
        auto lower = [](std::string v) {
            for (auto& c : v)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return v;
        };
        // Another Google account chosen in the browser must not lend this inbox its calendar.
        if (lower(address) != lower(acc->config.email))
            return std::unexpected("Sign in with the Google account of this inbox (" +
                                   acc->config.email + ") to link its calendar.");
        // An empty scope passes, since OAuth lets a provider leave it out when it granted exactly
        // what was asked; a stated one must include the calendar.
        const auto& google = ctx.settings().oauth.google;
        if (!grant.scope.empty() && !auth::scope_granted(grant.scope, google.calendar_scope))
            return std::unexpected(std::string(
                "Google did not allow calendar access. Try again and allow Google Calendar."));
        // The new grant covers mail and calendar alike (incremental consent), so it replaces
        // the inbox's refresh token.
        auto kept = acc->config;
        // Provider and email are unchanged, so the upsert below finds the same row and the session
        // id and the app's token stay valid.
        kept.password = grant.refresh_token;
        if (auto r = ctx.store().upsert_account(kept); !r)
            return std::unexpected(r.error().message);
        return {};
    };
    auto oauth = std::make_shared<OAuthSignIn>(ctx.settings().oauth, std::move(hooks));
    oauth->install(ctx.server());
    return oauth;
}

} // namespace sidecar::routes
