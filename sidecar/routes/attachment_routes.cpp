// Attachments of received messages.
#include "sidecar/routes/app_internal.hpp"

namespace sidecar::routes {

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
        std::optional<int> index;
        if (body->contains("attachment_index") && !(*body)["attachment_index"].is_null()) {
            auto i = http::int_field(*body, "attachment_index", res, 0);
            if (!i) return;
            index = static_cast<int>(*i);
        }
        std::optional<std::string> f = trim(*folder).empty() ? std::nullopt : std::optional(trim(*folder));
        ctx.with(*acc, res, [&](mail::MailService& svc) {
            auto data = svc.attachment(*id, *att, index, f);
            if (!data) {
                if (data.error().kind == mail::MailError::Kind::NotFound)
                    return reply_error(res, 404, "Attachment not found. The message may have moved; open it again.");
                return reply_mail_error(res, data.error());
            }
            res.status = 200;
            res.set_content(std::move(*data), "application/octet-stream");
        });
    });
}

} // namespace sidecar::routes
