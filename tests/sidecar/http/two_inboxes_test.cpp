// Two inboxes on one server whose folders share their UIDVALIDITY, so the same folder,
// UIDVALIDITY and UID name a message in each: a message id reaches only the inbox that made it.
#include "sidecar/fixture/engine_backend.hpp"
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/mail/imap_codec.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using json = nlohmann::json;
using sidecar::testing::EngineBackend;
using sidecar::testing::MailServers;
namespace fs = std::filesystem;

// Two accounts on one Dovecot server get a letter each, and their folders are given equal
// UIDVALIDITY values before the server starts, so the same numbers name a message in both. The
// fixture then starts a back end on an empty data folder. The tests sign in as both users over
// HTTP, and the bearer token sent with each request says whose inbox it is for. One test uses
// Bob's message id with Ann's token and expects a refusal. The other saves Ann's draft over Bob's
// draft id and expects a new draft beside her old one.
std::string letter(const std::string& who) {
    return "From: " + who + " <" + who + "@example.org>\r\nTo: you@example.org\r\nSubject: " + who +
           "'s letter\r\nDate: Mon, 2 Nov 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
           "Content-Type: text/plain\r\n\r\nWritten by " +
           who +
           ".\r\n--B\r\n"
           "Content-Type: text/plain; name=" +
           who +
           ".txt\r\n"
           "Content-Disposition: attachment; filename=" +
           who + ".txt\r\n\r\n" + who + "'s file\r\n--B--\r\n";
}

// Dovecot takes a Maildir folder's UIDVALIDITY from its uidlist; new files get UIDs from 1.
void fix_uidvalidity(const fs::path& folder, unsigned validity) {
    // A Maildir folder consists of these three directories. Making them also makes the folder
    // itself, which the file written below needs.
    for (const char* sub : {"cur", "new", "tmp"})
        fs::create_directories(folder / sub);
    // For the inbox the line reads "3 V1700000000 N1": list format 3, the UIDVALIDITY, and 1 as
    // the next UID. No messages are listed, so the first one found in the folder becomes UID 1.
    std::ofstream(folder / "dovecot-uidlist") << "3 V" << validity << " N1\n";
}

// Holds the back end's data folder for one test. The pid in the name keeps test processes running
// side by side apart, and the constructor clears what an earlier run with the same pid left
// behind.
struct DataDir {
    fs::path path =
        fs::temp_directory_path() / ("sidecar-two-inboxes-" + std::to_string(::getpid()));
    DataDir() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    // The error_code form does not throw when removal fails; an exception leaving a destructor
    // would end the whole test program.
    ~DataDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

class TwoInboxes : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!MailServers::available())
            GTEST_SKIP() << "dovecot is not installed";
        // Both users get the same two values, one for the inbox and another for Drafts. They must
        // be on disk before Dovecot first opens the folders, or it would choose its own and the
        // two inboxes would no longer be sure to collide.
        for (const char* who : {"ann", "bob"}) {
            const std::string user = std::string(who) + "@example.org";
            servers.add_user(user, "secret");
            const fs::path maildir = servers.root() / "mail" / user / "Maildir";
            fix_uidvalidity(maildir, 1700000000);
            fix_uidvalidity(maildir / ".Drafts", 1700000001);
            servers.seed(user, "", letter(who));
        }
        // A fatal failure in SetUp keeps the test body from running, so the tests use the back end
        // without checking it again.
        ASSERT_TRUE(servers.start());
        be = std::make_unique<EngineBackend>(data.path);
        ASSERT_TRUE(be->app);
    }

    // Returns empty headers when the sign-in got no answer or was refused, so callers must check
    // for that before using them.
    httplib::Headers sign_in(httplib::Client& cli, const std::string& user) {
        auto r = cli.Post("/api/sidecar/auth/login",
                          sidecar::testing::imap_sign_in(servers, user, "secret").dump(),
                          "application/json");
        if (!r || r->status != 200)
            return {};
        return {{"Authorization", "Bearer " + json::parse(r->body)["token"].get<std::string>()}};
    }

    // A failed request gives an empty array, just as an empty folder does, so the size checks in
    // the tests also catch a listing that failed.
    static json rows(httplib::Client& cli, const httplib::Headers& h, const std::string& folder) {
        auto r = cli.Get(("/api/imap/" + folder).c_str(), h);
        return r && r->status == 200 ? json::parse(r->body)["messages"] : json::array();
    }

    // Destruction runs from the last member to the first: the back end goes before its data
    // folder, and the mail servers go last. Keep this order.
    MailServers servers;
    DataDir data;
    std::unique_ptr<EngineBackend> be;
};

