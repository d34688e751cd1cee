#include "sidecar/mail/imap_service.hpp"

#include "sidecar/mail/imap_codec.hpp"
#include "sidecar/mail/mime_parse.hpp"
#include "sidecar/mail/snippet.hpp"
#include "sidecar/net/tls_verify.hpp"

#ifdef SIDECAR_MAIL_HAVE_SEND
#include "sidecar/mail/compose.hpp"
#include "sidecar/mail/smtp.hpp"
#endif

#include <fcntl.h>
#include <libetpan/libetpan.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include <arpa/inet.h>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace sidecar::mail {

#ifdef SIDECAR_MAIL_HAVE_SEND
// Defined in compose.cpp: like compose_message, but a draft may have no recipient yet.
MailResult<ComposedMessage> compose_draft(const std::string& from, const OutgoingMessage& message);
#endif

namespace {

using nlohmann::json;

std::atomic<std::uint64_t> g_envelopes{0};
std::atomic<std::uint64_t> g_flag_rows{0};
std::atomic<std::uint64_t> g_snippet_bodies{0};
std::atomic<std::uint64_t> g_folder_commands{0};

// Bytes of a text part fetched for its preview line: enough for a couple of hundred
// characters after decoding, small enough for a whole page in one round trip.
constexpr std::uint32_t kSnippetBytes = 2048;

MailError err(MailError::Kind k, std::string s) {
    return MailError{k, std::move(s)};
}

constexpr const char* kNoAnswer = "The mail server did not answer in time. Try again later.";
constexpr const char* kBusy =
    "The mail server of this inbox is not answering yet. Try again in a moment.";

bool is_ip_literal(const std::string& host) {
    std::string h = host.size() > 1 && host.front() == '[' && host.back() == ']'
                        ? host.substr(1, host.size() - 2)
                        : host;
    unsigned char buf[16];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// libetpan hands over its TLS context before the handshake: name the server there, so a
// server with several names shows the right certificate. IP literals are never sent as SNI.
void name_the_server(mailstream_ssl_context* context, void* data) {
    auto* host = static_cast<std::string*>(data);
    if (!host->empty() && !is_ip_literal(*host))
        mailstream_ssl_set_server_name(context, host->data());
}

bool is_stream_error(int rc) {
    return rc == MAILIMAP_ERROR_STREAM;
}

MailError protocol_error(int rc, const char* what) {
    if (is_stream_error(rc))
        return err(MailError::Kind::Unreachable, "The connection to the mail server was lost.");
    return err(MailError::Kind::Protocol, std::string("The mail server refused to ") + what + ".");
}

// A write to a socket the server closed raises SIGPIPE; keep it on this thread and swallow it,
// so a dropped connection is an error value and not the end of the process.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        blocked_ = pthread_sigmask(SIG_BLOCK, &block, &old_) == 0;
    }
    ~SigpipeGuard() {
        if (!blocked_)
            return;
        if (!was_pending_) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                timespec zero{0, 0};
                sigtimedwait(&pipe, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t old_{};
    bool blocked_ = false, was_pending_ = false;
};

struct SetPtr {
    mailimap_set* p;
    explicit SetPtr(std::uint32_t uid) : p(mailimap_set_new_single(uid)) {}
    ~SetPtr() { mailimap_set_free(p); }
};

// Envelope texts are the server's copy of the headers, 8-bit bytes and all: `charset` is the
// one the message declares for its text, the likeliest for its headers too.
std::string address_text(clist* list, const std::string& charset) {
    if (!list)
        return {};
    std::string out;
    for (clistiter* it = clist_begin(list); it; it = clist_next(it)) {
        auto* a = static_cast<mailimap_address*>(clist_content(it));
        if (!a->ad_mailbox_name || !a->ad_host_name)
            continue; // group syntax markers
        if (!out.empty())
            out += ", ";
        std::string addr = to_valid_utf8(a->ad_mailbox_name, charset) + "@" +
                           to_valid_utf8(a->ad_host_name, charset);
        if (a->ad_personal_name && *a->ad_personal_name)
            out +=
                to_valid_utf8(decode_header_text(a->ad_personal_name), charset) + " <" + addr + ">";
        else
            out += addr;
    }
    return out;
}

bool has_name_param(mailimap_body_fld_param* params) {
    if (!params || !params->pa_list)
        return false;
    for (clistiter* it = clist_begin(params->pa_list); it; it = clist_next(it)) {
        auto* p = static_cast<mailimap_single_body_fld_param*>(clist_content(it));
        if (p->pa_name &&
            (strcasecmp(p->pa_name, "name") == 0 || strncasecmp(p->pa_name, "name*", 5) == 0))
            return true;
    }
    return false;
}

// Attachments as a list row counts them: parts marked attachment, named parts, attached messages.
int count_attachments(mailimap_body* body) {
    if (!body)
        return 0;
    if (body->bd_type == MAILIMAP_BODY_MPART) {
        int n = 0;
        for (clistiter* it = clist_begin(body->bd_data.bd_body_mpart->bd_list); it;
             it = clist_next(it))
            n += count_attachments(static_cast<mailimap_body*>(clist_content(it)));
        return n;
    }
    mailimap_body_type_1part* one = body->bd_data.bd_body_1part;
    mailimap_body_fld_dsp* dsp = one->bd_ext_1part ? one->bd_ext_1part->bd_disposition : nullptr;
    bool attachment = dsp && dsp->dsp_type && strcasecmp(dsp->dsp_type, "attachment") == 0;
    mailimap_body_fields* fields = nullptr;
    switch (one->bd_type) {
    case MAILIMAP_BODY_TYPE_1PART_BASIC:
        fields = one->bd_data.bd_type_basic->bd_fields;
        break;
    case MAILIMAP_BODY_TYPE_1PART_MSG:
        return 1;
    case MAILIMAP_BODY_TYPE_1PART_TEXT:
        fields = one->bd_data.bd_type_text->bd_fields;
        if (!attachment)
            return 0;
        break;
    }
    if (attachment)
        return 1;
    bool inline_dsp = dsp && dsp->dsp_type && strcasecmp(dsp->dsp_type, "inline") == 0;
    return (!inline_dsp && fields && has_name_param(fields->bd_parameter)) ? 1 : 0;
}

const char* param_value(mailimap_body_fld_param* params, const char* name) {
    if (!params || !params->pa_list)
        return nullptr;
    for (clistiter* it = clist_begin(params->pa_list); it; it = clist_next(it)) {
        auto* p = static_cast<mailimap_single_body_fld_param*>(clist_content(it));
        if (p->pa_name && p->pa_value && strcasecmp(p->pa_name, name) == 0)
            return p->pa_value;
    }
    return nullptr;
}

// The part a list row takes its preview from.
struct TextPart {
    std::vector<std::uint32_t> path; // section numbers: BODY[1.2] is {1, 2}
    SnippetPart decode;
    std::uint32_t size = 0; // encoded bytes as the server counts them
};

std::string section_text(const std::vector<std::uint32_t>& path) {
    std::string out;
    for (auto n : path)
        out += (out.empty() ? "" : ".") + std::to_string(n);
    return out;
}

// First text/plain and first text/html part that are not attachments; attached messages
// are not looked into, their text is not this message's.
void find_text_parts(mailimap_body* body, std::vector<std::uint32_t>& path,
                     std::optional<TextPart>& plain, std::optional<TextPart>& html) {
    if (!body)
        return;
    if (body->bd_type == MAILIMAP_BODY_MPART) {
        std::uint32_t n = 0;
        for (clistiter* it = clist_begin(body->bd_data.bd_body_mpart->bd_list); it && !plain;
             it = clist_next(it)) {
            path.push_back(++n);
            find_text_parts(static_cast<mailimap_body*>(clist_content(it)), path, plain, html);
            path.pop_back();
        }
        return;
    }
    mailimap_body_type_1part* one = body->bd_data.bd_body_1part;
    if (one->bd_type != MAILIMAP_BODY_TYPE_1PART_TEXT)
        return;
    mailimap_body_fld_dsp* dsp = one->bd_ext_1part ? one->bd_ext_1part->bd_disposition : nullptr;
    if (dsp && dsp->dsp_type && strcasecmp(dsp->dsp_type, "attachment") == 0)
        return;
    mailimap_body_type_text* text = one->bd_data.bd_type_text;
    bool is_plain = text->bd_media_text && strcasecmp(text->bd_media_text, "plain") == 0;
    bool is_html = text->bd_media_text && strcasecmp(text->bd_media_text, "html") == 0;
    std::optional<TextPart>& slot = is_plain ? plain : html;
    if ((!is_plain && !is_html) || slot)
        return;
    TextPart part;
    part.path = path.empty() ? std::vector<std::uint32_t>{1} : path; // a single part is BODY[1]
    part.decode.html = is_html;
    if (mailimap_body_fields* f = text->bd_fields) {
        part.size = f->bd_size;
        if (const char* cs = param_value(f->bd_parameter, "charset"))
            part.decode.charset = cs;
        if (f->bd_encoding) {
            int t = f->bd_encoding->enc_type;
            const char* other =
                t == MAILIMAP_BODY_FLD_ENC_OTHER ? f->bd_encoding->enc_value : nullptr;
            if (t == MAILIMAP_BODY_FLD_ENC_BASE64 || (other && strcasecmp(other, "base64") == 0))
                part.decode.encoding = TransferEncoding::Base64;
            else if (t == MAILIMAP_BODY_FLD_ENC_QUOTED_PRINTABLE ||
                     (other && strcasecmp(other, "quoted-printable") == 0))
                part.decode.encoding = TransferEncoding::QuotedPrintable;
        }
    }
    slot = std::move(part);
}

std::optional<TextPart> preview_part(mailimap_body* body) {
    std::vector<std::uint32_t> path;
    std::optional<TextPart> plain, html;
    find_text_parts(body, path, plain, html);
    return plain ? plain : html;
}

const char* label_of(const std::string& folder_id) {
    if (folder_id == "inbox")
        return "INBOX";
    if (folder_id == "sent")
        return "SENT";
    if (folder_id == "drafts")
        return "DRAFT";
    if (folder_id == "spam")
        return "SPAM";
    if (folder_id == "trash")
        return "TRASH";
    if (folder_id == "archive")
        return "ARCHIVE";
    return nullptr;
}

std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Row {
    std::uint32_t uid = 0;
    bool seen = false, flagged = false;
    std::uint32_t size = 0;
    int attachments = 0;
    std::string subject, from, to, cc, date;
    std::string body;         // only for full fetches
    std::uint64_t modseq = 0; // MODSEQ when the server reported one
    bool has_flags = false;   // FLAGS came with the row (an unsolicited FETCH may lack them)
    bool structure = false;   // BODYSTRUCTURE was read: `text_part` is known
    std::optional<TextPart> text_part;
    std::optional<std::string> snippet; // nullopt: not fetched yet
};

// What a FETCH asks for: flags alone, list headers, headers and the whole message, or only
// the structure (for cached rows that still lack a preview).
enum class Items { Flags, Headers, Full, Structure };

// A UID set with runs of consecutive UIDs as ranges, so long lists stay short on the wire.
mailimap_set* uid_set(std::vector<std::uint32_t> uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    mailimap_set* set = mailimap_set_new_empty();
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1)
            ++j;
        if (i == j)
            mailimap_set_add_single(set, uids[i]);
        else
            mailimap_set_add_interval(set, uids[i], uids[j]);
        i = j + 1;
    }
    return set;
}

