/*
 * Finds an inbox's calendars on a CalDAV server and adds, updates or removes single events in
 * them. caldav_list first discovers the calendar home and then asks for the collections in it.
 * Import and cancel start from that same listing to confirm the calendar, look the event up by
 * UID, and then send a PUT or DELETE. XML queries go through dav_xml and parse_multistatus, while
 * the writes call web_send directly and judge the status themselves. No state is kept between
 * calls, so each operation repeats the discovery.
 */
#include "sidecar/calendar/caldav.hpp"

#include "sidecar/calendar/web.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sodium.h>

#include <map>
#include <memory>
#include <optional>

namespace sidecar::calendar {
namespace {

constexpr const char* kDav = "DAV:";
constexpr const char* kCalDav = "urn:ietf:params:xml:ns:caldav";
constexpr const char* kAppleIcal = "http://apple.com/ns/ical/";
// Three redirects make at most four requests. A fourth redirect is not followed and ends as an
// answer that was not understood.
constexpr int kMaxRedirects = 3;

using Kind = CalendarError::Kind;

CalendarError unreachable(const CalDavAccount& a) {
    return {Kind::Unreachable,
            "Corvella could not reach the " + a.word +
                " calendar. Check your internet connection and try again.",
            {}};
}
CalendarError not_understood(const CalDavAccount& a) {
    return {Kind::Unreachable,
            "The " + a.word +
                " calendar answered in a way Corvella does not understand. Try again later.",
            {}};
}
CalendarError bad_sign_in(const CalDavAccount& a) {
    return {Kind::BadCredentials,
            a.word + " did not accept this inbox's password for its calendar. Check the "
                     "app-specific password and sign in to this inbox again.",
            {}};
}

// Covers text content and double-quoted attributes; a single quote passes through unchanged.
std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Compares the namespace address, not the prefix, since each server picks its own prefixes. An
// element without a namespace never matches.
bool is(const xmlNode* n, const char* ns, const char* name) {
    return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
           xmlStrEqual(n->ns->href, BAD_CAST ns) && xmlStrEqual(n->name, BAD_CAST name);
}

// Looks at direct children only and returns the first match. A null parent gives null, which lets
// callers chain lookups without testing each step.
const xmlNode* child(const xmlNode* n, const char* ns, const char* name) {
    for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next)
        if (is(c, ns, name))
            return c;
    return nullptr;
}

// Joins the text of all descendants and trims both ends, so a missing node, an empty one and one
// with only blanks all give an empty string. With two blanks before "/cal/", b is 2 and the last
// kept index 6, so 6 - 2 + 1 = 5 characters are taken.
std::string text(const xmlNode* n) {
    if (!n)
        return {};
    // libxml2 returns a fresh copy that the caller must free, hence the copy into a std::string
    // first.
    xmlChar* t = xmlNodeGetContent(n);
    std::string out = t ? reinterpret_cast<const char*>(t) : "";
    xmlFree(t);
    auto b = out.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    return out.substr(b, out.find_last_not_of(" \t\r\n") - b + 1);
}

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// One <response> of a multistatus: its href and the properties a 200 propstat gave.
struct DavResponse {
    std::string href;
    // Borrowed from the document in Multistatus, so they must not be used after it is gone.
    std::vector<const xmlNode*> props; // children of <prop>
    const xmlNode* prop(const char* ns, const char* name) const {
        for (auto* p : props)
            if (is(p, ns, name))
                return p;
        return nullptr;
    }
};

// Owns the parsed tree together with the responses that point into it. Moving it is fine, because
// the nodes stay where they are on the heap.
struct Multistatus {
    std::unique_ptr<xmlDoc, DocFree> doc;
    std::vector<DavResponse> responses;
};

std::optional<Multistatus> parse_multistatus(const std::string& body) {
    Multistatus m;
    // No network, no entities from outside: the text is the server's and nothing more.
    m.doc.reset(xmlReadMemory(body.data(), static_cast<int>(body.size()), "reply.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    const xmlNode* root = m.doc ? xmlDocGetRootElement(m.doc.get()) : nullptr;
    // A body that did not parse leaves root null, which fails this test too, so both cases end as
    // nullopt.
    if (!is(root, kDav, "multistatus"))
        return std::nullopt;
    for (const xmlNode* r = root->children; r; r = r->next) {
        if (!is(r, kDav, "response"))
            continue;
        DavResponse out;
        out.href = text(child(r, kDav, "href"));
        for (const xmlNode* ps = r->children; ps; ps = ps->next) {
            if (!is(ps, kDav, "propstat"))
                continue;
            // A status reads like "HTTP/1.1 200 OK". Properties the server lists under 404 or 403
            // are skipped, so a null from prop() means not given, whatever the cause.
            if (text(child(ps, kDav, "status")).find(" 200") == std::string::npos)
                continue;
            for (const xmlNode* p = child(ps, kDav, "prop") ? child(ps, kDav, "prop")->children
                                                              : nullptr;
                 p; p = p->next)
                if (p->type == XML_ELEMENT_NODE)
                    out.props.push_back(p);
        }
        // Kept even when no propstat had a 200; each lookup on it then gives null.
        m.responses.push_back(std::move(out));
    }
    return m;
}

// Sets no body and no headers, which is enough for a DELETE; the other callers add theirs.
WebRequest dav_request(const CalDavAccount& a, const std::string& method, const std::string& url) {
    WebRequest r;
    r.method = method;
    r.url = url;
    r.user = a.username;
    r.password = a.password;
    return r;
}

struct Answered {
    WebReply reply;
    std::string url; // where it was answered, after any redirect
};

// A PROPFIND or REPORT; discovery may be sent on by a redirect, to an address the settings
// allow, a few times at most.
CalResult<Answered> dav_xml(const CalendarSettings& s, const CalDavAccount& a,
                            const std::string& method, std::string url, const std::string& depth,
                            const std::string& body, bool follow) {
    for (int hop = 0;; ++hop) {
        // Checked on each hop before the request is built, because the request carries the
        // account's password and a redirect may name any address.
        if (!url_allowed(s, url))
            return std::unexpected(unreachable(a));
        WebRequest r = dav_request(a, method, url);
        r.headers = {"Depth: " + depth, "Content-Type: application/xml; charset=utf-8",
                     "Accept: application/xml"};
        r.body = body;
        r.has_body = true;
        auto reply = web_send(s, r);
        if (!reply.reached)
            return std::unexpected(unreachable(a));
        if (reply.status == 401)
            return std::unexpected(bad_sign_in(a));
        const bool moved = reply.status == 301 || reply.status == 302 || reply.status == 307 ||
                           reply.status == 308;
        // The next request repeats the same method and body, also after a 301 or 302, since a
        // PROPFIND turned into a GET would not return properties. With follow false, a redirect
        // falls through to the 207 test and fails.
        if (moved && follow && hop < kMaxRedirects) {
            // The location may be relative, so it is resolved against the address that sent it.
            auto next = resolve_url(url, reply.header("location"));
            if (!next)
                return std::unexpected(not_understood(a));
            url = *next;
            continue;
        }
        if (reply.status != 207)
            return std::unexpected(not_understood(a));
        return Answered{std::move(reply), url};
    }
}

// The property names passed in must use the prefixes declared here: d, c and a. They are inserted
// as they are, without escaping.
std::string propfind(const std::string& props) {
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                       "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"") +
           kCalDav + "\" xmlns:a=\"" + kAppleIcal + "\"><d:prop>" + props + "</d:prop></d:propfind>";
}

// Gives nullopt when the property is absent, has no href or cannot be resolved. The base must be
// the address that answered, or a relative href would point to the wrong place after a redirect.
std::optional<std::string> href_in(const DavResponse& r, const char* ns, const char* name,
                                   const std::string& base) {
    const xmlNode* p = r.prop(ns, name);
    std::string h = text(child(p, kDav, "href"));
    if (h.empty())
        return std::nullopt;
    return resolve_url(base, h);
}

// Asks for the home and the principal in one request, as some servers name the home right away.
// Otherwise the principal's address is asked for the home in a second request.
CalResult<std::string> calendar_home(const CalendarSettings& s, const CalDavAccount& a) {
    auto first = dav_xml(s, a, "PROPFIND", a.base_url, "0",
                         propfind("<d:current-user-principal/><c:calendar-home-set/>"), true);
    if (!first)
        return std::unexpected(first.error());
    auto m = parse_multistatus(first->reply.body);
    if (!m)
        return std::unexpected(not_understood(a));
    std::optional<std::string> principal;
    for (const auto& r : m->responses) {
        // A home in any response wins at once, even if a principal was seen earlier; of several
        // principals the first is kept.
        if (auto home = href_in(r, kCalDav, "calendar-home-set", first->url))
            return *home;
        if (!principal)
            principal = href_in(r, kDav, "current-user-principal", first->url);
    }
    if (!principal)
        return std::unexpected(CalendarError{
            Kind::NotSetUp, "No calendar was found for this inbox on " + a.word + ".", {}});
    auto second =
        dav_xml(s, a, "PROPFIND", *principal, "0", propfind("<c:calendar-home-set/>"), true);
    if (!second)
        return std::unexpected(second.error());
    auto pm = parse_multistatus(second->reply.body);
    if (!pm)
        return std::unexpected(not_understood(a));
    for (const auto& r : pm->responses)
        if (auto home = href_in(r, kCalDav, "calendar-home-set", second->url))
            return *home;
    return std::unexpected(CalendarError{
        Kind::NotSetUp, "No calendar was found for this inbox on " + a.word + ".", {}});
}

// A set that is present but does not name VEVENT gives false, which drops calendars meant only for
// tasks, for example.
bool takes_events(const DavResponse& r) {
    const xmlNode* set = r.prop(kCalDav, "supported-calendar-component-set");
    if (!set)
        return true; // a server that does not say takes every kind
    for (const xmlNode* c = set->children; c; c = c->next)
        if (is(c, kCalDav, "comp")) {
            xmlChar* name = xmlGetProp(c, BAD_CAST "name");
            const bool event = name && xmlStrcasecmp(name, BAD_CAST "VEVENT") == 0;
            // Freed before the return below, as xmlGetProp hands over a copy.
            xmlFree(name);
            if (event)
                return true;
        }
    return false;
}

// A server that does not report privileges is taken to allow writing. Otherwise one of the four
// rights is enough, each sitting as a child inside its own privilege element.
bool writable(const DavResponse& r) {
    const xmlNode* set = r.prop(kDav, "current-user-privilege-set");
    if (!set)
        return true;
    for (const xmlNode* p = set->children; p; p = p->next)
        if (is(p, kDav, "privilege"))
            for (const xmlNode* g = p->children; g; g = g->next)
                if (is(g, kDav, "all") || is(g, kDav, "write") || is(g, kDav, "write-content") ||
                    is(g, kDav, "bind"))
                    return true;
    return false;
}

// "/cal/work/" gives "work": the trailing slashes go first, or the part after the last slash would
// be empty.
std::string last_segment(std::string path) {
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The slash matters in three places: ids compare equal with or without it, a resource name can be
// appended directly, and relative names resolve inside the calendar instead of replacing its last
// segment.
std::string with_slash(std::string url) {
    if (url.empty() || url.back() != '/')
        url += '/';
    return url;
}

// The calendar the id names, among the inbox's own: an id from elsewhere is never spoken to.
CalResult<Calendar> own_calendar(const CalendarSettings& s, const CalDavAccount& a,
                                 const std::string& calendar_id) {
    // Runs the whole discovery again. The calendar returned carries the id from the server's
    // listing, not the caller's spelling, and that id ends in a slash.
    auto list = caldav_list(s, a);
    if (!list)
        return std::unexpected(list.error());
    for (const auto& c : *list)
        if (with_slash(c.id) == with_slash(calendar_id))
            return c;
    return std::unexpected(CalendarError{Kind::NotFound,
                                         "That calendar is not one of this inbox's calendars. "
                                         "Choose a calendar in Settings.",
                                         {}});
}

// The etag is kept as the server sent it, quotes included, because If-Match needs it in that form.
// It is empty if the server gave none.
struct Found {
    std::string href, etag;
};

// The resource holding the event of this UID. The query's text-match also takes longer UIDs
// that hold this one, so each answer's own UID is compared.
CalResult<std::optional<Found>> find_by_uid(const CalendarSettings& s, const CalDavAccount& a,
                                            const std::string& calendar_url,
                                            const std::string& uid) {
    const std::string body =
        std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"") +
        kCalDav +
        "\"><d:prop><d:getetag/><c:calendar-data/></d:prop><c:filter>"
        "<c:comp-filter name=\"VCALENDAR\"><c:comp-filter name=\"VEVENT\">"
        "<c:prop-filter name=\"UID\"><c:text-match collation=\"i;octet\">" +
        xml_escape(uid) +
        "</c:text-match></c:prop-filter></c:comp-filter></c:comp-filter></c:filter>"
        "</c:calendar-query>";
    auto answered = dav_xml(s, a, "REPORT", calendar_url, "1", body, false);
    if (!answered)
        return std::unexpected(answered.error());
    auto m = parse_multistatus(answered->reply.body);
    if (!m)
        return std::unexpected(not_understood(a));
    for (const auto& r : m->responses) {
        if (resource_uid(text(r.prop(kCalDav, "calendar-data"))) != uid)
            continue;
        auto href = resolve_url(calendar_url, r.href);
        if (!href)
            continue;
        return std::optional<Found>(Found{*href, text(r.prop(kDav, "getetag"))});
    }
    return std::optional<Found>();
}

// "<uid>.ics", the UID percent-encoded; a very long one by its hash, as servers limit names.
std::string resource_name(const std::string& uid) {
    std::string escaped = url_escape(uid);
    // The limit applies to the escaped form: 70 characters that each become three, such as "%20",
    // make 210 and are hashed. The hashed name has 64 hex digits and ".ics", 68 characters in all.
    if (escaped.size() <= 200)
        return escaped + ".ics";
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(uid.data()), uid.size());
    // Two digits for each byte and one place for the closing zero that the std::string below
    // relies on.
    char hex[2 * sizeof d + 1];
    sodium_bin2hex(hex, sizeof hex, d, sizeof d);
    return std::string(hex) + ".ics";
}

// Expects a status that is neither a success nor one the caller handled itself, such as 401.
// Refused is used where the same request would likely fail again, Unreachable for the rest, such
// as a 500.
CalendarError write_refused(const CalDavAccount& a, long status) {
    if (status == 403 || status == 405)
        return {Kind::Refused,
                "The " + a.word + " calendar did not let Corvella change this calendar. Choose "
                                  "another calendar in Settings.",
                {}};
    if (status == 507 || status == 413)
        return {Kind::Refused, "The " + a.word + " calendar has no room for this event.", {}};
    if (status == 415 || status == 422 || status == 400 || status == 409)
        return {Kind::Refused,
                "The " + a.word + " calendar did not take this invitation as an event.", {}};
    return {Kind::Unreachable,
            "The " + a.word +
                " calendar answered in a way Corvella does not understand. Try again later.",
            {}};
}

} // namespace

CalResult<std::vector<Calendar>> caldav_list(const CalendarSettings& s, const CalDavAccount& a) {
    auto home = calendar_home(s, a);
    if (!home)
        return std::unexpected(home.error());
    // Depth 1 returns the home itself as well as its children; the home is normally dropped by the
    // resource type test below.
    auto answered = dav_xml(s, a, "PROPFIND", *home, "1",
                            propfind("<d:resourcetype/><d:displayname/>"
                                     "<c:supported-calendar-component-set/><a:calendar-color/>"
                                     "<d:current-user-privilege-set/>"),
                            false);
    if (!answered)
        return std::unexpected(answered.error());
    auto m = parse_multistatus(answered->reply.body);
    if (!m)
        return std::unexpected(not_understood(a));
    std::vector<Calendar> out;
    for (const auto& r : m->responses) {
        // A missing resourcetype gives null from prop(), which child() accepts, so such an entry
        // is skipped rather than failing the list.
        if (!child(r.prop(kDav, "resourcetype"), kCalDav, "calendar") || !takes_events(r))
            continue;
        auto id = resolve_url(*home, r.href);
        // One entry with an address outside the settings is left out, while the rest of the list
        // stands.
        if (!id || !url_allowed(s, *id))
            continue;
        Calendar c;
        // The slash is added here once, and import and cancel depend on it when they build or
        // check event addresses.
        c.id = with_slash(*id);
        c.name = text(r.prop(kDav, "displayname"));
        if (c.name.empty())
            c.name = last_segment(*id);
        c.color = text(r.prop(kAppleIcal, "calendar-color"));
        c.can_edit = writable(r);
        out.push_back(std::move(c));
    }
    // An empty list is a success: the home exists but holds no calendar for events.
    return out;
}

CalResult<Imported> caldav_import(const CalendarSettings& s, const CalDavAccount& a,
                                  const std::string& calendar_id, const Invitation& inv) {
    auto cal = own_calendar(s, a, calendar_id);
    if (!cal)
        return std::unexpected(cal.error());
    // Twice at most: a client that adds the same event meanwhile makes the first try fail.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Searched again on each attempt, since after a 412 the earlier href and etag are out of
        // date.
        auto found = find_by_uid(s, a, cal->id, inv.uid);
        if (!found)
            return std::unexpected(found.error());
        const bool update = found->has_value();
        // An existing event is written back to its own address, whatever its name. Using the
        // computed name instead could leave two resources with one UID.
        const std::string href =
            update ? (*found)->href : cal->id + resource_name(inv.uid);
        WebRequest r = dav_request(a, "PUT", href);
        r.headers = {"Content-Type: text/calendar; charset=utf-8"};
        // Creates only if nothing has that name yet. If another client adds the event after the
        // search, this gives 412, and the second attempt finds it and sends an update with its
        // etag. Without an etag the update is sent with no condition.
        if (!update)
            r.headers.push_back("If-None-Match: *");
        else if (!(*found)->etag.empty())
            r.headers.push_back("If-Match: " + (*found)->etag);
        r.body = inv.resource_text;
        r.has_body = true;
        auto reply = web_send(s, r);
        if (!reply.reached)
            return std::unexpected(unreachable(a));
        if (reply.status == 401)
            return std::unexpected(bad_sign_in(a));
        if (reply.status == 412)
            continue;
        if (reply.status < 200 || reply.status >= 300)
            return std::unexpected(write_refused(a, reply.status));
        // The last value is true for a new event and false for an update.
        return Imported{href, inv.uid, !update};
    }
    return std::unexpected(CalendarError{
        Kind::Refused, "The event changed in the " + a.word + " calendar meanwhile. Try again.", {}});
}

