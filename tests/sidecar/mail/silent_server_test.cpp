// A mail server that accepts the connection and then says nothing: the engine gives up on
// its own time-outs, and the back end keeps serving every other account meanwhile.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/stalling_proxy.hpp"
#include "sidecar/mail/imap_service.hpp"
#include "sidecar/routes/app.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using sidecar::mail::AccountConfig;
using sidecar::mail::ImapTimeouts;
using sidecar::mail::MailError;
using sidecar::mail::ServerEndpoint;
using sidecar::testing::MailServers;
using sidecar::testing::StallingProxy;
namespace fs = std::filesystem;

constexpr const char* kBusy =
    "The mail server of this inbox is not answering yet. Try again in a moment.";

std::string plain(const std::string& subject, int day) {
    return "From: s@example.org\r\nTo: x@example.org\r\nSubject: " + subject + "\r\nDate: Mon, " +
           std::to_string(day) + " Nov 2026 10:00:00 +0000\r\n\r\nbody\r\n";
}

// A message with a 600 KB file: over a slow link, reading it takes a few seconds.
std::string big_attachment() {
    std::string b64;
    for (int line = 0; line < 600 * 1024 / 57; ++line)
        b64 += std::string(76, 'A') + "\r\n";
    return "From: s@example.org\r\nTo: slow@example.org\r\nSubject: Big\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: "
           "text/plain\r\n\r\n"
           "see file\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
           "attachment; filename=big.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           b64 + "--B--\r\n";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class SilentServer : public ::testing::Test {
  protected:
    static inline MailServers* servers = nullptr;

    static void SetUpTestSuite() {
        if (!MailServers::available())
            return;
        servers = new MailServers();
        for (const char* user : {"hung@example.org", "fine@example.org"}) {
            servers->add_user(user, "secret");
            for (int i = 1; i <= 3; ++i)
                servers->seed(user, "", plain(std::string(user) + " " + std::to_string(i), i));
        }
        servers->add_user("slow@example.org", "secret");
        servers->seed("slow@example.org", "", big_attachment());
        if (auto r = servers->start(); !r) {
            ADD_FAILURE() << r.error();
            delete servers;
            servers = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete servers;
        servers = nullptr;
    }
    void SetUp() override {
        if (!MailServers::available())
            GTEST_SKIP() << "dovecot is not installed";
        ASSERT_NE(servers, nullptr);
    }
    void TearDown() override {
        if (serving_.joinable()) {
            app_->stop();
            serving_.join();
        }
        app_.reset();
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    // A back end in this process whose mail engines use `timeouts`; `workers` 0 keeps the
    // default. Stopped when the test ends.
    void start_backend(const std::string& name, ImapTimeouts timeouts, std::size_t workers = 0) {
        dir_ = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        sidecar::http::Settings hs;
        hs.port = 0;
        if (workers != 0)
            hs.workers = workers;
        sidecar::routes::AppSettings as;
        as.allow_untrusted_loopback = true; // the test servers' own certificates
        as.data_dir = dir_;
        auto made =
            sidecar::routes::App::create(hs, as, [dir = dir_, timeouts](const AccountConfig& a) {
                return sidecar::mail::make_imap_service(a, dir / "mail-cache.sqlite3", timeouts);
            });
        ASSERT_TRUE(made);
        app_ = std::move(*made);
        ASSERT_TRUE(app_->bind());
        serving_ = std::thread([this] { app_->serve(); });
    }

    // Signs `email` in on the IMAP server at `port`; its bearer header.
    httplib::Headers sign_in(const std::string& email, int port) const {
        httplib::Client cli("127.0.0.1", app_->port());
        cli.set_read_timeout(30, 0);
        json login = {{"email", email},      {"password", "secret"},
                      {"provider", "other"}, {"imap_server", "127.0.0.1"},
                      {"imap_port", port},   {"allow_untrusted_loopback", true}};
        auto r = cli.Post("/api/sidecar/auth/login", login.dump(), "application/json");
        EXPECT_TRUE(r && r->status == 200) << email << ": " << (r ? r->body : "no answer");
        return httplib::Headers{
            {"Authorization",
             "Bearer " +
                 (r && r->status == 200 ? json::parse(r->body)["token"].get<std::string>() : "")}};
    }

    fs::path dir_;
    std::unique_ptr<sidecar::routes::App> app_;
    std::thread serving_;
};

// Connecting and reading each end on their own limit, far below what a hung server used to
// cost (30 s for each attempt).
TEST_F(SilentServer, ConnectAndReadGiveUpOnTheirOwnTimeOuts) {
    struct Case {
        const char* name;
        ServerEndpoint::Security security;
        bool answers_first; // the proxy relays until the first listing is done
    };
    const Case cases[] = {
        {"TLS handshake never answered", ServerEndpoint::Security::ImplicitTls, false},
        {"greeting never sent", ServerEndpoint::Security::StartTls, false},
        {"silent after sign-in", ServerEndpoint::Security::ImplicitTls, true},
    };
    for (const auto& c : cases) {
        StallingProxy proxy(c.answers_first ? (c.security == ServerEndpoint::Security::ImplicitTls
                                                   ? servers->imaps_port()
                                                   : servers->imap_port())
                                            : 0);
        AccountConfig a;
        a.email = a.username = "hung@example.org";
        a.password = "secret";
        a.imap = {"127.0.0.1", proxy.port(), c.security, true};
        // Where the first listing must succeed, a loaded machine gets room for the real
        // handshake and login; the silence after it still ends on the read limit.
        const auto limits = c.answers_first ? ImapTimeouts{5s, 3s, 3000ms}
                                            : ImapTimeouts{1s, 1s, 3000ms};
        auto svc = sidecar::mail::make_imap_service(a, {}, limits);
        if (c.answers_first) {
            ASSERT_TRUE(svc->list({})) << c.name;
        }
        proxy.freeze();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = svc->list({});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, MailError::Kind::Unreachable)
            << c.name << ": " << r.error().detail;
        EXPECT_LT(seconds_since(t0), 20.0) << c.name; // read, then one reconnect: 2 to 8 s
    }
}

// Calls behind one that a slow server keeps answering wait their turn; only silence ends the
// wait (the front end fetches a message's pictures side by side).
TEST_F(SilentServer, SlowButAnsweringServerServesEveryCallInTurn) {
    StallingProxy proxy(servers->imaps_port());
    AccountConfig a;
    a.email = a.username = "slow@example.org";
    a.password = "secret";
    a.imap = {"127.0.0.1", proxy.port(), ServerEndpoint::Security::ImplicitTls, true};
    auto svc = sidecar::mail::make_imap_service(a, {}, ImapTimeouts{10s, 10s, 1000ms, 60s});
    auto page = svc->list({});
    ASSERT_TRUE(page) << page.error().detail;
    ASSERT_EQ(page->messages.size(), 1u);
    const std::string id = page->messages[0]["id"];
    proxy.throttle(16 * 1024); // each download now takes well over a second
    constexpr int kCalls = 3;
    std::vector<std::optional<std::string>> got(kCalls);
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i)
        calls.emplace_back([&, i] {
            auto r = svc->attachment(id, "part-1", std::nullopt, std::nullopt);
            got[i] = r ? std::to_string(r->size()) : "failed: " + r.error().detail;
        });
    for (auto& t : calls)
        t.join();
    for (const auto& g : got)
        EXPECT_EQ(g, std::to_string(600 * 1024 / 57 * 57));
}

