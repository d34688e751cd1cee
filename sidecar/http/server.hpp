#pragma once
// The back end's HTTP layer: the shared connection loop with the back end's own gates (who may
// talk to us: Host, Origin, the app's key), JSON in and out, error shapes.
#include "lib/httploop/loop.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar::http {

struct Settings {
    std::string bind_host = "127.0.0.1";
    int port = 8009; // 0 picks a free port (tests)
    std::string allowed_origin = "velun://localhost";
    // The value the app's requests carry in `X-Corvella-Key`, derived from the secret the shell
    // handed over. Every request but the identity probe and the browser's sign-in callback must
    // carry it. Empty only for servers built inside tests, which leave the check out.
    std::string app_key;
    std::size_t body_limit = 1u << 20; // ordinary JSON calls
    // Sending and saving drafts: mail servers commonly take 25 MB of attachments. The JSON body
    // carries them base64-encoded (4 bytes for every 3), so the cap is 25 MiB in base64
    // (34,952,536 bytes) with 5 MiB more for the text, the names and the JSON around them.
    std::size_t attachment_limit_mb = 25;
    std::size_t large_body_limit = (25u << 20) / 3 * 4 + 4 + (5u << 20);
    // The paths that take `large_body_limit`; every other one is held to `body_limit`.
    std::string large_body_paths = R"(/api/(?:gmail|graph|apple|imap)/(?:send|drafts/save))";
    // Whether the bearer token of such a request is a live session's: only then is its body
    // let be large. Unset (servers built in tests): every request of the app's may be.
    std::function<bool(std::string_view bearer)> large_body_allowed;
    // What one request may cost before any route sees it.
    std::size_t max_headers = 100;
    std::size_t max_header_bytes = 64u << 10;       // request line and headers together
    std::chrono::milliseconds head_timeout{10'000}; // the whole head, from its first byte
    std::chrono::milliseconds body_timeout{60'000}; // the whole body, once the head is in
    // Requests served at once. A connection holds a worker only while one of its requests is
    // served, from its whole head on: one watcher thread keeps the connections that wait for a
    // head or sit idle between requests, however many and however slow (an idle connection of
    // the app's keeps its worker only until anyone else waits).
    std::size_t workers = 64;
    // Every peer is 127.0.0.1 here, so the address tells no one apart; the app's key does.
    // Connections that have not yet shown it may wait at most this many at once; when one more
    // comes, the one that came first is closed. The app's own are not counted.
    std::size_t stranger_connections = 256;
};

class Server {
  public:
    explicit Server(Settings settings);
    ~Server();
    httplib::Server& raw();
    const Settings& settings() const { return settings_; }
    // False when the address is taken; with port 0 the chosen port is kept in settings().
    bool bind();
    void serve(); // blocks until stop()
    void stop();

  private:
    Settings settings_;
    std::unique_ptr<httploop::Loop> loop_;
};

using httploop::reply_error;
using httploop::reply_json;

// A JSON object body within `limit`; otherwise writes the 413/422 reply and answers nothing.
// `too_large`, when given, is the 413's detail in place of the general one.
std::optional<nlohmann::json> json_body(const httplib::Request& req, httplib::Response& res,
                                        std::size_t limit, const std::string& too_large = {});

// The 413 detail of a message to send or save that is over the limit.
std::string message_too_large(std::size_t limit_mb);

// The token of "Authorization: Bearer <token>", trimmed; empty when absent.
using httploop::bearer_token;
// The value of one cookie, empty when absent.
std::string cookie_value(const httplib::Request& req, const std::string& name);

// Typed field readers: a wrong type writes a 422 naming the field (never its value).
std::optional<std::string> text_field(const nlohmann::json& body, const char* name,
                                      httplib::Response& res, bool required,
                                      const std::string& fallback = {});
std::optional<long long> int_field(const nlohmann::json& body, const char* name,
                                   httplib::Response& res, long long fallback);
std::optional<bool> bool_field(const nlohmann::json& body, const char* name, httplib::Response& res,
                               bool fallback);

} // namespace sidecar::http
