// The correspondents routes on the real IMAP engine against Dovecot on loopback: what the
// composer learns and asks for, per signed-in account.
#include "sidecar/fixture/engine_backend.hpp"
#include "sidecar/fixture/mail_servers.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

namespace {

using json = nlohmann::json;
using sidecar::testing::EngineBackend;
using sidecar::testing::MailServers;

std::string sent(const std::string& to, const std::string& cc, int day) {
    return "From: Eve <eve@example.org>\r\nTo: " + to + (cc.empty() ? "" : "\r\nCc: " + cc) +
           "\r\nSubject: Sent " + std::to_string(day) + "\r\nDate: Mon, " + std::to_string(day) +
           " Nov 2026 10:00:00 +0000\r\nMessage-ID: <sent" + std::to_string(day) + "@x>\r\n\r\nbody\r\n";
}

struct DataDir {
    std::filesystem::path path;
    explicit DataDir(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~DataDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

httplib::Headers sign_in(httplib::Client& cli, const MailServers& servers, const std::string& email, const std::string& password) {
    auto r = cli.Post("/api/sidecar/auth/login", sidecar::testing::imap_sign_in(servers, email, password).dump(), "application/json");
    if (!r || r->status != 200) return {};
    return {{"Authorization", "Bearer " + json::parse(r->body)["token"].get<std::string>()}};
}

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
    servers.seed("eve@example.org", "Sent", sent("\"Lee, Cy\" <Cy@Example.org>, Bo <bo@example.org>", "dee@example.org", 1), true);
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

    auto ingest = [&](const json& addresses) {
        auto r = cli.Post("/api/contacts/correspondents/ingest", eve, json({{"addresses", addresses}}).dump(), "application/json");
        return r ? std::make_pair(r->status, json::parse(r->body)) : std::make_pair(0, json());
    };
    auto first = ingest(json::array({{{"email", " Ann@Example.org "}, {"display_name", "Ann"}},
                                     {{"email", "not an address"}, {"display_name", "X"}},
                                     {{"email", "ann@example.org\r\nBcc: x@y.z"}, {"display_name", ""}}}));
    EXPECT_EQ(first.first, 200);
    EXPECT_EQ(first.second["upserted"], 1);
    EXPECT_EQ(ingest(json::array({{{"email", "ann@example.org"}, {"display_name", "Ann Lee"}}})).first, 200);
    EXPECT_EQ(ingest(json::array({{{"email", "ann@example.org"}, {"display_name", "A"}}})).first, 200);
    EXPECT_EQ(ingest("nope").first, 422);
    EXPECT_EQ(exported(cli, eve), (std::map<std::string, std::string>{{"ann@example.org", "Ann Lee"}}));

    auto sync = cli.Post("/api/contacts/correspondents/sync-sent?max_messages=50000", eve, "", "application/json");
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->status, 202) << sync->body;
    EXPECT_TRUE(json::parse(sync->body)["running"].get<bool>());
    EXPECT_EQ(cli.Post("/api/contacts/correspondents/sync-sent?max_messages=0", eve, "", "application/json")->status, 422);

    // The walk runs in the background; a stalled one would never end, so the bound is generous.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        auto r = cli.Get("/api/contacts/correspondents/export", eve);
        ASSERT_TRUE(r);
        if (!json::parse(r->body)["syncing"].get<bool>()) break;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the sent-mail walk did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(exported(cli, eve), (std::map<std::string, std::string>{
                                      {"ann@example.org", "Ann Lee"},
                                      {"bo@example.org", "Bo"},
                                      {"cy@example.org", "Lee, Cy"},
                                      {"dee@example.org", ""},
                                  }));
    EXPECT_TRUE(exported(cli, zed).empty());
    EXPECT_EQ(cli.Get("/api/contacts/correspondents/export?limit=abc", eve)->status, 422);

    // Signed out, its correspondents go with it.
    ASSERT_EQ(cli.Post("/api/sidecar/auth/logout", eve, "", "application/json")->status, 200);
    EXPECT_EQ(cli.Get("/api/contacts/correspondents/export", zed)->status, 200);
    const auto again = sign_in(cli, servers, "eve@example.org", "eve-secret");
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(exported(cli, again).empty());
}

// What the correspondents table holds on disk, whoever is signed in.
int rows_on_disk(const std::filesystem::path& dir) {
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2((dir / "sidecar.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM correspondents", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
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
    auto eve = sign_in(cli, servers, "eve@example.org", "eve-secret");
    const auto zed = sign_in(cli, servers, "zed@example.org", "zed-secret");
    ASSERT_FALSE(eve.empty());
    ASSERT_FALSE(zed.empty());
    ASSERT_EQ(learn(eve, "ann@example.org"), 200);
    ASSERT_EQ(learn(zed, "bo@example.org"), 200);
    ASSERT_EQ(rows_on_disk(data.path), 2);

    // Signed out and straight back in, with no other call between: eve's rows are gone, zed's kept.
    ASSERT_EQ(cli.Post("/api/sidecar/auth/logout", eve, "", "application/json")->status, 200);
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

} // namespace