TEST_F(SilentServer, HungAccountAnswersBusyWhileOthersAreServed) {
    // As many workers as the requests below: the fix must not depend on spare workers.
    ASSERT_NO_FATAL_FAILURE(start_backend("corvella-silent", ImapTimeouts{5s, 5s, 3000ms}, 8));
    auto& app = app_;

    StallingProxy proxy(servers->imaps_port());
    const auto hung = sign_in("hung@example.org", proxy.port());
    const auto fine = sign_in("fine@example.org", servers->imaps_port());
    proxy.freeze();

    constexpr int kRequests = 12;
    std::vector<std::pair<int, std::string>> answers(kRequests);
    std::vector<std::thread> callers;
    for (int i = 0; i < kRequests; ++i)
        callers.emplace_back([&, i] {
            httplib::Client cli("127.0.0.1", app->port());
            cli.set_read_timeout(90, 0);
            if (auto r = cli.Get("/api/imap/inbox?max_results=25", hung))
                answers[i] = {r->status, r->body};
        });
    std::this_thread::sleep_for(500ms); // let them take the workers first

    httplib::Client other("127.0.0.1", app->port());
    other.set_read_timeout(20, 0); // a stall behind the hung server lasted 30 s and more
    auto features = other.Get("/api/features");
    ASSERT_TRUE(features);
    EXPECT_EQ(features->status, 200);
    auto listing = other.Get("/api/imap/inbox?max_results=25", fine);
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->status, 200) << listing->body;
    EXPECT_EQ(json::parse(listing->body)["messages"].size(), 3u);

    for (auto& t : callers)
        t.join();
    int busy = 0;
    for (const auto& [status, body] : answers) {
        EXPECT_TRUE(status == 502 || status == 503) << status << " " << body;
        if (status == 503) {
            EXPECT_EQ(json::parse(body)["detail"], kBusy);
            ++busy;
        }
    }
    EXPECT_GT(busy, 0);
}

// Letting go of an engine says goodbye to its server; for a silent one that waits out the
// read time-out, which must not hold the other accounts up.
TEST_F(SilentServer, RemovingAHungAccountHoldsNoOneUp) {
    ASSERT_NO_FATAL_FAILURE(start_backend("corvella-silent-out", ImapTimeouts{5s, 25s, 3000ms}));
    auto& app = app_;

    StallingProxy proxy(servers->imaps_port());
    const auto hung = sign_in("hung@example.org", proxy.port());
    const auto fine = sign_in("fine@example.org", servers->imaps_port());
    proxy.freeze();

    std::thread leaving([&] {
        httplib::Client cli("127.0.0.1", app->port());
        cli.set_read_timeout(90, 0);
        auto who = cli.Post("/api/sidecar/auth/bootstrap", hung, "", "application/json");
        ASSERT_TRUE(who && who->status == 200);
        const auto sid = json::parse(who->body)["session_id"].get<std::string>();
        auto r = cli.Delete(("/api/sidecar/auth/accounts/" + sid).c_str(), hung);
        EXPECT_TRUE(r && r->status == 200);
    });
    std::this_thread::sleep_for(500ms); // the sign-out is waiting on the silent server now

    httplib::Client other("127.0.0.1", app->port());
    other.set_read_timeout(15, 0); // held up, it waited out the whole read time-out (25 s)
    auto listing = other.Get("/api/imap/inbox?max_results=25", fine);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->status, 200) << listing->body;

    leaving.join();
}

} // namespace
