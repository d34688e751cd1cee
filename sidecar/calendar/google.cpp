/*
 * Lists an inbox's Google calendars, adds or updates an invitation in one of them and deletes
 * events again. Each of the three calls builds a WebRequest with call or json_call, sends it with
 * web_send, checks the status and only then parses the body; failure() turns an unwanted reply
 * into the CalendarError the user sees. ids_by_uid links import and cancel: it tells import
 * whether the event was there before, and gives cancel the ids when the caller has none that
 * works. Nothing is kept between calls, so the access token and settings are passed all the way
 * down.
 */
#include "sidecar/calendar/cloud.hpp"
#include "sidecar/calendar/web.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace sidecar::calendar {
namespace {

using json = nlohmann::json;
using Kind = CalendarError::Kind;

CalendarError unreachable() {
    return {Kind::Unreachable,
            "Corvella could not reach Google Calendar. Check your internet connection and try again.",
            {}};
}
CalendarError not_understood() {
    return {Kind::Unreachable,
            "Google Calendar answered in a way Corvella does not understand. Try again later.", {}};
}

// Google reports a missing scope in more than one form: in the WWW-Authenticate header, in the
// older "errors" list or in the newer "details" list, each list with its own reason word. Only a
// 403 is looked at, so a 401 stays a matter of signing in again.
bool scope_missing(const WebReply& r) {
    if (r.status != 403)
        return false;
    if (r.header("www-authenticate").find("insufficient_scope") != std::string::npos)
        return true;
    // The false makes a body that is not JSON come back as a discarded value in place of an
    // exception. is_object() is then false, so an HTML error page counts as no scope problem.
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.value("error", json()).is_object())
        return false;
    const json& e = j["error"];
    for (const auto& x : e.value("errors", json::array()))
        if (x.is_object() && x.value("reason", "") == "insufficientPermissions")
            return true;
    for (const auto& x : e.value("details", json::array()))
        if (x.is_object() && x.value("reason", "") == "ACCESS_TOKEN_SCOPE_INSUFFICIENT")
            return true;
    return false;
}

// The order matters. An unreached server has no status to judge, and the scope test must precede
// the general 403, or the user would be told to pick another calendar when access was never
// granted. calendar_named is false for the listing, where a 404 cannot mean a wrongly chosen
// calendar. What is left, such as a 500, ends as not_understood().
CalendarError failure(const WebReply& r, bool calendar_named) {
    if (!r.reached)
        return unreachable();
    if (scope_missing(r))
        return google_scope_required();
    if (r.status == 401)
        return {Kind::BadCredentials, "Your Google sign-in has ended. Sign in with Google again.", {}};
    if (r.status == 404 && calendar_named)
        return {Kind::NotFound,
                "That calendar is not one of this inbox's calendars. Choose a calendar in Settings.",
                {}};
    if (r.status == 403)
        return {Kind::Refused,
                "Google Calendar did not let Corvella change this calendar. Choose another "
                "calendar in Settings.",
                {}};
    if (r.status == 400)
        return {Kind::Refused, "Google Calendar did not take this invitation as an event.", {}};
    return not_understood();
}

// The path is joined to the base as it stands, so it starts with a slash and callers escape ids
// and query values before they pass them.
WebRequest call(const CalendarSettings& s, const std::string& token, const std::string& method,
                const std::string& path) {
    WebRequest r;
    r.method = method;
    r.url = s.google_api_base + path;
    r.bearer = token;
    r.headers = {"Accept: application/json"};
    return r;
}

WebRequest json_call(const CalendarSettings& s, const std::string& token,
                     const std::string& method, const std::string& path, const json& body) {
    WebRequest r = call(s, token, method, path);
    r.headers.push_back("Content-Type: application/json; charset=utf-8");
    r.body = body.dump();
    r.has_body = true;
    return r;
}

