/*
 * Turns iCalendar text into an Invitation with libical: parse, find the calendar, choose the main
 * event, read its fields. read_invitation is the strict way in, which checks method and UID and
 * also builds the text to be stored; read_event reads the fields under any method, and
 * resource_uid fetches just the UID. Each of these takes the lock and then calls ensure_ical
 * before it touches libical, and the helpers rely on that. Component pointers are borrowed from
 * the parsed tree and end with it, while the Invitation holds copies.
 */
#include "sidecar/calendar/ical.hpp"

#include <libical/ical.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

namespace sidecar::calendar {
namespace {

// libical keeps its built-in zones in shared tables: one caller at a time.
std::mutex& ical_mu() {
    // One thread cannot take this mutex twice, so code that already holds it calls first_uid and
    // not resource_uid, which would lock again.
    static std::mutex mu;
    return mu;
}

// With fatal errors off, libical reports bad input through return values and does not abort the
// process. The switch is global to the library, so once is enough.
void ensure_ical() {
    static std::once_flag once;
    std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

// Freeing a component frees everything below it, so only a root is wrapped in this; a child in a
// second Component would be freed twice.
struct ComponentFree {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

// For the libical calls ending in _r, which hand over memory the caller must free. Plain getters
// return text that still belongs to libical, and those go through text_or_empty. Null gives an
// empty string in both.
std::string owned(char* s) {
    std::string out = s ? s : "";
    std::free(s);
    return out;
}

std::string text_or_empty(const char* s) { return s ? s : ""; }

// Leading blanks go first so that the scheme, in any case, sits at the very start: " MAILTO:Ann "
// becomes "Ann". A value without the scheme is only trimmed.
std::string without_mailto(std::string v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.erase(0, 1);
    if (v.size() >= 7) {
        std::string head = v.substr(0, 7);
        for (auto& c : head)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == "mailto:")
            v.erase(0, 7);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.pop_back();
    return v;
}

CalendarError invalid(const std::string& why) { return {CalendarError::Kind::Invalid, why, {}}; }

constexpr const char* kUnreadable = "This invitation could not be read as a calendar event.";

// Text with several top-level components comes back under a wrapper, so the calendar may be the
// root or its child. Either way the pointer belongs to root and must not be freed.
icalcomponent* first_calendar(icalcomponent* root) {
    if (!root)
        return nullptr;
    if (icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT)
        return root;
    return icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT);
}

std::string tzid_of(icalproperty* p) {
    icalparameter* tz = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
    return tz ? text_or_empty(icalparameter_get_tzid(tz)) : std::string();
}

// A zone the invitation defines, else one libical knows by that name.
icaltimezone* find_zone(icalcomponent* cal, const std::string& tzid) {
    if (tzid.empty())
        return nullptr;
    if (auto* z = icalcomponent_get_timezone(cal, tzid.c_str()))
        return z;
    if (auto* z = icaltimezone_get_builtin_timezone(tzid.c_str()))
        return z;
    return icaltimezone_get_builtin_timezone_from_tzid(tzid.c_str());
}

// The name a provider knows: an Olson name as written, or the location of a zone the prefix
// of another program's TZID hides.
std::string known_zone(const std::string& tzid) {
    // An empty result is normal for a zone that only the invitation defines; the Google and Graph
    // code then sends the UTC time instead.
    if (tzid.empty())
        return {};
    if (icaltimezone_get_builtin_timezone(tzid.c_str()))
        return tzid;
    if (auto* z = icaltimezone_get_builtin_timezone_from_tzid(tzid.c_str()))
        return text_or_empty(icaltimezone_get_location(z));
    return {};
}

// For 10:00 on 2024-07-01 in Europe/Paris, local is 2024-07-01T10:00:00, zone is Europe/Paris and
// utc_text is 2024-07-01T08:00:00Z. A date fills only date and is_date. A floating time fills
// local and leaves zone and utc_text empty, which is how later code recognises it.
EventTime event_time(icalcomponent* cal, icaltimetype t, const std::string& tzid) {
    EventTime out;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
    out.date = buf;
    out.is_date = t.is_date != 0;
    if (out.is_date)
        return out;
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    out.local = buf;
    out.utc = icaltime_is_utc(t) != 0;
    icaltimetype u = t;
    bool have_utc = out.utc;
    if (!out.utc && !tzid.empty()) {
        out.tzid = tzid;
        out.zone = known_zone(tzid);
        if (icaltimezone* z = find_zone(cal, tzid)) {
            // Setting the zone only labels the time, and the conversion then moves the clock;
            // without the label there would be no offset to convert from. This works on the copy
            // u, so local keeps the time as written.
            icaltime_set_timezone(&u, z);
            u = icaltime_convert_to_zone(u, icaltimezone_get_utc_timezone());
            have_utc = true;
        }
    }
    if (have_utc) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", u.year, u.month, u.day,
                      u.hour, u.minute, u.second);
        out.utc_text = buf;
    }
    return out;
}

// The caller passes the value because organizer and attendee have different getters. The address
// is lower-cased while the name keeps its case. PARTSTAT and ROLE come out in libical's own
// spelling, such as ACCEPTED, which the Google code compares letter for letter.
Person person(icalproperty* p, const std::string& value) {
    Person out;
    out.email = without_mailto(value);
    for (auto& c : out.email)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER))
        out.name = text_or_empty(icalparameter_get_cn(cn));
    if (auto* ps = icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER))
        out.partstat = text_or_empty(icalparameter_enum_to_string(icalparameter_get_partstat(ps)));
    if (auto* r = icalproperty_get_first_parameter(p, ICAL_ROLE_PARAMETER))
        out.role = text_or_empty(icalparameter_enum_to_string(icalparameter_get_role(r)));
    return out;
}

