/*
 * Builds the back end around one store and gives the routes their shared helpers for sign-in
 * checks, mail engines, mailbox snapshots and error replies. App::create opens the store before it
 * installs the routes, because installing already reads from it. A request's bearer token leads to
 * a session, the session to a stored account, and the account to a mail engine that is made on
 * first use and then reused. The engines sit in one map by session id, guarded by a mutex that is
 * held only for lookups and swaps, never while an engine is made or destroyed.
 */
#include "sidecar/routes/app.hpp"

#include "sidecar/routes/app_internal.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

namespace sidecar::routes {

using httplib::Request;
using httplib::Response;
using http::reply_error;
using http::reply_json;
using json = nlohmann::json;

namespace {

// Refused credentials are a 401 only during sign-in. Later they are a 502, because 401 is how
// authed tells the client that its own session has expired. Kinds not listed count as trouble on
// the mail server's side.
int status_for(const mail::MailError& e, bool login) {
    switch (e.kind) {
    case mail::MailError::Kind::BadCredentials: return login ? 401 : 502;
    case mail::MailError::Kind::NotFound: return 404;
    case mail::MailError::Kind::Invalid: return 422;
    case mail::MailError::Kind::Busy: return 503;
    default: return 502;
    }
}

// The match is exact and in lower case, so "Inbox" would be listed as a user folder.
bool system_folder(const std::string& id) {
    static const char* ids[] = {"inbox", "sent", "drafts", "spam", "archive", "trash", "starred", "unread"};
    return std::ranges::any_of(ids, [&](const char* s) { return id == s; });
}

} // namespace

// Only the ends are trimmed: in "  a b \n" the first kept character is at 2 and the last at 4,
// which gives the three characters "a b". The early return for blank text is needed, since substr
// throws when it starts at npos.
std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool has_crlf(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Takes seconds since the epoch and writes UTC, as the Z says. gmtime_r fills a local tm, so
// requests on different threads do not share one.
std::string iso_time(long long t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void reply_store_error(Response& res, const store::StoreError& e) {
    reply_error(res, e.kind == store::StoreError::Kind::DiskFull ? 507 : 500, e.message);
}

// An empty detail gets a general sentence, so the client always has something to show. The
// analysis routes read status and detail back out of this reply, so its shape matters to them too.
void reply_mail_error(Response& res, const mail::MailError& e, bool login) {
    std::string detail = e.detail.empty() ? "The mail server could not complete the request. Try again." : e.detail;
    reply_error(res, status_for(e, login), detail);
}

// Clearing sends the same name and path with Max-Age=0, since a browser replaces a cookie only
// when those match. Otherwise it lasts 365 days, given in seconds.
std::string cookie_header(const std::string& value, bool clear) {
    return std::string(kCookie) + "=" + (clear ? "" : value) + "; HttpOnly; SameSite=Strict; Path=/api; Max-Age=" +
           (clear ? "0" : "31536000");
}

// The fallback applies only when the parameter is absent. Present but empty, or with an unknown
// word, it is false even if the fallback is true; "TRUE" and "Yes" count as true.
bool query_flag(const Request& req, const char* name, bool fallback) {
    if (!req.has_param(name)) return fallback;
    auto v = req.get_param_value(name);
    std::ranges::transform(v, v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return v == "true" || v == "1" || v == "yes";
}

std::optional<int> query_size(const Request& req, Response& res, int fallback) {
    if (!req.has_param("max_results") || req.get_param_value("max_results").empty()) return fallback;
    const auto v = req.get_param_value("max_results");
    // At most six digits reach stoi, so it cannot overflow or throw. "999999" is then clamped to
    // 500 and "0" raised to 1, while "-5" is refused for its sign. An empty result means the 422
    // is already written.
    if (v.size() > 6 || !std::ranges::all_of(v, [](unsigned char c) { return std::isdigit(c); })) {
        reply_error(res, 422, "The field \"max_results\" must be a whole number.");
        return std::nullopt;
    }
    return std::clamp(std::stoi(v), 1, 500);
}

// A blank value counts as absent, so callers can put their default in with value_or.
std::optional<std::string> query_text(const Request& req, const char* name) {
    if (!req.has_param(name)) return std::nullopt;
    auto v = trim(req.get_param_value(name));
    if (v.empty()) return std::nullopt;
    return v;
}

json labels_json(const std::vector<mail::FolderInfo>& folders) {
    json out = json::array();
    for (const auto& f : folders) {
        json l = {{"id", f.id}, {"name", f.name}, {"type", system_folder(f.id) ? "system" : "user"}};
        // A count the mail service did not give is left out, so the client can tell "unknown" from
        // zero.
        if (f.total) l["messagesTotal"] = *f.total;
        if (f.unread) l["messagesUnread"] = *f.unread;
        out.push_back(std::move(l));
    }
    return out;
}

std::expected<std::unique_ptr<App>, std::string> App::create(http::Settings http, AppSettings settings,
                                                             mail::MailServiceFactory factory) {
    auto store = store::Store::open(settings.data_dir, {settings.store_keyring});
    if (!store) return std::unexpected(store.error());
    // A message's large body is read only for a live session; the store lives as long as the App.
    http.large_body_allowed = [kept = store->get()](std::string_view bearer) {
        return kept->session_for_token(std::string(bearer)).has_value();
    };
    // The hook above must be set before this line, which moves `http` away. Its raw pointer stays
    // good when the store is handed over on the next line: ownership moves, the Store object does
    // not.
    std::unique_ptr<App> app(new App(std::move(http), std::move(settings), std::move(factory)));
    app->store_ = std::move(*store);
    // Read from the App's own copy, since the `settings` parameter has been moved from.
    app->store_->set_token_idle(app->settings_.token_idle);
    app->install();
    return app;
}

App::App(http::Settings http, AppSettings settings, mail::MailServiceFactory factory)
    : server_(std::move(http)), settings_(std::move(settings)), factory_(std::move(factory)) {}

// Made outside the lock: opening an engine touches the disk (its cache, which may wait on
// another writer), and no other account should wait for that. Two calls that make one at the
// same moment keep the first; the other is let go of unused.
std::shared_ptr<App::Engine> App::engine(const store::StoredAccount& account) {
    {
        std::lock_guard lock(engines_mu_);
        if (auto it = engines_.find(account.session_id); it != engines_.end() && it->second) return it->second;
    }
    auto made = std::make_shared<Engine>();
    // Accounts signed in through the browser get their engine from the OAuth side and never from
    // the factory.
    if (account.config.auth == mail::AccountConfig::Auth::XOAuth2)
        made->service = oauth_engine(AppContext(*this), account.config);
    else
        made->service = factory_ ? factory_(account.config) : nullptr;
    // A failure is not remembered, so the next request for this account tries again.
    if (!made->service) return nullptr;
    std::lock_guard lock(engines_mu_);
    auto& slot = engines_[account.session_id];
    // Looked at again because another thread may have filled the slot between the two locks. The
    // loser's engine is destroyed after the lock is released, as `made` was declared before
    // `lock`.
    if (!slot) slot = std::move(made);
    return slot;
}

// An engine says goodbye to its server when it goes, which a silent server makes wait: it
// goes after the lock is released, so the other accounts never wait for it.
void App::drop_engine(const std::string& session_id) {
    std::shared_ptr<Engine> gone;
    {
        std::lock_guard lock(engines_mu_);
        if (auto it = engines_.find(session_id); it != engines_.end()) {
            // A request that is using the engine holds its own shared_ptr, so the engine lives
            // until that request is done with it.
            gone = std::move(it->second);
            engines_.erase(it);
        }
    }
}

// Every area's routes, registered here and nowhere else. The areas' paths do not overlap, so
// their order does not matter; within an area it does (the first matching pattern wins).
void App::install() {
    const AppContext ctx(*this);
    // Its results are kept in a table of the store's file, as the correspondents are.
    analysis_ = analysis::Service::open(settings_.analysis, store_->path());
    oauth_ = install_oauth_routes(ctx);
    install_auth_routes(ctx);
    install_mailbox_routes(ctx);
    install_provider_mail_routes(ctx);
    install_attachment_routes(ctx);
    install_contacts_routes(ctx);
    install_calendar_routes(ctx);
    // Needs the analysis service opened above: it calls the service while registering, not only
    // when a request comes in.
    install_analysis_routes(ctx);
}

// The engine made here is not in the map. The caller owns it and can hand it to keep_engine to
// have later requests use it.
std::unique_ptr<mail::MailService> AppContext::make_service(const mail::AccountConfig& config) const {
    return app_->factory_ ? app_->factory_(config) : nullptr;
}

std::optional<store::StoredAccount> AppContext::authed(const Request& req, Response& res) const {
    auto sid = store().session_for_token(http::bearer_token(req));
    std::optional<store::StoredAccount> acc;
    // A token without a session and a session without a stored account end the same way, with the
    // 401 below.
    if (sid) acc = store().account(*sid);
    if (!acc) reply_error(res, 401, kExpired);
    return acc;
}

// The order of the checks decides the answer: no live session gives 401, an unknown inbox 404, and
// an existing inbox other than the caller's own 403.
std::optional<store::StoredAccount> AppContext::authed_for(const Request& req, Response& res,
                                                          const std::string& session_id) const {
    const auto own = store().session_for_token(http::bearer_token(req));
    if (!own) {
        reply_error(res, 401, kExpired);
        return std::nullopt;
    }
    auto target = store().account(session_id);
    if (!target) {
        reply_error(res, 404, kGone);
        return std::nullopt;
    }
    if (*own != session_id) {
        reply_error(res, 403, kNotThisInbox);
        return std::nullopt;
    }
    return target;
}

std::shared_ptr<App::Engine> AppContext::keep_engine(const std::string& session_id,
                                                     std::unique_ptr<mail::MailService> service) const {
    auto e = std::make_shared<App::Engine>();
    e->service = std::move(service);
    std::shared_ptr<App::Engine> replaced; // let go of outside the lock, as in drop_engine
    {
        std::lock_guard lock(app_->engines_mu_);
        // For a session that had no engine, the index creates an empty slot and `replaced` stays
        // null.
        replaced = std::exchange(app_->engines_[session_id], e);
    }
    return e;
}

void AppContext::drop_all_engines() const {
    decltype(app_->engines_) gone; // let go of outside the lock, as in drop_engine
    {
        std::lock_guard lock(app_->engines_mu_);
        gone.swap(app_->engines_);
    }
}

json AppContext::snapshot(mail::MailService& svc, const store::StoredAccount& acc, const std::string& folder, int size,
                          bool profile, bool labels, mail::MailError* failed) {
    mail::ListRequest lr;
    // One account has no combined folder, so "all" is read as its inbox, and the messages are
    // marked with "inbox" as their source folder.
    lr.folder = folder == "all" ? "inbox" : folder;
    lr.max_results = size;
    auto page = svc.list(lr);
    // Only the message list is essential: without it the snapshot is null and the error goes to
    // `failed` if the caller passed one. A failed profile or folder query further down just leaves
    // null or an empty list.
    if (!page) {
        if (failed) *failed = page.error();
        return nullptr;
    }
    json messages = json::array();
    for (auto m : page->messages) {
        if (m.is_object()) {
            m["mailbox_account_id"] = acc.config.provider + ":" + acc.config.email;
            m["mailbox_account_email"] = acc.config.email;
            m["mailbox_account_provider"] = acc.config.provider;
            m["mailbox_source_folder"] = lr.folder;
        }
        messages.push_back(std::move(m));
    }
    json snap = {{"profile", nullptr}, {"labels", json::array()}, {"messages", messages},
                 {"nextPageToken", page->next_page_token ? json(*page->next_page_token) : json(nullptr)},
                 {"resultSizeEstimate", page->result_size_estimate}, {"pageSize", size},
                 {"cachedAt", std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count()}};
    if (profile)
        if (auto p = svc.profile()) snap["profile"] = *p;
    if (labels)
        if (auto f = svc.folders()) snap["labels"] = labels_json(*f);
    return snap;
}

json AppContext::snapshot_for(const Request& req, const store::StoredAccount& acc, bool wanted,
                              mail::MailError* failed) const {
    if (!wanted) return nullptr;
    // Held for the whole snapshot, so the engine stays alive even if the account is removed
    // meanwhile. Without an engine the result is null and `failed` is left untouched.
    auto e = app_->engine(acc);
    if (!e) return nullptr;
    // Stays at 25 for a size that is unusable, where query_size would answer 422. Up to three
    // digits are read: "999" becomes 500, but "1000" is too long and gives 25.
    int size = 25;
    if (auto v = req.get_param_value("max_results");
        !v.empty() && v.size() < 4 && std::ranges::all_of(v, [](unsigned char c) { return std::isdigit(c); }))
        size = std::clamp(std::stoi(v), 1, 500);
    std::string folder = query_text(req, "folder").value_or("inbox");
    return snapshot(*e->service, acc, folder, size, query_flag(req, "include_profile", true),
                    query_flag(req, "include_labels", true), failed);
}

json AppContext::session_reply(const store::StoredAccount& acc, const std::string& token, json mailbox) {
    return json{{"success", true}, {"authenticated", true}, {"token", token}, {"user_email", acc.config.email},
                {"provider", acc.config.provider}, {"session_id", acc.session_id}, {"mailbox", std::move(mailbox)}};
}

// A cookie that is still valid is kept and no header is sent. If issuing one fails, the error goes
// back to the caller and no reply is written here.
store::StoreResult<void> AppContext::ensure_cookie(const Request& req, Response& res) const {
    if (store().cookie_valid(http::cookie_value(req, kCookie))) return {};
    auto cookie = store().issue_cookie();
    if (!cookie) return std::unexpected(cookie.error());
    res.set_header("Set-Cookie", cookie_header(*cookie, false));
    return {};
}

store::StoreResult<bool> AppContext::forget(const std::string& sid) const {
    // Read before the removal, because the correspondents and analyses are looked up by the
    // account's details, which the store no longer has afterwards.
    const auto account = store().account(sid);
    auto removed = store().remove_account(sid);
    if (!removed) return removed;
    // Done after the store has let the account go, so a failed removal leaves its engine running.
    // The clean-up below is best effort: its errors do not turn a finished removal into a failure.
    app_->drop_engine(sid);
    if (*removed && account) {
        (void)forget_correspondents(*this, &*account);
        (void)analysis().forget(analysis_owner(*account));
    }
    // If the removed account was the active one, the first remaining account takes its place, or
    // none when the list is empty.
    if (!store().active_session()) {
        auto rest = store().accounts();
        if (auto r = store().set_active_session(rest.empty() ? std::nullopt : std::optional(rest.front().session_id)); !r)
            return std::unexpected(r.error());
    }
    return removed;
}

} // namespace sidecar::routes
