// Fetching a message's remote picture for the reader: which targets are refused, which answers
// are not passed on, and that a refused target is never connected to.
#include "sidecar/net/address_rule.hpp"
#include "sidecar/net/remote_picture.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using sidecar::net::RemotePictureRules;

// Eight signature bytes followed by plain text, so the tests can compare a whole body without
// needing a picture that decodes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture bytes";

// A small web server on 127.0.0.1 with a picture, a page, an over-size picture and redirects.
struct PictureServer {
    httplib::Server server;
    std::thread serving;
    int port = 0;
    // Atomic because the server's threads raise it while the test thread resets and reads it.
    std::atomic<int> requests = 0;
    PictureServer() {
        // Runs ahead of routing, so a request is counted whatever its path. Returning Unhandled
        // lets the request go on to the handlers below.
        server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            ++requests;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // The type is sent in mixed case and with a parameter on purpose: the first test expects
        // plain "image/png" back, so the fetch has to lower the case and drop what follows the
        // semicolon.
        server.Get("/pic.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kPng, "Image/PNG; charset=binary");
        });
        server.Get("/drawing.svg", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml");
        });
        server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>not a picture</html>", "text/html");
        });
        server.Get("/huge.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(6 * 1024 * 1024, 'x'), "image/png");
        });
        server.Get("/gone.png", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        // /hop/n redirects n + 1 times before the picture: /hop/2 goes to /hop/1, /hop/0 and then
        // /pic.png, three redirects. The tests expect /hop/2 to succeed and /hop/3, with four, to
        // fail, so they hold the limit at exactly three.
        server.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            const int n = std::stoi(req.matches[1]);
            res.set_redirect(n == 0 ? here("/pic.png") : here("/hop/" + std::to_string(n - 1)));
        });
        server.Get("/to-loopback", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://127.0.0.2:9/pic.png");
        });
        server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/passwd");
        });
        // Binding happens before the thread starts so that `port` is set by the time the
        // constructor returns; here() builds its addresses from it.
        port = server.bind_to_any_port("127.0.0.1"); // listening from here: requests wait
        serving = std::thread([this] { server.listen_after_bind(); });
    }
    // stop() makes listen_after_bind() return, which lets the join finish. Without the join,
    // destroying a thread that is still joinable would end the program.
    ~PictureServer() {
        server.stop();
        serving.join();
    }
    std::string here(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

RemotePictureRules letting_the_test_server_through() {
    RemotePictureRules rules;
    rules.addresses.also_allowed = {"127.0.0.1"};
    return rules;
}

} // namespace

TEST(RemotePicture, APictureFromAnAllowedServerComesWithItsType) {
    PictureServer web;
    const auto rules = letting_the_test_server_through();
    auto got = sidecar::net::fetch_remote_picture(web.here("/pic.png"), rules);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->bytes, kPng);
    EXPECT_EQ(got->content_type, "image/png");
    auto hops = sidecar::net::fetch_remote_picture(web.here("/hop/2"), rules);
    ASSERT_TRUE(hops) << hops.error().message;
    EXPECT_EQ(hops->bytes, kPng);
    // The page puts it in a picture element only, where a drawing runs no script.
    auto svg = sidecar::net::fetch_remote_picture(web.here("/drawing.svg"), rules);
    ASSERT_TRUE(svg) << svg.error().message;
    EXPECT_EQ(svg->content_type, "image/svg+xml");
}

