// Preview lines of list rows against a real Dovecot: decoding, part choice, the header cache.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/mail/imap_service.hpp"

#include <libetpan/libetpan.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <unistd.h>

using namespace sidecar::mail;
using nlohmann::json;
using sidecar::testing::MailServers;

namespace {

// A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Standard base64 in 76-character lines, as mailers send it.
std::string base64_lines(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string flat;
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes. "Hi" is 0x48 0x69,
    // giving 18, 6 and 36, so the output is "SGk" plus one "=" for the missing third byte.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast matters for UTF-8 text: where char is signed, bytes from 0x80 up would be
        // negative and spill ones into the higher bits.
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        flat += abc[(v >> 18) & 63];
        flat += abc[(v >> 12) & 63];
        flat += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
        flat += i + 2 < bytes.size() ? abc[v & 63] : '=';
    }
    std::string out;
    for (std::size_t i = 0; i < flat.size(); i += 76)
        out += flat.substr(i, 76) + "\r\n";
    return out;
}

// Each header line passed in must end with its own CRLF, because the CRLF added after them is the
// empty line that separates headers from body.
std::string mail(const std::string& subject, const std::string& headers, const std::string& body) {
    return "From: Sender <sender@example.org>\r\nTo: sn@example.org\r\nSubject: " + subject +
           "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n" + headers + "\r\n" +
           body;
}

// One phrase is 14 characters but 19 bytes in UTF-8, so counting bytes instead of characters would
// show up in the result. The expected preview is fourteen phrases without the last space, 195
// characters, followed by an ellipsis.
const std::string kLongText = repeat("Ünïcødé wörds ", 220); // ~3.5 kB: cut by the partial fetch

// The subject serves as the key when listings are compared with expectations, so it must be unique
// among the samples; snippet is the exact preview text expected for the row.
struct Sample {
    std::string subject, rfc822, snippet;
};

// The cases pin down decoding as well as the choice of part: plain text wins even when HTML comes
// first, a nested body is found behind an attachment, and attachments or attached mails give no
// preview text. Two samples expect an empty preview, and the tests subtract that 2 when they count
// body fetches, so adding another attachment-only sample means changing those counts. The word
// "inside" must stay in the nested sample alone, since the search test expects a single hit.
std::vector<Sample> samples() {
    return {
        {"plain",
         mail("plain", "Content-Type: text/plain\r\n",
              "Plain body with\r\n   extra\tspace.\r\n\r\n> quoted reply\r\n"),
         "Plain body with extra space."},
        {"quoted-printable",
         mail("quoted-printable",
              "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
              "quoted-printable\r\n",
              "Caf=C3=A9 au lait, a soft=\r\n break here.\r\n"),
         "Café au lait, a soft break here."},
        {"base64",
         mail("base64",
              "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: "
              "base64\r\n",
              base64_lines("Grüße aus Köln — ça va?\r\n")),
         "Grüße aus Köln — ça va?"},
        {"long base64",
         mail("long base64",
              "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: "
              "base64\r\n",
              base64_lines(kLongText)),
         repeat("Ünïcødé wörds ", 13) + "Ünïcødé wörds…"},
        {"html only",
         mail("html only", "Content-Type: text/html; charset=iso-8859-1\r\n",
              "<html><head><style>p { color: red }</style></head><body><p>Hello <b>HTML</b> "
              "&amp; caf\xE9</p></body></html>\r\n"),
         "Hello HTML & café"},
        {"alternative",
         mail("alternative", "Content-Type: multipart/alternative; boundary=\"A\"\r\n",
              "--A\r\nContent-Type: text/html\r\n\r\n<p>The HTML side.</p>\r\n"
              "--A\r\nContent-Type: text/plain\r\n\r\nThe plain side.\r\n--A--\r\n"),
         "The plain side."},
        {"nested",
         mail("nested", "Content-Type: multipart/mixed; boundary=\"M\"\r\n",
              "--M\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n"
              "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\nNot this.\r\n"
              "--M\r\nContent-Type: multipart/alternative; boundary=\"A\"\r\n\r\n"
              "--A\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n\r\nDeep =E2=80=94 inside.\r\n"
              "--A\r\nContent-Type: text/html\r\n\r\n<p>Deep html.</p>\r\n--A--\r\n"
              "--M\r\nContent-Type: message/rfc822\r\n\r\n" +
                  mail("inner", "Content-Type: text/plain\r\n", "Nor the attached mail.\r\n") +
                  "--M--\r\n"),
         "Deep — inside."},
        {"attachment only",
         mail("attachment only", "Content-Type: multipart/mixed; boundary=\"M\"\r\n",
              "--M\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
              "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--M--\r\n"),
         ""},
        {"text attachment only",
         mail("text attachment only",
              "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"x.txt\"\r\n",
              "A file, not a preview.\r\n"),
         ""},
    };
}

