/*
 * Drives the HTTP plugin through its commands against a real socket server and checks both what
 * the caller gets back and what went over the wire. A request starts with fetch, which answers an
 * id; that id then goes to fetch_send for the head and to fetch_read_body for the base64 body, and
 * the fixture's request() runs the three in order. The server answers through route() and logs
 * what it receives, so a test can also show that a refused request sent nothing. Calls carry the
 * scopes of table_scopes(), which the refusal tests probe.
 */
#include "loopback_server.hpp"
#include "plugin_call.hpp"

#include "velun/plugins/fs/base64.hpp"
#include "velun/plugins/http/http_plugin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using nettest::error_of;
using nettest::json;
using testsupport::LoopbackServer;
using testsupport::Reply;
using testsupport::reply;
using testsupport::SeenRequest;
using velun::http::HttpPlugin;

// The scope every http command gets from the access table.
velun::CallScopes table_scopes() {
    velun::CallScopes s;
    for (const char* u : {"https://*", "http://127.0.0.1:*", "http://localhost:*"})
        s.allow.push_back({{"url", u}});
    return s;
}

// Picks the answer by the request target. It runs on the server's connection threads, possibly
// several at once, and needs no lock because it keeps no state.
Reply route(const SeenRequest& r) {
    if (r.target == "/hello")
        return reply(200, "OK", "hello", {"X-Test: yes", "Set-Cookie: sid=secret-value; Path=/"});
    if (r.target == "/echo")
        return reply(201, "Created", r.body, {"Content-Type: application/octet-stream"});
    if (r.target == "/big")
        return reply(200, "OK", std::string(4096, 'b'));
    // Empty text with hold set: the client gets no byte at all and stays waiting for the head
    // until it cancels or the server stops.
    if (r.target == "/hold")
        return {"", true};
    // Promises 100 body bytes but sends 3, so the head completes while the body never does.
    if (r.target == "/hold-body")
        return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true};
    // Whatever follows the first "/to?" becomes the Location, so hops can be chained:
    // "/to?/to?/hello" leads to "/to?/hello", and that to "/hello". A POST gets 307, which keeps
    // method and body; other methods get 302.
    if (r.target.starts_with("/to?"))
        return reply(r.method == "POST" ? 307 : 302, "Found", "",
                     {"Location: " + r.target.substr(4)});
    if (r.target.starts_with("/see-other?"))
        return reply(303, "See Other", "", {"Location: " + r.target.substr(11)});
    return reply(404, "Not Found", "none");
}

// googletest builds a new fixture for each test, so the request log and the cookie jar start
// empty. The server is declared first and therefore destroyed last, after the app that connects to
// it.
struct Http : testing::Test {
    LoopbackServer server{route};
    nettest::TestApp<HttpPlugin> app{std::make_unique<HttpPlugin>()};

    velun::Answer call(std::string_view command, json args) {
        return nettest::call(*app.plugin, app.handle(), command, std::move(args), table_scopes());
    }
    // Returns without waiting for the answer, which is how a test keeps one command in flight
    // while it sends another to cancel it.
    std::future<velun::Answer> start(std::string_view command, json args) {
        return nettest::start(*app.plugin, app.handle(), command, std::move(args), table_scopes());
    }
    // fetch, then the head, then the body: the page's whole round.
    struct Result {
        json head;
        std::string body;
    };
    // Stops at the first command that fails and passes on its error text. The result does not say
    // which of the three refused, so tests tell them apart by the message.
    std::expected<Result, std::string> request(json config) {
        auto rid = call("fetch", {{"clientConfig", std::move(config)}});
        if (!rid)
            return std::unexpected(rid.error());
        auto head = call("fetch_send", {{"rid", *rid}});
        if (!head)
            return std::unexpected(head.error());
        auto body = call("fetch_read_body", {{"rid", *rid}});
        if (!body)
            return std::unexpected(body.error());
        // value() throws if the answer is not valid base64, which fails the test.
        return Result{*head, velun::base64_decode(body->get<std::string>()).value()};
    }
    std::string url(const std::string& path) const { return server.base() + path; }
};