// The UID is tried first, and the event id is used only when no UID was given or no event has it.
// An event that is not there is no error and is reported with false.
CalResult<Cancelled> caldav_cancel(const CalendarSettings& s, const CalDavAccount& a,
                                   const std::string& calendar_id, const std::string& event_id,
                                   const std::string& ical_uid) {
    if (event_id.empty() && ical_uid.empty())
        return std::unexpected(CalendarError{
            Kind::Invalid, "Name the event to remove by its event id or its calendar UID.", {}});
    auto cal = own_calendar(s, a, calendar_id);
    if (!cal)
        return std::unexpected(cal.error());
    std::string href;
    if (!ical_uid.empty()) {
        auto found = find_by_uid(s, a, cal->id, ical_uid);
        if (!found)
            return std::unexpected(found.error());
        if (*found)
            href = (**found).href;
    }
    if (href.empty() && !event_id.empty()) {
        // Only a resource right inside this calendar.
        auto url = resolve_url(cal->id, event_id);
        // With the calendar at "/cal/work/", the id "a.ics" leaves the rest "a.ics" and is
        // accepted. "/cal/home/a.ics" lacks the prefix and leaves nothing, and "sub/a.ics" leaves
        // a slash; both are refused. An id that names the calendar itself also leaves nothing,
        // which matters because a DELETE there would remove the whole calendar.
        const std::string rest =
            url && url->rfind(cal->id, 0) == 0 ? url->substr(cal->id.size()) : std::string();
        if (rest.empty() || rest.find_first_of("/?#") != std::string::npos || rest == ".." ||
            rest == ".")
            return std::unexpected(CalendarError{
                Kind::Invalid, "That event id does not name an event of this calendar.", {}});
        href = *url;
    }
    // Reached with no href only when the UID was not found and no event id was given, so no DELETE
    // is sent.
    if (href.empty())
        return Cancelled{false, event_id};
    auto reply = web_send(s, dav_request(a, "DELETE", href));
    if (!reply.reached)
        return std::unexpected(unreachable(a));
    if (reply.status == 401)
        return std::unexpected(bad_sign_in(a));
    // The event went away between the search and the DELETE, or the event id named nothing. Either
    // way the wanted state is reached.
    if (reply.status == 404 || reply.status == 410)
        return Cancelled{false, href};
    if (reply.status < 200 || reply.status >= 300)
        return std::unexpected(write_refused(a, reply.status));
    return Cancelled{true, href};
}

} // namespace sidecar::calendar
