// The mail server dropping the connection in the middle of a FETCH (a listing, a message being
// opened) and of an APPEND (a draft being saved), through a loopback relay in front of Dovecot
// that cuts after so many bytes. Where the engine can try once more on a fresh connection the
// answer is whole; where every connection is cut the answer says so, nothing half-read is shown
// or kept, and the next call is whole again. A cut draft leaves the copy it was to replace as it
// was, and never a part of itself. A message the relay took is sent even when its copy for Sent
// is cut or refused: the copy waits in the send journal and is filed, once, by the next call.
#include "sidecar/fixture/engine_backend.hpp"
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/stalling_proxy.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using sidecar::testing::EngineBackend;
using sidecar::testing::MailServers;
using Proxy = sidecar::testing::StallingProxy;

constexpr int kMessages = 80;
const std::string kLongBody = [] {
    std::string s;
    for (int i = 0; s.size() < 300 * 1024; ++i)
        s += "Line " + std::to_string(i) + " of a long report that arrives in many pieces.\r\n";
    return s;
}();

class DroppedConnection : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!MailServers::available() || !MailServers::submission_available())
            return;
        servers_ = new MailServers;
        servers_->add_user("alice@example.org", "alice-pw");
        servers_->add_user("bob@example.org", "bob-pw");
        for (int i = 0; i < kMessages; ++i)
            servers_->seed("alice@example.org", "",
                           "From: Reporter " + std::to_string(i) + " <r" + std::to_string(i) +
                               "@example.net>\r\nTo: alice@example.org\r\nSubject: Weekly figures, part " +
                               std::to_string(i) + " of a long series with a long subject line\r\nDate: Mon, 2 Nov 2026 " +
                               std::to_string(10 + i / 60) + ":" + std::to_string(10 + i % 50) +
                               ":00 +0000\r\nMessage-ID: <figures" + std::to_string(i) +
                               "@example.net>\r\n\r\n" + (i == kMessages - 1 ? kLongBody : "short\r\n"));
        if (!servers_->start())
            delete servers_, servers_ = nullptr;
    }
    static void TearDownTestSuite() { delete servers_, servers_ = nullptr; }

    void SetUp() override {
        if (!servers_)
            GTEST_SKIP() << "dovecot, its submission service or msmtp-mta is not installed";
    }

    // Alice signed in on a back end of its own folder, her mail read through `imap_port`.
    struct Inbox {
        testsupport::TempDir data;
        EngineBackend be;
        httplib::Client cli;
        httplib::Headers alice;
        // `dir`: the data folder of a back end before this one (a restart).
        explicit Inbox(int imap_port, const std::optional<fs::path>& dir = std::nullopt)
            : be(dir.value_or(data.path)), cli(be.client()) {
            json login = sidecar::testing::imap_sign_in(*servers_, "alice@example.org", "alice-pw");
            login["imap_port"] = imap_port;
            login["smtp_server"] = "127.0.0.1";
            login["smtp_port"] = servers_->submission_port();
            login["smtp_starttls"] = true;
            auto r = cli.Post("/api/sidecar/auth/login", login.dump(), "application/json");
            if (r && r->status == 200)
                alice = {{"Authorization", "Bearer " + json::parse(r->body)["token"].get<std::string>()}};
        }
        httplib::Result get(const std::string& path) { return cli.Get(path.c_str(), alice); }
        httplib::Result post(const std::string& path, const json& body) {
            return cli.Post(path.c_str(), alice, body.dump(), "application/json");
        }
    };

    static MailServers* servers_;
};

MailServers* DroppedConnection::servers_ = nullptr;

std::vector<std::string> ids_of(const std::string& page) {
    std::vector<std::string> ids;
    const json parsed = json::parse(page);
    for (const auto& m : parsed["messages"])
        ids.push_back(m["id"]);
    return ids;
}

