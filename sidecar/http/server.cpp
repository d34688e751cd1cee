#include "sidecar/http/server.hpp"

#include "sidecar/auth/app_key.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace sidecar::http {
namespace {

using httploop::announces_body;
using httploop::is_write;
using httploop::loggable_text;

constexpr const char* kForeign = "Cross-origin requests are only accepted from the Corvella app.";
constexpr const char* kNotTheApp =
    "This service only answers the Corvella app that started it. Restart Corvella and try again.";
// What the routes answer a token whose session has ended; the page renews its session on it.
constexpr const char* kSessionEnded = "Your mail session has ended. Sign in again.";

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

const char* status_sentence(int status) {
    switch (status) {
    case 400:
        return "The request could not be read. Try again.";
    case 404:
        return "Not Found";
    case 405:
        return "This method is not allowed here.";
    case 413:
        return "The request is too large. Send smaller attachments or fewer at once.";
    case 408:
        return "The request took too long to arrive. Try again.";
    case 414:
        return "The address of the request is too long.";
    case 431:
        return "The request headers are too large.";
    default:
        return status >= 500 ? "The mail service hit an internal problem. Try again."
                             : "The request was refused.";
    }
}

// A path is outside text: control bytes (a decoded %0A) would forge extra log lines.
// A pending sign-in token travels in its poll path, so that part is never written.
std::string loggable_path(const std::string& path) {
    static const std::string kPoll = "/api/sidecar/auth/poll/";
    if (path.size() > kPoll.size() && path.compare(0, kPoll.size(), kPoll) == 0)
        return kPoll + "<hidden>";
    return loggable_text(path);
}

// The identity probe answers anyone (its proof needs a secret of its own), and the sign-in
// callback comes from the user's browser, which cannot know the app's key.
bool open_to_all(const httplib::Request& req) {
    return (req.method == "GET" || req.method == "HEAD") &&
           (req.path == "/api/sidecar-id" || req.path == "/api/sidecar/auth/callback");
}

bool from_the_app(const httplib::Request& req, const std::string& app_key) {
    return app_key.empty() ||
           sidecar::auth::app_key_matches(req.get_header_value(sidecar::auth::app_key_header),
                                          app_key);
}

// The loop, configured with the back end's own gates: the Host rule, CORS for the shell's
// origin and the app's key, before the loop's own; a message whose session has ended after.
httploop::LoopSettings loop_settings(const Settings& s) {
    httploop::LoopSettings l;
    l.bind_host = s.bind_host;
    l.port = s.port;
    l.body_limit = s.body_limit;
    l.large_body_paths = s.large_body_paths;
    l.large_body_limit = s.large_body_limit;
    l.large_body_allowed = s.large_body_allowed;
    l.max_headers = s.max_headers;
    l.max_header_bytes = s.max_header_bytes;
    l.head_timeout = s.head_timeout;
    l.body_timeout = s.body_timeout;
    l.workers = s.workers;
    l.stranger_connections = s.stranger_connections;
    l.service_name = "sidecar";
    l.loggable_path = loggable_path;
    l.known_peer = [key = s.app_key](const httplib::Request& req) {
        return from_the_app(req, key);
    };
    l.status_detail = [mb = s.attachment_limit_mb](int status) -> std::string {
        // A message to send or save: what the composer shows.
        if (status == 413 && httploop::current::large())
            return message_too_large(mb);
        return status_sentence(status);
    };
    // `s` is the server's own settings, whose port bind() fills in.
    l.before_gates = [&s](const httplib::Request& req, httplib::Response& res) {
        // DNS rebinding: only our own loopback names.
        const std::string host = lower(req.get_header_value("Host"));
        const std::string port = std::to_string(s.port);
        if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
            reply_error(res, 403,
                        "This service only answers requests addressed to the local Corvella app.");
            return httplib::Server::HandlerResponse::Handled;
        }
        const bool own_origin =
            req.has_header("Origin") && req.get_header_value("Origin") == s.allowed_origin;
        if (own_origin) {
            res.set_header("Access-Control-Allow-Origin", s.allowed_origin);
            res.set_header("Access-Control-Allow-Credentials", "true");
            res.set_header("Vary", "Origin");
        }
        if (req.method == "OPTIONS") {
            if (own_origin) {
                res.set_header("Access-Control-Allow-Methods",
                               "GET, POST, PUT, PATCH, DELETE, OPTIONS");
                res.set_header("Access-Control-Allow-Headers",
                               "content-type, authorization, x-corvella-key");
                res.set_header("Access-Control-Max-Age", "600");
                res.status = 204;
            } else {
                reply_error(res, 403, kForeign);
            }
            return httplib::Server::HandlerResponse::Handled;
        }
        // A page of another site can still send a "simple" request without asking first; it only
        // loses the answer. So nothing that changes state runs for a foreign origin.
        auto refuse = [&](int status, const char* detail) {
            if (announces_body(req))
                res.set_header("Connection", "close"); // its body stays unread
            reply_error(res, status, detail);
            return httplib::Server::HandlerResponse::Handled;
        };
        // Checked before anything else of the request is looked at or its body read. A
        // stranger has nothing more to ask: the connection ends with the answer.
        const bool stranger = !from_the_app(req, s.app_key);
        if (stranger && !open_to_all(req)) {
            res.set_header("Connection", "close");
            httploop::current::close_after();
            return refuse(401, kNotTheApp);
        }
        // What anyone may ask takes no body, or a stranger could hold a worker while it comes.
        if (stranger && announces_body(req))
            return refuse(400, status_sentence(400));
        if (is_write(req.method)) {
            for (std::size_t i = 0, n = req.get_header_value_count("Origin"); i < n; ++i)
                if (req.get_header_value("Origin", i) != s.allowed_origin)
                    return refuse(403, kForeign);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    };
    l.after_gates = [](const httplib::Request& req, httplib::Response& res) {
        // A message whose session has ended gets no large body, and the answer its route would
        // give, from the head alone.
        if (httploop::current::large_refused() && httploop::current::over_small_limit()) {
            if (announces_body(req))
                res.set_header("Connection", "close");
            reply_error(res, 401, kSessionEnded);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    };
    return l;
}

} // namespace

Server::Server(Settings settings)
    : settings_(std::move(settings)), loop_(std::make_unique<httploop::Loop>(loop_settings(settings_))) {}

Server::~Server() = default;

httplib::Server& Server::raw() {
    return loop_->raw();
}

void Server::stop() {
    loop_->stop();
}

bool Server::bind() {
    if (!loop_->bind())
        return false;
    settings_.port = loop_->settings().port;
    return true;
}

void Server::serve() {
    loop_->serve();
}

std::string message_too_large(std::size_t limit_mb) {
    return "This message is larger than " + std::to_string(limit_mb) +
           " MB. Remove an attachment and try again.";
}

std::optional<nlohmann::json> json_body(const httplib::Request& req, httplib::Response& res,
                                        std::size_t limit, const std::string& too_large) {
    if (req.body.size() > limit) {
        reply_error(res, 413, too_large.empty() ? status_sentence(413) : too_large);
        return std::nullopt;
    }
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
        reply_error(res, 422, "The request body is not valid JSON.");
        return std::nullopt;
    }
    if (!body.is_object()) {
        reply_error(res, 422, "The request body must be a JSON object.");
        return std::nullopt;
    }
    return body;
}

