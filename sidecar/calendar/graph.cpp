/*
 * Does for Outlook calendars, through Microsoft Graph, what the Google code does for its own:
 * list, import and cancel. An event created here carries the invitation's UID in an extended
 * property, and ids_by_uid searches for that marker, so a second import becomes a PATCH and a
 * cancel can work from the UID alone. Replies go through a status check, a parse that does not
 * throw on bad JSON, and failure() for the user's sentence. Repeating invitations are turned away
 * before any request is sent.
 */
#include "sidecar/calendar/cloud.hpp"
#include "sidecar/calendar/web.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace sidecar::calendar {
namespace {

using json = nlohmann::json;
using Kind = CalendarError::Kind;

CalendarError unreachable() {
    return {Kind::Unreachable,
            "Corvella could not reach the Outlook calendar. Check your internet connection and "
            "try again.",
            {}};
}
CalendarError not_understood() {
    return {Kind::Unreachable,
            "The Outlook calendar answered in a way Corvella does not understand. Try again later.",
            {}};
}

// Empty when the body is not JSON or has no error object, so failure() can compare the result
// without checking first.
std::string error_code(const WebReply& r) {
    auto j = json::parse(r.body, nullptr, false);
    if (j.is_object() && j.value("error", json()).is_object())
        return j["error"].value("code", "");
    return {};
}

// The 403 that means missing consent is told apart by its error code or header and must be tested
// before the general 403, which blames the chosen calendar. The listing passes calendar_named as
// false, so its 404 falls through to not_understood().
CalendarError failure(const WebReply& r, bool calendar_named) {
    if (!r.reached)
        return unreachable();
    const std::string code = error_code(r);
    if (r.status == 401)
        return {Kind::BadCredentials,
                "Your Microsoft sign-in has ended. Sign in with Microsoft again.", {}};
    if (r.status == 403 && (code == "ErrorAccessDenied" || code == "Authorization_RequestDenied" ||
                            r.header("www-authenticate").find("insufficient_claims") !=
                                std::string::npos))
        return microsoft_scope_required();
    if (r.status == 404 && calendar_named)
        return {Kind::NotFound,
                "That calendar is not one of this inbox's calendars. Choose a calendar in Settings.",
                {}};
    if (r.status == 403)
        return {Kind::Refused,
                "The Outlook calendar did not let Corvella change this calendar. Choose another "
                "calendar in Settings.",
                {}};
    if (r.status == 400)
        return {Kind::Refused, "The Outlook calendar did not take this invitation as an event.", {}};
    return not_understood();
}

// Takes a whole URL rather than a path, because the link to a next page arrives complete from the
// server. Callers put graph_api_base in front themselves.
WebRequest call(const CalendarSettings&, const std::string& token, const std::string& method,
                const std::string& url) {
    WebRequest r;
    r.method = method;
    r.url = url;
    r.bearer = token;
    r.headers = {"Accept: application/json"};
    return r;
}

WebRequest json_call(const CalendarSettings& s, const std::string& token,
                     const std::string& method, const std::string& url, const json& body) {
    WebRequest r = call(s, token, method, url);
    r.headers.push_back("Content-Type: application/json");
    r.body = body.dump();
    r.has_body = true;
    return r;
}

// An OData string stands in single quotes, and a quote inside it is doubled: o'clock becomes
// 'o''clock'. Without that, a UID with a quote would end the literal early and break the filter.
// URL escaping comes afterwards, on the whole filter.
std::string odata_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

// A day as midnight of that day; any other time in its own zone, else in UTC.
json graph_time(const EventTime& t) {
    // Graph wants an all-day event to start and end at midnight in one zone. 2024-05-01 becomes
    // 2024-05-01T00:00:00 in UTC, and event_body sets isAllDay beside it.
    if (t.is_date)
        return {{"dateTime", t.date + "T00:00:00"}, {"timeZone", "UTC"}};
    if (!t.zone.empty())
        return {{"dateTime", t.local}, {"timeZone", t.zone}};
    // "2024-05-01T08:00:00Z" has 20 characters; the first 19 leave off the Z, since the zone goes
    // in a field of its own.
    if (!t.utc_text.empty())
        return {{"dateTime", t.utc_text.substr(0, 19)}, {"timeZone", "UTC"}};
    // A floating time, with neither zone nor UTC form, is read as UTC, as in the Google code.
    return {{"dateTime", t.local}, {"timeZone", "UTC"}};
}

// Attendees are left out on purpose: Outlook would mail each of them an invitation from this
// inbox as if it had organised the meeting.
json event_body(const Invitation& inv, bool with_marker) {
    // The subject gets a stand-by text, so an invitation without a summary still has a title in
    // the calendar. The all-day flag follows the start alone.
    json e = {{"subject", inv.summary.empty() ? std::string("Calendar event") : inv.summary},
              {"start", graph_time(inv.start)},
              {"end", graph_time(inv.end)},
              {"isAllDay", inv.start.is_date},
              {"responseRequested", false}};
    // The organizer goes into the text because the event will belong to this inbox and not to the
    // person who sent the invitation. The line follows the description after a blank line, or
    // stands alone when there is no description.
    std::string about = inv.description;
    if (!inv.organizer.email.empty()) {
        const std::string by = "Organizer: " + (inv.organizer.name.empty()
                                                    ? inv.organizer.email
                                                    : inv.organizer.name + " <" + inv.organizer.email + ">");
        about = about.empty() ? by : about + "\n\n" + by;
    }
    if (!about.empty())
        e["body"] = {{"contentType", "text"}, {"content", about}};
    if (!inv.location.empty())
        e["location"] = {{"displayName", inv.location}};
    // Only a create sends the marker and the transaction id. An update has already found its
    // event, and the transaction id serves to recognise a repeated create.
    if (with_marker) {
        e["singleValueExtendedProperties"] =
            json::array({{{"id", kGraphUidProperty}, {"value", inv.uid}}});
        // The same UID makes the same transaction id, so a retried create makes no second event.
        unsigned char d[16];
        // The hash brings a UID of any length down to 16 bytes, which are 32 hex digits plus the
        // closing zero, hence the 33 below. With the prefix the id has 41 characters. No key goes
        // in, so another run or another machine gets the same id for the same UID.
        crypto_generichash(d, sizeof d, reinterpret_cast<const unsigned char*>(inv.uid.data()),
                           inv.uid.size(), nullptr, 0);
        char hex[33];
        sodium_bin2hex(hex, sizeof hex, d, sizeof d);
        e["transactionId"] = std::string("corvella-") + hex;
    }
    return e;
}

// Events of this calendar carrying the UID: ours by the marker, others by their iCalUId.
CalResult<std::vector<std::string>> ids_by_uid(const CalendarSettings& s, const std::string& token,
                                               const std::string& calendar_id,
                                               const std::string& uid) {
    // Only the ids are asked for, since neither import nor cancel reads more of the event.
    const std::string base =
        s.graph_api_base + "/me/calendars/" + url_escape(calendar_id) + "/events?$select=id&$filter=";
    const std::string filters[] = {
        "singleValueExtendedProperties/Any(ep: ep/id eq " + odata_text(kGraphUidProperty) +
            " and ep/value eq " + odata_text(uid) + ")",
        "iCalUId eq " + odata_text(uid)};
    std::vector<std::string> out;
    // The marker is tried first and the iCalUId only when it finds nothing. Stopping at the first
    // hit saves a request and keeps an event that matches both filters from being listed twice. A
    // failed search returns its error, so import does not take it for an absent event and create a
    // second one.
    for (const auto& f : filters) {
        auto r = web_send(s, call(s, token, "GET", base + url_escape(f)));
        if (r.status != 200)
            return std::unexpected(failure(r, true));
        auto j = json::parse(r.body, nullptr, false);
        if (!j.is_object())
            return std::unexpected(not_understood());
        for (const auto& v : j.value("value", json::array()))
            if (v.is_object() && v.value("id", json()).is_string())
                out.push_back(v["id"]);
        if (!out.empty())
            break;
    }
    return out;
}

} // namespace