TEST_F(DroppedConnection, MidFetchTheAnswerIsWholeOrSaysSoAndTheNextIsWhole) {
    // What a back end reading straight from the server answers.
    Inbox direct(servers_->imaps_port());
    ASSERT_FALSE(direct.alice.empty());
    auto listed = direct.get("/api/imap/inbox?max_results=60");
    ASSERT_TRUE(listed && listed->status == 200);
    const auto want_ids = ids_of(listed->body);
    ASSERT_EQ(want_ids.size(), 60u);
    const std::string long_id = want_ids.front();
    auto opened = direct.get("/api/imap/messages/" + long_id + "?folder=inbox");
    ASSERT_TRUE(opened && opened->status == 200);
    const json want_message = json::parse(opened->body);
    ASSERT_GT(want_message.dump().size(), kLongBody.size());

    struct Case {
        const char* name;
        bool open; // else a first listing, its envelopes fetched from the server
        int connections_cut;
        bool whole; // the answer itself; after the cuts stop every answer is
    };
    const Case cases[] = {
        {"listing, the connection in use cut", false, 1, true},
        {"listing, every connection cut", false, 50, false},
        {"opening, the connection in use cut", true, 1, true},
        {"opening, every connection cut", true, 50, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Proxy proxy(servers_->imaps_port());
        Inbox inbox(proxy.port());
        ASSERT_FALSE(inbox.alice.empty());
        // The sign-in's connection stays open for what comes next; it is cut part way
        // through what the server sends.
        const std::string path = c.open ? "/api/imap/messages/" + long_id + "?folder=inbox"
                                        : "/api/imap/inbox?max_results=60";
        proxy.cut_after(Proxy::Way::FromServer, c.open ? 64 * 1024 : 6 * 1024, c.connections_cut);
        auto r = inbox.get(path);
        ASSERT_TRUE(r);
        EXPECT_GE(proxy.cuts(), 1);
        if (c.whole) {
            ASSERT_EQ(r->status, 200) << r->body;
        } else {
            EXPECT_EQ(r->status, 502) << r->body;
            EXPECT_EQ(json::parse(r->body).value("detail", ""), "The connection to the mail server was lost.");
        }
        proxy.cut_after(Proxy::Way::FromServer, 0, 0);
        if (!c.whole)
            r = inbox.get(path);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        if (c.open)
            EXPECT_EQ(json::parse(r->body), want_message);
        else
            EXPECT_EQ(ids_of(r->body), want_ids);
        // Nothing half-read was kept: the list again, now from what the engine holds.
        auto again = inbox.get("/api/imap/inbox?max_results=60");
        ASSERT_TRUE(again && again->status == 200);
        EXPECT_EQ(json::parse(again->body)["messages"], json::parse(listed->body)["messages"]);
    }
}

TEST_F(DroppedConnection, MidAppendTheDraftItReplacesStaysWholeAndNoPartIsKept) {
    const json attachment = {{"filename", "figures.txt"}, {"mime_type", "text/plain"},
                             {"data", std::string(400 * 1024 / 3 * 4, 'Q')}};
    struct Case {
        const char* name;
        int connections_cut;
        bool saved; // by this very save, on a fresh connection
    };
    const Case cases[] = {
        {"the connection in use cut", 1, true},
        {"every connection cut", 50, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code none;
        for (const auto& f : fs::directory_iterator(servers_->root() / "mail/alice@example.org/Maildir/.Drafts/cur", none))
            fs::remove(f.path());
        Proxy proxy(servers_->imaps_port());
        Inbox inbox(proxy.port());
        ASSERT_FALSE(inbox.alice.empty());
        auto first = inbox.post("/api/imap/drafts/save",
                                {{"to", "bob@example.org"}, {"subject", "Figures"}, {"body", "first words"}});
        ASSERT_TRUE(first && first->status == 200);
        const std::string first_id = json::parse(first->body)["draft_id"];
        const auto before = servers_->stored("alice@example.org", "Drafts");
        ASSERT_EQ(before.size(), 1u);

        const json second = {{"to", "bob@example.org"}, {"subject", "Figures"}, {"body", "second words"},
                             {"draft_id", first_id}, {"attachments", json::array({attachment})}};
        proxy.cut_after(Proxy::Way::ToServer, 100 * 1024, c.connections_cut);
        auto r = inbox.post("/api/imap/drafts/save", second);
        ASSERT_TRUE(r);
        EXPECT_GE(proxy.cuts(), 1);
        auto drafts = servers_->stored("alice@example.org", "Drafts");
        if (c.saved) {
            ASSERT_EQ(r->status, 200) << r->body;
            ASSERT_EQ(drafts.size(), 1u);
            EXPECT_NE(drafts[0].find("second words"), std::string::npos);
            EXPECT_NE(drafts[0].find("figures.txt"), std::string::npos);
            continue;
        }
        EXPECT_EQ(r->status, 502) << r->body;
        EXPECT_EQ(json::parse(r->body).value("detail", ""), "The connection to the mail server was lost.");
        EXPECT_EQ(drafts, before);
        // The cuts stop: the same save goes through and replaces the first copy.
        proxy.cut_after(Proxy::Way::ToServer, 0, 0);
        r = inbox.post("/api/imap/drafts/save", second);
        ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
        drafts = servers_->stored("alice@example.org", "Drafts");
        ASSERT_EQ(drafts.size(), 1u);
        EXPECT_NE(drafts[0].find("second words"), std::string::npos);
    }
}

TEST_F(DroppedConnection, ASentCopyCutOrRefusedAfterTheRelayTookItWaitsAndIsFiledOnce) {
    const fs::path sent_tmp = servers_->root() / "mail/alice@example.org/Maildir/.Sent/tmp";
    struct Case {
        const char* name;
        int connections_cut; // while the copy is appended
        bool refused;        // the server refuses the copy instead
        bool restart;        // the back end starts again before the next call
    };
    const Case cases[] = {
        {"the connection in use cut", 1, false, false},
        {"every connection cut", 50, false, true},
        {"the server refuses the copy", 0, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id =
            "<copy" + std::to_string(++n) + "-" + std::to_string(::getpid()) + "@example.org>";
        const auto copies = [&](const std::string& user, const std::string& folder) {
            const auto all = servers_->stored(user, folder);
            return std::ranges::count_if(
                all, [&](const std::string& m) { return m.find(id) != std::string::npos; });
        };
        Proxy proxy(servers_->imaps_port());
        testsupport::TempDir data;
        auto inbox = std::make_unique<Inbox>(proxy.port(), data.path);
        ASSERT_FALSE(inbox->alice.empty());
        ASSERT_TRUE(inbox->get("/api/imap/sent?max_results=1")); // Sent made, if it was not there
        ASSERT_TRUE(fs::is_directory(sent_tmp));
        const json message = {{"to", "bob@example.org"},
                              {"subject", "Figures"},
                              {"body", kLongBody.substr(0, 200 * 1024)},
                              {"message_id", id}};
        const auto kept_mode = fs::status(sent_tmp).permissions();
        if (c.refused)
            fs::permissions(sent_tmp, fs::perms::owner_read | fs::perms::owner_exec);
        else
            proxy.cut_after(Proxy::Way::ToServer, 16 * 1024, c.connections_cut);
        auto r = inbox->post("/api/imap/send", message);
        fs::permissions(sent_tmp, kept_mode);
        proxy.cut_after(Proxy::Way::ToServer, 0, 0);
        ASSERT_TRUE(r);
        // It went out, once, and says so; where the copy is, it says too.
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(copies("bob@example.org", ""), 1);
        const bool filed = c.connections_cut == 1;
        const json sent = {{"success", true}};
        const json waiting = {{"success", true}, {"sent_copy", "waiting"}};
        EXPECT_EQ(json::parse(r->body), filed ? sent : waiting);
        EXPECT_EQ(copies("alice@example.org", "Sent"), filed ? 1 : 0);
        if (!c.refused) {
            EXPECT_GE(proxy.cuts(), c.connections_cut == 1 ? 1 : 2);
        }
        if (c.restart) {
            inbox.reset();
            inbox = std::make_unique<Inbox>(proxy.port(), data.path);
            ASSERT_FALSE(inbox->alice.empty());
        }
        // The next call to the server files it; the calls after, and the app repeating the
        // send, add nothing.
        for (int call = 0; call < 2; ++call) {
            auto listed = inbox->get("/api/imap/inbox?max_results=5");
            ASSERT_TRUE(listed && listed->status == 200);
            EXPECT_EQ(copies("alice@example.org", "Sent"), 1);
        }
        r = inbox->post("/api/imap/send", message);
        ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
        EXPECT_EQ(json::parse(r->body), sent);
        EXPECT_EQ(copies("bob@example.org", ""), 1);
        EXPECT_EQ(copies("alice@example.org", "Sent"), 1);
    }
}

} // namespace
