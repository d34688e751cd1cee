#pragma once
// CalDAV (RFC 4791) with the inbox's own sign-in: the calendar home found through the
// current-user principal, its calendars, each event a resource of its own.
#include "sidecar/calendar/calendar.hpp"
#include "sidecar/calendar/ical.hpp"

#include <string>
#include <vector>

namespace sidecar::calendar {

struct CalDavAccount {
    std::string base_url; // where discovery starts
    std::string username, password;
    std::string word = "iCloud"; // the service as the user knows it
};

// Calendar ids are the collections' absolute URLs, event ids the resources'.
CalResult<std::vector<Calendar>> caldav_list(const CalendarSettings& s, const CalDavAccount& a);
// The event under its own resource (<uid>.ics); an event of the same UID already there, under
// whatever name, is brought up to date instead of added twice.
CalResult<Imported> caldav_import(const CalendarSettings& s, const CalDavAccount& a,
                                  const std::string& calendar_id, const Invitation& invitation);
// Removes the event found by its UID (a calendar-query on it), else the one the event id names.
CalResult<Cancelled> caldav_cancel(const CalendarSettings& s, const CalDavAccount& a,
                                   const std::string& calendar_id, const std::string& event_id,
                                   const std::string& ical_uid);

} // namespace sidecar::calendar
