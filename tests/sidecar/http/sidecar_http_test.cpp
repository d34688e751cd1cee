// The back end's HTTP surface against an in-memory mail engine, over real loopback HTTP.
#include "sidecar/routes/app.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

namespace {

using json = nlohmann::json;
namespace mail = sidecar::mail;

// The fake engine accepts any password for this host. A sign-in that got as far as the engine
// would therefore succeed, so tests using it show that the refusal came earlier.
constexpr const char* kAttackerHost = "imap.attacker.example";

// What the fake engine saw and holds, shared across the services the factory makes.
struct FakeWorld {
    // Requests are handled on the server's threads, so the factory and the service methods that
    // touch these containers take this lock. It also guards the two slow_ flags and goes with
    // slow_cv.
    std::mutex mu;
    std::map<std::string, std::string> passwords; // email → accepted password
    std::vector<mail::AccountConfig> made;        // every config the factory got
    // Pairs of account address and request, in order of arrival, so a test can match entry n with
    // its n-th listing. Sign-in lists the mailbox as well and adds an entry.
    std::vector<std::pair<std::string, mail::ListRequest>> lists;
    std::vector<std::tuple<std::string, std::string, mail::MessageAction, std::optional<std::string>>> actions;
    std::vector<std::pair<std::string, std::string>> removed;
    std::vector<std::pair<std::string, mail::OutgoingMessage>> sent, drafts;
    // Making the engine of this address waits until `slow_released` (a cache on a slow disk).
    std::string slow_engine_for;
    // A handshake in two directions over one condition variable: the factory sets the first flag
    // when it starts waiting, the test sets the second to let it go on.
    bool slow_entered = false, slow_released = false;
    std::condition_variable slow_cv;
};

// An engine with canned answers. It keeps its own copy of the account's settings but only a
// reference to the shared world, which must outlive it. What it records is mostly tagged with the
// account's address, so tests can tell whose request arrived.
class FakeService : public mail::MailService {
  public:
    FakeService(FakeWorld& w, mail::AccountConfig c) : w_(w), c_(std::move(c)) {}
    mail::MailResult<void> verify() override {
        std::lock_guard l(w_.mu);
        if (c_.imap.host == kAttackerHost) return {}; // a server of someone else's takes any password
        // An address missing from the table gets an empty entry from operator[], so a non-empty
        // password for it is refused like a wrong one.
        if (w_.passwords[c_.email] != c_.password)
            return std::unexpected(mail::MailError{mail::MailError::Kind::BadCredentials,
                                                   "The server did not accept this address and password."});
        return {};
    }
    // The order counts: the label test reads the second entry and expects its id, name and two
    // zero counts to come through unchanged.
    mail::MailResult<std::vector<mail::FolderInfo>> folders() override {
        return std::vector<mail::FolderInfo>{{"inbox", "Inbox", 3, 1}, {"work", "Work", 0, 0}};
    }
    // Serves a mailbox of three messages, m0 to m2, and uses the start index as page token. With a
    // page size of 2 the first call gives m0, m1 and the token 2; the second starts at 2, gives m2
    // and no token. The subject names account and folder, so replies show where they came from.
    mail::MailResult<mail::MessagePage> list(const mail::ListRequest& r) override {
        std::lock_guard l(w_.mu);
        w_.lists.emplace_back(c_.email, r);
        mail::MessagePage p;
        // std::stoi throws on text that is not a number, so tests should pass on only the tokens
        // that this method produced.
        const int start = r.page_token ? std::stoi(*r.page_token) : 0;
        for (int i = start; i < std::min(start + r.max_results, 3); ++i)
            p.messages.push_back({{"id", "m" + std::to_string(i)}, {"subject", c_.email + " " + r.folder}, {"is_preview", true}});
        if (start + r.max_results < 3) p.next_page_token = std::to_string(start + r.max_results);
        p.result_size_estimate = 3;
        return p;
    }
    // Only m1 exists. The folder is echoed in the reply, which lets a test see that the route
    // handed it through.
    mail::MailResult<json> message(const std::string& id, const std::optional<std::string>& folder) override {
        if (id != "m1") return std::unexpected(mail::MailError{mail::MailError::Kind::NotFound, "No such message here."});
        return json{{"id", id}, {"body_text", "hello"}, {"mailbox_source_folder", folder.value_or("")}};
    }
    mail::MailResult<void> act(const std::string& id, mail::MessageAction a, const std::optional<std::string>& f) override {
        std::lock_guard l(w_.mu);
        // The error returns before anything is recorded, so the list holds just the actions that
        // succeeded.
        if (id == "gone") return std::unexpected(mail::MailError{mail::MailError::Kind::NotFound, "gone"});
        w_.actions.emplace_back(c_.email, id, a, f);
        return {};
    }
    mail::MailResult<void> remove(const std::string& id, const std::optional<std::string>& f) override {
        std::lock_guard l(w_.mu);
        w_.removed.emplace_back(id, f.value_or(""));
        return {};
    }
    mail::MailResult<std::string> attachment(const std::string& id, const std::string& att, std::optional<int> index,
                                             const std::optional<std::string>& folder) override {
        if (id != "m1") return std::unexpected(mail::MailError{mail::MailError::Kind::NotFound, "no"});
        // The explicit length of 8 keeps the NUL byte inside the string; without it the text would
        // end after the fifth character. The arguments follow, divided by bars, with -1 for a
        // missing index.
        return std::string("bytes\0\xff|", 8) + att + "|" + std::to_string(index.value_or(-1)) + "|" + folder.value_or("");
    }
    mail::MailResult<void> send(const mail::OutgoingMessage& m) override {
        std::lock_guard l(w_.mu);
        w_.sent.emplace_back(c_.email, m);
        return {};
    }
    mail::MailResult<std::string> save_draft(const mail::OutgoingMessage& m) override {
        std::lock_guard l(w_.mu);
        w_.drafts.emplace_back(c_.email, m);
        // The id comes from the number of drafts saved so far, so the first is draft-1. A replaced
        // draft is not taken out, and the count keeps growing.
        return "draft-" + std::to_string(w_.drafts.size());
    }
    mail::MailResult<json> profile() override { return json{{"emailAddress", c_.email}, {"messagesTotal", 3}}; }

  private:
    FakeWorld& w_;
    mail::AccountConfig c_;
};

// An unusual string, so that finding it in a database file or a reply can hardly be a coincidence.
constexpr const char* kSecret = "S3cret-Pa55word-xyzzy";

// Gives every test a back end of its own on real loopback HTTP, with a data folder named after the
// test. The folder and the fake world outlive halt(), so halt() followed by start() acts as a
// restart in which the back end keeps only what it wrote to disk.
class SidecarHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("sidecar-http-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // The accepted passwords are set before the first start and belong to the world, not the
        // app, so they still hold after a restart.
        world_.passwords["ann@example.com"] = kSecret;
        world_.passwords["bob@example.org"] = "bob-pass";
        start();
    }
    void TearDown() override {
        // The back end has to be down, with its database closed, before the folder under it is
        // deleted.
        halt();
        std::filesystem::remove_all(dir_);
    }
    // Can be called again after halt(). The port may differ each time, so the client is rebuilt
    // too and tests must not keep a URL or port across a restart.
    void start() {
        sidecar::http::Settings hs;
        hs.port = 0;
        sidecar::routes::AppSettings as;
        as.allow_untrusted_loopback = true; // the test servers' own certificates
        as.data_dir = dir_;
        as.autoconfig_base_url
            .clear(); // the ISP database has its own test; no outside traffic here
        auto app = sidecar::routes::App::create(hs, as, [this](const mail::AccountConfig& c) {
            std::unique_lock l(world_.mu);
            // Only the address named by the slow test is held here; with the field empty, as in
            // the other tests, no account waits. wait_for gives up the lock while waiting, so the
            // factory and the engines of other accounts can go on.
            if (c.email == world_.slow_engine_for) {
                world_.slow_entered = true;
                world_.slow_cv.notify_all();
                // Bounded, so a stalled test still ends.
                world_.slow_cv.wait_for(l, std::chrono::seconds(30), [this] { return world_.slow_released; });
            }
            // Recorded as soon as the engine is made, before it is asked to verify anything. An
            // empty list therefore means that no server would have been contacted.
            world_.made.push_back(c);
            return std::make_unique<FakeService>(world_, c);
        });
        ASSERT_TRUE(app.has_value()) << app.error();
        app_ = std::move(*app);
        ASSERT_TRUE(app_->bind());
        thread_ = std::thread([this] { app_->serve(); });
        cli_ = std::make_unique<httplib::Client>("127.0.0.1", app_->port());
        cli_->set_read_timeout(60, 0);
    }
    // Does nothing when the app is already down, so TearDown can follow a test that halted it. The
    // order matters: stop() ends serve(), join() waits for that, and only then may the app the
    // thread was using be destroyed.
    void halt() {
        if (!app_) return;
        app_->stop();
        thread_.join();
        app_.reset();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(app_->port()); }

