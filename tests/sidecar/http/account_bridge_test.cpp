// The bridge to the account service, over real loopback HTTP: an inbox signed in through the
// identity-provider stand-in proves its address with the ID token it got; a stand-in of the
// account service records what reached it and answers as told. The service's own road is
// tested against the real service elsewhere.
#include "sidecar/auth/identity_provider.hpp"
#include "sidecar/auth/account_service.hpp"
#include "sidecar/mail/send_journal.hpp"
#include "sidecar/routes/app.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace {

using json = nlohmann::json;
namespace mail = sidecar::mail;
namespace fs = std::filesystem;
using sidecar::testing::IdentityProvider;

constexpr const char* kOlive = "olive@example.org";
constexpr const char* kUnreachable = "The Corvella account service cannot be reached right now.";
constexpr const char* kNoProof = "This inbox cannot prove its address to Corvella. Sign in to your Corvella "
                                 "account with your password.";
constexpr const char* kRevoked =
    "This device was signed out of your Corvella account. Local data must be cleared; sign in again to continue.";

// Every engine signs in and lists nothing: these routes never reach the mail servers.
class QuietService : public mail::MailService {
  public:
    mail::MailResult<void> verify() override { return {}; }
    mail::MailResult<std::vector<mail::FolderInfo>> folders() override { return std::vector<mail::FolderInfo>{}; }
    mail::MailResult<mail::MessagePage> list(const mail::ListRequest&) override { return mail::MessagePage{}; }
    mail::MailResult<json> message(const std::string&, const std::optional<std::string>&) override {
        return std::unexpected(mail::MailError{mail::MailError::Kind::NotFound, "none"});
    }
    mail::MailResult<void> act(const std::string&, mail::MessageAction, const std::optional<std::string>&) override {
        return {};
    }
    mail::MailResult<void> remove(const std::string&, const std::optional<std::string>&) override { return {}; }
    mail::MailResult<std::string> attachment(const std::string&, const std::string&, std::optional<int>,
                                             const std::optional<std::string>&) override {
        return std::string();
    }
    mail::MailResult<void> send(const mail::OutgoingMessage&) override { return {}; }
    mail::MailResult<std::string> save_draft(const mail::OutgoingMessage&) override { return std::string(); }
    mail::MailResult<json> profile() override { return json::object(); }
};

