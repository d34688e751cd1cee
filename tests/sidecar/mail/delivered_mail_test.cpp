// Mail as old or careless mailers write it, put straight into Dovecot's Maildir, read back
// through the back end's HTTP routes: it lists, it opens, it never breaks the inbox.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/mail/imap_service.hpp"
#include "sidecar/routes/app.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

namespace {

using json = nlohmann::json;
using sidecar::testing::MailServers;
namespace fs = std::filesystem;

// Malformed but deliverable messages are seeded into two Dovecot accounts, one for Latin-1 headers
// and one for odd structure, and read back through a back end running in this process. Servers and
// back end start once for the suite, with the back end serving on its own thread, and all tests
// share them. Each test signs in over HTTP, then lists, opens or downloads; one also opens the
// cache database directly. The table of odd messages supplies both the mail to seed and the
// results to expect, and its order ties it to the listed rows.
std::string plain(const std::string& subject, int day) {
    return "From: Sender <sender@example.org>\r\nTo: dee@example.org\r\nSubject: " + subject +
           "\r\nDate: Mon, " + std::to_string(day) + " Nov 2026 10:00:00 +0000\r\nMessage-ID: <d" +
           std::to_string(day) + "@x>\r\n\r\nbody of " + subject + "\r\n";
}

// Latin-1 bytes where headers must be ASCII: the subject, the display name, the local part
// and a comment in the date.
const char* kEightBit = "From: Jos\xe9 Mart\xednez <jos\xe9@example.org>\r\n"
                        "To: dee@example.org\r\n"
                        "Subject: Caf\xe9 cr\xe8me\r\n"
                        "Date: Tue, 3 Nov 2026 10:00:00 +0000 (heure d'\xe9t\xe9)\r\n"
                        "Content-Type: text/plain; charset=iso-8859-1\r\n"
                        "\r\n"
                        "D\xe9j\xe0 vu.\r\n";

// Messages a server delivers whose header block or types do not follow the rules.
struct Odd {
    // Labels the entry in failure output; it is not part of the mail.
    const char* name;
    std::string raw;
    std::string body; // found in body_text
    std::size_t attachments;
};

// The order matters. Entries are seeded from first to last and listed newest first, so entry i is
// row n - 1 - i. The download test picks rows by fixed positions, so adding or moving an entry
// means checking those positions too.
const Odd kOdd[] = {
    {"first line folded",
     " continued from nowhere\r\nSubject: Folded\r\nFrom: a@example.org\r\n\r\n"
     "folded text\r\n",
     "folded text", 0},
    {"headers run into the body",
     "Subject: Run on\r\nFrom: a@example.org\r\nno blank line here\r\n"
     "second line\r\n",
     "no blank line here", 0},
    {"garbage", "\x01\x02 not a header \xff\r\nstill garbage\r\n", "still garbage", 0},
    {"inline text with a file name",
     "Subject: Inline\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8; "
     "name=note.txt\r\n"
     "Content-Disposition: inline; filename=note.txt\r\n\r\ninline text\r\n",
     "inline text", 0},
    {"bare text type",
     "Subject: Bare\r\nMIME-Version: 1.0\r\nContent-Type: text\r\n\r\nbare text\r\n", "bare text",
     0},
    {"no content type", "Subject: None\r\nMIME-Version: 1.0\r\n\r\nuntyped text\r\n",
     "untyped text", 0},
    {"one real attachment",
     "Subject: Attached\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
     "--B\r\nContent-Type: text/plain\r\n\r\nsee file\r\n"
     "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=a.bin\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--B--\r\n",
     "see file", 1},
};

class DeliveredMail : public ::testing::Test {
  protected:
    // Stays null when Dovecot is not installed. The back end pointer below stays null as well
    // whenever any step of the start fails, and SetUp tests both.
    static inline MailServers* servers = nullptr;
    static inline fs::path dir;
    static inline std::unique_ptr<sidecar::routes::App> app;
    static inline std::thread serving;