    static httplib::Headers auth(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

    httplib::Result post(const std::string& path, const json& body, const httplib::Headers& h = {}) {
        return cli_->Post(path.c_str(), h, body.dump(), "application/json");
    }
    // Signs in and returns the parsed reply with the HTTP status added as _status. What the caller
    // puts in extra wins over the defaults for provider and IMAP server, while address and
    // password are always set from the arguments.
    json login(const std::string& email, const std::string& password, json extra = json::object()) {
        extra["email"] = email;
        extra["password"] = password;
        if (!extra.contains("provider")) extra["provider"] = "other";
        if (extra["provider"] == "other" && !extra.contains("imap_server")) extra["imap_server"] = "imap.example.com";
        auto r = post("/api/sidecar/auth/login", extra);
        EXPECT_TRUE(r);
        if (!r) return {};
        // Overwritten by every sign-in, failed ones included, so a test that needs a cookie later
        // copies it before the next call.
        last_cookie_ = r->get_header_value("Set-Cookie");
        auto j = json::parse(r->body, nullptr, false);
        j["_status"] = r->status;
        return j;
    }
    // Parses without exceptions: no reply gives null and a body that is not JSON gives a discarded
    // value, so the checks fail instead of throwing.
    static json body(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); }
    // The IMAP and SMTP hosts of the token's account, as a fresh back end reads them from its store.
    std::pair<std::string, std::string> stored_servers(const std::string& token) {
        // The restart drops the engines held in memory, so the next inbox request has to make one
        // from the stored settings. The list is cleared first, which leaves that engine as its
        // last entry. Callers should know that this restarts the back end.
        halt();
        start();
        world_.made.clear();
        EXPECT_EQ(cli_->Get("/api/imap/inbox", auth(token))->status, 200);
        if (world_.made.empty()) return {};
        return {world_.made.back().imap.host, world_.made.back().smtp.host};
    }

    std::filesystem::path dir_;
    // Declared before app_, and so destroyed after it, because the services inside the app refer
    // to it.
    FakeWorld world_;
    std::unique_ptr<sidecar::routes::App> app_;
    std::thread thread_;
    std::unique_ptr<httplib::Client> cli_;
    // The whole Set-Cookie header with its attributes; cut it at the first semicolon before
    // sending it back.
    std::string last_cookie_;
};

// Checks what a caller can use to recognise the back end: the identity route, and a service header
// that has to be there on an unknown route's 404 as well.
TEST_F(SidecarHttp, IdentityAndServiceHeaderOnEveryReply) {
    auto r = cli_->Get("/api/sidecar-id");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("x-corvella-service"), "sidecar");
    auto j = body(r);
    EXPECT_EQ(j["service"], "corvella-sidecar");
    EXPECT_EQ(j["packaged"], true);
    EXPECT_EQ(j["marker"], "2026-03-28-prod-bootstrap-fix-v2");
    EXPECT_EQ(j["runtime_env"], "production");
    // The settings asked for port 0, so the reply must give the port that was really bound.
    EXPECT_EQ(j["port"], app_->port());
    EXPECT_EQ(j["admin_backend_url"].get<std::string>().rfind("https://", 0), 0u);

    auto missing = cli_->Get("/api/no/such/route");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // Compares the whole body, so an extra field would fail. Errors are JSON with a detail here
    // too and not an HTML page.
    EXPECT_EQ(body(missing), json({{"detail", "Not Found"}}));
    EXPECT_EQ(missing->get_header_value("x-corvella-service"), "sidecar");

    auto f = body(cli_->Get("/api/features"));
    EXPECT_EQ(f["imap_integration"], true);
    EXPECT_TRUE(f["supported_providers"].is_array());
}

TEST_F(SidecarHttp, OnlyOwnHostNamesAreServed) {
    const std::string port = std::to_string(app_->port());
    // The name and the port must both match. The name is compared without regard to case, a wrong
    // or missing port is refused, and a name that merely begins with localhost must not pass, so a
    // prefix test would not do.
    const std::vector<std::pair<std::string, int>> cases = {
        {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"LOCALHOST:" + port, 200},
        {"evil.example:" + port, 403}, {"127.0.0.1:1", 403}, {"localhost.evil.example:" + port, 403}, {"127.0.0.1", 403}};
    for (const auto& [h, status] : cases) {
        // The connection still goes to loopback; only the Host header changes. This is the
        // situation of a web page whose own name has been pointed at this machine.
        auto r = cli_->Get("/api/sidecar-id", {{"Host", h}});
        ASSERT_TRUE(r) << h;
        EXPECT_EQ(r->status, status) << h;
        if (status == 403) {
            EXPECT_TRUE(body(r)["detail"].is_string()) << h;
        }
    }
}

// Checks simple requests first and then preflights. A simple request from a foreign origin is
// still answered, but without the allow headers the browser keeps the reply from the page.
TEST_F(SidecarHttp, CorsOnlyForTheShellOrigin) {
    auto own = cli_->Get("/api/sidecar-id", {{"Origin", "velun://localhost"}});
    ASSERT_TRUE(own);
    EXPECT_EQ(own->get_header_value("Access-Control-Allow-Origin"), "velun://localhost");
    EXPECT_EQ(own->get_header_value("Access-Control-Allow-Credentials"), "true");

    // Near misses on purpose: an origin that extends the right one, the literal null that
    // sandboxed pages send, and a plain web origin on loopback.
    for (const char* origin : {"http://evil.example", "velun://localhost.evil", "null", "http://127.0.0.1:8009"}) {
        auto other = cli_->Get("/api/sidecar-id", {{"Origin", origin}});
        ASSERT_TRUE(other);
        EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin")) << origin;
        EXPECT_FALSE(other->has_header("Access-Control-Allow-Credentials")) << origin;
    }

    httplib::Headers pre = {{"Origin", "velun://localhost"}, {"Access-Control-Request-Method", "POST"},
                            {"Access-Control-Request-Headers", "content-type, authorization"}};
    auto ok = cli_->Options("/api/sidecar/auth/login", pre);
    ASSERT_TRUE(ok);
    EXPECT_LT(ok->status, 300);
    EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), "velun://localhost");
    EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Credentials"), "true");
    // find() is case-sensitive, so the server has to list these header names in lower case.
    const auto allowed = ok->get_header_value("Access-Control-Allow-Headers");
    EXPECT_NE(allowed.find("content-type"), std::string::npos);
    EXPECT_NE(allowed.find("authorization"), std::string::npos);

    // Headers is a multimap, so emplace alone would add a second Origin beside the first; the old
    // one has to be erased.
    pre.erase("Origin");
    pre.emplace("Origin", "http://evil.example");
    auto bad = cli_->Options("/api/sidecar/auth/login", pre);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->has_header("Access-Control-Allow-Origin"));
    EXPECT_GE(bad->status, 400);
}