// What the account service got, and what it answers per path.
class ServiceStandIn {
  public:
    struct Call {
        std::string path, bearer, body;
    };
    struct Answer {
        int status = 200;
        std::string body;
        int delay_ms = 0;
    };
    ServiceStandIn() {
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            Answer a;
            {
                std::lock_guard l(mu_);
                auto h = req.get_header_value("Authorization");
                calls_.push_back({req.path, h.rfind("Bearer ", 0) == 0 ? h.substr(7) : h, req.body});
                a = answers_.count(req.path) ? answers_[req.path] : Answer{404, R"({"detail":"Not Found"})"};
            }
            if (a.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
            res.status = a.status;
            res.set_content(a.body, "application/json");
        };
        server_.Post(R"(/api/.*)", handle);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ServiceStandIn() {
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
    void answer(const std::string& path, Answer a) {
        std::lock_guard l(mu_);
        answers_["/api" + path] = std::move(a);
    }
    std::vector<Call> calls() {
        std::lock_guard l(mu_);
        return calls_;
    }
    void forget_calls() {
        std::lock_guard l(mu_);
        calls_.clear();
    }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::vector<Call> calls_;
};

std::string split_path(const std::string& url) {
    auto slash = url.find('/', std::string("http://127.0.0.1:").size());
    return url.substr(slash);
}
int split_port(const std::string& url) {
    const std::string head = "http://127.0.0.1:";
    return std::stoi(url.substr(head.size(), url.find('/', head.size()) - head.size()));
}

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The rows of every table of a SQLite file, counted.
int rows_in(const fs::path& file) {
    sqlite3* db = nullptr;
    int n = 0;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        std::vector<std::string> tables;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table'", -1, &s, nullptr);
        while (s && sqlite3_step(s) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
        for (const auto& t : tables) {
            sqlite3_prepare_v2(db, ("SELECT count(*) FROM \"" + t + "\"").c_str(), -1, &s, nullptr);
            if (s && sqlite3_step(s) == SQLITE_ROW) n += sqlite3_column_int(s, 0);
            sqlite3_finalize(s);
        }
    }
    sqlite3_close(db);
    return n;
}

class AccountBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("account-bridge-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        base_ = service_.base();
    }
    void TearDown() override {
        halt();
        fs::remove_all(dir_);
    }
    void start() {
        sidecar::http::Settings hs;
        hs.port = 0;
        sidecar::routes::AppSettings as;
        as.data_dir = dir_;
        as.autoconfig_base_url.clear();
        as.account_api_base = base_;
        as.account_timeout = std::chrono::milliseconds(timeout_ms_);
        std::map<std::string, std::string> vars = {{"CORVELLA_OAUTH_LOOPBACK_TEST_SERVERS", "1"}};
        for (std::string p : {"CORVELLA_GOOGLE_", "CORVELLA_MICROSOFT_"}) {
            vars[p + "CLIENT_ID"] = idp_.client_id;
            vars[p + "CLIENT_SECRET"] = idp_.client_secret;
            vars[p + "AUTH_URL"] = idp_.base() + "/authorize";
            vars[p + "TOKEN_URL"] = idp_.base() + "/token";
            vars[p + "USERINFO_URL"] = idp_.base() + "/userinfo";
            vars[p + "IMAP_HOST"] = "127.0.0.1";
        }
        as.oauth = sidecar::auth::oauth_settings_from([&](const char* name) {
            auto it = vars.find(name);
            return it == vars.end() ? std::string() : it->second;
        });
        auto made = sidecar::routes::App::create(hs, as, [](const mail::AccountConfig&) {
            return std::make_unique<QuietService>();
        });
        ASSERT_TRUE(made) << made.error();
        app_ = std::move(*made);
        ASSERT_TRUE(app_->bind());
        thread_ = std::thread([this] { app_->serve(); });
        cli_ = std::make_unique<httplib::Client>("127.0.0.1", app_->port());
        cli_->set_read_timeout(30, 0);
    }
    void halt() {
        if (!app_) return;
        cli_.reset();
        app_->stop();
        thread_.join();
        app_.reset();
    }

    static httplib::Headers auth(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
    static json body(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); }

    // An inbox signed in through the browser: the mail token of its session.
    std::string oauth_inbox() {
        auto started = cli_->Post("/api/sidecar/auth/login", R"({"provider":"gmail"})", "application/json");
        EXPECT_EQ(started->status, 200) << started->body;
        const auto s = body(started);
        const std::string url = s["auth_url"];
        httplib::Client idp("127.0.0.1", split_port(url));
        idp.set_url_encode(false);
        auto redirected = idp.Get(split_path(url).c_str());
        EXPECT_EQ(redirected->status, 302);
        const std::string back = redirected->get_header_value("Location");
        httplib::Client browser("127.0.0.1", split_port(back));
        browser.set_url_encode(false);
        EXPECT_EQ(browser.Get(split_path(back).c_str())->status, 200);
        auto polled = cli_->Get(("/api/sidecar/auth/poll/" + s["pending_token"].get<std::string>()).c_str());
        EXPECT_EQ(polled->status, 200) << polled->body;
        cookie_ = polled->get_header_value("Set-Cookie");
        cookie_ = cookie_.substr(0, cookie_.find(';'));
        return body(polled)["token"];
    }
    std::string imap_inbox() {
        auto r = cli_->Post("/api/sidecar/auth/login",
                            json{{"provider", "other"}, {"email", "ivy@example.net"}, {"password", "ivy-pass"},
                                 {"imap_server", "imap.example.net"}}
                                .dump(),
                            "application/json");
        EXPECT_EQ(r->status, 200) << r->body;
        return body(r)["token"];
    }
    httplib::Result bridge(const std::string& route, const httplib::Headers& h) {
        if (route == "/api/client-sync/access") return cli_->Get(route.c_str(), h);
        return cli_->Post(route.c_str(), h, "", "application/json");
    }
    // The ID tokens the stand-in was shown, in order.
    std::vector<std::string> id_tokens_shown() {
        std::vector<std::string> out;
        for (const auto& c : service_.calls())
            if (c.path == "/api/app-auth/mail-session") out.push_back(json::parse(c.body).value("id_token", ""));
        return out;
    }
    void answer_mail_session() {
        service_.answer("/app-auth/mail-session",
                        {200, json{{"token", "ms-token-1"}, {"expiresAt", "2026-12-17T10:10:00Z"}, {"email", kOlive}}.dump()});
    }

    IdentityProvider idp_;
    ServiceStandIn service_;
    std::string base_;
    int timeout_ms_ = 15000;
    fs::path dir_;
    std::string cookie_;
    std::unique_ptr<sidecar::routes::App> app_;
    std::thread thread_;
    std::unique_ptr<httplib::Client> cli_;
};

const char* const kRoutes[] = {"/api/corvella-account/mail-session", "/api/corvella-account/login-sso",
                               "/api/client-sync/access"};

TEST(AccountApiBase, OnlyHttpsOrLoopback) {
    struct Case {
        const char* given;
        const char* used; // nullptr: refused
    };
    const Case cases[] = {
        {"https://accounts.corvella.app/api", "https://accounts.corvella.app/api"},
        {" http://127.0.0.1:8011/api// ", "http://127.0.0.1:8011/api"},
        {"http://localhost:8011/api", "http://localhost:8011/api"},
        {"http://[::1]:8011/api", "http://[::1]:8011/api"},
        {"http://accounts.example.com/api", nullptr},
        {"http://127.0.0.1.example.com/api", nullptr},
        {"ftp://127.0.0.1/api", nullptr},
        {"https://user:secret@accounts.example.com/api", nullptr},
        {"https://accounts.example.com/api?x=1", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto got = sidecar::auth::account_api_base(c.given);
        if (c.used) {
            ASSERT_TRUE(got) << c.given << ": " << got.error();
            EXPECT_EQ(*got, c.used);
        } else {
            ASSERT_FALSE(got) << c.given;
            EXPECT_EQ(got.error().find("secret"), std::string::npos); // never the address itself
        }
    }
}

// Each route wants the inbox's own mail token; an inbox without an ID token is told so (or,
// for the access check, is let be) and the service is not asked.
TEST_F(AccountBridge, BearerRulesAndInboxesWithoutIdToken) {
    start();
    const std::string ivy = imap_inbox();
    for (const char* route : kRoutes) {
        SCOPED_TRACE(route);
        for (const auto& h : {httplib::Headers{}, auth("not-a-token")}) {
            auto r = bridge(route, h);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 401);
            EXPECT_EQ(body(r)["detail"], "Your mail session has ended. Sign in again.");
        }
        auto r = bridge(route, auth(ivy));
        ASSERT_TRUE(r);
        if (std::string(route) == "/api/client-sync/access") {
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(body(r), json({{"access", true}, {"checked", false}}));
        } else {
            EXPECT_EQ(r->status, 409);
            EXPECT_EQ(body(r)["detail"], kNoProof);
        }
    }
    EXPECT_TRUE(service_.calls().empty());

    // An inbox signed in through a provider that gave no ID token, and gives none on renewal.
    idp_.set_id_token(false);
    const std::string olive = oauth_inbox();
    auto r = bridge("/api/corvella-account/login-sso", auth(olive));
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(body(r)["detail"], kNoProof);
    EXPECT_EQ(idp_.refresh_grants(), 1); // it asked for one first
    EXPECT_TRUE(service_.calls().empty());
}

// The service's answers reach the front end as they came; the ID token goes to the service and
// nowhere else, and no token reaches the back end's output.
TEST_F(AccountBridge, OAuthInboxProvesItsAddressAndAnswersPassThrough) {
    start();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::string olive = oauth_inbox();
    answer_mail_session();
    const json session = {{"token", "account-session-token"}, {"sessionId", "s-1"}, {"expiresAt", "2027-01-16T00:00:00Z"},
                          {"account", {{"accountId", "a-1"}, {"email", kOlive}}}};
    service_.answer("/app-auth/login-sso", {200, session.dump()});
    service_.answer("/client-sync/access", {200, R"({"access":true})"});

    auto ms = bridge("/api/corvella-account/mail-session", auth(olive));
    ASSERT_EQ(ms->status, 200) << ms->body;
    EXPECT_EQ(body(ms), json({{"token", "ms-token-1"}, {"expiresAt", "2026-12-17T10:10:00Z"}, {"email", kOlive}}));
    auto calls = service_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bearer, "");
    const auto sent = json::parse(calls[0].body);
    EXPECT_EQ(sent["provider"], "gmail");
    const std::string id_token = sent["id_token"];
    auto payload = sidecar::auth::jwt_payload(id_token);
    ASSERT_TRUE(payload);
    EXPECT_EQ(json::parse(*payload)["email"], kOlive);

