#pragma once
// An invitation's iCalendar text read with libical: what the calendars need of its first event,
// and that event as a calendar object resource of its own.
#include "sidecar/calendar/calendar.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace sidecar::calendar {

struct EventTime {
    bool is_date = false;  // VALUE=DATE: a whole day
    bool utc = false;      // written with "Z"
    std::string date;      // YYYY-MM-DD
    std::string local;     // YYYY-MM-DDTHH:MM:SS, as written
    std::string tzid;      // the TZID parameter as written; empty for UTC, floating and dates
    std::string zone;      // a zone name the providers know (the TZID when it is one), else empty
    std::string utc_text;  // YYYY-MM-DDTHH:MM:SSZ for UTC and zoned times whose zone is known
};

struct Person {
    std::string email, name, partstat, role;
};

struct Invitation {
    std::string method; // upper case; empty when the text has none
    std::string uid, summary, description, location, status;
    int sequence = 0;
    EventTime start, end;
    Person organizer;
    std::vector<Person> attendees;
    std::vector<std::string> recurrence; // RRULE, RDATE, EXDATE lines, unfolded
    // VCALENDAR with the event (and its exceptions of the same UID) and the zones they name;
    // no METHOD; lines folded at 75 octets, CRLF.
    std::string resource_text;
};

// Reads and checks an invitation to add: one event with a UID and a start, and a METHOD of
// REQUEST or PUBLISH (or none).
CalResult<Invitation> read_invitation(std::string_view ics_text);

// The first event as written, whatever the method and with or without a UID (what the reader
// shows of an invitation, a cancellation or an update); no resource text.
CalResult<Invitation> read_event(std::string_view ics_text);

// The UID of the first event of a calendar object (a resource as a server keeps it); empty when
// it has none or does not parse.
std::string resource_uid(std::string_view ics_text);

} // namespace sidecar::calendar