// Sends twelve routes under different provider prefixes three times each, 36 requests that must
// all end in 401 before anything reaches the engine.
TEST_F(SidecarHttp, MailRoutesNeedAValidBearer) {
    auto good = login("ann@example.com", kSecret);
    ASSERT_EQ(good["_status"], 200);
    const std::string token = good["token"];
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/api/imap/inbox"}, {"GET", "/api/apple/messages?query=x"}, {"GET", "/api/gmail/labels"},
        {"GET", "/api/graph/profile"}, {"GET", "/api/sidecar/mailbox/messages?context_type=folder&folder=inbox"},
        {"GET", "/api/imap/messages/m1"}, {"DELETE", "/api/imap/messages/m1"}, {"POST", "/api/imap/messages/star"},
        {"POST", "/api/imap/send"}, {"GET", "/api/sidecar/auth/accounts"}, {"POST", "/api/sidecar/auth/logout"},
        {"POST", "/api/remote-pictures/fetch"}};
    // No header, a token that was never issued, and a real token with one character added. The
    // last would get through if tokens were compared by prefix.
    for (const auto& bearer : {std::string(), std::string("wrong-token"), token + "x"}) {
        httplib::Headers h = bearer.empty() ? httplib::Headers{} : auth(bearer);
        for (const auto& [method, path] : routes) {
            // The body already holds the fields that the routes want, so the 401 cannot be covered
            // up by a complaint about missing input.
            httplib::Result r = method == "GET"      ? cli_->Get(path.c_str(), h)
                                : method == "DELETE" ? cli_->Delete(path.c_str(), h)
                                                     : cli_->Post(path.c_str(), h, R"({"message_id":"m1","to":"a@b.c"})", "application/json");
            ASSERT_TRUE(r) << path;
            EXPECT_EQ(r->status, 401) << method << " " << path << " bearer=" << bearer;
            EXPECT_TRUE(body(r)["detail"].is_string()) << path;
        }
    }
    EXPECT_TRUE(world_.actions.empty());
    EXPECT_TRUE(world_.sent.empty());
    // The genuine token still works, so the logout calls in the loop, sent with altered tokens,
    // ended nobody's session.
    EXPECT_EQ(cli_->Get("/api/imap/inbox", auth(token))->status, 200);
}

TEST_F(SidecarHttp, PasswordSignIn) {
    // The fake world knows the address only without blanks, so the 200 shows that it was trimmed
    // before it reached the engine.
    auto ok = login("  ann@example.com ", kSecret);
    ASSERT_EQ(ok["_status"], 200) << ok.dump();
    EXPECT_EQ(ok["success"], true);
    EXPECT_EQ(ok["user_email"], "ann@example.com");
    EXPECT_EQ(ok["provider"], "other");
    EXPECT_TRUE(ok["session_id"].is_string());
    EXPECT_GE(ok["token"].get<std::string>().size(), 43u);
    EXPECT_EQ(ok["mailbox"]["messages"].size(), 3u);
    EXPECT_EQ(ok["mailbox"]["profile"]["emailAddress"], "ann@example.com");
    // HttpOnly hides the cookie from scripts, SameSite=Strict keeps browsers from adding it to
    // requests from other sites, and Path limits it to the API. Checked here because the next
    // login() replaces last_cookie_.
    EXPECT_NE(last_cookie_.find("HttpOnly"), std::string::npos);
    EXPECT_NE(last_cookie_.find("SameSite=Strict"), std::string::npos);
    EXPECT_NE(last_cookie_.find("Path=/api"), std::string::npos);

    auto bad = login("ann@example.com", "not-it");
    EXPECT_EQ(bad["_status"], 401);
    ASSERT_TRUE(bad["detail"].is_string());
    // Searches the complete reply and not just the detail, so the password may not turn up in any
    // field.
    EXPECT_EQ(bad.dump().find("not-it"), std::string::npos);
    EXPECT_FALSE(bad.contains("token"));

    // This provider cannot be used with a password, so the request is refused as a bad one (400)
    // and not as a failed sign-in (401).
    auto oauth = login("x@gmail.com", "p", {{"provider", "gmail"}});
    EXPECT_EQ(oauth["_status"], 400);
    EXPECT_EQ(oauth["detail"], "Google sign-in is not set up in this build of Corvella. Sign in with an app password "
                               "under Other instead.");
}

TEST_F(SidecarHttp, ServerSettingsPerProvider) {
    using S = mail::ServerEndpoint::Security;
    // One sign-in request and the endpoints that the engine must be handed for it.
    struct Case {
        json extra;
        std::string imap_host;
        int imap_port;
        S imap_sec;
        std::string smtp_host;
        int smtp_port;
        S smtp_sec;
        // Whether an unverified certificate is accepted on the IMAP side. The request may ask for
        // it, but it takes effect only when the host is loopback: the same flag sent with an
        // outside host gives false.
        bool loopback_ok;
    };
    // For the free-form provider a missing or blank SMTP host falls back to the IMAP host. IMAP
    // defaults to 993 with TLS from the start, and 143 means STARTTLS. SMTP defaults to 587 with
    // STARTTLS; 465 is TLS from the start even if smtp_starttls is true. Turning smtp_starttls off
    // selects 465, or keeps a given port such as 2525 with TLS from the start, so no row ends up
    // in plain text.
    const std::vector<Case> cases = {
        {{{"provider", "apple_mail"}}, "imap.mail.me.com", 993, S::ImplicitTls, "smtp.mail.me.com", 587, S::StartTls, false},
        {{{"provider", "yahoo"}}, "imap.mail.yahoo.com", 993, S::ImplicitTls, "smtp.mail.yahoo.com", 465, S::ImplicitTls, false},
        {{{"provider", "proton"}}, "127.0.0.1", 1143, S::StartTls, "127.0.0.1", 1025, S::StartTls, true},
        {{{"provider", "other"}, {"imap_server", "mx.example.net"}, {"smtp_server", ""}, {"smtp_port", 465}, {"smtp_starttls", true}},
         "mx.example.net", 993, S::ImplicitTls, "mx.example.net", 465, S::ImplicitTls, false},
        {{{"provider", "other"}, {"imap_server", "i.example.net"}, {"smtp_server", "s.example.net"}, {"imap_port", 143}, {"smtp_port", 587}},
         "i.example.net", 143, S::StartTls, "s.example.net", 587, S::StartTls, false},
        {{{"provider", "other"}, {"imap_server", "127.0.0.1"}, {"imap_port", 10993}, {"allow_untrusted_loopback", true}},
         "127.0.0.1", 10993, S::ImplicitTls, "127.0.0.1", 587, S::StartTls, true},
        {{{"provider", "other"}, {"imap_server", "mx.example.net"}, {"allow_untrusted_loopback", true}},
         "mx.example.net", 993, S::ImplicitTls, "mx.example.net", 587, S::StartTls, false},
        {{{"provider", "other"}, {"imap_server", "mx.example.net"}, {"smtp_starttls", false}},
         "mx.example.net", 993, S::ImplicitTls, "mx.example.net", 465, S::ImplicitTls, false},
        {{{"provider", "other"}, {"imap_server", "mx.example.net"}, {"smtp_port", 2525}, {"smtp_starttls", false}},
         "mx.example.net", 993, S::ImplicitTls, "mx.example.net", 2525, S::ImplicitTls, false},
    };
    for (const auto& c : cases) {
        world_.made.clear();
        auto extra = c.extra;
        // Without this flag the cases after the first would be refused with 409, because the
        // address is known by then with other servers.
        extra["replace_servers"] = true; // the same address with new servers each time
        auto r = login("ann@example.com", kSecret, extra);
        ASSERT_EQ(r["_status"], 200) << c.extra.dump() << r.dump();
        // One sign-in makes one engine. The list was cleared for this round, so entry 0 belongs to
        // this case.
        ASSERT_EQ(world_.made.size(), 1u);
        const auto& m = world_.made[0];
        EXPECT_EQ(m.imap.host, c.imap_host) << c.extra.dump();
        EXPECT_EQ(m.imap.port, c.imap_port) << c.extra.dump();
        EXPECT_EQ(m.imap.security, c.imap_sec) << c.extra.dump();
        EXPECT_EQ(m.smtp.host, c.smtp_host) << c.extra.dump();
        EXPECT_EQ(m.smtp.port, c.smtp_port) << c.extra.dump();
        EXPECT_EQ(m.smtp.security, c.smtp_sec) << c.extra.dump();
        EXPECT_EQ(m.imap.allow_untrusted_loopback, c.loopback_ok) << c.extra.dump();
        EXPECT_EQ(m.password, kSecret);
    }
}

