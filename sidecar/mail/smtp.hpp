#pragma once
// Sending over SMTP (submission): STARTTLS or implicit TLS, AUTH PLAIN/LOGIN,
// certificates verified (chain and host name).
#include "sidecar/mail/compose.hpp"
#include "sidecar/mail/mail_service.hpp"

namespace sidecar::mail {

MailResult<void> smtp_send(const AccountConfig& account, const ComposedMessage& message);

} // namespace sidecar::mail