// Picks the most exact form the event allows. A day gives {"date": "2024-05-01"}; a time in a
// known zone gives the local time plus that zone's name; a time whose zone has no name Google
// knows gives the UTC text, ending in Z.
json google_time(const EventTime& t, bool recurring) {
    if (t.is_date)
        return {{"date", t.date}};
    if (!t.zone.empty())
        return {{"dateTime", t.local}, {"timeZone", t.zone}};
    json out;
    if (!t.utc_text.empty())
        out["dateTime"] = t.utc_text;
    else
        out = {{"dateTime", t.local}, {"timeZone", "UTC"}}; // floating: read as UTC
    if (recurring && !out.contains("timeZone"))
        out["timeZone"] = "UTC"; // a repeating event needs one
    return out;
}

// An empty or other PARTSTAT, such as DELEGATED, counts as not answered yet.
std::string response_status(const std::string& partstat) {
    if (partstat == "ACCEPTED") return "accepted";
    if (partstat == "DECLINED") return "declined";
    if (partstat == "TENTATIVE") return "tentative";
    return "needsAction";
}

json person(const Person& p) {
    json out = {{"email", p.email}};
    if (!p.name.empty())
        out["displayName"] = p.name;
    return out;
}

// Start, end, UID and sequence always go out; a text field goes out only when it has content. The
// iCalUID is what ids_by_uid searches for later, so it must be the invitation's own.
json event_body(const Invitation& inv) {
    const bool recurring = !inv.recurrence.empty();
    json e = {{"iCalUID", inv.uid},
              {"start", google_time(inv.start, recurring)},
              {"end", google_time(inv.end, recurring)},
              {"sequence", inv.sequence}};
    if (!inv.summary.empty()) e["summary"] = inv.summary;
    if (!inv.description.empty()) e["description"] = inv.description;
    if (!inv.location.empty()) e["location"] = inv.location;
    if (!inv.organizer.email.empty()) e["organizer"] = person(inv.organizer);
    if (!inv.attendees.empty()) {
        json list = json::array();
        for (const auto& a : inv.attendees) {
            json x = person(a);
            x["responseStatus"] = response_status(a.partstat);
            if (a.role == "OPT-PARTICIPANT") x["optional"] = true;
            list.push_back(std::move(x));
        }
        e["attendees"] = std::move(list);
    }
    // These are whole iCalendar lines such as "RRULE:FREQ=WEEKLY", the form Google takes, so they
    // need no conversion here.
    if (recurring) e["recurrence"] = inv.recurrence;
    // Any other status, CANCELLED among them, is left out of the body.
    if (inv.status == "TENTATIVE") e["status"] = "tentative";
    else if (inv.status == "CONFIRMED") e["status"] = "confirmed";
    return e;
}

// An empty list is a good answer and means that the calendar holds no such event; errors are kept
// for replies that could not be used. Entries marked cancelled are skipped, so an event deleted
// earlier counts as absent.
CalResult<std::vector<std::string>> ids_by_uid(const CalendarSettings& s, const std::string& token,
                                               const std::string& calendar_id,
                                               const std::string& uid) {
    auto r = web_send(s, call(s, token, "GET",
                              "/calendars/" + url_escape(calendar_id) +
                                  "/events?iCalUID=" + url_escape(uid) + "&showDeleted=false"));
    if (r.status != 200)
        return std::unexpected(failure(r, true));
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object())
        return std::unexpected(not_understood());
    std::vector<std::string> out;
    for (const auto& item : j.value("items", json::array()))
        if (item.is_object() && item.value("id", json()).is_string() &&
            item.value("status", "") != "cancelled")
            out.push_back(item["id"]);
    return out;
}

} // namespace

CalendarError google_scope_required() {
    return {Kind::ScopeRequired,
            "Google Calendar access was not granted for this inbox. Connect Google Calendar in "
            "Settings and try again.",
            kGoogleScopeCode};
}

