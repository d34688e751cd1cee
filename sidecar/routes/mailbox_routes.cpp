// The mailbox: listing, opening messages, acting on them, drafts and sending. The neutral routes
// are here; the provider-prefixed ones reach the same work.
#include "sidecar/routes/app_internal.hpp"

#include <sodium.h>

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

std::optional<std::string> decode_base64(const std::string& in) {
    std::string out(in.size() * 3 / 4 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.data(), in.size(), " \r\n\t", &len,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != in.data() + in.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<mail::OutgoingMessage> outgoing(const json& body, Response& res, bool draft) {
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
    if (auto it = body.find("attachments"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) {
            reply_error(res, 422, "The field \"attachments\" must be a list.");
            return std::nullopt;
        }
        for (const auto& a : *it) {
            if (!a.is_object() || !a.value("filename", json()).is_string() || !a.value("data", json()).is_string()) {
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
            auto data = decode_base64(a["data"].get<std::string>());
            if (!data) {
                reply_error(res, 422, "An attachment could not be read. Attach the file again.");
                return std::nullopt;
            }
            att.data = std::move(*data);
            m.attachments.push_back(std::move(att));
        }
    }
    return m;
}

} // namespace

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

Handler AppContext::compose_route(bool draft) const {
    const AppContext ctx = *this;
    return [ctx, draft](const Request& req, Response& res) {
        auto acc = ctx.authed(req, res);
        if (!acc) return;
        auto body = http::json_body(req, res, ctx.large_body(), http::message_too_large(ctx.attachment_limit_mb()));
        if (!body) return;
        auto m = outgoing(*body, res, draft);
        if (!m) return;
        ctx.with(*acc, res, [&](mail::MailService& svc) {
            if (!draft) {
                auto r = svc.send(*m);
                if (!r) return reply_mail_error(res, r.error());
                return reply_json(res, 200, {{"success", true}});
            }
            auto r = svc.save_draft(*m);
            if (!r) return reply_mail_error(res, r.error());
            json reply = {{"success", true}};
            if (!r->empty()) reply["draft_id"] = *r;
            reply_json(res, 200, reply);
        });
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
