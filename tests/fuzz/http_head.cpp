// The connection loop the back end and the account service share, fed raw bytes by a peer on
// loopback: whatever arrives, the loop answers only in HTTP, never with a failure of its own
// (500), and lets go of the connection once the peer is done. Its limits are set small here
// so that inputs reach them.
#include "fuzz.hpp"
#include "lib/httploop/loop.hpp"
#include "loopback.hpp"

namespace {

httploop::Loop& loop() {
    static httploop::Loop& l = [] () -> httploop::Loop& {
        httploop::LoopSettings s;
        s.body_limit = 2048;
        s.large_body_paths = "/api/large/.*";
        s.large_body_limit = 16384;
        s.max_headers = 12;
        s.max_header_bytes = 2048;
        s.head_timeout = std::chrono::milliseconds(2000);
        s.body_timeout = std::chrono::milliseconds(2000);
        s.workers = 4;
        s.known_peer = [](const httplib::Request& req) {
            return req.get_header_value("X-App-Key") == "known";
        };
        s.service_name = "fuzz";
        auto* made = new httploop::Loop(s);
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            httploop::reply_json(res, 200, {{"bytes", req.body.size()},
                                            {"large", httploop::current::large()}});
        };
        made->raw().Get("/api/ping", echo);
        made->raw().Post(R"(/api/.*)", echo);
        made->raw().Put(R"(/api/.*)", echo);
        made->raw().Delete(R"(/api/.*)", echo);
        FUZZ_CHECK(made->bind());
        return fuzz::serve_forever(made);
    }();
    return l;
}

} // namespace

FUZZ_ENTRY {
    auto& server = loop();
    const auto answer = fuzz::exchange(server.settings().port, fuzz::bytes(data, size),
                                       std::chrono::seconds(5));
    FUZZ_CHECK(answer.has_value());
    FUZZ_CHECK(answer->empty() || answer->starts_with("HTTP/1.1 "));
    FUZZ_CHECK(!answer->starts_with("HTTP/1.1 500"));
    return 0;
}
