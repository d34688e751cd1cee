#pragma once
// The "http" plugin: an HTTP client for the page (libcurl), for addresses the
// web view's own fetch cannot reach. Every address, the first and each
// redirect, must pass the call's "url" scope values.
//
// fetch {clientConfig: {method, url, headers: [[name, value]...], data,
//        connectTimeout (ms), maxRedirections (default 20; 0 answers the
//        redirect itself), proxy (ignored)}}  -> a request id
//   data is the body as base64 text (base64.hpp), or null.
// fetch_send {rid}       -> {status, statusText, headers: [[name, value]...], url, rid}
//                           once the final response's headers are in
// fetch_read_body {rid}  -> the whole body as base64 text; the request is done
// fetch_cancel {rid}, fetch_cancel_body {rid} -> null; waiting calls answer
//                           "Request cancelled"
//
// Transfers run on one worker thread; TLS peers are verified. Set-Cookie goes to
// the client's own cookie jar, never to the page.
#include "velun/core/app.hpp"

#include <cstddef>
#include <memory>

namespace velun::http {

inline constexpr std::string_view cancelled_text = "Request cancelled";

struct HttpLimits {
    std::size_t max_body = 256u << 20;
};

class HttpPlugin : public Plugin {
  public:
    explicit HttpPlugin(HttpLimits limits = {});
    // Cancels whatever is still in flight.
    ~HttpPlugin() override;

    std::string_view name() const override { return "http"; }
    std::expected<void, std::string> initialize(const AppHandle& app,
                                                const nlohmann::json& settings) override;
    InvokeResult handle(const AppHandle& app, std::string_view command, Invocation& call) override;

    struct Engine;

  private:
    std::unique_ptr<Engine> engine_;
};

} // namespace velun::http
