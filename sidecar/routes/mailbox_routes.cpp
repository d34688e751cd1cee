// The mailbox: listing, opening messages, acting on them, drafts and sending. The neutral routes
// are here; the provider-prefixed ones reach the same work.
#include "sidecar/routes/app_internal.hpp"

#include "sidecar/http/spooled_body.hpp"
#include "sidecar/mail/outgoing_checks.hpp"
#include "sidecar/mail/send_journal.hpp"

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

namespace sidecar::routes {
namespace {

using httplib::Request;
using httplib::Response;
using http::reply_error;
using http::reply_json;
using json = nlohmann::json;

json page_reply(const mail::MessagePage& p) {
    return {{"messages", p.messages},
            {"nextPageToken", p.next_page_token ? json(*p.next_page_token) : json(nullptr)},
            {"resultSizeEstimate", p.result_size_estimate}};
}

// A send or draft body: its attachments' data went to spool files as it was read, and each
// stands in the fields as a placeholder naming its spool.
struct MessageBody {
    json fields;
    std::vector<std::unique_ptr<io::Base64Spooler>> data;
};

// The attachments' data of a message body, decoded into spool files of `dir` as it is read.
class AttachmentData final : public http::JsonStringSink {
  public:
    AttachmentData(io::Base64Spooler& out, std::size_t index) : out_(out), index_(index) {}
    void write(std::string_view text) override { out_.write(text); }
    json finish() override { return json::binary({}, static_cast<std::uint64_t>(index_)); }

