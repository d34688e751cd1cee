// The bridge to Corvella's account service: an inbox signed in through its provider proves its
// address there with the provider's ID token, which never leaves this back end otherwise.
#include "sidecar/routes/app_internal.hpp"

#include <sodium.h>

#include <variant>

namespace sidecar::routes {
namespace {

using httplib::Request;
using httplib::Response;
using http::reply_error;
using http::reply_json;
using json = nlohmann::json;

constexpr const char* kNoProof = "This inbox cannot prove its address to Corvella. Sign in to your Corvella "
                                 "account with your password.";
constexpr const char* kUnreachable = "The Corvella account service cannot be reached right now.";
constexpr const char* kGarbled =
    "The Corvella account service answered in a way Corvella does not understand. Try again later.";

constexpr const char* kProfileNeedsAccount =
    "Sign in to your Corvella account to keep this device's settings in sync.";
constexpr const char* kBoardNeedsAccount =
    "Sign in to your Corvella account to see, add and vote on feature requests.";

struct Proof {
    std::string provider, id_token; // the provider as the service names it: "gmail", "outlook"
};
struct NoProof {};
struct Written {}; // the reply is already written
using ProofResult = std::variant<Proof, NoProof, Written>;

// The inbox's ID token, renewed with its refresh token when it has expired (or was never kept).
ProofResult proof_of(const AppContext& ctx, const store::StoredAccount& acc, Response& res) {
    if (acc.config.auth != mail::AccountConfig::Auth::XOAuth2) return NoProof{};
    const auto& oauth = ctx.oauth().settings();
    const auth::OAuthProvider* p = auth::oauth_provider(oauth, acc.config.provider);
    if (!p) return NoProof{};
    auto kept = ctx.store().id_token(acc.session_id);
    if (kept && !auth::id_token_expired(*kept, std::chrono::system_clock::now()))
        return Proof{p->login_id, *kept};
    if (acc.config.password.empty()) return kept ? ProofResult(Proof{p->login_id, *kept}) : NoProof{};
    auto grant = auth::TokenClient(oauth).refresh(*p, acc.config.password);
    if (!grant) {
        reply_error(res, 502, grant.error().detail);
        return Written{};
    }
    // A lost write costs a sign-in later, nothing now.
    if (!grant->refresh_token.empty() && grant->refresh_token != acc.config.password)
        (void)ctx.store().replace_secret(acc.session_id, grant->refresh_token);
    sodium_memzero(grant->access_token.data(), grant->access_token.size());
    if (!grant->id_token.empty()) {
        (void)ctx.store().set_id_token(acc.session_id, grant->id_token);
        return Proof{p->login_id, grant->id_token};
    }
    // The provider gave no new one: the service judges the old one and says why it will not do.
    if (kept) return Proof{p->login_id, *kept};
    return NoProof{};
}

// The service's answer as it came: its status with its JSON body, detail and all.
void relay(Response& res, const auth::AccountServiceReply& reply) {
    if (!reply.reached) return reply_error(res, 503, kUnreachable);
    auto body = json::parse(reply.body, nullptr, false);
    if (!body.is_object()) return reply_error(res, reply.status >= 400 ? static_cast<int>(reply.status) : 502, kGarbled);
    reply_json(res, static_cast<int>(reply.status), body);
}

bool ok(const auth::AccountServiceReply& reply) { return reply.reached && reply.status >= 200 && reply.status < 300; }

// The service's mail-session token for this proof, or its answer when it gave none.
struct MailSession {
    auth::AccountServiceReply reply;
    std::string token;
};

MailSession mail_session(const auth::AccountService& service, const Proof& proof) {
    std::string body = json{{"provider", proof.provider}, {"id_token", proof.id_token}}.dump();
    MailSession out{service.post("/app-auth/mail-session", body), {}};
    sodium_memzero(body.data(), body.size());
    if (ok(out.reply)) {
        auto j = json::parse(out.reply.body, nullptr, false);
        if (j.is_object() && j.value("token", json()).is_string()) out.token = j["token"].get<std::string>();
    }
    return out;
}

// The product account's bearer of a client-sync call, or the 401 written. An inbox's own token
// is this back end's secret and never leaves it: a call that brings one has no product account.
std::optional<std::string> product_bearer(const AppContext& ctx, const Request& req, Response& res,
                                          const char* needs_account) {
    std::string bearer = http::bearer_token(req);
    if (bearer.empty() || ctx.store().session_for_token(bearer)) {
        reply_error(res, 401, needs_account);
        return std::nullopt;
    }
    return bearer;
}

} // namespace

void install_account_routes(const AppContext& ctx) {
    auto& s = ctx.server();
    const auto base = ctx.settings().account_api_base;
    const auto timeout = ctx.settings().account_timeout;
    auto service = std::make_shared<const auth::AccountService>(base, timeout);

    s.Post("/api/corvella-account/mail-session", [ctx, service](const Request& req, Response& res) {
        auto acc = ctx.authed(req, res);
        if (!acc) return;
        auto proof = proof_of(ctx, *acc, res);
        if (std::holds_alternative<Written>(proof)) return;
        if (std::holds_alternative<NoProof>(proof)) return reply_error(res, 409, kNoProof);
        auto session = mail_session(*service, std::get<Proof>(proof));
        if (ok(session.reply) && session.token.empty()) return reply_error(res, 502, kGarbled);
        relay(res, session.reply);
    });

    s.Post("/api/corvella-account/login-sso", [ctx, service](const Request& req, Response& res) {
        auto acc = ctx.authed(req, res);
        if (!acc) return;
        auto proof = proof_of(ctx, *acc, res);
        if (std::holds_alternative<Written>(proof)) return;
        if (std::holds_alternative<NoProof>(proof)) return reply_error(res, 409, kNoProof);
        auto session = mail_session(*service, std::get<Proof>(proof));
        if (session.token.empty()) {
            if (ok(session.reply)) return reply_error(res, 502, kGarbled);
            return relay(res, session.reply);
        }
        relay(res, service->post("/app-auth/login-sso", "{}", session.token));
        sodium_memzero(session.token.data(), session.token.size());
    });

    // The device's profile and the feature-request board live at the account service, under the
    // product account; their answers come back as the service gave them.
    auto forward_post = [ctx, service](const char* needs_account) {
        return [ctx, service, needs_account](const Request& req, Response& res) {
            auto bearer = product_bearer(ctx, req, res, needs_account);
            if (!bearer) return;
            relay(res, service->post(req.path.substr(4), req.body, *bearer));
            sodium_memzero(bearer->data(), bearer->size());
        };
    };
    s.Post("/api/client-sync/profile", forward_post(kProfileNeedsAccount));
    s.Post("/api/client-sync/support/features", forward_post(kBoardNeedsAccount));
    // Only ids the service makes reach it as a path.
    s.Post(R"(/api/client-sync/support/features/[A-Za-z0-9_-]{1,64}/vote)", forward_post(kBoardNeedsAccount));
    s.Get("/api/client-sync/support/features", [ctx, service](const Request& req, Response& res) {
        auto bearer = product_bearer(ctx, req, res, kBoardNeedsAccount);
        if (!bearer) return;
        relay(res, service->get("/client-sync/support/features", *bearer));
        sodium_memzero(bearer->data(), bearer->size());
    });

    // Whether the Corvella account linked to this inbox's address still lets this device in.
    s.Get("/api/client-sync/access", [ctx, service](const Request& req, Response& res) {
        auto acc = ctx.authed(req, res);
        if (!acc) return;
        auto proof = proof_of(ctx, *acc, res);
        if (std::holds_alternative<Written>(proof)) return;
        if (std::holds_alternative<NoProof>(proof))
            return reply_json(res, 200, {{"access", true}, {"checked", false}});
        auto session = mail_session(*service, std::get<Proof>(proof));
        if (session.token.empty()) {
            if (ok(session.reply)) return reply_error(res, 502, kGarbled);
            return relay(res, session.reply);
        }
        relay(res, service->post("/client-sync/access", "{}", session.token));
        sodium_memzero(session.token.data(), session.token.size());
    });
}

} // namespace sidecar::routes
