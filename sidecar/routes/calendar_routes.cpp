// The calendar routes of each provider prefix, with the inbox's own bearer: its calendars, an
// invitation added, an event taken out again; and linking Google Calendar to a Gmail inbox.
#include "sidecar/calendar/caldav.hpp"
#include "sidecar/calendar/cloud.hpp"
#include "sidecar/calendar/ical.hpp"
#include "sidecar/routes/app_internal.hpp"

#include <sodium.h>

#include <chrono>
#include <map>
#include <mutex>

namespace sidecar::routes {
namespace {

using httplib::Request;
using httplib::Response;
using json = nlohmann::json;
namespace cal = sidecar::calendar;
using Kind = cal::CalendarError::Kind;

// Registers the HTTP handlers that list calendars, add an invitation and remove an event for the
// signed-in account, and one more that starts linking Google Calendar. A calendar request first
// resolves its account and checks it against the path prefix, then has its body read, and only
// then is a Backend made, holding either CalDAV credentials or an access token. The Backend's kind
// picks the CalDAV, Google or Graph function, and failures from those functions or from making the
// Backend pass through one mapping to an HTTP status. The handlers share one Calendars object,
// whose token cache has its own lock.
constexpr const char* kWrongRoute = "Calendar import is not available for this account type.";

// The provider whose calendar each prefix reaches; "/imap" only for iCloud.
const char* provider_of(const std::string& prefix) {
    if (prefix == "gmail") return "gmail";
    if (prefix == "graph") return "outlook_graph";
    if (prefix == "apple") return "apple_mail";
    // The route pattern admits four prefixes, so what falls through here is "imap". An IMAP
    // account of another provider then fails the comparison in install_calendar_routes and gets a
    // 400.
    return "icloud";
}

// Turns a calendar failure into the reply. An error with a code is sent with "detail" as an object
// of code and message, so a client can act on the code; one without goes out as a plain error
// text.
void reply_calendar_error(Response& res, const cal::CalendarError& e) {
    int status = 502;
    switch (e.kind) {
    case Kind::Invalid: status = 422; break;
    case Kind::ScopeRequired: status = 403; break;
    case Kind::NotFound: status = 404; break;
    case Kind::NotSetUp: status = 400; break;
    // These three concern the provider's side of the exchange, so they share 502. Credentials the
    // provider rejects are a different matter from the caller's bearer, which was accepted before
    // this point.
    case Kind::BadCredentials:
    case Kind::Unreachable:
    case Kind::Refused: status = 502; break;
    }
    if (!e.code.empty())
        return http::reply_json(res, status, {{"detail", {{"code", e.code}, {"message", e.detail}}}});
    http::reply_error(res, status, e.detail);
}

// Access tokens for the calendar APIs, in memory only, by session and the refresh token they
// came from (a new grant misses the cache by itself).
class CalendarTokens {
  public:
    // The scope is kept beside the token so that a cache hit can be checked for calendar access
    // just like a fresh grant. The steady clock keeps expiry unaffected by changes to the system
    // time.
    struct Entry {
        std::string token, scope;
        std::chrono::steady_clock::time_point expires;
    };
    // Returns a copy, so the caller can use it after the lock is released. An expired entry counts
    // as a miss and stays in the map until put overwrites or clears it.
    std::optional<Entry> get(const std::string& key) {
        std::lock_guard lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end() || std::chrono::steady_clock::now() >= it->second.expires)
            return std::nullopt;
        return it->second;
    }
    void put(const std::string& key, Entry e) {
        std::lock_guard lock(mu_);
        // Bounds the map without tracking age: the size is tested before the insert, so it can
        // reach 257 entries, and the next put empties it and starts again at one. Dropping live
        // entries costs only a new refresh for each.
        if (entries_.size() > 256)
            entries_.clear();
        entries_[key] = std::move(e);
    }

  private:
    std::mutex mu_;
    std::map<std::string, Entry> entries_;
};

// Builds "session:kind:hash", where the hash is 16 bytes over the password field, which holds the
// refresh token for OAuth accounts. Hashing keeps the refresh token itself out of the map's keys.
std::string cache_key(const store::StoredAccount& acc, const char* kind) {
    unsigned char d[16];
    crypto_generichash(d, sizeof d, reinterpret_cast<const unsigned char*>(acc.config.password.data()),
                       acc.config.password.size(), nullptr, 0);
    // 16 bytes make 32 hex digits, plus one place for the terminating zero that sodium_bin2hex
    // writes.
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, d, sizeof d);
    return acc.session_id + ":" + kind + ":" + hex;
}

