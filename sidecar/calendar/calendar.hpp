#pragma once
// Real calendars behind the calendar routes: CalDAV (iCloud), Google Calendar and Microsoft
// Graph, with the invitation read by libical. Failures are values with a sentence for the user.
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace sidecar::calendar {

struct CalendarError {
    enum class Kind {
        Invalid,        // the request or the invitation cannot be used
        BadCredentials, // the calendar server did not take the inbox's sign-in
        ScopeRequired,  // the provider's token does not allow calendar access
        NotFound,       // no such calendar of this inbox
        Unreachable,    // no answer, or not one we understand
        Refused,        // the server answered and did not do it
        NotSetUp,       // this build or account has no calendar for it
    } kind;
    std::string detail; // plain sentence; never a secret or a server's own words
    std::string code;   // a machine code for the front end (the detail then goes as an object)
};
template <class T> using CalResult = std::expected<T, CalendarError>;

struct Calendar {
    std::string id, name, color;
    bool primary = false, can_edit = true;
};

struct Imported {
    std::string event_id, ical_uid;
    bool created = false; // false: the calendar had it already and it was brought up to date
};

struct Cancelled {
    bool removed = false; // false: the calendar held no such event
    std::string event_id;
};

// Where the calendars are and what may be spoken to. Every base is a setting so tests point
// them at loopback.
struct CalendarSettings {
    std::string google_api_base = "https://www.googleapis.com/calendar/v3";
    std::string graph_api_base = "https://graph.microsoft.com/v1.0";
    std::string caldav_base_icloud = "https://caldav.icloud.com/";
    std::string caldav_base_apple = "https://caldav.icloud.com/";
    // Tests: plain http to loopback. Never anything off loopback.
    bool loopback_test_servers = false;
    std::string ca_file; // PEM trust anchors besides the system's
    long timeout_ms = 15000;
};

// The defaults, then CORVELLA_GOOGLE_CALENDAR_API_BASE, CORVELLA_GRAPH_API_BASE,
// CORVELLA_CALDAV_BASE_ICLOUD, CORVELLA_CALDAV_BASE_APPLE_MAIL,
// CORVELLA_CALENDAR_LOOPBACK_TEST_SERVERS=1, CORVELLA_CALENDAR_CA_FILE,
// CORVELLA_CALENDAR_TIMEOUT_MS.
CalendarSettings calendar_settings_from(const std::function<std::string(const char*)>& env);

} // namespace sidecar::calendar
