#include "sidecar/http/server.hpp"

#include "sidecar/auth/app_key.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>

namespace sidecar::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kNotJson = "Send this request as JSON.";
constexpr const char* kForeign = "Cross-origin requests are only accepted from the Corvella app.";
constexpr const char* kNotTheApp =
    "This service only answers the Corvella app that started it. Restart Corvella and try again.";
constexpr const char* kCompressed =
    "Compressed requests are not accepted. Send the request uncompressed.";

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

bool is_write(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// "application/json; charset=utf-8" → "application/json".
std::string media_type(const std::string& content_type) {
    return lower(trim(content_type.substr(0, content_type.find(';'))));
}

bool announces_body(const httplib::Request& req) {
    return req.has_header("Transfer-Encoding") ||
           (req.has_header("Content-Length") &&
            trim(req.get_header_value("Content-Length")) != "0");
}

enum class Refusal { None, HeadTooLarge, BodyTooLarge, TooSlow };

// The identity probe answers anyone (its proof needs a secret of its own), and the sign-in
// callback comes from the user's browser, which cannot know the app's key.
bool open_to_all(const httplib::Request& req) {
    return (req.method == "GET" || req.method == "HEAD") &&
           (req.path == "/api/sidecar-id" || req.path == "/api/sidecar/auth/callback");
}

bool from_the_app(const httplib::Request& req, const Settings& settings) {
    return settings.app_key.empty() ||
           sidecar::auth::app_key_matches(req.get_header_value(sidecar::auth::app_key_header),
                                          settings.app_key);
}

std::string address_text(const sockaddr_storage& a, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    port = 0;
    if (a.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    return text;
}

// The socket as the library reads it, with what one request may cost counted on the way in:
// the library keeps every header it reads, inflates bodies and reads chunked bodies without
// its size limit, so the limits have to hold below it.
class GateStream final : public httplib::Stream {
  public:
    GateStream(socket_t sock, const Settings& limits, const std::regex& large_paths,
               milliseconds read_timeout, milliseconds write_timeout,
               const std::atomic<socket_t>& listener)
        : sock_(sock), limits_(limits), large_paths_(large_paths), read_timeout_(read_timeout),
          write_timeout_(write_timeout), listener_(listener) {}

    bool is_readable() const override { return pos_ < len_ || wait(POLLIN, read_timeout_); }
    bool is_writable() const override { return wait(POLLOUT, write_timeout_); }

    ssize_t read(char* ptr, size_t size) override {
        if (refusal_ != Refusal::None || size == 0)
            return refusal_ == Refusal::None ? 0 : -1;
        if (pos_ == len_ && !fill())
            return -1;
        size_t n = std::min(size, len_ - pos_);
        if (in_head_) {
            n = take_head(n);
            if (refusal_ != Refusal::None)
                return -1;
        } else {
            body_bytes_ += n;
            if (body_bytes_ > body_cap()) {
                refusal_ = Refusal::BodyTooLarge;
                return -1;
            }
        }
        std::memcpy(ptr, buf_ + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable())
            return -1;
        for (;;) {
            ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ip = ::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0
                 ? address_text(a, port)
                 : "";
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ip = ::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0
                 ? address_text(a, port)
                 : "";
    }
    socket_t socket() const override { return sock_; }

    // Called with the first byte of each request at hand.
    void begin_request() {
        in_head_ = true;
        head_bytes_ = lines_ = line_len_ = body_bytes_ = 0;
        last_ = 0;
        expected_ = 0;
        chunked_ = large_ = stranger_ = false;
        refusal_ = Refusal::None;
        deadline_ = Clock::now() + limits_.head_timeout;
    }
    void expect_body(const httplib::Request& req) {
        // Only the app's own requests may be large: anyone else's body is never read.
        large_ = std::regex_match(req.path, large_paths_) && from_the_app(req, limits_);
        stranger_ = !from_the_app(req, limits_);
        chunked_ = req.has_header("Transfer-Encoding");
        const std::string cl = trim(req.get_header_value("Content-Length"));
        expected_ =
            !cl.empty() && cl.size() < 20 && cl.find_first_not_of("0123456789") == std::string::npos
                ? std::stoull(cl)
                : 0;
    }
    Refusal refusal() const { return refusal_; }
    // The request is one that may carry attachments.
    bool large() const { return large_; }
    // The request did not carry the app's key: its body is not worth reading.
    bool stranger() const { return stranger_; }
    // Body bytes still on the wire: the next request cannot be found after them.
    bool body_unread() const { return body_bytes_ < expected_ || (chunked_ && body_bytes_ == 0); }
    bool buffered() const { return pos_ < len_; }
    // Body bytes announced and not yet read (0 for a chunked body, whose length is unknown).
    std::size_t body_left() const { return expected_ > body_bytes_ ? expected_ - body_bytes_ : 0; }

  private:
    std::size_t body_cap() const {
        return (large_ ? limits_.large_body_limit : limits_.body_limit) + (64u << 10);
    } // room for chunk framing

    // Passes head bytes up to the blank line that ends the head, counting lines and bytes. Only
    // "\r\n" ends it, as for the library: a line with a bare line feed is skipped there, not an
    // end.
    size_t take_head(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const char c = buf_[pos_ + i];
            if (++head_bytes_ > limits_.max_header_bytes) {
                refusal_ = Refusal::HeadTooLarge;
                return 0;
            }
            if (c == '\n') {
                const bool blank = line_len_ == 1 && last_ == '\r' && lines_ > 0;
                if (++lines_ > limits_.max_headers + 1 && !blank) {
                    refusal_ = Refusal::HeadTooLarge;
                    return 0;
                }
                line_len_ = 0;
                if (blank) {
                    in_head_ = false;
                    deadline_ = Clock::now() + limits_.body_timeout;
                    return i + 1;
                }
            } else {
                ++line_len_;
            }
            last_ = c;
        }
        return n;
    }

    bool fill() {
        const auto read_until = Clock::now() + read_timeout_;
        for (;;) {
            if (listener_.load() == INVALID_SOCKET)
                return false;
            const auto now = Clock::now();
            const auto until = std::min(read_until, deadline_);
            if (now >= until) {
                refusal_ = Refusal::TooSlow;
                return false;
            }
            const auto slice = std::min<milliseconds>(std::chrono::ceil<milliseconds>(until - now),
                                                      milliseconds(100));
            pollfd p{sock_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(slice.count()));
            if (r < 0 && errno != EINTR)
                return false;
            if (r <= 0)
                continue;
            const ssize_t got = ::recv(sock_, buf_, sizeof buf_, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            pos_ = 0;
            len_ = static_cast<size_t>(got);
            return true;
        }
    }

    bool wait(short events, milliseconds timeout) const {
        pollfd p{sock_, events, 0};
        for (;;) {
            const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
            if (r < 0 && errno == EINTR)
                continue;
            return r > 0 && (p.revents & (events | POLLHUP)) != 0;
        }
    }

    socket_t sock_;
    const Settings& limits_;
    const std::regex& large_paths_;
    milliseconds read_timeout_, write_timeout_;
    const std::atomic<socket_t>& listener_;
    char buf_[4096];
    size_t pos_ = 0, len_ = 0;
    bool in_head_ = true, chunked_ = false, large_ = false, stranger_ = false;
    char last_ = 0;
    std::size_t head_bytes_ = 0, lines_ = 0, line_len_ = 0, body_bytes_ = 0, expected_ = 0;
    Clock::time_point deadline_{};
    Refusal refusal_ = Refusal::None;
};

// The stream of the request this worker is serving: the error handler turns its refusals
// into their own status.
thread_local GateStream* current_gate = nullptr;

} // namespace

// The library's server with our own connection loop around each request, so the limits above
// see every byte.
class GateServer final : public httplib::Server {
  public:
    explicit GateServer(const Settings& settings)
        : settings_(settings), large_paths_(settings.large_body_paths) {}

  private:
    bool process_and_close_socket(socket_t sock) override {
        const milliseconds read_timeout{read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000};
        const milliseconds write_timeout{write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000};
        GateStream strm(sock, settings_, large_paths_, read_timeout, write_timeout, svr_sock_);
        current_gate = &strm;
        bool ret = false, linger = false;
        for (size_t left = keep_alive_max_count_; left > 0 && next_request(strm, sock); --left) {
            strm.begin_request();
            bool connection_closed = false;
            ret = process_request(strm, left == 1, connection_closed,
                                  [&strm](httplib::Request& req) { strm.expect_body(req); });
            linger = strm.refusal() != Refusal::None || strm.body_unread();
            if (!ret || connection_closed || linger)
                break;
        }
        current_gate = nullptr;
        if (linger)
            drain(sock, strm.stranger()
                            ? std::size_t(256u << 10)
                            : std::max<std::size_t>(
                                  16u << 20, std::min<std::size_t>(strm.body_left(), 512u << 20)));
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ret;
    }

    // Waits while the connection is idle between requests; false when it stays idle too long,
    // closes, or the server stops.
    bool next_request(const GateStream& strm, socket_t sock) const {
        const auto until = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        while (svr_sock_.load() != INVALID_SOCKET) {
            if (strm.buffered())
                return true;
            const auto now = Clock::now();
            if (now >= until)
                return false;
            pollfd p{sock, POLLIN, 0};
            const auto slice = std::min<milliseconds>(std::chrono::ceil<milliseconds>(until - now),
                                                      milliseconds(100));
            const int r = ::poll(&p, 1, static_cast<int>(slice.count()));
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
        }
        return false;
    }

    // A refused request's body is still arriving: closing on it would reset the connection and
    // the peer could lose our answer. Read a bounded amount after our reply, then close. A
    // client that writes its whole body before it reads (as a message far over its limit
    // does) is read to its announced end, within the time bound; a stranger's only a little.
    void drain(socket_t sock, std::size_t budget) const {
        ::shutdown(sock, SHUT_WR);
        const auto until = Clock::now() + std::chrono::seconds(2);
        char sink[16384];
        while (budget > 0 && svr_sock_.load() != INVALID_SOCKET) {
            const auto now = Clock::now();
            if (now >= until)
                return;
            pollfd p{sock, POLLIN, 0};
            const int r = ::poll(
                &p, 1, static_cast<int>(std::chrono::ceil<milliseconds>(until - now).count()));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return;
            const ssize_t got = ::recv(sock, sink, sizeof sink, 0);
            if (got <= 0)
                return;
            budget -= std::min(budget, static_cast<std::size_t>(got));
        }
    }

    const Settings& settings_;
    const std::regex large_paths_;
};

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& detail) {
    reply_json(res, status, {{"detail", detail}});
}

Server::Server(Settings settings)
    : settings_(std::move(settings)), server_(std::make_unique<GateServer>(settings_)) {
    const std::size_t workers = std::max<std::size_t>(settings_.workers, 1);
    server_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server_->set_tcp_nodelay(true);
    // No SO_REUSEPORT (the library default): a second back end must fail to bind, not share the
    // port.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->set_keep_alive_max_count(100000);
    server_->set_payload_max_length(settings_.large_body_limit);
    server_->set_default_headers({{"x-corvella-service", "sidecar"}});

    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // DNS rebinding: only our own loopback names.
        const std::string host = lower(req.get_header_value("Host"));
        const std::string port = std::to_string(settings_.port);
        if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
            reply_error(res, 403,
                        "This service only answers requests addressed to the local Corvella app.");
            return httplib::Server::HandlerResponse::Handled;
        }
        const bool own_origin =
            req.has_header("Origin") && req.get_header_value("Origin") == settings_.allowed_origin;
        if (own_origin) {
            res.set_header("Access-Control-Allow-Origin", settings_.allowed_origin);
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
        // loses the answer. So nothing that changes state runs for a foreign origin, and nothing
        // is read as JSON unless it says so (a form or a no-cors fetch cannot).
        auto refuse = [&](int status, const char* detail) {
            if (announces_body(req))
                res.set_header("Connection", "close"); // its body stays unread
            reply_error(res, status, detail);
            return httplib::Server::HandlerResponse::Handled;
        };
        // Checked before anything else of the request is looked at or its body read.
        if (!open_to_all(req) && !from_the_app(req, settings_))
            return refuse(401, kNotTheApp);
        if (is_write(req.method)) {
            for (std::size_t i = 0, n = req.get_header_value_count("Origin"); i < n; ++i)
                if (req.get_header_value("Origin", i) != settings_.allowed_origin)
                    return refuse(403, kForeign);
        }
        // The library would inflate a compressed body before any size limit applies.
        for (std::size_t i = 0, n = req.get_header_value_count("Content-Encoding"); i < n; ++i)
            if (const auto coding = lower(trim(req.get_header_value("Content-Encoding", i)));
                coding != "identity")
                return refuse(415, kCompressed);
        if (is_write(req.method) && req.method != "DELETE" &&
            media_type(req.get_header_value("Content-Type")) != "application/json")
            return refuse(415, kNotJson);
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server_->set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request&, httplib::Response& res) {
            if (const auto* gate = current_gate; gate && gate->refusal() != Refusal::None) {
                res.status = gate->refusal() == Refusal::HeadTooLarge   ? 431
                             : gate->refusal() == Refusal::BodyTooLarge ? 413
                                                                        : 408;
                res.set_header("Connection", "close");
                res.body.clear();
            }
            if (!res.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            // A message to send or save: what the composer shows.
            if (res.status == 413 && current_gate && current_gate->large())
                reply_error(res, 413, message_too_large(settings_.attachment_limit_mb));
            else
                reply_error(res, res.status, status_sentence(res.status));
            return httplib::Server::HandlerResponse::Handled;
        }));

    // One line per request; only the method, the path without its query and the status, never
    // headers or bodies.
    server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
        static std::mutex mu;
        const std::string line = loggable_text(req.method) + " " + loggable_path(req.path) + " " +
                                 std::to_string(res.status) + "\n";
        std::lock_guard lock(mu);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    });

    server_->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            reply_error(res, 500, status_sentence(500));
        });
}

Server::~Server() = default;

httplib::Server& Server::raw() {
    return *server_;
}

void Server::stop() {
    server_->stop();
}

bool Server::bind() {
    if (settings_.port == 0) {
        int p = server_->bind_to_any_port(settings_.bind_host);
        if (p <= 0)
            return false;
        settings_.port = p;
        return true;
    }
    return server_->bind_to_port(settings_.bind_host, settings_.port);
}

void Server::serve() {
    server_->listen_after_bind();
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

std::string bearer_token(const httplib::Request& req) {
    const std::string h = req.get_header_value("Authorization");
    if (h.size() < 7 || lower(h.substr(0, 7)) != "bearer ")
        return {};
    return trim(h.substr(7));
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