struct Mailbox {
    std::string name;
    std::string id;
};

class ImapService final : public MailService {
  public:
    ImapService(AccountConfig account, const std::filesystem::path& cache_db, ImapTimeouts timeouts)
        : account_(std::move(account)), timeouts_(timeouts), server_name_(account_.imap.host) {
        if (!cache_db.empty())
            open_cache(cache_db);
    }
    ~ImapService() override {
        std::lock_guard lock(mutex_);
        SigpipeGuard no_sigpipe; // LOGOUT may hit a closed socket
        drop();
        if (db_)
            sqlite3_close(db_);
    }

    MailResult<void> verify() override {
        return run([&]() -> MailResult<void> { return {}; });
    }

    MailResult<std::vector<FolderInfo>> folders() override {
        return run([&]() -> MailResult<std::vector<FolderInfo>> {
            auto boxes = list_mailboxes();
            if (!boxes)
                return std::unexpected(boxes.error());
            std::vector<FolderInfo> out;
            for (const auto& b : *boxes) {
                FolderInfo f;
                f.id = b.id;
                f.name = b.id == "inbox" ? "Inbox" : mailbox_display_name(b.name);
                if (auto st = status(b.name)) {
                    f.total = st->first;
                    f.unread = st->second;
                } else if (lost_) {
                    return std::unexpected(err(MailError::Kind::Unreachable,
                                               "The connection to the mail server was lost."));
                }
                out.push_back(std::move(f));
            }
            return out;
        });
    }

    MailResult<MessagePage> list(const ListRequest& request) override {
        std::string folder_id = request.folder.empty() ? "inbox" : request.folder;
        int flag_type = -1;
        if (folder_id == "starred")
            flag_type = MAILIMAP_SEARCH_KEY_FLAGGED;
        else if (folder_id == "unread")
            flag_type = MAILIMAP_SEARCH_KEY_UNSEEN;
        if (flag_type >= 0)
            folder_id = "inbox"; // flag views look at the inbox only
        if (!is_valid_folder_id(folder_id))
            return std::unexpected(err(MailError::Kind::Invalid, "The folder is not valid."));
        if (request.max_results < 1 || request.max_results > 500)
            return std::unexpected(err(MailError::Kind::Invalid, "The page size is not valid."));
        std::optional<PageToken> token;
        if (request.page_token && !request.page_token->empty()) {
            token = decode_page_token(*request.page_token);
            if (!token)
                return std::unexpected(
                    err(MailError::Kind::Invalid, "The page token is not valid."));
        }
        std::vector<std::string> words;
        if (request.query) {
            std::string w;
            for (char c : *request.query + " ") {
                if (std::isspace(static_cast<unsigned char>(c)) || c == '\0') {
                    if (!w.empty())
                        words.push_back(std::move(w));
                    w.clear();
                } else {
                    w += c;
                }
            }
        }
        return run([&]() -> MailResult<MessagePage> {
            // The plain first page needs only the newest UIDs, not all of them.
            bool newest = !token && flag_type < 0 && words.empty();
            auto warm = std::exchange(warm_, std::nullopt);
            bool news_in = false; // the server's pending updates have just been read
            if (newest && warm && warm->folder_id == folder_id &&
                warm->size == request.max_results) {
                auto page = warm_page(*warm, news_in);
                if (!page)
                    return std::unexpected(page.error());
                if (*page)
                    return std::move(**page);
            }
            auto box = select_folder(folder_id, news_in);
            if (!box)
                return std::unexpected(box.error());
            std::uint32_t validity = uidvalidity();
            if (token && token->uidvalidity != validity)
                return std::unexpected(
                    err(MailError::Kind::Invalid, "The page token is not valid."));
            std::uint32_t exists =
                imap_->imap_selection_info ? imap_->imap_selection_info->sel_exists : 0;
            auto uids =
                newest ? newest_uids(exists, request.max_results + 1) : search(flag_type, words);
            if (!uids)
                return std::unexpected(uids.error());
            // A window up to `*`, or every UID: cached rows the server no longer lists are gone.
            if (newest)
                prune_cache(*box, validity,
                            uids->empty() ? 1 : *std::min_element(uids->begin(), uids->end()),
                            *uids);
            else if (flag_type < 0 && words.empty())
                prune_cache(*box, validity, 1, *uids);
            std::sort(uids->begin(), uids->end(), std::greater<>());
            MessagePage page;
            page.result_size_estimate = static_cast<int>(
                newest ? std::max<std::size_t>(exists, uids->size()) : uids->size());
            std::vector<std::uint32_t> chosen;
            for (auto u : *uids) {
                if (token && u >= token->before_uid)
                    continue;
                if (static_cast<int>(chosen.size()) == request.max_results) {
                    page.next_page_token = encode_page_token({validity, chosen.back()});
                    break;
                }
                chosen.push_back(u);
            }
            std::uint64_t mark = 0;
            auto rows = cached_rows(*box, validity, chosen, mark);
            if (!rows)
                return std::unexpected(rows.error());
            WarmPage next{.box = *box,
                          .folder_id = folder_id,
                          .size = request.max_results,
                          .validity = validity,
                          .exists = exists,
                          .modseq = mark,
                          .uids = *uids,
                          .rows = {},
                          .estimate = page.result_size_estimate,
                          .next_token = page.next_page_token};
            for (auto u : chosen) {
                auto it = rows->find(u);
                if (it == rows->end())
                    continue;
                page.messages.push_back(row_json(it->second, folder_id, validity));
                next.rows.push_back(it->second);
            }
            // Kept only for a page that is whole and was not moved under us while it was read.
            bool whole = next.rows.size() == chosen.size() &&
                         std::all_of(next.rows.begin(), next.rows.end(),
                                     [](const Row& r) { return r.snippet.has_value(); });
            if (newest && whole && validity != 0 && selected_exists() == exists &&
                uidvalidity() == validity)
                warm_ = std::move(next);
            return page;
        });
    }

