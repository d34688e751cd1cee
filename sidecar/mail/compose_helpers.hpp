#pragma once
// Helpers around composing: address lists, drafts, the plain text of HTML bodies.
#include "sidecar/mail/compose.hpp"
#include "sidecar/mail/mail_service.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace sidecar::mail {

struct Mailbox {
    std::string name;    // display name, unquoted (may be empty)
    std::string address; // bare local@domain
};

// Each mailbox of a header text; group names are dropped, their members kept.
MailResult<std::vector<Mailbox>> parse_mailboxes(std::string_view header);

// True for local@domain with no space, control character or angle bracket.
bool is_plain_address(std::string_view address);

bool has_cr_or_lf(std::string_view text);

// The subject a draft gets when the user left it blank.
std::string subject_or_placeholder(const std::string& subject);

// Like compose_message, for a draft: no recipient needed, a blank subject becomes "(No subject)".
MailResult<ComposedMessage> compose_draft(const std::string& from, const OutgoingMessage& message,
                                          const Threading& threading = {});

// A text/plain rendering of an HTML body (tags stripped, common entities decoded).
std::string html_to_text(std::string_view html);

} // namespace sidecar::mail
