// A whole message as a server may deliver it: parsed, every text valid UTF-8, every part's
// index within the message, and each attachment's bytes the same however they are asked for.
#include "fuzz.hpp"
#include "sidecar/mail/mime_parse.hpp"

using namespace sidecar::mail;

FUZZ_ENTRY {
    const std::string_view raw = fuzz::bytes(data, size);
    auto parsed = parse_message(raw);
    FUZZ_CHECK(parsed.has_value());
    const ParsedMessage& m = *parsed;
    for (const std::string* s : {&m.subject, &m.from, &m.to, &m.cc, &m.bcc, &m.reply_to,
                                 &m.message_id, &m.date, &m.in_reply_to, &m.references,
                                 &m.answers, &m.body_text, &m.body_html, &m.timestamp})
        FUZZ_CHECK(fuzz::valid_utf8(*s));
    int last = -1;
    for (const auto& a : m.attachments) {
        FUZZ_CHECK(a.index > last && a.index < m.leaves);
        FUZZ_CHECK(fuzz::valid_utf8(a.filename));
        FUZZ_CHECK(!a.bytes);
        last = a.index;
    }
    if (m.attachments.empty())
        return 0;
    const ParsedAttachment& pick = m.attachments[size % m.attachments.size()];
    auto again = parse_message(raw, pick.index);
    FUZZ_CHECK(again && again->attachments.size() == m.attachments.size());
    const auto kept = part_bytes(raw, pick.index);
    FUZZ_CHECK(kept && kept->size() == pick.size);
    for (const auto& a : again->attachments)
        FUZZ_CHECK(a.index == pick.index ? a.bytes == kept : !a.bytes);
    return 0;
}