CalendarError microsoft_scope_required() {
    return {Kind::ScopeRequired,
            "Outlook calendar access was not granted for this inbox. Sign in with Microsoft "
            "again and allow calendar access.",
            kMicrosoftScopeCode};
}

CalResult<std::vector<Calendar>> graph_list(const CalendarSettings& s, const std::string& token) {
    std::vector<Calendar> out;
    std::string url = s.graph_api_base + "/me/calendars?$select=id,name,isDefaultCalendar,canEdit,hexColor";
    // The URL carries the loop: it starts as the first page, becomes the server's next link and is
    // empty after the last page. The count of 20 ends a chain of links that never stops.
    for (int n = 0; n < 20 && !url.empty(); ++n) {
        auto r = web_send(s, call(s, token, "GET", url));
        if (r.status != 200)
            return std::unexpected(failure(r, false));
        auto j = json::parse(r.body, nullptr, false);
        if (!j.is_object())
            return std::unexpected(not_understood());
        for (const auto& v : j.value("value", json::array())) {
            if (!v.is_object() || !v.value("id", json()).is_string())
                continue;
            Calendar c;
            c.id = v["id"];
            c.name = v.value("name", c.id);
            c.primary = v.value("isDefaultCalendar", false);
            c.can_edit = v.value("canEdit", true);
            c.color = v.value("hexColor", "");
            out.push_back(std::move(c));
        }
        // The next page only from the same service.
        url.clear();
        // call() puts the access token on whatever URL it is given, so a link to another origin is
        // not followed. The listing then ends normally with the calendars gathered so far.
        if (auto next = j.value("@odata.nextLink", json()); next.is_string() &&
            url_origin(next.get<std::string>()) == url_origin(s.graph_api_base))
            url = next.get<std::string>();
    }
    return out;
}