// libical breaks long lines and starts the continuation with a blank. "RRULE:FREQ=WEEKLY;BY", a
// line break, a blank and "DAY=MO" become "RRULE:FREQ=WEEKLY;BYDAY=MO": the break and the one
// blank after it are dropped, and so is the break at the end.
std::string unfolded_line(icalproperty* p) {
    std::string s = owned(icalproperty_as_ical_string_r(p));
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r')
            continue;
        if (s[i] == '\n') {
            if (i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t'))
                ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

// Every TZID the event's properties name.
void collect_tzids(icalcomponent* ev, std::set<std::string>& out) {
    // All properties are looked at, not just start and end, because an exception date or a
    // recurrence id may name another zone.
    for (auto* p = icalcomponent_get_first_property(ev, ICAL_ANY_PROPERTY); p;
         p = icalcomponent_get_next_property(ev, ICAL_ANY_PROPERTY))
        if (auto t = tzid_of(p); !t.empty())
            out.insert(t);
}

// Gives the VTIMEZONE component itself, which build_resource can clone, where find_zone gives a
// zone for reckoning. Null means that the invitation names the zone without defining it.
icalcomponent* defined_zone(icalcomponent* cal, const std::string& tzid) {
    for (auto* z = icalcomponent_get_first_component(cal, ICAL_VTIMEZONE_COMPONENT); z;
         z = icalcomponent_get_next_component(cal, ICAL_VTIMEZONE_COMPONENT)) {
        auto* id = icalcomponent_get_first_property(z, ICAL_TZID_PROPERTY);
        if (id && tzid == text_or_empty(icalproperty_get_tzid(id)))
            return z;
    }
    return nullptr;
}

// The UID of the first event of a calendar object's text; empty when it has none or does not
// parse. The caller holds ical_mu().
std::string first_uid(const std::string& text) {
    Component root(icalparser_parse_string(text.c_str()));
    icalcomponent* cal = first_calendar(root.get());
    auto* ev = cal ? icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT) : nullptr;
    return ev ? text_or_empty(icalcomponent_get_uid(ev)) : std::string();
}

constexpr const char* kNoUid =
    "This invitation has no calendar UID, so it cannot be added to a calendar.";

// Builds a fresh calendar rather than trimming the received one. METHOD is left behind because a
// stored CalDAV resource must not have one. Every event with this UID is taken, so a series keeps
// its changed occurrences, and events with other UIDs stay out, since a resource holds a single
// UID.
std::string build_resource(icalcomponent* cal, const std::string& uid) {
    Component out(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
    icalcomponent_add_property(out.get(), icalproperty_new_version("2.0"));
    icalcomponent_add_property(out.get(), icalproperty_new_prodid("-//Corvella//Calendar//EN"));
    if (auto* cs = icalcomponent_get_first_property(cal, ICAL_CALSCALE_PROPERTY))
        icalcomponent_add_property(out.get(), icalproperty_new_clone(cs));
    std::vector<icalcomponent*> events;
    std::set<std::string> tzids;
    for (auto* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
        if (text_or_empty(icalcomponent_get_uid(ev)) != uid)
            continue;
        // Events are only gathered here, because the zones they name must all be known before the
        // zones are written ahead of them.
        events.push_back(ev);
        collect_tzids(ev, tzids);
    }
    // A zone the invitation names but does not define goes in from libical's own table, under
    // the name the event uses, so the server keeps the time zoned.
    for (const auto& tzid : tzids) {
        icalcomponent* z = defined_zone(cal, tzid);
        if (z) {
            icalcomponent_add_component(out.get(), icalcomponent_new_clone(z));
            continue;
        }
        icaltimezone* builtin = icaltimezone_get_builtin_timezone(tzid.c_str());
        if (!builtin)
            continue;
        // The built-in zone belongs to libical's shared table, so the name is changed on a clone;
        // changing the original would rename the zone for every later caller. The new name has to
        // match the event's TZID exactly, or the two would not belong together.
        icalcomponent* copy = icalcomponent_new_clone(icaltimezone_get_component(builtin));
        if (auto* id = icalcomponent_get_first_property(copy, ICAL_TZID_PROPERTY))
            icalproperty_set_tzid(id, tzid.c_str());
        icalcomponent_add_component(out.get(), copy);
    }
    // A component has one parent, and these still hang in the parsed tree, so the new calendar
    // gets clones.
    for (auto* ev : events)
        icalcomponent_add_component(out.get(), icalcomponent_new_clone(ev));
    // The parser leaves its complaints about bad lines in the tree as properties; they are taken
    // out before the text is written.
    icalcomponent_strip_errors(out.get());
    return owned(icalcomponent_as_ical_string_r(out.get()));
}

} // namespace

namespace {

// cal points into the tree that root owns. Moving a Parsed moves only the pointer to the tree, so
// cal stays valid as long as the Parsed that holds root lives.
struct Parsed {
    Component root;
    icalcomponent* cal = nullptr;
};

CalResult<Parsed> parse_calendar(std::string_view ics_text) {
    // Text that is empty or all blanks is refused before libical sees it.
    if (ics_text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return std::unexpected(invalid(kUnreadable));
    // The view need not end in a zero byte, which the parser's C string requires, hence the copy.
    const std::string text(ics_text);
    Parsed p{Component(icalparser_parse_string(text.c_str()))};
    p.cal = first_calendar(p.root.get());
    if (!p.cal)
        return std::unexpected(invalid(kUnreadable));
    return p;
}

// Upper-cased, so "request" passes the comparison with REQUEST; empty when the calendar names no
// method.
std::string method_of(icalcomponent* cal) {
    std::string method;
    if (auto* m = icalcomponent_get_first_property(cal, ICAL_METHOD_PROPERTY)) {
        method = owned(icalproperty_get_value_as_string_r(m));
        for (auto& c : method)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return method;
}

// The event itself rather than one of its exceptions, when both are there.
icalcomponent* main_event(icalcomponent* cal) {
    icalcomponent* ev = nullptr;
    for (auto* e = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); e;
         e = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
        // The first event is kept as a fallback. With an exception ahead of its series, the series
        // wins; with nothing but exceptions, the first of them is used.
        if (!ev)
            ev = e;
        if (!icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY)) {
            ev = e;
            break;
        }
    }
    return ev;
}

// The fields of one event; fails only when it has no start.
CalResult<void> read_fields(icalcomponent* cal, icalcomponent* ev, Invitation& inv) {
    inv.uid = text_or_empty(icalcomponent_get_uid(ev));
    icalproperty* dtstart = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
    icaltimetype start = dtstart ? icalproperty_get_dtstart(dtstart) : icaltime_null_time();
    // A missing, empty or impossible start is refused before anything is derived from it, since
    // the end may be reckoned from the start.
    if (!dtstart || icaltime_is_null_time(start) || !icaltime_is_valid_time(start))
        return std::unexpected(
            invalid("This invitation has no start time, so it cannot be added to a calendar."));
    const std::string start_tz = tzid_of(dtstart);
    inv.start = event_time(cal, start, start_tz);

    if (auto* dtend = icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY)) {
        icaltimetype end = icalproperty_get_dtend(dtend);
        inv.end = icaltime_is_null_time(end) ? inv.start : event_time(cal, end, tzid_of(dtend));
    } else {
        // DURATION, or a day for a date and no length for a time (RFC 5545 3.6.1).
        icaltimetype end = start;
        // With a start of 10:00, a duration of one hour ends at 11:00. The date 2024-05-01 alone
        // ends on 2024-05-02, because the end day is not part of the event. A time alone ends when
        // it starts.
        if (auto* d = icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY))
            end = icaltime_add(start, icalproperty_get_duration(d));
        else if (start.is_date)
            icaltime_adjust(&end, 1, 0, 0, 0);
        // A reckoned end has no TZID of its own and is read in the start's zone.
        inv.end = event_time(cal, end, start_tz);
    }

    inv.summary = text_or_empty(icalcomponent_get_summary(ev));
    inv.description = text_or_empty(icalcomponent_get_description(ev));
    inv.location = text_or_empty(icalcomponent_get_location(ev));
    inv.sequence = icalcomponent_get_sequence(ev);
    if (auto* st = icalcomponent_get_first_property(ev, ICAL_STATUS_PROPERTY))
        inv.status = owned(icalproperty_get_value_as_string_r(st));
    if (auto* o = icalcomponent_get_first_property(ev, ICAL_ORGANIZER_PROPERTY))
        inv.organizer = person(o, text_or_empty(icalproperty_get_organizer(o)));
    for (auto* a = icalcomponent_get_first_property(ev, ICAL_ATTENDEE_PROPERTY); a;
         a = icalcomponent_get_next_property(ev, ICAL_ATTENDEE_PROPERTY))
        if (auto p = person(a, text_or_empty(icalproperty_get_attendee(a))); !p.email.empty())
            inv.attendees.push_back(std::move(p));
    // One entry for each property, rules first, then added and then excluded dates. A list that is
    // not empty is what marks the event as repeating: Google gets the lines as they are, and the
    // Graph import refuses the invitation.
    for (auto kind : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY})
        for (auto* p = icalcomponent_get_first_property(ev, kind); p;
             p = icalcomponent_get_next_property(ev, kind))
            inv.recurrence.push_back(unfolded_line(p));
    return {};
}

} // namespace

