#include "sidecar/http/server.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace sidecar::http {
namespace {

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

const char* status_sentence(int status) {
    switch (status) {
    case 400: return "The request could not be read. Try again.";
    case 404: return "Not Found";
    case 405: return "This method is not allowed here.";
    case 413: return "The request is too large. Send smaller attachments or fewer at once.";
    case 414: return "The address of the request is too long.";
    case 431: return "The request headers are too large.";
    default: return status >= 500 ? "The mail service hit an internal problem. Try again." : "The request was refused.";
    }
}

std::string loggable_text(const std::string& text, std::size_t max = 512) {
    std::string out;
    out.reserve(std::min(text.size(), max));
    for (unsigned char c : text.substr(0, max))
        out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    if (text.size() > max)
        out += "...";
    return out;
}

// A path is outside text: control bytes (a decoded %0A) would forge extra log lines.
// A pending sign-in token travels in its poll path, so that part is never written.
std::string loggable_path(const std::string& path) {
    static const std::string kPoll = "/api/sidecar/auth/poll/";
    if (path.size() > kPoll.size() && path.compare(0, kPoll.size(), kPoll) == 0)
        return kPoll + "<hidden>";
    return loggable_text(path);
}

} // namespace

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& detail) {
    reply_json(res, status, {{"detail", detail}});
}

Server::Server(Settings settings) : settings_(std::move(settings)) {
    server_.set_tcp_nodelay(true);
    // No SO_REUSEPORT (the library default): a second back end must fail to bind, not share the port.
    server_.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.set_keep_alive_max_count(100000);
    server_.set_payload_max_length(settings_.large_body_limit);
    server_.set_default_headers({{"x-corvella-service", "sidecar"}});

    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // DNS rebinding: only our own loopback names.
        const std::string host = lower(req.get_header_value("Host"));
        const std::string port = std::to_string(settings_.port);
        if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
            reply_error(res, 403, "This service only answers requests addressed to the local Corvella app.");
            return httplib::Server::HandlerResponse::Handled;
        }
        const bool own_origin = req.has_header("Origin") && req.get_header_value("Origin") == settings_.allowed_origin;
        if (own_origin) {
            res.set_header("Access-Control-Allow-Origin", settings_.allowed_origin);
            res.set_header("Access-Control-Allow-Credentials", "true");
            res.set_header("Vary", "Origin");
        }
        if (req.method == "OPTIONS") {
            if (own_origin) {
                res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
                res.set_header("Access-Control-Allow-Headers", "content-type, authorization");
                res.set_header("Access-Control-Max-Age", "600");
                res.status = 204;
            } else {
                reply_error(res, 403, "Cross-origin requests are only accepted from the Corvella app.");
            }
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        reply_error(res, res.status, status_sentence(res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));

    // One line per request; only the method, the path without its query and the status, never
    // headers or bodies.
    server_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        static std::mutex mu;
        const std::string line = loggable_text(req.method) + " " + loggable_path(req.path) + " " +
                                 std::to_string(res.status) + "\n";
        std::lock_guard lock(mu);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    });

    server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        reply_error(res, 500, status_sentence(500));
    });
}

bool Server::bind() {
    if (settings_.port == 0) {
        int p = server_.bind_to_any_port(settings_.bind_host);
        if (p <= 0) return false;
        settings_.port = p;
        return true;
    }
    return server_.bind_to_port(settings_.bind_host, settings_.port);
}

void Server::serve() { server_.listen_after_bind(); }

std::optional<nlohmann::json> json_body(const httplib::Request& req, httplib::Response& res, std::size_t limit) {
    if (req.body.size() > limit) {
        reply_error(res, 413, status_sentence(413));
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

std::string bearer_token(const httplib::Request& req) {
    const std::string h = req.get_header_value("Authorization");
    if (h.size() < 7 || lower(h.substr(0, 7)) != "bearer ") return {};
    return trim(h.substr(7));
}

std::string cookie_value(const httplib::Request& req, const std::string& name) {
    const std::string all = req.get_header_value("Cookie");
    std::size_t pos = 0;
    while (pos < all.size()) {
        auto end = all.find(';', pos);
        if (end == std::string::npos) end = all.size();
        std::string part = trim(all.substr(pos, end - pos));
        if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
            return part.substr(name.size() + 1);
        pos = end + 1;
    }
    return {};
}

std::optional<std::string> text_field(const nlohmann::json& body, const char* name, httplib::Response& res,
                                      bool required, const std::string& fallback) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) {
        if (!required) return fallback;
        reply_error(res, 422, std::string("The field \"") + name + "\" is required.");
        return std::nullopt;
    }
    if (!it->is_string()) {
        reply_error(res, 422, std::string("The field \"") + name + "\" must be text.");
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<long long> int_field(const nlohmann::json& body, const char* name, httplib::Response& res,
                                   long long fallback) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return fallback;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_string()) { // forms sometimes send numbers as text
        const std::string s = it->get<std::string>();
        if (s.empty()) return fallback;
        if (s.size() < 10 && std::ranges::all_of(s, [](unsigned char c) { return std::isdigit(c); })) return std::stoll(s);
    }
    reply_error(res, 422, std::string("The field \"") + name + "\" must be a whole number.");
    return std::nullopt;
}

std::optional<bool> bool_field(const nlohmann::json& body, const char* name, httplib::Response& res, bool fallback) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    reply_error(res, 422, std::string("The field \"") + name + "\" must be true or false.");
    return std::nullopt;
}

} // namespace sidecar::http
