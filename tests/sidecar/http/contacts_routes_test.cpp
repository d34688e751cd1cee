// The correspondents routes on the real IMAP engine against Dovecot on loopback: what the
// composer learns and asks for, per signed-in account.
#include "sidecar/fixture/engine_backend.hpp"
#include "sidecar/fixture/mail_servers.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

namespace {

using json = nlohmann::json;
using sidecar::testing::EngineBackend;
using sidecar::testing::MailServers;

// Builds one raw message for eve's Sent folder. The day goes into Subject, Date and Message-ID
// alike, so two calls with different days give two distinct messages. An empty cc leaves the Cc
// header out altogether.
std::string sent(const std::string& to, const std::string& cc, int day) {
    return "From: Eve <eve@example.org>\r\nTo: " + to + (cc.empty() ? "" : "\r\nCc: " + cc) +
           "\r\nSubject: Sent " + std::to_string(day) + "\r\nDate: Mon, " + std::to_string(day) +
           " Nov 2026 10:00:00 +0000\r\nMessage-ID: <sent" + std::to_string(day) + "@x>\r\n\r\nbody\r\n";
}

// A data folder that lives as long as the object. The tests declare it before the EngineBackend
// that uses it, so the back end is destroyed first and the folder is deleted after it.
struct DataDir {
    std::filesystem::path path;
    explicit DataDir(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        // The process id keeps test processes running at the same time apart, but ids are reused:
        // a folder left by an earlier run would bring its database along and spoil the row counts.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~DataDir() {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the whole test process.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Signs in through the login route and returns the bearer header for later calls. No reply or a
// status other than 200 gives empty headers, which is why callers assert on empty() before going
// on.
httplib::Headers sign_in(httplib::Client& cli, const MailServers& servers, const std::string& email, const std::string& password) {
    auto r = cli.Post("/api/sidecar/auth/login", sidecar::testing::imap_sign_in(servers, email, password).dump(), "application/json");
    if (!r || r->status != 200) return {};
    return {{"Authorization", "Bearer " + json::parse(r->body)["token"].get<std::string>()}};
}

// Removes the inbox a token belongs to, as the app does when the user removes it.
int remove_inbox(httplib::Client& cli, const httplib::Headers& h) {
    // The delete route is addressed by session id, while the caller holds only a token, so
    // bootstrap is asked for the id first. The result is the status of the delete, or 0 when
    // either call got no reply or bootstrap was not 200.
    auto who = cli.Post("/api/sidecar/auth/bootstrap", h, "", "application/json");
    if (!who || who->status != 200) return 0;
    const auto sid = json::parse(who->body)["session_id"].get<std::string>();
    auto r = cli.Delete(("/api/sidecar/auth/accounts/" + sid).c_str(), h);
    return r ? r->status : 0;
}

// One account's export as address to display name, so comparisons do not depend on the order of
// the list. The limit is far above what these tests store. A failed call gives an empty map, just
// like an account without rows.
std::map<std::string, std::string> exported(httplib::Client& cli, const httplib::Headers& h) {
    std::map<std::string, std::string> out;
    auto r = cli.Get("/api/contacts/correspondents/export?limit=50000", h);
    if (!r || r->status != 200) return out;
    const auto body = json::parse(r->body);
    for (const auto& c : body["contacts"]) out[c["email"].get<std::string>()] = c["display_name"].get<std::string>();
    return out;
}

TEST(ContactsRoutes, IngestKeepsTheLongerNameSentMailIsWalkedAndEachAccountSeesItsOwn) {
    if (!MailServers::available()) GTEST_SKIP() << "dovecot is not installed";
    MailServers servers;
    servers.add_user("eve@example.org", "eve-secret");
    servers.add_user("zed@example.org", "zed-secret");
    // One message covers several parsing cases: a quoted name with a comma in it, which must not
    // split the recipient in two, an address in mixed case, a second To recipient, and a bare Cc
    // address.
    servers.seed("eve@example.org", "Sent", sent("\"Lee, Cy\" <Cy@Example.org>, Bo <bo@example.org>", "dee@example.org", 1), true);
    // Ann stands here without a name. She is ingested with one before the walk, so this checks
    // that sent mail does not blank a name already known.
    servers.seed("eve@example.org", "Sent", sent("ann@example.org", "", 2), true);
    ASSERT_TRUE(servers.start());
    DataDir data("sidecar-contacts");
    EngineBackend be(data.path);
    ASSERT_TRUE(be.app);
    auto cli = be.client();

    EXPECT_EQ(cli.Get("/api/contacts/correspondents/export")->status, 401);
    const auto eve = sign_in(cli, servers, "eve@example.org", "eve-secret");
    ASSERT_FALSE(eve.empty());
    const auto zed = sign_in(cli, servers, "zed@example.org", "zed-secret");
    ASSERT_FALSE(zed.empty());

    // Takes any JSON value, not just an array, so that a malformed request can be sent too.
    // Without a reply the pair is 0 and a null body.
    auto ingest = [&](const json& addresses) {
        auto r = cli.Post("/api/contacts/correspondents/ingest", eve, json({{"addresses", addresses}}).dump(), "application/json");
        return r ? std::make_pair(r->status, json::parse(r->body)) : std::make_pair(0, json());
    };
    // The first address is kept once trimmed and lower-cased. The second is no address and the
    // third carries a line break with a header behind it. Both are passed over without failing the
    // batch: status 200, one of three upserted.
    auto first = ingest(json::array({{{"email", " Ann@Example.org "}, {"display_name", "Ann"}},
                                     {{"email", "not an address"}, {"display_name", "X"}},
                                     {{"email", "ann@example.org\r\nBcc: x@y.z"}, {"display_name", ""}}}));
    EXPECT_EQ(first.first, 200);
    EXPECT_EQ(first.second["upserted"], 1);
    // "Ann Lee" is longer than the stored "Ann" and replaces it; the "A" that follows is shorter
    // and must change nothing, though the call still succeeds.
    EXPECT_EQ(ingest(json::array({{{"email", "ann@example.org"}, {"display_name", "Ann Lee"}}})).first, 200);
    EXPECT_EQ(ingest(json::array({{{"email", "ann@example.org"}, {"display_name", "A"}}})).first, 200);
    EXPECT_EQ(ingest("nope").first, 422);
    EXPECT_EQ(exported(cli, eve), (std::map<std::string, std::string>{{"ann@example.org", "Ann Lee"}}));

    // 202 means the walk was started, not that it is done; the results are read only after the
    // export stops reporting syncing.
    auto sync = cli.Post("/api/contacts/correspondents/sync-sent?max_messages=50000", eve, "", "application/json");
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->status, 202) << sync->body;
    EXPECT_TRUE(json::parse(sync->body)["running"].get<bool>());
    // Zero is outside the accepted range and is refused with 422 rather than taken as no limit.
    EXPECT_EQ(cli.Post("/api/contacts/correspondents/sync-sent?max_messages=0", eve, "", "application/json")->status, 422);

    // The walk runs in the background; a stalled one would never end, so the bound is generous.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The flag is checked before the deadline, so a walk that has just ended passes even if the
    // time is up.
    for (;;) {
        auto r = cli.Get("/api/contacts/correspondents/export", eve);
        ASSERT_TRUE(r);
        if (!json::parse(r->body)["syncing"].get<bool>()) break;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the sent-mail walk did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Ann keeps her ingested name, Cy's address is lower-cased and his name loses its quotes but
    // keeps the comma, and Dee, found only in Cc, is listed with an empty name.
    EXPECT_EQ(exported(cli, eve), (std::map<std::string, std::string>{
                                      {"ann@example.org", "Ann Lee"},
                                      {"bo@example.org", "Bo"},
                                      {"cy@example.org", "Lee, Cy"},
                                      {"dee@example.org", ""},
                                  }));
    EXPECT_TRUE(exported(cli, zed).empty());
    EXPECT_EQ(cli.Get("/api/contacts/correspondents/export?limit=abc", eve)->status, 422);

    // Removed, its correspondents go with it.
    ASSERT_EQ(remove_inbox(cli, eve), 200);
    // Removing eve's inbox must leave zed's session working.
    EXPECT_EQ(cli.Get("/api/contacts/correspondents/export", zed)->status, 200);
    // The same address signs in again: rows that had merely been hidden with the old session would
    // show up here.
    const auto again = sign_in(cli, servers, "eve@example.org", "eve-secret");
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(exported(cli, again).empty());
}

// What the correspondents table holds on disk, whoever is signed in.
int rows_on_disk(const std::filesystem::path& dir) {
    // Reads the file directly, past the routes. It starts at -1 so that a missing file or table,
    // or a failed query, cannot pass for an empty table. Opened read-only, a missing database is
    // an error and is not created.
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2((dir / "sidecar.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM correspondents", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        // The statement has to be finalized before the close, or sqlite3_close refuses with
        // SQLITE_BUSY. Finalizing a null statement does nothing, so a failed prepare needs no
        // branch.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

TEST(ContactsRoutes, SignOutDropsThatAccountsRowsAndThePurgeDropsEveryRow) {
    if (!MailServers::available()) GTEST_SKIP() << "dovecot is not installed";
    MailServers servers;
    servers.add_user("eve@example.org", "eve-secret");
    servers.add_user("zed@example.org", "zed-secret");
    ASSERT_TRUE(servers.start());
    DataDir data("sidecar-contacts-gone");
    EngineBackend be(data.path);
    ASSERT_TRUE(be.app);
    auto cli = be.client();
    auto learn = [&](const httplib::Headers& h, const std::string& email) {
        auto r = cli.Post("/api/contacts/correspondents/ingest", h,
                          json({{"addresses", json::array({{{"email", email}, {"display_name", ""}}})}}).dump(), "application/json");
        return r ? r->status : 0;
    };
    // Not const, unlike zed: removing the inbox ends this token, and the headers are replaced by
    // those of the next sign-in.
    auto eve = sign_in(cli, servers, "eve@example.org", "eve-secret");
    const auto zed = sign_in(cli, servers, "zed@example.org", "zed-secret");
    ASSERT_FALSE(eve.empty());
    ASSERT_FALSE(zed.empty());
    ASSERT_EQ(learn(eve, "ann@example.org"), 200);
    ASSERT_EQ(learn(zed, "bo@example.org"), 200);
    // One row each is the baseline; the count of 1 after the removal then means that exactly one
    // row went.
    ASSERT_EQ(rows_on_disk(data.path), 2);

    // Removed and straight back in, with no other call between: eve's rows are gone, zed's kept.
    ASSERT_EQ(remove_inbox(cli, eve), 200);
    EXPECT_EQ(rows_on_disk(data.path), 1);
    eve = sign_in(cli, servers, "eve@example.org", "eve-secret");
    ASSERT_FALSE(eve.empty());
    EXPECT_TRUE(exported(cli, eve).empty());
    EXPECT_EQ(exported(cli, zed), (std::map<std::string, std::string>{{"bo@example.org", ""}}));

    // The purge leaves no row on disk, and none comes back with a new sign-in.
    ASSERT_EQ(learn(eve, "cy@example.org"), 200);
    ASSERT_EQ(cli.Post("/api/sidecar/auth/purge-local-data", zed, "", "application/json")->status, 200);
    EXPECT_EQ(rows_on_disk(data.path), 0);
    const auto zed_again = sign_in(cli, servers, "zed@example.org", "zed-secret");
    ASSERT_FALSE(zed_again.empty());
    EXPECT_TRUE(exported(cli, zed_again).empty());
}

// Names as the composer would show them: hidden characters could make one pass for another or
// turn the address beside it around.
TEST(ContactsRoutes, NamesLoseControlAndDirectionCharactersAndAddressesHoldingThemAreRefused) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    MailServers servers;
    servers.add_user("eve@example.org", "eve-secret");
    // Puts a right-to-left override inside a sender-supplied name, so the path from sent mail is
    // checked as well as the ingest route. "Mal" and "lory" must close up to "Mallory".
    servers.seed("eve@example.org", "Sent", sent("\"Mal\u202Elory\" <mal@example.org>", "", 1),
                 true);
    ASSERT_TRUE(servers.start());
    DataDir data("sidecar-contacts-hostile");
    EngineBackend be(data.path);
    ASSERT_TRUE(be.app);
    auto cli = be.client();
    const auto eve = sign_in(cli, servers, "eve@example.org", "eve-secret");
    ASSERT_FALSE(eve.empty());

    // The name as it is sent, the name the export must give, and a label for the failure message.
    struct Case {
        const char* what;
        std::string name, shown;
    };
    // Control and direction characters vanish without leaving a gap, while tabs and line breaks
    // become blanks; runs of blanks fold into one and the ends are trimmed. An escape sequence
    // loses only its control character, so "[31m" stays as text. Quotes around a name go even when
    // an override stands before them.
    const Case names[] = {
        {"right-to-left override", "Ann\u202E Lee", "Ann Lee"},
        {"override and pop around a file name", "\u202Dgpj.exe\u202C", "gpj.exe"},
        {"isolates", "Bo\u2066b\u2069 \u2067Ng\u2068", "Bob Ng"},
        {"marks", "Cy\u200Fx\u200E\u061C", "Cyx"},
        {"C0 controls and an escape sequence", "Dee\x07\x1b[31m", "Dee[31m"},
        {"C1 control", "Gus\u009B31m", "Gus31m"},
        {"breaks are blanks", "Hal\tHo\r\nWu\u0085Xi\u2028Yu", "Hal Ho Wu Xi Yu"},
        {"blanks run together", "  Kim   Lo  ", "Kim Lo"},
        {"quotes inside an override", "\u202E\"Ida\"", "Ida"},
        {"nothing but hidden characters", "\u202E\u2066\x01", ""},
        {"letters of any script stay", "Zoë سارة", "Zoë سارة"},
    };
    json addresses = json::array();
    std::map<std::string, std::string> expected{{"mal@example.org", "Mallory"}};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        // Each name gets an address of its own, n0, n1 and so on; a shared one would merge the
        // entries into a single row.
        const std::string email = "n" + std::to_string(i) + "@example.org";
        addresses.push_back({{"email", email}, {"display_name", names[i].name}});
        expected[email] = names[i].shown;
    }
    // Here the hidden character is in the address, which is refused and not cleaned: a cleaned one
    // would be a different address from the one given. These entries are left out of expected.
    for (const char* hidden :
         {"bidi\u202E@example.org", "c\u0085one@example.org", "lrm\u200E@example.org",
          "line\u2028sep@example.org", "tab\t@example.org"})
        addresses.push_back({{"email", hidden}, {"display_name", "Hidden"}});
    auto r = cli.Post("/api/contacts/correspondents/ingest", eve,
                      json({{"addresses", addresses}}).dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // Sixteen entries go in and the eleven from the table are stored; the five refused ones
    // neither count nor fail the request.
    EXPECT_EQ(json::parse(r->body)["upserted"], std::size(names));

    ASSERT_EQ(
        cli.Post("/api/contacts/correspondents/sync-sent", eve, "", "application/json")->status,
        202);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The walk has to end before the export is compared, since Mallory's row comes from it alone.
    while (json::parse(cli.Get("/api/contacts/correspondents/export", eve)->body)["syncing"]
               .get<bool>()) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the sent-mail walk did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A row kept before names were cleaned goes out clean.
    {
        // Written straight into the table, past the cleaning on ingest, so only the export can
        // clean it. The owner must be the value eve's rows are stored under, or her export would
        // not list the row.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((data.path / "sidecar.sqlite3").c_str(), &db), SQLITE_OK);
        // The back end has the same database open; this waits up to five seconds for its lock
        // instead of failing at once.
        sqlite3_busy_timeout(db, 5000);
        EXPECT_EQ(
            sqlite3_exec(db,
                         "INSERT INTO correspondents(owner, email, display_name, updated) VALUES("
                         "'other:eve@example.org', 'old@example.org', 'Ol\u202Ed', 1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
        expected["old@example.org"] = "Old";
    }
    const auto got = exported(cli, eve);
    for (const auto& c : names) {
        // Finds the address by the name as it was sent, which works because no two names in the
        // table are equal. The check per case comes before the whole-map one so that a failure
        // names the case.
        const auto at = std::find_if(addresses.begin(), addresses.end(),
                                     [&](const json& a) { return a["display_name"] == c.name; });
        ASSERT_NE(at, addresses.end());
        EXPECT_EQ(got.contains((*at)["email"]) ? got.at((*at)["email"]) : "(missing)", c.shown)
            << c.what;
    }
    // The whole map also shows what the cases do not: no refused address got in, and the walked
    // and the hand-written rows came out clean.
    EXPECT_EQ(got, expected);
}

TEST(ContactsRoutes, EachAccountKeepsItsMostRecentlyUsedUpToTheCapAndACutExportSaysSo) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    MailServers servers;
    servers.add_user("eve@example.org", "eve-secret");
    servers.add_user("zed@example.org", "zed-secret");
    ASSERT_TRUE(servers.start());
    DataDir data("sidecar-contacts-cap");
    // The 3 is the number of correspondents kept per account, small enough to overflow with a
    // fourth address.
    EngineBackend be(data.path, 3);
    ASSERT_TRUE(be.app);
    auto cli = be.client();
    const auto eve = sign_in(cli, servers, "eve@example.org", "eve-secret");
    const auto zed = sign_in(cli, servers, "zed@example.org", "zed-secret");
    ASSERT_FALSE(eve.empty());
    ASSERT_FALSE(zed.empty());
    auto learn = [&](const httplib::Headers& h, const std::string& email) {
        auto r = cli.Post(
            "/api/contacts/correspondents/ingest", h,
            json({{"addresses", json::array({{{"email", email}, {"display_name", ""}}})}}).dump(),
            "application/json");
        return r ? r->status : 0;
    };
    // Separate requests, one after the other, give the addresses an order of use: a, b, c, with a
    // the oldest and the cap just reached.
    for (const char* email : {"a@example.org", "b@example.org", "c@example.org"})
        ASSERT_EQ(learn(eve, email), 200);
    ASSERT_EQ(learn(zed, "z@example.org"), 200); // another account's rows count for it alone
    ASSERT_EQ(learn(eve, "a@example.org"), 200); // used again: b is now the least recent
    // From oldest to newest the order is now b, c, a, so adding d drops b. Were rows dropped by
    // when they were first learned, a would go instead.
    ASSERT_EQ(learn(eve, "d@example.org"), 200);
    EXPECT_EQ(exported(cli, eve),
              (std::map<std::string, std::string>{
                  {"a@example.org", ""}, {"c@example.org", ""}, {"d@example.org", ""}}));
    EXPECT_EQ(exported(cli, zed), (std::map<std::string, std::string>{{"z@example.org", ""}}));
    // Three of eve's and one of zed's: b is deleted from the table, not just left out of the
    // export.
    EXPECT_EQ(rows_on_disk(data.path), 4);

    // A query string, how many contacts it must list, and whether the answer must say that it was
    // cut.
    struct Cut {
        const char* query;
        std::size_t listed;
        bool truncated;
    };
    // A limit of 2 out of 3 cuts the list; a limit equal to the number kept does not, nor does
    // leaving it out.
    for (const Cut& c : {Cut{"?limit=2", 2, true}, Cut{"?limit=3", 3, false}, Cut{"", 3, false}}) {
        auto r =
            cli.Get(("/api/contacts/correspondents/export" + std::string(c.query)).c_str(), eve);
        ASSERT_TRUE(r);
        const auto body = json::parse(r->body);
        EXPECT_EQ(body["contacts"].size(), c.listed) << c.query;
        EXPECT_EQ(body["truncated"], c.truncated) << c.query;
        // The total counts what the account keeps, so it stays 3 even when only two are listed.
        EXPECT_EQ(body["total"], 3) << c.query;
    }
}

} // namespace
