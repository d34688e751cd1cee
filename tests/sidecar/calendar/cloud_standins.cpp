#include "cloud_standins.hpp"

#include <regex>
#include <sodium.h>

namespace sidecar::testing {
namespace {

using json = nlohmann::json;

// Undoes form and URL escaping: "a+b%2Fc" becomes "a b/c". A percent sign with fewer than two
// characters after it is copied as it stands, so "50%" survives unchanged.
std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+')
            out += ' ';
        else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            // Skips the two hex digits; the loop's own increment then passes the percent sign.
            i += 2;
        } else
            out += s[i];
    }
    return out;
}

// Splits a form body into decoded names and values. A repeated name keeps its last value, so
// "a=1&a=2" gives a = 2, and a name without '=' gets an empty value.
std::map<std::string, std::string> form(const std::string& body) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    // The bound includes size() so that an empty body still ends normally: find fails, the part is
    // empty, and i becomes size() + 1.
    while (i <= body.size()) {
        auto amp = body.find('&', i);
        if (amp == std::string::npos)
            amp = body.size();
        auto part = body.substr(i, amp - i);
        if (!part.empty()) {
            auto eq = part.find('=');
            // Decoding comes after the split, so an escaped & or = inside a value can't be taken
            // for a separator.
            out[decode(part.substr(0, eq))] = eq == std::string::npos ? "" : decode(part.substr(eq + 1));
        }
        i = amp + 1;
    }
    return out;
}

// Splits on spaces into a set, dropping empty pieces and repeats, so "b  a b" gives {a, b}. The
// sorted order also fixes the order in which scopes are joined again later.
std::set<std::string> words(const std::string& s) {
    std::set<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto e = s.find(' ', i);
        if (e == std::string::npos)
            e = s.size();
        if (e > i)
            out.insert(s.substr(i, e - i));
        i = e + 1;
    }
    return out;
}