    MailResult<json> message(const std::string& id, const std::optional<std::string>&) override {
        auto ref = decode_message_id(id);
        if (!ref)
            return std::unexpected(err(MailError::Kind::Invalid, "The message id is not valid."));
        return run([&]() -> MailResult<json> {
            auto row = fetch_one(*ref, true);
            if (!row)
                return std::unexpected(row.error());
            auto parsed = parse_message(row->body);
            if (!parsed)
                return std::unexpected(err(MailError::Kind::Protocol, parsed.error()));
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
                    inv.push_back(std::move(x));
                }
                j["calendar_invites"] = std::move(inv);
            }
            return j;
        });
    }

    MailResult<void> act(const std::string& id, MessageAction action,
                         const std::optional<std::string>&) override {
        auto ref = decode_message_id(id);
        if (!ref)
            return std::unexpected(err(MailError::Kind::Invalid, "The message id is not valid."));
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

    MailResult<void> remove(const std::string& id, const std::optional<std::string>&) override {
        auto ref = decode_message_id(id);
        if (!ref)
            return std::unexpected(err(MailError::Kind::Invalid, "The message id is not valid."));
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

    MailResult<std::string> attachment(const std::string& message_id,
                                       const std::string& attachment_id, std::optional<int> index,
                                       const std::optional<std::string>&) override {
        auto ref = decode_message_id(message_id);
        if (!ref)
            return std::unexpected(err(MailError::Kind::Invalid, "The message id is not valid."));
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
            return std::unexpected(
                err(MailError::Kind::Invalid, "The attachment id is not valid."));
        }
        return run([&]() -> MailResult<std::string> {
            auto row = fetch_one(*ref, true);
            if (!row)
                return std::unexpected(row.error());
            auto bytes = attachment_bytes(row->body, part);
            if (!bytes)
                return std::unexpected(err(MailError::Kind::NotFound, "Attachment not found"));
            return *bytes;
        });
    }

    MailResult<void> send(const OutgoingMessage& message) override {
#ifdef SIDECAR_MAIL_HAVE_SEND
        auto composed = compose_message(account_.email, message);
        if (!composed)
            return std::unexpected(composed.error());
        return smtp_send(account_, *composed);
#else
        (void)message;
        return std::unexpected(err(MailError::Kind::Invalid, "Sending is not available."));
#endif
    }

    MailResult<void> save_draft(const OutgoingMessage& message) override {
#ifdef SIDECAR_MAIL_HAVE_SEND
        auto composed = compose_draft(account_.email, message);
        if (!composed)
            return std::unexpected(composed.error());
        return run([&]() -> MailResult<void> {
            auto box = mailbox_for("drafts");
            if (!box)
                return std::unexpected(box.error());
            mailimap_flag_list* flags = mailimap_flag_list_new_empty();
            mailimap_flag_list_add(flags, mailimap_flag_new_draft());
            mailimap_flag_list_add(flags, mailimap_flag_new_seen());
            int rc = mailimap_append(imap_, box->c_str(), flags, nullptr, composed->mime.data(),
                                     composed->mime.size());
            mailimap_flag_list_free(flags);
            if (rc != MAILIMAP_NO_ERROR)
                return std::unexpected(note(rc, "save the draft"));
            return {};
        });
#else
        (void)message;
        return std::unexpected(err(MailError::Kind::Invalid, "Saving drafts is not available."));
#endif
    }

    MailResult<json> profile() override {
        return run([&]() -> MailResult<json> {
            auto boxes = list_mailboxes();
            if (!boxes)
                return std::unexpected(boxes.error());
            long total = 0;
            for (const auto& b : *boxes)
                if (auto st = status(b.name))
                    total += st->first;
                else if (lost_)
                    return std::unexpected(err(MailError::Kind::Unreachable,
                                               "The connection to the mail server was lost."));
            return json{{"emailAddress", account_.email}, {"messagesTotal", total}};
        });
    }

  private:
    AccountConfig account_;
    ImapTimeouts timeouts_;
    std::string server_name_; // libetpan takes the SNI name as a mutable C string
    // One connection, one call at a time; a caller waits for it only while the server answers
    // (see `run`).
    std::timed_mutex mutex_;
    std::atomic<std::int64_t> heard_ms_{0}; // when the server last sent the holder something
    sqlite3* db_ = nullptr;                 // header cache, may be absent
    mailimap* imap_ = nullptr;
    bool lost_ = false;
    std::string current_;      // selected mailbox name
    std::uint64_t modseq_ = 0; // HIGHESTMODSEQ when `current_` was selected; 0 without CONDSTORE
    std::optional<std::vector<Mailbox>> boxes_;

    // The last plain first page, and what it was read from, while its folder stays selected.
    struct WarmPage {
        std::string box, folder_id;
        int size = 0;
        std::uint32_t validity = 0, exists = 0;
        std::uint64_t modseq = 0;        // the page's flags are current up to here; 0: no CONDSTORE
        std::vector<std::uint32_t> uids; // what the newest-UID search returned
        std::vector<Row> rows;           // the page, newest first
        int estimate = 0;
        std::optional<std::string> next_token;
    };
    // Outlives other commands on the same selection: whatever they announced shows in the
    // count, and mail that came in with an expunge is above the page (see `warm_page`).
    std::optional<WarmPage> warm_;

    MailError note(int rc, const char* what) {
        if (is_stream_error(rc))
            lost_ = true;
        return protocol_error(rc, what);
    }

    void drop() {
        if (imap_) {
            // Freeing a connection says goodbye to the server and waits for its answer; one
            // that stopped answering has none to give.
            if (lost_ && imap_->imap_stream)
                if (int fd = mailstream_low_get_fd(mailstream_get_low(imap_->imap_stream)); fd >= 0)
                    ::shutdown(fd, SHUT_RDWR);
            mailimap_free(imap_);
            imap_ = nullptr;
        }
        current_.clear();
        modseq_ = 0;
        boxes_.reset();
        warm_.reset();
    }

    static std::int64_t now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Called by libetpan for what goes over the connection; only the moment is kept.
    static void heard_from_server(mailstream*, int log_type, const char*, size_t, void* self) {
        if (log_type == MAILSTREAM_LOG_TYPE_DATA_RECEIVED ||
            log_type == MAILSTREAM_LOG_TYPE_INFO_RECEIVED)
            static_cast<ImapService*>(self)->heard_ms_ = now_ms();
    }

    // Runs `f` on a logged-in connection; once more on a fresh one when the server dropped us.
    // A call that finds the connection taken waits while the server keeps answering the call
    // ahead; once that server has been silent for `busy_wait` it gives up: the call ahead may
    // be held up to its time-outs, and the callers behind it (and the HTTP workers they
    // occupy) must not queue that long.
    template <class F> auto run(F&& f) -> decltype(f()) {
        std::unique_lock lock(mutex_, std::defer_lock);
        const std::int64_t asked = now_ms();
        const std::int64_t step = std::min<std::int64_t>(100, timeouts_.busy_wait.count());
        while (!lock.try_lock_for(std::chrono::milliseconds(step))) {
            const std::int64_t now = now_ms();
            if (now - heard_ms_ >= timeouts_.busy_wait.count() ||
                now - asked >= std::chrono::milliseconds(timeouts_.queue_limit).count())
                return std::unexpected(err(MailError::Kind::Busy, kBusy));
        }
        heard_ms_ = now_ms(); // the server's silence is measured from here
        SigpipeGuard no_sigpipe;
        for (int attempt = 0;; ++attempt) {
            bool fresh = imap_ == nullptr;
            if (!imap_) {
                // A connect is silent until the greeting and has its own limit: callers
                // behind it wait that out before the silence counts.
                heard_ms_ = now_ms() + std::chrono::milliseconds(timeouts_.connect).count();
                if (auto c = connect(); !c) {
                    lost_ = true; // a half-made connection: close it without a goodbye
                    drop();
                    return std::unexpected(c.error());
                }
            }
            lost_ = false;
            auto r = f();
            if (r || !lost_)
                return r;
            drop();
            if (fresh || attempt > 0)
                return r;
        }
    }

    MailResult<void> connect() {
        const auto& ep = account_.imap;
        if (ep.host.empty() || ep.port <= 0 || ep.port > 65535)
            return std::unexpected(
                err(MailError::Kind::Invalid, "The mail server address is not valid."));
        if (ep.security == ServerEndpoint::Security::None && !net::is_loopback_host(ep.host))
            return std::unexpected(
                err(MailError::Kind::Tls, "The mail server must use a secure connection."));
        imap_ = mailimap_new(0, nullptr);
        if (!imap_)
            return std::unexpected(
                err(MailError::Kind::Unreachable, "The mail server could not be reached."));
        // Connecting (TCP, TLS handshake, greeting) has its own, shorter limit than reads.
        mailimap_set_timeout(imap_, static_cast<time_t>(timeouts_.connect.count()));
        auto port = static_cast<std::uint16_t>(ep.port);
        int rc;
        bool tls = true;
        const auto started = std::chrono::steady_clock::now();
        // libetpan reports a handshake or greeting that never came like any other failure.
        auto timed_out = [&] {
            return std::chrono::steady_clock::now() - started >= timeouts_.connect;
        };
        if (ep.security == ServerEndpoint::Security::ImplicitTls) {
            rc = mailimap_ssl_connect_with_callback(imap_, ep.host.c_str(), port, name_the_server,
                                                    &server_name_);
        } else {
            rc = mailimap_socket_connect(imap_, ep.host.c_str(), port);
            if (ep.security == ServerEndpoint::Security::StartTls &&
                (rc == MAILIMAP_NO_ERROR_AUTHENTICATED ||
                 rc == MAILIMAP_NO_ERROR_NON_AUTHENTICATED)) {
                int s =
                    mailimap_socket_starttls_with_callback(imap_, name_the_server, &server_name_);
                if (s != MAILIMAP_NO_ERROR && timed_out())
                    return std::unexpected(err(MailError::Kind::Unreachable, kNoAnswer));
                if (s != MAILIMAP_NO_ERROR)
                    return std::unexpected(
                        err(MailError::Kind::Tls,
                            "The mail server did not start a secure connection."));
            } else {
                tls = ep.security == ServerEndpoint::Security::StartTls;
            }
        }
        if (rc != MAILIMAP_NO_ERROR_AUTHENTICATED && rc != MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
            if (timed_out())
                return std::unexpected(err(MailError::Kind::Unreachable, kNoAnswer));
            if (rc == MAILIMAP_ERROR_SSL)
                return std::unexpected(
                    err(MailError::Kind::Tls, "A secure connection to the mail server failed."));
            return std::unexpected(
                err(MailError::Kind::Unreachable, "The mail server could not be reached."));
        }
        if (tls) {
            if (auto v = check_certificate(); !v)
                return v;
        }
        mailimap_set_timeout(imap_, static_cast<time_t>(timeouts_.read.count()));
        if (imap_->imap_stream) {
            mailstream_low_set_timeout(mailstream_get_low(imap_->imap_stream),
                                       static_cast<time_t>(timeouts_.read.count()));
            mailstream_set_logger(imap_->imap_stream, heard_from_server, this);
        }
        refresh_capabilities();
        // Our own LOGIN line, so both credentials always go as quoted strings (or literals).
        bool lp = has("LITERAL+");
        auto user = imap_string(account_.username, lp);
        auto pass = imap_string(account_.password, lp);
        if (!user || !pass)
            return std::unexpected(
                err(MailError::Kind::Invalid,
                    "The user name or password has characters the mail server cannot take."));
        std::string line = "LOGIN " + *user + " " + *pass;
        rc = mailimap_custom_command(imap_, line.c_str());
        std::fill(line.begin(), line.end(), '\0');
        if (rc == MAILIMAP_ERROR_CUSTOM_COMMAND)
            return std::unexpected(
                err(MailError::Kind::BadCredentials, "The user name or password is not correct."));
        if (rc != MAILIMAP_NO_ERROR)
            return std::unexpected(protocol_error(rc, "the login"));
        imap_->imap_state = MAILIMAP_STATE_AUTHENTICATED;
        refresh_capabilities();
        return {};
    }

    void refresh_capabilities() {
        mailimap_capability_data* caps = nullptr;
        if (mailimap_capability(imap_, &caps) == MAILIMAP_NO_ERROR && caps)
            mailimap_capability_data_free(caps);
    }

    bool has(const char* capability) {
        return mailimap_has_extension(imap_, const_cast<char*>(capability)) != 0;
    }

    MailResult<void> check_certificate() {
        carray* chain = mailstream_get_certificate_chain(imap_->imap_stream);
        std::vector<std::string> der;
        if (chain) {
            for (unsigned i = 0; i < carray_count(chain); ++i) {
                auto* s = static_cast<MMAPString*>(carray_get(chain, i));
                der.emplace_back(s->str, s->len);
                mmap_string_free(s);
            }
            carray_free(chain);
        }
        net::TlsCheck check{account_.imap.host, account_.imap.allow_untrusted_loopback, {}};
        auto v = net::verify_peer_chain(der, check);
        if (!v)
            return std::unexpected(err(MailError::Kind::Tls, v.error()));
        return {};
    }

    MailResult<std::vector<Mailbox>> list_mailboxes() {
        if (boxes_)
            return *boxes_;
        clist* result = nullptr;
        int rc = mailimap_list(imap_, "", "*", &result);
        if (rc != MAILIMAP_NO_ERROR)
            return std::unexpected(note(rc, "list the folders"));
        struct Entry {
            std::string name;
            std::string use;
        };
        std::vector<Entry> entries;
        for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
            auto* mb = static_cast<mailimap_mailbox_list*>(clist_content(it));
            if (!mb->mb_name)
                continue;
            Entry e{mb->mb_name, {}};
            bool noselect = false;
            if (mb->mb_flag) {
                if (mb->mb_flag->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG &&
                    mb->mb_flag->mbf_sflag == MAILIMAP_MBX_LIST_SFLAG_NOSELECT)
                    noselect = true;
                for (clistiter* f = mb->mb_flag->mbf_oflags ? clist_begin(mb->mb_flag->mbf_oflags)
                                                            : nullptr;
                     f; f = clist_next(f)) {
                    auto* of = static_cast<mailimap_mbx_list_oflag*>(clist_content(f));
                    if (of->of_type != MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT || !of->of_flag_ext)
                        continue;
                    std::string flag = lower(of->of_flag_ext);
                    if (flag == "noselect" || flag == "nonexistent")
                        noselect = true;
                    static const std::map<std::string, std::string> uses{{"sent", "sent"},
                                                                         {"drafts", "drafts"},
                                                                         {"junk", "spam"},
                                                                         {"archive", "archive"},
                                                                         {"trash", "trash"}};
                    if (auto u = uses.find(flag); u != uses.end())
                        e.use = u->second;
                }
            }
            if (!noselect)
                entries.push_back(std::move(e));
        }
        mailimap_list_result_free(result);
        // Common names stand in where the server marks no special use.
        static const std::vector<std::pair<std::string, std::string>> fallbacks{
            {"sent", "sent"},           {"sent items", "sent"},
            {"sent messages", "sent"},  {"drafts", "drafts"},
            {"junk", "spam"},           {"spam", "spam"},
            {"archive", "archive"},     {"trash", "trash"},
            {"deleted items", "trash"}, {"deleted messages", "trash"}};
        std::set<std::string> taken;
        for (auto& e : entries)
            if (!e.use.empty())
                taken.insert(e.use);
        for (auto& e : entries) {
            if (!e.use.empty() || lower(e.name) == "inbox")
                continue;
            for (auto& [n, use] : fallbacks)
                if (lower(e.name) == n && !taken.contains(use)) {
                    e.use = use;
                    taken.insert(use);
                    break;
                }
        }
        std::vector<Mailbox> out;
        std::set<std::string> used;
        for (auto& e : entries) {
            std::string id = lower(e.name) == "inbox" ? "inbox" : e.use;
            if (id.empty() || used.contains(id))
                id = encode_folder_id(e.name);
            used.insert(id);
            out.push_back({e.name, id});
        }
        boxes_ = out;
        return out;
    }

    MailResult<std::string> mailbox_for(const std::string& folder_id) {
        auto boxes = list_mailboxes();
        if (!boxes)
            return std::unexpected(boxes.error());
        for (const auto& b : *boxes)
            if (b.id == folder_id)
                return b.name;
        return std::unexpected(err(MailError::Kind::NotFound, "Folder not found"));
    }

    // `news_in`: the last command already brought the server's pending updates, skip the NOOP.
    MailResult<std::string> select_folder(const std::string& folder_id, bool news_in = false) {
        auto name = mailbox_for(folder_id);
        if (!name)
            return name;
        if (*name == current_ && imap_->imap_selection_info && news_in)
            return name;
        if (*name == current_ && imap_->imap_selection_info) {
            // Already open: a NOOP makes the server announce new mail and expunges first.
            ++g_folder_commands;
            int rc = mailimap_noop(imap_);
            if (rc == MAILIMAP_NO_ERROR)
                return name;
            if (lost_ || is_stream_error(rc))
                return std::unexpected(note(rc, "open the folder"));
        }
        warm_.reset(); // a new selection
        std::uint64_t modseq = 0;
        ++g_folder_commands;
        int rc = has("CONDSTORE") ? mailimap_select_condstore(imap_, name->c_str(), &modseq)
                                  : mailimap_select(imap_, name->c_str());
        if (rc != MAILIMAP_NO_ERROR) {
            current_.clear();
            modseq_ = 0;
            return std::unexpected(note(rc, "open the folder"));
        }
        current_ = *name;
        modseq_ = modseq;
        return name;
    }

    std::uint32_t selected_exists() const {
        return imap_->imap_selection_info ? imap_->imap_selection_info->sel_exists : 0;
    }

    // The plain first page again while its folder is still selected, in one UID FETCH: the
    // page's FLAGS (with CONDSTORE only those changed since `w.modseq`) and `top+1:*`, which
    // answers with any newer message the connection already knows of. Being a UID command, it
    // also brings the server's pending EXISTS and EXPUNGE, which libetpan applies to
    // `sel_exists` and lists in `rsp_expunged`. The page is still exact when the count is the
    // page's before and after, this FETCH announced no expunge, and nothing came above `top`:
    // an expunge announced by an earlier command that left the count alone was matched by mail
    // the connection already knows of, and `top+1:*` returns that. nullopt: the folder moved or
    // the server refused; list afresh. `news_in`: the FETCH went through, its updates are in.
    MailResult<std::optional<MessagePage>> warm_page(WarmPage& w, bool& news_in) {
        if (w.box != current_ || !imap_->imap_selection_info || uidvalidity() != w.validity ||
            selected_exists() != w.exists)
            return std::nullopt;
        std::uint32_t top = w.uids.empty() ? 0 : *std::max_element(w.uids.begin(), w.uids.end());
        mailimap_set* set = uid_set(w.uids);
        mailimap_set_add_interval(set, top + 1, 0); // 0 is `*`
        auto flags = fetch_set(set, Items::Flags, w.modseq);
        if (!flags) {
            if (lost_)
                return std::unexpected(flags.error());
            return std::nullopt;
        }
        news_in = true;
        clist* expunged =
            imap_->imap_response_info ? imap_->imap_response_info->rsp_expunged : nullptr;
        if ((expunged && clist_count(expunged) > 0) || selected_exists() != w.exists ||
            uidvalidity() != w.validity)
            return std::nullopt;
        std::set<std::uint32_t> listed(w.uids.begin(), w.uids.end());
        std::size_t answered = 0;
        for (const auto& [u, f] : *flags) {
            if (u > top)
                return std::nullopt; // new mail
            answered += listed.contains(u) && f.has_flags;
        }
        // Without CHANGEDSINCE every listed message answers; a missing one was expunged.
        if (w.modseq == 0 && answered != listed.size())
            return std::nullopt;
        std::map<std::uint32_t, std::pair<bool, bool>> changed;
        for (auto& r : w.rows) {
            auto f = flags->find(r.uid);
            if (f == flags->end() || !f->second.has_flags)
                continue;
            if (r.seen != f->second.seen || r.flagged != f->second.flagged)
                changed[r.uid] = {f->second.seen, f->second.flagged};
            r.seen = f->second.seen;
            r.flagged = f->second.flagged;
        }
        // Every page row changed above the old mark was just returned, so the page is current
        // up to the highest MODSEQ among them.
        if (w.modseq > 0)
            for (const auto& [u, f] : *flags)
                if (listed.contains(u))
                    w.modseq = std::max(w.modseq, f.modseq);
        if (db_ && !changed.empty())
            store_flags(cache_account(), w.box, w.validity, changed);
        MessagePage page;
        page.result_size_estimate = w.estimate;
        page.next_page_token = w.next_token;
        for (const auto& r : w.rows)
            page.messages.push_back(row_json(r, w.folder_id, w.validity));
        warm_ = std::move(w);
        return page;
    }

    std::uint32_t uidvalidity() const {
        return imap_->imap_selection_info ? imap_->imap_selection_info->sel_uidvalidity : 0;
    }

    std::optional<std::pair<int, int>> status(const std::string& name) {
        mailimap_status_att_list* atts = mailimap_status_att_list_new_empty();
        mailimap_status_att_list_add(atts, MAILIMAP_STATUS_ATT_MESSAGES);
        mailimap_status_att_list_add(atts, MAILIMAP_STATUS_ATT_UNSEEN);
        mailimap_mailbox_data_status* st = nullptr;
        int rc = mailimap_status(imap_, name.c_str(), atts, &st);
        mailimap_status_att_list_free(atts);
        if (rc != MAILIMAP_NO_ERROR) {
            note(rc, "count the messages");
            return std::nullopt;
        }
        std::pair<int, int> r{0, 0};
        for (clistiter* it = clist_begin(st->st_info_list); it; it = clist_next(it)) {
            auto* i = static_cast<mailimap_status_info*>(clist_content(it));
            if (i->st_att == MAILIMAP_STATUS_ATT_MESSAGES)
                r.first = static_cast<int>(i->st_value);
            else if (i->st_att == MAILIMAP_STATUS_ATT_UNSEEN)
                r.second = static_cast<int>(i->st_value);
        }
        mailimap_mailbox_data_status_free(st);
        return r;
    }

    // Our own UID SEARCH line: every word is a quoted string or a literal.
    MailResult<std::vector<std::uint32_t>> search(int flag_type,
                                                  const std::vector<std::string>& words) {
        bool ascii = true;
        for (const auto& w : words)
            for (unsigned char c : w)
                if (c >= 0x80)
                    ascii = false;
        std::string line = "UID SEARCH";
        if (!ascii)
            line += " CHARSET UTF-8";
        if (flag_type == MAILIMAP_SEARCH_KEY_FLAGGED)
            line += " FLAGGED";
        else if (flag_type == MAILIMAP_SEARCH_KEY_UNSEEN)
            line += " UNSEEN";
        bool lp = has("LITERAL+");
        for (const auto& w : words) {
            auto s = imap_string(w, lp);
            if (!s)
                return std::unexpected(
                    err(MailError::Kind::Invalid,
                        "The search text has characters the mail server cannot take."));
            line += " TEXT " + *s;
        }
        if (flag_type < 0 && words.empty())
            line += " ALL";
        return uid_search(line);
    }

    // Sends a UID SEARCH line built by the caller and answers the UIDs found.
    MailResult<std::vector<std::uint32_t>> uid_search(const std::string& line) {
        ++g_folder_commands;
        int rc = mailimap_custom_command(imap_, line.c_str());
        if (rc != MAILIMAP_NO_ERROR)
            return std::unexpected(note(rc, "search"));
        std::vector<std::uint32_t> out;
        clist* result =
            imap_->imap_response_info ? imap_->imap_response_info->rsp_search_result : nullptr;
        for (clistiter* it = result ? clist_begin(result) : nullptr; it; it = clist_next(it))
            out.push_back(*static_cast<std::uint32_t*>(clist_content(it)));
        return out;
    }

    // UIDs of the last `n` messages by sequence number (`*` also catches mail not yet counted).
    MailResult<std::vector<std::uint32_t>> newest_uids(std::uint32_t exists, int n) {
        if (exists == 0)
            return std::vector<std::uint32_t>{};
        std::uint32_t lo = exists > static_cast<std::uint32_t>(n) ? exists - n + 1 : 1;
        std::string line = "UID SEARCH " + std::to_string(lo) + ":*";
        return uid_search(line);
    }

    // `headers` false: UID and FLAGS only (refreshing cached rows).
    MailResult<std::map<std::uint32_t, Row>> fetch_rows(const std::vector<std::uint32_t>& uids,
                                                        bool full, bool headers = true) {
        if (uids.empty())
            return std::map<std::uint32_t, Row>{};
        if (headers)
            g_envelopes += uids.size();
        return fetch_set(uid_set(uids),
                         !headers ? Items::Flags
                         : full   ? Items::Full
                                  : Items::Headers,
                         0);
    }

    // Takes `set`. `changed_since` > 0: only messages whose MODSEQ is above it (CONDSTORE).
    MailResult<std::map<std::uint32_t, Row>> fetch_set(mailimap_set* set, Items items,
                                                       std::uint64_t changed_since) {
        const bool headers = items == Items::Headers || items == Items::Full;
        std::map<std::uint32_t, Row> rows;
        mailimap_fetch_type* ft = mailimap_fetch_type_new_fetch_att_list_empty();
        mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_uid());
        if (items == Items::Structure)
            mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_bodystructure());
        else
            mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_flags());
        if (headers) {
            mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_envelope());
            mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_rfc822_size());
            mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_bodystructure());
        }
        if (items == Items::Full)
            mailimap_fetch_type_new_fetch_att_list_add(
                ft, mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
        clist* result = nullptr;
        ++g_folder_commands;
        int rc = changed_since > 0
                     ? mailimap_uid_fetch_changedsince(imap_, set, ft, changed_since, &result)
                     : mailimap_uid_fetch(imap_, set, ft, &result);
        mailimap_fetch_type_free(ft);
        mailimap_set_free(set);
        if (rc != MAILIMAP_NO_ERROR)
            return std::unexpected(note(rc, "read the messages"));
        for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
            auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
            Row row;
            mailimap_envelope* envelope = nullptr; // read once the structure has named a charset
            for (clistiter* j = clist_begin(att->att_list); j; j = clist_next(j)) {
                auto* item = static_cast<mailimap_msg_att_item*>(clist_content(j));
                if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) {
                    row.has_flags = true;
                    clist* flags = item->att_data.att_dyn->att_list;
                    for (clistiter* f = flags ? clist_begin(flags) : nullptr; f;
                         f = clist_next(f)) {
                        auto* ff = static_cast<mailimap_flag_fetch*>(clist_content(f));
                        if (ff->fl_type != MAILIMAP_FLAG_FETCH_OTHER || !ff->fl_flag)
                            continue;
                        if (ff->fl_flag->fl_type == MAILIMAP_FLAG_SEEN)
                            row.seen = true;
                        else if (ff->fl_flag->fl_type == MAILIMAP_FLAG_FLAGGED)
                            row.flagged = true;
                    }
                    continue;
                }
                if (item->att_type == MAILIMAP_MSG_ATT_ITEM_EXTENSION) {
                    auto* ext = item->att_data.att_extension_data;
                    if (ext && ext->ext_extension == &mailimap_extension_condstore &&
                        ext->ext_type == MAILIMAP_CONDSTORE_TYPE_FETCH_DATA && ext->ext_data)
                        row.modseq = static_cast<mailimap_condstore_fetch_mod_resp*>(ext->ext_data)
                                         ->cs_modseq_value;
                    continue;
                }
                auto* st = item->att_data.att_static;
                switch (st->att_type) {
                case MAILIMAP_MSG_ATT_UID:
                    row.uid = st->att_data.att_uid;
                    break;
                case MAILIMAP_MSG_ATT_RFC822_SIZE:
                    row.size = st->att_data.att_rfc822_size;
                    break;
                case MAILIMAP_MSG_ATT_BODYSTRUCTURE:
                    row.attachments = count_attachments(st->att_data.att_bodystructure);
                    row.text_part = preview_part(st->att_data.att_bodystructure);
                    row.structure = true;
                    break;
                case MAILIMAP_MSG_ATT_BODY_SECTION:
                    if (st->att_data.att_body_section->sec_body_part)
                        row.body.assign(st->att_data.att_body_section->sec_body_part,
                                        st->att_data.att_body_section->sec_length);
                    break;
                case MAILIMAP_MSG_ATT_ENVELOPE:
                    envelope = st->att_data.att_env;
                    break;
                default:
                    break;
                }
            }
            if (envelope) {
                const std::string charset = row.text_part ? row.text_part->decode.charset : "";
                if (envelope->env_subject)
                    row.subject = to_valid_utf8(decode_header_text(envelope->env_subject), charset);
                if (envelope->env_date)
                    row.date = to_valid_utf8(envelope->env_date, charset);
                if (envelope->env_from)
                    row.from = address_text(envelope->env_from->frm_list, charset);
                if (envelope->env_to)
                    row.to = address_text(envelope->env_to->to_list, charset);
                if (envelope->env_cc)
                    row.cc = address_text(envelope->env_cc->cc_list, charset);
            }
            if (row.uid != 0)
                rows[row.uid] = std::move(row);
        }
        mailimap_fetch_list_free(result);
        if (items == Items::Flags)
            g_flag_rows += rows.size();
        return rows;
    }

    // The first bytes of one body section of each message, uid -> bytes. PEEK: listing must
    // not mark anything read.
    MailResult<std::map<std::uint32_t, std::string>>
    fetch_partial(const std::vector<std::uint32_t>& uids, const std::vector<std::uint32_t>& path) {
        std::map<std::uint32_t, std::string> out;
        if (uids.empty())
            return out;
        clist* ids = clist_new();
        for (auto n : path)
            clist_append(ids, mailimap_number_alloc_new(n));
        mailimap_section* section = mailimap_section_new_part(mailimap_section_part_new(ids));
        mailimap_fetch_type* ft = mailimap_fetch_type_new_fetch_att_list_empty();
        mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_uid());
        mailimap_fetch_type_new_fetch_att_list_add(
            ft, mailimap_fetch_att_new_body_peek_section_partial(section, 0, kSnippetBytes));
        mailimap_set* set = uid_set(uids);
        clist* result = nullptr;
        ++g_folder_commands;
        int rc = mailimap_uid_fetch(imap_, set, ft, &result);
        mailimap_fetch_type_free(ft);
        mailimap_set_free(set);
        if (rc != MAILIMAP_NO_ERROR)
            return std::unexpected(note(rc, "read the messages"));
        g_snippet_bodies += uids.size();
        for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
            auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
            std::uint32_t uid = 0;
            std::optional<std::string> bytes;
            for (clistiter* j = clist_begin(att->att_list); j; j = clist_next(j)) {
                auto* item = static_cast<mailimap_msg_att_item*>(clist_content(j));
                if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC)
                    continue;
                auto* st = item->att_data.att_static;
                if (st->att_type == MAILIMAP_MSG_ATT_UID) {
                    uid = st->att_data.att_uid;
                } else if (st->att_type == MAILIMAP_MSG_ATT_BODY_SECTION) {
                    auto* sec = st->att_data.att_body_section;
                    bytes = sec->sec_body_part ? std::string(sec->sec_body_part, sec->sec_length)
                                               : std::string();
                }
            }
            if (uid != 0 && bytes)
                out[uid] = std::move(*bytes);
        }
        mailimap_fetch_list_free(result);
        return out;
    }

    // Gives every row without a preview its snippet; returns the UIDs it filled. Rows cached
    // before previews were kept first get their BODYSTRUCTURE in one light FETCH. Then one
    // partial UID FETCH per distinct section (on a usual page a single one). A server refusing
    // these leaves the previews empty for now rather than failing the listing.
    MailResult<std::vector<std::uint32_t>> fill_snippets(std::map<std::uint32_t, Row>& rows) {
        std::vector<std::uint32_t> unknown, filled;
        for (const auto& [u, r] : rows)
            if (!r.snippet && !r.structure)
                unknown.push_back(u);
        if (!unknown.empty()) {
            auto parts = fetch_set(uid_set(unknown), Items::Structure, 0);
            if (!parts && lost_)
                return std::unexpected(parts.error());
            if (parts) {
                for (auto& [u, p] : *parts) {
                    auto it = rows.find(u);
                    if (it == rows.end())
                        continue;
                    it->second.structure = true;
                    it->second.text_part = std::move(p.text_part);
                }
            }
        }
        std::map<std::string, std::vector<std::uint32_t>> by_section;
        for (auto& [u, r] : rows) {
            if (r.snippet || !r.structure)
                continue;
            if (!r.text_part || r.text_part->size == 0) {
                r.snippet = std::string();
                filled.push_back(u);
                continue;
            }
            by_section[section_text(r.text_part->path)].push_back(u);
        }
        for (const auto& [section, uids] : by_section) {
            auto bodies = fetch_partial(uids, rows.at(uids.front()).text_part->path);
            if (!bodies) {
                if (lost_)
                    return std::unexpected(bodies.error());
                continue;
            }
            for (auto u : uids) {
                auto b = bodies->find(u);
                if (b == bodies->end())
                    continue; // expunged meanwhile
                Row& r = rows.at(u);
                r.snippet = snippet_from_part(b->second, r.text_part->decode);
                filled.push_back(u);
            }
        }
        return filled;
    }

    // --- header cache: list rows per account/folder/UIDVALIDITY/UID ---
    // A cache file that is not a database, or whose schema or size no longer reads, is moved
    // aside unchanged (with its journal) under "<name>.damaged-<UTC time>", never over an earlier
    // copy, so a fresh cache can be filled from the server.
    static void keep_damaged_cache_aside(const std::filesystem::path& file) {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
        for (int i = 0; i < 100; ++i) {
            std::string to =
                file.string() + ".damaged-" + stamp + (i ? "-" + std::to_string(i + 1) : "");
            if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
                if (errno == EEXIST)
                    continue;
                return;
            }
            ::renameat2(AT_FDCWD, (file.string() + "-wal").c_str(), AT_FDCWD, (to + "-wal").c_str(),
                        RENAME_NOREPLACE);
            ::unlink((file.string() + "-shm").c_str());
            std::cerr << "WARNING:  The mail header cache could not be read; it was kept aside as "
                      << to << " and is filled again from the mail servers." << std::endl;
            return;
        }
    }

    void open_cache(const std::filesystem::path& file) {
        // One account at a time, so two never both move the same damaged file.
        static std::mutex opening;
        std::lock_guard opening_lock(opening);
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr; // no cache is slower, not wrong
            return;
        }
        sqlite3_busy_timeout(db_, 5000);
        if (const int rc =
                sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
            rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) {
            sqlite3_close(db_);
            db_ = nullptr;
            keep_damaged_cache_aside(file);
            if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
                sqlite3_close(db_);
                db_ = nullptr;
                return;
            }
            sqlite3_busy_timeout(db_, 5000);
        }
        // A lost write only costs a refetch, so no fsync per listing.
        // `snippet` NULL: the row's preview has not been fetched yet.
        static const char* const tables =
            "CREATE TABLE IF NOT EXISTS imap_header_cache("
            " account TEXT NOT NULL, folder TEXT NOT NULL,"
            " uidvalidity INTEGER NOT NULL, uid INTEGER NOT NULL,"
            " seen INTEGER NOT NULL, flagged INTEGER NOT NULL, row TEXT NOT NULL, snippet TEXT,"
            " PRIMARY KEY(account, folder, uidvalidity, uid));"
            "CREATE TABLE IF NOT EXISTS imap_folder_state("
            " account TEXT NOT NULL, folder TEXT NOT NULL,"
            " uidvalidity INTEGER NOT NULL, highestmodseq INTEGER NOT NULL,"
            " PRIMARY KEY(account, folder));";
        bool ok = sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr,
                               nullptr, nullptr) == SQLITE_OK &&
                  sqlite3_exec(db_, tables, nullptr, nullptr, nullptr) == SQLITE_OK;
        if (ok && !has_snippet_column()) {
            // A cache written before previews were kept: its rows get theirs on the next listing.
            // Another process may add the column at the same moment, so look again on failure;
            // a table that still will not take it is only a cache, and is started afresh.
            ok = sqlite3_exec(db_, "ALTER TABLE imap_header_cache ADD COLUMN snippet TEXT", nullptr,
                              nullptr, nullptr) == SQLITE_OK ||
                 has_snippet_column();
            if (!ok)
                ok = sqlite3_exec(db_,
                                  "DROP TABLE IF EXISTS imap_header_cache;"
                                  "DROP TABLE IF EXISTS imap_folder_state;",
                                  nullptr, nullptr, nullptr) == SQLITE_OK &&
                     sqlite3_exec(db_, tables, nullptr, nullptr, nullptr) == SQLITE_OK &&
                     has_snippet_column();
        }
        if (!ok) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }

    bool has_snippet_column() {
        Stmt info(db_, "PRAGMA table_info(imap_header_cache)");
        while (info && sqlite3_step(info.s) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info.s, 1));
            if (name && strcmp(name, "snippet") == 0)
                return true;
        }
        return false;
    }

    std::string cache_account() const {
        return account_.username + "@" + account_.imap.host + ":" +
               std::to_string(account_.imap.port);
    }

    // One write transaction that is rolled back unless committed, so no early return or
    // exception leaves the cache file locked for every other connection.
    class Transaction {
      public:
        explicit Transaction(sqlite3* db)
            : db_(db), open_(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {}
        ~Transaction() {
            if (open_)
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void commit() {
            if (open_ && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
                open_ = false;
        }

      private:
        sqlite3* db_;
        bool open_;
    };

    struct Stmt {
        sqlite3_stmt* s = nullptr;
        Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
        ~Stmt() { sqlite3_finalize(s); }
        explicit operator bool() const { return s != nullptr; }
    };

    static json row_to_cache(const Row& r) {
        return json{{"size", r.size}, {"att", r.attachments}, {"subject", r.subject},
                    {"from", r.from}, {"to", r.to},           {"cc", r.cc},
                    {"date", r.date}};
    }
    static std::optional<Row> row_from_cache(std::uint32_t uid, bool seen, bool flagged,
                                             const char* text) {
        auto j = json::parse(text ? text : "", nullptr, false);
        if (!j.is_object())
            return std::nullopt;
        Row r;
        r.uid = uid;
        r.seen = seen;
        r.flagged = flagged;
        r.size = j.value("size", 0u);
        r.attachments = j.value("att", 0);
        r.subject = j.value("subject", "");
        r.from = j.value("from", "");
        r.to = j.value("to", "");
        r.cc = j.value("cc", "");
        r.date = j.value("date", "");
        return r;
    }

    void bind_folder(sqlite3_stmt* st, const std::string& acct, const std::string& box) {
        sqlite3_bind_text(st, 1, acct.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, box.c_str(), -1, SQLITE_TRANSIENT);
    }

    // The HIGHESTMODSEQ up to which every cached row of the folder has current flags; 0 if unknown.
    std::uint64_t stored_modseq(const std::string& acct, const std::string& box,
                                std::uint32_t validity) {
        Stmt sel(db_, "SELECT highestmodseq FROM imap_folder_state WHERE account=? AND folder=? "
                      "AND uidvalidity=?");
        if (!sel)
            return 0;
        bind_folder(sel.s, acct, box);
        sqlite3_bind_int64(sel.s, 3, validity);
        if (sqlite3_step(sel.s) != SQLITE_ROW)
            return 0;
        return static_cast<std::uint64_t>(sqlite3_column_int64(sel.s, 0));
    }

    void store_modseq(const std::string& acct, const std::string& box, std::uint32_t validity,
                      std::uint64_t modseq) {
        Stmt put(db_, "INSERT OR REPLACE INTO imap_folder_state VALUES(?,?,?,?)");
        if (!put)
            return;
        bind_folder(put.s, acct, box);
        sqlite3_bind_int64(put.s, 3, validity);
        sqlite3_bind_int64(put.s, 4, static_cast<sqlite3_int64>(modseq));
        sqlite3_step(put.s);
    }

    std::vector<std::uint32_t> cached_uids(const std::string& acct, const std::string& box,
                                           std::uint32_t validity, std::uint32_t from) {
        std::vector<std::uint32_t> out;
        Stmt sel(db_, "SELECT uid FROM imap_header_cache WHERE account=? AND folder=? AND "
                      "uidvalidity=? AND uid>=?");
        if (!sel)
            return out;
        bind_folder(sel.s, acct, box);
        sqlite3_bind_int64(sel.s, 3, validity);
        sqlite3_bind_int64(sel.s, 4, from);
        while (sqlite3_step(sel.s) == SQLITE_ROW)
            out.push_back(static_cast<std::uint32_t>(sqlite3_column_int64(sel.s, 0)));
        return out;
    }

    // The server listed every UID from `from` up: cached rows in that range it did not list
    // were expunged.
    void prune_cache(const std::string& box, std::uint32_t validity, std::uint32_t from,
                     const std::vector<std::uint32_t>& listed) {
        if (!db_ || validity == 0)
            return;
        const std::string acct = cache_account();
        std::set<std::uint32_t> present(listed.begin(), listed.end());
        Stmt del(db_, "DELETE FROM imap_header_cache WHERE account=? AND folder=? AND "
                      "uidvalidity=? AND uid=?");
        if (!del)
            return;
        std::optional<Transaction> tx;
        for (auto u : cached_uids(acct, box, validity, from)) {
            if (present.contains(u))
                continue;
            if (!tx)
                tx.emplace(db_);
            sqlite3_reset(del.s);
            bind_folder(del.s, acct, box);
            sqlite3_bind_int64(del.s, 3, validity);
            sqlite3_bind_int64(del.s, 4, u);
            sqlite3_step(del.s);
        }
        if (tx)
            tx->commit();
    }

    // Rows for a page: cached envelopes with fresh flags, envelopes fetched only for new UIDs.
    // With CONDSTORE, flags come only for messages changed since the last listing.
    // `mark`: set to the MODSEQ up to which the returned flags are current (0 without CONDSTORE).
    MailResult<std::map<std::uint32_t, Row>> cached_rows(const std::string& box,
                                                         std::uint32_t validity,
                                                         const std::vector<std::uint32_t>& uids,
                                                         std::uint64_t& mark) {
        mark = 0;
        if (!db_ || validity == 0) {
            mark = modseq_; // every row is fetched after the SELECT
            auto rows = fetch_rows(uids, false);
            if (!rows)
                return rows;
            if (auto filled = fill_snippets(*rows); !filled)
                return std::unexpected(filled.error());
            return rows;
        }
        std::string acct = cache_account();
        for (const char* sql : {"DELETE FROM imap_header_cache WHERE account=? AND folder=? AND "
                                "uidvalidity<>?",
                                "DELETE FROM imap_folder_state WHERE account=? AND folder=? AND "
                                "uidvalidity<>?"}) {
            Stmt del(db_, sql);
            if (del) {
                bind_folder(del.s, acct, box);
                sqlite3_bind_int64(del.s, 3, validity);
                sqlite3_step(del.s);
            }
        }
        // Taken before any flag fetch: a change racing with it is fetched again next time.
        const std::uint64_t server_modseq = modseq_;
        const std::uint64_t since = server_modseq > 0 ? stored_modseq(acct, box, validity) : 0;

        std::map<std::uint32_t, std::pair<bool, bool>> changed; // uid -> seen, flagged
        std::uint64_t seen_modseq = since;
        if (server_modseq > 0) {
            // Without a stored mark, refresh every cached row once so the mark covers them all.
            MailResult<std::map<std::uint32_t, Row>> flags =
                since > 0 ? fetch_set(mailimap_set_new_interval(1, 0), Items::Flags, since)
                          : fetch_flag_rows(cached_uids(acct, box, validity, 1));
            if (!flags)
                return std::unexpected(flags.error());
            for (auto& [u, f] : *flags) {
                if (!f.has_flags)
                    continue;
                changed[u] = {f.seen, f.flagged};
                seen_modseq = std::max(seen_modseq, f.modseq);
            }
            if (!changed.empty())
                store_flags(acct, box, validity, changed);
        }

        std::map<std::uint32_t, Row> cached;
        {
            Stmt sel(db_, "SELECT seen, flagged, row, snippet FROM imap_header_cache WHERE "
                          "account=? AND folder=? AND uidvalidity=? AND uid=?");
            for (auto u : uids) {
                if (!sel)
                    break;
                sqlite3_reset(sel.s);
                bind_folder(sel.s, acct, box);
                sqlite3_bind_int64(sel.s, 3, validity);
                sqlite3_bind_int64(sel.s, 4, u);
                if (sqlite3_step(sel.s) == SQLITE_ROW) {
                    auto r = row_from_cache(
                        u, sqlite3_column_int(sel.s, 0) != 0, sqlite3_column_int(sel.s, 1) != 0,
                        reinterpret_cast<const char*>(sqlite3_column_text(sel.s, 2)));
                    if (r) {
                        if (sqlite3_column_type(sel.s, 3) != SQLITE_NULL)
                            r->snippet =
                                reinterpret_cast<const char*>(sqlite3_column_text(sel.s, 3));
                        cached.emplace(u, std::move(*r));
                    }
                }
            }
        }
        std::vector<std::uint32_t> fresh, known;
        for (auto u : uids)
            (cached.count(u) ? known : fresh).push_back(u);
        std::map<std::uint32_t, Row> out;
        std::set<std::uint32_t> dirty; // written back: new rows and changed flags
        if (server_modseq > 0) {
            for (auto u : known)
                out.emplace(u, std::move(cached.at(u)));
        } else if (!known.empty()) {
            // Flags may have changed elsewhere; one light FETCH covers the cached part of the page.
            auto flags = fetch_rows(known, false, false);
            if (!flags)
                return std::unexpected(flags.error());
            for (auto& [u, f] : *flags) {
                auto it = cached.find(u);
                if (it == cached.end())
                    continue;
                if (it->second.seen != f.seen || it->second.flagged != f.flagged)
                    dirty.insert(u);
                it->second.seen = f.seen;
                it->second.flagged = f.flagged;
                out.emplace(u, std::move(it->second));
            }
        }
        auto rows = fetch_rows(fresh, false);
        if (!rows)
            return std::unexpected(rows.error());
        for (auto& [u, r] : *rows) {
            dirty.insert(u);
            out.emplace(u, std::move(r));
        }
        auto filled = fill_snippets(out);
        if (!filled)
            return std::unexpected(filled.error());
        dirty.insert(filled->begin(), filled->end());
        if (!dirty.empty()) {
            Stmt put(db_, "INSERT OR REPLACE INTO imap_header_cache(account, folder, uidvalidity, "
                          "uid, seen, flagged, row, snippet) VALUES(?,?,?,?,?,?,?,?)");
            if (put) {
                Transaction tx(db_);
                for (auto u : dirty) {
                    const Row& r = out.at(u);
                    std::string text =
                        row_to_cache(r).dump(-1, ' ', false, json::error_handler_t::replace);
                    sqlite3_reset(put.s);
                    bind_folder(put.s, acct, box);
                    sqlite3_bind_int64(put.s, 3, validity);
                    sqlite3_bind_int64(put.s, 4, u);
                    sqlite3_bind_int(put.s, 5, r.seen ? 1 : 0);
                    sqlite3_bind_int(put.s, 6, r.flagged ? 1 : 0);
                    sqlite3_bind_text(put.s, 7, text.c_str(), -1, SQLITE_TRANSIENT);
                    if (r.snippet)
                        sqlite3_bind_text(put.s, 8, r.snippet->c_str(), -1, SQLITE_TRANSIENT);
                    else
                        sqlite3_bind_null(put.s, 8);
                    sqlite3_step(put.s);
                }
                tx.commit();
            }
        }
        // New rows were fetched after `server_modseq` was read, so they are current up to it too.
        if (server_modseq > 0) {
            mark = std::max(seen_modseq, server_modseq);
            store_modseq(acct, box, validity, mark);
        }
        return out;
    }

    void store_flags(const std::string& acct, const std::string& box, std::uint32_t validity,
                     const std::map<std::uint32_t, std::pair<bool, bool>>& changed) {
        Stmt upd(db_, "UPDATE imap_header_cache SET seen=?, flagged=? WHERE account=? AND "
                      "folder=? AND uidvalidity=? AND uid=?");
        if (!upd)
            return;
        Transaction tx(db_);
        for (auto& [u, f] : changed) {
            sqlite3_reset(upd.s);
            sqlite3_bind_int(upd.s, 1, f.first ? 1 : 0);
            sqlite3_bind_int(upd.s, 2, f.second ? 1 : 0);
            sqlite3_bind_text(upd.s, 3, acct.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(upd.s, 4, box.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(upd.s, 5, validity);
            sqlite3_bind_int64(upd.s, 6, u);
            sqlite3_step(upd.s);
        }
        tx.commit();
    }

    MailResult<std::map<std::uint32_t, Row>>
    fetch_flag_rows(const std::vector<std::uint32_t>& uids) {
        if (uids.empty())
            return std::map<std::uint32_t, Row>{};
        return fetch_set(uid_set(uids), Items::Flags, 0);
    }

    // Selects the message's folder and checks its UIDVALIDITY.
    MailResult<void> locate(const MessageRef& ref) {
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

    MailResult<Row> fetch_one(const MessageRef& ref, bool full) {
        if (auto l = locate(ref); !l)
            return std::unexpected(l.error());
        auto rows = fetch_rows({ref.uid}, full);
        if (!rows)
            return std::unexpected(rows.error());
        auto it = rows->find(ref.uid);
        if (it == rows->end())
            return std::unexpected(err(MailError::Kind::NotFound, "Message not found"));
        return std::move(it->second);
    }

    // Fails with NotFound when the UID is gone (a STORE on a missing UID succeeds silently).
    MailResult<void> exists(std::uint32_t uid) {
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

    MailResult<void> store_flag(std::uint32_t uid, mailimap_flag* flag, bool add) {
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

    MailResult<void> delete_uid(std::uint32_t uid) {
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

    MailResult<void> move_to(const MessageRef& ref, const std::string& target_id) {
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

    static json row_json(const Row& row, const std::string& folder_id, std::uint32_t validity) {
        std::string id = encode_message_id({folder_id, validity, row.uid});
        json labels = json::array();
        if (const char* l = label_of(folder_id))
            labels.push_back(l);
        if (!row.seen)
            labels.push_back("UNREAD");
        if (row.flagged)
            labels.push_back("STARRED");
        std::string ts = date_to_iso(row.date);
        return json{{"id", id},
                    {"thread_id", id},
                    {"subject", row.subject.empty() ? "(No Subject)" : row.subject},
                    {"from", row.from},
                    {"to", row.to},
                    {"cc", row.cc},
                    {"date", row.date.empty() ? ts : row.date},
                    {"timestamp", ts},
                    {"snippet", row.snippet.value_or("")},
                    {"is_unread", !row.seen},
                    {"is_starred", row.flagged},
                    {"labels", labels},
                    {"is_preview", true},
                    {"attachment_count", row.attachments},
                    {"size_estimate", row.size}};
    }
};

} // namespace

std::unique_ptr<MailService> make_imap_service(const AccountConfig& account,
                                               const std::filesystem::path& cache_db,
                                               ImapTimeouts timeouts) {
    return std::make_unique<ImapService>(account, cache_db, timeouts);
}

std::uint64_t envelopes_fetched() {
    return g_envelopes.load();
}

std::uint64_t flag_rows_fetched() {
    return g_flag_rows.load();
}

std::uint64_t snippet_bodies_fetched() {
    return g_snippet_bodies.load();
}

std::uint64_t folder_commands_sent() {
    return g_folder_commands.load();
}

} // namespace sidecar::mail
