#pragma once
// Reading a whole RFC 822 message (GMime): decoded headers, bodies, parts, invitations.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar::mail {

struct ParsedAttachment {
    std::string filename, mime_type, content_id;
    std::size_t size = 0; // decoded bytes
    int index = 0;        // position among the leaf parts, stable for one message
    bool is_inline = false;
    std::optional<std::string> bytes; // decoded, for the part parse_message was asked to keep
};

struct ParsedInvite {
    std::string ics_text, method, summary_hint;
};

struct ParsedMessage {
    std::string subject, from, to, cc, bcc, reply_to, message_id;
    // As written, unfolded: threading, and what a saved draft answers.
    std::string in_reply_to, references, answers;
    std::string date;      // Date header as sent
    std::string timestamp; // ISO 8601 UTC, empty when the date does not parse
    std::string body_text, body_html;
    std::vector<ParsedAttachment> attachments;
    std::vector<ParsedInvite> invites;
    int leaves = 0; // leaf parts walked: every index is below it
};

// GMime's one-time set-up; every user of GMime here goes through it, so two threads never
// run it at once.
void ensure_gmime();

// Never fails on mail a server delivered: a header block that does not parse gives what can
// be read, with the raw text as the body where nothing else can. Every text is valid UTF-8.
// `keep_bytes_of`: the attachment with this index also gets its decoded bytes.
std::expected<ParsedMessage, std::string> parse_message(std::string_view raw,
                                                        int keep_bytes_of = -1);

// The header a saved draft keeps what it answers in ("reply <id>" or "forward <id>").
inline constexpr const char* kAnswersHeader = "X-Corvella-Answers";

// Decoded bytes of leaf part `index` (as in ParsedAttachment::index); nullopt when absent.
std::optional<std::string> part_bytes(std::string_view raw, int index);

// A header's encoded-words decoded as RFC 2047 has it (each word alone, adjacent words of one
// charset joined, blanks between words dropped); a malformed word stays as written. The
// rest is read as `charset_hint` (see to_valid_utf8). Always valid UTF-8.
std::string decode_header_text(std::string_view text, std::string_view charset_hint = {});
// The same for an address list: a decoded name becomes a quoted string, so the list still
// parses as it was meant.
std::string decode_address_header(std::string_view text);
// A Date header as ISO 8601 UTC ("" when it does not parse).
std::string date_to_iso(std::string_view date_header);

// Bytes as valid UTF-8, whatever an old mailer put in a header or part: valid UTF-8 stays;
// otherwise the charset the message declares (`charset_hint`, may be empty), and where that
// fails each stray byte is read as Windows-1252, U+FFFD for the few it leaves undefined.
std::string to_valid_utf8(std::string_view bytes, std::string_view charset_hint = {});

} // namespace sidecar::mail