// Signs in two accounts and shows that a token reaches its own inbox and no other, although either
// token may list both accounts.
TEST_F(SidecarHttp, TwoAccountsAtOnceAndSwitch) {
    auto a = login("ann@example.com", kSecret);
    auto b = login("bob@example.org", "bob-pass", {{"provider", "yahoo"}});
    ASSERT_EQ(a["_status"], 200);
    ASSERT_EQ(b["_status"], 200);
    EXPECT_NE(a["session_id"], b["session_id"]);

    // Both tokens work at once, each on its own account.
    EXPECT_EQ(body(cli_->Get("/api/imap/profile", auth(a["token"])))["emailAddress"], "ann@example.com");
    EXPECT_EQ(body(cli_->Get("/api/imap/profile", auth(b["token"])))["emailAddress"], "bob@example.org");

    auto list = body(cli_->Get("/api/sidecar/auth/accounts", auth(a["token"])));
    ASSERT_EQ(list["accounts"].size(), 2u);
    // The latest sign-in becomes the active one.
    EXPECT_EQ(list["active_session_id"], b["session_id"]);

    // The query describes the mailbox page wanted in the switch reply. The fake holds three
    // messages, so max_results=2 gives two of them and the token 2, and the subject must name the
    // work folder.
    const std::string sw = "/api/sidecar/auth/switch/" + a["session_id"].get<std::string>() +
                           "?include_mailbox=true&folder=work&max_results=2";
    // One inbox's token is not a key to the other: no switch, listing or sign-out of it.
    const std::string ann = "/api/sidecar/auth/accounts/" + a["session_id"].get<std::string>();
    // A lambda that returns nothing, as ASSERT_TRUE needs; a failure inside it ends the lambda and
    // the test goes on with the next call.
    auto refused = [](const httplib::Result& r) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << r->body;
    };
    refused(cli_->Post(sw.c_str(), auth(b["token"]), "", "application/json"));
    refused(cli_->Get((ann + "/messages?folder=inbox").c_str(), auth(b["token"])));
    refused(cli_->Get((ann + "/mailbox").c_str(), auth(b["token"])));
    refused(cli_->Delete(ann.c_str(), auth(b["token"])));
    // After the refused switch, listings and removal, the first account's token still answers, so
    // none of the four had an effect.
    EXPECT_EQ(body(cli_->Get("/api/imap/profile", auth(a["token"])))["emailAddress"], "ann@example.com");

    auto r = cli_->Post(sw.c_str(), auth(a["token"]), "", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto s = body(r);
    EXPECT_EQ(s["user_email"], "ann@example.com");
    EXPECT_EQ(s["session_id"], a["session_id"]);
    EXPECT_EQ(s["mailbox"]["messages"].size(), 2u);
    EXPECT_EQ(s["mailbox"]["messages"][0]["subject"], "ann@example.com work");
    EXPECT_EQ(s["mailbox"]["nextPageToken"], "2");
    EXPECT_EQ(body(cli_->Get("/api/imap/profile", auth(s["token"])))["emailAddress"], "ann@example.com");
    // The switch gave Ann a new token and ended her earlier one.
    EXPECT_EQ(cli_->Get("/api/imap/profile", auth(a["token"]))->status, 401);
    // Now the active inbox has moved to the first account, which the refused attempt with the
    // other token did not bring about.
    EXPECT_EQ(body(cli_->Get("/api/sidecar/auth/accounts", auth(s["token"])))["active_session_id"], a["session_id"]);

    // This account is no longer the active one, yet its own token still lists it: being active
    // decides what a plain restore returns, not what a token may reach.
    auto per = body(cli_->Get(("/api/sidecar/auth/accounts/" + b["session_id"].get<std::string>() +
                               "/messages?context_type=folder&folder=inbox&query=&max_results=5").c_str(),
                              auth(b["token"])));
    EXPECT_EQ(per["messages"][0]["subject"], "bob@example.org inbox");

    auto unknown = cli_->Post("/api/sidecar/auth/switch/nope", auth(s["token"]), "", "application/json");
    // An id that does not exist is 404, while one that exists but belongs to another token was 403
    // above.
    EXPECT_EQ(unknown->status, 404);
    EXPECT_TRUE(body(unknown)["detail"].is_string());
}

// Two things have to outlive the restart on the same data folder: the bearer token, and the cookie
// that can be traded for a new token.
TEST_F(SidecarHttp, RestoreWithCookieAfterRestart) {
    auto a = login("ann@example.com", kSecret);
    ASSERT_EQ(a["_status"], 200);
    const std::string cookie = last_cookie_.substr(0, last_cookie_.find(';'));
    ASSERT_FALSE(cookie.empty());
    halt();
    start();

    // The old token survives a restart too (sessions are kept on disk).
    EXPECT_EQ(cli_->Get("/api/imap/inbox", auth(a["token"]))->status, 200);

    // Sent with an empty body, which means the active inbox, just like an empty JSON object.
    auto restored = cli_->Post("/api/sidecar/auth/restore", {{"Cookie", cookie}}, "", "application/json");
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->status, 200) << restored->body;
    auto j = body(restored);
    EXPECT_EQ(j["user_email"], "ann@example.com");
    EXPECT_EQ(j["session_id"], a["session_id"]);
    EXPECT_EQ(cli_->Get("/api/imap/inbox", auth(j["token"]))->status, 200);

    // Without the cookie, or with a bearer in place of it, there is nothing to restore.
    EXPECT_EQ(cli_->Post("/api/sidecar/auth/restore", "", "application/json")->status, 401);
    EXPECT_EQ(cli_->Post("/api/sidecar/auth/restore", auth(a["token"]), "", "application/json")->status, 401);
    // Right cookie name, made-up value: the value has to be one that the back end issued.
    EXPECT_EQ(cli_->Post("/api/sidecar/auth/restore", {{"Cookie", "corvella_session=forged"}}, "", "application/json")->status, 401);
    // And the cookie opens nothing but the restore.
    EXPECT_EQ(cli_->Get("/api/imap/inbox", {{"Cookie", cookie}})->status, 401);
}

// The restore is the one road from the device cookie to a token: for the active inbox, or for one
// named inbox without moving the active one. Each restore ends that inbox's earlier token.
TEST_F(SidecarHttp, RestoreOfOneInboxLeavesTheActiveOneAndEndsItsEarlierToken) {
    auto a = login("ann@example.com", kSecret);
    // This cookie comes from the first sign-in, yet further down it also restores the second
    // account. It stands for the device as a whole and not for one inbox.
    const std::string cookie = last_cookie_.substr(0, last_cookie_.find(';'));
    auto b = login("bob@example.org", "bob-pass", {{"provider", "yahoo"}});
    ASSERT_EQ(b["_status"], 200);
    // The body chooses the inbox: empty for the active one, or a session_id for a named one. The
    // cookie is passed in so that the refusals can send a forged or an empty one.
    const auto restore = [&](const std::string& body, const std::string& with) {
        return cli_->Post("/api/sidecar/auth/restore", {{"Cookie", with}}, body, "application/json");
    };

    auto named = restore(json{{"session_id", a["session_id"]}}.dump(), cookie);
    ASSERT_TRUE(named);
    ASSERT_EQ(named->status, 200) << named->body;
    const std::string ann = body(named)["token"];
    EXPECT_EQ(body(named)["user_email"], "ann@example.com");
    // The token from sign-in is dead once the restore has issued another for the same inbox.
    EXPECT_EQ(cli_->Get("/api/imap/profile", auth(a["token"]))->status, 401);
    EXPECT_EQ(body(cli_->Get("/api/imap/profile", auth(ann)))["emailAddress"], "ann@example.com");
    EXPECT_EQ(body(cli_->Get("/api/sidecar/auth/accounts", auth(ann)))["active_session_id"], b["session_id"]);

    // Twenty restores leave one token of the inbox alive: the last.
    std::vector<std::string> tokens;
    for (int i = 0; i < 20; ++i)
        tokens.push_back(body(restore("", cookie))["token"]);
    // Indexes 0 to 18 must be refused; the last one is checked separately below. Writing i + 1 <
    // size also avoids the wrap-around that size - 1 would have on an empty vector.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
        EXPECT_EQ(cli_->Get("/api/imap/profile", auth(tokens[i]))->status, 401) << i;
    EXPECT_EQ(body(cli_->Get("/api/imap/profile", auth(tokens.back())))["emailAddress"], "bob@example.org");

    // An unknown session with a good cookie gets the same 401 as a forged or empty cookie. A
    // session_id of the wrong type, below, is an input error and gets 422.
    for (const auto& [payload, with] : std::vector<std::pair<std::string, std::string>>{
             {json{{"session_id", "nope"}}.dump(), cookie},
             {json{{"session_id", a["session_id"]}}.dump(), "corvella_session=forged"},
             {json{{"session_id", a["session_id"]}}.dump(), ""}})
        EXPECT_EQ(restore(payload, with)->status, 401) << payload << " " << with;
    EXPECT_EQ(restore(R"({"session_id": 7})", cookie)->status, 422);
}

