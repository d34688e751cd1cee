// What a request may cost the back end before any route sees it, over raw loopback sockets:
// compressed, chunked, header-heavy and slow requests.
#include "sidecar/http/server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A line of /proc/self/status in KiB: "VmHWM" the highest resident size reached, "VmRSS" now.
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}
long peak_rss_kib() {
    return status_kib("VmHWM");
}

// `size` zero bytes, gzipped without ever holding them.
std::string gzip_zeros(std::size_t size) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1u << 20, '\0');
    std::string out;
    char buf[65536];
    for (std::size_t left = size;;) {
        const std::size_t n = std::min(left, zeros.size());
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(n);
        left -= n;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
        if (flush == Z_FINISH)
            break;
    }
    deflateEnd(&z);
    return out;
}

// One client connection that writes whatever it is given, however malformed.
class Conn {
  public:
    explicit Conn(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Conn() { ::close(fd_); }
    bool ok() const { return ok_; }
    // False once the server no longer takes bytes.
    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads one reply (head and Content-Length body); its status, or 0 when none came within
    // `limit`.
    int status(std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::string got;
        for (;;) {
            auto head_end = got.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                auto cl = got.find("Content-Length: ");
                std::size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
                if (got.size() >= head_end + 4 + len) {
                    body_ = got.substr(head_end + 4, len);
                    return std::stoi(got.substr(9, 3));
                }
            }
            if (!wait(until))
                return 0;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return 0;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    // True when the server closed the connection within `limit` (whatever it answered first).
    bool closed_within(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!wait(until))
                return false;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return true;
        }
    }
    // Nothing has come back on this connection yet, not even its end.
    bool quiet() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    const std::string& body() const { return body_; }

  private:
    bool wait(std::chrono::steady_clock::time_point until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    }
    int fd_ = -1;
    bool ok_ = false;
    std::string body_;
};

class HttpGate : public ::testing::Test {
  protected:
    // `keep_alive`: how long an idle connection is kept (the library's default when 0).
    void start(sidecar::http::Settings s = {}, std::chrono::seconds keep_alive = 0s) {
        s.port = 0;
        server_ = std::make_unique<sidecar::http::Server>(s);
        if (keep_alive > 0s)
            server_->raw().set_keep_alive_timeout(keep_alive.count());
        server_->raw().Post("/api/echo",
                            [this](const httplib::Request& req, httplib::Response& res) {
                                ++echoed_;
                                sidecar::http::reply_json(res, 200, {{"size", req.body.size()}});
                            });
        // The paths of a message to send or save, answering like the echo.
        for (const char* path : {"/api/imap/send", "/api/gmail/drafts/save"})
            server_->raw().Post(path, [this](const httplib::Request& req, httplib::Response& res) {
                ++echoed_;
                sidecar::http::reply_json(res, 200, {{"size", req.body.size()}});
            });
        server_->raw().Get("/api/ping", [](const httplib::Request&, httplib::Response& res) {
            sidecar::http::reply_json(res, 200, {{"ok", true}});
        });
        // Which connection the request came on.
        server_->raw().Get("/api/peer", [](const httplib::Request& req, httplib::Response& res) {
            sidecar::http::reply_json(res, 200, {{"port", req.remote_port}});
        });
        ASSERT_TRUE(server_->bind());
        thread_ = std::thread([this] { server_->serve(); });
        while (!server_->raw().is_running())
            std::this_thread::sleep_for(5ms);
    }
    void TearDown() override {
        if (!server_)
            return;
        server_->stop();
        thread_.join();
    }
    int port() const { return server_->settings().port; }
    std::string head(const std::string& method, const std::string& path,
                     const std::string& extra = {}) const {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
               "\r\n" + extra;
    }
    std::string json_post(const std::string& body, const std::string& extra = {}) const {
        return head("POST", "/api/echo",
                    "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n" + extra + "\r\n") +
               body;
    }

    std::unique_ptr<sidecar::http::Server> server_;
    std::thread thread_;
    std::atomic<int> echoed_{0};
};

