#pragma once
// Loopback stand-ins for the calendar services on the internet, checking what the real ones
// require: Google's token endpoint, authorization and Calendar API, and Microsoft's token
// endpoint and Graph calendars. Tokens carry scopes; a call without the scope it needs gets
// the refusal the service documents.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sidecar::testing {

class CloudStandIns {
  public:
    CloudStandIns();
    ~CloudStandIns();
    CloudStandIns(const CloudStandIns&) = delete;
    CloudStandIns& operator=(const CloudStandIns&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string client_id = "calendar-test-client", client_secret = "stand-in-secret";
    static constexpr const char* kGoogleCalendarScope = "https://www.googleapis.com/auth/calendar";
    static constexpr const char* kGraphCalendarScope = "https://graph.microsoft.com/Calendars.ReadWrite";

    // A refresh token for `user` with these consented scopes (space separated).
    std::string grant(const std::string& user, const std::string& scopes);
    // The user the authorization page signs in.
    void set_browser_user(const std::string& email);
    // Off: the token endpoint does not say which scopes it granted (the API still checks).
    void set_scope_in_token_reply(bool on);

    struct Event {
        std::string id, calendar;
        nlohmann::json body;
    };
    std::vector<Event> google_events();
    std::vector<Event> graph_events();
    std::map<std::string, std::string> last_authorize(); // the query of the last authorization
    std::vector<std::string> refusals();                  // why a call was turned down

  private:
    struct Token {
        std::string user, scopes;
    };
    bool has_scope(const Token& t, const std::string& scope) const;
    const Token* bearer(const httplib::Request& req); // under mu_

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    int counter_ = 0;
    std::string browser_user_ = "olive@example.org";
    bool scope_in_reply_ = true;
    std::map<std::string, Token> refresh_, access_;
    std::map<std::string, Token> codes_;
    std::map<std::string, std::string> last_authorize_;
    std::vector<Event> google_, graph_;
    std::vector<std::string> refusals_;
};

} // namespace sidecar::testing
