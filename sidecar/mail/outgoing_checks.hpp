#pragma once
// Checks of an outgoing message that the routes make before any server is asked and the
// composer makes again; header-only, so the routes need no mail engine for them.
#include "sidecar/mail/mail_service.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace sidecar::mail {

// "<local@domain>" with dot-atom text on both sides of its one at sign, at most 250 bytes: the
// only form a caller's Message-ID is taken in, so nothing in it can reach a header or an IMAP
// search as anything but an id.
inline bool valid_message_id(std::string_view id) {
    if (id.size() < 5 || id.size() > 250 || id.front() != '<' || id.back() != '>')
        return false;
    const auto inner = id.substr(1, id.size() - 2);
    const auto at = inner.find('@');
    if (at == 0 || at == std::string_view::npos || at + 1 == inner.size() ||
        inner.find('@', at + 1) != std::string_view::npos)
        return false;
    constexpr std::string_view specials = "!#$%&'*+-/=?^_`{|}~.";
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const unsigned char c = inner[i];
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (i != at && !alnum && specials.find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

// The sentence refusing a NUL in the subject, a recipient field or an attachment's name or
// type, where it would cut the text short; nullopt when there is none.
inline std::optional<std::string> nul_refusal(const OutgoingMessage& message) {
    const auto nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (nul(message.subject))
        return "The subject cannot contain a NUL character.";
    if (nul(message.to) || nul(message.cc) || nul(message.bcc))
        return "Recipients cannot contain a NUL character.";
    for (const auto& a : message.attachments) {
        if (nul(a.filename))
            return "An attachment's file name cannot contain a NUL character.";
        if (nul(a.mime_type))
            return "An attachment's file type cannot contain a NUL character.";
    }
    return std::nullopt;
}

} // namespace sidecar::mail