    service_.forget_calls();
    auto sso = bridge("/api/corvella-account/login-sso", auth(olive));
    ASSERT_EQ(sso->status, 200) << sso->body;
    EXPECT_EQ(body(sso), session);
    calls = service_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].path, "/api/app-auth/login-sso");
    EXPECT_EQ(calls[1].bearer, "ms-token-1");

    auto access = bridge("/api/client-sync/access", auth(olive));
    ASSERT_EQ(access->status, 200);
    EXPECT_EQ(body(access), json({{"access", true}}));
    EXPECT_EQ(idp_.refresh_grants(), 0); // the token of the sign-in still lives

    // Refusals with their status and detail unchanged, a revocation above all.
    struct Case {
        const char* route;
        const char* path;
        int status;
        json answer;
    };
    const Case cases[] = {
        {"/api/client-sync/access", "/client-sync/access", 401, {{"detail", kRevoked}}},
        {"/api/client-sync/access", "/client-sync/access", 401,
         {{"detail", "This Corvella account was deleted from the admin dashboard. Local data must be cleared."}}},
        {"/api/corvella-account/login-sso", "/app-auth/login-sso", 404,
         {{"detail", "No Corvella account exists for this mailbox. Create an account first."}}},
        {"/api/corvella-account/login-sso", "/app-auth/login-sso", 403, {{"detail", "Please verify your email before signing in."}}},
        {"/api/corvella-account/login-sso", "/app-auth/mail-session", 401,
         {{"detail", "This inbox could not prove its address. Sign in to Corvella with your password."}}},
        {"/api/corvella-account/mail-session", "/app-auth/mail-session", 429,
         {{"detail", "Too many attempts. Wait a few minutes and try again."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.path);
        answer_mail_session();
        service_.answer(c.path, {c.status, c.answer.dump()});
        auto r = bridge(c.route, auth(olive));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(body(r), c.answer);
    }
    // An answer that is no JSON keeps its status, with a sentence of ours.
    answer_mail_session();
    service_.answer("/client-sync/access", {502, "<html>bad gateway</html>"});
    auto garbled = bridge("/api/client-sync/access", auth(olive));
    EXPECT_EQ(garbled->status, 502);
    EXPECT_EQ(body(garbled)["detail"],
              "The Corvella account service answered in a way Corvella does not understand. Try again later.");

    halt();
    const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("POST /api/corvella-account/login-sso 200"), std::string::npos) << out;
    for (const std::string& secret : {id_token, olive, std::string("ms-token-1"), std::string("account-session-token")})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    // Sealed at rest like the other secrets.
    for (const char* f : {"sidecar.sqlite3", "sidecar.sqlite3-wal"})
        EXPECT_EQ(file_bytes(dir_ / f).find(id_token.substr(id_token.find('.') + 1, 40)), std::string::npos) << f;
}