TEST_F(TwoInboxes, AnIdOfOneInboxNeverReachesTheOthersMessage) {
    auto cli = be->client();
    const auto ann = sign_in(cli, "ann@example.org");
    const auto bob = sign_in(cli, "bob@example.org");
    ASSERT_FALSE(ann.empty());
    ASSERT_FALSE(bob.empty());
    const json ann_rows = rows(cli, ann, "inbox"), bob_rows = rows(cli, bob, "inbox");
    ASSERT_EQ(ann_rows.size(), 1u);
    ASSERT_EQ(bob_rows.size(), 1u);
    const std::string ann_id = ann_rows[0]["id"], bob_id = bob_rows[0]["id"];
    // The premise: both ids name the same folder, UIDVALIDITY and UID.
    auto a = sidecar::mail::decode_message_id(ann_id), b = sidecar::mail::decode_message_id(bob_id);
    ASSERT_TRUE(a && b);
    // If these differed, Bob's id would match nothing in Ann's inbox anyway, and the refusals
    // below would prove nothing.
    ASSERT_EQ(std::tie(a->folder_id, a->uidvalidity, a->uid),
              std::tie(b->folder_id, b->uidvalidity, b->uid));
    ASSERT_NE(ann_id, bob_id);

    // Bob's id, and an id of Ann's own message from before ids named their inbox, with Ann's token.
    const std::string untagged =
        sidecar::mail::encode_message_id({a->folder_id, a->uidvalidity, a->uid, ""});
    // The untagged id holds Ann's own folder, UIDVALIDITY and UID with an empty fourth field, so
    // only that empty field can be the reason to refuse it.
    for (const std::string& id : {bob_id, untagged}) {
        const json body = {{"message_id", id}, {"folder", "inbox"}};
        // In both letters part 0 is the text and part 1 the file, so "part-1" exists in either
        // inbox and a 404 cannot come from a missing part.
        const json download = {{"message_id", id},
                               {"attachment_id", "part-1"},
                               {"filename", "bob.txt"},
                               {"folder", "inbox"}};
        std::vector<std::pair<std::string, httplib::Result>> answers;
        answers.emplace_back("open",
                             cli.Get(("/api/imap/messages/" + id + "?folder=inbox").c_str(), ann));
        answers.emplace_back("open, neutral",
                             cli.Get(("/api/sidecar/mailbox/messages/" + id).c_str(), ann));
        answers.emplace_back("download", cli.Post("/api/attachments/download", ann, download.dump(),
                                                  "application/json"));
        for (const char* action : {"mark-read", "mark-unread", "star", "unstar", "archive", "spam"})
            answers.emplace_back(action,
                                 cli.Post((std::string("/api/imap/messages/") + action).c_str(),
                                          ann, body.dump(), "application/json"));
        // Deletion goes last, so that the earlier requests are tried while the message should
        // still be there.
        answers.emplace_back(
            "delete", cli.Delete(("/api/imap/messages/" + id + "?folder=inbox").c_str(), ann));
        for (auto& [what, r] : answers) {
            ASSERT_TRUE(r) << what;
            EXPECT_EQ(r->status, 404) << what << ": " << r->body;
            // With exceptions off, a body that is not JSON yields a value that is no object, and
            // the check fails instead of throwing. The text matters as well as the status: a 404
            // for an unknown route would not carry it.
            const json reply = json::parse(r->body, nullptr, false);
            EXPECT_EQ(reply.is_object() ? reply.value("detail", "") : "", "Message not found")
                << what;
        }
    }
    // Ann's message is as it was: in her inbox, unread, not starred.
    const json after = rows(cli, ann, "inbox");
    // One row left shows that archive, spam and delete moved nothing; the flags below cover the
    // read and star actions.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["subject"], "ann's letter");
    EXPECT_TRUE(after[0]["is_unread"].get<bool>());
    EXPECT_FALSE(after[0]["is_starred"].get<bool>());

    // Each inbox's own ids still work.
    for (const auto& [h, id, who] : {std::tuple{ann, ann_id, std::string("ann")},
                                     std::tuple{bob, bob_id, std::string("bob")}}) {
        // Without this half, a back end that answered 404 to every id would pass.
        auto open = cli.Get(("/api/imap/messages/" + id).c_str(), h);
        ASSERT_TRUE(open);
        ASSERT_EQ(open->status, 200) << open->body;
        EXPECT_NE(json::parse(open->body)["body_text"].get<std::string>().find("Written by " + who),
                  std::string::npos);
        const json download = {
            {"message_id", id}, {"attachment_id", "part-1"}, {"filename", who + ".txt"}};
        auto file = cli.Post("/api/attachments/download", h, download.dump(), "application/json");
        ASSERT_TRUE(file);
        EXPECT_EQ(file->status, 200);
        // The line break before a MIME boundary belongs to the boundary, so the file ends without
        // one.
        EXPECT_EQ(file->body, who + "'s file");
    }
    auto star = cli.Post("/api/imap/messages/star", bob, json({{"message_id", bob_id}}).dump(),
                         "application/json");
    ASSERT_TRUE(star);
    EXPECT_EQ(star->status, 200);
    // A star kept under folder, UIDVALIDITY and UID alone would show in Ann's listing too.
    EXPECT_TRUE(rows(cli, bob, "inbox")[0]["is_starred"].get<bool>());
    EXPECT_FALSE(rows(cli, ann, "inbox")[0]["is_starred"].get<bool>());
}

