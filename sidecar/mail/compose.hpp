#pragma once
// Building outgoing messages as MIME text.
#include "sidecar/mail/mail_service.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace sidecar::mail {

struct ComposedMessage {
    std::string from;                    // "Name <addr>" or addr
    std::vector<std::string> recipients; // bare addresses of to, cc and bcc (for the envelope)
    std::string mime;                    // the whole message, CRLF line ends, no Bcc header
    std::string message_id;              // its Message-ID, in angle brackets
};

// The headers that thread a message under the one it answers, and a draft's note of that one.
struct Threading {
    std::string in_reply_to; // "<id>"
    std::string references;  // ids separated by blanks, the original's last
    std::string answers;     // drafts only: "reply <id>" or "forward <id>" (the app's id)
};

// A reply's threading from its original's headers as written: In-Reply-To its Message-ID,
// References the original's (else its In-Reply-To) and then its Message-ID, at most 20 ids
// (the first and the latest). Ids of an odd shape are left out; with no usable Message-ID
// nothing is threaded.
Threading reply_threading(std::string_view message_id, std::string_view references,
                          std::string_view in_reply_to);
// The same headers kept as a saved draft wrote them, checked the same way.
Threading kept_threading(std::string_view in_reply_to, std::string_view references);

// Fails with Kind::Invalid for CR/LF in a header field, an address that does not
// parse, no recipient, or an attachment that is not valid base64 (when decoded by the caller).
MailResult<ComposedMessage> compose_message(const std::string& from, const OutgoingMessage& message,
                                            const Threading& threading = {});

// Parses "A <a@x>, \"B, C\" <b@y>, c@z" into bare addresses.
MailResult<std::vector<std::string>> parse_address_list(const std::string& header);

} // namespace sidecar::mail
