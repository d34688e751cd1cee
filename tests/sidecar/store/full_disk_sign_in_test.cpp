// Signing in and out through the back end while its data folder's disk is full, against Dovecot
// on loopback: the real cause is shown, no unsaved token is handed out, and the inbox signed in
// before stays there and working once there is room again.
#include "sidecar/fixture/engine_backend.hpp"
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/store/full_disk.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <thread>

namespace {

using json = nlohmann::json;
using sidecar::testing::MailServers;
using sidecar::testing::SmallDisk;

// Compared word for word with the response's detail, so a change of wording in the back end has to
// be made here too.
constexpr const char* kNoSpace =
    "Corvella could not save to disk: no space left. Free some space and try again.";

// Callers pass the same number as day and in the subject; it keeps the Message-IDs within one
// mailbox distinct.
std::string plain(const std::string& subject, int day) {
    return "From: Sender <sender@example.org>\r\nTo: someone@example.org\r\nSubject: " + subject +
           "\r\nDate: Mon, " + std::to_string(day) +
           " Nov 2026 10:00:00 +0000\r\nMessage-ID: <full" + std::to_string(day) +
           "@x>\r\n\r\nbody of " + subject + "\r\n";
}

json login(const MailServers& servers, const std::string& email, const std::string& password) {
    return sidecar::testing::imap_sign_in(servers, email, password);
}

using Backend = sidecar::testing::EngineBackend;

httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}

// The ASSERT leaves only this helper, not the calling test, so the requests after a failed one are
// still tried.
void expect_no_space(const httplib::Result& r) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 507) << r->body;
    // Parsing without exceptions turns a malformed body into a discarded value, which fails the
    // comparison instead of ending the test with a throw.
    auto body = json::parse(r->body, nullptr, false);
    EXPECT_EQ(body, json({{"detail", kNoSpace}})) << r->body;
}

TEST(FullDiskSignIn, TheCauseIsShownAndTheEarlierInboxStaysWorking) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    // Has to come before the mail servers and the back end: SmallDisk refuses to mount once the
    // process has a second thread. Being declared first, it is also destroyed last, after the back
    // ends that keep their data on it.
    SmallDisk disk("full-disk-sign-in");
    if (!disk.error.empty())
        GTEST_SKIP() << disk.error;
    MailServers servers;
    servers.add_user("eve@example.org", "eve-secret");
    servers.add_user("bob@example.org", "bob-secret");
    for (int i = 1; i <= 3; ++i) {
        servers.seed("eve@example.org", "", plain("Eve note " + std::to_string(i), i));
        servers.seed("bob@example.org", "", plain("Bob note " + std::to_string(i), i));
    }
    ASSERT_TRUE(servers.start());

    // Declared outside the block because the token must outlive the first back end and be tried on
    // the second.
    std::string eve_token, eve_sid, cookie;
    {
        // The block's end shuts this back end down before another one opens the same folder.
        Backend be(disk.path);
        ASSERT_TRUE(be.app);
        auto cli = be.client();
        auto eve =
            cli.Post("/api/sidecar/auth/login",
                     login(servers, "eve@example.org", "eve-secret").dump(), "application/json");
        ASSERT_TRUE(eve);
        ASSERT_EQ(eve->status, 200) << eve->body;
        eve_token = json::parse(eve->body)["token"];
        eve_sid = json::parse(eve->body)["session_id"];
        // Keeps the name=value pair and drops the attributes: "a=b; Path=/" becomes "a=b", the
        // form a Cookie header takes.
        cookie = eve->get_header_value("Set-Cookie")
                     .substr(0, eve->get_header_value("Set-Cookie").find(';'));
        ASSERT_FALSE(cookie.empty());

        // Filled after Eve's sign-in, so her session is already saved when the writes begin to
        // fail.
        ASSERT_TRUE(disk.fill());
        // A new inbox, the same inbox again, a new session from the cookie, switching and
        // signing out: each needs a write, and each says why it could not be done.
        expect_no_space(cli.Post("/api/sidecar/auth/login",
                                 login(servers, "bob@example.org", "bob-secret").dump(),
                                 "application/json"));
        expect_no_space(cli.Post("/api/sidecar/auth/login",
                                 login(servers, "eve@example.org", "eve-secret").dump(),
                                 "application/json"));
        expect_no_space(
            cli.Post("/api/sidecar/auth/restore", {{"Cookie", cookie}}, "{}", "application/json"));
        expect_no_space(cli.Post(("/api/sidecar/auth/switch/" + eve_sid).c_str(), bearer(eve_token),
                                 "{}", "application/json"));
        expect_no_space(
            cli.Post("/api/sidecar/auth/logout", bearer(eve_token), "{}", "application/json"));

        // Reading needs no room: the inbox still opens on the full disk.
        auto inbox = cli.Get("/api/imap/inbox", bearer(eve_token));
        ASSERT_TRUE(inbox);
        ASSERT_EQ(inbox->status, 200) << inbox->body;
        EXPECT_EQ(json::parse(inbox->body)["messages"].size(), 3u);

        disk.free();
        auto accounts = cli.Get("/api/sidecar/auth/accounts", bearer(eve_token));
        ASSERT_TRUE(accounts);
        ASSERT_EQ(accounts->status, 200) << accounts->body;
        auto list = json::parse(accounts->body)["accounts"];
        // One account shows two things: Bob's refused sign-in left nothing half saved, and Eve's
        // refused sign-out did not remove her.
        ASSERT_EQ(list.size(), 1u) << list.dump();
        EXPECT_EQ(list[0]["user_email"], "eve@example.org");

        // The same request that was refused with 507 goes through once the filler is gone, with no
        // restart in between.
        auto bob =
            cli.Post("/api/sidecar/auth/login",
                     login(servers, "bob@example.org", "bob-secret").dump(), "application/json");
        ASSERT_TRUE(bob);
        ASSERT_EQ(bob->status, 200) << bob->body;
        auto bob_inbox = cli.Get("/api/imap/inbox", bearer(json::parse(bob->body)["token"]));
        ASSERT_EQ(bob_inbox->status, 200) << bob_inbox->body;
        // rfind with position 0 tests for a prefix. It shows that Bob's token opens his own mail,
        // not Eve's.
        EXPECT_EQ(json::parse(bob_inbox->body)["messages"][0]["subject"].get<std::string>().rfind(
                      "Bob note", 0),
                  0u);
    }
    // After a restart the first inbox's session is still the saved one.
    Backend again(disk.path);
    ASSERT_TRUE(again.app);
    auto cli = again.client();
    // Uses the token from before the restart without signing in again, so it can work only if the
    // session was read back from disk.
    auto inbox = cli.Get("/api/imap/inbox", bearer(eve_token));
    ASSERT_TRUE(inbox);
    ASSERT_EQ(inbox->status, 200) << inbox->body;
    EXPECT_EQ(json::parse(inbox->body)["messages"].size(), 3u);
    auto accounts = json::parse(cli.Get("/api/sidecar/auth/accounts", bearer(eve_token))->body);
    // Eve, and Bob from his second attempt; both are listed under Eve's token.
    EXPECT_EQ(accounts["accounts"].size(), 2u) << accounts.dump();
}

} // namespace
