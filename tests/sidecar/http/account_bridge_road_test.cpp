// The account bridge on the real road: the back end signed in to an inbox through the
// identity-provider stand-in (Dovecot taking its XOAUTH2 tokens), whose ID tokens a stand-in
// OpenID issuer signs, and the real account service checking them against that issuer's keys.
#include "account_service/account_fixture.hpp"
#include "account_service/store/account_store.hpp"
#include "sidecar/auth/identity_provider.hpp"
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/mail/imap_service.hpp"
#include "sidecar/routes/app.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using sidecar::testing::IdentityProvider;
using sidecar::testing::MailServers;

// Olive gets both a mailbox and an account in the tests; Nell gets only a mailbox, for the case
// where no account matches.
constexpr const char* kOlive = "olive@example.org";
constexpr const char* kNell = "nell@example.org";
// Compared word for word after revocation in both tests, so a change of wording in the product has
// to be made here too.
constexpr const char* kRevoked =
    "This device was signed out of your Corvella account. Local data must be cleared; sign in again to continue.";

std::string path_of(const std::string& url) {
    return url.substr(url.find('/', std::string("http://127.0.0.1:").size()));
}
int port_of(const std::string& url) {
    const std::string head = "http://127.0.0.1:";
    return std::stoi(url.substr(head.size(), url.find('/', head.size()) - head.size()));
}