CalResult<Invitation> read_invitation(std::string_view ics_text) {
    std::lock_guard lock(ical_mu());
    ensure_ical();
    auto parsed = parse_calendar(ics_text);
    if (!parsed)
        return std::unexpected(parsed.error());
    icalcomponent* cal = parsed->cal;

    Invitation inv;
    inv.method = method_of(cal);
    // A file without a method is accepted like a request. This test comes before the event is
    // looked for, so a cancellation gets its own sentence even when it holds no usable event.
    if (!inv.method.empty() && inv.method != "REQUEST" && inv.method != "PUBLISH")
        return std::unexpected(
            invalid(inv.method == "CANCEL"
                        ? "This invitation was cancelled by its organizer, so it cannot be added to a calendar."
                        : "This calendar item is not an invitation, so it cannot be added to a calendar."));

    icalcomponent* ev = main_event(cal);
    if (!ev)
        return std::unexpected(invalid(kUnreadable));
    if (text_or_empty(icalcomponent_get_uid(ev)).find_first_not_of(" \t") == std::string::npos)
        return std::unexpected(invalid(kNoUid));
    if (auto read = read_fields(cal, ev, inv); !read)
        return std::unexpected(read.error());
    // build_resource compares this UID with each event's, so it must still be the parsed spelling
    // here. Only afterwards is it replaced by the one read back from the finished text.
    inv.resource_text = build_resource(cal, inv.uid);
    // The UID as the resource spells it (libical writes no control character of a text), so
    // that the copy a calendar keeps is found again by it.
    inv.uid = first_uid(inv.resource_text);
    // Checked a second time because the rewritten UID can be blank where the parsed one was not,
    // for example when it consisted of control characters.
    if (inv.uid.find_first_not_of(" \t") == std::string::npos)
        return std::unexpected(invalid(kNoUid));
    return inv;
}

// Takes any method, cancellations included, and does not insist on a UID. resource_text is not
// filled, so the result serves for reading the event's fields and not for storing it.
CalResult<Invitation> read_event(std::string_view ics_text) {
    std::lock_guard lock(ical_mu());
    ensure_ical();
    auto parsed = parse_calendar(ics_text);
    if (!parsed)
        return std::unexpected(parsed.error());
    Invitation inv;
    inv.method = method_of(parsed->cal);
    icalcomponent* ev = main_event(parsed->cal);
    if (!ev)
        return std::unexpected(invalid(kUnreadable));
    if (auto read = read_fields(parsed->cal, ev, inv); !read)
        return std::unexpected(read.error());
    return inv;
}

// Reads a stored copy's UID through the same parser that gave read_invitation its final UID, so
// the two can be compared directly. Text that does not parse gives an empty string, not an error.
std::string resource_uid(std::string_view ics_text) {
    std::lock_guard lock(ical_mu());
    ensure_ical();
    return first_uid(std::string(ics_text));
}

} // namespace sidecar::calendar
