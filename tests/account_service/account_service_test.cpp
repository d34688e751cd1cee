// The account service's contract, run against the real program on every kind of storage.
#include "account_service/account_fixture.hpp"
#include "account_service/store/account_store.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <tuple>

namespace account_testing {
namespace {

// These two texts are compared word for word. Each also contains phrases that
// has_revocation_phrase() looks for, so the same wording in an ordinary 401 would be noticed.
const char* kRevoked = "This device was signed out of your Corvella account. Local data must "
                       "be cleared; sign in again to continue.";
const char* kDeleted =
    "This Corvella account was deleted from the admin dashboard. Local data must be cleared.";

// The text is lowered before the search, so "Local data" in a message still matches; the phrases
// in the list must therefore stay in lower case.
bool has_revocation_phrase(const std::string& text) {
    for (const char* p : {"deleted from the admin dashboard", "local data must be cleared",
                          "sign in again to continue"}) {
        std::string lower = text;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find(p) != std::string::npos)
            return true;
    }
    return false;
}

// A 401 of an ordinary ending: "Not authenticated.", never a revocation phrase.
void expect_plain_401(const Reply& r) {
    EXPECT_EQ(r.status, 401) << r.text;
    EXPECT_EQ(r.detail(), "Not authenticated.");
    EXPECT_FALSE(has_revocation_phrase(r.text));
}

// Each test gets its own scratch folder, relay, database and issuer, and runs once per storage
// kind. Services started through start() share the database of their test.
class AccountServiceTest : public ::testing::TestWithParam<StoreBackend> {
  protected:
    // A skip leaves SetUp early, with dir_ empty and relay_ null, and the test body does not run.
    // TearDown still does, so it has to cope with both.
    void SetUp() override {
        if (!GetParam().available())
            GTEST_SKIP() << GetParam().name << " is not available here";
        if (!Relay::available())
            GTEST_SKIP() << "msmtpd is not installed";
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/corvella-acct-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        relay_ = std::make_unique<Relay>(dir_ / "relay");
        database_ = GetParam().fresh_database(dir_);
        issuers_file_ = issuer_.write_issuers_file(dir_);
    }
    // The order matters. Services stop first because they use the database and the relay, then the
    // relay stops through the pid file in its folder, and the scratch folder goes last.
    void TearDown() override {
        services_.clear();
        relay_.reset();
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // Starts another service on the test's database. The returned reference stays good when more
    // are started, since the vector holds pointers and growing it does not move the services.
    Service& start(std::map<std::string, std::string> extra = {}) {
        // emplace leaves an existing key alone, so a value from the test wins over these defaults.
        // Passing an empty CORVELLA_ACCOUNT_SMTP, for example, starts a service without the relay.
        extra.emplace("CORVELLA_ACCOUNT_SMTP", "smtp://127.0.0.1:" + std::to_string(relay_->port()));
        extra.emplace("CORVELLA_ACCOUNT_SMTP_FROM", "accounts@corvella.test");
        extra.emplace("CORVELLA_ACCOUNT_OIDC_ISSUERS", issuers_file_.string());
        services_.push_back(std::make_unique<Service>(dir_, database_, extra));
        // An EXPECT is used because ASSERT needs a function returning void. The service's own log
        // is printed when the start fails.
        EXPECT_TRUE(services_.back()->started()) << services_.back()->log();
        return *services_.back();
    }

    // A complete, acceptable body apart from what the caller passes in, so a test can break the
    // address or the password alone.
    json registration(const std::string& email, const std::string& password) const {
        return {{"email", email},
                {"password", password},
                {"primaryMailboxEmail", email},
                {"primaryMailboxProvider", "gmail"},
                {"locale", "en-US"},
                {"timezone", "Europe/Dublin"},
                {"demographics", {{"gender", "Woman"}, {"birthday", "1990-03-07"}}},
                {"onboarding", {{"savedInboxCount", 1}, {"currentMailboxId", "gmail:" + email}}}};
    }

    // Registers and verifies; the session reply of the verification.
    Reply verified_account(Service& s, const std::string& email, const std::string& password) {
        // The code is looked up straight after the 201, without waiting, so these tests need the
        // mail to be delivered before the service answers.
        const Reply r = s.post("/app-auth/register", registration(email, password));
        EXPECT_EQ(r.status, 201) << r.text;
        const std::string code = relay_->latest_code(email);
        EXPECT_FALSE(code.empty());
        codes_.push_back(code);
        return s.post("/app-auth/verify-email", {{"token", code}});
    }

    // Trades a well signed ID token for the service's mail session token. That is not an app
    // session; login-sso turns it into one.
    std::string mail_session(Service& s, const std::string& email) {
        const Reply r = s.post("/app-auth/mail-session",
                               {{"provider", "gmail"}, {"id_token", issuer_.token(issuer_.good_claims(email))}});
        EXPECT_EQ(r.status, 200) << r.text;
        return r.body.value("token", "");
    }

    fs::path dir_;
    std::string database_;
    std::unique_ptr<Relay> relay_;
    Issuer issuer_;
    fs::path issuers_file_;
    std::vector<std::unique_ptr<Service>> services_;
    std::vector<std::string> codes_;
};

TEST_P(AccountServiceTest, WholeJourneyWithMailedCodesAndNothingSecretInLogOrBodies) {
    Service& s = start();
    const std::string email = "ann@example.org", password = "first-password-1",
                      second = "second-password-2", third = "third-password-3";
    // Successful replies are collected here so the end of the test can search their bodies for
    // passwords and codes.
    std::vector<Reply> replies;

    // Blanks and capitals are sent on purpose: the reply must show the trimmed, lower-case
    // address, and later steps use that form.
    Reply r = s.post("/app-auth/register", registration("  Ann@Example.org ", password));
    ASSERT_EQ(r.status, 201) << r.text;
    EXPECT_EQ(r.body, (json{{"success", true},
                            {"requiresEmailVerification", true},
                            {"email", email},
                            {"message", "Check your email for a verification code."}}));
    // The same address in tidy form counts as a duplicate, so the comparison is made on the
    // cleaned address.
    EXPECT_EQ(s.post("/app-auth/register", registration(email, password)).detail(),
              "An account with this email already exists.");
    EXPECT_EQ(s.post("/app-auth/lookup", {{"email", email}}).body, (json{{"exists", true}}));
    EXPECT_EQ(s.post("/app-auth/lookup", {{"email", "nobody@example.org"}}).body,
              (json{{"exists", false}}));
    // The password is right here, so the answer is 403 about the unverified address and not the
    // 401 of a wrong password.
    r = s.post("/app-auth/login", {{"email", email}, {"password", password}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.detail(), "Please verify your email before signing in.");

    const std::string code = relay_->latest_code(email);
    ASSERT_FALSE(code.empty());
    codes_.push_back(code);
    // A wrong code, then the mailed one (pasted in lower case with blanks), then it again.
    std::string wrong = code;
    // A code has 19 characters, four groups of four with three dashes, so index 18 is the last
    // one. Swapping it for another letter of the same alphabet keeps the shape valid and makes
    // only the value wrong.
    wrong[18] = wrong[18] == 'Z' ? 'Y' : 'Z';
    r = s.post("/app-auth/verify-email", {{"token", wrong}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), "That verification code is not valid or has expired.");
    std::string pasted = " " + code + " ";
    for (char& c : pasted)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r = s.post("/app-auth/verify-email", {{"token", pasted}});
    ASSERT_EQ(r.status, 200) << r.text;
    replies.push_back(r);
    const std::string first_token = r.body["token"];
    // 32 bytes in unpadded base64 take 43 characters, since 256 / 6 rounds up to 43.
    EXPECT_EQ(first_token.size(), 43u); // 256 bits
    EXPECT_TRUE(r.body["sessionId"].is_string());
    EXPECT_TRUE(r.body["expiresAt"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(r.body["account"]["email"], email);
    EXPECT_EQ(r.body["account"]["emailVerified"], true);
    // Registration already stored the onboarding details, yet the step counts as open until
    // complete-onboarding is called.
    EXPECT_EQ(r.body["account"]["onboarding"]["completed"], false);
    EXPECT_EQ(r.body["account"]["onboarding"]["demographics"]["birthday"], "1990-03-07");
    // Registration sent no calendar settings, and the reply shows an empty object for them, not
    // null.
    EXPECT_EQ(r.body["account"]["onboarding"]["sharedCalendarSettings"], json::object());
    EXPECT_EQ(r.body["account"]["onboarding"]["savedInboxCount"], 1);
    EXPECT_EQ(s.post("/app-auth/verify-email", {{"token", code}}).status, 400); // used up

    r = s.post("/app-auth/login", {{"email", email}, {"password", "not-the-password"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.detail(), "Incorrect email or password.");
    r = s.post("/app-auth/login", {{"email", "ANN@example.org"}, {"password", password}});
    ASSERT_EQ(r.status, 200) << r.text;
    replies.push_back(r);
    // This is a second session beside first_token. Both are kept so the password change can show
    // which one survives.
    const std::string token = r.body["token"];

    r = s.get("/app-auth/me", token);
    ASSERT_EQ(r.status, 200);
    replies.push_back(r);
    // The token is handed out at sign-in and not repeated by later account replies.
    EXPECT_FALSE(r.body.contains("token"));
    EXPECT_EQ(r.body["account"]["accountId"], replies[0].body["account"]["accountId"]);

    // Address change: a wrong password is 403 (the session lives on), then the change.
    r = s.post("/app-auth/me/change-associated-email", {{"newEmail", "ann.new@example.org"}, {"password", "wrong-password"}}, token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.detail(), "Your password is not correct.");
    EXPECT_FALSE(has_revocation_phrase(r.text));
    // The new address is cleaned like the first one: capitals go in, lower case comes back.
    r = s.post("/app-auth/me/change-associated-email", {{"newEmail", "Ann.New@example.org"}, {"password", password}}, token);
    ASSERT_EQ(r.status, 200) << r.text;
    replies.push_back(r);
    EXPECT_EQ(r.body["account"]["email"], "ann.new@example.org");
    EXPECT_FALSE(r.body.contains("token"));

    // Password change: other sessions end, this one stays.
    r = s.post("/app-auth/me/change-password", {{"currentPassword", "wrong-password"}, {"newPassword", second}}, token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.detail(), "Your current password is not correct.");
    // The current password is correct, so the 422 can only be about the new one, and the error
    // names that field.
    r = s.post("/app-auth/me/change-password", {{"currentPassword", password}, {"newPassword", "short"}}, token);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body["detail"][0]["loc"], (json{"body", "newPassword"}));
    EXPECT_EQ(r.body["detail"][0]["msg"], "Use at least 8 characters.");
    r = s.post("/app-auth/me/change-password", {{"currentPassword", password}, {"newPassword", second}}, token);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body, (json{{"message", "Your password was updated."}}));
    // first_token came from the verification and made no password change, so it ends; token made
    // the request and stays valid.
    expect_plain_401(s.get("/app-auth/me", first_token));
    EXPECT_EQ(s.get("/app-auth/me", token).status, 200);

    // The values differ from those at registration, so the checks below prove an update: completed
    // goes from false to true and the inbox count from 1 to 2.
    r = s.post("/app-auth/me/complete-onboarding",
               {{"primaryMailboxEmail", "ann@example.org"}, {"primaryMailboxProvider", "gmail"},
                {"locale", "fr-FR"}, {"timezone", "Europe/Paris"},
                {"demographics", {{"gender", "Prefer not to say"}, {"birthday", ""}}},
                {"onboarding", {{"savedInboxCount", 2}, {"currentMailboxId", nullptr}}}},
               token);
    ASSERT_EQ(r.status, 200) << r.text;
    replies.push_back(r);
    EXPECT_EQ(r.body["account"]["onboarding"]["completed"], true);
    EXPECT_EQ(r.body["account"]["onboarding"]["demographics"]["gender"], "Prefer not to say");
    EXPECT_EQ(r.body["account"]["onboarding"]["savedInboxCount"], 2);
    EXPECT_EQ(r.body["account"]["locale"], "fr-FR");

    const json calendar = {{"enabled", true}, {"calendars", {"work", "home"}}};
    r = s.post("/app-auth/me/calendar-settings", {{"sharedCalendarSettings", calendar}}, token);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["account"]["onboarding"]["sharedCalendarSettings"], calendar);
    // Reading the settings back with a new request shows they were stored and not just echoed.
    EXPECT_EQ(s.get("/app-auth/me", token).body["account"]["onboarding"]["sharedCalendarSettings"], calendar);

    // Forgot and reset: every session ends, ordinarily.
    const json forgot_answer = {{"message", "If an account exists for this address, we sent a reset code."}};
    EXPECT_EQ(s.post("/app-auth/forgot-password", {{"email", "nobody@example.org"}}).body, forgot_answer);
    EXPECT_EQ(relay_->messages_to("nobody@example.org"), 0);
    EXPECT_EQ(s.post("/app-auth/forgot-password", {{"email", "ann.new@example.org"}}).body, forgot_answer);
    const std::string reset = relay_->latest_code("ann.new@example.org");
    ASSERT_FALSE(reset.empty());
    ASSERT_NE(reset, code);
    codes_.push_back(reset);
    // The verification code has the same format but was used up for another purpose, so it must
    // not reset a password.
    r = s.post("/app-auth/reset-password", {{"token", code}, {"newPassword", third}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), "That reset code is not valid or has expired.");
    r = s.post("/app-auth/reset-password", {{"token", reset}, {"newPassword", third}});
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body, (json{{"message", "Your password was updated. Sign in with your new password."}}));
    // A reset code works once; the second use fails although the new password is acceptable.
    EXPECT_EQ(s.post("/app-auth/reset-password", {{"token", reset}, {"newPassword", third}}).status, 400);
    expect_plain_401(s.get("/app-auth/me", token));
    // The password before the reset no longer signs in, while the third one does.
    EXPECT_EQ(s.post("/app-auth/login", {{"email", "ann.new@example.org"}, {"password", second}}).status, 401);
    r = s.post("/app-auth/login", {{"email", "ann.new@example.org"}, {"password", third}});
    ASSERT_EQ(r.status, 200) << r.text;
    const std::string last = r.body["token"];

    r = s.post("/app-auth/logout", json::object(), last);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json::object());
    expect_plain_401(s.get("/app-auth/me", last));

    // The service is stopped first so that its log is complete before it is searched.
    s.stop();
    const std::string log = s.log();
    EXPECT_NE(log.find("POST /api/app-auth/register 201"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /api/app-auth/me 401"), std::string::npos);
    // The log must not hold session tokens either. The reply check below leaves them out, because
    // sign-in replies have to carry a token.
    for (const std::string& secret : {password, second, third, code, reset, first_token, token, last})
        EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds a secret";
    for (const auto& reply : replies)
        for (const std::string& secret : {password, second, third, code, reset})
            EXPECT_EQ(reply.text.find(secret), std::string::npos);
}

TEST_P(AccountServiceTest, CodeTakesFiveAttemptsAndAnOutboxWithoutRelayNamesOnlyTheFile) {
    // No relay: the mail goes into the outbox, and the log names the file, never the code.
    const fs::path outbox = dir_ / "outbox";
    // The empty relay setting replaces the one start() would add, which sends the mail to the
    // outbox folder.
    Service& s = start({{"CORVELLA_ACCOUNT_SMTP", ""}, {"CORVELLA_ACCOUNT_OUTBOX", outbox.string()}});
    ASSERT_EQ(s.post("/app-auth/register", registration("bo@example.org", "bo-password-1")).status, 201);
    ASSERT_TRUE(fs::exists(outbox));
    // Mail in the outbox contains live codes, so the folder is open to its owner only (0700) and
    // each file likewise (0600).
    EXPECT_EQ(fs::status(outbox).permissions() & fs::perms::all, fs::perms::owner_all);
    std::string code, file;
    // One registration has been made, so one file is expected. Its name is kept to tell it from
    // the later mail and to look for it in the log.
    for (const auto& e : fs::directory_iterator(outbox)) {
        file = e.path().filename();
        EXPECT_EQ(e.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        std::ifstream in(e.path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // The code stands in the mail after four blanks, so it starts 4 characters past the match
        // and is 19 long with its dashes.
        const auto at = text.find("    ");
        ASSERT_NE(at, std::string::npos);
        code = text.substr(at + 4, 19);
    }
    ASSERT_EQ(code.size(), 19u);

    // Five wrong tries at this code (same lookup part) use it up: the right one fails after.
    for (int i = 0; i < 5; ++i) {
        std::string wrong = code;
        // Changes one character of the last group: i = 0 to 4 gives positions 15, 16, 17, 18 and
        // 15 again. The first three groups stay intact, and the fifth try repeats the first wrong
        // code and still counts.
        wrong[15 + (i % 4)] = wrong[15 + (i % 4)] == 'Z' ? 'Y' : 'Z';
        EXPECT_EQ(s.post("/app-auth/verify-email", {{"token", wrong}}).status, 400);
    }
    EXPECT_EQ(s.post("/app-auth/verify-email", {{"token", code}}).status, 400);
    // Text that is no code at all gets the same 400 as a wrong code, not a field error.
    EXPECT_EQ(s.post("/app-auth/verify-email", {{"token", "not a code"}}).status, 400);

    // A new code works; the answer to resend never tells whether the address is known.
    const json resend = {{"message", "If that address is waiting for verification, we sent a new code."}};
    EXPECT_EQ(s.post("/app-auth/resend-verification", {{"email", "nobody@example.org"}}).body, resend);
    EXPECT_EQ(s.post("/app-auth/resend-verification", {{"email", "bo@example.org"}}).body, resend);
    std::string fresh;
    // The outbox now holds the old and the new mail. Directory order says nothing about age, so
    // the new one is the file whose name differs.
    for (const auto& e : fs::directory_iterator(outbox)) {
        std::ifstream in(e.path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (e.path().filename() != file)
            fresh = text.substr(text.find("    ") + 4, 19);
    }
    ASSERT_EQ(fresh.size(), 19u);
    EXPECT_EQ(s.post("/app-auth/verify-email", {{"token", fresh}}).status, 200);
    s.stop();
    // An operator can find the mail through the logged file name, while neither code appears in
    // the log.
    EXPECT_NE(s.log().find(file), std::string::npos);
    EXPECT_EQ(s.log().find(code), std::string::npos);
    EXPECT_EQ(s.log().find(fresh), std::string::npos);
}

TEST_P(AccountServiceTest, ExpiredSessionsAndCodesAnswerOrdinarily) {
    // Sessions and codes both last 1500 ms here. Registering, verifying and the first use of the
    // session have to fit in that time, or the test fails before it reaches the expiry.
    Service& s = start({{"CORVELLA_ACCOUNT_TEST_SESSION_MS", "1500"}, {"CORVELLA_ACCOUNT_TEST_CODE_MS", "1500"}});
    const Reply v = verified_account(s, "cy@example.org", "cy-password-1");
    ASSERT_EQ(v.status, 200) << v.text;
    const std::string token = v.body["token"];
    EXPECT_EQ(s.get("/app-auth/me", token).status, 200);
    ASSERT_EQ(s.post("/app-auth/forgot-password", {{"email", "cy@example.org"}}).status, 200);
    const std::string reset = relay_->latest_code("cy@example.org");
    // 1700 ms is longer than both lifetimes, so the session and the reset code have run out by
    // now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    expect_plain_401(s.get("/app-auth/me", token));
    EXPECT_EQ(s.post("/app-auth/reset-password", {{"token", reset}, {"newPassword", "cy-password-2"}}).status, 400);
}

TEST_P(AccountServiceTest, EveryAccountPathWantsAValidBearer) {
    Service& s = start();
    const Reply v = verified_account(s, "di@example.org", "di-password-1");
    ASSERT_EQ(v.status, 200);
    // Logging out turns a token that was once valid into a dead one, the third case in the loop
    // below.
    ASSERT_EQ(s.post("/app-auth/logout", json::object(), v.body["token"]).status, 200);
    // A new path that needs a session belongs in this list. The 12 paths with three tokens each
    // make 36 requests.
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"GET", "/app-auth/me"},
        {"POST", "/app-auth/logout"},
        {"POST", "/app-auth/me/change-associated-email"},
        {"POST", "/app-auth/me/change-password"},
        {"POST", "/app-auth/me/complete-onboarding"},
        {"POST", "/app-auth/me/calendar-settings"},
        {"POST", "/app-auth/login-sso"},
        {"POST", "/client-sync/access"},
        {"POST", "/client-sync/profile"},
        {"GET", "/client-sync/support/features"},
        {"POST", "/client-sync/support/features"},
        {"POST", "/client-sync/support/features/feat_0/vote"},
    };
    for (const auto& [method, path] : paths)
        for (const std::string& token : {std::string(), std::string("made-up-token"), v.body["token"].get<std::string>()}) {
            SCOPED_TRACE(method + " " + path + (token.empty() ? " without a token" : " with a dead token"));
            // The empty body lacks fields that several of these paths require, and feat_0 was not
            // created. A plain 401 therefore shows that the token is checked before the body or
            // the feature.
            expect_plain_401(method == "GET" ? s.get(path, token) : s.post(path, json::object(), token));
        }
}

TEST_P(AccountServiceTest, EachDeviceKeepsItsLatestProfileUntilTheAccountIsDeleted) {
    Service& s = start();
    const Reply v = verified_account(s, "jo@example.org", "jo-password-1");
    ASSERT_EQ(v.status, 200) << v.text;
    // Each sign-in counts as a device of its own: the verification gives the laptop session, the
    // login below the desktop one.
    const std::string laptop = v.body["token"], account_id = v.body["account"]["accountId"];
    const Reply second = s.post("/app-auth/login", {{"email", "jo@example.org"}, {"password", "jo-password-1"}});
    ASSERT_EQ(second.status, 200);
    const std::string desktop = second.body["token"];

    // The number appears in mailboxCount and also flips a setting, so two reports cannot be
    // mistaken for each other: 1 gives false, 2 gives true.
    auto report = [](int n) {
        return json{{"platform", "desktop"}, {"mail", {{"mailboxCount", n}}}, {"settings", {{"velMora", n > 1}}}};
    };
    // The laptop reports 1 and then 2, the desktop 3. What must remain is 2 for the laptop and 3
    // for the desktop. The first entry spells out the pair type for the whole list.
    for (const auto& [token, n] : {std::pair{laptop, 1}, {laptop, 2}, {desktop, 3}}) {
        const Reply r = s.post("/client-sync/profile", report(n), token);
        ASSERT_EQ(r.status, 200) << r.text;
        EXPECT_EQ(r.body, (json{{"saved", true}}));
    }
    // A body that is no object at all is answered with a plain sentence in detail, not with a list
    // of fields.
    Reply r = s.post("/client-sync/profile", json::array({1}), laptop);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.detail(), "The request body must be a JSON object.");

    // Opens the same database beside the running service to look at the stored rows directly.
    auto store = account_service::open_account_store(database_);
    ASSERT_TRUE(store) << store.error();
    auto kept = (*store)->client_profiles(account_id);
    ASSERT_TRUE(kept);
    std::map<std::string, json> by_device;
    // Profiles are stored under the session id as the device id. They are parsed before comparing,
    // so key order and spacing do not matter.
    for (const auto& p : *kept)
        by_device[p.device_id] = json::parse(p.profile_json);
    EXPECT_EQ(by_device, (std::map<std::string, json>{{v.body["sessionId"], report(2)},
                                                      {second.body["sessionId"], report(3)}}));

    // The command runs as a separate process, and the store opened above must see the rows gone.
    ASSERT_EQ(run_command({"delete-account", "jo@example.org"}, database_).code, 0);
    EXPECT_TRUE((*store)->client_profiles(account_id)->empty());
}

TEST_P(AccountServiceTest, TheBoardChecksTitlesCountsOneVotePerAccountAndListsByVotes) {
    Service& s = start();
    const Reply ann_v = verified_account(s, "ann@example.org", "ann-password-1");
    const Reply bob_v = verified_account(s, "bob@example.org", "bob-password-1");
    ASSERT_EQ(ann_v.status, 200);
    ASSERT_EQ(bob_v.status, 200);
    const std::string ann = ann_v.body["token"], bob = bob_v.body["token"];
    const std::string path = "/client-sync/support/features";
    EXPECT_EQ(s.get(path, ann).body, (json{{"features", json::array()}}));

    // The limit counts characters and not bytes: 140 of these are 280 bytes and must be accepted,
    // while one more letter makes 141 and is refused.
    const std::string e_acute = "\xC3\xA9"; // one character, two bytes
    std::string longest, too_long;
    for (int i = 0; i < 140; ++i)
        longest += e_acute;
    too_long = longest + "e";
    // Each case breaks one field. The title "  abc \n" has 7 characters but 3 after trimming,
    // which shows that blanks are removed before the length check.
    const struct {
        json body;
        const char* field;
        const char* msg;
    } refused[] = {
        {{{"description", "no title"}}, "title", "Field required."},
        {{{"title", 42}}, "title", "Must be text."},
        {{{"title", "  abc \n"}}, "title", "Use at least 4 characters."},
        {{{"title", too_long}}, "title", "Use at most 140 characters."},
        {{{"title", "Fine title"}, {"description", std::string(601, 'x')}}, "description", "Use at most 600 characters."},
        {{{"title", "Fine title"}, {"description", 7}}, "description", "Must be text."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.body.dump());
        const Reply r = s.post(path, c.body, ann);
        EXPECT_EQ(r.status, 422) << r.text;
        // The whole body is compared, so a second error entry in the list would fail the test too.
        EXPECT_EQ(r.body, (json{{"detail", {{{"loc", {"body", c.field}}, {"msg", c.msg}}}}}));
    }
    // None of the refused requests may leave an entry behind.
    EXPECT_EQ(s.get(path, ann).body["features"].size(), 0u);

    auto add = [&](const std::string& token, const json& body) {
        const Reply r = s.post(path, body, token);
        EXPECT_EQ(r.status, 201) << r.text;
        return r.body["feature"];
    };
    // Title and description are both trimmed before they are stored.
    const json dark = add(ann, {{"title", "  Dark calendar  "}, {"description", " A calm night view. "}});
    EXPECT_EQ(dark["title"], "Dark calendar");
    EXPECT_EQ(dark["description"], "A calm night view.");
    EXPECT_EQ(dark["voteCount"], 0);
    EXPECT_EQ(dark["viewerHasVoted"], false);
    // The longest allowed title passes, and a missing description becomes an empty text.
    const json big = add(bob, {{"title", longest}});
    EXPECT_EQ(big["description"], "");
    // 600 characters is the upper limit for a description; the table above has 601 refused.
    const json spoken = add(ann, {{"title", "Spoken dates"}, {"description", std::string(600, 'x')}});

    // upvoted is taken as json and not bool, so a later step can send the text "yes" through the
    // same helper.
    auto vote = [&](const std::string& token, const json& feature, json upvoted) {
        return s.post(path + "/" + feature["id"].get<std::string>() + "/vote", {{"upvoted", upvoted}}, token);
    };
    // The same vote twice is one vote; each account has its own.
    for (int i = 0; i < 2; ++i) {
        // Both rounds must report a count of 1, so repeating a vote changes nothing.
        const Reply r = vote(bob, spoken, true);
        ASSERT_EQ(r.status, 200) << r.text;
        EXPECT_EQ(r.body["feature"]["voteCount"], 1);
        EXPECT_EQ(r.body["feature"]["viewerHasVoted"], true);
    }
    EXPECT_EQ(vote(ann, spoken, true).body["feature"]["voteCount"], 2);
    EXPECT_EQ(vote(ann, big, true).body["feature"]["voteCount"], 1);

    // Keeps title, count and own vote in the order the service listed them, so comparing two
    // boards also checks the sorting.
    auto board = [&](const std::string& token) {
        std::vector<std::tuple<std::string, int, bool>> out;
        // The reply needs a name: looping over a member of a temporary would read it after it was
        // destroyed.
        const Reply listed = s.get(path, token);
        for (const auto& f : listed.body["features"])
            out.emplace_back(f["title"], f["voteCount"], f["viewerHasVoted"]);
        return out;
    };
    using Row = std::tuple<std::string, int, bool>;
    // Order and counts are the same for both accounts, but the last value belongs to the viewer:
    // Ann voted for the long title and Bob did not.
    EXPECT_EQ(board(ann), (std::vector<Row>{{"Spoken dates", 2, true}, {longest, 1, true}, {"Dark calendar", 0, false}}));
    EXPECT_EQ(board(bob), (std::vector<Row>{{"Spoken dates", 2, true}, {longest, 1, false}, {"Dark calendar", 0, false}}));
    // Taking a vote back twice is the same as once; equal counts list the older request first.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(vote(bob, spoken, false).body["feature"], (json{{"id", spoken["id"]}, {"title", "Spoken dates"},
                                                                  {"description", spoken["description"]},
                                                                  {"voteCount", 1}, {"viewerHasVoted", false},
                                                                  {"createdAt", spoken["createdAt"]}}));
    // The long title and "Spoken dates" now have one vote each; the long one was added earlier and
    // moves to the front.
    EXPECT_EQ(board(bob), (std::vector<Row>{{longest, 1, false}, {"Spoken dates", 1, false}, {"Dark calendar", 0, false}}));