// Goes from mild to final: logout ends a token, removal forgets one account, purge forgets
// everything. After each step the test checks what still opens and what no longer does.
TEST_F(SidecarHttp, LogoutDeleteAndPurge) {
    auto a = login("ann@example.com", kSecret);
    auto b = login("bob@example.org", "bob-pass");
    const std::string cookie = last_cookie_.substr(0, last_cookie_.find(';'));

    // Signing out ends that token only: the inbox stays listed and comes back with the cookie.
    auto out = cli_->Post("/api/sidecar/auth/logout", auth(a["token"]), "", "application/json");
    ASSERT_EQ(out->status, 200);
    EXPECT_EQ(body(out)["success"], true);
    EXPECT_EQ(cli_->Get("/api/imap/inbox", auth(a["token"]))->status, 401);
    // A second logout with the same token is refused like any other call with an ended token.
    EXPECT_EQ(cli_->Post("/api/sidecar/auth/logout", auth(a["token"]), "", "application/json")->status, 401);
    EXPECT_EQ(cli_->Get("/api/imap/inbox", auth(b["token"]))->status, 200);
    auto listed = body(cli_->Get("/api/sidecar/auth/accounts", auth(b["token"])));
    ASSERT_EQ(listed["accounts"].size(), 2u);
    // The cookie was set by the second account's sign-in and still brings the first one back, as
    // the account was only signed out and not removed.
    auto back = cli_->Post("/api/sidecar/auth/restore", {{"Cookie", cookie}}, json{{"session_id", a["session_id"]}}.dump(),
                           "application/json");
    ASSERT_EQ(back->status, 200) << back->body;
    const std::string again = body(back)["token"];
    EXPECT_EQ(body(back)["user_email"], "ann@example.com");
    EXPECT_EQ(cli_->Get("/api/imap/inbox", auth(again))->status, 200);
    // The restore hands out a new token and does not revive the old one.
    EXPECT_EQ(cli_->Get("/api/imap/inbox", auth(a["token"]))->status, 401);

    // Removing it forgets it.
    const std::string a_path = "/api/sidecar/auth/accounts/" + a["session_id"].get<std::string>();
    // Removing an account takes that account's own token, here the one from the restore.
    ASSERT_EQ(cli_->Delete(a_path.c_str(), auth(again))->status, 200);
    EXPECT_EQ(cli_->Get("/api/imap/inbox", auth(again))->status, 401);
    EXPECT_EQ(cli_->Post("/api/sidecar/auth/restore", {{"Cookie", cookie}}, json{{"session_id", a["session_id"]}}.dump(),
                         "application/json")->status, 401);
    // Now 404 with the other account's token; while an account still exists, the same kind of call
    // is 403.
    EXPECT_EQ(cli_->Delete(a_path.c_str(), auth(b["token"]))->status, 404);

    // Even a call that reads nothing from its body must declare JSON. Browsers send that type to
    // another site only after a preflight, which the back end can refuse.
    EXPECT_EQ(cli_->Post("/api/sidecar/auth/purge-local-data", "", "text/plain")->status, 415);
    auto purge = cli_->Post("/api/sidecar/auth/purge-local-data", auth(b["token"]), "{}", "application/json");
    ASSERT_EQ(purge->status, 200);
    EXPECT_EQ(body(purge)["success"], true);
    // After the purge neither the other account's token nor the cookie opens anything.
    EXPECT_EQ(cli_->Get("/api/imap/inbox", auth(b["token"]))->status, 401);
    EXPECT_EQ(cli_->Post("/api/sidecar/auth/restore", {{"Cookie", cookie}}, "", "application/json")->status, 401);

    auto c = login("bob@example.org", "bob-pass");
    // Removes the last remaining account with the log_out option, so that path is tested with no
    // other account to fall back on.
    auto gone = cli_->Delete(("/api/sidecar/auth/accounts/" + c["session_id"].get<std::string>() + "?log_out=true").c_str(),
                             auth(c["token"]));
    ASSERT_EQ(gone->status, 200);
    EXPECT_EQ(cli_->Get("/api/imap/inbox", auth(c["token"]))->status, 401);
}

// The running back end refuses this machine and its network whatever the request says; the
// picture's server is never asked.
TEST_F(SidecarHttp, RemotePicturesComeOnlyFromPublicAddresses) {
    httplib::Server web;
    // Atomic because the handler counts on the web server's threads while the test reads the value
    // from its own.
    std::atomic<int> asked = 0;
    web.Get("/p.png", [&](const httplib::Request&, httplib::Response& res) {
        ++asked;
        res.set_content("png", "image/png");
    });
    // Binding before the thread starts gives the port for the URLs below. The server really
    // listens, so a back end that did try to fetch would be counted.
    const int port = web.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { web.listen_after_bind(); });
    auto a = login("ann@example.com", kSecret);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/p.png";
    // The plain loopback address, the same with a list in the request asking for an exception, and
    // the IPv6 loopback form. The second shows that a caller cannot widen the rule.
    for (const json& request : {json{{"url", url}}, json{{"url", url}, {"also_allowed", {"127.0.0.1"}}},
                                json{{"url", "http://[::1]:" + std::to_string(port) + "/p.png"}}}) {
        auto r = post("/api/remote-pictures/fetch", request, auth(a["token"]));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << request.dump();
        EXPECT_EQ(body(r)["detail"], "That picture's address is on a private or local network.");
    }
    // A scheme other than the web's is refused as malformed input, with 422 and not the 403 for a
    // private address.
    EXPECT_EQ(post("/api/remote-pictures/fetch", {{"url", "ftp://example.org/p.png"}}, auth(a["token"]))->status, 422);
    EXPECT_EQ(asked, 0);
    web.stop();
    serving.join();
}

TEST_F(SidecarHttp, ListingPagingAndMessagesReachTheEngine) {
    auto a = login("ann@example.com", kSecret);
    const auto h = auth(a["token"]);
    // Sign-in has already listed the mailbox once; clearing here makes index 0 the first request
    // below.
    world_.lists.clear();

    // Three messages at two per page: the first page has two and the token 2, the second has one
    // and a null token, which is how a client sees the end.
    auto first = body(cli_->Get("/api/imap/sent?max_results=2", h));
    EXPECT_EQ(first["messages"].size(), 2u);
    EXPECT_EQ(first["nextPageToken"], "2");
    EXPECT_EQ(first["resultSizeEstimate"], 3);
    auto last = body(cli_->Get("/api/imap/sent?max_results=2&page_token=2", h));
    EXPECT_EQ(last["messages"].size(), 1u);
    EXPECT_TRUE(last["nextPageToken"].is_null());

    // The three calls reach the same engine method over different routes. The %20 must arrive as a
    // blank, and where the context is a folder the query must be dropped even though it was sent.
    cli_->Get("/api/apple/messages?query=quarterly%20report&folder=archive&max_results=7", h);
    cli_->Get("/api/sidecar/mailbox/messages?context_type=query&query=hello&max_results=4", h);
    cli_->Get("/api/sidecar/mailbox/messages?context_type=folder&folder=starred&query=ignored", h);
    // Two pages of sent mail and the three calls above make five, in the order they were made. One
    // extra listing by a route would shift the indexes and show here.
    ASSERT_EQ(world_.lists.size(), 5u);
    EXPECT_EQ(world_.lists[0].second.folder, "sent");
    EXPECT_FALSE(world_.lists[0].second.page_token);
    EXPECT_EQ(world_.lists[1].second.page_token, "2");
    EXPECT_EQ(world_.lists[2].second.query, "quarterly report");
    EXPECT_EQ(world_.lists[2].second.folder, "archive");
    EXPECT_EQ(world_.lists[2].second.max_results, 7);
    EXPECT_EQ(world_.lists[3].second.query, "hello");
    EXPECT_EQ(world_.lists[4].second.folder, "starred");
    EXPECT_FALSE(world_.lists[4].second.query);

    auto m = cli_->Get("/api/sidecar/mailbox/messages/m1?folder=inbox", h);
    EXPECT_EQ(body(m)["body_text"], "hello");
    EXPECT_EQ(body(m)["mailbox_source_folder"], "inbox");
    for (const char* path : {"/api/sidecar/mailbox/messages/zzz", "/api/imap/messages/zzz?folder=inbox"}) {
        auto missing = cli_->Get(path, h);
        EXPECT_EQ(missing->status, 404) << path;
        // The engine words this error differently, so the fixed text shows that the route replaces
        // it, in the same way on both paths.
        EXPECT_EQ(body(missing)["detail"], "Message not found") << path;
    }
    auto file = post("/api/attachments/download",
                     {{"message_id", "m1"}, {"attachment_index", 2}, {"filename", "a.pdf"}, {"folder", "inbox"}}, h);
    ASSERT_EQ(file->status, 200);
    // The fake's 8 bytes, an empty attachment id, a bar, the index 2, a bar and inbox: 8 + 0 + 1 +
    // 1 + 1 + 5 = 16. The length is given because the content holds a NUL.
    EXPECT_EQ(file->body, std::string("bytes\0\xff||2|inbox", 16));
    auto no_file = post("/api/attachments/download", {{"message_id", "zzz"}, {"attachment_id", "a1"}}, h);
    EXPECT_EQ(no_file->status, 404);
    EXPECT_TRUE(body(no_file)["detail"].is_string());

    auto labels = body(cli_->Get("/api/imap/labels", h));
    // The whole object is compared, so an ordinary folder must come out with type user and with
    // its zero counts present, not left out.
    EXPECT_EQ(labels["labels"][1], json({{"id", "work"}, {"name", "Work"}, {"type", "user"}, {"messagesTotal", 0}, {"messagesUnread", 0}}));
}

