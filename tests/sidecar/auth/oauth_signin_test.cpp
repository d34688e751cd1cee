// Browser sign-in end to end on loopback: the back end in this process, an identity-provider
// stand-in, Dovecot taking XOAUTH2 tokens the stand-in vouches for, and the test as the browser.
#include "identity_provider.hpp"
#include "sidecar/auth/oauth.hpp"
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/mail/imap_service.hpp"
#include "sidecar/routes/app.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

namespace {

using json = nlohmann::json;
using sidecar::testing::IdentityProvider;
using sidecar::testing::MailServers;
namespace fs = std::filesystem;

// The address that sign-ins end with unless a test calls set_user(); its mailbox holds the three
// seeded messages that the tests count. Bob receives what is sent and serves as the second user.
constexpr const char* kOlive = "olive@example.org";
constexpr const char* kBob = "bob@example.org";

// Builds a whole message with CRLF line ends. The subject doubles as the Message-ID ("First" gives
// <First@x>), so subjects must differ and hold no spaces if the ids are to stay distinct and well
// formed.
std::string note(const std::string& subject) {
    return "From: Sender <sender@example.net>\r\nTo: olive@example.org\r\nSubject: " + subject +
           "\r\nDate: Mon, 2 Nov 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
           "@x>\r\n\r\nbody\r\n";
}

struct Reply {
    // Stays 0 when no answer came at all, so a lost connection fails the status checks instead of
    // passing for an HTTP answer.
    int status = 0;
    std::string body;
    std::string cookie; // name=value of a Set-Cookie, if any
    // Parses with exceptions off: a body that is not JSON gives a discarded value.
    json j() const { return json::parse(body, nullptr, false); }
};

Reply reply(const httplib::Result& r) {
    if (!r)
        return {};
    // An absent header reads as an empty string, and find() then gives npos, so the cookie is
    // empty too. With "a=b; Path=/" the cut at the first semicolon leaves "a=b", ready to be sent
    // back in a Cookie header.
    auto c = r->get_header_value("Set-Cookie");
    return {r->status, r->body, c.substr(0, c.find(';'))};
}

// "http://127.0.0.1:1234/a?b" -> port 1234, "/a?b".
std::pair<int, std::string> split_url(const std::string& url) {
    const std::string head = "http://127.0.0.1:";
    EXPECT_EQ(url.rfind(head, 0), 0u) << url;
    auto slash = url.find('/', head.size());
    return {std::stoi(url.substr(head.size(), slash - head.size())), url.substr(slash)};
}

// Counts new and cur together, because a reader moves messages from the one to the other, and the
// total must not change when that happens. A mailbox without these directories counts as 0.
std::size_t delivered(const fs::path& maildir) {
    std::size_t n = 0;
    for (const char* sub : {"new", "cur"})
        if (fs::exists(maildir / sub))
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(maildir / sub))
                ++n;
    return n;
}

class OAuthSignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here still runs TearDown(), with app_ null and dir_ empty; both are checked for
        // there.
        if (!MailServers::available() || !MailServers::submission_available())
            GTEST_SKIP() << "dovecot, dovecot-submissiond or msmtp-mta is not installed";
        // Dovecot asks this address whether an access token is good, which ties the mail servers
        // to the tokens that idp_ hands out and revokes. It is set, like the users and the mail,
        // before the servers start.
        servers_.set_oauth2_introspection(idp_.base() + "/introspect");
        servers_.add_user(kOlive, "not-used-by-oauth");
        servers_.add_user(kBob, "bob-secret");
        for (const char* s : {"First", "Second", "Third"})
            servers_.seed(kOlive, "", note(s));
        ASSERT_TRUE(servers_.start());
        // The process id and the test's name keep test processes that run side by side out of each
        // other's data. What an earlier process with the same id may have left is removed before
        // use.
        dir_ = fs::temp_directory_path() /
               ("corvella-oauth-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // A fatal assertion in there leaves only start_backend(). As this is the last step,
        // nothing more runs on a half-built fixture, and the test body is skipped.
        start_backend();
    }

    void TearDown() override {
        // The back end goes first, since it works in dir_. The removal takes an error code so that
        // a leftover file cannot throw out of the clean-up.
        stop_backend();
        std::error_code ec;
        if (!dir_.empty())
            fs::remove_all(dir_, ec);
    }

    // Points both providers at the one identity provider and the one pair of mail servers, with
    // names such as CORVELLA_GOOGLE_TOKEN_URL. It is read on each start of the back end, and needs
    // servers_ to be running for the ports.
    std::map<std::string, std::string> env() const {
        // Without this switch, plain http addresses on loopback are refused for the provider, and
        // the certificate of a loopback mail server has to be a trusted one.
        std::map<std::string, std::string> e = {{"CORVELLA_OAUTH_LOOPBACK_TEST_SERVERS", "1"}};
        for (std::string p : {"CORVELLA_GOOGLE_", "CORVELLA_MICROSOFT_"}) {
            e[p + "CLIENT_ID"] = idp_.client_id;
            e[p + "CLIENT_SECRET"] = idp_.client_secret;
            e[p + "AUTH_URL"] = idp_.base() + "/authorize";
            e[p + "TOKEN_URL"] = idp_.base() + "/token";
            e[p + "USERINFO_URL"] = idp_.base() + "/userinfo";
            e[p + "IMAP_HOST"] = "127.0.0.1";
            e[p + "IMAP_PORT"] = std::to_string(servers_.imaps_port());
            e[p + "SMTP_HOST"] = "127.0.0.1";
            e[p + "SMTP_PORT"] = std::to_string(servers_.submission_port());
        }
        return e;
    }

    void start_backend() {
        sidecar::http::Settings hs;
        // The system picks a free port, so the real number is known only after bind() and is read
        // from app_->port().
        hs.port = 0;
        sidecar::routes::AppSettings as;
        as.data_dir = dir_;
        const auto vars = env();
        // Stands in for the process environment: a name that is not in the map reads as an empty
        // string, the same as an unset variable.
        as.oauth = sidecar::auth::oauth_settings_from([&](const char* name) {
            auto it = vars.find(name);
            return it == vars.end() ? std::string() : it->second;
        });
        if (no_client_id_) {
            // Not through the environment: an empty value there leaves the build's default.
            as.oauth.google.client_id.clear();
            as.oauth.microsoft.client_id.clear();
        }
        if (plain_http_elsewhere_)
            as.oauth.google.auth_url = "http://accounts.example.com/authorize";
        // Time as the sign-in code sees it: the real steady clock plus skew_ seconds. Tests move
        // skew_ to pass a deadline without waiting. The lambda keeps a pointer to the fixture,
        // which outlives the back end.
        as.oauth.clock = [this] {
            return std::chrono::steady_clock::now() + std::chrono::seconds(skew_.load());
        };
        // The cache file lies in dir_, so a restart within a test finds the same one. The factory
        // below takes the path by value because it is called after this function has returned.
        auto cache = dir_ / "mail-cache.sqlite3";
        auto made =
            sidecar::routes::App::create(hs, as, [cache](const sidecar::mail::AccountConfig& a) {
                return sidecar::mail::make_imap_service(a, cache);
            });
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE((*made)->bind());
        // app_ has to be set before the thread starts, because the thread reaches the back end
        // through it. bind() has run by then, so the port is settled for the client made below.
        app_ = std::move(*made);
        serving_ = std::thread([this] { app_->serve(); });
        cli_ = std::make_unique<httplib::Client>("127.0.0.1", app_->port());
        cli_->set_read_timeout(60, 0);
    }

    // Also the first half of a restart: dir_, the identity provider and the mail servers stay as
    // they are, so a following start_backend() finds the stored accounts. Does nothing when no
    // back end is running, as after a skipped set-up.
    void stop_backend() {
        if (!app_)
            return;
        get("/api/sidecar-id"); // a stop asked before the server listens would be lost
        cli_.reset();           // its kept-alive connection would hold the stop back
        app_->stop();
        // The thread still runs inside the app until serve() returns, so it is joined before the
        // app is destroyed.
        serving_.join();
        app_.reset();
    }

    Reply post(const std::string& path, const json& body, const httplib::Headers& h = {}) {
        return reply(cli_->Post(path.c_str(), h, body.dump(), "application/json"));
    }
    // The client keeps no cookies between calls. A test that needs the device cookie or a session
    // passes it in h.
    Reply get(const std::string& path, const httplib::Headers& h = {}) {
        return reply(cli_->Get(path.c_str(), h));
    }

    // The system browser: opens the address, follows the provider's redirect to our callback.
    struct Browsed {
        std::string callback_url;
        Reply page;
    };
    // Plays both hops of the browser and returns the callback address as well, so a test can open
    // it a second time. If the provider does not redirect, the test is marked failed and the
    // result is empty, with page status 0.
    Browsed browse(const std::string& auth_url) {
        auto [port, path] = split_url(auth_url);
        httplib::Client idp("127.0.0.1", port);
        // The address is percent-encoded already and has to go out just as the back end wrote it.
        idp.set_url_encode(false);
        // The client does not follow redirects by itself, which leaves the 302 and its Location to
        // be read here.
        auto r = idp.Get(path.c_str());
        Browsed b;
        if (!r || r->status != 302) {
            ADD_FAILURE() << "the provider did not redirect: " << (r ? r->body : "no answer");
            return b;
        }
        b.callback_url = r->get_header_value("Location");
        b.page = open_callback(b.callback_url);
        return b;
    }
    // Each call is a new client with no cookie and no bearer, as the system browser shares nothing
    // with the app. The state in the address is all that ties the visit to a sign-in. Also used
    // alone for a replayed or made-up callback.
    Reply open_callback(const std::string& url) {
        auto [port, path] = split_url(url);
        EXPECT_EQ(port, app_->port());
        httplib::Client browser("127.0.0.1", port);
        browser.set_url_encode(false);
        browser.set_read_timeout(60, 0);
        return reply(browser.Get(path.c_str(), {{"User-Agent", "a browser"}}));
    }

    // Begins a sign-in as the app does. The auth_url goes to the browser and the pending_token
    // stays with the app, which polls with it for the outcome.
    json start(const std::string& provider) {
        auto r = post("/api/sidecar/auth/login", {{"provider", provider}});
        EXPECT_EQ(r.status, 200) << r.body;
        auto j = r.j();
        EXPECT_EQ(j["success"], true);
        EXPECT_TRUE(j["auth_url"].is_string() && j["pending_token"].is_string()) << r.body;
        return j;
    }

    // The whole road in one call. A single poll is enough because the callback page is answered
    // only after the code exchange has ended.
    json signed_in(const std::string& provider = "gmail") {
        auto s = start(provider);
        auto b = browse(s["auth_url"]);
        EXPECT_EQ(b.page.status, 200) << b.page.body;
        auto r = get("/api/sidecar/auth/poll/" + s["pending_token"].get<std::string>());
        EXPECT_EQ(r.status, 200) << r.body;
        // The device cookie comes with the poll's answer to the app, not with the page the browser
        // gets.
        cookie_ = r.cookie;
        return r.j();
    }

    static httplib::Headers bearer(const json& session) {
        return {{"Authorization", "Bearer " + session["token"].get<std::string>()}};
    }

    // Declared before the back end's members, so it is destroyed after them.
    IdentityProvider idp_;
    MailServers servers_;
    fs::path dir_;
    // Seconds added to the sign-in clock. Atomic because the back end's threads read it while the
    // test, or a hook on another thread, writes it.
    std::atomic<long long> skew_{0};
    // Read by start_backend() alone: a change takes effect at the next restart.
    bool no_client_id_ = false, plain_http_elsewhere_ = false;
    std::string cookie_; // the device cookie the finished sign-in set
    std::unique_ptr<sidecar::routes::App> app_;
    // Has to be joined before the fixture is destroyed, since a joinable std::thread ends the
    // process in its destructor. stop_backend() does it.
    std::thread serving_;
    std::unique_ptr<httplib::Client> cli_;
};