std::string cookie_value(const httplib::Request& req, const std::string& name) {
    const std::string all = req.get_header_value("Cookie");
    std::size_t pos = 0;
    while (pos < all.size()) {
        auto end = all.find(';', pos);
        if (end == std::string::npos)
            end = all.size();
        std::string part = trim(all.substr(pos, end - pos));
        if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
            part[name.size()] == '=')
            return part.substr(name.size() + 1);
        pos = end + 1;
    }
    return {};
}

std::optional<std::string> text_field(const nlohmann::json& body, const char* name,
                                      httplib::Response& res, bool required,
                                      const std::string& fallback) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) {
        if (!required)
            return fallback;
        reply_error(res, 422, std::string("The field \"") + name + "\" is required.");
        return std::nullopt;
    }
    if (!it->is_string()) {
        reply_error(res, 422, std::string("The field \"") + name + "\" must be text.");
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<long long> int_field(const nlohmann::json& body, const char* name,
                                   httplib::Response& res, long long fallback) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null())
        return fallback;
    if (it->is_number_integer())
        return it->get<long long>();
    if (it->is_string()) { // forms sometimes send numbers as text
        const std::string s = it->get<std::string>();
        if (s.empty())
            return fallback;
        if (s.size() < 10 &&
            std::ranges::all_of(s, [](unsigned char c) { return std::isdigit(c); }))
            return std::stoll(s);
    }
    reply_error(res, 422, std::string("The field \"") + name + "\" must be a whole number.");
    return std::nullopt;
}

std::optional<bool> bool_field(const nlohmann::json& body, const char* name, httplib::Response& res,
                               bool fallback) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null())
        return fallback;
    if (it->is_boolean())
        return it->get<bool>();
    reply_error(res, 422, std::string("The field \"") + name + "\" must be true or false.");
    return std::nullopt;
}

} // namespace sidecar::http
