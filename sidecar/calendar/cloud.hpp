#pragma once
// Google Calendar and Microsoft Graph calendars, each call with an access token of the inbox.
#include "sidecar/calendar/calendar.hpp"
#include "sidecar/calendar/ical.hpp"

#include <string>
#include <vector>

namespace sidecar::calendar {

inline constexpr const char* kGoogleScopeCode = "google_calendar_scope_required";
inline constexpr const char* kMicrosoftScopeCode = "microsoft_calendar_scope_required";
CalendarError google_scope_required();
CalendarError microsoft_scope_required();

CalResult<std::vector<Calendar>> google_list(const CalendarSettings& s, const std::string& token);
// events.import: the event keeps the invitation's iCalUID, so a second import updates it.
CalResult<Imported> google_import(const CalendarSettings& s, const std::string& token,
                                  const std::string& calendar_id, const Invitation& invitation);
CalResult<Cancelled> google_cancel(const CalendarSettings& s, const std::string& token,
                                   const std::string& calendar_id, const std::string& event_id,
                                   const std::string& ical_uid);

CalResult<std::vector<Calendar>> graph_list(const CalendarSettings& s, const std::string& token);
// An event made from the invitation's fields, marked with its UID so it is found again.
CalResult<Imported> graph_import(const CalendarSettings& s, const std::string& token,
                                 const std::string& calendar_id, const Invitation& invitation);
CalResult<Cancelled> graph_cancel(const CalendarSettings& s, const std::string& token,
                                  const std::string& calendar_id, const std::string& event_id,
                                  const std::string& ical_uid);

// The Graph extended property that carries the invitation's UID on the events we make.
inline constexpr const char* kGraphUidProperty =
    "String {6d1f3c52-8b0e-4d7a-9c41-2f5e7a9b3c10} Name CorvellaICalUid";

} // namespace sidecar::calendar