// An expired ID token is renewed with the refresh token before the service sees it, and the
// new one is kept for the calls after.
TEST_F(AccountBridge, ExpiredIdTokenIsRenewedFirstAndKept) {
    idp_.set_id_token_lifetime(30); // inside the margin: as good as expired
    start();
    const std::string olive = oauth_inbox();
    idp_.set_id_token_lifetime(3600);
    answer_mail_session();
    service_.answer("/client-sync/access", {200, R"({"access":true})"});
    ASSERT_EQ(bridge("/api/client-sync/access", auth(olive))->status, 200);
    EXPECT_EQ(idp_.refresh_grants(), 1);
    // Kept across a restart of the back end too.
    halt();
    start();
    ASSERT_EQ(bridge("/api/client-sync/access", auth(olive))->status, 200);
    EXPECT_EQ(idp_.refresh_grants(), 1);
    const auto shown = id_tokens_shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], shown[1]);
    auto claims = json::parse(*sidecar::auth::jwt_payload(shown[0]));
    EXPECT_GT(claims["exp"].get<long long>() - claims["iat"].get<long long>(), 3000);
}

// No answer in time, or no service at all: the contract's 503, for each route.
TEST_F(AccountBridge, UnreachableServiceGives503) {
    timeout_ms_ = 400;
    struct Case {
        const char* name;
        std::string base;
        int delay_ms;
    };
    int closed = 0;
    {
        httplib::Server s;
        closed = s.bind_to_any_port("127.0.0.1");
    } // nothing listens there now
    const Case cases[] = {
        {"closed port", "http://127.0.0.1:" + std::to_string(closed) + "/api", 0},
        {"too slow", service_.base(), 1500},
        {"no usable base", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base_ = c.base;
        start();
        const std::string olive = oauth_inbox();
        service_.answer("/app-auth/mail-session", {200, R"({"token":"ms","expiresAt":"x","email":"o"})", c.delay_ms});
        for (const char* route : kRoutes) {
            SCOPED_TRACE(route);
            auto r = bridge(route, auth(olive));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 503);
            EXPECT_EQ(body(r), json({{"detail", kUnreachable}}));
        }
        halt();
    }
}

