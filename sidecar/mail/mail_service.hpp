#pragma once
// What the HTTP routes need of a mail account, whatever speaks to the server.
// Records use the field names of the front end's mail records.
#include "sidecar/io/spool.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar::mail {

struct ServerEndpoint {
    std::string host;
    int port = 0;
    enum class Security { ImplicitTls, StartTls, None } security = Security::ImplicitTls;
    // Only for a loopback server with a self-signed certificate, when the user allowed it.
    bool allow_untrusted_loopback = false;
};

struct AccountConfig {
    std::string email;    // trimmed, as the user gave it
    std::string username; // login name, usually the address
    std::string password; // never logged
    std::string provider; // "apple_mail", "yahoo", "proton", "other", ...
    ServerEndpoint imap, smtp;
    // XOAuth2: the engine signs in with `password` as a bearer access token; the store keeps
    // the refresh token in its place.
    enum class Auth { Password, XOAuth2 } auth = Auth::Password;
    std::string name; // the user's name, shown in From beside the address; may be empty
};

// A name as the user or the provider gave it, trimmed; nullopt when it holds a control
// character (a line break would open a header of its own) or is longer than 200 bytes.
inline std::optional<std::string> clean_display_name(std::string_view raw) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!raw.empty() && blank(raw.front()))
        raw.remove_prefix(1);
    while (!raw.empty() && blank(raw.back()))
        raw.remove_suffix(1);
    for (unsigned char c : raw)
        if (c < 0x20 || c == 0x7f)
            return std::nullopt;
    if (raw.size() > 200)
        return std::nullopt;
    return std::string(raw);
}

// The From text of an account: "\"Name\" <address>", or the bare address without a name.
inline std::string sender_text(const AccountConfig& account) {
    if (account.name.empty())
        return account.email;
    std::string quoted = "\"";
    for (char c : account.name) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\" <" + account.email + ">";
}

// A failure a person can act on; `kind` lets routes pick the status code.
struct MailError {
    // Busy: another call on the account is still waiting on its server; try again shortly.
    enum class Kind { BadCredentials, Unreachable, Tls, NotFound, Protocol, Invalid, Busy } kind;
    std::string detail; // plain sentence, no secret, no server-sent credentials
};
template <class T> using MailResult = std::expected<T, MailError>;

struct FolderInfo {
    std::string id;   // "inbox", "sent", "drafts", "spam", "archive", "trash", or a URL-safe id
    std::string name; // display name
    std::optional<int> total, unread;
};

struct ListRequest {
    std::string folder = "inbox"; // folder id, "starred"/"unread" are flag views
    std::optional<std::string> query; // search text; every word goes to the server quoted
    int max_results = 50;
    std::optional<std::string> page_token;
};

struct MessagePage {
    nlohmann::json messages = nlohmann::json::array(); // list rows (MailMessage with is_preview true)
    std::optional<std::string> next_page_token;
    int result_size_estimate = 0;
};

enum class MessageAction { MarkRead, MarkUnread, Star, Unstar, Archive, Spam, Trash };

struct Attachment {
    std::string filename, mime_type;
    std::string data; // raw bytes
    // Or the raw bytes in a spool file, as a message's attachments arrive from the page.
    std::shared_ptr<const io::SpoolFile> spooled = nullptr;
    std::size_t size() const { return spooled ? spooled->size() : data.size(); }
};

// How far a send has come, told as it happens, so a repeat of it is never sent twice.
enum class SendStep {
    HandedOver, // the relay is about to have the whole message; its answer is awaited
    Refused,    // the relay answered and did not take it
    Accepted,   // the relay took it
    Filed,      // its copy is in Sent, or the server keeps one itself
};

struct OutgoingMessage {
    std::string to, cc, bcc; // header texts, comma separated, display names allowed
    std::string subject, body;
    bool is_html = false;
    std::vector<Attachment> attachments;
    // The id of a copy of this draft saved earlier (empty: none): a draft saved again replaces
    // it, a message sent drops it from Drafts.
    std::string replaces_draft;
    // Its Message-ID, "<local@domain>", the same for every attempt; empty: the engine makes one.
    std::string message_id;
    // The relay took it on an earlier attempt: only its copy in Sent and the draft's removal
    // are left to do.
    bool already_relayed = false;
    // The message this one answers (its id as listed; empty: none, or the draft it replaces
    // tells). A reply carries In-Reply-To and References read from the original on the
    // server; once sent, the original is marked answered, or forwarded.
    std::string answers_id;
    enum class Answer { None, Reply, Forward } answer = Answer::None;
    // Told each step of a send (may be empty). Answering false to HandedOver stops the send
    // before the relay can take the message; the other answers are not asked.
    std::function<bool(SendStep)> on_step;
    // Told the message as it went out when, after the relay took it, the server would not
    // take its copy for Sent (may be empty): it is to be filed later with file_in_sent().
    std::function<void(const std::string& mime)> on_unfiled;
};

// Safe to call from several threads at once: a service serialises what shares one server
// connection itself, and answers Busy rather than wait long behind a call that is stuck.
class MailService {
  public:
    virtual ~MailService() = default;
    // Logs in once to prove the account works.
    virtual MailResult<void> verify() = 0;
    virtual MailResult<std::vector<FolderInfo>> folders() = 0;
    virtual MailResult<MessagePage> list(const ListRequest& request) = 0;
    // A full message (MailMessage with body_text/body_html, attachments, calendar_invites).
    virtual MailResult<nlohmann::json> message(const std::string& id, const std::optional<std::string>& folder) = 0;
    virtual MailResult<void> act(const std::string& id, MessageAction action,
                                 const std::optional<std::string>& folder) = 0;
    virtual MailResult<void> remove(const std::string& id, const std::optional<std::string>& folder) = 0;
    virtual MailResult<std::string> attachment(const std::string& message_id, const std::string& attachment_id,
                                               std::optional<int> index, const std::optional<std::string>& folder) = 0;
    // The same part with the MIME type the message gives it; a service that cannot tell
    // answers it as plain bytes.
    struct AttachmentFile {
        std::string bytes;
        std::string mime_type;
    };
    virtual MailResult<AttachmentFile> attachment_file(const std::string& message_id, const std::string& attachment_id,
                                                       std::optional<int> index,
                                                       const std::optional<std::string>& folder) {
        auto bytes = attachment(message_id, attachment_id, index, folder);
        if (!bytes) return std::unexpected(bytes.error());
        return AttachmentFile{std::move(*bytes), "application/octet-stream"};
    }
    virtual MailResult<void> send(const OutgoingMessage& message) = 0;
    // A copy of a message that went out, put in Sent unless one with its Message-ID is there.
    virtual MailResult<void> file_in_sent(const std::string& mime, const std::string& message_id) {
        (void)mime, (void)message_id;
        return std::unexpected(MailError{MailError::Kind::Invalid, "Sending is not available."});
    }
    // The saved copy's message id (empty when the server does not tell it).
    virtual MailResult<std::string> save_draft(const OutgoingMessage& message) = 0;
    virtual MailResult<nlohmann::json> profile() = 0; // {emailAddress, messagesTotal, ...}
};

// Makes the service for an account (the IMAP/SMTP engine in production, fakes in tests).
using MailServiceFactory = std::function<std::unique_ptr<MailService>(const AccountConfig&)>;

} // namespace sidecar::mail
