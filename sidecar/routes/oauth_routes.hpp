#pragma once
// Browser sign-in routes: the login call's answer for Google and Microsoft, the loopback
// callback the system browser comes back to, and the poll that hands out the session.
#include "sidecar/auth/oauth.hpp"
#include "sidecar/http/server.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sidecar::routes {

class OAuthSignIn {
  public:
    struct Hooks {
        std::function<int()> port; // the back end's own port, for the callback address
        // Proves the account against its mail servers and keeps it, unless `still_wanted` says
        // no by then; its session id, or a sentence for the user.
        std::function<std::expected<std::string, std::string>(
            const mail::AccountConfig& account, const auth::Grant& grant,
            const std::function<bool()>& still_wanted)>
            keep_account;
        // The session reply of a finished sign-in: token, cookie, mailbox.
        std::function<void(const httplib::Request&, httplib::Response&,
                           const std::string& session_id)>
            reply_session;
        // A calendar linked for an inbox already signed in: keeps the grant that now covers
        // it; a sentence for the user when it cannot.
        std::function<std::expected<void, std::string>(const std::string& session_id,
                                                       const std::string& address,
                                                       const auth::Grant& grant)>
            link_calendar;
    };

    OAuthSignIn(auth::OAuthSettings settings, Hooks hooks);

    static bool handles(const std::string& provider) {
        return provider == "gmail" || provider == "outlook" || provider == "outlook_graph";
    }
    // POST /sidecar/auth/login for such a provider: {success, auth_url, pending_token}, or 400
    // when this build has no client id for it.
    void login(const std::string& provider, httplib::Response& res);
    // POST /sidecar/auth/google-calendar/start for a Google inbox: the sign-in road again with
    // the calendar scope added, for that inbox's own address. {success, auth_url,
    // pending_token}; its poll answers {pending} and then {calendar_connected}.
    void link_google_calendar(const std::string& session_id, const std::string& address,
                              httplib::Response& res);
    // The callback and the poll.
    void install(httplib::Server& server);

    // The mail service of an XOAUTH2 account (`account.password` is its refresh token) around
    // the engine `inner` makes.
    std::unique_ptr<mail::MailService>
    service(const mail::AccountConfig& account, std::optional<auth::Grant> first,
            mail::MailServiceFactory inner,
            std::function<void(const std::string&)> keep_refresh_token) const;

    const auth::OAuthSettings& settings() const { return settings_; }

  private:
    void callback(const httplib::Request& req, httplib::Response& res);
    void poll(const httplib::Request& req, httplib::Response& res,
              const std::string& pending_token);
    void forget(httplib::Response& res, const std::string& pending_token);

    auth::OAuthSettings settings_;
    auth::PendingSignIns pending_{settings_};
    auth::TokenClient tokens_{settings_};
    Hooks hooks_;
};

} // namespace sidecar::routes