// Brings up the whole chain afresh for each test. The order in SetUp follows the addresses: the
// mail servers need the provider's, the account service needs the relay's port, and the back end
// needs the ports of the service and the mail servers. TearDown takes it down from the back end
// inwards.
class AccountBridgeRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from here and the test body is not run, but TearDown still is; it
        // therefore tests app_ and dir_ before using them.
        if (!MailServers::available() || !account_testing::Relay::available())
            GTEST_SKIP() << "dovecot or msmtpd is not installed";
        char tmpl[] = "/tmp/corvella-bridge-road-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(dir_ / "backend");

        // The provider's ID tokens are the issuer's, for the audience the service expects.
        idp_.client_id = issuer_.audience();
        // The provider passes its claims as JSON text and issuer_ signs them. The service gets the
        // same issuer through the issuers file below, so it can check these tokens as it would a
        // real provider's.
        idp_.set_signer({issuer_.issuer(), [this](const std::string& claims) {
                             return issuer_.token(json::parse(claims));
                         }});
        servers_.set_oauth2_introspection(idp_.base() + "/introspect");
        servers_.add_user(kOlive, "not-used-by-oauth");
        servers_.add_user(kNell, "not-used-by-oauth");
        ASSERT_TRUE(servers_.start());

        // Started before the service, whose SMTP setting has to name the relay's port.
        relay_ = std::make_unique<account_testing::Relay>(dir_ / "relay");
        database_ = "sqlite:" + (dir_ / "service" / "accounts.sqlite3").string();
        service_ = std::make_unique<account_testing::Service>(
            dir_, database_,
            std::map<std::string, std::string>{
                {"CORVELLA_ACCOUNT_SMTP", "smtp://127.0.0.1:" + std::to_string(relay_->port())},
                {"CORVELLA_ACCOUNT_SMTP_FROM", "accounts@corvella.test"},
                {"CORVELLA_ACCOUNT_OIDC_ISSUERS", issuer_.write_issuers_file(dir_).string()}});
        ASSERT_TRUE(service_->started()) << service_->log();
        // A failed ASSERT inside start_backend only leaves that function. Being the last step
        // here, it leaves nothing to run on a half-built set-up, and the test body is then not
        // run.
        start_backend();
    }
    // The order matters: the client goes first, then stop() lets serve() return, and app_ may be
    // freed only after the join because the thread is still using it. The service ends before the
    // relay it mails through, and the folder holding their files goes last.
    void TearDown() override {
        if (app_) {
            cli_.reset();
            app_->stop();
            serving_.join();
            app_.reset();
        }
        service_.reset();
        relay_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    void start_backend() {
        sidecar::http::Settings hs;
        // Port 0 asks for a free port; the real one is read from app_ after bind().
        hs.port = 0;
        sidecar::routes::AppSettings as;
        as.data_dir = dir_ / "backend";
        as.autoconfig_base_url.clear();
        auto base = sidecar::auth::account_api_base("http://127.0.0.1:" + std::to_string(service_->port()) + "/api");
        ASSERT_TRUE(base);
        as.account_api_base = *base;
        std::map<std::string, std::string> vars = {{"CORVELLA_OAUTH_LOOPBACK_TEST_SERVERS", "1"},
                                                   {"CORVELLA_GOOGLE_CLIENT_ID", idp_.client_id},
                                                   {"CORVELLA_GOOGLE_CLIENT_SECRET", idp_.client_secret},
                                                   {"CORVELLA_GOOGLE_AUTH_URL", idp_.base() + "/authorize"},
                                                   {"CORVELLA_GOOGLE_TOKEN_URL", idp_.base() + "/token"},
                                                   {"CORVELLA_GOOGLE_USERINFO_URL", idp_.base() + "/userinfo"},
                                                   {"CORVELLA_GOOGLE_IMAP_HOST", "127.0.0.1"},
                                                   {"CORVELLA_GOOGLE_IMAP_PORT", std::to_string(servers_.imaps_port())},
                                                   {"CORVELLA_GOOGLE_SMTP_HOST", "127.0.0.1"},
                                                   {"CORVELLA_GOOGLE_SMTP_PORT", std::to_string(servers_.submission_port())}};
        as.oauth = sidecar::auth::oauth_settings_from([&](const char* name) {
            auto it = vars.find(name);
            // A name not in the map reads as empty, just as an unset variable would.
            return it == vars.end() ? std::string() : it->second;
        });
        auto cache = as.data_dir / "mail-cache.sqlite3";
        // The cache path is captured by value because the app keeps calling this factory after
        // start_backend has returned and its locals are gone.
        auto made = sidecar::routes::App::create(hs, as, [cache](const sidecar::mail::AccountConfig& a) {
            return sidecar::mail::make_imap_service(a, cache);
        });
        ASSERT_TRUE(made) << made.error();
        app_ = std::move(*made);
        // Binding comes before the thread starts, so the port is settled when the client below
        // asks for it.
        ASSERT_TRUE(app_->bind());
        serving_ = std::thread([this] { app_->serve(); });
        cli_ = std::make_unique<httplib::Client>("127.0.0.1", app_->port());
        cli_->set_read_timeout(60, 0);
    }

    // The browser road for `email`: the mail token of its session.
    std::string oauth_inbox(const std::string& email) {
        idp_.set_user(email);
        auto started = cli_->Post("/api/sidecar/auth/login", R"({"provider":"gmail"})", "application/json");
        EXPECT_EQ(started->status, 200) << started->body;
        const auto s = json::parse(started->body);
        const std::string url = s["auth_url"];
        httplib::Client idp("127.0.0.1", port_of(url));
        // The address arrives already encoded, and encoding it a second time would change its
        // query values.
        idp.set_url_encode(false);
        // httplib does not follow redirects unless told to, so the 302 can be checked and its
        // Location followed by hand, as a browser would.
        auto redirected = idp.Get(path_of(url).c_str());
        EXPECT_EQ(redirected->status, 302);
        const std::string back = redirected->get_header_value("Location");
        httplib::Client browser("127.0.0.1", port_of(back));
        browser.set_url_encode(false);
        browser.set_read_timeout(60, 0);
        auto page = browser.Get(path_of(back).c_str());
        EXPECT_EQ(page->status, 200);
        EXPECT_NE(page->body.find("You are signed in"), std::string::npos) << page->body;
        // One poll is enough, since the page fetched above has already reported the sign-in as
        // complete. The pending token from the first reply ties the poll to this login.
        auto polled = cli_->Get(("/api/sidecar/auth/poll/" + s["pending_token"].get<std::string>()).c_str());
        EXPECT_EQ(polled->status, 200) << polled->body;
        return json::parse(polled->body)["token"];
    }

    // Talks to the account service directly, not through the back end, and reads the code from the
    // mail the relay caught. Each test has its own database, so the same address can be registered
    // again.
    void register_and_verify(const std::string& email) {
        const json registration = {{"email", email},
                                   {"password", "olive-password-1"},
                                   {"primaryMailboxEmail", email},
                                   {"primaryMailboxProvider", "gmail"},
                                   {"locale", "en-US"},
                                   {"timezone", "Europe/Dublin"},
                                   {"demographics", {{"gender", ""}, {"birthday", ""}}},
                                   {"onboarding", {{"savedInboxCount", 1}, {"currentMailboxId", "gmail:" + email}}}};
        auto r = service_->post("/app-auth/register", registration);
        ASSERT_EQ(r.status, 201) << r.text;
        const std::string code = relay_->latest_code(email);
        ASSERT_FALSE(code.empty());
        ASSERT_EQ(service_->post("/app-auth/verify-email", {{"token", code}}).status, 200);
    }

    // Calls a back-end route with the given bearer token and returns its JSON with the HTTP status
    // added as "_status", so one comparison covers both. The access check is a GET; the other
    // routes are POSTs with an empty body.
    json bridge(const std::string& route, const std::string& token) {
        httplib::Headers h = {{"Authorization", "Bearer " + token}};
        auto r = route == "/api/client-sync/access" ? cli_->Get(route.c_str(), h)
                                                    : cli_->Post(route.c_str(), h, "", "application/json");
        // No answer at all becomes -1, which no HTTP status equals, so the caller's check fails
        // with a readable value and no null result is touched.
        if (!r) return {{"_status", -1}};
        auto j = json::parse(r->body, nullptr, false);
        j["_status"] = r->status;
        return j;
    }

    IdentityProvider idp_;
    account_testing::Issuer issuer_;
    MailServers servers_;
    fs::path dir_;
    // The service, the revoke command and the store opened in the second test all use this same
    // file, which is how changes made outside the service reach it.
    std::string database_;
    // Held by pointer, like the service and the app, because each is built only once the folder
    // and ports it needs are known.
    std::unique_ptr<account_testing::Relay> relay_;
    std::unique_ptr<account_testing::Service> service_;
    std::unique_ptr<sidecar::routes::App> app_;
    // Runs app_->serve(). It must be joined before the fixture is destroyed, since a std::thread
    // that is still joinable ends the program.
    std::thread serving_;
    std::unique_ptr<httplib::Client> cli_;
};