TEST_F(OAuthSignIn, BrowserRoadGivesASessionThatReadsAndSendsOverXoauth2) {
    struct Case {
        const char* login_provider;
        bool id_token; // off: the address comes from user-info
        const char* session_provider;
        const char* route;
    };
    // The name used to log in is not always the one in the session: "outlook" becomes
    // "outlook_graph", with its mail under /api/graph. The two rows also cover both sources of the
    // user's address.
    const Case cases[] = {{"gmail", true, "gmail", "/api/gmail"},
                          {"outlook", false, "outlook_graph", "/api/graph"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login_provider);
        idp_.set_id_token(c.id_token);
        auto s = start(c.login_provider);
        const std::string pending = s["pending_token"];
        // Each character of this alphabet carries 6 bits, so 22 of them give 132, while 21 would
        // give only 126.
        EXPECT_GE(pending.size(), 22u); // at least 128 bits
        EXPECT_EQ(pending.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        const std::string url = s["auth_url"];
        EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos) << url;
        // The redirect carries the port the system picked, so it has to be made at run time from
        // the bound port.
        EXPECT_NE(url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(app_->port()) +
                           "%2Fapi%2Fsidecar%2Fauth%2Fcallback"),
                  std::string::npos)
            << url;

        auto waiting = get("/api/sidecar/auth/poll/" + pending);
        EXPECT_EQ(waiting.status, 200);
        // A sign-in that still waits is a 200 that says so; 404 is kept for tokens that are
        // unknown or over.
        EXPECT_EQ(waiting.j()["authenticated"], false);

        ::testing::internal::CaptureStdout();
        // The back end runs in this process, so what it logs during the callback lands in the
        // captured output and can be searched for secrets.
        auto b = browse(url);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(b.page.status, 200) << b.page.body;
        EXPECT_NE(b.page.body.find("return to Corvella"), std::string::npos) << b.page.body;
        const std::string code = sidecar::testing::parse_query(
            b.callback_url.substr(b.callback_url.find('?') + 1))["code"];
        // An empty code would be found at position 0 of every text, so the searches below mean
        // something only with a real one.
        ASSERT_FALSE(code.empty());
        EXPECT_EQ(log.find(code), std::string::npos) << log;
        EXPECT_EQ(log.find("state="), std::string::npos) << log;
        EXPECT_EQ(b.page.body.find(code), std::string::npos);
        EXPECT_EQ(b.page.body.find(pending), std::string::npos);

        auto done = get("/api/sidecar/auth/poll/" + pending);
        ASSERT_EQ(done.status, 200) << done.body;
        auto session = done.j();
        EXPECT_EQ(session["authenticated"], true);
        EXPECT_EQ(session["user_email"], kOlive);
        EXPECT_EQ(session["provider"], c.session_provider);
        EXPECT_TRUE(session["token"].is_string() && session["session_id"].is_string());
        EXPECT_EQ(session["mailbox"]["messages"].size(), 3u) << done.body;
        EXPECT_TRUE(idp_.refusals().empty()) << idp_.refusals().front();

        // The state is spent; the pending token answers again for a while, as the first
        // answer may have been lost on its way, and then no more.
        EXPECT_EQ(open_callback(b.callback_url).status, 400);
        auto again = get("/api/sidecar/auth/poll/" + pending);
        ASSERT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(again.j()["session_id"], session["session_id"]);
        session = again.j(); // the token it hands out replaces the first one
        // One second past the time a finished sign-in is kept. The clock is put back below, so
        // that the mail requests and the next case run at real time.
        skew_ = skew_ + sidecar::auth::PendingSignIns::kDoneKept.count() + 1;
        EXPECT_EQ(get("/api/sidecar/auth/poll/" + pending).status, 404);
        skew_ = 0;

        auto inbox = get(std::string(c.route) + "/inbox", bearer(session));
        ASSERT_EQ(inbox.status, 200) << inbox.body;
        EXPECT_EQ(inbox.j()["messages"].size(), 3u);

        const fs::path bob = servers_.root() / "mail" / kBob / "Maildir";
        // Bob's mailbox keeps the first case's message during the second, so the check is on the
        // growth by one, not on a fixed count.
        const auto before = delivered(bob);
        auto sent =
            post(std::string(c.route) + "/send",
                 {{"to", kBob}, {"subject", "Over XOAUTH2"}, {"body", "hello"}}, bearer(session));
        ASSERT_EQ(sent.status, 200) << sent.body;
        EXPECT_EQ(delivered(bob), before + 1);
    }
}