// A draft saved again names the copy it replaces; a copy of another inbox's Drafts is not one
// of this inbox's drafts, whatever its UIDVALIDITY and UID.
TEST_F(TwoInboxes, ADraftSavedOverAnotherInboxsDraftIdKeepsThisInboxsDrafts) {
    auto cli = be->client();
    const auto ann = sign_in(cli, "ann@example.org");
    const auto bob = sign_in(cli, "bob@example.org");
    ASSERT_FALSE(ann.empty());
    ASSERT_FALSE(bob.empty());
    // Returns the id of the saved copy, or an empty string when the save failed. A first save
    // sends no draft_id at all.
    auto save = [&](const httplib::Headers& h, const std::string& subject,
                    const std::string& replaces) {
        json draft = {
            {"to", "you@example.org"}, {"subject", subject}, {"body", "words"}, {"is_html", false}};
        if (!replaces.empty())
            draft["draft_id"] = replaces;
        auto r = cli.Post("/api/imap/drafts/save", h, draft.dump(), "application/json");
        return r && r->status == 200 ? json::parse(r->body).value("draft_id", "") : std::string();
    };
    const std::string ann_draft = save(ann, "Ann's plan", ""),
                      bob_draft = save(bob, "Bob's plan", "");
    ASSERT_FALSE(ann_draft.empty());
    ASSERT_FALSE(bob_draft.empty());
    auto a = sidecar::mail::decode_message_id(ann_draft),
         b = sidecar::mail::decode_message_id(bob_draft);
    ASSERT_TRUE(a && b);
    // Each draft is the first message in a Drafts folder that starts at UID 1 with the same
    // UIDVALIDITY, so the numbers agree.
    ASSERT_EQ(std::tie(a->uidvalidity, a->uid), std::tie(b->uidvalidity, b->uid));

    // Bob's id carries the UID of "Ann's plan". A replacement that looked only at the numbers
    // would delete that draft, and one row would be left instead of two.
    ASSERT_FALSE(save(ann, "Ann's other plan", bob_draft).empty());
    std::vector<std::string> subjects;
    for (const auto& row : rows(cli, ann, "drafts"))
        subjects.push_back(row["subject"]);
    // Sorting frees the comparison from the listing order; "Ann's other plan" comes first because
    // o sorts before p.
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"Ann's other plan", "Ann's plan"}));
    ASSERT_EQ(rows(cli, bob, "drafts").size(), 1u);
}

} // namespace
