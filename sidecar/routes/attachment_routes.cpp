// Attachments of received messages, and the remote pictures their bodies name.
#include "sidecar/routes/app_internal.hpp"

#include <algorithm>
#include <cctype>

namespace sidecar::routes {

namespace {

// The front end names an inbox by its provider and address ("other:ann@example.org"), or by
// its session id.
bool names_account(const store::StoredAccount& acc, const std::string& wanted) {
    if (wanted == acc.session_id) return true;
    std::string email = trim(acc.config.email);
    std::transform(email.begin(), email.end(), email.begin(), [](unsigned char c) { return std::tolower(c); });
    return wanted == acc.config.provider + ":" + email;
}

// A sender's MIME type as a header value: "type/subtype" in the characters a token allows,
// else plain bytes.
std::string content_type(const std::string& mime) {
    static const std::string token = "abcdefghijklmnopqrstuvwxyz0123456789!#$&^_.+-";
    std::string t = trim(mime.substr(0, mime.find(';')));
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    auto slash = t.find('/');
    bool ok = slash != std::string::npos && slash > 0 && slash + 1 < t.size() &&
              t.find('/', slash + 1) == std::string::npos && t.size() <= 127 &&
              std::all_of(t.begin(), t.end(), [](char c) { return c == '/' || token.find(c) != std::string::npos; });
    return ok ? t : "application/octet-stream";
}

} // namespace

using httplib::Request;
using httplib::Response;
using http::reply_error;

void install_attachment_routes(const AppContext& ctx) {
    auto& s = ctx.server();

    s.Post("/api/attachments/download", [ctx](const Request& req, Response& res) {
        auto acc = ctx.authed(req, res);
        if (!acc) return;
        auto body = http::json_body(req, res, ctx.small_body());
        if (!body) return;
        auto id = http::text_field(*body, "message_id", res, true);
        if (!id) return;
        auto att = http::text_field(*body, "attachment_id", res, false);
        if (!att) return;
        auto folder = http::text_field(*body, "folder", res, false);
        if (!folder) return;
        // A row of another inbox is answered only with that inbox's own token: the file of one
        // account never comes out under another's.
        auto inbox = http::text_field(*body, "mailbox_account_id", res, false);
        if (!inbox) return;
        if (!trim(*inbox).empty() && !names_account(*acc, trim(*inbox)))
            return reply_error(res, 403, "That attachment belongs to another inbox. Open that inbox and try again.");
        std::optional<int> index;
        if (body->contains("attachment_index") && !(*body)["attachment_index"].is_null()) {
            auto i = http::int_field(*body, "attachment_index", res, 0);
            if (!i) return;
            index = static_cast<int>(*i);
        }
        std::optional<std::string> f = trim(*folder).empty() ? std::nullopt : std::optional(trim(*folder));
        ctx.with(*acc, res, [&](mail::MailService& svc) {
            auto file = svc.attachment_file(*id, *att, index, f);
            if (!file) {
                // An id of another account is no message here at all.
                if (file.error().kind == mail::MailError::Kind::NotFound)
                    return reply_error(res, 404,
                                       file.error().detail == kNoMessage ? kNoMessage
                                                                         : "Attachment not found");
                return reply_mail_error(res, file.error());
            }
            res.status = 200;
            res.set_content(std::move(file->bytes), content_type(file->mime_type));
        });
    });

    // A web picture of a message the user asked to see, for the page, which may load only
    // https pictures itself. The page gets the bytes; the picture's server never sees the page.
    s.Post("/api/remote-pictures/fetch", [ctx](const Request& req, Response& res) {
        auto acc = ctx.authed(req, res);
        if (!acc) return;
        auto body = http::json_body(req, res, ctx.small_body());
        if (!body) return;
        auto url = http::text_field(*body, "url", res, true);
        if (!url) return;
        auto picture = net::fetch_remote_picture(trim(*url), ctx.settings().remote_pictures);
        if (!picture) return reply_error(res, picture.error().status, picture.error().message);
        res.status = 200;
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(std::move(picture->bytes), content_type(picture->content_type));
    });
}

} // namespace sidecar::routes
