// An invitation's iCalendar text, read as the calendars take it and answered as the reader
// sends the answer: an event that reads gives a calendar resource that reads back as the same
// event, and a reply attached to a message arrives as the same text, still a reply.
#include "fuzz.hpp"
#include "sidecar/calendar/ical.hpp"
#include "sidecar/mail/compose.hpp"
#include "sidecar/mail/mime_parse.hpp"

using namespace sidecar;

namespace {

void check_resource(const calendar::Invitation& inv) {
    const std::string& text = inv.resource_text;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find("\r\n", at);
        FUZZ_CHECK(end != std::string::npos && end - at <= 75);
        at = end + 2;
    }
    auto again = calendar::read_invitation(text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->uid == inv.uid && again->method.empty());
    FUZZ_CHECK(again->start.local == inv.start.local && again->start.date == inv.start.date);
    FUZZ_CHECK(calendar::resource_uid(text) == inv.uid);
}

void check_reply(std::string_view ics) {
    mail::OutgoingMessage reply;
    reply.to = "organizer@example.test";
    reply.subject = "Accepted";
    reply.body = "Accepted.";
    reply.attachments.push_back({"invite.ics", "text/calendar; method=REPLY; charset=UTF-8",
                                 std::string(ics)});
    auto composed = mail::compose_message("guest@example.test", reply);
    FUZZ_CHECK(composed.has_value());
    auto parsed = mail::parse_message(composed->mime);
    FUZZ_CHECK(parsed && parsed->invites.size() == 1);
    FUZZ_CHECK(parsed->invites[0].method == "REPLY");
    // iCalendar text holds no NUL; a part's text is read up to one.
    if (fuzz::valid_utf8(ics) && ics.find('\0') == std::string_view::npos)
        FUZZ_CHECK(parsed->invites[0].ics_text == ics);
}

} // namespace

FUZZ_ENTRY {
    const std::string_view ics = fuzz::bytes(data, size);
    if (auto inv = calendar::read_invitation(ics)) {
        check_resource(*inv);
        auto shown = calendar::read_event(ics);
        FUZZ_CHECK(shown && shown->start.local == inv->start.local);
    }
    (void)calendar::resource_uid(ics);
    check_reply(ics);
    return 0;
}