TEST_F(SidecarHttp, ActionsSendAndDrafts) {
    auto a = login("ann@example.com", kSecret);
    const auto h = auth(a["token"]);
    using A = mail::MessageAction;
    const std::vector<std::pair<std::string, A>> cases = {{"mark-read", A::MarkRead}, {"mark-unread", A::MarkUnread},
                                                          {"star", A::Star},           {"unstar", A::Unstar},
                                                          {"archive", A::Archive},     {"spam", A::Spam}};
    for (const auto& [name, action] : cases) {
        world_.actions.clear();
        // The account signed in under another provider, so this also shows that the provider name
        // in the path does not decide which engine is used.
        auto r = post("/api/graph/messages/" + name, {{"message_id", "m7"}, {"folder", "work"}}, h);
        ASSERT_EQ(r->status, 200) << name;
        EXPECT_EQ(body(r)["success"], true);
        ASSERT_EQ(world_.actions.size(), 1u) << name;
        EXPECT_EQ(std::get<1>(world_.actions[0]), "m7");
        // Field 0 is the account, 1 the message id, 2 the action and 3 the folder. The list is
        // emptied for each case, so entry 0 is this request's.
        EXPECT_EQ(std::get<2>(world_.actions[0]), action) << name;
        EXPECT_EQ(std::get<3>(world_.actions[0]), "work");
    }
    auto gone = post("/api/imap/messages/star", {{"message_id", "gone"}}, h);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(body(gone)["detail"], "Message not found");

    // A delete has no body; the folder comes from the query string and must still reach the
    // engine.
    auto del = cli_->Delete("/api/imap/messages/m3?folder=trash", h);
    EXPECT_EQ(body(del)["success"], true);
    ASSERT_EQ(world_.removed.size(), 1u);
    EXPECT_EQ(world_.removed[0], std::make_pair(std::string("m3"), std::string("trash")));

    // Address fields go through as written, display names included. The MIME type has parameters
    // that must survive whole, since a calendar client reads the method from them.
    const json mail_body = {{"to", "Bob <bob@example.org>, c@example.com"}, {"subject", "Hi"}, {"body", "<p>x</p>"},
                            {"is_html", true}, {"cc", "d@example.com"},
                            {"attachments", {{{"filename", "invite.ics"}, {"mime_type", "text/calendar; method=REPLY; charset=UTF-8"},
                                              {"data", "QkVHSU46VkNBTEVOREFS"}}}}};
    auto sent = post("/api/imap/send", mail_body, h);
    ASSERT_EQ(sent->status, 200) << sent->body;
    ASSERT_EQ(world_.sent.size(), 1u);
    const auto& m = world_.sent[0].second;
    EXPECT_EQ(m.to, "Bob <bob@example.org>, c@example.com");
    EXPECT_EQ(m.cc, "d@example.com");
    EXPECT_TRUE(m.is_html);
    ASSERT_EQ(m.attachments.size(), 1u);
    // Decoded as it arrived, into a file of its own.
    ASSERT_TRUE(m.attachments[0].spooled);
    // Twenty base64 characters without padding decode to 15 bytes, so size() and the count
    // returned by read_at must both be 15.
    std::string bytes(m.attachments[0].size(), '\0');
    ASSERT_EQ(m.attachments[0].spooled->read_at(bytes.data(), bytes.size(), 0), 15);
    EXPECT_EQ(bytes, "BEGIN:VCALENDAR");
    EXPECT_EQ(m.attachments[0].mime_type, "text/calendar; method=REPLY; charset=UTF-8");

    auto saved = post("/api/imap/drafts/save", {{"to", ""}, {"subject", ""}, {"body", "later"}}, h);
    ASSERT_EQ(saved->status, 200);
    ASSERT_EQ(world_.drafts.size(), 1u);
    // A blank subject is filled in before the engine sees the draft, and a blank recipient is
    // accepted because a draft may be incomplete.
    EXPECT_EQ(world_.drafts[0].second.subject, "(No subject)");
    EXPECT_EQ(json::parse(saved->body)["draft_id"], "draft-1");
    // Saved again, it names the copy it replaces.
    ASSERT_EQ(post("/api/imap/drafts/save", {{"to", ""}, {"body", "later still"}, {"draft_id", "draft-1"}}, h)->status,
              200);
    // The fake keeps both copies. What counts is that the second one carries the first one's id in
    // replaces_draft, for the engine to act on.
    ASSERT_EQ(world_.drafts.size(), 2u);
    EXPECT_EQ(world_.drafts[1].second.replaces_draft, "draft-1");
    EXPECT_EQ(post("/api/imap/drafts/save", {{"to", ""}, {"draft_id", 7}}, h)->status, 422);
}

