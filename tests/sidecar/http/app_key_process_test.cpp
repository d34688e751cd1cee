// The back end as the shell starts it answers only the app that holds its secret: no other
// program of the same user, no other user, on any route, sign-in included.
#include "sidecar/auth/app_key.hpp"
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/sidecar_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using sidecar::testing::free_port;
using sidecar::testing::read_until;
using sidecar::testing::sidecar_env;
using sidecar::testing::spawn_sidecar;
using sidecar::testing::wait_exit;

// The tests compare this word for word with the reply's `detail`, because a status alone cannot
// tell the gate's refusal from a 401 that a route gives itself. If the service changes its
// wording, this text has to follow.
constexpr const char* kRefusal = "This service only answers the Corvella app that started it. "
                                 "Restart Corvella and try again.";

struct Route {
    const char* method;
    std::string path;
};

// Every route the back end has, with the provider prefixes; only the identity probe and the
// browser's sign-in callback are left out, which anyone may call.
std::vector<Route> every_route() {
    // The list comes to 78 entries: 22 fixed ones here and 14 for each of the four prefixes below.
    // ask() builds its own copy and callers match answers to routes by index, so the order must
    // not vary between calls.
    std::vector<Route> out = {
        {"POST", "/api/sidecar/auth/login"},
        {"POST", "/api/sidecar/auth/bootstrap"},
        {"POST", "/api/sidecar/auth/restore"},
        {"POST", "/api/sidecar/auth/logout"},
        {"POST", "/api/sidecar/auth/switch/s1"},
        {"POST", "/api/sidecar/auth/purge-local-data"},
        {"POST", "/api/corvella-account/mail-session"},
        {"POST", "/api/corvella-account/login-sso"},
        {"GET", "/api/client-sync/access"},
        {"GET", "/api/sidecar/auth/poll/pending1"},
        {"GET", "/api/sidecar/auth/mail-autoconfig?email=a@b.test"},
        {"GET", "/api/sidecar/auth/accounts"},
        {"GET", "/api/sidecar/auth/accounts/s1/mailbox"},
        {"GET", "/api/sidecar/auth/accounts/s1/messages"},
        {"DELETE", "/api/sidecar/auth/accounts/s1?log_out=true"},
        {"GET", "/api/features"},
        {"GET", "/api/sidecar/mailbox/messages?context_type=folder&folder=inbox"},
        {"GET", "/api/sidecar/mailbox/messages/m1"},
        {"POST", "/api/attachments/download"},
        {"POST", "/api/contacts/correspondents/ingest"},
        {"POST", "/api/contacts/correspondents/sync-sent?max_messages=50000"},
        {"GET", "/api/contacts/correspondents/export?limit=50000"},
    };
    for (const char* p : {"/api/imap", "/api/gmail", "/api/graph", "/api/apple"}) {
        const std::string base = p;
        for (const char* get :
             {"/inbox", "/messages?query=a", "/messages/m1", "/labels", "/profile"})
            out.push_back({"GET", base + get});
        out.push_back({"DELETE", base + "/messages/m1"});
        for (const char* post :
             {"/messages/mark-read", "/messages/mark-unread", "/messages/star", "/messages/unstar",
              "/messages/archive", "/messages/spam", "/send", "/drafts/save"})
            out.push_back({"POST", base + post});
    }
    return out;
}

// Each route's status and detail, as `client` sees them.
std::vector<std::pair<int, std::string>> ask(httplib::Client& client, const httplib::Headers& h) {
    std::vector<std::pair<int, std::string>> got;
    const std::string body = R"({"email":"a@b.test","password":"p","provider":"other",)"
                             R"("imap_server":"127.0.0.1","allow_untrusted_loopback":true})";
    for (const auto& r : every_route()) {
        // Methods are compared as std::string because comparing two char pointers would compare
        // addresses. Whatever is neither GET nor POST goes out as DELETE, so a new verb in the
        // list needs its own branch here.
        httplib::Result res = std::string(r.method) == "GET" ? client.Get(r.path, h)
                              : std::string(r.method) == "POST"
                                  ? client.Post(r.path, h, body, "application/json")
                                  : client.Delete(r.path, h);
        // No reply is recorded as -1 with an empty detail, which keeps one entry per route and
        // cannot pass for a 401.
        got.emplace_back(res ? res->status : -1,
                         res ? nlohmann::json::parse(res->body, nullptr, false).value("detail", "")
                             : "");
    }
    return got;
}

struct Backend {
    std::filesystem::path dir;
    int port = free_port();
    sidecar::testing::SidecarChild child;
    explicit Backend(const std::string& name)
        : dir(std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()))) {
        std::filesystem::remove_all(dir);
        child = spawn_sidecar(SIDECAR_API_PATH, sidecar_env(dir / "runtime", port));
        // ASSERT macros cannot be used in a constructor, so the outcome is kept in `ready` for the
        // test to assert on.
        ready = read_until(child.out, "Application startup complete").find("complete") !=
                std::string::npos;
    }
    ~Backend() {
        (void)!::write(child.in, "sidecar shutdown\n", 17);
        // The process must be gone before its directory is deleted, or it could still be writing
        // there. The 17 bytes sent above are the 16 characters of the command and its newline.
        wait_exit(child.pid);
        std::filesystem::remove_all(dir);
    }
    bool ready = false;
};