CalResult<Imported> graph_import(const CalendarSettings& s, const std::string& token,
                                 const std::string& calendar_id, const Invitation& inv) {
    // event_body has no field for the repetition, so without this check a weekly invitation would
    // be added as a single event and look complete.
    if (!inv.recurrence.empty())
        return std::unexpected(CalendarError{
            Kind::Invalid,
            "Corvella cannot add a repeating invitation to an Outlook calendar yet. Add it from "
            "Outlook itself.",
            {}});
    auto known = ids_by_uid(s, token, calendar_id, inv.uid);
    if (!known)
        return std::unexpected(known.error());
    WebReply r;
    // With several matches only the first is updated. An event id is enough for the PATCH, while
    // the POST has to name the calendar that gets the new event.
    if (!known->empty())
        r = web_send(s, json_call(s, token, "PATCH",
                                  s.graph_api_base + "/me/events/" + url_escape(known->front()),
                                  event_body(inv, false)));
    else
        r = web_send(s, json_call(s, token, "POST",
                                  s.graph_api_base + "/me/calendars/" + url_escape(calendar_id) +
                                      "/events",
                                  event_body(inv, true)));
    // An update answers 200 and a create 201.
    if (r.status != 200 && r.status != 201)
        return std::unexpected(failure(r, true));
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.value("id", json()).is_string())
        return std::unexpected(not_understood());
    // The UID returned is the invitation's, not one from the reply, because Graph gives events it
    // creates an iCalUId of its own. A later cancel by this UID finds the event through the
    // marker.
    return Imported{j["id"], inv.uid, known->empty()};
}

CalResult<Cancelled> graph_cancel(const CalendarSettings& s, const std::string& token,
                                  const std::string& calendar_id, const std::string& event_id,
                                  const std::string& ical_uid) {
    if (event_id.empty() && ical_uid.empty())
        return std::unexpected(CalendarError{
            Kind::Invalid, "Name the event to remove by its event id or its calendar UID.", {}});
    std::vector<std::string> ids;
    // Unlike the Google cancel, the UID is searched first and the event id is used only when that
    // finds nothing. If the UID finds two events, both are deleted and event_id names the second.
    if (!ical_uid.empty()) {
        auto found = ids_by_uid(s, token, calendar_id, ical_uid);
        if (!found)
            return std::unexpected(found.error());
        ids = *found;
    }
    if (ids.empty() && !event_id.empty())
        ids.push_back(event_id);
    Cancelled out;
    out.event_id = event_id;
    for (const auto& id : ids) {
        auto r = web_send(s, call(s, token, "DELETE", s.graph_api_base + "/me/calendars/" +
                                                          url_escape(calendar_id) + "/events/" +
                                                          url_escape(id)));
        // An event that has gone meanwhile is passed over; if none was deleted, removed stays
        // false and event_id is the caller's.
        if (r.status == 404)
            continue;
        if (r.status < 200 || r.status >= 300)
            return std::unexpected(failure(r, true));
        out.removed = true;
        out.event_id = id;
    }
    return out;
}

} // namespace sidecar::calendar