    static void SetUpTestSuite() {
        // Only returns here; SetUp makes the same check and skips each test.
        if (!MailServers::available())
            return;
        servers = new MailServers();
        servers->add_user("dee@example.org", "dee-secret");
        // The odd one in the middle: rows before it are written in the same cache transaction.
        for (int i = 1; i <= 3; ++i)
            servers->seed("dee@example.org", "", plain("Before " + std::to_string(i), i));
        servers->seed("dee@example.org", "", kEightBit);
        for (int i = 4; i <= 5; ++i)
            servers->seed("dee@example.org", "", plain("After " + std::to_string(i), i));
        servers->add_user("odd@example.org", "odd-secret");
        for (const auto& o : kOdd)
            servers->seed("odd@example.org", "", o.raw);
        // A failure here does not stop the tests from being run, but it leaves the back end
        // pointer null, so each of them then fails in SetUp.
        if (auto r = servers->start(); !r) {
            ADD_FAILURE() << r.error();
            return;
        }
        dir = fs::temp_directory_path() / ("corvella-delivered-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        sidecar::http::Settings hs;
        // Port 0 lets the system pick a free port. client() asks the back end for the real number,
        // which is known once bind() has succeeded.
        hs.port = 0;
        sidecar::routes::AppSettings as;
        as.allow_untrusted_loopback = true; // the test servers' own certificates
        as.data_dir = dir;
        // Makes the mail service for an account. Each account is given the same cache file, the
        // one the first test opens by name. The folder is a static member, so the function needs
        // no capture, but it must be set before a sign-in.
        auto made = sidecar::routes::App::create(hs, as, [](const sidecar::mail::AccountConfig& a) {
            return sidecar::mail::make_imap_service(a, dir / "mail-cache.sqlite3");
        });
        if (!made || !(*made)->bind()) {
            ADD_FAILURE() << "back end did not start";
            return;
        }
        app = std::move(*made);
        // The thread reads the static pointer, so the pointer is set first and must stay set until
        // the thread has been joined.
        serving = std::thread([] { app->serve(); });
    }
    static void TearDownTestSuite() {
        // The pointer is set only just before the thread starts, so it also tells whether there is
        // a thread to join. The order is fixed: stop() lets serve() return, join() waits for that,
        // and only then may the back end be destroyed. The mail servers and the data folder go
        // after it, since the back end uses both.
        if (app) {
            app->stop();
            serving.join();
            app.reset();
        }
        delete servers;
        servers = nullptr;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void SetUp() override {
        if (!MailServers::available())
            GTEST_SKIP() << "dovecot is not installed";
        ASSERT_TRUE(servers && app);
    }

    static httplib::Client client() {
        httplib::Client cli("127.0.0.1", app->port());
        cli.set_read_timeout(60, 0);
        return cli;
    }
    // The test server's certificate is its own, so the request asks for the loopback exception
    // that the back end's settings also allow.
    static httplib::Result sign_in(httplib::Client& cli, const std::string& email,
                                   const std::string& password) {
        json login = {{"email", email},
                      {"password", password},
                      {"provider", "other"},
                      {"imap_server", "127.0.0.1"},
                      {"imap_port", servers->imaps_port()},
                      {"allow_untrusted_loopback", true}};
        return cli.Post("/api/sidecar/auth/login", login.dump(), "application/json");
    }
    // Expects the parsed body of a sign-in that succeeded, so callers check for status 200 first.
    static httplib::Headers bearer(const json& signed_in) {
        return {{"Authorization", "Bearer " + signed_in["token"].get<std::string>()}};
    }
};

TEST_F(DeliveredMail, EightBitHeadersListAsTextAndLeaveTheCacheFree) {
    auto cli = client();
    auto in = sign_in(cli, "dee@example.org", "dee-secret");
    ASSERT_TRUE(in);
    ASSERT_EQ(in->status, 200) << in->body;
    auto signed_in = json::parse(in->body);
    // Stays null when no subject matches, which the is_object() check catches. The search stops
    // short of the accented letter, so a wrongly decoded subject is still found and then shown by
    // the comparison.
    json row;
    for (const auto& m : signed_in["mailbox"]["messages"])
        if (m["subject"].get<std::string>().starts_with("Caf"))
            row = m;
    ASSERT_TRUE(row.is_object()) << in->body;
    // The message holds the single byte E9 for é, with no charset named in the header; the answer
    // must hold the two UTF-8 bytes C3 A9. The date below keeps its comment, so it is passed on as
    // text and not rewritten.
    EXPECT_EQ(row["subject"], "Café crème");
    EXPECT_EQ(row["from"], "José Martínez <josé@example.org>");
    EXPECT_EQ(row["date"], "Tue, 3 Nov 2026 10:00:00 +0000 (heure d'été)");
    EXPECT_EQ(signed_in["mailbox"]["messages"].size(), 6u);

    // Another connection can write: the cache file is not left inside a transaction.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "mail-cache.sqlite3").c_str(), &other), SQLITE_OK);
    // With no waiting time, a lock held by the back end shows at once as a busy error.
    sqlite3_busy_timeout(other, 0);
    // BEGIN IMMEDIATE asks for the write lock straight away. A plain BEGIN would take no lock
    // until a later statement and would succeed even with a write transaction open elsewhere.
    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
    int rows = 0;
    // The callback receives the count as text, and returning 0 lets the query go on. If the query
    // fails, the count stays 0 and the check below reports it.
    sqlite3_exec(
        other, "SELECT count(*) FROM imap_header_cache",
        [](void* n, int, char** v, char**) {
            *static_cast<int*>(n) = std::atoi(v[0]);
            return 0;
        },
        &rows, nullptr);
    // The query does not filter by account, and the other test account shares this file, so keep
    // this test ahead of those that sign in as odd.
    EXPECT_EQ(rows, 6);
    sqlite3_close(other);

    // The next listing comes from the cache and still carries the row.
    auto again = cli.Get("/api/imap/inbox?max_results=25", bearer(signed_in));
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200) << again->body;
    auto page = json::parse(again->body);
    ASSERT_EQ(page["messages"].size(), 6u);
    // The Latin-1 message was seeded fourth of six. Newest first, the two "After" messages fill
    // rows 0 and 1, which puts it at row 2.
    EXPECT_EQ(page["messages"][2]["subject"], "Café crème");

    auto full =
        cli.Get(("/api/imap/messages/" + row["id"].get<std::string>()).c_str(), bearer(signed_in));
    ASSERT_TRUE(full);
    ASSERT_EQ(full->status, 200) << full->body;
    auto m = json::parse(full->body);
    EXPECT_EQ(m["subject"], "Café crème");
    EXPECT_NE(m["from"].get<std::string>().find("José"), std::string::npos) << m["from"];
    // Unlike the headers, the body names its charset, iso-8859-1, so this checks the labelled
    // conversion.
    EXPECT_NE(m["body_text"].get<std::string>().find("Déjà vu."), std::string::npos);
}

TEST_F(DeliveredMail, EveryDeliveredMessageOpensWithItsText) {
    auto cli = client();
    auto in = sign_in(cli, "odd@example.org", "odd-secret");
    ASSERT_TRUE(in);
    ASSERT_EQ(in->status, 200) << in->body;
    auto h = bearer(json::parse(in->body));
    auto list = cli.Get("/api/imap/inbox?max_results=50", h);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->status, 200) << list->body;
    auto rows = json::parse(list->body)["messages"];
    const std::size_t n = std::size(kOdd);
    // An equal count means that no odd message was dropped from the list, which the row arithmetic
    // below depends on.
    ASSERT_EQ(rows.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const Odd& o = kOdd[i];
        const auto id = rows[n - 1 - i]["id"].get<std::string>(); // newest first
        auto r = cli.Get(("/api/imap/messages/" + id).c_str(), h);
        ASSERT_TRUE(r) << o.name;
        ASSERT_EQ(r->status, 200) << o.name << ": " << r->body;
        auto m = json::parse(r->body);
        // Looks for a piece of the text only. In the entry whose headers run into the body, the
        // piece is the very line that ended the headers, so that line must not be lost.
        EXPECT_NE(m["body_text"].get<std::string>().find(o.body), std::string::npos)
            << o.name << ": " << m["body_text"];
        // Text shown inline counts as no attachment even when it has a file name; only the last
        // entry has one.
        EXPECT_EQ(m["attachments"].size(), o.attachments) << o.name;
        EXPECT_EQ(rows[n - 1 - i]["attachment_count"], o.attachments) << o.name; // the list agrees
    }
}

TEST_F(DeliveredMail, DownloadGivesOnlyRealAttachments) {
    auto cli = client();
    auto in = sign_in(cli, "odd@example.org", "odd-secret");
    ASSERT_TRUE(in);
    ASSERT_EQ(in->status, 200) << in->body;
    auto h = bearer(json::parse(in->body));
    auto rows = json::parse(cli.Get("/api/imap/inbox?max_results=50", h)->body)["messages"];
    ASSERT_EQ(rows.size(), std::size(kOdd));
    // With seven entries, row 0 is entry 6, row 1 is entry 5, and row 7 - 4 = 3 is entry 3.
    const std::string attached = rows[0]["id"]; // "one real attachment"
    const std::string inline_text =
        rows[std::size(kOdd) - 4]["id"];       // "inline text with a file name"
    const std::string no_type = rows[1]["id"]; // "no content type"
    struct Case {
        const char* name;
        std::string id;
        json pick; // attachment_id / attachment_index
        int status;
    };
    // The index counts all parts of the message, not just its attachments. In the message with a
    // file, part 0 is the text and is refused, while part 1 is the file. A message with a single
    // text part has a part 0 too, and that must not be handed out as a file.
    const Case cases[] = {
        {"body part by index", no_type, {{"attachment_index", 0}}, 404},
        {"body part by id", no_type, {{"attachment_id", "part-0"}}, 404},
        {"inline text part", inline_text, {{"attachment_index", 0}}, 404},
        {"text part of a message with a file", attached, {{"attachment_index", 0}}, 404},
        {"past the last part", attached, {{"attachment_index", 7}}, 404},
        {"the file", attached, {{"attachment_index", 1}}, 200},
        {"the file by id", attached, {{"attachment_id", "part-1"}}, 200},
    };
    for (const auto& c : cases) {
        // Starts from the case's way of naming the part and adds what all the requests share.
        json body = c.pick;
        body["message_id"] = c.id;
        body["folder"] = "inbox";
        auto r = cli.Post("/api/attachments/download", h, body.dump(), "application/json");
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
        // The wording shows that the message was found and only the part refused. On success the
        // base64 text AAEC decodes to the bytes 0, 1 and 2; the expected string gives its length
        // because the first byte is zero and would otherwise end it.
        if (c.status == 404)
            EXPECT_TRUE(json::parse(r->body)["detail"].get<std::string>().starts_with(
                "Attachment not found"))
                << c.name;
        else
            EXPECT_EQ(r->body, std::string("\x00\x01\x02", 3)) << c.name;
    }
}

} // namespace