// Callers without the right key are tried first, then the app's key, then a second user. That last
// part needs root; without it the test is reported as skipped after the earlier checks have run.
TEST(SidecarAppKey, NoOtherProgramOrUserGetsAnythingOnAnyRoute) {
    Backend b("sidecar-key-");
    ASSERT_TRUE(b.ready);
    httplib::Client cli("127.0.0.1", b.port);
    cli.set_read_timeout(10, 0);

    const auto routes = every_route();
    // Four callers: no key, a wrong key, the right key with one character too many, and an Origin
    // header without a key. The third would get in if the comparison stopped at the end of the
    // right key.
    for (const auto& headers :
         {httplib::Headers{}, httplib::Headers{{"X-Corvella-Key", std::string(64, '0')}},
          httplib::Headers{{"X-Corvella-Key", sidecar::testing::test_app_key() + "0"}},
          httplib::Headers{{"Origin", "velun://localhost"}}}) {
        const auto got = ask(cli, headers);
        for (std::size_t i = 0; i < routes.size(); ++i) {
            EXPECT_EQ(got[i].first, 401) << routes[i].method << " " << routes[i].path;
            EXPECT_EQ(got[i].second, kRefusal) << routes[i].method << " " << routes[i].path;
        }
    }

    // The app's own requests pass the gate: what they get is the route's own answer.
    const auto own = ask(cli, {sidecar::testing::app_key_header()});
    for (std::size_t i = 0; i < routes.size(); ++i)
        EXPECT_NE(own[i].second, kRefusal) << routes[i].method << " " << routes[i].path;
    // Anyone may still ask who answers.
    auto id = cli.Get("/api/sidecar-id");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->status, 200);

    // Another user on the machine, even one who knows every route.
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user needs a test run as root";
    // The child reports through a pipe because a failed EXPECT inside it would not be recorded in
    // the parent's test run.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The order matters: once setuid has given up root, changing the groups or the group id
        // would be refused. A failure ends the child with 3, so requests sent as root cannot count
        // as another user's. The child leaves by _exit because returning from the test would run
        // ~Backend there and shut down the service the parent still uses.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        httplib::Client other("127.0.0.1", b.port);
        std::string report;
        for (const auto& [status, detail] : ask(other, {}))
            report += std::to_string(status) + (detail == kRefusal ? " refused\n" : " other\n");
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent closed its own write end first, since the pipe cannot reach end of file while
    // that stays open. A report of 78 refusals is 78 times 12 characters, 936 bytes, small enough
    // to be written before the parent starts reading.
    const std::string report = read_until(fds[0], "");
    ::close(fds[0]);
    ASSERT_EQ(wait_exit(pid), 0);
    std::string expected;
    for (std::size_t i = 0; i < routes.size(); ++i)
        expected += "401 refused\n";
    EXPECT_EQ(report, expected);
}

// The secret reaches the back end on its standard input or from a private file, never through
// its command line or environment; without one it does not start.
TEST(SidecarAppKey, TheSecretArrivesOnlyOnStandardInputOrFromAPrivateFile) {
    {
        Backend b("sidecar-key-stdin-");
        ASSERT_TRUE(b.ready);
        const std::string secret = sidecar::testing::test_app_secret_hex();
        for (const char* what : {"environ", "cmdline"}) {
            // Both files separate their strings with NUL bytes. Reading them into a std::string
            // keeps those bytes, so the search covers the whole content and not just the first
            // string. The back end has to be running still, as its /proc directory goes away with
            // it.
            std::ifstream in("/proc/" + std::to_string(b.child.pid) + "/" + what);
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            EXPECT_EQ(text.find(secret), std::string::npos) << what;
        }
    }

    const auto dir =
        std::filesystem::temp_directory_path() / ("sidecar-key-file-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto file = dir / "app.key";
    // The temporary stream closes at the end of this statement, so the key is written out before a
    // back end starts.
    std::ofstream(file) << sidecar::testing::test_app_secret_hex() << "\n";
    struct Case {
        mode_t mode;
        bool starts;
    };
    // The content stays the same and the mode alone decides: 0640 opens the file to the group
    // only, yet is refused just like 0644.
    for (const Case& c : {Case{0644, false}, Case{0640, false}, Case{0600, true}}) {
        ::chmod(file.c_str(), c.mode);
        const int port = free_port();
        auto env = sidecar_env(dir / "runtime", port);
        env.push_back("CORVELLA_APP_KEY_FILE=" + file.string());
        auto child = spawn_sidecar(SIDECAR_API_PATH, env);
        if (c.starts) {
            ASSERT_NE(read_until(child.out, "Application startup complete").find("complete"),
                      std::string::npos);
            httplib::Client cli("127.0.0.1", port);
            cli.set_default_headers({sidecar::testing::app_key_header()});
            auto r = cli.Get("/api/features");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
            (void)!::write(child.in, "sidecar shutdown\n", 17);
            EXPECT_EQ(wait_exit(child.pid), 0);
        } else {
            // The mode is printed in octal because 0644 would otherwise show up as 420.
            EXPECT_EQ(wait_exit(child.pid), 2) << std::oct << c.mode;
            EXPECT_NE(read_until(child.err, "\n").find("no one else can read (0600)"),
                      std::string::npos);
        }
    }

    // Started by hand with neither: it says why and stops.
    auto bare =
        spawn_sidecar(SIDECAR_API_PATH, sidecar_env(dir / "runtime", free_port()), true, false);
    ::close(bare.in);
    // Closing bare.in ends the child's input, so it is not left waiting for a key that will not
    // come.
    EXPECT_EQ(wait_exit(bare.pid), 2);
    EXPECT_NE(read_until(bare.err, "\n").find("No app key arrived on standard input"),
              std::string::npos);
    std::filesystem::remove_all(dir);
}

} // namespace