TEST(RemotePicture, RefusedTargetsAndAnswers) {
    PictureServer web;
    const auto open = letting_the_test_server_through();
    const RemotePictureRules strict; // as the back end runs
    const std::string port = std::to_string(web.port);
    struct Case {
        const char* name;
        std::string url;
        const RemotePictureRules* rules;
        // The expected status tells the kinds of refusal apart: 403 for an address that may not be
        // reached, 422 for a URL that is not acceptable in itself, 502 for an answer that is not
        // passed on.
        int status;
        // Whether the local server should see at least one request. It is true for the redirect
        // cases because their first hop is an allowed address; only the target they lead to is
        // refused.
        bool reaches_server;
    };
    const Case cases[] = {
        {"loopback", "http://127.0.0.1:" + port + "/pic.png", &strict, 403, false},
        {"another loopback address", "http://127.0.0.2:" + port + "/pic.png", &open, 403, false},
        {"IPv6 loopback", "http://[::1]:" + port + "/pic.png", &strict, 403, false},
        {"IPv4 mapped into IPv6", "http://[::ffff:127.0.0.1]:" + port + "/pic.png", &strict, 403, false},
        {"private 10.x", "http://10.1.2.3/pic.png", &strict, 403, false},
        {"private 192.168.x", "http://192.168.1.1/pic.png", &strict, 403, false},
        {"private 172.16.x", "http://172.16.0.1/pic.png", &strict, 403, false},
        {"link-local metadata", "http://169.254.169.254/latest/meta-data", &strict, 403, false},
        {"unspecified", "http://0.0.0.0:" + port + "/pic.png", &strict, 403, false},
        {"multicast", "http://224.0.0.1/pic.png", &strict, 403, false},
        {"IPv6 unique local", "http://[fd00::1]/pic.png", &strict, 403, false},
        {"IPv6 link-local", "http://[fe80::1]/pic.png", &strict, 403, false},
        {"a name for loopback", "http://localhost:" + port + "/pic.png", &strict, 403, false},
        {"decimal loopback", "http://2130706433:" + port + "/pic.png", &strict, 403, false},
        {"a redirect to loopback", web.here("/to-loopback"), &open, 403, true},
        {"a redirect to a file", web.here("/to-file"), &open, 422, true},
        {"too many redirects", web.here("/hop/3"), &open, 502, true},
        {"not a picture", web.here("/page"), &open, 502, true},
        {"over the size", web.here("/huge.png"), &open, 502, true},
        {"not found", web.here("/gone.png"), &open, 502, true},
        {"another scheme", "ftp://127.0.0.1:" + port + "/pic.png", &open, 422, false},
        {"a user name", "http://me:pw@127.0.0.1:" + port + "/pic.png", &open, 422, false},
        {"not an address", "not a url", &open, 422, false},
    };
    for (const auto& c : cases) {
        // One server serves the whole table, so the count starts again for each case.
        web.requests = 0;
        auto got = sidecar::net::fetch_remote_picture(c.url, *c.rules);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().status, c.status) << c.name << ": " << got.error().message;
        EXPECT_FALSE(got.error().message.empty()) << c.name;
        EXPECT_EQ(got.error().message.find("127.0.0"), std::string::npos) << c.name;
        EXPECT_EQ(web.requests > 0, c.reaches_server) << c.name;
    }
}

TEST(RemotePicture, TheAddressRule) {
    struct Case {
        const char* address;
        bool is_public;
    };
    const Case cases[] = {
        {"93.184.216.34", true},     {"8.8.8.8", true},          {"127.0.0.1", false},
        {"10.0.0.1", false},         {"100.64.0.1", false},      {"169.254.1.1", false},
        {"172.31.255.255", false},   {"172.32.0.1", true},       {"192.168.0.1", false},
        {"198.18.0.1", false},       {"224.0.0.251", false},     {"255.255.255.255", false},
        {"0.0.0.0", false},          {"2606:4700::1111", true},  {"::1", false},
        {"::", false},               {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},
        {"64:ff9b::a00:1", false},   {"2002:a00:1::", false},    {"2002:808:808::", true},
        {"fc00::1", false},          {"fe80::1", false},         {"ff02::1", false},
        {"2001:db8::1", false},      {"2001::1", false},
    };
    for (const auto& c : cases) {
        // Zeroed storage large enough for either family; the two pointers below are views of the
        // same bytes.
        sockaddr_storage s{};
        auto* in4 = reinterpret_cast<sockaddr_in*>(&s);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
        // inet_pton returns 1 only when the text is an address of the family asked for, so IPv4 is
        // tried first and then IPv6. The family field is set only after a match, and a mistyped
        // table entry fails the test instead of being judged as an empty address.
        if (inet_pton(AF_INET, c.address, &in4->sin_addr) == 1)
            in4->sin_family = AF_INET;
        else if (inet_pton(AF_INET6, c.address, &in6->sin6_addr) == 1)
            in6->sin6_family = AF_INET6;
        else
            FAIL() << c.address;
        EXPECT_EQ(sidecar::net::is_public_address(reinterpret_cast<sockaddr*>(&s)), c.is_public)
            << c.address;
    }
}