// What a handler needs to reach one calendar service. `dav` is filled only for CalDav and `token`
// only for Google and Graph, so read `kind` first. This nested Kind is separate from the error
// Kind aliased at the top.
struct Backend {
    enum class Kind { CalDav, Google, Graph } kind = Kind::CalDav;
    cal::CalDavAccount dav;
    std::string token;
};

class Calendars {
  public:
    explicit Calendars(const AppContext& ctx) : ctx_(ctx) {}

    // For the two Apple providers this only copies settings and credentials, so a wrong password
    // shows up in the later CalDAV call. For the others it may contact the token endpoint. A
    // provider other than those two and "gmail" is taken as Graph, which relies on the caller
    // having matched the provider to the route.
    cal::CalResult<Backend> backend(const store::StoredAccount& acc) {
        const auto& provider = acc.config.provider;
        Backend b;
        if (provider == "icloud" || provider == "apple_mail") {
            b.dav.base_url = provider == "icloud" ? settings().caldav_base_icloud
                                                  : settings().caldav_base_apple;
            // iCloud's calendar takes the Apple ID; a bare IMAP login name is not one.
            b.dav.username = acc.config.username.find('@') != std::string::npos
                                 ? acc.config.username
                                 : acc.config.email;
            b.dav.password = acc.config.password;
            return b;
        }
        const bool google = provider == "gmail";
        b.kind = google ? Backend::Kind::Google : Backend::Kind::Graph;
        // Must come before access_token, which sends the password field as a refresh token; with
        // another sign-in method that field holds something else.
        if (acc.config.auth != mail::AccountConfig::Auth::XOAuth2)
            return std::unexpected(cal::CalendarError{
                Kind::NotSetUp,
                google ? "Google Calendar works with inboxes signed in with Google. Sign this "
                         "inbox in with Google to use its calendar."
                       : "The Outlook calendar works with inboxes signed in with Microsoft.",
                {}});
        auto token = access_token(acc, google);
        if (!token)
            return std::unexpected(token.error());
        b.token = *token;
        return b;
    }

    const cal::CalendarSettings& settings() const { return ctx_.settings().calendar; }

  private:
    // Gives a usable access token, from the cache or by a refresh. The cache's lock is not held
    // during the refresh, so a slow token endpoint does not block requests of other accounts.
    cal::CalResult<std::string> access_token(const store::StoredAccount& acc, bool google) {
        const auth::OAuthProvider* p = auth::oauth_provider(ctx_.oauth().settings(), acc.config.provider);
        if (!p)
            return std::unexpected(cal::CalendarError{Kind::NotSetUp, kWrongRoute, {}});
        const std::string key = cache_key(acc, google ? "google" : "graph");
        std::string token, scope;
        if (auto hit = tokens_.get(key)) {
            token = hit->token;
            scope = hit->scope;
        } else {
            // Google's token covers every scope granted; Microsoft's is per service, so the
            // refresh asks for the calendar's.
            auth::TokenClient client(ctx_.oauth().settings());
            auto grant = client.refresh(*p, acc.config.password, google ? std::string() : p->calendar_scope);
            if (!grant) {
                // The Microsoft refresh names the calendar scope, so a refusal is reported as
                // missing calendar consent. Google's refresh names no scope, so there a refusal
                // means the grant itself was rejected.
                if (!google && grant.error().refused)
                    return std::unexpected(cal::microsoft_scope_required());
                return std::unexpected(cal::CalendarError{
                    grant.error().refused ? Kind::BadCredentials : Kind::Unreachable,
                    grant.error().detail, {}});
            }
            token = grant->access_token;
            scope = grant->scope;
            // The provider may hand out a new refresh token with the access token. It is saved
            // only when present and different, on a copy because `acc` is const.
            if (!grant->refresh_token.empty() && grant->refresh_token != acc.config.password) {
                auto kept = acc.config;
                kept.password = grant->refresh_token;
                (void)ctx_.store().upsert_account(kept); // a lost write costs a sign-in later
            }
            // Entries expire early so that a token does not run out during a calendar call. The
            // margin is 60 seconds or half the lifetime, whichever is less: 3600 seconds are kept
            // for 3540, and 40 seconds for 20.
            tokens_.put(key, {token, scope,
                              std::chrono::steady_clock::now() + grant->expires_in -
                                  std::min<std::chrono::seconds>(grant->expires_in / 2,
                                                                 std::chrono::seconds(60))});
        }
        // Runs for cached and fresh tokens alike. An empty scope string gives nothing to compare,
        // so the token is passed on and the calendar call itself decides.
        if (google && !scope.empty() && !auth::scope_granted(scope, p->calendar_scope))
            return std::unexpected(cal::google_scope_required());
        return token;
    }

