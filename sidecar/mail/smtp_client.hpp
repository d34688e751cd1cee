#pragma once
// Knobs of the SMTP client that callers other than tests leave alone.
#include "sidecar/mail/compose.hpp"
#include "sidecar/mail/mail_service.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace sidecar::mail {

struct SmtpOptions {
    std::chrono::milliseconds timeout{30'000}; // for connecting, the TLS handshake and every read
    std::string helo_name = "localhost";       // no host name of the user's machine is sent
    std::string extra_ca_file;                 // PEM trust anchors besides the system's (tests)
    // Tests only: a relay on loopback that speaks no TLS at all, for an account whose record
    // says so. Every other account is sent to encrypted, as its record says, or not at all.
    bool plain_on_loopback = false;
    // Told HandedOver just before the end of the message is written (false: it is not, and
    // the send fails), then Accepted or Refused once the relay has answered; neither comes
    // when its answer was lost.
    std::function<bool(SendStep)> on_step;
};

MailResult<void> smtp_send(const AccountConfig& account, const ComposedMessage& message,
                           const SmtpOptions& options);

// Lines beginning with "." doubled, every line end CRLF, ending in CRLF.
std::string smtp_dot_stuff(std::string_view mime);

} // namespace sidecar::mail