    Reply r = s.post(path + "/feat_gone/vote", {{"upvoted", true}}, ann);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.detail(), "That feature request no longer exists.");
    // Text is not accepted as a yes or no, and leaving upvoted out is refused with 422 as well.
    r = vote(ann, dark, "yes");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body["detail"][0]["msg"], "Must be true or false.");
    EXPECT_EQ(s.post(path + "/" + dark["id"].get<std::string>() + "/vote", json::object(), ann).status, 422);

    // A deleted account's votes go; its ideas stay on the board.
    ASSERT_EQ(run_command({"delete-account", "ann@example.org"}, database_).code, 0);
    // Both remaining votes were Ann's, so the counts drop to 0 and the order is that of creation.
    // "Dark calendar" and "Spoken dates" were her ideas and are still listed.
    EXPECT_EQ(board(bob), (std::vector<Row>{{"Dark calendar", 0, false}, {longest, 0, false}, {"Spoken dates", 0, false}}));

    // Ideas are limited per account and window; votes are not counted against it.
    for (int i = 1; i < 20; ++i)
        ASSERT_EQ(s.post(path, {{"title", "Idea number " + std::to_string(i)}}, bob).status, 201) << i;
    // Bob already added the long title, so the 19 ideas above bring him to 20 and this is the
    // 21st.
    r = s.post(path, {{"title", "One idea too many"}}, bob);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.detail(), "Too many attempts. Wait a few minutes and try again.");
    // Voting still works for the account that has just reached its limit for ideas.
    EXPECT_EQ(vote(bob, dark, true).status, 200);
}