    AppContext ctx_;
    CalendarTokens tokens_;
};

// The name goes out under both "name" and "summary". "color" is left out when empty, so clients
// must treat it as optional.
json calendar_json(const cal::Calendar& c) {
    json out = {{"id", c.id}, {"name", c.name}, {"summary", c.name}, {"primary", c.primary},
                {"can_edit", c.can_edit}};
    if (!c.color.empty())
        out["color"] = c.color;
    return out;
}

// A text field of the body, trimmed; a line break or an overlong value is refused.
std::optional<std::string> id_field(const json& body, const char* name, Response& res, bool required) {
    // Nullopt means the error reply is already in `res` and the handler must just return. An
    // optional field that trims to nothing comes back as an empty string instead.
    auto v = http::text_field(body, name, res, required);
    if (!v)
        return std::nullopt;
    std::string t = trim(*v);
    // Tested after trimming, so a required value made of blanks alone is refused too.
    if (required && t.empty()) {
        http::reply_error(res, 422, std::string("The field \"") + name + "\" is required.");
        return std::nullopt;
    }
    if (has_crlf(t) || t.size() > 4096) {
        http::reply_error(res, 422, std::string("The field \"") + name + "\" is not a valid id.");
        return std::nullopt;
    }
    return t;
}

} // namespace