std::string b64url(const std::string& in) {
    std::string out(sodium_base64_encoded_len(in.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // The length from sodium counts the terminating NUL, which must not stay in the string because
    // the result is joined with dots into a token.
    out.resize(std::strlen(out.c_str()));
    return out;
}

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=UTF-8");
}

// Google's documented answer to a token without the scope a method needs.
void google_insufficient(httplib::Response& res) {
    res.set_header("WWW-Authenticate",
                   "Bearer realm=\"https://accounts.google.com/\", error=\"insufficient_scope\", "
                   "scope=\"https://www.googleapis.com/auth/calendar\"");
    reply(res, 403,
          {{"error",
            {{"code", 403},
             {"message", "Request had insufficient authentication scopes."},
             {"errors", json::array({{{"message", "Insufficient Permission"}, {"domain", "global"},
                                      {"reason", "insufficientPermissions"}}})},
             {"status", "PERMISSION_DENIED"},
             {"details", json::array({{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                       {"reason", "ACCESS_TOKEN_SCOPE_INSUFFICIENT"},
                                       {"domain", "googleapis.com"}}})}}}});
}

// A Google event time: a date, or a dateTime with an offset or a timeZone.
bool google_time_ok(const json& t) {
    // value() throws on anything but an object, so this test has to come before the lookups below.
    if (!t.is_object())
        return false;
    // A date takes precedence: when it is present, dateTime isn't looked at. The patterns check
    // shape only, so "2024-99-99" passes.
    if (t.contains("date"))
        return t["date"].is_string() && std::regex_match(t["date"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d)"));
    if (!t.value("dateTime", json()).is_string())
        return false;
    const std::string dt = t["dateTime"];
    if (std::regex_match(dt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
        return true;
    // A local time such as "2024-05-01T10:00:00" names no instant by itself, so it counts only
    // together with a timeZone string.
    return std::regex_match(dt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")) &&
           t.value("timeZone", json()).is_string();
}

bool json_request(const httplib::Request& req) {
    // Compares only the start of the header, so "application/json; charset=utf-8" is accepted too.
    return req.get_header_value("Content-Type").rfind("application/json", 0) == 0;
}

} // namespace

CloudStandIns::CloudStandIns() {
    // Shared by both token routes; the flag selects Microsoft's handling of scopes on refresh.
    // Lookups with f[...] insert an empty string for a missing field, so absent and empty
    // parameters are treated alike.
    auto token_endpoint = [this](const httplib::Request& req, httplib::Response& res, bool microsoft) {
        auto f = form(req.body);
        std::lock_guard lock(mu_);
        // Logs the reason for the test to read and answers 400 with the OAuth error code. It
        // writes refusals_, so it may run only while mu_ is held.
        auto refuse = [&](const std::string& why, const std::string& error = "invalid_grant") {
            refusals_.push_back("token: " + why);
            reply(res, 400, {{"error", error}});
        };
        if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
            return refuse("not a form", "invalid_request");
        if (f["client_id"] != client_id || f["client_secret"] != client_secret)
            return refuse("client", "invalid_client");
        Token t;
        std::string new_refresh;
        if (f["grant_type"] == "refresh_token") {
            auto it = refresh_.find(f["refresh_token"]);
            if (it == refresh_.end())
                return refuse("refresh token");
            t = it->second;
            // Microsoft: a token for the scopes asked, all of which must have been consented.
            if (microsoft && !f["scope"].empty()) {
                auto asked = words(f["scope"]);
                // offline_access asks for a refresh token rather than access to a resource, so it
                // is left out of the consent check and out of the access token's scopes.
                asked.erase("offline_access");
                auto have = words(t.scopes);
                for (const auto& s : asked)
                    if (!have.count(s))
                        return refuse("consent missing for " + s); // AADSTS65001
                // Narrows the access token to what was asked. With consent for "A B" and a request
                // for "B offline_access", the access token carries just "B".
                t.scopes.clear();
                for (const auto& s : asked)
                    t.scopes += (t.scopes.empty() ? "" : " ") + s;
                new_refresh = "rt-" + std::to_string(++counter_);
                // The new refresh token gets the full stored consent, not the narrowed copy in t,
                // so a later refresh can still ask for the other scopes. The old refresh token
                // stays usable.
                refresh_[new_refresh] = it->second;
            }
        } else if (f["grant_type"] == "authorization_code") {
            auto it = codes_.find(f["code"]);
            if (it == codes_.end())
                return refuse("code");
            t = it->second;
            // A code works once; a second exchange finds nothing and is refused. The grant is
            // copied into t first because erasing invalidates the iterator.
            codes_.erase(it);
            new_refresh = "rt-" + std::to_string(++counter_);
            refresh_[new_refresh] = t;
        } else {
            return refuse("grant type", "unsupported_grant_type");
        }
        const std::string at = "at-" + std::to_string(++counter_);
        access_[at] = t;
        json out = {{"access_token", at}, {"token_type", "Bearer"}, {"expires_in", 3599}};
        if (scope_in_reply_)
            out["scope"] = t.scopes;
        // A Google refresh, or a Microsoft refresh without a scope, leaves this empty, and the
        // reply then has no refresh_token; the client must keep the one it has.
        if (!new_refresh.empty())
            out["refresh_token"] = new_refresh;
        // Only a code exchange yields an ID token; a refresh does not. Its last segment is a
        // constant, not a computed signature, so the claims can be read but signature verification
        // would fail.
        if (f["grant_type"] == "authorization_code") {
            json claims = {{"iss", base()}, {"aud", client_id}, {"sub", "sub-" + t.user}, {"email", t.user}};
            out["id_token"] = b64url(R"({"alg":"RS256"})") + "." + b64url(claims.dump()) + ".c2ln";
        }
        reply(res, 200, out);
    };
    // The handler copies token_endpoint because that lambda is a local of the constructor, while
    // the handler runs after the constructor has returned. The auth helpers below are captured by
    // copy for the same reason.
    server_.Post("/google/token", [token_endpoint](const httplib::Request& q, httplib::Response& r) {
        token_endpoint(q, r, false);
    });
    server_.Post("/microsoft/token", [token_endpoint](const httplib::Request& q, httplib::Response& r) {
        token_endpoint(q, r, true);
    });

    // Incremental consent: with include_granted_scopes the new grant keeps what the user
    // granted before.
    server_.Get("/google/authorize", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        // Recorded before validation, so last_authorize() shows the parameters of a refused
        // request as well. Clearing first keeps values from an earlier request out.
        last_authorize_.clear();
        for (const auto& [k, v] : req.params)
            last_authorize_[k] = v;
        if (req.get_param_value("client_id") != client_id || req.get_param_value("response_type") != "code" ||
            req.get_param_value("code_challenge_method") != "S256" || req.get_param_value("state").empty()) {
            res.status = 400;
            return;
        }
        std::string scopes = req.get_param_value("scope");
        if (req.get_param_value("include_granted_scopes") == "true")
            for (const auto& [rt, t] : refresh_)
                if (t.user == browser_user_)
                    scopes += " " + t.scopes;
        const std::string code = "code-" + std::to_string(++counter_);
        codes_[code] = {browser_user_, scopes};
        res.status = 302;
        // There is no consent page; the redirect comes at once. The redirect URI must not have a
        // query of its own, as the code is appended after a question mark.
        res.set_header("Location", req.get_param_value("redirect_uri") + "?code=" + code +
                                       "&state=" + req.get_param_value("state"));
    });

    // Google Calendar API v3.
    const std::string g = "/google/calendar/v3";
    // Answers the request itself when it returns false, so the caller must just return. It reads
    // access_ and writes refusals_ without locking, so each handler takes mu_ first.
    auto google_auth = [this](const httplib::Request& req, httplib::Response& res) -> bool {
        const Token* t = bearer(req);
        if (!t) {
            refusals_.push_back("google: no valid bearer");
            reply(res, 401, {{"error", {{"code", 401}, {"status", "UNAUTHENTICATED"}}}});
            return false;
        }
        // A known token without the scope gets 403, while a missing or unknown token gets 401, so
        // a client can tell lacking consent from a dead token.
        if (!has_scope(*t, kGoogleCalendarScope)) {
            refusals_.push_back("google: scope");
            google_insufficient(res);
            return false;
        }
        return true;
    };
    auto known_calendar = [](const std::string& id) { return id == "primary" || id == "team@group.calendar.google.com" || id == "olive@example.org"; };
    server_.Get(g + "/users/me/calendarList", [this, google_auth](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        if (!google_auth(req, res))
            return;
        // A fixed list with one owner, one writer and one reader entry, so a client's choice by
        // access role can be exercised.
        reply(res, 200,
              {{"kind", "calendar#calendarList"},
               {"items", json::array({{{"id", "olive@example.org"}, {"summary", "olive@example.org"}, {"primary", true}, {"accessRole", "owner"}},
                                      {{"id", "team@group.calendar.google.com"}, {"summary", "Team"}, {"accessRole", "writer"}},
                                      {{"id", "holidays"}, {"summary", "Holidays"}, {"accessRole", "reader"}}})}});
    });
    server_.Post(g + R"(/calendars/([^/]+)/events/import)", [this, google_auth, known_calendar](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        if (!google_auth(req, res))
            return;
        const std::string cal = decode(req.matches[1]);
        if (!known_calendar(cal))
            return reply(res, 404, {{"error", {{"code", 404}, {"message", "Not Found"}}}});
        // With exceptions turned off, malformed JSON gives a discarded value that is not an
        // object, so it ends in the 400 below.
        auto body = json::parse(req.body, nullptr, false);
        if (!json_request(req) || !body.is_object() || !body.value("iCalUID", json()).is_string() ||
            !google_time_ok(body.value("start", json())) || !google_time_ok(body.value("end", json()))) {
            refusals_.push_back("google: import body " + req.body);
            return reply(res, 400, {{"error", {{"code", 400}, {"message", "Missing or invalid field"}}}});
        }
        // Import is an upsert keyed on calendar and iCalUID: importing the same UID again replaces
        // the body and keeps the event's id, so no duplicate appears.
        for (auto& e : google_)
            if (e.calendar == cal && e.body["iCalUID"] == body["iCalUID"]) {
                e.body = body;
                // The new body replaced the old one entirely, id included, so the id has to be put
                // back.
                e.body["id"] = e.id;
                return reply(res, 200, e.body);
            }
        Event e{"ev" + std::to_string(++counter_), cal, body};
        e.body["id"] = e.id;
        google_.push_back(e);
        reply(res, 200, e.body);
    });
    server_.Get(g + R"(/calendars/([^/]+)/events)", [this, google_auth](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        if (!google_auth(req, res))
            return;
        const std::string cal = decode(req.matches[1]);
        json items = json::array();
        // Matches the UID exactly within the calendar named in the path. An unknown calendar gives
        // an empty list with status 200, not a 404.
        for (const auto& e : google_)
            if (e.calendar == cal && e.body.value("iCalUID", "") == req.get_param_value("iCalUID"))
                items.push_back(e.body);
        reply(res, 200, {{"items", items}});
    });
    server_.Delete(g + R"(/calendars/([^/]+)/events/([^/]+))", [this, google_auth](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        if (!google_auth(req, res))
            return;
        const std::string cal = decode(req.matches[1]), id = decode(req.matches[2]);
        // Both calendar and id must match, so the right id under another calendar removes nothing
        // and gives 404.
        auto n = std::erase_if(google_, [&](const Event& e) { return e.calendar == cal && e.id == id; });
        res.status = n ? 204 : 404;
    });

    // Microsoft Graph v1.0.
    const std::string m = "/graph/v1.0";
    // Follows the same contract as google_auth: mu_ is already held, and a false result means the
    // response has been filled in.
    auto graph_auth = [this](const httplib::Request& req, httplib::Response& res) -> bool {
        const Token* t = bearer(req);
        if (!t) {
            refusals_.push_back("graph: no valid bearer");
            reply(res, 401, {{"error", {{"code", "InvalidAuthenticationToken"}, {"message", "Access token is empty."}}}});
            return false;
        }
        if (!has_scope(*t, kGraphCalendarScope)) {
            refusals_.push_back("graph: scope");
            reply(res, 403, {{"error", {{"code", "ErrorAccessDenied"}, {"message", "Access is denied. Check credentials and try again."}}}});
            return false;
        }
        return true;
    };
    server_.Get(m + "/me/calendars", [this, graph_auth](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        if (!graph_auth(req, res))
            return;
        reply(res, 200, {{"value", json::array({{{"id", "AAMkCal1="}, {"name", "Calendar"}, {"isDefaultCalendar", true}, {"canEdit", true}},
                                                {{"id", "AAMkCal2="}, {"name", "Birthdays"}, {"isDefaultCalendar", false}, {"canEdit", false}}})}});
    });
    // Needs both fields, with optional fractional seconds. An offset is not accepted inside
    // dateTime: "2024-05-01T10:00:00.000" with a timeZone passes, but the same text ending in Z
    // fails.
    auto graph_time_ok = [](const json& t) {
        return t.is_object() && t.value("dateTime", json()).is_string() && t.value("timeZone", json()).is_string() &&
               std::regex_match(t["dateTime"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?)"));
    };
    server_.Post(m + R"(/me/calendars/([^/]+)/events)", [this, graph_auth, graph_time_ok](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        if (!graph_auth(req, res))
            return;
        const std::string cal = decode(req.matches[1]);
        if (cal != "AAMkCal1=" && cal != "AAMkCal2=")
            return reply(res, 404, {{"error", {{"code", "ErrorItemNotFound"}}}});
        auto body = json::parse(req.body, nullptr, false);
        if (!json_request(req) || !body.is_object() || !graph_time_ok(body.value("start", json())) ||
            !graph_time_ok(body.value("end", json()))) {
            refusals_.push_back("graph: event body " + req.body);
            return reply(res, 400, {{"error", {{"code", "ErrorInvalidRequest"}}}});
        }
        // Unlike the Google import, each post creates a new event, so sending the same body twice
        // leaves two. Any id or iCalUId sent by the client is overwritten.
        Event e{"AAMkEv" + std::to_string(++counter_) + "=", cal, body};
        e.body["id"] = e.id;
        // Uses counter_ without raising it again, so the id and the UID of one event end in the
        // same number: 7 gives "AAMkEv7=" and a UID ending in 7.
        e.body["iCalUId"] = "040000008200E00074C5B7101A82E008" + std::to_string(counter_);
        graph_.push_back(e);
        reply(res, 201, e.body);
    });
    server_.Get(m + R"(/me/calendars/([^/]+)/events)", [this, graph_auth](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        if (!graph_auth(req, res))
            return;
        // The filter is kept in a named string because the match results hold iterators into it.
        const std::string cal = decode(req.matches[1]), filter = req.get_param_value("$filter");
        std::smatch mt;
        json value = json::array();
        // Inside an OData string a quote is written twice, so the value group accepts pairs of
        // quotes and unq turns each pair back into one: O''Brien is compared as O'Brien.
        static const std::regex by_marker(R"(singleValueExtendedProperties/Any\(ep: ep/id eq '([^']+)' and ep/value eq '((?:[^']|'')*)'\))");
        static const std::regex by_uid(R"(iCalUId eq '((?:[^']|'')*)')");
        auto unq = [](std::string v) { return std::regex_replace(v, std::regex("''"), "'"); };
        for (const auto& e : graph_) {
            if (e.calendar != cal)
                continue;
            if (std::regex_match(filter, mt, by_marker)) {
                for (const auto& p : e.body.value("singleValueExtendedProperties", json::array()))
                    if (p.value("id", "") == mt[1].str() && p.value("value", "") == unq(mt[2].str()))
                        value.push_back({{"id", e.id}});
            } else if (std::regex_match(filter, mt, by_uid)) {
                if (e.body.value("iCalUId", "") == unq(mt[1].str()))
                    value.push_back({{"id", e.id}});
            } else {
                return reply(res, 400, {{"error", {{"code", "BadRequest"}, {"message", "Invalid filter clause"}}}});
            }
        }
        reply(res, 200, {{"value", value}});
    });
    server_.Patch(m + R"(/me/events/([^/]+))", [this, graph_auth](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        if (!graph_auth(req, res))
            return;
        auto body = json::parse(req.body, nullptr, false);
        for (auto& e : graph_)
            if (e.id == decode(req.matches[1]) && body.is_object()) {
                // Merges top-level fields only: those not sent keep their values, but a nested
                // object such as start is replaced as a whole. A null is stored as null rather
                // than removing the field.
                e.body.update(body);
                return reply(res, 200, e.body);
            }
        reply(res, 404, {{"error", {{"code", "ErrorItemNotFound"}}}});
    });
    server_.Delete(m + R"(/me/calendars/([^/]+)/events/([^/]+))", [this, graph_auth](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        if (!graph_auth(req, res))
            return;
        const std::string cal = decode(req.matches[1]), id = decode(req.matches[2]);
        auto n = std::erase_if(graph_, [&](const Event& e) { return e.calendar == cal && e.id == id; });
        if (n)
            res.status = 204;
        else
            reply(res, 404, {{"error", {{"code", "ErrorItemNotFound"}}}});
    });

    // Binding before the thread starts means port_ is set by the time the constructor returns. The
    // routes are all registered by then too, so the table isn't changed while requests are served.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

// The server must stop before the join, because the thread sits in listen_after_bind until then.
// The join must finish before the members go away, since handlers use them through this.
CloudStandIns::~CloudStandIns() {
    server_.stop();
    if (thread_.joinable())
        thread_.join();
}

// Compares whole words, so a longer scope that merely begins with the wanted one doesn't count.
bool CloudStandIns::has_scope(const Token& t, const std::string& scope) const { return words(t.scopes).count(scope) > 0; }

// Returns null for a missing header, another scheme or an unknown token. The caller must hold mu_
// and use the pointer only while holding it, since it points into access_.
const CloudStandIns::Token* CloudStandIns::bearer(const httplib::Request& req) {
    const auto h = req.get_header_value("Authorization");
    if (h.rfind("Bearer ", 0) != 0)
        return nullptr;
    // Seven is the length of "Bearer " with its space.
    auto it = access_.find(h.substr(7));
    return it == access_.end() ? nullptr : &it->second;
}

// Stores consent without a browser round trip and returns its refresh token. Either token endpoint
// accepts it, as both read refresh_.
std::string CloudStandIns::grant(const std::string& user, const std::string& scopes) {
    std::lock_guard lock(mu_);
    const std::string rt = "rt-" + std::to_string(++counter_);
    refresh_[rt] = {user, scopes};
    return rt;
}
// Chooses the user for later authorize requests; codes already issued keep the user they were made
// for.
void CloudStandIns::set_browser_user(const std::string& email) {
    std::lock_guard lock(mu_);
    browser_user_ = email;
}
// Controls whether token replies state the granted scopes, so a client can be tried with and
// without that field.
void CloudStandIns::set_scope_in_token_reply(bool on) {
    std::lock_guard lock(mu_);
    scope_in_reply_ = on;
}
// Returns a copy made under the lock, so the test can inspect it while requests go on; later
// changes don't show in it.
std::vector<CloudStandIns::Event> CloudStandIns::google_events() {
    std::lock_guard lock(mu_);
    return google_;
}
std::vector<CloudStandIns::Event> CloudStandIns::graph_events() {
    std::lock_guard lock(mu_);
    return graph_;
}
std::map<std::string, std::string> CloudStandIns::last_authorize() {
    std::lock_guard lock(mu_);
    return last_authorize_;
}
// Entries stay in the order they were logged and pile up over the object's life, so a test that
// checks one step should compare with the count before it.
std::vector<std::string> CloudStandIns::refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
}

} // namespace sidecar::testing