// Header lists as the page sends them: [[name, value], ...].
json pairs(std::vector<std::pair<std::string, std::string>> list) {
    // Starts as an array so that an empty list gives [] and not null. The pairs are spelled
    // json::array too, because nlohmann can turn a braced list of string-led pairs into an object,
    // losing order and repeated names.
    json out = json::array();
    for (auto& [n, v] : list)
        out.push_back(json::array({n, v}));
    return out;
}

// Gives the first value whose name matches exactly, case included, unlike SeenRequest::header,
// which looks among lower-cased names.
std::string header(const json& head, const std::string& name) {
    for (const auto& h : head["headers"])
        if (h[0] == name)
            return h[1];
    return "<none>";
}

TEST_F(Http, AnswersStatusHeadersUrlAndBody) {
    auto r = request(
        {{"method", "GET"}, {"url", url("/hello")}, {"headers", pairs({{"X-Custom", "value 1"}})}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->head["status"], 200);
    EXPECT_EQ(r->head["statusText"], "OK");
    EXPECT_EQ(r->head["url"], url("/hello"));
    EXPECT_EQ(header(r->head, "X-Test"), "yes");
    EXPECT_EQ(r->body, "hello");
    // The cookie stays in the client's jar; the page never sees it.
    EXPECT_EQ(header(r->head, "Set-Cookie"), "<none>");
    // Searches the whole head as text, so a cookie under a differently cased name, which header()
    // would miss, is found as well.
    EXPECT_EQ(r->head.dump().find("secret-value"), std::string::npos);

    auto seen = server.seen();
    // ASSERT ends the test on a wrong count, before seen[0] could index an empty vector.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("x-custom"), "value 1");
    EXPECT_EQ(seen[0].header("user-agent"), "Corvella/0.0.0");

    // The jar sends the cookie back to the same host.
    ASSERT_TRUE(request({{"url", url("/echo")}}));
    // /hello set the cookie with Path=/, so it applies to /echo too. Both requests go through the
    // same app, hence the same jar.
    EXPECT_EQ(server.seen().back().header("cookie"), "sid=secret-value");
}

TEST_F(Http, SendsTheBodyBytesExactlyWithTheCallersTypeOnly) {
    // The length is given because the first byte is NUL: built from the pointer alone, the string
    // would be empty.
    const std::string bytes("\x00\x01\xff{\"a\":1}\r\n", 11);
    struct Case {
        const char* method;
        json headers;
        std::string content_type;
    } cases[] = {
        {"POST", pairs({{"Content-Type", "application/json"}}), "application/json"},
        {"put", json::array(), "<none>"}, // no invented form type; the method is normalised
        {"PATCH", pairs({{"content-type", "text/plain"}}), "text/plain"},
    };
    for (const auto& c : cases) {
        auto r = request({{"method", c.method},
                          {"url", url("/echo")},
                          {"headers", c.headers},
                          {"data", velun::base64_encode(bytes)}});
        ASSERT_TRUE(r) << c.method << ": " << r.error();
        EXPECT_EQ(r->head["status"], 201);
        EXPECT_EQ(r->body, bytes) << c.method;
        auto seen = server.seen().back();
        // The std::string makes this a comparison of text; two const char pointers would compare
        // addresses.
        EXPECT_EQ(seen.method, c.method == std::string("put") ? "PUT" : c.method);
        EXPECT_EQ(seen.body, bytes);
        EXPECT_EQ(seen.header("content-type"), c.content_type) << c.method;
        // The server sends no interim 100 Continue, so a client that announced Expect could sit
        // waiting before it sent the body.
        EXPECT_FALSE(seen.has("expect"));
    }
}

TEST_F(Http, RefusesAddressesOutsideTheScopeBeforeSendingAnything) {
    const std::string port = std::to_string(server.port());
    for (const std::string& u : std::vector<std::string>{
             "http://example.test/", "http://127.0.0.1:" + port + "@example.test/",
             "http://localhost.example.test:" + port + "/", "http://127.0.0.2:" + port + "/",
             "ftp://127.0.0.1:" + port + "/", "file:///etc/passwd", "not a url"}) {
        auto r = call("fetch", {{"clientConfig", {{"url", u}}}});
        ASSERT_FALSE(r) << u;
        EXPECT_EQ(r.error(), "url not allowed on the configured scope: " + u);
    }
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(Http, FollowsRedirectsOnlyWhereTheScopeAllows) {
    const std::string here = url("/hello");
    // The same server under another host name: a different origin to the client, yet its requests
    // land in the same log.
    const std::string other_origin = "http://localhost:" + std::to_string(server.port()) + "/echo";
    // The request count shows where a chain ended. With "/to?/to?/hello" and a limit of 1, the
    // first request and one followed hop reach the server, and the second redirect becomes the
    // error, so 2.
    struct Case {
        const char* name;
        json config;
        std::string outcome; // the final url, or the error
        std::size_t requests;
    } cases[] = {
        {"relative location", {{"url", url("/to?/hello")}}, here, 2},
        {"to a refused address",
         {{"url", url("/to?http://example.test/")}},
         "url not allowed on the configured scope: http://example.test/",
         1},
        {"a refused hop after an allowed one",
         {{"url", url("/to?/to?http://example.test/x")}},
         "url not allowed on the configured scope: http://example.test/x",
         2},
        {"none wanted: the redirect itself",
         {{"url", url("/to?/hello")}, {"maxRedirections", 0}},
         url("/to?/hello"),
         1},
        {"too many",
         {{"url", url("/to?/to?/hello")}, {"maxRedirections", 1}},
         "error sending request: too many redirects (at most 1 are followed)",
         2},
    };
    for (const auto& c : cases) {
        // The cases share one server and its log grows, so each case counts only what it added.
        std::size_t before = server.seen().size();
        auto r = request(c.config);
        if (c.outcome.starts_with("http://127.0.0.1"))
            ASSERT_TRUE(r && r->head["url"] == c.outcome)
                << c.name << ": " << (r ? r->head.dump() : r.error());
        else
            EXPECT_EQ(r ? "resolved" : r.error(), c.outcome) << c.name;
        EXPECT_EQ(server.seen().size() - before, c.requests) << c.name;
    }

    // 303 turns a POST into a GET without its body; credentials stay with their origin.
    auto r = request(
        {{"method", "POST"},
         {"url", url("/see-other?" + other_origin)},
         {"headers", pairs({{"Authorization", "Bearer t0ken"}, {"Content-Type", "text/plain"}})},
         {"data", velun::base64_encode("body")}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->head["url"], other_origin);
    auto last = server.seen().back();
    EXPECT_EQ(last.method, "GET");
    EXPECT_EQ(last.body, "");
    EXPECT_FALSE(last.has("authorization"));
    EXPECT_FALSE(last.has("content-type"));

    // 307 keeps method, body and, on the same origin, the credentials.
    r = request({{"method", "POST"},
                 {"url", url("/to?/echo")},
                 {"headers", pairs({{"Authorization", "Bearer t0ken"}})},
                 {"data", velun::base64_encode("kept")}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "kept");
    EXPECT_EQ(server.seen().back().header("authorization"), "Bearer t0ken");
}

TEST_F(Http, CancellingAnswersWaitingCallsWithRequestCancelled) {
    // Before any answer came.
    auto rid = call("fetch", {{"clientConfig", {{"url", url("/hold")}}}});
    ASSERT_TRUE(rid) << rid.error();
    // Uses start() because /hold never answers; call() would block here and the cancel below would
    // not be reached.
    auto head = start("fetch_send", {{"rid", *rid}});
    ASSERT_TRUE(call("fetch_cancel", {{"rid", *rid}}));
    auto answer = nettest::wait(head);
    EXPECT_EQ(answer ? answer->dump() : answer.error(), "Request cancelled");

    // After the head, while the body is still coming.
    rid = call("fetch", {{"clientConfig", {{"url", url("/hold-body")}}}});
    ASSERT_TRUE(rid) << rid.error();
    // A plain call() is enough here, since the server sends a complete head before it goes silent.
    auto got = call("fetch_send", {{"rid", *rid}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["status"], 200);
    auto body = start("fetch_read_body", {{"rid", *rid}});
    ASSERT_TRUE(call("fetch_cancel_body", {{"rid", *rid}}));
    answer = nettest::wait(body);
    EXPECT_EQ(answer ? answer->dump() : answer.error(), "Request cancelled");

    // A cancelled request is gone; cancelling it again is harmless.
    EXPECT_TRUE(call("fetch_cancel", {{"rid", *rid}}));
    EXPECT_FALSE(call("fetch_read_body", {{"rid", *rid}}));
}

TEST_F(Http, RefusesHeadersThatCouldSplitTheRequest) {
    // The lengths and cases matter: "Bearer s3cret" is 13 bytes, so 15 keeps the NUL and the x
    // behind it, and "host" in lower case checks that reserved names match in any case. The first
    // error shows CR and LF as escapes, so the message stays on one line.
    struct Case {
        json header;
        std::string error;
    } cases[] = {
        {{"X-A\r\nInjected", "1"}, "header name \"X-A\\r\\nInjected\" contains CR or LF"},
        {{"X-A", "1\r\nInjected: yes"}, "the value of header \"X-A\" contains CR, LF or NUL"},
        {{"X-A", "1\nInjected: yes"}, "the value of header \"X-A\" contains CR, LF or NUL"},
        {{"Authorization", std::string("Bearer s3cret\0x", 15)},
         "the value of header \"Authorization\" contains CR, LF or NUL"},
        {{"Bad Name", "1"}, "invalid header name \"Bad Name\""},
        {{"Content-Length", "0"},
         "header \"Content-Length\" is set by the HTTP client and cannot be given"},
        {{"host", "evil.test"}, "header \"host\" is set by the HTTP client and cannot be given"},
    };
    for (const auto& c : cases) {
        auto r = call("fetch", {{"clientConfig",
                                 {{"url", url("/hello")}, {"headers", json::array({c.header})}}}});
        ASSERT_FALSE(r) << c.header.dump();
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.error().find("s3cret"), std::string::npos); // a value is never repeated
    }
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(Http, BadArgumentsGetClearErrors) {
    // The data sent with GET is valid base64, so that case fails on the method and not on the
    // decoding.
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {json::object(), "invalid args `clientConfig` for command `fetch`: command fetch missing "
                         "required key clientConfig"},
        {{{"clientConfig", {{"url", url("/echo")}, {"data", "not base64!"}}}},
         "invalid args `clientConfig.data` for command `fetch`: invalid base64 data"},
        {{{"clientConfig", {{"url", url("/echo")}, {"method", "GET"}, {"data", "eA=="}}}},
         "a GET request cannot have a body"},
        {{{"clientConfig", {{"url", url("/echo")}, {"method", "TRACE"}}}},
         "the HTTP method TRACE is not allowed"},
        {{{"clientConfig",
           {{"url", url("/echo")}, {"headers", json::array({json::array({"X"})})}}}},
         "invalid args `clientConfig.headers` for command `fetch`: every header must be a [name, "
         "value] pair of strings"},
    };
    for (const auto& c : cases) {
        auto r = call("fetch", c.args);
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(error_of(call("fetch_send", {{"rid", 999}})), "no request has the id 999");
}

TEST(HttpLimits, ABodyOverTheLimitIsAnErrorNotATruncation) {
    LoopbackServer server{route};
    // Built outside the fixture because the limit goes in through the plugin's constructor. /big
    // sends 4096 bytes, four times the 1024 allowed.
    nettest::TestApp<HttpPlugin> app{std::make_unique<HttpPlugin>(velun::http::HttpLimits{1024})};
    auto rid = nettest::call(*app.plugin, app.handle(), "fetch",
                             {{"clientConfig", {{"url", server.base() + "/big"}}}}, table_scopes());
    ASSERT_TRUE(rid) << rid.error();
    // The body is read straight after fetch, with no fetch_send in between, so the limit has to
    // hold on this path too.
    auto body = nettest::call(*app.plugin, app.handle(), "fetch_read_body", {{"rid", *rid}},
                              table_scopes());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), "the response body is larger than the limit of 1024 bytes");
}

TEST_F(Http, AServerThatIsNotThereIsAnError) {
    int port;
    {
        // The inner block closes the listener before the request is made, which leaves a port
        // number that was valid a moment ago and now has no server behind it.
        LoopbackServer gone{route};
        port = gone.port();
    }
    // The address is inside the scope, so the error has to come from connecting and not from the
    // access check.
    auto r = request({{"url", "http://127.0.0.1:" + std::to_string(port) + "/"}});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), testing::StartsWith("error sending request: "));
}

} // namespace