// Counts the read messages over a separate connection, independent of the service under test.
// EXAMINE opens the mailbox read-only, so the check itself cannot change any flags.
std::size_t seen_count(int port, const char* user, const char* pass) {
    mailimap* imap = mailimap_new(0, nullptr);
    // This value is returned when connecting, logging in, selecting or searching fails, so a
    // broken check cannot pass for the expected count of zero.
    std::size_t n = 999;
    if (mailimap_ssl_connect(imap, "127.0.0.1", static_cast<uint16_t>(port)) >= 0 &&
        mailimap_login(imap, user, pass) == MAILIMAP_NO_ERROR &&
        mailimap_examine(imap, "INBOX") == MAILIMAP_NO_ERROR) {
        if (mailimap_custom_command(imap, "SEARCH SEEN") == MAILIMAP_NO_ERROR) {
            clist* result =
                imap->imap_response_info ? imap->imap_response_info->rsp_search_result : nullptr;
            // An absent result list after a successful search counts as no matches.
            n = result ? clist_count(result) : 0;
        }
    }
    mailimap_free(imap);
    return n;
}

// Runs one or more statements separated by semicolons and stops at the first that fails. The
// database file is created if it does not exist yet, which the view test relies on.
bool exec(const std::filesystem::path& db, const char* sql) {
    sqlite3* h = nullptr;
    bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK &&
              sqlite3_exec(h, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    // SQLite wants the handle closed even after a failed open.
    sqlite3_close(h);
    return ok;
}

class ImapSnippets : public ::testing::Test {
  protected:
    // One server is shared by all tests of the suite, so a flag changed on the server by one test
    // is visible to the next.
    static inline MailServers* servers_ = nullptr;

    static void SetUpTestSuite() {
        if (!MailServers::available())
            return;
        servers_ = new MailServers();
        servers_->add_user("sn@example.org", "secret");
        // All mail is put in place before the server starts, so the tests see the complete mailbox
        // from their first listing.
        for (const auto& s : samples())
            servers_->seed("sn@example.org", "", s.rfc822);
        // After a failed start the pointer goes back to null, which makes the assertion in SetUp
        // stop each test instead of letting it use a dead server.
        if (auto r = servers_->start(); !r) {
            ADD_FAILURE() << r.error();
            delete servers_;
            servers_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete servers_;
        servers_ = nullptr;
    }
    void SetUp() override {
        // A missing Dovecot skips the test, while an installed one that did not start fails it at
        // the assertion below.
        if (!MailServers::available())
            GTEST_SKIP() << "dovecot is not installed";
        ASSERT_NE(servers_, nullptr);
        account_.email = account_.username = "sn@example.org";
        account_.password = "secret";
        account_.imap = {"127.0.0.1", servers_->imaps_port(), ServerEndpoint::Security::ImplicitTls,
                         true};
        dir_ = std::filesystem::temp_directory_path() /
               ("corvella-snippet-" + std::to_string(::getpid()));
        // The path depends only on the process id, so it is the same for every test in this
        // process; clearing it guarantees that each one starts without a cache file.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // The path is still empty when SetUp skipped or failed before choosing a directory.
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    struct Listing {
        std::map<std::string, std::string> snippets; // subject -> snippet
        json rows;
        // What this one listing fetched from the server, not running totals.
        std::uint64_t envelopes = 0, bodies = 0;
    };
    // A new service each time: only the cache file carries over.
    Listing list(const std::filesystem::path& db, ListRequest req = {}) {
        auto svc = make_imap_service(account_, db);
        // The counters keep growing across listings, so they are read before and after the call
        // and the difference is reported.
        std::uint64_t e = envelopes_fetched(), b = snippet_bodies_fetched();
        auto page = svc->list(req);
        // A failed listing is recorded but does not stop the helper, which must return a value;
        // the caller then gets an empty array and no snippets.
        EXPECT_TRUE(page) << (page ? "" : page.error().detail);
        Listing out;
        out.envelopes = envelopes_fetched() - e;
        out.bodies = snippet_bodies_fetched() - b;
        out.rows = page ? page->messages : json::array();
        for (const auto& m : out.rows)
            out.snippets[m["subject"].get<std::string>()] = m["snippet"].get<std::string>();
        return out;
    }
    // Built in the same subject-to-snippet form as a listing, so that one comparison catches
    // wrong, missing and surplus rows alike.
    std::map<std::string, std::string> expected() const {
        std::map<std::string, std::string> out;
        for (const auto& s : samples())
            out[s.subject] = s.snippet;
        return out;
    }

    AccountConfig account_;
    std::filesystem::path dir_;
};

} // namespace

TEST_F(ImapSnippets, ListingRowsCarryDecodedPreviewsAndStayUnread) {
    // The unread view runs second on purpose of order: it must still hold every sample, which
    // fails if fetching previews for the inbox marked anything as read.
    for (const char* view : {"inbox", "unread"}) {
        SCOPED_TRACE(view);
        ListRequest req;
        req.folder = view;
        auto rows = list({}, req); // no cache at all
        EXPECT_EQ(rows.snippets, expected());
    }
    ListRequest search;
    search.query = "inside";
    auto found = list({}, search);
    EXPECT_EQ(found.snippets, (std::map<std::string, std::string>{{"nested", "Deep — inside."}}));
    // Checked before any message is opened below, so the count reflects the listings and the
    // search alone.
    EXPECT_EQ(seen_count(servers_->imaps_port(), "sn@example.org", "secret"), 0u);

    // The opened message agrees with its row, also when it has only HTML.
    auto svc = make_imap_service(account_, {});
    for (const auto& m : list({}).rows) {
        if (m["subject"] != "html only" && m["subject"] != "plain")
            continue;
        auto full = svc->message(m["id"], std::nullopt);
        ASSERT_TRUE(full);
        EXPECT_EQ((*full)["snippet"], m["snippet"]);
    }
}

TEST_F(ImapSnippets, WarmListingTakesPreviewsFromTheCache) {
    auto db = dir_ / "cache.sqlite3";
    auto cold = list(db);
    // The cold run must be correct by itself, because the warm rows are only compared with it.
    EXPECT_EQ(cold.snippets, expected());
    // The two attachment-only rows need no body fetch at all.
    EXPECT_EQ(cold.bodies, samples().size() - 2);
    auto warm = list(db);
    // Zero envelopes and zero bodies show that the second service took everything from the file,
    // and the equal rows show that nothing was lost on the way.
    EXPECT_EQ(warm.envelopes, 0u);
    EXPECT_EQ(warm.bodies, 0u);
    EXPECT_EQ(warm.rows, cold.rows);
    EXPECT_EQ(seen_count(servers_->imaps_port(), "sn@example.org", "secret"), 0u);
}

TEST_F(ImapSnippets, CacheWrittenBeforePreviewsGetsThemOnce) {
    // A normal listing fills the file first, so the SQL below works on genuine rows. The copy back
    // is positional, so the column order of the SELECT and of the new table must stay the same.
    auto db = dir_ / "cache.sqlite3";
    auto first = list(db);
    ASSERT_EQ(first.rows.size(), samples().size());
    // Rebuild the table as it was before it had a snippet column, rows kept.
    ASSERT_TRUE(exec(db, "CREATE TABLE old AS SELECT account, folder, uidvalidity, uid, seen, "
                         "flagged, row FROM imap_header_cache;"
                         "DROP TABLE imap_header_cache;"
                         "CREATE TABLE imap_header_cache("
                         " account TEXT NOT NULL, folder TEXT NOT NULL,"
                         " uidvalidity INTEGER NOT NULL, uid INTEGER NOT NULL,"
                         " seen INTEGER NOT NULL, flagged INTEGER NOT NULL, row TEXT NOT NULL,"
                         " PRIMARY KEY(account, folder, uidvalidity, uid));"
                         "INSERT INTO imap_header_cache SELECT * FROM old; DROP TABLE old;"));
    auto migrated = list(db);
    EXPECT_EQ(migrated.envelopes, 0u); // the old rows still serve
    // With nine samples this is seven fetches: the previews are missing from the old rows, but the
    // two attachment-only mails still need none.
    EXPECT_EQ(migrated.bodies, samples().size() - 2);
    EXPECT_EQ(migrated.rows, first.rows);
    // The third listing proves that the fetched previews were stored in the converted table, since
    // otherwise the seven bodies would be fetched again.
    auto warm = list(db);
    EXPECT_EQ(warm.envelopes, 0u);
    EXPECT_EQ(warm.bodies, 0u);
    EXPECT_EQ(warm.rows, first.rows);
}

TEST_F(ImapSnippets, CacheThatCannotBeMigratedOnlyCostsRefetches) {
    auto db = dir_ / "cache.sqlite3";
    // Neither the column nor a rebuild can be had: a view squats on the table's name.
    ASSERT_TRUE(exec(db, "CREATE VIEW imap_header_cache AS SELECT 1 AS uid;"));
    // The second round shows that nothing was cached by the first: all nine envelopes are fetched
    // again, and the previews are still right both times.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto rows = list(db);
        EXPECT_EQ(rows.snippets, expected());
        EXPECT_EQ(rows.envelopes, samples().size());
    }
}
