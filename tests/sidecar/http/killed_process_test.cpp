// The sidecar_api process killed outright in the middle of the user's work, against Dovecot on
// loopback, then started again on the same data folder as the app would: a send the relay never
// had leaves its draft in Drafts and goes out once when sent again; an inbox being listed lists
// whole; a draft being saved leaves the copy it was to replace whole, and none of itself.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/sidecar_process.hpp"
#include "sidecar/fixture/stalling_proxy.hpp"
#include "sidecar/mail/send_journal.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using sidecar::testing::MailServers;
using Proxy = sidecar::testing::StallingProxy;

struct Backend : sidecar::testing::SidecarBackend {
    explicit Backend(const fs::path& data) : SidecarBackend(SIDECAR_API_PATH, data) {}
    // Alice's sign-in with her mail read through `imap_port` and sent through `smtp_port`.
    httplib::Headers sign_in(int imap_port, int smtp_port) const {
        const json login = {{"email", "alice@example.org"}, {"password", "alice-pw"}, {"provider", "other"},
                            {"imap_server", "127.0.0.1"},   {"imap_port", imap_port},  {"smtp_server", "127.0.0.1"},
                            {"smtp_port", smtp_port},       {"smtp_starttls", true},   {"allow_untrusted_loopback", true}};
        auto r = client().Post("/api/sidecar/auth/login", login.dump(), "application/json");
        if (!r || r->status != 200)
            return {};
        return {{"Authorization", "Bearer " + json::parse(r->body)["token"].get<std::string>()}};
    }
};

// Waits, boundedly, until `done`; nothing is timed.
bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// A call made on a thread of its own, to be cut short by a kill.
struct InFlight {
    std::thread thread;
    std::atomic<bool> answered = false;
    explicit InFlight(std::function<void()> call)
        : thread([this, call = std::move(call)] {
              call();
              answered = true;
          }) {}
    ~InFlight() { thread.join(); }
};

#define NEED_SUBMISSION()                                                                     \
    if (!MailServers::available() || !MailServers::submission_available())                    \
    GTEST_SKIP() << "dovecot, its submission service or msmtp-mta is not installed"

std::string draft_files(const MailServers& servers) {
    std::string all;
    for (const auto& m : servers.stored("alice@example.org", "Drafts"))
        all += m + "\n--next file--\n";
    return all;
}

TEST(KilledProcess, BeforeTheRelayHadTheMessageItsDraftStaysAndItGoesOutOnceLater) {
    NEED_SUBMISSION();
    MailServers servers;
    servers.add_user("alice@example.org", "alice-pw");
    servers.add_user("bob@example.org", "bob-pw");
    ASSERT_TRUE(servers.start());
    testsupport::TempDir data;
    // Her outgoing server is reached through a relay that goes silent: the send is under way,
    // its note made, but the relay has nothing of the message when the back end is killed.
    Proxy smtp(servers.submission_port());
    const json draft = {{"to", "bob@example.org"}, {"subject", "Quarterly plan"}, {"body", "the plan as typed"}};
    std::string draft_id, saved;
    const std::string id = "<1b4e28ba2fa1476a8c1e2a3bd2c4f5e6@example.org>";
    {
        Backend first(data.path);
        ASSERT_TRUE(first.ready());
        const auto alice = first.sign_in(servers.imaps_port(), smtp.port());
        ASSERT_FALSE(alice.empty());
        auto r = first.client().Post("/api/imap/drafts/save", alice, draft.dump(), "application/json");
        ASSERT_TRUE(r && r->status == 200);
        draft_id = json::parse(r->body)["draft_id"];
        saved = draft_files(servers);
        smtp.freeze();
        json mail = draft;
        mail["message_id"] = id;
        mail["draft_id"] = draft_id;
        InFlight sending([&] { (void)first.client().Post("/api/imap/send", alice, mail.dump(), "application/json"); });
        sidecar::mail::SendJournal journal(data.path / "send-journal.sqlite3");
        ASSERT_TRUE(wait_until([&] {
            return smtp.accepted() > 0 &&
                   journal.state("other:alice@example.org", id) == sidecar::mail::SendJournal::State::Pending;
        }));
        const bool answered = sending.answered;
        first.kill();
        EXPECT_FALSE(answered);
    }
    EXPECT_TRUE(servers.stored("bob@example.org", "").empty());
    EXPECT_TRUE(servers.stored("alice@example.org", "Sent").empty());
    EXPECT_EQ(draft_files(servers), saved);

    smtp.thaw();
    Backend second(data.path);
    ASSERT_TRUE(second.ready());
    const auto alice = second.sign_in(servers.imaps_port(), smtp.port());
    ASSERT_FALSE(alice.empty());
    json mail = draft;
    mail["message_id"] = id;
    mail["draft_id"] = draft_id;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = second.client().Post("/api/imap/send", alice, mail.dump(), "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << "attempt " << attempt << ": " << r->body;
    }
    EXPECT_EQ(servers.stored("bob@example.org", "").size(), 1u);
    EXPECT_EQ(servers.stored("alice@example.org", "Sent").size(), 1u);
    EXPECT_EQ(draft_files(servers), "");
    EXPECT_EQ(second.stop(), 0);
}