  private:
    io::Base64Spooler& out_;
    std::size_t index_;
};

// The body of a send or draft save, read as it arrives: never held whole in memory, nor its
// attachments, which reach the message from their spool files.
std::optional<MessageBody> message_body(const AppContext& ctx, const httplib::ContentReader& content,
                                        Response& res) {
    const auto& dir = ctx.settings().data_dir;
    auto spooled = http::spool_body(content, res, ctx.large_body(),
                                    http::message_too_large(ctx.attachment_limit_mb()), dir);
    if (!spooled) return std::nullopt;
    MessageBody body;
    bool unspooled = false;
    auto choose = [&](const std::vector<http::JsonStep>& path) -> std::unique_ptr<http::JsonStringSink> {
        const auto* top = path.size() == 3 ? std::get_if<std::string>(&path[0]) : nullptr;
        const auto* data = top ? std::get_if<std::string>(&path[2]) : nullptr;
        if (!data || *top != "attachments" || *data != "data" || !std::holds_alternative<std::size_t>(path[1]))
            return nullptr;
        auto file = io::SpoolFile::create(dir);
        if (!file) {
            unspooled = true;
            return nullptr;
        }
        body.data.push_back(std::make_unique<io::Base64Spooler>(*file));
        return std::make_unique<AttachmentData>(*body.data.back(), body.data.size() - 1);
    };
    auto fields = http::json_body(*spooled, res, choose);
    if (!fields) return std::nullopt;
    if (unspooled) {
        reply_error(res, 507, http::kBodyDiskFull);
        return std::nullopt;
    }
    body.fields = std::move(*fields);
    return body;
}

std::optional<mail::OutgoingMessage> outgoing(MessageBody& message, Response& res, bool draft) {
    json& body = message.fields;
    mail::OutgoingMessage m;
    auto to = http::text_field(body, "to", res, !draft);
    auto cc = to ? http::text_field(body, "cc", res, false) : std::nullopt;
    auto bcc = cc ? http::text_field(body, "bcc", res, false) : std::nullopt;
    auto subject = bcc ? http::text_field(body, "subject", res, false) : std::nullopt;
    auto text = subject ? http::text_field(body, "body", res, false) : std::nullopt;
    auto html = text ? http::bool_field(body, "is_html", res, false) : std::nullopt;
    if (!html) return std::nullopt;
    m.to = *to, m.cc = *cc, m.bcc = *bcc, m.subject = *subject, m.body = *text, m.is_html = *html;
    if (has_crlf(m.to) || has_crlf(m.cc) || has_crlf(m.bcc) || has_crlf(m.subject)) {
        reply_error(res, 422, "Recipients and subject cannot contain line breaks.");
        return std::nullopt;
    }
    if (!draft && trim(m.to).empty()) {
        reply_error(res, 422, "Add at least one recipient.");
        return std::nullopt;
    }
    if (draft && trim(m.subject).empty()) m.subject = "(No subject)";
    // The copy of this message last saved to Drafts: replaced by a new save, dropped once sent.
    auto replaces = http::text_field(body, "draft_id", res, false);
    if (!replaces) return std::nullopt;
    m.replaces_draft = trim(*replaces);
    if (!draft) {
        // The same for every attempt at this message, so a repeat is answered, not sent again.
        auto id = http::text_field(body, "message_id", res, false);
        if (!id)
            return std::nullopt;
        if (!id->empty() && !mail::valid_message_id(*id)) {
            reply_error(
                res, 422,
                "The message id must look like <name@example.org>: no spaces, one @, at most 250 "
                "characters.");
            return std::nullopt;
        }
        m.message_id = *id;
    }
    // What it answers: the original's id and "reply" or "forward"; the headers themselves
    // come from the server's copy, never from the page.
    auto answers = http::text_field(body, "answers_id", res, false);
    auto answer = answers ? http::text_field(body, "answer", res, false) : std::nullopt;
    if (!answer)
        return std::nullopt;
    if (!answers->empty()) {
        if (*answer != "reply" && *answer != "forward") {
            reply_error(res, 422, "The field \"answer\" must be \"reply\" or \"forward\".");
            return std::nullopt;
        }
        m.answers_id = trim(*answers);
        m.answer = *answer == "reply" ? mail::OutgoingMessage::Answer::Reply
                                      : mail::OutgoingMessage::Answer::Forward;
    }
    if (auto it = body.find("attachments"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) {
            reply_error(res, 422, "The field \"attachments\" must be a list.");
            return std::nullopt;
        }
        for (auto& a : *it) {
            if (!a.is_object() || !a.value("filename", json()).is_string() || !a.value("data", json()).is_binary()) {
                reply_error(res, 422, "Each attachment needs a file name and its data.");
                return std::nullopt;
            }
            mail::Attachment att;
            att.filename = a["filename"].get<std::string>();
            att.mime_type = a.value("mime_type", json()).is_string() ? a["mime_type"].get<std::string>() : "application/octet-stream";
            if (has_crlf(att.filename) || has_crlf(att.mime_type)) {
                reply_error(res, 422, "An attachment name cannot contain line breaks.");
                return std::nullopt;
            }
            auto& data = *message.data.at(a["data"].get_binary().subtype());
            if (!data.finish()) {
                if (data.write_error() == ENOSPC || data.write_error() == EDQUOT) {
                    reply_error(res, 507, http::kBodyDiskFull);
                    return std::nullopt;
                }
                reply_error(res, 422, "An attachment could not be read. Attach the file again.");
                return std::nullopt;
            }
            att.spooled = data.file();
            m.attachments.push_back(std::move(att));
        }
    }
    if (auto nul = mail::nul_refusal(m)) {
        reply_error(res, 422, *nul);
        return std::nullopt;
    }
    return m;
}

constexpr const char* kStillSending =
    "This message is still being sent. Wait a moment, then look in Sent.";
constexpr const char* kMaybeSent =
    "This message may have been sent: the outgoing mail server did not confirm it. "
    "Ask a recipient before sending it again.";

// A message that went out is sent whatever became of its copy; the reply says where that is
// when it is not in Sent.
json sent_reply(std::optional<bool> copy_kept) {
    json reply = {{"success", true}};
    if (copy_kept)
        reply["sent_copy"] = *copy_kept ? "waiting" : "missing";
    return reply;
}

void reply_unnoted(Response& res, const mail::SendJournal::Error& e) {
    if (e.disk_full)
        return reply_error(res, 507,
                           "The message was not sent because this device's disk is full.");
    reply_error(
        res, 500,
        "The message was not sent: the app could not keep a note of it in its data folder.");
}

// A send under the caller's Message-ID goes out once. The journal has the entry before the
// relay can take the message, and each step after; a repeat is answered from it:
// - accepted before: success, and the copy in Sent is filed if that had not happened yet;
// - still being sent by another request: 409, nothing sent;
// - left pending by a back end that stopped before the hand-over: sent now (the relay never
//   had it whole);
// - handed over with no answer read (the back end or the connection died while the relay was
//   answering): 409 and nothing sent, since no one here can tell whether it went out. The user
//   asks a recipient; sending it again takes a new message.
void send_once(const AppContext& ctx, mail::SendJournal& journal, const store::StoredAccount& acc,
               mail::OutgoingMessage& m, Response& res) {
    const std::string account = AppContext::journal_account(acc);
    const std::string id = m.message_id;
    auto claim = journal.claim(account, id);
    if (!claim)
        return reply_unnoted(res, claim.error());
    using Claim = mail::SendJournal::Claim;
    using State = mail::SendJournal::State;
    switch (*claim) {
    case Claim::Done:
        return reply_json(res, 200, {{"success", true}});
    case Claim::InFlight:
        return reply_error(res, 409, kStillSending);
    case Claim::Unsure:
        return reply_error(res, 409, kMaybeSent);
    case Claim::Send:
    case Claim::FileOnly:
        break;
    }
    struct Hold {
        mail::SendJournal& journal;
        const std::string &account, &id;
        ~Hold() { journal.release(account, id); }
    } hold{journal, account, id};

    m.already_relayed = *claim == Claim::FileOnly;
    bool handed = false, answered = false, accepted = m.already_relayed;
    std::optional<mail::SendJournal::Error> unnoted;
    m.on_step = [&](mail::SendStep step) {
        switch (step) {
        case mail::SendStep::HandedOver:
            // Not noted, not handed over: a repeat after a crash would not know to hold back.
            if (auto w = journal.mark(account, id, State::Handed); !w) {
                unnoted = w.error();
                return false;
            }
            handed = true;
            break;
        case mail::SendStep::Refused:
            answered = true;
            break;
        case mail::SendStep::Accepted:
            answered = accepted = true;
            (void)journal.mark(account, id, State::Accepted);
            break;
        case mail::SendStep::Filed:
            (void)journal.mark(account, id, State::Filed);
            break;
        }
        return true;
    };
    // The relay took it but Sent did not: the copy waits in the journal for the next call.
    std::optional<bool> copy_kept;
    m.on_unfiled = [&](const std::string& mime) {
        copy_kept = journal.keep_copy(account, id, mime).has_value();
    };
    bool ran = false;
    ctx.with(acc, res, [&](mail::MailService& svc) {
        ran = true;
        auto r = svc.send(m);
        if (r || accepted)
            return reply_json(res, 200, sent_reply(copy_kept));
        if (handed && !answered)
            return reply_error(res, 502, kMaybeSent); // the entry stays handed
        journal.forget(account, id);
        if (unnoted)
            return reply_unnoted(res, *unnoted);
        reply_mail_error(res, r.error());
    });
    if (!ran && *claim == Claim::Send)
        journal.forget(account, id);
}

} // namespace

std::string AppContext::journal_account(const store::StoredAccount& acc) {
    std::string account = acc.config.provider + ":" + trim(acc.config.email);
    std::ranges::transform(account, account.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return account;
}

void AppContext::file_waiting_copies(const store::StoredAccount& acc,
                                     mail::MailService& svc) const {
    auto& journal = send_journal();
    const std::string account = journal_account(acc);
    for (const auto& copy : journal.waiting_copies(account)) {
        using Claim = mail::SendJournal::Claim;
        auto claim = journal.claim(account, copy.message_id);
        if (claim == Claim::Send) { // its entry went meanwhile (the local data purged)
            journal.forget(account, copy.message_id);
            journal.release(account, copy.message_id);
        }
        if (claim != Claim::FileOnly)
            continue; // another request is filing it, or the journal is not writable now
        if (svc.file_in_sent(copy.mime, copy.message_id))
            (void)journal.mark(account, copy.message_id, mail::SendJournal::State::Filed);
        else
            journal.copy_refused(account, copy.message_id);
        journal.release(account, copy.message_id);
    }
}

// Listing for one account: neutral route, per-session route and provider routes share this.
void AppContext::list_for(const store::StoredAccount& acc, const Request& req, Response& res,
                          std::optional<std::string> folder, bool search) const {
    auto size = query_size(req, res, 50);
    if (!size) return;
    mail::ListRequest lr;
    lr.folder = folder.value_or(query_text(req, "folder").value_or("inbox"));
    if (search) lr.query = query_text(req, "query");
    lr.max_results = *size;
    lr.page_token = query_text(req, "page_token");
    with(acc, res, [&](mail::MailService& svc) {
        auto page = svc.list(lr);
        if (!page) return reply_mail_error(res, page.error());
        reply_json(res, 200, page_reply(*page));
    });
}

void AppContext::neutral_list(const store::StoredAccount& acc, const Request& req, Response& res) const {
    const bool query = req.get_param_value("context_type") == "query";
    if (query && !query_text(req, "query")) return reply_error(res, 422, "Enter something to search for.");
    list_for(acc, req, res, std::nullopt, query);
}

void AppContext::open_message(const Request& req, Response& res, const std::string& id) const {
    auto acc = authed(req, res);
    if (!acc) return;
    with(*acc, res, [&](mail::MailService& svc) {
        auto m = svc.message(id, query_text(req, "folder"));
        if (!m) {
            if (m.error().kind == mail::MailError::Kind::NotFound) return reply_error(res, 404, kNoMessage);
            return reply_mail_error(res, m.error());
        }
        reply_json(res, 200, *m);
    });
}

void AppContext::remove_message(const Request& req, Response& res, const std::string& id) const {
    auto acc = authed(req, res);
    if (!acc) return;
    with(*acc, res, [&](mail::MailService& svc) {
        auto r = svc.remove(id, query_text(req, "folder"));
        if (!r) {
            if (r.error().kind == mail::MailError::Kind::NotFound) return reply_error(res, 404, kNoMessage);
            return reply_mail_error(res, r.error());
        }
        reply_json(res, 200, {{"success", true}});
    });
}

// `action` is one the route's pattern lets through.
void AppContext::act_on_message(const Request& req, Response& res, const std::string& action) const {
    auto acc = authed(req, res);
    if (!acc) return;
    auto body = http::json_body(req, res, small_body());
    if (!body) return;
    auto id = http::text_field(*body, "message_id", res, true);
    if (!id) return;
    auto folder = http::text_field(*body, "folder", res, false);
    if (!folder) return;
    if (trim(*id).empty()) return reply_error(res, 422, "Choose a message first.");
    static const std::map<std::string, mail::MessageAction> actions = {
        {"mark-read", mail::MessageAction::MarkRead}, {"mark-unread", mail::MessageAction::MarkUnread},
        {"star", mail::MessageAction::Star},          {"unstar", mail::MessageAction::Unstar},
        {"archive", mail::MessageAction::Archive},    {"spam", mail::MessageAction::Spam}};
    const auto act = actions.at(action);
    std::optional<std::string> f = trim(*folder).empty() ? std::nullopt : std::optional(trim(*folder));
    with(*acc, res, [&](mail::MailService& svc) {
        auto r = svc.act(trim(*id), act, f);
        if (!r) {
            if (r.error().kind == mail::MailError::Kind::NotFound) return reply_error(res, 404, kNoMessage);
            return reply_mail_error(res, r.error());
        }
        reply_json(res, 200, {{"success", true}});
    });
}

BodyHandler AppContext::compose_route(bool draft) const {
    const AppContext ctx = *this;
    return [ctx, draft](const Request& req, Response& res, const httplib::ContentReader& content) {
        auto acc = ctx.authed(req, res);
        if (!acc) return http::end_connection_after(res); // its body is not read
        auto body = message_body(ctx, content, res);
        if (!body)
            return;
        auto m = outgoing(*body, res, draft);
        body.reset();
        if (!m)
            return;
        std::size_t attached = 0;
        for (const auto& a : m->attachments)
            attached += a.size();
        if (!draft && !m->message_id.empty()) {
            send_once(ctx, ctx.send_journal(), *acc, *m, res);
        } else {
            ctx.with(*acc, res, [&](mail::MailService& svc) {
                if (!draft) {
                    // No Message-ID to note it under: a copy Sent did not take is missing.
                    std::optional<bool> copy_kept;
                    m->on_unfiled = [&](const std::string&) { copy_kept = false; };
                    auto r = svc.send(*m);
                    if (!r)
                        return reply_mail_error(res, r.error());
                    return reply_json(res, 200, sent_reply(copy_kept));
                }
                auto r = svc.save_draft(*m);
                if (!r)
                    return reply_mail_error(res, r.error());
                json reply = {{"success", true}};
                if (!r->empty())
                    reply["draft_id"] = *r;
                reply_json(res, 200, reply);
            });
        }
        // What a large message took goes back to the system, not only to the allocator.
        m.reset();
        if (attached >= (1u << 20))
            malloc_trim(0);
    };
}

void install_mailbox_routes(const AppContext& ctx) {
    auto& s = ctx.server();

    s.Get(R"(/api/sidecar/auth/accounts/([^/]+)/mailbox)", [ctx](const Request& req, Response& res) {
        auto target = ctx.authed_for(req, res, req.matches[1]);
        if (!target) return;
        if (!query_size(req, res, 25)) return;
        mail::MailError failed{mail::MailError::Kind::Unreachable, {}};
        json mailbox = ctx.snapshot_for(req, *target, true, &failed);
        if (mailbox.is_null() && failed.kind == mail::MailError::Kind::Busy) return reply_mail_error(res, failed);
        if (mailbox.is_null()) return reply_error(res, 502, "The mail server of this inbox could not be reached. Try again.");
        reply_json(res, 200, {{"session_id", target->session_id}, {"user_email", target->config.email},
                              {"provider", target->config.provider}, {"mailbox", mailbox}});
    });

    s.Get(R"(/api/sidecar/auth/accounts/([^/]+)/messages)", [ctx](const Request& req, Response& res) {
        auto target = ctx.authed_for(req, res, req.matches[1]);
        if (!target) return;
        ctx.neutral_list(*target, req, res);
    });

    s.Get("/api/sidecar/mailbox/messages", [ctx](const Request& req, Response& res) {
        if (auto acc = ctx.authed(req, res)) ctx.neutral_list(*acc, req, res);
    });

    s.Get(R"(/api/sidecar/mailbox/messages/([^/]+))",
          [ctx](const Request& req, Response& res) { ctx.open_message(req, res, req.matches[1]); });
}

} // namespace sidecar::routes