TEST_F(SidecarHttp, BadInputGetsClearJsonErrors) {
    auto a = login("ann@example.com", kSecret);
    const auto h = auth(a["token"]);
    struct Case {
        std::string path, body;
        int status;
    };
    // Covers broken JSON, JSON that is not an object, wrong types, a missing id, bad base64 and
    // bad server fields. In a raw string the \r\n stays an escape that the JSON parser turns into
    // real line breaks, so those rows try to smuggle an extra header line or a malformed host.
    const std::vector<Case> cases = {
        {"/api/imap/messages/star", "{not json", 422},
        {"/api/imap/messages/star", "[1,2]", 422},
        {"/api/imap/messages/star", R"({"message_id": 17})", 422},
        {"/api/imap/messages/star", R"({"folder": "inbox"})", 422},
        {"/api/imap/send", R"({"to": ["a@b.c"], "subject": "s"})", 422},
        {"/api/imap/send", R"({"to": "a@b.c", "is_html": "yes"})", 422},
        {"/api/imap/send", R"({"to": "a@b.c\r\nBcc: x@y.z", "subject": "s"})", 422},
        {"/api/imap/send", R"({"to": "a@b.c", "attachments": [{"filename": "f", "data": "%%%secretive%%%"}]})", 422},
        {"/api/sidecar/auth/login", R"({"email": "ann@example.com", "password": 12345678, "provider": "other"})", 422},
        {"/api/sidecar/auth/login", R"({"email": "no-at-sign", "password": "p", "provider": "other", "imap_server": "i"})", 422},
        {"/api/sidecar/auth/login", R"({"email": "a@b.c", "password": "p", "provider": "other", "imap_server": "i", "imap_port": "x1"})", 422},
        {"/api/sidecar/auth/login", R"({"email": "a@b.c", "password": "p", "provider": "other", "imap_server": "evil host\r\n"})", 422},
    };
    for (const auto& c : cases) {
        auto r = cli_->Post(c.path.c_str(), h, c.body, "application/json");
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, c.status) << c.body << " → " << r->body;
        auto j = body(r);
        ASSERT_TRUE(j["detail"].is_string()) << c.body;
        // An error may describe the problem but not repeat the input. These three strings stand
        // for file content, a password and a smuggled header from the rows above.
        EXPECT_EQ(r->body.find("secretive"), std::string::npos);
        EXPECT_EQ(r->body.find("12345678"), std::string::npos);
        EXPECT_EQ(r->body.find("Bcc"), std::string::npos);
    }
    EXPECT_TRUE(world_.sent.empty());

    EXPECT_EQ(cli_->Get("/api/imap/inbox?max_results=lots", h)->status, 422);

    // 2u << 20 is 2,097,152, so the id alone is 2 MiB. That is too much for a route that needs no
    // more than an id and a folder.
    const std::string big_action = R"({"message_id": ")" + std::string(2u << 20, 'a') + R"("})";
    auto too_big = cli_->Post("/api/imap/messages/star", h, big_action, "application/json");
    ASSERT_TRUE(too_big);
    EXPECT_EQ(too_big->status, 413);
    EXPECT_TRUE(body(too_big)["detail"].is_string());

    // The send route allows far more, as attachments travel inside the JSON, but 51 MiB is over
    // its limit too. The reply has to be a readable 413 and not a dropped connection.
    const std::string huge_send = R"({"to": "a@b.c", "body": ")" + std::string(51u << 20, 'a') + R"("})";
    auto way_too_big = cli_->Post("/api/imap/send", h, huge_send, "application/json");
    ASSERT_TRUE(way_too_big);
    EXPECT_EQ(way_too_big->status, 413);
    EXPECT_TRUE(body(way_too_big)["detail"].is_string());

    // A big send within its own limit still goes through.
    const std::string big_send = R"({"to": "a@b.c", "body": ")" + std::string(3u << 20, 'a') + R"("})";
    // 3 MiB is more than the size refused on the star route above, so the limits are set per route
    // and not once for the server.
    EXPECT_EQ(cli_->Post("/api/imap/send", h, big_send, "application/json")->status, 200);
}

TEST_F(SidecarHttp, SecretsAreNotStoredInTheClear) {
    auto a = login("ann@example.com", kSecret);
    ASSERT_EQ(a["_status"], 200);
    const std::string token = a["token"];
    halt(); // flush the database to its files
    std::string all;
    // Reads every file directly in the data folder, whatever its name, so side files that the
    // database leaves next to itself are searched too.
    for (const auto& f : std::filesystem::directory_iterator(dir_)) {
        std::ifstream in(f.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(all.find("ann@example.com"), std::string::npos); // the address is not a secret: sanity check of the scan
    EXPECT_EQ(all.find(kSecret), std::string::npos);
    // The token is honoured after the restart below, so something about it is kept on disk, but
    // not the token as the client sends it.
    EXPECT_EQ(all.find(token), std::string::npos);
    auto perms = std::filesystem::status(dir_ / "secret.key").permissions();
    // Masks out the owner's bits; no permission for group or others may remain on the key file.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all), std::filesystem::perms::none);

    start(); // the password still opens the account after a restart
    // Cleared so that the one configuration checked below is made from the stored account and not
    // left over from the sign-in.
    world_.made.clear();
    EXPECT_EQ(cli_->Get("/api/imap/inbox", auth(token))->status, 200);
    ASSERT_EQ(world_.made.size(), 1u);
    EXPECT_EQ(world_.made[0].password, kSecret);
}

TEST_F(SidecarHttp, CrossSiteRequestsChangeNothing) {
    auto a = login("ann@example.com", kSecret);
    ASSERT_EQ(a["_status"], 200);
    const std::string token = a["token"], sid = a["session_id"];
    // A request that would succeed if it were processed: a known address, a host where any
    // password works, and the consent to change servers. Nothing but the checks on origin and
    // content type can stop it.
    const json takeover = {{"provider", "other"}, {"email", "ann@example.com"}, {"password", "anything"},
                           {"imap_server", kAttackerHost}, {"smtp_server", "smtp.attacker.example"},
                           {"replace_servers", true}};
    // An empty content type or origin means that the header is not sent. A foreign origin gives
    // 403 even when the content type is wrong too; 415 is for a wrong type with no Origin.
    struct Case {
        std::string method, path, content_type, origin;
        int status;
    };
    // What a page of another site can send without a preflight, and what it cannot send at all.
    const std::vector<Case> cases = {
        {"POST", "/api/sidecar/auth/login", "text/plain", "", 415},
        {"POST", "/api/sidecar/auth/login", "text/plain;charset=UTF-8", "http://127.0.0.1:9999", 403},
        {"POST", "/api/sidecar/auth/login", "application/x-www-form-urlencoded", "http://evil.example", 403},
        {"POST", "/api/sidecar/auth/login", "multipart/form-data; boundary=x", "", 415},
        {"POST", "/api/sidecar/auth/login", "", "", 415},
        {"POST", "/api/sidecar/auth/login", "application/jsonp", "", 415},
        {"POST", "/api/sidecar/auth/login", "text/plain; a=application/json", "", 415},
        {"POST", "/api/sidecar/auth/login", "application/json", "http://evil.example", 403},
        {"POST", "/api/sidecar/auth/login", "application/json", "null", 403},
        {"POST", "/api/sidecar/auth/login", "application/json", "velun://localhost.evil.example", 403},
        {"PUT", "/api/sidecar/auth/login", "text/plain", "", 415},
        {"POST", "/api/sidecar/auth/logout", "application/json", "http://evil.example", 403},
        {"POST", "/api/sidecar/auth/purge-local-data", "application/json", "http://evil.example", 403},
        {"POST", "/api/sidecar/auth/switch/" + sid, "application/json", "http://evil.example", 403},
        {"DELETE", "/api/sidecar/auth/accounts/" + sid, "", "http://evil.example", 403},
        {"DELETE", "/api/imap/messages/m1", "", "http://evil.example", 403},
    };
    for (const auto& c : cases) {
        // The token is valid for every case, so a refusal is never about a missing sign-in.
        httplib::Headers h = auth(token);
        if (!c.origin.empty()) h.emplace("Origin", c.origin);
        if (!c.content_type.empty()) h.emplace("Content-Type", c.content_type);
        // Built by hand because the cases need free choice of the method and must be able to leave
        // the content type out.
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        req.headers = h;
        req.body = c.method == "DELETE" ? "" : takeover.dump();
        auto r = cli_->send(req);
        ASSERT_TRUE(r) << c.method << " " << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.content_type << " from " << c.origin;
        EXPECT_TRUE(body(r)["detail"].is_string()) << r->body;
    }
    EXPECT_TRUE(world_.removed.empty());
    {
        std::lock_guard l(world_.mu);
        // No engine was made for the outside host, so the refusals came before the request was
        // acted on.
        for (const auto& m : world_.made) EXPECT_NE(m.imap.host, kAttackerHost) << "an outside server was contacted";
    }

    // The account, its session and its servers are as they were.
    auto list = body(cli_->Get("/api/sidecar/auth/accounts", auth(token)));
    ASSERT_EQ(list["accounts"].size(), 1u) << list.dump();
    EXPECT_EQ(list["active_session_id"], sid);
    EXPECT_EQ(body(cli_->Get("/api/imap/inbox", auth(token)))["messages"][0]["subject"], "ann@example.com inbox");
    // Looks at the stored settings after a restart and not at the engine in memory. Both hosts are
    // the same because the sign-in named no SMTP server.
    EXPECT_EQ(stored_servers(token), std::make_pair(std::string("imap.example.com"), std::string("imap.example.com")));

    // The app itself, and local callers that send JSON without an Origin, are served.
    auto own = cli_->Post("/api/sidecar/auth/login", {{"Origin", "velun://localhost"}},
                          json({{"email", "bob@example.org"}, {"password", "bob-pass"}, {"provider", "yahoo"}}).dump(),
                          "application/json; charset=utf-8");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200) << own->body;
    EXPECT_EQ(own->get_header_value("Access-Control-Allow-Origin"), "velun://localhost");
    // Media types are compared without regard to case, and a call without an Origin header is
    // accepted.
    auto tool = cli_->Post("/api/imap/messages/star", auth(token), R"({"message_id":"m1"})", "Application/JSON");
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->status, 200) << tool->body;
    // The delete sends no body, and so no content type is asked of it.
    EXPECT_EQ(cli_->Delete("/api/imap/messages/m1", auth(token))->status, 200);
}

