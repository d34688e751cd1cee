#pragma once
// Our HTTP connection loop, shared by the back end and the account service: the library's
// server with our own handling of every connection around it, so that what one request may
// cost (header count and bytes, body caps, chunked bodies included, head and body deadlines,
// no compressed bodies) holds before any route sees a byte, and bodies that change state are
// JSON. One watcher thread keeps every connection that waits for a head or sits idle; workers
// only serve requests whose whole head is in. Each program configures it with its own gates.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace httploop {

struct LoopSettings {
    std::string bind_host = "127.0.0.1";
    int port = 0; // 0 picks a free port (kept in settings() after bind)
    std::size_t body_limit = 1u << 20;
    // Paths (a regular expression over the whole path) that may take `large_body_limit`, for
    // known peers only; empty: none.
    std::string large_body_paths;
    std::size_t large_body_limit = 1u << 20;
    // Whether the bearer token of such a request may send a large body. Unset: every known
    // peer's may.
    std::function<bool(std::string_view bearer)> large_body_allowed;
    std::size_t max_headers = 100;
    std::size_t max_header_bytes = 64u << 10;       // request line and headers together
    std::chrono::milliseconds head_timeout{10'000}; // the whole head, from its first byte
    std::chrono::milliseconds body_timeout{60'000}; // the whole body, once the head is in
    std::size_t workers = 64;
    // A peer this request shows to be one we know (the back end: the app's key). Known peers
    // keep a worker while idle and may send large bodies; the others may wait for a head at
    // most `stranger_connections` at once (the oldest is closed when one more comes). Unset:
    // nobody is known.
    std::function<bool(const httplib::Request&)> known_peer;
    std::size_t stranger_connections = 256;
    // The value of the `x-corvella-service` header on every answer.
    std::string service_name;
    // The `detail` of an answer the loop writes itself (400, 404, 408, 413, 431, 500, ...).
    // Unset: short general sentences.
    std::function<std::string(int status)> status_detail;
    // How a path appears in the request log (a program hides secrets that travel in paths).
    std::function<std::string(const std::string& path)> loggable_path;
    // Checks that run before the loop's own (JSON only, no compressed bodies) and after them;
    // either may answer the request (Handled) and so end it there.
    std::function<httplib::Server::HandlerResponse(const httplib::Request&, httplib::Response&)>
        before_gates, after_gates;
    // HTTPS when both are set (PEM files); plain HTTP otherwise.
    std::string tls_cert_file, tls_key_file;
};

class LoopServer;

class Loop {
  public:
    explicit Loop(LoopSettings settings);
    ~Loop();
    httplib::Server& raw();
    const LoopSettings& settings() const { return settings_; }
    // False when the address is taken (or the TLS files do not load; see bind_error()).
    bool bind();
    const std::string& bind_error() const { return bind_error_; }
    void serve(); // blocks until stop()
    void stop();

  private:
    LoopSettings settings_;
    std::unique_ptr<LoopServer> server_;
    std::string bind_error_;
};

// What the loop knows of the request this thread is serving (false / nothing outside one).
namespace current {
// The request may carry a large body.
bool large();
// Its path takes large bodies, but its bearer may not send one.
bool large_refused();
// More body announced than an ordinary request may have, or a length not told.
bool over_small_limit();
// Our answer ends the connection.
void close_after();
} // namespace current

// "application/json; charset=utf-8" → "application/json".
std::string media_type(const std::string& content_type);
// The request announces a body (a length other than 0, or chunked).
bool announces_body(const httplib::Request& req);
bool is_write(const std::string& method);
// Control bytes of outside text replaced, cut to `max` characters.
std::string loggable_text(const std::string& text, std::size_t max = 512);

void reply_json(httplib::Response& res, int status, const nlohmann::json& body);
void reply_error(httplib::Response& res, int status, const std::string& detail);
// The token of "Authorization: Bearer <token>", trimmed; empty when absent.
std::string bearer_token(const httplib::Request& req);

} // namespace httploop
