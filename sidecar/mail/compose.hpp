#pragma once
// Building outgoing messages as MIME text.
#include "sidecar/mail/mail_service.hpp"

#include <string>
#include <vector>

namespace sidecar::mail {

struct ComposedMessage {
    std::string from;                    // "Name <addr>" or addr
    std::vector<std::string> recipients; // bare addresses of to, cc and bcc (for the envelope)
    std::string mime;                    // the whole message, CRLF line ends, no Bcc header
    std::string message_id;              // its Message-ID, in angle brackets
};

// Fails with Kind::Invalid for CR/LF in a header field, an address that does not
// parse, no recipient, or an attachment that is not valid base64 (when decoded by the caller).
MailResult<ComposedMessage> compose_message(const std::string& from, const OutgoingMessage& message);

// Parses "A <a@x>, \"B, C\" <b@y>, c@z" into bare addresses.
MailResult<std::vector<std::string>> parse_address_list(const std::string& header);

} // namespace sidecar::mail