void install_calendar_routes(const AppContext& ctx) {
    auto& s = ctx.server();
    // The handlers' captures keep this object alive after the function returns. Sharing it lets a
    // token fetched for a list serve a following import.
    auto cals = std::make_shared<Calendars>(ctx);
    // The prefix must stay the first capture group, because the account lambda reads it as
    // matches[1].
    const std::string P = "/api/(gmail|graph|apple|imap)/calendar";

    // The account of the bearer, when this prefix reaches its calendar.
    auto account = [ctx](const Request& req, Response& res) -> std::optional<store::StoredAccount> {
        auto acc = ctx.authed(req, res);
        if (!acc)
            return std::nullopt;
        // For example, a Gmail account calling the "graph" prefix stops here, before any token is
        // requested.
        if (acc->config.provider != provider_of(req.matches[1])) {
            http::reply_error(res, 400, kWrongRoute);
            return std::nullopt;
        }
        return acc;
    };

    s.Get(P + "/list", [cals, account](const Request& req, Response& res) {
        auto acc = account(req, res);
        if (!acc)
            return;
        auto b = cals->backend(*acc);
        if (!b)
            return reply_calendar_error(res, b.error());
        const auto& st = cals->settings();
        auto list = b->kind == Backend::Kind::CalDav  ? cal::caldav_list(st, b->dav)
                    : b->kind == Backend::Kind::Google ? cal::google_list(st, b->token)
                                                       : cal::graph_list(st, b->token);
        if (!list)
            return reply_calendar_error(res, list.error());
        // Starts as an array so that an account with no calendars gets [] rather than null.
        json out = json::array();
        for (const auto& c : *list)
            out.push_back(calendar_json(c));
        http::reply_json(res, 200, {{"success", true}, {"calendars", out}});
    });

    s.Post(P + "/import", [ctx, cals, account](const Request& req, Response& res) {
        auto acc = account(req, res);
        if (!acc)
            return;
        auto body = http::json_body(req, res, ctx.small_body());
        if (!body)
            return;
        auto calendar_id = id_field(*body, "calendar_id", res, true);
        if (!calendar_id)
            return;
        // Read without id_field, since calendar text consists of lines and may be longer than an
        // id is allowed to be.
        auto ics = http::text_field(*body, "ics_text", res, true);
        if (!ics)
            return;
        auto inv = cal::read_invitation(*ics);
        if (!inv)
            return reply_calendar_error(res, inv.error());
        // Made only after the body and the invitation have been accepted, so bad input causes no
        // token refresh.
        auto b = cals->backend(*acc);
        if (!b)
            return reply_calendar_error(res, b.error());
        const auto& st = cals->settings();
        auto done = b->kind == Backend::Kind::CalDav ? cal::caldav_import(st, b->dav, *calendar_id, *inv)
                    : b->kind == Backend::Kind::Google
                        ? cal::google_import(st, b->token, *calendar_id, *inv)
                        : cal::graph_import(st, b->token, *calendar_id, *inv);
        if (!done)
            return reply_calendar_error(res, done.error());
        http::reply_json(res, 200,
                         {{"success", true},
                          {"event", {{"id", done->event_id}, {"ical_uid", done->ical_uid},
                                     {"calendar_id", *calendar_id}}},
                          {"event_id", done->event_id},
                          {"ical_uid", done->ical_uid},
                          {"calendar_id", *calendar_id},
                          {"created", done->created}});
    });

    s.Post(P + "/cancel", [ctx, cals, account](const Request& req, Response& res) {
        auto acc = account(req, res);
        if (!acc)
            return;
        auto body = http::json_body(req, res, ctx.small_body());
        if (!body)
            return;
        auto calendar_id = id_field(*body, "calendar_id", res, true);
        if (!calendar_id)
            return;
        auto event_id = id_field(*body, "event_id", res, false);
        if (!event_id)
            return;
        auto uid = http::text_field(*body, "ical_uid", res, false);
        if (!uid)
            return;
        const std::string ical_uid = trim(*uid);
        // Either name is enough, and both are handed on when given. The test uses trimmed values,
        // so blanks do not count as a name.
        if (event_id->empty() && ical_uid.empty())
            return http::reply_error(res, 422,
                                     "Name the event to remove by its event id or its calendar UID.");
        auto b = cals->backend(*acc);
        if (!b)
            return reply_calendar_error(res, b.error());
        const auto& st = cals->settings();
        auto done = b->kind == Backend::Kind::CalDav
                        ? cal::caldav_cancel(st, b->dav, *calendar_id, *event_id, ical_uid)
                    : b->kind == Backend::Kind::Google
                        ? cal::google_cancel(st, b->token, *calendar_id, *event_id, ical_uid)
                        : cal::graph_cancel(st, b->token, *calendar_id, *event_id, ical_uid);
        if (!done)
            return reply_calendar_error(res, done.error());
        // "event_id" comes from the result, while "ical_uid" repeats the request's trimmed value;
        // either is null when empty.
        http::reply_json(res, 200,
                         {{"success", true},
                          {"calendar_removed", done->removed},
                          {"event_id", done->event_id.empty() ? json(nullptr) : json(done->event_id)},
                          {"ical_uid", ical_uid.empty() ? json(nullptr) : json(ical_uid)},
                          {"calendar_id", *calendar_id}});
    });

    s.Post("/api/sidecar/auth/google-calendar/start", [ctx](const Request& req, Response& res) {
        auto acc = ctx.authed(req, res);
        if (!acc)
            return;
        // The body must parse, but its contents are not used: the account comes from the bearer
        // alone.
        if (!http::json_body(req, res, ctx.small_body()))
            return;
        if (acc->config.provider != "gmail")
            return http::reply_error(res, 400, "Google Calendar can only be linked for a Gmail mailbox.");
        if (acc->config.auth != mail::AccountConfig::Auth::XOAuth2)
            return http::reply_error(res, 400,
                                     "Google Calendar works with inboxes signed in with Google. "
                                     "Sign this inbox in with Google to use its calendar.");
        // Receives `res` and fills in the reply itself, so nothing is written after it.
        ctx.oauth().link_google_calendar(acc->session_id, acc->config.email, res);
    });
}

} // namespace sidecar::routes
