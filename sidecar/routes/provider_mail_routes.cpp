// The provider-prefixed mail routes: one engine behind every prefix for password accounts.
#include "sidecar/routes/app_internal.hpp"

#include <string>

namespace sidecar::routes {

using httplib::Request;
using httplib::Response;
using http::reply_json;

// The handlers here do not read the prefix: the engine comes from the account authed finds, so the
// labels route answers alike under gmail and imap for one session.
void install_provider_mail_routes(const AppContext& ctx) {
    auto& s = ctx.server();
    // The group does not capture, so matches[1] in the handlers is the first group after the
    // prefix; a capturing one would shift the ids and folder names.
    const std::string P = "/api/(?:gmail|graph|apple|imap)";

    // No folder is named in the path, so list_for gets nullopt, while the single-segment route
    // below passes the folder it matched.
    s.Get(P + "/messages", [ctx](const Request& req, Response& res) {
        if (auto acc = ctx.authed(req, res)) ctx.list_for(*acc, req, res, std::nullopt, true);
    });
    s.Get(P + R"(/messages/([^/]+))",
          [ctx](const Request& req, Response& res) { ctx.open_message(req, res, req.matches[1]); });
    s.Get(P + "/labels", [ctx](const Request& req, Response& res) {
        auto acc = ctx.authed(req, res);
        if (!acc) return;
        ctx.with(*acc, res, [&](mail::MailService& svc) {
            auto f = svc.folders();
            if (!f) return reply_mail_error(res, f.error());
            reply_json(res, 200, {{"labels", labels_json(*f)}});
        });
    });
    s.Get(P + "/profile", [ctx](const Request& req, Response& res) {
        auto acc = ctx.authed(req, res);
        if (!acc) return;
        ctx.with(*acc, res, [&](mail::MailService& svc) {
            auto p = svc.profile();
            if (!p) return reply_mail_error(res, p.error());
            reply_json(res, 200, *p);
        });
    });
    // After the fixed names above: any other single segment is a folder.
    s.Get(P + R"(/([A-Za-z0-9_.\-~]+))", [ctx](const Request& req, Response& res) {
        // A name with a space or a slash is outside the pattern and does not reach this handler.
        if (auto acc = ctx.authed(req, res)) ctx.list_for(*acc, req, res, std::string(req.matches[1]), false);
    });

    s.Delete(P + R"(/messages/([^/]+))",
             [ctx](const Request& req, Response& res) { ctx.remove_message(req, res, req.matches[1]); });
    // The verb is the captured segment; a word outside the six listed does not match.
    s.Post(P + R"(/messages/(mark-read|mark-unread|star|unstar|archive|spam))",
           [ctx](const Request& req, Response& res) { ctx.act_on_message(req, res, req.matches[1]); });

    s.Post(P + "/send", ctx.compose_route(false));
    s.Post(P + "/drafts/save", ctx.compose_route(true));
}

} // namespace sidecar::routes