TEST_P(AccountServiceTest, RevocationPhrasesOnlyAfterRevokeDevicesAndDeleteAccount) {
    Service& s = start();
    const std::string email = "ed@example.org";
    const Reply v = verified_account(s, email, "ed-password-1");
    ASSERT_EQ(v.status, 200);
    const std::string t1 = v.body["token"];
    // Two kinds of token are followed through the test: t1 is an app session and mail is a mail
    // session for the same address.
    const std::string mail = mail_session(s, email);
    EXPECT_EQ(s.post("/client-sync/access", json::object(), mail).body, (json{{"access", true}}));

    // The command changes the database from another process while the service keeps running, and
    // the next request must already feel it.
    Ran ran = run_command({"revoke-devices", email}, database_);
    ASSERT_EQ(ran.code, 0) << ran.output;
    Reply r = s.get("/app-auth/me", t1);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.detail(), kRevoked);
    r = s.post("/client-sync/access", json::object(), mail);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.detail(), kRevoked);
    // Signing in again is a new device: it works, and access is back.
    r = s.post("/app-auth/login", {{"email", email}, {"password", "ed-password-1"}});
    ASSERT_EQ(r.status, 200);
    const std::string t2 = r.body["token"];
    EXPECT_EQ(s.get("/app-auth/me", t2).status, 200);
    // This is the same mail token that was refused above. The revocation did not destroy it; it
    // gets access again after the new sign-in.
    EXPECT_EQ(s.post("/client-sync/access", json::object(), mail).body, (json{{"access", true}}));

    ran = run_command({"delete-account", email}, database_);
    ASSERT_EQ(ran.code, 0) << ran.output;
    // The session from after the revocation now gets the deletion text, so the latest event
    // decides the message.
    r = s.get("/app-auth/me", t2);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.detail(), kDeleted);
    r = s.post("/client-sync/access", json::object(), mail);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.detail(), kDeleted);
    // With the account gone, signing in fails in the ordinary way; the revocation text is for
    // sessions that existed before.
    r = s.post("/app-auth/login", {{"email", email}, {"password", "ed-password-1"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_FALSE(has_revocation_phrase(r.text));
    // A command for an unknown address must report failure through its exit code.
    EXPECT_NE(run_command({"delete-account", "nobody@example.org"}, database_).code, 0);
}

TEST_P(AccountServiceTest, SingleSignOnTrustsOnlyAGoodIdToken) {
    Service& s = start();
    // Fay is verified and can sign in; Gus is registered without verifying, for the 403 at the
    // end.
    ASSERT_EQ(verified_account(s, "fay@example.org", "fay-password-1").status, 200);
    ASSERT_EQ(s.post("/app-auth/register", registration("gus@example.org", "gus-password-1")).status, 201);

    const json good = issuer_.good_claims("Fay@Example.org");
    // Copies the good claims and replaces one, so each refused token has a single defect. The
    // expired one gets exp = iat - 3600, an hour before it was issued.
    auto with = [&](const char* key, json value) {
        json c = good;
        c[key] = std::move(value);
        return c;
    };
    const struct {
        const char* name;
        std::string token;
    } refused[] = {
        {"wrong audience", issuer_.token(with("aud", "someone-else"))},
        {"wrong issuer", issuer_.token(with("iss", "https://elsewhere.test"))},
        {"expired", issuer_.token(with("exp", good["iat"].get<long long>() - 3600))},
        {"forged signature", issuer_.token(good, true)},
        {"address not verified", issuer_.token(with("email_verified", false))},
        {"not a token", "abc.def"},
    };
    // Every defect gets the same status and text, so the answer does not tell which check failed.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const Reply r = s.post("/app-auth/mail-session", {{"provider", "gmail"}, {"id_token", c.token}});
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.detail(), "This inbox could not prove its address. Sign in to Corvella with your password.");
    }
    // The token itself is good, but the issuers file lists only "gmail", so another provider has
    // no issuer to accept it.
    EXPECT_EQ(s.post("/app-auth/mail-session", {{"provider", "outlook"}, {"id_token", issuer_.token(good)}}).status, 401);

    Reply r = s.post("/app-auth/mail-session", {{"provider", "gmail"}, {"id_token", issuer_.token(good)}});
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["email"], "fay@example.org");
    EXPECT_TRUE(r.body["expiresAt"].is_string());
    // The mail session token is the bearer here, and the reply brings a separate app session
    // token.
    r = s.post("/app-auth/login-sso", json::object(), r.body["token"]);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["account"]["email"], "fay@example.org");
    EXPECT_EQ(s.get("/app-auth/me", r.body["token"]).status, 200);

    // A mail session is granted without an account behind it, since it just proves the address.
    // The missing account shows at login-sso as a 404.
    r = s.post("/app-auth/login-sso", json::object(), mail_session(s, "nobody@example.org"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.detail(), "No Corvella account exists for this mailbox. Create an account first.");
    // A proven mailbox does not replace the verification step, so Gus is still refused.
    r = s.post("/app-auth/login-sso", json::object(), mail_session(s, "gus@example.org"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.detail(), "Please verify your email before signing in.");
}

TEST_P(AccountServiceTest, TwoInstancesShareTheLoginLimit) {
    // Both services use the same database, which is what lets them share the count of failures.
    Service& a = start();
    Service& b = start();
    const std::string email = "hal@example.org";
    ASSERT_EQ(verified_account(a, email, "hal-password-1").status, 200);
    // Only failures count: signing in often is never refused.
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ((i % 2 ? b : a).post("/app-auth/login", {{"email", email}, {"password", "hal-password-1"}}).status, 200) << i;
    // Even rounds go to a and odd ones to b, so each instance sees five of the ten failures.
    for (int i = 0; i < 10; ++i) {
        const Reply r = (i % 2 ? b : a).post("/app-auth/login", {{"email", email}, {"password", "wrong-password"}});
        ASSERT_EQ(r.status, 401) << i;
    }
    // Even the right password is refused on both, although neither instance saw ten failures
    // itself. The count must therefore be shared.
    for (Service* s : {&a, &b}) {
        const Reply r = s->post("/app-auth/login", {{"email", email}, {"password", "hal-password-1"}});
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(r.detail(), "Too many attempts. Wait a few minutes and try again.");
    }
    // A session made on one instance is good on the other.
    const Reply v = a.post("/app-auth/login-sso", json::object(), mail_session(b, email));
    // The mail session came from b and was exchanged on a. This also shows that single sign-on
    // still works while password login is blocked for the address.
    ASSERT_EQ(v.status, 200);
    EXPECT_EQ(b.get("/app-auth/me", v.body["token"]).status, 200);
}

TEST_P(AccountServiceTest, FieldValidationAndTheLoopsRules) {
    Service& s = start();
    Reply r = s.post("/app-auth/register", registration("ivy@example.org", "short"));
    EXPECT_EQ(r.status, 422);
    // Only the password is at fault, so the list must hold exactly this one entry.
    EXPECT_EQ(r.body, (json{{"detail", {{{"loc", {"body", "password"}}, {"msg", "Use at least 8 characters."}}}}}));
    r = s.post("/app-auth/register", registration("not-an-address", "long-enough-1"));
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body["detail"][0]["loc"], (json{"body", "email"}));
    // A missing field is reported like a bad one, with its name in loc.
    r = s.post("/app-auth/login", {{"email", "ivy@example.org"}});
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body["detail"][0]["loc"], (json{"body", "password"}));
    // Bodies are JSON only, and the page's origin gets CORS.
    httplib::Client c("127.0.0.1", s.port());
    // Service::post() sends JSON only, so a client of its own is needed to try another content
    // type.
    auto form = c.Post("/api/app-auth/lookup", "email=x", "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 415);
    // A browser asks with OPTIONS before the real request; the allowed origin is sent back by
    // name.
    auto pre = c.Options("/api/app-auth/login", {{"Origin", "velun://localhost"}, {"Access-Control-Request-Method", "POST"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "velun://localhost");
    // An origin that is not allowed is refused outright with 403, not merely left without the
    // header.
    auto foreign = c.Options("/api/app-auth/login", {{"Origin", "https://evil.test"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
}

TEST_P(AccountServiceTest, PlainHttpOnlyOnLoopbackAndHttpsFromCertificateAndKey) {
    const std::string listen = "0.0.0.0:" + std::to_string(free_port());
    auto tmp = std::map<std::string, std::string>{{"CORVELLA_ACCOUNT_LISTEN", listen}};
    // run_command() waits for the exit, so this step relies on the program refusing the address;
    // if it began to serve, the test would hang.
    Ran ran = run_command({"serve"}, database_, tmp);
    EXPECT_EQ(ran.code, 2);
    EXPECT_NE(ran.output.find("loopback address only"), std::string::npos) << ran.output;

    const fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                           " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key.string() +
                           "' -out '" + cert.string() + "' >/dev/null 2>&1").c_str()), 0);
    // Built directly and not through start(), so no relay or issuer is set. It is destroyed at the
    // end of the test, before TearDown removes the folder with its database.
    Service tls(dir_, database_, {{"CORVELLA_ACCOUNT_TLS_CERT", cert.string()},
                                  {"CORVELLA_ACCOUNT_TLS_KEY", key.string()}});
    ASSERT_TRUE(tls.started()) << tls.log();
    httplib::Client plain("127.0.0.1", tls.port());
    EXPECT_FALSE(plain.Get("/api/health")); // it speaks no plain HTTP
    httplib::SSLClient c("127.0.0.1", tls.port());
    // The certificate is self-signed, so it serves as its own authority when the client verifies
    // it.
    c.set_ca_cert_path(cert.c_str());
    c.enable_server_certificate_verification(true);
    c.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) { // one connection, several requests
        auto r = c.Post("/api/app-auth/lookup", R"({"email":"x@example.org"})", "application/json");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 200);
        // The reply is compared as raw text, so spacing counts here.
        EXPECT_EQ(r->body, R"({"exists":false})");
    }
}

// A storage kind added to store_backends() runs the whole table without changes here. Its name
// becomes part of the test name, where GoogleTest allows only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, AccountServiceTest, ::testing::ValuesIn(store_backends()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace account_testing