TEST_F(AccountBridgeRoad, SignInFromTheInboxThenRevocationReachesTheAccessCheck) {
    const std::string olive = oauth_inbox(kOlive);
    register_and_verify(kOlive);

    auto sso = bridge("/api/corvella-account/login-sso", olive);
    ASSERT_EQ(sso["_status"], 200) << sso.dump();
    // This also gives the log checks at the end their meaning, as they search for this very token.
    EXPECT_FALSE(sso["token"].get<std::string>().empty());
    EXPECT_EQ(sso["account"]["email"], kOlive);
    // The account session works at the service itself.
    auto me = service_->get("/app-auth/me", sso["token"]);
    EXPECT_EQ(me.status, 200) << me.text;

    auto ms = bridge("/api/corvella-account/mail-session", olive);
    ASSERT_EQ(ms["_status"], 200) << ms.dump();
    EXPECT_EQ(ms["email"], kOlive);
    // The token from mail-session is accepted by the service's own login-sso, so a client can make
    // that exchange itself without the back end.
    EXPECT_EQ(service_->post("/app-auth/login-sso", json::object(), ms["token"]).status, 200);

    // An inbox whose address has no account.
    const std::string nell = oauth_inbox(kNell);
    auto missing = bridge("/api/corvella-account/login-sso", nell);
    // Nell's mailbox sign-in succeeded, so this refusal concerns the missing account and not the
    // token.
    EXPECT_EQ(missing["_status"], 404);
    EXPECT_EQ(missing["detail"], "No Corvella account exists for this mailbox. Create an account first.");

    auto access = bridge("/api/client-sync/access", olive);
    // Access has to be granted first; otherwise the 401 after revocation would prove nothing.
    EXPECT_EQ(access["_status"], 200) << access.dump();
    EXPECT_EQ(access["access"], true);

    // The command changes the database while the service keeps running, so the next check shows
    // that revocation works without a restart or a new sign-in.
    auto ran = account_testing::run_command({"revoke-devices", kOlive}, database_);
    ASSERT_EQ(ran.code, 0) << ran.output;
    auto revoked = bridge("/api/client-sync/access", olive);
    EXPECT_EQ(revoked, json({{"detail", kRevoked}, {"_status", 401}}));

    // Nothing secret in what the service wrote either.
    const std::string log = service_->log();
    // An empty token would be found at position 0 and fail the check, so it cannot pass just
    // because a token was blank.
    EXPECT_EQ(log.find(sso["token"].get<std::string>()), std::string::npos);
    EXPECT_EQ(log.find(ms["token"].get<std::string>()), std::string::npos);
}