TEST(KilledProcess, WhileTheInboxLoadsAndWhileADraftIsSavedNothingIsLost) {
    NEED_SUBMISSION();
    MailServers servers;
    servers.add_user("alice@example.org", "alice-pw");
    for (int i = 0; i < 300; ++i)
        servers.seed("alice@example.org", "",
                     "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) +
                         "@example.net>\r\nTo: alice@example.org\r\nSubject: Note " + std::to_string(i) +
                         " with a subject long enough to take some room on the wire\r\nMessage-ID: <note" +
                         std::to_string(i) + "@example.net>\r\n\r\nbody " + std::to_string(i) + "\r\n");
    ASSERT_TRUE(servers.start());
    const std::string page = "/api/imap/inbox?max_results=200";
    // The page as a back end that was never interrupted lists it.
    json want;
    {
        testsupport::TempDir clean;
        Backend be(clean.path);
        ASSERT_TRUE(be.ready());
        const auto alice = be.sign_in(servers.imaps_port(), servers.submission_port());
        auto r = be.client().Get(page.c_str(), alice);
        ASSERT_TRUE(r && r->status == 200);
        want = json::parse(r->body)["messages"];
        ASSERT_EQ(want.size(), 200u);
        EXPECT_EQ(be.stop(), 0);
    }

    testsupport::TempDir data;
    // Her mail comes through a slow link, so each kill lands in the middle of what it carries.
    Proxy imap(servers.imaps_port());
    const json first_draft = {{"to", "bob@example.org"}, {"subject", "Budget"}, {"body", "first words"}};
    std::string first_id, saved;
    {
        Backend be(data.path);
        ASSERT_TRUE(be.ready());
        const auto alice = be.sign_in(imap.port(), servers.submission_port());
        ASSERT_FALSE(alice.empty());
        auto r = be.client().Post("/api/imap/drafts/save", alice, first_draft.dump(), "application/json");
        ASSERT_TRUE(r && r->status == 200);
        first_id = json::parse(r->body)["draft_id"];
        saved = draft_files(servers);
        imap.throttle(2048);
        const std::size_t before = imap.from_server();
        InFlight listing([&] { (void)be.client().Get(page.c_str(), alice); });
        ASSERT_TRUE(wait_until([&] { return imap.from_server() > before + 16 * 1024; }));
        const bool answered = listing.answered;
        be.kill();
        EXPECT_FALSE(answered);
    }
    imap.throttle(0);
    {
        Backend be(data.path);
        ASSERT_TRUE(be.ready());
        const auto alice = be.sign_in(imap.port(), servers.submission_port());
        auto r = be.client().Get(page.c_str(), alice);
        ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
        EXPECT_EQ(json::parse(r->body)["messages"], want);

        // A second copy of the draft, with an attachment larger than every buffer between the
        // back end and the server, part way to the server when the back end goes.
        json second = first_draft;
        second["body"] = "second words";
        second["draft_id"] = first_id;
        second["attachments"] = json::array({{{"filename", "budget.txt"}, {"data", std::string(8 * 1024 * 1024 / 3 * 4, 'B')}}});
        imap.throttle(8192);
        const std::size_t before = imap.to_server();
        InFlight saving([&] { (void)be.client().Post("/api/imap/drafts/save", alice, second.dump(), "application/json"); });
        ASSERT_TRUE(wait_until([&] { return imap.to_server() > before + 100 * 1024; }));
        const bool answered = saving.answered;
        be.kill();
        EXPECT_FALSE(answered);
        // What the kernel still held of it reaches the server, which then sees the end.
        imap.throttle(0);
    }
    // The server has let go of the half-sent copy by the time a new connection lists Drafts.
    EXPECT_EQ(draft_files(servers), saved);
    Backend be(data.path);
    ASSERT_TRUE(be.ready());
    const auto alice = be.sign_in(imap.port(), servers.submission_port());
    auto r = be.client().Get("/api/imap/drafts", alice);
    ASSERT_TRUE(r && r->status == 200);
    const json drafts = json::parse(r->body)["messages"];
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0]["id"], first_id);
    EXPECT_EQ(be.stop(), 0);
    const std::string err = sidecar::testing::read_until(be.child.err, "");
    EXPECT_EQ(err.find("kept aside"), std::string::npos) << err;
}

} // namespace