CalResult<std::vector<Calendar>> google_list(const CalendarSettings& s, const std::string& token) {
    std::vector<Calendar> out;
    std::string page;
    // At most 20 pages of 250 entries, 5000 calendars, so a server that keeps handing out page
    // tokens cannot hold the loop forever. A failure on a later page drops the pages already read
    // and returns the error.
    for (int n = 0; n < 20; ++n) {
        auto r = web_send(s, call(s, token, "GET",
                                  "/users/me/calendarList?maxResults=250" +
                                      (page.empty() ? std::string() : "&pageToken=" + url_escape(page))));
        if (r.status != 200)
            return std::unexpected(failure(r, false));
        auto j = json::parse(r.body, nullptr, false);
        if (!j.is_object())
            return std::unexpected(not_understood());
        for (const auto& item : j.value("items", json::array())) {
            if (!item.is_object() || !item.value("id", json()).is_string())
                continue;
            Calendar c;
            c.id = item["id"];
            // The user's own name for the calendar comes first, then its general title, then the
            // id, so the name is not left blank when both are missing.
            c.name = item.value("summaryOverride", item.value("summary", c.id));
            c.color = item.value("backgroundColor", "");
            c.primary = item.value("primary", false);
            const std::string role = item.value("accessRole", "");
            // Reader roles and a missing role count as read-only.
            c.can_edit = role == "owner" || role == "writer";
            out.push_back(std::move(c));
        }
        if (!j.value("nextPageToken", json()).is_string())
            break;
        page = j["nextPageToken"];
    }
    return out;
}

CalResult<Imported> google_import(const CalendarSettings& s, const std::string& token,
                                  const std::string& calendar_id, const Invitation& inv) {
    // The lookup has to come before the write: the import succeeds alike for a new and a known
    // event, and afterwards the UID would be found in both cases. If the lookup fails, nothing has
    // been written.
    auto known = ids_by_uid(s, token, calendar_id, inv.uid);
    if (!known)
        return std::unexpected(known.error());
    auto r = web_send(s, json_call(s, token, "POST",
                                   "/calendars/" + url_escape(calendar_id) + "/events/import",
                                   event_body(inv)));
    if (r.status != 200)
        return std::unexpected(failure(r, true));
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.value("id", json()).is_string())
        return std::unexpected(not_understood());
    return Imported{j["id"], j.value("iCalUID", inv.uid), known->empty()};
}

CalResult<Cancelled> google_cancel(const CalendarSettings& s, const std::string& token,
                                   const std::string& calendar_id, const std::string& event_id,
                                   const std::string& ical_uid) {
    if (event_id.empty() && ical_uid.empty())
        return std::unexpected(CalendarError{
            Kind::Invalid, "Name the event to remove by its event id or its calendar UID.", {}});
    // A given event id is tried first and costs no search; the UID is looked up at once only when
    // there is no id.
    std::vector<std::string> ids;
    if (!event_id.empty())
        ids.push_back(event_id);
    else if (auto found = ids_by_uid(s, token, calendar_id, ical_uid); !found)
        return std::unexpected(found.error());
    else
        ids = *found;
    Cancelled out;
    for (const auto& id : ids) {
        auto r = web_send(s, call(s, token, "DELETE",
                                  "/calendars/" + url_escape(calendar_id) + "/events/" +
                                      url_escape(id)));
        // Already gone is what the caller wanted, so it is no error, but removed stays false. With
        // an id and a UID given, that sends the code on to one search by UID. The inner call gets
        // an empty id and so cannot recurse again.
        if (r.status == 404 || r.status == 410)
            continue;
        if (r.status < 200 || r.status >= 300)
            return std::unexpected(failure(r, true));
        out.removed = true;
        out.event_id = id;
    }
    // An id the calendar no longer knows, while the UID still finds the event.
    if (!out.removed && !event_id.empty() && !ical_uid.empty())
        return google_cancel(s, token, calendar_id, "", ical_uid);
    // When nothing was deleted, the answer names the id the caller gave; otherwise it holds the
    // last id deleted.
    if (out.event_id.empty())
        out.event_id = event_id;
    return out;
}

} // namespace sidecar::calendar