TEST_F(SidecarHttp, NewServersForAKnownAddressNeedTheirOwnStep) {
    auto a = login("ann@example.com", kSecret);
    ASSERT_EQ(a["_status"], 200);
    const std::string sid = a["session_id"];
    // The server that login() uses by default, so a change in the list that names no IMAP host
    // differs from the first sign-in in just its own field.
    const std::string kept = "imap.example.com";

    // Any other server, IMAP or SMTP, is a change; nothing is contacted and nothing stored.
    const std::vector<json> changes = {
        {{"imap_server", "imap.other.example"}},
        {{"smtp_server", "smtp.other.example"}},
        {{"imap_port", 143}},
        {{"smtp_port", 465}},
        {{"allow_untrusted_loopback", true}, {"imap_server", "127.0.0.1"}},
        {{"imap_server", kAttackerHost}, {"replace_servers", false}},
    };
    // The password is right in every round, which leaves the changed server as the reason for the
    // 409. A replace_servers of false counts the same as leaving it out.
    for (const auto& change : changes) {
        world_.made.clear();
        json extra = change;
        if (!extra.contains("imap_server")) extra["imap_server"] = kept;
        auto r = login("ann@example.com", kSecret, extra);
        EXPECT_EQ(r["_status"], 409) << change.dump();
        EXPECT_EQ(r["detail"], "This address is already signed in with other mail servers. Remove it first, or confirm "
                               "that its servers should change.");
        EXPECT_FALSE(r.contains("token"));
        // The refusal comes before an engine is made, so the password is not sent to the new host.
        EXPECT_TRUE(world_.made.empty()) << change.dump();
    }
    // The consent has to be a real JSON boolean; a string is an input error and not read as yes.
    EXPECT_EQ(login("ann@example.com", kSecret, {{"imap_server", kept}, {"replace_servers", "yes"}})["_status"], 422);

    // The explicit step still needs the password to open the new servers.
    auto wrong = login("ann@example.com", "not-it", {{"imap_server", "imap.other.example"}, {"replace_servers", true}});
    EXPECT_EQ(wrong["_status"], 401);
    auto token = login("ann@example.com", kSecret)["token"].get<std::string>(); // same servers: as before
    // The failed attempt with the wrong password must not have saved the new host, so after a
    // restart the old one is still used.
    EXPECT_EQ(stored_servers(token).first, kept);

    auto moved = login("ann@example.com", kSecret,
                       {{"imap_server", "imap.other.example"}, {"smtp_server", "smtp.other.example"}, {"replace_servers", true}});
    ASSERT_EQ(moved["_status"], 200) << moved.dump();
    // The account keeps its session id when its servers change; it is the same account and not a
    // second one.
    EXPECT_EQ(moved["session_id"], sid);
    EXPECT_EQ(stored_servers(moved["token"]),
              std::make_pair(std::string("imap.other.example"), std::string("smtp.other.example")));
}

// The app calls it when its Corvella account is gone, holding no mail token and maybe no
// cookie; the app's key (its own test) is what keeps everyone else out.
TEST_F(SidecarHttp, PurgeTakesNoBearerOrCookie) {
    // Sets up an account, a token and a cookie first, so that there is something for the purge to
    // wipe.
    auto a = login("ann@example.com", kSecret);
    const std::string token = a["token"];
    const std::string cookie = last_cookie_.substr(0, last_cookie_.find(';'));
    auto purge = cli_->Post("/api/sidecar/auth/purge-local-data", httplib::Headers{}, "{}", "application/json");
    ASSERT_EQ(purge->status, 200) << purge->body;
    // The reply sets the cookie to an empty value, so the client drops its copy as well. The old
    // value, sent again below, opens nothing.
    EXPECT_EQ(purge->get_header_value("Set-Cookie").rfind("corvella_session=;", 0), 0u);
    EXPECT_EQ(cli_->Get("/api/imap/inbox", auth(token))->status, 401);
    EXPECT_EQ(cli_->Post("/api/sidecar/auth/restore", {{"Cookie", cookie}}, "", "application/json")->status, 401);
}

// An account whose engine is still being made (its cache opening on a slow disk) holds no
// other account up.
TEST_F(SidecarHttp, AnEngineBeingMadeHoldsNoOtherAccountUp) {
    const std::string ann = login("ann@example.com", kSecret)["token"];
    const std::string bob = login("bob@example.org", "bob-pass", {{"provider", "yahoo"}})["token"];
    // The restart throws away the engines made at sign-in. Without it the second account's engine
    // would exist already and the factory would not be called again.
    halt();
    start(); // no engines yet
    // Makes the first account's engine now, before the slow case is armed, so that the timed
    // request below finds it ready.
    ASSERT_EQ(cli_->Get("/api/imap/inbox", auth(ann))->status, 200);
    {
        std::lock_guard l(world_.mu);
        world_.slow_engine_for = "bob@example.org";
    }
    int bob_status = 0;
    // The slow request needs a thread and a client of its own, as it blocks until it is released.
    // bob_status is read only after the join, so it needs no lock.
    std::thread slow([&] {
        httplib::Client c("127.0.0.1", app_->port());
        c.set_read_timeout(60, 0);
        auto r = c.Get("/api/imap/inbox", auth(bob));
        bob_status = r ? r->status : -1;
    });
    {
        std::unique_lock l(world_.mu);
        // Waits until the factory is really inside the slow case; asking earlier could pass
        // without any engine being under way.
        world_.slow_cv.wait(l, [this] { return world_.slow_entered; });
    }
    // If the back end held a common lock while making an engine, this request would wait up to 30
    // seconds and run into its 10 second limit, leaving r empty.
    httplib::Client quick("127.0.0.1", app_->port());
    quick.set_read_timeout(10, 0); // far below the slow engine's 30 s
    auto r = quick.Get("/api/imap/inbox", auth(ann));
    {
        std::lock_guard l(world_.mu);
        // Release and join come before the assertion on r, because an early return with the thread
        // still joinable would end the program.
        world_.slow_released = true;
    }
    world_.slow_cv.notify_all();
    slow.join();
    ASSERT_TRUE(r) << "another account's engine being made held this one up";
    EXPECT_EQ(r->status, 200);
    // The held request completes normally after the release, so the waiting delayed that account
    // but did not make it fail.
    EXPECT_EQ(bob_status, 200);
    EXPECT_EQ(body(cli_->Get("/api/imap/profile", auth(bob)))["emailAddress"], "bob@example.org");
}

TEST_F(SidecarHttp, AutoconfigTable) {
    // Domains match without regard to case. The online lookup is switched off in start(), so an
    // unknown domain ends as not ok, just as text that is not an address does.
    const std::vector<std::tuple<std::string, bool, std::string, int>> cases = {
        {"me@icloud.com", true, "smtp.mail.me.com", 587}, {"Me@Yahoo.com", true, "smtp.mail.yahoo.com", 465},
        {"x@unknown-domain.example", false, "", 0}, {"not-an-address", false, "", 0}};
    for (const auto& [email, ok, smtp, port] : cases) {
        // Passing the address as Params lets the client escape the at sign in the query string.
        auto j = body(cli_->Get("/api/sidecar/auth/mail-autoconfig", httplib::Params{{"email", email}}, httplib::Headers{}));
        EXPECT_EQ(j["ok"], ok) << email;
        if (ok) {
            EXPECT_EQ(j["smtp_host"], smtp);
            EXPECT_EQ(j["smtp_port"], port);
        } else {
            // A miss still needs a message for the user; the host and port are checked only when
            // ok is true.
            EXPECT_TRUE(j["message"].is_string());
        }
    }
}

} // namespace