TEST_F(HttpGate, CompressedBodiesAreRefusedBeforeTheyAreInflated) {
    start();
    // 256 MiB of zeros shrink to a few hundred KiB: well inside the size limit as sent.
    const std::string bomb = gzip_zeros(256u << 20);
    ASSERT_LT(bomb.size(), 1u << 20);
    const long before = peak_rss_kib();
    for (const char* coding : {"gzip", "GZIP", "br", "deflate", "x-private", "identity, gzip"}) {
        Conn c(port());
        ASSERT_TRUE(c.ok());
        c.send(json_post(bomb, std::string("Content-Encoding: ") + coding + "\r\n"));
        EXPECT_EQ(c.status(), 415) << coding;
        EXPECT_NE(c.body().find("uncompressed"), std::string::npos) << coding << ": " << c.body();
    }
    EXPECT_EQ(echoed_, 0);
    EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "the body was inflated";

    Conn plain(port());
    plain.send(json_post(R"({"a":1})", "Content-Encoding: identity\r\n"));
    EXPECT_EQ(plain.status(), 200);
    EXPECT_EQ(plain.body(), R"({"size":7})");
}

TEST_F(HttpGate, ChunkedBodiesKeepTheSizeLimit) {
    sidecar::http::Settings s;
    s.large_body_limit = 256u << 10;
    start(s);
    auto chunked = [](std::size_t total, std::size_t chunk) {
        std::string out;
        for (std::size_t sent = 0; sent < total; sent += chunk) {
            const std::size_t n = std::min(chunk, total - sent);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            out += size + std::string(n, 'a') + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    struct Case {
        std::size_t total, chunk;
        int status;
    };
    for (const Case& c : {Case{10'000, 1000, 200}, Case{200u << 10, 16u << 10, 200},
                          Case{4u << 20, 16u << 10, 413}, Case{1u << 20, 7, 413}}) {
        const int before = echoed_;
        Conn conn(port());
        conn.send(head("POST", "/api/echo",
                       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n") +
                  chunked(c.total, c.chunk));
        EXPECT_EQ(conn.status(), c.status) << c.total << " in chunks of " << c.chunk;
        if (c.status == 200) {
            EXPECT_EQ(conn.body(), "{\"size\":" + std::to_string(c.total) + "}");
        } else {
            EXPECT_EQ(echoed_, before) << c.total;
            EXPECT_TRUE(conn.closed_within(20s));
        }
    }
}

TEST_F(HttpGate, OnlyMessagesTakeTheLargeLimitAndATooLargeOneSaysSo) {
    sidecar::http::Settings s;
    s.body_limit = 64u << 10;
    s.large_body_limit = 1u << 20;
    start(s);
    const std::string general =
        "The request is too large. Send smaller attachments or fewer at once.";
    const std::string message =
        "This message is larger than 25 MB. Remove an attachment and try again.";
    struct Case {
        const char* path;
        std::size_t size;
        int status;
        std::string detail;
    };
    httplib::Client cli("127.0.0.1", port());
    cli.set_read_timeout(30, 0);
    for (const Case& c :
         {Case{"/api/echo", 32u << 10, 200, ""}, Case{"/api/echo", 512u << 10, 413, general},
          Case{"/api/imap/send", 512u << 10, 200, ""},
          Case{"/api/imap/send", 2u << 20, 413, message},
          Case{"/api/gmail/drafts/save", 2u << 20, 413, message},
          // Far over: the answer still reaches a client that writes its whole body first.
          Case{"/api/imap/send", 40u << 20, 413, message}}) {
        const int before = echoed_;
        const std::string body = R"({"body": ")" + std::string(c.size, 'a') + R"("})";
        auto r = cli.Post(c.path, body, "application/json");
        ASSERT_TRUE(r) << c.path << " " << c.size;
        EXPECT_EQ(r->status, c.status) << c.path << " " << c.size;
        if (c.status == 200) {
            EXPECT_EQ(echoed_, before + 1);
            continue;
        }
        EXPECT_EQ(echoed_, before) << c.path << " " << c.size;
        EXPECT_EQ(nlohmann::json::parse(r->body, nullptr, false).value("detail", ""), c.detail)
            << c.path << " " << c.size << ": " << r->body;
    }
}

TEST_F(HttpGate, HeaderFloodsAreRefused) {
    start();
    struct Case {
        std::size_t count, value_size;
        int status;
        std::string lead = {}; // before the flood
    };
    // The library skips a line that ends in a bare line feed: it does not end the head.
    for (const Case& c :
         {Case{99, 10, 200}, Case{20'000, 10, 431}, Case{101, 1, 431}, Case{20, 7000, 431},
          Case{20'000, 10, 431, "\n"}, Case{20'000, 10, 431, "X-Lead: 1\n\n"}}) {
        std::string extra = c.lead;
        for (std::size_t i = 0; i < c.count; ++i)
            extra +=
                "X-Flood-" + std::to_string(i) + ": " + std::string(c.value_size, 'v') + "\r\n";
        Conn conn(port());
        conn.send(head("GET", "/api/ping", extra) + "\r\n"); // Host makes one more
        EXPECT_EQ(conn.status(), c.status)
            << c.count << " × " << c.value_size << " after " << c.lead.size();
        if (c.status != 200) {
            EXPECT_NE(conn.body().find("headers are too large"), std::string::npos) << conn.body();
        }
    }
    // The connection of an ordinary request stays open for the next one.
    Conn again(port());
    again.send(head("GET", "/api/ping", "\r\n"));
    EXPECT_EQ(again.status(), 200);
    again.send(head("GET", "/api/ping", "\r\n"));
    EXPECT_EQ(again.status(), 200);
}

TEST_F(HttpGate, SlowClientsDoNotHoldUpOthers) {
    start();
    // More dribbling peers than the library's own worker count (eight on this kind of machine).
    constexpr int kSlow = 24;
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.emplace_back([&] {
            Conn c(port());
            const std::string bytes = head("GET", "/api/ping", "X-Slow: " + std::string(200, 's'));
            bool counted = false;
            for (std::size_t at = 0; at < bytes.size() && !done; ++at) {
                if (!c.send(bytes.substr(at, 1)))
                    break;
                if (!counted && at > 20)
                    counted = (++started, true);
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    while (started < kSlow)
        std::this_thread::sleep_for(20ms);

    // Each slow peer would hold its worker for the whole 20 s it dribbles.
    Conn quick(port());
    quick.send(head("GET", "/api/ping", "\r\n"));
    EXPECT_EQ(quick.status(3s), 200);
    done = true;
    for (auto& t : slow)
        t.join();
}

TEST_F(HttpGate, AStalledRequestIsCutAtItsDeadline) {
    sidecar::http::Settings s;
    s.head_timeout = 1s;
    s.body_timeout = 1s;
    start(s);
    // A head that keeps arriving, one byte at a time, never ends by itself.
    Conn head_conn(port());
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        const std::string bytes = head("GET", "/api/ping", "X-Slow: " + std::string(10'000, 's'));
        for (std::size_t at = 0; at < bytes.size() && !stop; ++at) {
            if (!head_conn.send(bytes.substr(at, 1)))
                break;
            std::this_thread::sleep_for(50ms);
        }
    });
    EXPECT_TRUE(head_conn.closed_within(15s));
    stop = true;
    dribble.join();

    // A body that stops halfway gets an answer and the connection closes.
    Conn body_conn(port());
    body_conn.send(head("POST", "/api/echo",
                        "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":"));
    EXPECT_EQ(body_conn.status(15s), 408);
    EXPECT_TRUE(body_conn.closed_within(15s));
    EXPECT_EQ(echoed_, 0);
}

} // namespace

// Only requests carrying the app's key get past the head; the identity probe and the browser's
// sign-in callback are the two that anyone may make.
TEST_F(HttpGate, OnlyTheAppsOwnRequestsAreServedAndNoStrangersBodyIsRead) {
    sidecar::http::Settings s;
    s.app_key = std::string(64, 'k');
    start(s);
    server_->raw().Get("/api/sidecar-id", [](const httplib::Request&, httplib::Response& res) {
        sidecar::http::reply_json(res, 200, {{"service", "corvella-sidecar"}});
    });
    server_->raw().Get("/api/sidecar/auth/callback",
                       [](const httplib::Request&, httplib::Response& res) {
                           sidecar::http::reply_json(res, 200, {{"ok", true}});
                       });
    const std::string refusal = "This service only answers the Corvella app that started it. "
                                "Restart Corvella and try again.";
    struct Case {
        const char* method;
        const char* path;
        std::string key; // "" sends no header
        int status;
    };
    const std::string right = s.app_key, wrong = std::string(63, 'k') + "j";
    for (const Case& c :
         {Case{"GET", "/api/ping", "", 401}, Case{"GET", "/api/ping", wrong, 401},
          Case{"GET", "/api/ping", right.substr(0, 63), 401},
          Case{"GET", "/api/ping", right + "k", 401}, Case{"POST", "/api/echo", "", 401},
          Case{"POST", "/api/imap/send", wrong, 401}, Case{"POST", "/api/sidecar-id", "", 401},
          Case{"GET", "/api/sidecar-id", "", 200},
          Case{"GET", "/api/sidecar/auth/callback", "", 200}, Case{"GET", "/api/ping", right, 200},
          Case{"POST", "/api/echo", right, 200}}) {
        const int before = echoed_;
        httplib::Client cli("127.0.0.1", port());
        httplib::Headers h;
        if (!c.key.empty())
            h.emplace("X-Corvella-Key", c.key);
        auto r = std::string(c.method) == "GET"
                     ? cli.Get(c.path, h)
                     : cli.Post(c.path, h, R"({"a":1})", "application/json");
        ASSERT_TRUE(r) << c.method << " " << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " key " << c.key.size();
        if (c.status == 401) {
            EXPECT_EQ(nlohmann::json::parse(r->body, nullptr, false).value("detail", ""), refusal);
            EXPECT_EQ(echoed_, before);
        }
    }

    // A stranger's large message is answered from its head alone: its body is never taken in.
    const long before = peak_rss_kib();
    for (int i = 0; i < 8; ++i) {
        Conn c(port());
        ASSERT_TRUE(c.ok());
        // 30 MB announced; the first megabyte goes out before the answer is read.
        c.send(head("POST", "/api/imap/send",
                    "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(30u << 20) + "\r\n\r\n") +
               R"({"body":")" + std::string(1u << 20, 'a'));
        EXPECT_EQ(c.status(), 401);
    }
    EXPECT_EQ(echoed_, 1);
    EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "a stranger's body was read";

    // The page's preflight cannot carry the key; it is answered and names the header.
    httplib::Client cli("127.0.0.1", port());
    auto pre = cli.Options("/api/echo", {{"Origin", "velun://localhost"},
                                         {"Access-Control-Request-Method", "POST"},
                                         {"Access-Control-Request-Headers", "x-corvella-key"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204);
    EXPECT_NE(pre->get_header_value("Access-Control-Allow-Headers").find("x-corvella-key"),
              std::string::npos);
}

namespace {

// Sends one more byte on each connection every 100 ms for as long as it lives.
class Dribbler {
  public:
    explicit Dribbler(std::vector<Conn*> conns)
        : thread_([this, conns = std::move(conns)] {
              while (!done_) {
                  for (Conn* c : conns)
                      c->send("s");
                  std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~Dribbler() {
        done_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::vector<Conn*> raw(const std::vector<std::unique_ptr<Conn>>& conns) {
    std::vector<Conn*> out;
    for (const auto& c : conns)
        out.push_back(c.get());
    return out;
}

} // namespace

// Peers that hold a connection open without a request to serve take no worker: as many slow
// heads, slow bodies and idle keep-alive connections as there are workers, and the app is
// answered while every one of them is still open.
TEST_F(HttpGate, HeldOpenConnectionsLeaveTheWorkersToTheApp) {
    sidecar::http::Settings s;
    s.app_key = std::string(64, 'k');
    s.head_timeout = s.body_timeout = 60s; // nobody is cut while the test runs
    start(s, 60s);
    const std::string key = "X-Corvella-Key: " + s.app_key + "\r\n";
    const int each = static_cast<int>(s.workers);
    std::vector<std::unique_ptr<Conn>> idle, heads, bodies;
    // The app's own connections, idle between requests.
    for (int i = 0; i < each; ++i) {
        auto& c = idle.emplace_back(std::make_unique<Conn>(port()));
        c->send(head("GET", "/api/ping", key + "\r\n"));
        ASSERT_EQ(c->status(), 200) << "idle " << i;
    }
    // Strangers' heads that never end.
    for (int i = 0; i < each; ++i)
        heads.emplace_back(std::make_unique<Conn>(port()))
            ->send(head("GET", "/api/ping", "X-Slow: "));
    // Strangers' whole heads with bodies that keep coming: answered from the head alone, even
    // where anyone may ask (the identity probe takes no body).
    struct Body {
        const char* method;
        const char* path;
        int status;
    };
    const Body kinds[] = {{"POST", "/api/imap/send", 401}, {"GET", "/api/sidecar-id", 400}};
    for (int i = 0; i < each; ++i)
        bodies.emplace_back(std::make_unique<Conn>(port()))
            ->send(head(kinds[i % 2].method, kinds[i % 2].path,
                        "Content-Type: application/json\r\nContent-Length: 40000000\r\n\r\n") +
                   R"({"body":")");
    std::vector<Conn*> slow = raw(heads);
    for (Conn* c : raw(bodies))
        slow.push_back(c);
    Dribbler dribble(slow);
    for (int i = 0; i < each; ++i)
        ASSERT_EQ(bodies[i]->status(), kinds[i % 2].status) << "slow body " << i;

    Conn app(port());
    app.send(head("GET", "/api/ping", key + "\r\n"));
    EXPECT_EQ(app.status(), 200);
    for (int i = 0; i < each; ++i) {
        EXPECT_TRUE(heads[i]->quiet()) << "slow head " << i << " was let go";
        EXPECT_TRUE(idle[i]->quiet()) << "idle " << i << " was let go";
    }
    EXPECT_EQ(echoed_, 0);
    // An idle one is still the app's to use.
    idle.back()->send(head("GET", "/api/ping", key + "\r\n"));
    EXPECT_EQ(idle.back()->status(), 200);
}

// Far more keep-alive clients than workers, all holding their connection between two calls:
// each gets both answers, on the one connection it opened.
TEST_F(HttpGate, TwoHundredKeepAliveClientsAreAllAnswered) {
    start({}, 60s);
    constexpr int kClients = 200;
    std::latch between(kClients);
    struct Seen {
        int status[2] = {0, 0};
        int port[2] = {-1, -2};
    };
    std::vector<Seen> seen(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            httplib::Client cli("127.0.0.1", port());
            cli.set_keep_alive(true);
            cli.set_read_timeout(30, 0);
            for (int call = 0; call < 2; ++call) {
                if (call == 1)
                    between.arrive_and_wait();
                if (auto r = cli.Get("/api/peer")) {
                    seen[i].status[call] = r->status;
                    seen[i].port[call] =
                        nlohmann::json::parse(r->body, nullptr, false).value("port", -1);
                }
            }
        });
    for (auto& t : clients)
        t.join();
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(seen[i].status[0], 200) << "client " << i;
        EXPECT_EQ(seen[i].status[1], 200) << "client " << i;
        EXPECT_EQ(seen[i].port[0], seen[i].port[1]) << "client " << i << " had to connect again";
    }
}

// A burst of 38 MB messages: strangers' bodies are never taken in, and what the app's took is
// given back once they are answered.
TEST_F(HttpGate, ABurstOfLargeMessagesLeavesMemoryWhereItWas) {
    sidecar::http::Settings s;
    s.app_key = std::string(64, 'k');
    start(s);
    const std::string body = R"({"body":")" + std::string(38'000'000, 'a') + R"("})";
    struct Case {
        bool key;
        int count;
    };
    for (const Case& c : {Case{false, 64}, Case{true, 16}}) {
        const long peak_before = peak_rss_kib(), before = status_kib("VmRSS");
        const int echoed_before = echoed_;
        std::atomic<int> answered{0};
        std::vector<std::thread> senders;
        for (int i = 0; i < c.count; ++i)
            senders.emplace_back([&] {
                Conn conn(port());
                conn.send(head("POST", "/api/imap/send",
                               (c.key ? "X-Corvella-Key: " + s.app_key + "\r\n" : std::string()) +
                                   "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n"));
                // A stranger's connection closes long before its body is through.
                if (conn.send(body) && conn.status() == 200)
                    ++answered;
            });
        for (auto& t : senders)
            t.join();
        if (!c.key) {
            EXPECT_EQ(echoed_, echoed_before);
            EXPECT_LT(peak_rss_kib() - peak_before, 64 * 1024) << "a stranger's body was read";
        } else {
            EXPECT_EQ(answered, c.count);
#ifndef CORVELLA_SANITIZED // AddressSanitizer holds freed memory in its quarantine a while
            EXPECT_LT(status_kib("VmRSS") - before, 64 * 1024) << "the bodies' memory was kept";
#endif
        }
    }
}

// Every peer here is 127.0.0.1: what tells the app from anyone else is its key. Connections that
// have not shown it are bounded, the ones that came first closed first; the app's never count.
TEST_F(HttpGate, StrangersWaitingAtOnceAreBounded) {
    sidecar::http::Settings s;
    s.app_key = std::string(64, 'k');
    s.stranger_connections = 16;
    start(s, 60s);
    const std::string ping = head("GET", "/api/ping", "X-Corvella-Key: " + s.app_key + "\r\n\r\n");
    Conn app(port()); // the oldest of all
    app.send(ping);
    ASSERT_EQ(app.status(), 200);
    std::vector<std::unique_ptr<Conn>> strangers;
    for (int i = 0; i < 40; ++i) {
        strangers.emplace_back(std::make_unique<Conn>(port()));
        if (i % 2 == 1)
            strangers.back()->send(head("GET", "/api/ping", "X-Slow: "));
    }
    app.send(ping);
    EXPECT_EQ(app.status(), 200);
    for (int i = 0; i < 24; ++i)
        ASSERT_TRUE(strangers[i]->closed_within(20s)) << "stranger " << i;
    for (int i = 24; i < 40; ++i)
        EXPECT_TRUE(strangers[i]->quiet()) << "stranger " << i;
    app.send(ping);
    EXPECT_EQ(app.status(), 200);
}

// The large limit is for a message of a live session only: any other is answered as the routes
// answer a token that has ended, from its head, so the page renews its session.
TEST_F(HttpGate, OnlyALiveSessionsMessageTakesTheLargeLimit) {
    sidecar::http::Settings s;
    s.body_limit = 64u << 10;
    s.large_body_limit = 1u << 20;
    s.large_body_allowed = [](std::string_view bearer) { return bearer == "live"; };
    start(s);
    const std::string ended = "Your mail session has ended. Sign in again.";
    const std::string too_large =
        "This message is larger than 25 MB. Remove an attachment and try again.";
    struct Case {
        const char* bearer; // "" sends none
        std::size_t size;
        int status;
        std::string detail;
    };
    for (const Case& c : {Case{"live", 512u << 10, 200, ""}, Case{"ended", 512u << 10, 401, ended},
                          Case{"", 512u << 10, 401, ended}, Case{"live", 2u << 20, 413, too_large},
                          // Within the small limit the route itself sees the token.
                          Case{"ended", 32u << 10, 200, ""}}) {
        const int before = echoed_;
        httplib::Client cli("127.0.0.1", port());
        cli.set_read_timeout(30, 0);
        httplib::Headers h;
        if (*c.bearer)
            h.emplace("Authorization", std::string("Bearer ") + c.bearer);
        const std::string body = R"({"body": ")" + std::string(c.size, 'a') + R"("})";
        auto r = cli.Post("/api/imap/send", h, body, "application/json");
        ASSERT_TRUE(r) << c.bearer << " " << c.size;
        EXPECT_EQ(r->status, c.status) << c.bearer << " " << c.size;
        EXPECT_EQ(echoed_, before + (c.status == 200)) << c.bearer << " " << c.size;
        if (c.status != 200) {
            EXPECT_EQ(nlohmann::json::parse(r->body, nullptr, false).value("detail", ""), c.detail)
                << c.bearer << " " << c.size;
        }
    }
}