TEST_F(OAuthSignIn, AStrangerStateChangesNothingAndARefusalIsA401) {
    // A made-up state: an error page, and the sign-in still waits for its own callback.
    auto s = start("gmail");
    const std::string pending = s["pending_token"];
    auto forged = open_callback("http://127.0.0.1:" + std::to_string(app_->port()) +
                                "/api/sidecar/auth/callback?code=made-up&state=made-up-state");
    EXPECT_EQ(forged.status, 400);
    EXPECT_NE(forged.body.find("Corvella"), std::string::npos);
    // An unknown state is turned away before its code is sent to the provider.
    EXPECT_EQ(idp_.code_grants(), 0);
    EXPECT_EQ(get("/api/sidecar/auth/poll/" + pending).j()["authenticated"], false);
    EXPECT_EQ(get("/api/sidecar/auth/poll/never-issued-token").status, 404);

    struct Case {
        const char* name;
        bool refuse_consent, refuse_exchange;
    };
    const Case cases[] = {{"consent refused", true, false},
                          {"code refused at the exchange", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both switches are set in each round, so the second case also turns the first one's
        // refusal off.
        idp_.refuse_consent(c.refuse_consent);
        idp_.refuse_code_exchange(c.refuse_exchange);
        auto t = start("gmail");
        auto b = browse(t["auth_url"]);
        // The browser gets a normal page even when the sign-in failed. The failure itself reaches
        // the app through the poll, as a 401 with a detail.
        EXPECT_EQ(b.page.status, 200);
        EXPECT_NE(b.page.body.find("return to Corvella"), std::string::npos) << b.page.body;
        auto r = get("/api/sidecar/auth/poll/" + t["pending_token"].get<std::string>());
        EXPECT_EQ(r.status, 401) << r.body;
        EXPECT_TRUE(r.j()["detail"].is_string());
        // A failure is told once and then forgotten, unlike a success, which can be fetched again
        // for a while.
        EXPECT_EQ(get("/api/sidecar/auth/poll/" + t["pending_token"].get<std::string>()).status,
                  404);
    }
}

TEST_F(OAuthSignIn, APendingSignInEndsAfterFiveMinutes) {
    auto s = start("gmail");
    // The limit is 300 seconds; the two values stand one second on either side of it. The real
    // clock runs on underneath, so an exact 300 would already be past.
    skew_ = 299;
    EXPECT_EQ(get("/api/sidecar/auth/poll/" + s["pending_token"].get<std::string>()).status, 200);
    skew_ = 301;
    EXPECT_EQ(get("/api/sidecar/auth/poll/" + s["pending_token"].get<std::string>()).status, 404);
    // The browser coming back late is turned away, and nothing is exchanged.
    EXPECT_EQ(browse(s["auth_url"]).page.status, 400);
    EXPECT_EQ(idp_.code_grants(), 0);
}

TEST_F(OAuthSignIn, ASignInEndedBeforeItsExchangeFinishedAddsNoInbox) {
    struct Case {
        const char* name;
        // Runs inside the provider's token endpoint, while the back end is waiting for the answer
        // to its code exchange.
        std::function<void(const std::string& pending)> meanwhile;
    };
    const Case cases[] = {
        {"expired", [this](const std::string&) { skew_ = 301; }},
        {"closed in the app",
         [this](const std::string& pending) {
             // The test thread is inside browse() at this moment, so the hook runs on another
             // thread and uses a client of its own instead of cli_.
             httplib::Client app("127.0.0.1", app_->port());
             auto r = app.Delete(("/api/sidecar/auth/poll/" + pending).c_str());
             EXPECT_TRUE(r && r->status == 200);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        skew_ = 0;
        auto s = start("gmail");
        const std::string pending = s["pending_token"];
        // The hook holds references to this round's variables. browse() returns only after the
        // exchange, and the hook is cleared right after it, before they go out of scope.
        idp_.during_code_exchange([&] { c.meanwhile(pending); });
        auto b = browse(s["auth_url"]);
        idp_.during_code_exchange(nullptr);
        EXPECT_EQ(b.page.status, 200);
        EXPECT_NE(b.page.body.find("no inbox was added"), std::string::npos) << b.page.body;
        EXPECT_EQ(get("/api/sidecar/auth/poll/" + pending).status, 404);
    }
    // The only inbox is the one signed in afterwards.
    skew_ = 0;
    // Olive was the user in both ended sign-ins. With Bob signing in now, an inbox wrongly kept
    // from them would show up as a second entry.
    idp_.set_user(kBob);
    auto session = signed_in();
    auto accounts = get("/api/sidecar/auth/accounts", bearer(session)).j();
    ASSERT_EQ(accounts["accounts"].size(), 1u) << accounts.dump();
    EXPECT_EQ(accounts["accounts"][0]["user_email"], kBob);
}

TEST_F(OAuthSignIn, TheProvidersNameForTheUserGoesOutInFrom) {
    for (bool id_token : {true, false}) {
        SCOPED_TRACE(id_token ? "from the ID token" : "from user-info");
        idp_.set_id_token(id_token);
        // The second name has a full stop, which a mail header allows in a display name only
        // inside quotes. That is why the From line expected below is quoted for one name and bare
        // for the other.
        idp_.set_name(id_token ? "Olive Oyl" : "Olive Q. Oyl");
        auto session = signed_in();
        // Bob's mailbox holds both rounds' messages in no fixed order; the distinct subject picks
        // out the right one.
        const std::string subject = id_token ? "Named by the token" : "Named by user-info";
        auto sent = post("/api/gmail/send", {{"to", kBob}, {"subject", subject}, {"body", "hi"}},
                         bearer(session));
        ASSERT_EQ(sent.status, 200) << sent.body;
        std::string from;
        const fs::path bob = servers_.root() / "mail" / kBob / "Maildir";
        for (const char* sub : {"new", "cur"})
            for (const auto& e : fs::directory_iterator(bob / sub)) {
                std::ifstream in(e.path(), std::ios::binary);
                std::string raw((std::istreambuf_iterator<char>(in)), {});
                if (raw.find("Subject: " + subject) == std::string::npos)
                    continue;
                // Skips the 6 characters of "From: " and takes the rest of the line, up to the CR
                // or LF.
                const auto at = raw.find("From: ") + 6;
                from = raw.substr(at, raw.find_first_of("\r\n", at) - at);
            }
        EXPECT_EQ(from, std::string(id_token ? "Olive Oyl" : "\"Olive Q. Oyl\"") + " <" + kOlive + ">");
    }
}

TEST_F(OAuthSignIn, AccessTokenIsRenewedBeforeItExpiresAndOnceWhenTheServerRefusesIt) {
    idp_.set_access_lifetime(600);
    auto session = signed_in();
    // The session's own token, not the provider's. It stays the same through the renewals below,
    // which happen behind it.
    const auto h = bearer(session);
    EXPECT_EQ(idp_.refresh_grants(), 0);
    EXPECT_EQ(get("/api/gmail/inbox", h).status, 200);
    EXPECT_EQ(idp_.refresh_grants(), 0);

    // The token lives 600 seconds, so 10 are left. It would still be accepted, which shows that
    // the renewal goes by the clock and not by a refusal.
    skew_ = 590; // within the last minute of the token's life
    auto listed = get("/api/gmail/inbox", h);
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(idp_.refresh_grants(), 1);

    // Revoked early: the next sign-in to the server fails, is renewed once, and goes through.
    idp_.revoke_access_tokens();
    // Ends Olive's open connections, so that the listing has to sign in again and meets the
    // refusal.
    servers_.kick(kOlive);
    listed = get("/api/gmail/inbox", h);
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.j()["messages"].size(), 3u);
    EXPECT_EQ(idp_.refresh_grants(), 2);
    idp_.revoke_access_tokens();
    auto sent =
        post("/api/gmail/send", {{"to", kBob}, {"subject", "After renewal"}, {"body", "x"}}, h);
    EXPECT_EQ(sent.status, 200) << sent.body;
    // The exact count matters: one refusal leads to one renewal, with no repeated tries.
    EXPECT_EQ(idp_.refresh_grants(), 3);
}

TEST_F(OAuthSignIn, TheAccountComesBackAfterARestartWithItsRefreshTokenSealed) {
    auto session = signed_in();
    // Exactly one token has been issued, so the one searched for below is the one the back end
    // stores.
    ASSERT_EQ(idp_.refresh_tokens().size(), 1u);
    const std::string refresh_token = idp_.refresh_tokens().front();
    stop_backend();
    // Every file in the data directory is searched, the mail cache included, after the back end
    // has stopped and is no longer writing.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(ss.str().find(refresh_token), std::string::npos) << e.path();
    }
    start_backend();
    // The device cookie brings the session back, and its mail is read with a renewed token.
    ASSERT_FALSE(cookie_.empty());
    // No bearer goes with this request; the cookie alone identifies the device. The answer holds a
    // session token for the requests that follow.
    auto restored = post("/api/sidecar/auth/restore", json::object(), {{"Cookie", cookie_}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.j()["provider"], "gmail");
    EXPECT_EQ(restored.j()["user_email"], kOlive);
    session = restored.j();
    auto inbox = get("/api/gmail/inbox", bearer(session));
    ASSERT_EQ(inbox.status, 200) << inbox.body;
    EXPECT_EQ(inbox.j()["messages"].size(), 3u);
    // One renewal serves both the restore and the listing.
    EXPECT_EQ(idp_.refresh_grants(), 1);
    auto accounts = get("/api/sidecar/auth/accounts", bearer(session)).j();
    ASSERT_EQ(accounts["accounts"].size(), 1u);
    EXPECT_EQ(accounts["accounts"][0]["provider"], "gmail");
    EXPECT_EQ(accounts["accounts"][0]["user_email"], kOlive);
}

TEST_F(OAuthSignIn, WithoutAClientIdTheLoginSaysSo) {
    auto features = get("/api/features").j();
    EXPECT_EQ(features["gmail_oauth_configured"], true);
    EXPECT_EQ(features["outlook_oauth_configured"], true);

    no_client_id_ = true;
    stop_backend();
    start_backend();
    // The details are compared whole, so a change of wording in the back end has to be made here
    // too.
    const std::pair<const char*, const char*> cases[] = {
        {"gmail", "Google sign-in is not set up in this build of Corvella. Sign in with an app "
                  "password under Other instead."},
        {"outlook", "Microsoft sign-in is not set up in this build of Corvella. Sign in with an "
                    "app password under Other instead."},
    };
    for (const auto& [provider, detail] : cases) {
        auto r = post("/api/sidecar/auth/login", {{"provider", provider}});
        EXPECT_EQ(r.status, 400) << provider;
        EXPECT_EQ(r.j()["detail"], detail);
    }
    features = get("/api/features").j();
    EXPECT_EQ(features["gmail_oauth_configured"], false);
    EXPECT_EQ(features["outlook_oauth_configured"], false);
    // The provider must also be gone from the list the app offers, not just be flagged as not
    // configured.
    EXPECT_EQ(std::ranges::count(features["supported_providers"], json("gmail")), 0);

    // A sign-in page off loopback in plain http is not offered either.
    no_client_id_ = false;
    // The test switch allows plain http on loopback only, so this address is refused even here.
    // The client id is back, yet the answer is the same as without one.
    plain_http_elsewhere_ = true;
    stop_backend();
    start_backend();
    EXPECT_EQ(post("/api/sidecar/auth/login", {{"provider", "gmail"}}).j()["detail"],
              cases[0].second);
}

} // namespace