// Keeps two tokens apart: mail comes from the inbox sign-in and product from a password login at
// the service. Only the second may open the client-sync routes; the test then follows a profile
// and a feature request through to the store and ends with revocation.
TEST_F(AccountBridgeRoad, ClientSyncGoesToTheServiceUnderTheProductAccountOnly) {
    const std::string mail = oauth_inbox(kOlive);
    register_and_verify(kOlive);
    const auto login = service_->post("/app-auth/login", {{"email", kOlive}, {"password", "olive-password-1"}});
    ASSERT_EQ(login.status, 200) << login.text;
    const std::string product = login.body["token"];

    // Like bridge(), but with the method and body chosen by the caller. An empty token sends no
    // Authorization header at all, and a GET ignores the body, so the loop below can pass the same
    // one to every route.
    auto call = [&](const char* method, const std::string& route, const std::string& token, const json& body = {}) {
        httplib::Headers h;
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        auto r = std::string(method) == "GET" ? cli_->Get(route.c_str(), h)
                                              : cli_->Post(route.c_str(), h, body.dump(), "application/json");
        if (!r) return json{{"_status", -1}};
        auto j = json::parse(r->body, nullptr, false);
        j["_status"] = r->status;
        return j;
    };
    const std::string board = "/api/client-sync/support/features";
    const json report = {{"platform", "desktop"}, {"provider", "gmail"}, {"appVersion", "desktop"}};

    // The inbox's own token, or none, never reaches the service: each route says what it needs.
    const std::string profile_needs = "Sign in to your Corvella account to keep this device's settings in sync.";
    const std::string board_needs = "Sign in to your Corvella account to see, add and vote on feature requests.";
    const struct {
        const char* method;
        std::string route;
        const std::string* detail;
    } needs_account[] = {
        {"POST", "/api/client-sync/profile", &profile_needs},
        {"GET", board, &board_needs},
        {"POST", board, &board_needs},
        {"POST", board + "/feat_1/vote", &board_needs},
    };
    // Four routes with two tokens each make eight calls, and each must give the 401 text of its
    // own route; the trace names the pair that failed.
    for (const auto& c : needs_account)
        for (const std::string& token : {mail, std::string()}) {
            SCOPED_TRACE(std::string(c.method) + " " + c.route + (token.empty() ? " without a token" : " with the mail token"));
            EXPECT_EQ(call(c.method, c.route, token, {{"title", "Some idea"}, {"upvoted", true}}),
                      (json{{"detail", *c.detail}, {"_status", 401}}));
        }
    // The back end must have refused by itself. This has to stand before the calls with the
    // product token, which do go on to the service.
    EXPECT_EQ(service_->log().find("/api/client-sync/"), std::string::npos) << service_->log();

    auto saved = call("POST", "/api/client-sync/profile", product, report);
    EXPECT_EQ(saved, (json{{"saved", true}, {"_status", 200}}));
    auto store = account_service::open_account_store(database_);
    ASSERT_TRUE(store) << store.error();
    // Reads the stored row directly, past both servers, to show that the profile was filed under
    // the account that logged in and kept unchanged.
    auto kept = (*store)->client_profiles(login.body["account"]["accountId"]);
    ASSERT_TRUE(kept && kept->size() == 1u);
    EXPECT_EQ(json::parse(kept->front().profile_json), report);

    // The empty board is the starting point that makes the later count of one feature meaningful.
    EXPECT_EQ(call("GET", board, product), (json{{"features", json::array()}, {"_status", 200}}));
    auto added = call("POST", board, product, {{"title", "Spoken dates"}, {"description", "Read dates aloud."}});
    ASSERT_EQ(added["_status"], 201) << added.dump();
    const std::string id = added["feature"]["id"];
    auto voted = call("POST", board + "/" + id + "/vote", product, {{"upvoted", true}});
    EXPECT_EQ(voted["feature"]["voteCount"], 1) << voted.dump();
    auto listed = call("GET", board, product);
    ASSERT_EQ(listed["features"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["features"][0]["viewerHasVoted"], true);
    // The service's refusals come back as they are; an id the service never makes is no path.
    auto short_title = call("POST", board, product, {{"title", "abc"}});
    EXPECT_EQ(short_title["_status"], 422);
    // "abc" has three characters, one too few. Here detail is a list of problems, unlike the plain
    // string in the back end's own refusals, which shows that the service's body was passed on as
    // it was.
    EXPECT_EQ(short_title["detail"][0]["msg"], "Use at least 4 characters.");
    EXPECT_EQ(call("POST", board + "/feat_gone/vote", product, {{"upvoted", true}})["_status"], 404);
    // Decoded, %2F is a slash, so this id would climb out of the features path towards the logout
    // route. The 404 alone could have come from either side; the log check below shows the request
    // was not passed on.
    EXPECT_EQ(call("POST", board + "/..%2Fapp-auth%2Flogout/vote", product, {{"upvoted", true}})["_status"], 404);
    EXPECT_EQ(service_->log().find("app-auth/logout"), std::string::npos);

    ASSERT_EQ(account_testing::run_command({"revoke-devices", kOlive}, database_).code, 0);
    // The same token and report were accepted earlier, so only the revocation can explain the
    // refusal.
    EXPECT_EQ(call("POST", "/api/client-sync/profile", product, report), json({{"detail", kRevoked}, {"_status", 401}}));
    EXPECT_EQ(service_->log().find(product), std::string::npos);
}

} // namespace
