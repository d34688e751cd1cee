// The IMAP engine's work on one message: opening it, flags, moving and deleting, drafts,
// attachments, and sending.
#include "sidecar/mail/imap_service_internal.hpp"

#include "sidecar/calendar/ical.hpp"
#include "sidecar/mail/mime_parse.hpp"
#include "sidecar/mail/snippet.hpp"

#ifdef SIDECAR_MAIL_HAVE_SEND
#include "sidecar/mail/compose.hpp"
#include "sidecar/mail/smtp.hpp"
#include "sidecar/mail/smtp_client.hpp"
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#ifdef SIDECAR_MAIL_HAVE_SEND
#include "sidecar/mail/compose_helpers.hpp"
#endif

namespace sidecar::mail::imap_internal {

namespace {

struct SetPtr {
    mailimap_set* p;
    explicit SetPtr(std::uint32_t uid) : p(mailimap_set_new_single(uid)) {}
    ~SetPtr() { mailimap_set_free(p); }
};

// When an invitation's event starts or ends, for the reader to show in the user's own zone:
// the instant when its zone is known, else the time as written (floating, or a zone nobody
// knows), and the day of a whole-day event.
json event_time_json(const calendar::EventTime& t) {
    json j = {{"date", t.date}, {"all_day", t.is_date}};
    if (t.is_date)
        return j;
    j["local"] = t.local;
    if (!t.tzid.empty())
        j["tzid"] = t.tzid;
    if (!t.utc_text.empty())
        j["utc"] = t.utc_text;
    return j;
}

} // namespace

MailResult<json> ImapService::message(const std::string& id, const std::optional<std::string>&) {
    auto ref = own_ref(id);
    if (!ref)
        return std::unexpected(ref.error());
    return run([&]() -> MailResult<json> {
        auto opened = read_parts(*ref, -1);
        if (!opened)
            return std::unexpected(opened.error());
        const Row* row = &opened->first;
        const ParsedMessage* parsed = &opened->second;
        json j = row_json(*row, ref->folder_id, ref->uidvalidity);
        j["subject"] = parsed->subject.empty() ? "(No Subject)" : parsed->subject;
        j["from"] = parsed->from;
        j["to"] = parsed->to;
        j["cc"] = parsed->cc;
        j["bcc"] = parsed->bcc;
        if (!parsed->date.empty())
            j["date"] = parsed->date;
        if (!parsed->timestamp.empty())
            j["timestamp"] = parsed->timestamp;
        j["body_text"] = parsed->body_text;
        j["body_html"] = parsed->body_html;
        std::string snippet = snippet_from_text(parsed->body_text);
        j["snippet"] =
            snippet.empty() ? snippet_from_text(html_preview_text(parsed->body_html)) : snippet;
        j["is_preview"] = false;
        json atts = json::array();
        for (const auto& a : parsed->attachments) {
            json x = {{"filename", a.filename},
                      {"mime_type", a.mime_type},
                      {"size", a.size},
                      {"attachment_id", "part-" + std::to_string(a.index)},
                      {"attachment_index", a.index}};
            if (!a.content_id.empty())
                x["content_id"] = a.content_id;
            x["is_inline"] = a.is_inline;
            atts.push_back(std::move(x));
        }
        j["attachment_count"] = atts.size();
        j["attachments"] = std::move(atts);
        if (!parsed->invites.empty()) {
            json inv = json::array();
            for (const auto& i : parsed->invites) {
                json x = {{"ics_text", i.ics_text}};
                if (!i.method.empty())
                    x["method"] = i.method;
                if (!i.summary_hint.empty())
                    x["summary_hint"] = i.summary_hint;
                if (auto ev = calendar::read_event(i.ics_text)) {
                    x["start"] = event_time_json(ev->start);
                    x["end"] = event_time_json(ev->end);
                    if (!ev->location.empty())
                        x["location"] = ev->location;
                }
                inv.push_back(std::move(x));
            }
            j["calendar_invites"] = std::move(inv);
        }
        return j;
    });
}

MailResult<void> ImapService::act(const std::string& id, MessageAction action,
                                  const std::optional<std::string>&) {
    auto ref = own_ref(id);
    if (!ref)
        return std::unexpected(ref.error());
    return run([&]() -> MailResult<void> {
        auto found = locate(*ref);
        if (!found)
            return std::unexpected(found.error());
        switch (action) {
        case MessageAction::MarkRead:
            return store_flag(ref->uid, mailimap_flag_new_seen(), true);
        case MessageAction::MarkUnread:
            return store_flag(ref->uid, mailimap_flag_new_seen(), false);
        case MessageAction::Star:
            return store_flag(ref->uid, mailimap_flag_new_flagged(), true);
        case MessageAction::Unstar:
            return store_flag(ref->uid, mailimap_flag_new_flagged(), false);
        case MessageAction::Archive:
            return move_to(*ref, "archive");
        case MessageAction::Spam:
            return move_to(*ref, "spam");
        case MessageAction::Trash:
            return move_to(*ref, "trash");
        }
        return std::unexpected(err(MailError::Kind::Invalid, "The action is not valid."));
    });
}

MailResult<void> ImapService::remove(const std::string& id, const std::optional<std::string>&) {
    auto ref = own_ref(id);
    if (!ref)
        return std::unexpected(ref.error());
    return run([&]() -> MailResult<void> {
        auto found = locate(*ref);
        if (!found)
            return std::unexpected(found.error());
        // Without a Trash folder nothing is deleted for good by mistake.
        auto trash = mailbox_for("trash");
        if (!trash)
            return std::unexpected(trash.error());
        if (*trash != current_)
            return move_to(*ref, "trash");
        return delete_uid(ref->uid);
    });
}

MailResult<std::string> ImapService::attachment(const std::string& message_id,
                                                const std::string& attachment_id,
                                                std::optional<int> index,
                                                const std::optional<std::string>& folder) {
    auto file = attachment_file(message_id, attachment_id, index, folder);
    if (!file)
        return std::unexpected(file.error());
    return std::move(file->bytes);
}

MailResult<MailService::AttachmentFile>
ImapService::attachment_file(const std::string& message_id, const std::string& attachment_id,
                             std::optional<int> index, const std::optional<std::string>&) {
    auto ref = own_ref(message_id);
    if (!ref)
        return std::unexpected(ref.error());
    int part = -1;
    if (!attachment_id.empty()) {
        std::string_view s(attachment_id);
        if (!s.starts_with("part-") || s.size() < 6 || s.size() > 10)
            return std::unexpected(
                err(MailError::Kind::Invalid, "The attachment id is not valid."));
        part = 0;
        for (char c : s.substr(5)) {
            if (c < '0' || c > '9')
                return std::unexpected(
                    err(MailError::Kind::Invalid, "The attachment id is not valid."));
            part = part * 10 + (c - '0');
        }
    } else if (index && *index >= 0) {
        part = *index;
    } else {
        return std::unexpected(err(MailError::Kind::Invalid, "The attachment id is not valid."));
    }
    return run([&]() -> MailResult<AttachmentFile> {
        auto read = read_parts(*ref, part);
        if (!read)
            return std::unexpected(read.error());
        // Only a part listed among the attachments: the body text is never handed out as a file.
        for (auto& a : read->second.attachments)
            if (a.index == part && a.bytes)
                return AttachmentFile{std::move(*a.bytes), a.mime_type.empty()
                                                               ? "application/octet-stream"
                                                               : a.mime_type};
        return std::unexpected(err(MailError::Kind::NotFound, "Attachment not found"));
    });
}

#ifdef SIDECAR_MAIL_HAVE_SEND
namespace {

// Servers that put a copy of what they relay into Sent themselves.
bool server_files_sent_mail(const AccountConfig& account) {
    std::string host = account.smtp.host;
    std::ranges::transform(host, host.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return host == "smtp.gmail.com" || host == "smtp.office365.com" ||
           host == "smtp-mail.outlook.com";
}

// True when `id` names the copy just stored as UID `uid` of UIDVALIDITY `validity` in Drafts.
bool names_new_copy(const std::string& id, std::uint32_t validity, std::uint32_t uid) {
    auto ref = decode_message_id(id);
    return ref && validity != 0 && ref->uidvalidity == validity && ref->uid == uid;
}

} // namespace
#endif

#ifdef SIDECAR_MAIL_HAVE_SEND
namespace {

const char* answer_word(OutgoingMessage::Answer a) {
    return a == OutgoingMessage::Answer::Reply ? "reply" : "forward";
}

} // namespace

// The header block of a message of this account; nullopt when it cannot be read.
std::optional<ParsedMessage> ImapService::header_of(const std::string& id) {
    auto ref = own_ref(id);
    if (!ref || !locate(*ref))
        return std::nullopt;
    auto got = fetch_sections(ref->uid, {"HEADER"});
    if (!got || !got->contains("HEADER"))
        return std::nullopt;
    auto parsed = parse_message(got->at("HEADER"));
    return parsed ? std::optional(std::move(*parsed)) : std::nullopt;
}

// What a message answers, from the server: the original's own headers, else what the draft
// it replaces kept. What cannot be read leaves it unthreaded; it never stops a send.
ImapService::Answering ImapService::answering(const OutgoingMessage& message) {
    Answering a;
    std::string id = message.answers_id;
    OutgoingMessage::Answer answer = message.answer;
    (void)run([&]() -> MailResult<void> {
        if (id.empty() && !message.replaces_draft.empty()) {
            if (auto draft = header_of(message.replaces_draft)) {
                a.threading = kept_threading(draft->in_reply_to, draft->references);
                const std::string_view note = draft->answers;
                const std::size_t blank = note.find(' ');
                const std::string_view word = note.substr(0, blank);
                if (blank != std::string_view::npos && (word == "reply" || word == "forward")) {
                    id = std::string(note.substr(blank + 1));
                    answer = word == "reply" ? OutgoingMessage::Answer::Reply
                                             : OutgoingMessage::Answer::Forward;
                }
            }
        }
        if (id.empty() || answer == OutgoingMessage::Answer::None)
            return {};
        auto original = header_of(id);
        if (!original && lost_)
            return std::unexpected(err(MailError::Kind::Unreachable, "The connection was lost."));
        if (!original)
            return {};
        if (answer == OutgoingMessage::Answer::Reply)
            a.threading = reply_threading("<" + original->message_id + ">", original->references,
                                          original->in_reply_to);
        a.original = own_ref(id).value();
        a.answer = answer;
        a.threading.answers = std::string(answer_word(answer)) + " " + id;
        return {};
    });
    return a;
}

// The original of a message just sent, marked answered or forwarded.
void ImapService::mark_answered(const Answering& a) {
    if (!a.original || !locate(*a.original))
        return;
    mailimap_flag* flag = a.answer == OutgoingMessage::Answer::Reply
                              ? mailimap_flag_new_answered()
                              : mailimap_flag_new_flag_keyword(strdup("$Forwarded"));
    (void)store_flag(a.original->uid, flag, true);
}
#endif

MailResult<void> ImapService::send(const OutgoingMessage& message) {
#ifdef SIDECAR_MAIL_HAVE_SEND
    const Answering answers = answering(message);
    auto composed = compose_message(sender_text(account_), message, answers.threading);
    if (!composed)
        return std::unexpected(composed.error());
    if (!message.already_relayed) {
        SmtpOptions options;
        options.on_step = message.on_step;
        if (auto sent = smtp_send(account_, *composed, options); !sent)
            return sent;
    }
    // The message has gone: nothing after this may fail the send, or it would be sent again.
    // Each step may run twice (on a fresh connection when the server dropped us), so each
    // looks before it acts.
    bool filed = server_files_sent_mail(account_);
    (void)run([&]() -> MailResult<void> {
        if (!filed) {
            auto copy = file_sent_copy(composed->mime, composed->message_id);
            if (!copy && lost_)
                return copy; // tried again on a fresh connection
            filed = copy.has_value();
        }
        if (!message.replaces_draft.empty())
            if (auto drafts = mailbox_for("drafts"))
                drop_replaced_draft(message.replaces_draft, *drafts);
        mark_answered(answers);
        return {};
    });
    if (filed && message.on_step)
        (void)message.on_step(SendStep::Filed);
    else if (!filed && message.on_unfiled)
        message.on_unfiled(composed->mime);
    return {};
#else
    (void)message;
    return std::unexpected(err(MailError::Kind::Invalid, "Sending is not available."));
#endif
}

MailResult<void> ImapService::file_in_sent(const std::string& mime, const std::string& message_id) {
#ifdef SIDECAR_MAIL_HAVE_SEND
    return run([&] { return file_sent_copy(mime, message_id); });
#else
    (void)mime, (void)message_id;
    return std::unexpected(err(MailError::Kind::Invalid, "Sending is not available."));
#endif
}

MailResult<std::string> ImapService::save_draft(const OutgoingMessage& message) {
#ifdef SIDECAR_MAIL_HAVE_SEND
    auto composed = compose_draft(sender_text(account_), message, answering(message).threading);
    if (!composed)
        return std::unexpected(composed.error());
    return run([&]() -> MailResult<std::string> {
        auto box = mailbox_for("drafts");
        if (!box)
            return std::unexpected(box.error());
        mailimap_flag_list* flags = mailimap_flag_list_new_empty();
        mailimap_flag_list_add(flags, mailimap_flag_new_draft());
        mailimap_flag_list_add(flags, mailimap_flag_new_seen());
        std::uint32_t validity = 0, uid = 0;
        int rc = mailimap_uidplus_append(imap_, box->c_str(), flags, nullptr, composed->mime.data(),
                                         composed->mime.size(), &validity, &uid);
        mailimap_flag_list_free(flags);
        if (rc != MAILIMAP_NO_ERROR)
            return std::unexpected(note(rc, "save the draft"));
        // The copy this one replaces goes only now that the new one is stored, and never when
        // the id names the new copy itself.
        if (!message.replaces_draft.empty() &&
            !names_new_copy(message.replaces_draft, validity, uid))
            drop_replaced_draft(message.replaces_draft, *box);
        return validity != 0 && uid != 0 ? encode_message_id({"drafts", validity, uid, tag_})
                                         : std::string();
    });
#else
    (void)message;
    return std::unexpected(err(MailError::Kind::Invalid, "Saving drafts is not available."));
#endif
}

#ifdef SIDECAR_MAIL_HAVE_SEND
// A copy of a sent message in Sent, unless one with its Message-ID is there already.
MailResult<void> ImapService::file_sent_copy(const std::string& mime,
                                             const std::string& message_id) {
    auto box = select_folder("sent");
    if (!box)
        return std::unexpected(box.error());
    auto id = imap_string(message_id, has("LITERAL+"));
    if (!id)
        return std::unexpected(err(MailError::Kind::Invalid, "The message id is not valid."));
    auto found = uid_search("UID SEARCH HEADER Message-ID " + *id);
    if (!found)
        return std::unexpected(found.error());
    if (!found->empty())
        return {};
    mailimap_flag_list* flags = mailimap_flag_list_new_empty();
    mailimap_flag_list_add(flags, mailimap_flag_new_seen());
    int rc = mailimap_append(imap_, box->c_str(), flags, nullptr, mime.data(), mime.size());
    mailimap_flag_list_free(flags);
    if (rc != MAILIMAP_NO_ERROR)
        return std::unexpected(note(rc, "keep a copy in Sent"));
    return {};
}
#endif

// Only a message in this account's Drafts folder is ever dropped for a draft saved again or sent;
// whatever goes wrong leaves an extra copy, never none.
void ImapService::drop_replaced_draft(const std::string& id, const std::string& drafts_box) {
    auto ref = own_ref(id);
    if (!ref)
        return;
    auto box = mailbox_for(ref->folder_id);
    if (!box || *box != drafts_box || !locate(*ref))
        return;
    (void)delete_uid(ref->uid);
}

// An id this account made. Another account's id may name a folder, UIDVALIDITY and UID that
// exist here too: it is not found, as an id from before ids named their account is.
MailResult<MessageRef> ImapService::own_ref(const std::string& id) const {
    auto ref = decode_message_id(id);
    if (!ref)
        return std::unexpected(err(MailError::Kind::Invalid, "The message id is not valid."));
    if (ref->account != tag_)
        return std::unexpected(err(MailError::Kind::NotFound, "Message not found"));
    return *ref;
}

// Selects the message's folder and checks its UIDVALIDITY.
MailResult<void> ImapService::locate(const MessageRef& ref) {
    auto box = select_folder(ref.folder_id);
    if (!box) {
        if (box.error().kind == MailError::Kind::NotFound)
            return std::unexpected(err(MailError::Kind::NotFound, "Message not found"));
        return std::unexpected(box.error());
    }
    if (uidvalidity() != ref.uidvalidity)
        return std::unexpected(err(MailError::Kind::NotFound, "Message not found"));
    return {};
}

namespace {

// What opening a message reads of its parts besides its text parts: parts this small, up to this
// much in all, so their sizes are exact; larger attachments stay on the server until downloaded.
constexpr std::uint32_t kSmallPart = 64 * 1024;
constexpr std::uint32_t kSmallParts = 512 * 1024;
// An invitation is read whole up to this size.
constexpr std::uint32_t kLargestInvite = 4 * 1024 * 1024;

void leaves_of(const Part& p, std::vector<const Part*>& out) {
    if (!p.multipart)
        out.push_back(&p);
    for (const auto& c : p.children)
        leaves_of(c, out);
}

bool has_boundaries(const Part& p) {
    if (p.multipart && (p.boundary.empty() || p.children.empty()))
        return false;
    return std::ranges::all_of(p.children, has_boundaries);
}

void header_keys(const Part& p, std::vector<std::string>& out) {
    for (const auto& c : p.children) {
        out.push_back(section_text(c.path) + ".MIME");
        header_keys(c, out);
    }
}

std::string content_key(const Part& p) {
    return p.path.empty() ? "TEXT" : section_text(p.path);
}

// The message again from its header block, each part's MIME header and the contents fetched
// (a part not fetched is empty): the same parts under the same boundaries, so parse_message
// finds them in the same order and reads them by the same rules as the whole message.
std::string rebuilt(const Part& p, std::string header,
                    const std::map<std::string, std::string>& got) {
    std::string out = std::move(header);
    // A block ends with a blank line; a part without header lines has only that.
    const bool ended =
        out == "\r\n" || out == "\n" || out.ends_with("\n\n") || out.ends_with("\r\n\r\n");
    if (!ended)
        out += out.empty() || out.ends_with("\n") ? "\r\n" : "\r\n\r\n";
    if (!p.multipart) {
        if (auto c = got.find(content_key(p)); c != got.end())
            out += c->second;
        return out;
    }
    for (const auto& c : p.children) {
        out += "--" + p.boundary + "\r\n";
        out += rebuilt(c, got.at(section_text(c.path) + ".MIME"), got);
        out += "\r\n";
    }
    out += "--" + p.boundary + "--\r\n";
    return out;
}

// As parse_message decides: text not attached, and named only where the name says nothing
// (shown inline, or plain text without any disposition, as some mailers name every part).
bool may_be_body(const Part& p) {
    if (p.type != "text" || (p.subtype != "plain" && p.subtype != "html") || p.attachment)
        return false;
    return !p.named || p.shown_inline || (p.subtype == "plain" && !p.disposed);
}

std::size_t decoded_size(const Part& p) {
    return imap_internal::decoded_size(p.octets, p.base64);
}

} // namespace

// The message's row, and its parts as parse_message reads them. The row comes with the
// message's structure and header block; then one FETCH takes each part's MIME header and the
// contents needed: for opening (`want` < 0) its text, invitations and small parts; for a
// download the one leaf part `want`, whose bytes the parsed attachment then holds. A message
// whose structure cannot be rebuilt that way is read whole, as before.
MailResult<std::pair<Row, ParsedMessage>> ImapService::read_parts(const MessageRef& ref, int want) {
    if (auto l = locate(ref); !l)
        return std::unexpected(l.error());
    auto outlined = fetch_outline(ref.uid);
    if (!outlined)
        return std::unexpected(outlined.error());
    auto it = outlined->find(ref.uid);
    if (it == outlined->end())
        return std::unexpected(err(MailError::Kind::NotFound, "Message not found"));
    Row row = std::move(it->second);
    std::optional<ParsedMessage> parsed;
    if (row.outline && row.header && has_boundaries(*row.outline)) {
        const Part& root = *row.outline;
        std::vector<const Part*> leaves;
        leaves_of(root, leaves);
        std::vector<std::string> keys;
        header_keys(root, keys);
        // The text parts always: which of them is the body, and so which are attachments,
        // depends on which are empty.
        std::set<int> fetched;
        for (const Part* leaf : leaves)
            if (may_be_body(*leaf))
                fetched.insert(leaf->leaf);
        if (want >= 0) {
            if (want >= static_cast<int>(leaves.size()))
                return std::unexpected(err(MailError::Kind::NotFound, "Attachment not found"));
            fetched.insert(want);
        } else {
            std::uint32_t small = 0;
            for (const Part* leaf : leaves) {
                if (fetched.contains(leaf->leaf))
                    continue;
                if (leaf->type == "text" && leaf->subtype == "calendar" &&
                    leaf->octets <= kLargestInvite) {
                    fetched.insert(leaf->leaf);
                } else if (leaf->octets <= kSmallPart && small + leaf->octets <= kSmallParts) {
                    small += leaf->octets;
                    fetched.insert(leaf->leaf);
                }
            }
        }
        for (int i : fetched)
            keys.push_back(content_key(*leaves[static_cast<std::size_t>(i)]));
        auto got = fetch_sections(ref.uid, keys);
        if (!got && lost_)
            return std::unexpected(got.error());
        if (got && std::ranges::all_of(keys, [&](const auto& k) { return got->contains(k); })) {
            auto p = parse_message(rebuilt(root, *row.header, *got), want);
            if (p && p->leaves == static_cast<int>(leaves.size())) {
                for (auto& a : p->attachments)
                    if (!fetched.contains(a.index))
                        a.size = decoded_size(*leaves[static_cast<std::size_t>(a.index)]);
                parsed = std::move(*p);
            }
        }
    }
    if (!parsed) {
        auto whole = fetch_rows({ref.uid}, true);
        if (!whole)
            return std::unexpected(whole.error());
        auto w = whole->find(ref.uid);
        if (w == whole->end())
            return std::unexpected(err(MailError::Kind::NotFound, "Message not found"));
        auto p = parse_message(w->second.body, want);
        if (!p)
            return std::unexpected(err(MailError::Kind::Protocol, p.error()));
        row = std::move(w->second);
        row.body.clear();
        parsed = std::move(*p);
    }
    return std::pair{std::move(row), std::move(*parsed)};
}

// Fails with NotFound when the UID is gone (a STORE on a missing UID succeeds silently).
MailResult<void> ImapService::exists(std::uint32_t uid) {
    mailimap_set* set = mailimap_set_new_single(uid);
    mailimap_search_key* key = mailimap_search_key_new_uid(set);
    clist* result = nullptr;
    int rc = mailimap_uid_search(imap_, nullptr, key, &result);
    mailimap_search_key_free(key);
    if (rc != MAILIMAP_NO_ERROR)
        return std::unexpected(note(rc, "search"));
    bool found = clist_count(result) > 0;
    mailimap_search_result_free(result);
    if (!found)
        return std::unexpected(err(MailError::Kind::NotFound, "Message not found"));
    return {};
}

MailResult<void> ImapService::store_flag(std::uint32_t uid, mailimap_flag* flag, bool add) {
    if (auto e = exists(uid); !e) {
        mailimap_flag_free(flag);
        return e;
    }
    mailimap_flag_list* list = mailimap_flag_list_new_empty();
    mailimap_flag_list_add(list, flag);
    mailimap_store_att_flags* sa = add ? mailimap_store_att_flags_new_add_flags_silent(list)
                                       : mailimap_store_att_flags_new_remove_flags_silent(list);
    SetPtr set(uid);
    int rc = mailimap_uid_store(imap_, set.p, sa);
    mailimap_store_att_flags_free(sa);
    if (rc != MAILIMAP_NO_ERROR)
        return std::unexpected(note(rc, "change the message"));
    return {};
}

MailResult<void> ImapService::delete_uid(std::uint32_t uid) {
    if (!has("UIDPLUS"))
        return std::unexpected(
            err(MailError::Kind::Protocol, "The mail server cannot delete one message alone."));
    if (auto r = store_flag(uid, mailimap_flag_new_deleted(), true); !r)
        return r;
    SetPtr set(uid);
    int rc = mailimap_uid_expunge(imap_, set.p);
    if (rc != MAILIMAP_NO_ERROR)
        return std::unexpected(note(rc, "delete the message"));
    return {};
}

MailResult<void> ImapService::move_to(const MessageRef& ref, const std::string& target_id) {
    auto target = mailbox_for(target_id);
    if (!target)
        return std::unexpected(target.error());
    if (*target == current_)
        return {}; // already there
    if (auto e = exists(ref.uid); !e)
        return e;
    SetPtr set(ref.uid);
    if (has("MOVE")) {
        int rc = mailimap_uid_move(imap_, set.p, target->c_str());
        if (rc != MAILIMAP_NO_ERROR)
            return std::unexpected(note(rc, "move the message"));
        return {};
    }
    // Check first, so a server that cannot expunge one UID does not end with two copies.
    if (!has("UIDPLUS"))
        return std::unexpected(
            err(MailError::Kind::Protocol, "The mail server cannot move one message alone."));
    int rc = mailimap_uid_copy(imap_, set.p, target->c_str());
    if (rc != MAILIMAP_NO_ERROR)
        return std::unexpected(note(rc, "move the message"));
    return delete_uid(ref.uid);
}

} // namespace sidecar::mail::imap_internal
