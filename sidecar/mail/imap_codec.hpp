#pragma once
// Opaque, URL-safe message ids, folder ids and page tokens, strictly validated on input.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar::mail {

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text); // unpadded only, canonical only

// The tag an account puts in the ids it makes: base64url of the first 6 bytes of SHA-256 of
// the lower-cased provider, ":" and the trimmed, lower-cased address. The same on every sign-in,
// so ids stay valid; two accounts sharing a server (and a UIDVALIDITY) get different ones.
std::string account_tag(std::string_view provider, std::string_view address);
inline constexpr std::size_t kAccountTagLength = 8;

struct MessageRef {
    std::string folder_id; // a folder id as folders() gives it
    std::uint32_t uidvalidity = 0;
    std::uint32_t uid = 0;
    // The account_tag of the account whose id this is; empty in ids made before ids carried
    // one, which no account takes as its own.
    std::string account;
    bool operator==(const MessageRef&) const = default;
};
// `ref.account` is empty or a tag of kAccountTagLength URL-safe characters.
std::string encode_message_id(const MessageRef& ref);
std::optional<MessageRef> decode_message_id(std::string_view id);

// Next page: messages with a UID below `before_uid` in the mailbox of that UIDVALIDITY.
struct PageToken {
    std::uint32_t uidvalidity = 0;
    std::uint32_t before_uid = 0;
    bool operator==(const PageToken&) const = default;
};
std::string encode_page_token(const PageToken& token);
std::optional<PageToken> decode_page_token(std::string_view token);

// Ids of folders without a special use: "f-" + base64url(mailbox name).
std::string encode_folder_id(std::string_view mailbox_name);
std::optional<std::string> decode_folder_id(std::string_view id);
// Well-known ids and other URL-safe ids, nothing else.
bool is_valid_folder_id(std::string_view id);

// A mailbox name as the server sends it (modified UTF-7) in UTF-8 for display; the input
// itself when it is not valid modified UTF-7.
std::string mailbox_display_name(std::string_view mutf7);

// Outside text as an IMAP quoted string, or as a non-synchronising literal when it
// cannot be quoted and the server has LITERAL+; nullopt when neither fits (NUL, or no LITERAL+).
std::optional<std::string> imap_string(std::string_view text, bool literal_plus);

// A folder's counts from an untagged STATUS answer; a count the answer lacks stays nullopt.
struct MailboxCounts {
    std::optional<std::uint32_t> messages, unseen;
    bool operator==(const MailboxCounts&) const = default;
};
// Every untagged STATUS answer in a server's raw response, by mailbox name as the server wrote
// it (modified UTF-7, quotes and literals undone; INBOX in any case as "INBOX"). Other
// responses, literals included, are stepped over; an answer that does not parse is skipped.
std::map<std::string, MailboxCounts> parse_status_answers(std::string_view response);

} // namespace sidecar::mail