// Everything kept for the user goes: accounts, secrets and ID tokens, mail tokens and the
// cookie, the header cache, the correspondents, the send journal and copies kept aside.
TEST_F(AccountBridge, PurgeLeavesNothingOfTheUser) {
    start();
    const std::string olive = oauth_inbox();
    const std::string ivy = imap_inbox();
    const std::string cookie = cookie_;
    ASSERT_EQ(cli_->Post("/api/contacts/correspondents/ingest", auth(ivy),
                         R"({"addresses":[{"email":"zed@example.com","display_name":"Zed Secret"}]})", "application/json")
                  ->status,
              200);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ / "mail-cache.sqlite3").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; CREATE TABLE imap_header_cache(account TEXT, row TEXT);"
                     "INSERT INTO imap_header_cache VALUES('ivy', 'Subject: cached-subject-words');",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        sidecar::mail::SendJournal journal(dir_ / "send-journal.sqlite3");
        ASSERT_EQ(journal.claim("ivy", "<sent-id@example.net>").value(), sidecar::mail::SendJournal::Claim::Send);
        journal.release("ivy", "<sent-id@example.net>");
    }
    for (const char* aside : {"sidecar.sqlite3.damaged-20261217T000000Z", "mail-cache.sqlite3.damaged-20261217T000000Z",
                              "sidecar.sqlite3.old-key-20261217T000000Z"})
        std::ofstream(dir_ / aside) << "olive's old mail";
    std::ofstream(dir_ / "unrelated.txt") << "not ours to remove";
    ASSERT_GT(rows_in(dir_ / "send-journal.sqlite3"), 0);

    auto purge = cli_->Post("/api/sidecar/auth/purge-local-data", httplib::Headers{}, "", "application/json");
    ASSERT_EQ(purge->status, 200) << purge->body;
    for (const auto& t : {olive, ivy}) EXPECT_EQ(cli_->Get("/api/imap/inbox", auth(t))->status, 401);
    EXPECT_EQ(cli_->Post("/api/sidecar/auth/restore", {{"Cookie", cookie}}, "", "application/json")->status, 401);
    EXPECT_EQ(rows_in(dir_ / "mail-cache.sqlite3"), 0);
    EXPECT_EQ(rows_in(dir_ / "send-journal.sqlite3"), 0);
    EXPECT_EQ(rows_in(dir_ / "sidecar.sqlite3"), 0);
    for (const auto& e : fs::directory_iterator(dir_)) {
        const auto name = e.path().filename().string();
        EXPECT_EQ(name.find("damaged"), std::string::npos) << name;
        EXPECT_EQ(name.find("old-key"), std::string::npos) << name;
        const auto bytes = file_bytes(e.path());
        for (const char* words : {"cached-subject-words", "Zed Secret", "sent-id@example.net", kOlive})
            EXPECT_EQ(bytes.find(words), std::string::npos) << name << " holds " << words;
    }
    EXPECT_TRUE(fs::exists(dir_ / "unrelated.txt"));
    // The back end goes on: a new sign-in starts from nothing.
    const std::string again = imap_inbox();
    auto contacts = cli_->Get("/api/contacts/correspondents/export", auth(again));
    EXPECT_EQ(body(contacts)["contacts"], json::array());
}

} // namespace
