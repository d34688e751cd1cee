#pragma once
// What the route areas share: the App's helpers behind one handle, and small request helpers.
// Each area registers its routes in one function, called from App::install.
#include "sidecar/routes/app.hpp"
#include "sidecar/mail/send_journal.hpp"
#include "sidecar/routes/oauth_routes.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sidecar::routes {

inline constexpr const char* kCookie = "corvella_session";
inline constexpr const char* kExpired = "Your mail session has ended. Sign in again.";
inline constexpr const char* kGone = "That inbox is no longer signed in on this device.";
inline constexpr const char* kNotThisInbox = "This call needs that inbox's own session.";
inline constexpr const char* kNoMessage = "Message not found";
inline constexpr const char* kNoEngine = "The mail engine is not available in this build of Corvella.";

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
// A route that reads its body itself, as it arrives.
using BodyHandler = httplib::Server::HandlerWithContentReader;

std::string trim(const std::string& s);
bool has_crlf(const std::string& s);
std::string iso_time(long long t);

// A write of the store that did not happen: the real cause, and a full disk as such.
void reply_store_error(httplib::Response& res, const store::StoreError& e);
void reply_mail_error(httplib::Response& res, const mail::MailError& e, bool login = false);
std::string cookie_header(const std::string& value, bool clear);

bool query_flag(const httplib::Request& req, const char* name, bool fallback);
// max_results from the query; a value that is not a number is refused.
std::optional<int> query_size(const httplib::Request& req, httplib::Response& res, int fallback);
std::optional<std::string> query_text(const httplib::Request& req, const char* name);
nlohmann::json labels_json(const std::vector<mail::FolderInfo>& folders);

// A handle on the App for its routes; cheap to copy, so each route keeps its own. The App
// outlives every route, as its server does.
class AppContext {
  public:
    explicit AppContext(App& app) : app_(&app) {}

    httplib::Server& server() const { return app_->server_.raw(); }
    std::size_t small_body() const { return app_->server_.settings().body_limit; }
    std::size_t large_body() const { return app_->server_.settings().large_body_limit; }
    std::size_t attachment_limit_mb() const { return app_->server_.settings().attachment_limit_mb; }
    int port() const { return app_->server_.settings().port; }
    const AppSettings& settings() const { return app_->settings_; }
    store::Store& store() const { return *app_->store_; }
    OAuthSignIn& oauth() const { return *app_->oauth_; }
    mail::SendJournal& send_journal() const { return *app_->journal_; }
    analysis::Service& analysis() const { return *app_->analysis_; }
    // Null when this build has no mail engine.
    std::unique_ptr<mail::MailService> make_service(const mail::AccountConfig& config) const;

    // The account behind the bearer token, or a 401 written.
    std::optional<store::StoredAccount> authed(const httplib::Request& req, httplib::Response& res) const;
    // The account a call names by its session id, when the call carries that account's own
    // token (a background inbox gets one from the restore, with the device cookie); otherwise a
    // 401, 403 or 404 written. One inbox's token never acts for another.
    std::optional<store::StoredAccount> authed_for(const httplib::Request& req, httplib::Response& res,
                                                   const std::string& session_id) const;

    // Runs `fn(service)` on the account's engine, or writes a 503. No lock here: the service
    // serialises its own connection and answers Busy rather than hold a worker behind a silent
    // server, so one hung account never stalls the others or the routes without mail.
    template <class Fn> void with(const store::StoredAccount& acc, httplib::Response& res, Fn&& fn) const {
        auto e = app_->engine(acc);
        if (!e) return http::reply_error(res, 503, kNoEngine);
        file_waiting_copies(acc, *e->service);
        fn(*e->service);
    }

    // The account as the send journal names it.
    static std::string journal_account(const store::StoredAccount& acc);
    // Copies of sent messages the server did not take before, put in Sent now that the
    // account's server is called again; what still fails waits for the next call.
    void file_waiting_copies(const store::StoredAccount& acc, mail::MailService& svc) const;

    // The engine of a session that has just signed in, in place of any it had.
    std::shared_ptr<App::Engine> keep_engine(const std::string& session_id,
                                             std::unique_ptr<mail::MailService> service) const;
    // Every engine goes, as the accounts did.
    void drop_all_engines() const;

    // A first page of `folder` with the account's marks; `failed`, when given, gets why the
    // listing failed.
    static nlohmann::json snapshot(mail::MailService& svc, const store::StoredAccount& acc, const std::string& folder,
                                   int size, bool profile, bool labels, mail::MailError* failed = nullptr);
    // Mailbox snapshot as the query of bootstrap/switch/mailbox asks for it.
    nlohmann::json snapshot_for(const httplib::Request& req, const store::StoredAccount& acc, bool wanted,
                                mail::MailError* failed = nullptr) const;
    static nlohmann::json session_reply(const store::StoredAccount& acc, const std::string& token,
                                        nlohmann::json mailbox);
    // Keeps the device cookie, minting one when the request has no valid one.
    store::StoreResult<void> ensure_cookie(const httplib::Request& req, httplib::Response& res) const;
    // False when there was no such account; a failed write leaves the account signed in.
    store::StoreResult<bool> forget(const std::string& session_id) const;

    // The mailbox's work, shared by the neutral and the provider-prefixed routes.
    void list_for(const store::StoredAccount& acc, const httplib::Request& req, httplib::Response& res,
                  std::optional<std::string> folder, bool search) const;
    void neutral_list(const store::StoredAccount& acc, const httplib::Request& req, httplib::Response& res) const;
    void open_message(const httplib::Request& req, httplib::Response& res, const std::string& id) const;
    void remove_message(const httplib::Request& req, httplib::Response& res, const std::string& id) const;
    void act_on_message(const httplib::Request& req, httplib::Response& res, const std::string& action) const;
    BodyHandler compose_route(bool draft) const;

  private:
    App* app_;
};

// One per area, each in its own file.
void install_auth_routes(const AppContext& ctx);
// The browser sign-in's callback and poll; answers what the login call and the engines use.
std::shared_ptr<OAuthSignIn> install_oauth_routes(const AppContext& ctx);
// The mail service of a stored XOAUTH2 account.
std::unique_ptr<mail::MailService> oauth_engine(const AppContext& ctx, const mail::AccountConfig& account);
void install_mailbox_routes(const AppContext& ctx);
void install_provider_mail_routes(const AppContext& ctx);
void install_attachment_routes(const AppContext& ctx);
void install_contacts_routes(const AppContext& ctx);
void install_calendar_routes(const AppContext& ctx);
// The bridge to Corvella's account service, for inboxes that prove their address.
void install_account_routes(const AppContext& ctx);
void install_analysis_routes(const AppContext& ctx);
// The inbox as the analysis cache names it ("other:ann@example.org").
std::string analysis_owner(const store::StoredAccount& account);
// The correspondents of an account signed out, or of every account when none is named. False
// when they could not be removed (the prune at start and on each contacts call still will).
bool forget_correspondents(const AppContext& ctx, const store::StoredAccount* account);

// Signing in again without a name keeps the one given before, for the engine made now too.
inline void keep_known_name(store::Store& store, mail::AccountConfig& account) {
    if (!account.name.empty()) return;
    for (const auto& known : store.accounts())
        if (known.config.provider == account.provider && known.config.email == account.email)
            account.name = known.config.name;
}

} // namespace sidecar::routes
