// Reading an invitation with libical: what the calendars get of it, and the resource it becomes.
#include "sidecar/calendar/ical.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using sidecar::calendar::read_event;
using sidecar::calendar::read_invitation;

// Wraps `event_lines` in a one-event calendar. Every piece is pasted in as it stands, so each must
// bring its own CRLF line ends. An empty `head` leaves METHOD out, and `zones` lands before the
// event, where a VTIMEZONE belongs.
std::string invite(const std::string& event_lines, const std::string& head = "METHOD:REQUEST\r\n",
                   const std::string& zones = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + head + zones +
           "BEGIN:VEVENT\r\n" + event_lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A zone under a name that is not in the IANA table, so its offsets can only come from the rules
// written here: -05:00 from the first Sunday of November, -04:00 from the second Sunday of March.
// In 2026 those are 1 November and 8 March.
const std::string kNewYorkZone =
    "BEGIN:VTIMEZONE\r\nTZID:Eastern Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T020000\r\n"
    "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
    "RRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

TEST(ReadInvitation, KeepsZonesAndDatesAndReadsTheFields) {
    // Long enough that the DESCRIPTION has to be folded when the resource is written, which gives
    // the line length check at the end something to catch.
    const std::string long_text(300, 'x');
    auto inv = read_invitation(invite(
        "UID:abc\\,123@example.net\r\nDTSTAMP:20261020T120000Z\r\n"
        "DTSTART;TZID=America/New_York:20261102T100000\r\nDTEND;TZID=America/New_York:20261102T110000\r\n"
        "SUMMARY:Budget\\, review\r\nLOCATION:Room 4\r\nDESCRIPTION:" + long_text + "\r\n"
        "ORGANIZER;CN=Ann:MAILTO:Ann@Example.NET\r\nATTENDEE;PARTSTAT=NEEDS-ACTION;CN=Olive:mailto:olive@example.org\r\n"
        "SEQUENCE:2\r\n"));
    ASSERT_TRUE(inv) << inv.error().detail;
    EXPECT_EQ(inv->method, "REQUEST");
    EXPECT_EQ(inv->uid, "abc,123@example.net"); // read unescaped
    EXPECT_EQ(inv->summary, "Budget, review");
    // The address loses its MAILTO: scheme whatever its case, and is lowered, so the same person
    // compares equal however a client wrote it.
    EXPECT_EQ(inv->organizer.email, "ann@example.net");
    EXPECT_EQ(inv->organizer.name, "Ann");
    ASSERT_EQ(inv->attendees.size(), 1u);
    EXPECT_EQ(inv->attendees[0].partstat, "NEEDS-ACTION");
    EXPECT_EQ(inv->sequence, 2);
    EXPECT_EQ(inv->start.local, "2026-11-02T10:00:00");
    EXPECT_EQ(inv->start.zone, "America/New_York");
    EXPECT_EQ(inv->start.utc_text, "2026-11-02T15:00:00Z"); // after the DST change: -05:00
    EXPECT_EQ(inv->end.utc_text, "2026-11-02T16:00:00Z");

    const std::string& r = inv->resource_text;
    // METHOD belongs to the message that carries an invitation. CalDAV forbids it in a stored
    // calendar object, so the resource must drop it while `method` still reports it.
    EXPECT_EQ(r.find("METHOD:"), std::string::npos) << r;
    EXPECT_NE(r.find("DTSTART;TZID=America/New_York:20261102T100000"), std::string::npos) << r;
    // The zone the invitation only named is defined in the resource, under the same name.
    EXPECT_NE(r.find("BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("UID:abc\\,123@example.net\r\n"), std::string::npos) << r; // escaped once
    std::istringstream lines(r);
    // getline cuts at the LF, so the CR stays as the last character of each line. It is left out
    // of the count, because iCalendar limits a line to 75 bytes without its line end. The empty
    // check comes first since back() needs a character.
    for (std::string line; std::getline(lines, line);) {
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\r');
        EXPECT_LE(line.size() - 1, 75u) << line;
    }
}

TEST(ReadInvitation, AZoneOnlyTheInvitationDefinesAndWholeDays) {
    // The end is given only as a duration: 09:00 at -04:00 is 13:00Z, and thirty minutes later is
    // 13:30Z.
    auto zoned = read_invitation(invite("UID:z1\r\nDTSTART;TZID=Eastern Standard Time:20260310T090000\r\n"
                                        "DURATION:PT30M\r\n",
                                        "METHOD:REQUEST\r\n", kNewYorkZone));
    ASSERT_TRUE(zoned) << zoned.error().detail;
    EXPECT_EQ(zoned->start.zone, "");                        // not a name the providers know
    EXPECT_EQ(zoned->start.utc_text, "2026-03-10T13:00:00Z"); // its own rules: daylight time
    EXPECT_EQ(zoned->end.utc_text, "2026-03-10T13:30:00Z");
    EXPECT_NE(zoned->resource_text.find("TZID:Eastern Standard Time"), std::string::npos);

    // The empty head means no METHOD at all, which is still accepted as something to add.
    auto day = read_invitation(invite("UID:d1\r\nDTSTART;VALUE=DATE:20261224\r\n", ""));
    ASSERT_TRUE(day) << day.error().detail;
    EXPECT_TRUE(day->start.is_date);
    EXPECT_EQ(day->start.date, "2026-12-24");
    EXPECT_EQ(day->end.date, "2026-12-25"); // a date without an end lasts the day
    EXPECT_NE(day->resource_text.find("DTSTART;VALUE=DATE:20261224"), std::string::npos) << day->resource_text;
}

TEST(ReadInvitation, TheUidIsTheOneTheResourceKeeps) {
    // A control character in a UID is not written out: a calendar keeps the UID without it.
    auto inv = read_invitation(invite("UID:abc\r,123@example.net\r\nDTSTART:20261102T100000Z\r\n"));
    ASSERT_TRUE(inv) << inv.error().detail;
    // resource_uid reads the UID back out of the written text. If the two differed, an event
    // stored under one UID would be looked up under another.
    EXPECT_EQ(inv->uid, sidecar::calendar::resource_uid(inv->resource_text));
    // Reading the resource a second time must not change the UID again, so cleaning it is stable
    // after one pass.
    auto again = read_invitation(inv->resource_text);
    ASSERT_TRUE(again) << again.error().detail;
    EXPECT_EQ(again->uid, inv->uid);
    // The UID here is a single control character. Nothing is left of it once that is dropped, so
    // it counts as an event without a UID.
    EXPECT_FALSE(read_invitation(invite("UID:\r\r\nDTSTART:20261102T100000Z\r\n")));
}

TEST(ReadInvitation, RefusesWhatCannotBeAdded) {
    struct Case {
        // `words` is only a piece of the expected error detail, so the rest of the sentence may
        // change. Empty text, text that is no calendar and a calendar without an event share one
        // wording.
        std::string text, words;
    } cases[] = {
        {"", "could not be read"},
        {"not a calendar at all", "could not be read"},
        {"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n", "could not be read"},
        {invite("UID:c1\r\nDTSTART:20261102T100000Z\r\n", "METHOD:CANCEL\r\n"), "cancelled"},
        {invite("UID:c1\r\nDTSTART:20261102T100000Z\r\n", "METHOD:REPLY\r\n"), "not an invitation"},
        {invite("DTSTART:20261102T100000Z\r\n"), "no calendar UID"},
        {invite("UID:c1\r\nSUMMARY:x\r\n"), "no start time"},
    };
    for (const auto& c : cases) {
        auto r = read_invitation(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().detail.find(c.words), std::string::npos) << r.error().detail;
    }
}

// What the reader shows: a cancellation, an event without a UID and one with a floating time
// still read, with their times; nothing to read stays a refusal.
TEST(ReadEvent, ReadsWhatCannotBeAddedToo) {
    // The same kind of input that read_invitation turns down as cancelled. read_event passes the
    // method on and leaves the decision to its caller.
    auto cancelled = read_event(invite("UID:c1\r\nDTSTART;TZID=America/New_York:20260306T090000\r\n"
                                       "LOCATION:Room 4\r\n",
                                       "METHOD:CANCEL\r\n"));
    ASSERT_TRUE(cancelled) << cancelled.error().detail;
    EXPECT_EQ(cancelled->method, "CANCEL");
    EXPECT_EQ(cancelled->start.utc_text, "2026-03-06T14:00:00Z"); // still standard time: -05:00
    EXPECT_EQ(cancelled->location, "Room 4");
    // No resource is built on this path, so callers must not store what read_event returns.
    EXPECT_TRUE(cancelled->resource_text.empty());

    // No UID, no zone and no trailing Z: the wall clock time is known but not the instant, so
    // `utc_text` stays empty instead of assuming a zone.
    auto floating = read_event(invite("DTSTART:20260306T090000\r\n"));
    ASSERT_TRUE(floating) << floating.error().detail;
    EXPECT_EQ(floating->start.local, "2026-03-06T09:00:00");
    EXPECT_EQ(floating->start.utc_text, "");

    // A start time is the one field read_event still insists on.
    EXPECT_FALSE(read_event(invite("UID:c1\r\nSUMMARY:x\r\n")));
    EXPECT_FALSE(read_event("not a calendar at all"));
}

// 9:00 in New York on either side of both clock changes of 2026 (8 March, 1 November), from
// libical's own table and from the zone an invitation defines.
TEST(ReadEvent, NewYorkTimesBecomeTheirInstantAcrossTheClockChanges) {
    // Each local time is 9:00, so the expected hour shows the offset in force: 14:00Z under -05:00
    // and 13:00Z under -04:00.
    struct Case {
        const char* local;
        const char* utc;
    } cases[] = {{"20260307T090000", "2026-03-07T14:00:00Z"},
                 {"20260309T090000", "2026-03-09T13:00:00Z"},
                 {"20261031T090000", "2026-10-31T13:00:00Z"},
                 {"20261102T090000", "2026-11-02T14:00:00Z"}};
    for (const auto& c : cases) {
        auto named = read_event(invite(std::string("DTSTART;TZID=America/New_York:") + c.local + "\r\n"));
        // The TZID says standard time, yet the daylight rule inside the definition must still
        // apply on 9 March and 31 October.
        auto defined = read_event(invite(std::string("DTSTART;TZID=Eastern Standard Time:") + c.local + "\r\n",
                                         "METHOD:REQUEST\r\n", kNewYorkZone));
        ASSERT_TRUE(named && defined) << c.local;
        EXPECT_EQ(named->start.utc_text, c.utc) << c.local;
        EXPECT_EQ(defined->start.utc_text, c.utc) << c.local;
    }
}

} // namespace
