// The HTTP routes on the real IMAP engine against Dovecot on loopback.
#include "sidecar/mail/imap_service.hpp"
#include "sidecar/routes/app.hpp"
#include "sidecar/fixture/mail_servers.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace {

using json = nlohmann::json;
using sidecar::testing::MailServers;

std::string plain(const std::string& subject, int day) {
    return "From: Sender <sender@example.org>\r\nTo: eve@example.org\r\nSubject: " + subject + "\r\nDate: Mon, " +
           std::to_string(day) + " Nov 2026 10:00:00 +0000\r\nMessage-ID: <s" + std::to_string(day) +
           "@x>\r\n\r\nbody of " + subject + "\r\n";
}

TEST(SidecarEngine, SignInListOpenAndStarThroughHttp) {
    if (!MailServers::available()) GTEST_SKIP() << "dovecot is not installed";
    MailServers servers;
    servers.add_user("eve@example.org", "eve-secret");
    for (int i = 1; i <= 5; ++i) servers.seed("eve@example.org", "", plain("Note " + std::to_string(i), i));
    ASSERT_TRUE(servers.start());

    auto dir = std::filesystem::temp_directory_path() / ("sidecar-engine-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    sidecar::http::Settings hs;
    hs.port = 0;
    sidecar::routes::AppSettings as;
    as.data_dir = dir;
    auto app = sidecar::routes::App::create(hs, as, [&](const sidecar::mail::AccountConfig& a) {
        return sidecar::mail::make_imap_service(a, dir / "mail-cache.sqlite3");
    });
    ASSERT_TRUE(app);
    ASSERT_TRUE((*app)->bind());
    std::thread serving([&] { (*app)->serve(); });
    httplib::Client cli("127.0.0.1", (*app)->port());
    cli.set_read_timeout(60, 0);

    json login = {{"email", "eve@example.org"}, {"provider", "other"}, {"imap_server", "127.0.0.1"},
                  {"imap_port", servers.imaps_port()}, {"allow_untrusted_loopback", true}};
    login["password"] = "wrong";
    auto bad = cli.Post("/api/sidecar/auth/login", login.dump(), "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 401);
    EXPECT_TRUE(json::parse(bad->body)["detail"].is_string());
    EXPECT_EQ(bad->body.find("wrong"), std::string::npos);

    login["password"] = "eve-secret";
    auto ok = cli.Post("/api/sidecar/auth/login", login.dump(), "application/json");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status, 200) << ok->body;
    auto signed_in = json::parse(ok->body);
    EXPECT_EQ(signed_in["mailbox"]["messages"].size(), 5u);
    const httplib::Headers h = {{"Authorization", "Bearer " + signed_in["token"].get<std::string>()}};

    auto first = json::parse(cli.Get("/api/imap/inbox?max_results=2", h)->body);
    ASSERT_EQ(first["messages"].size(), 2u);
    ASSERT_TRUE(first["nextPageToken"].is_string());
    const std::string id = first["messages"][0]["id"];

    auto full = cli.Get(("/api/imap/messages/" + id + "?folder=inbox").c_str(), h);
    ASSERT_EQ(full->status, 200) << full->body;
    EXPECT_NE(json::parse(full->body)["body_text"].get<std::string>().find("body of Note"), std::string::npos);

    auto star = cli.Post("/api/imap/messages/star", h, json({{"message_id", id}, {"folder", "inbox"}}).dump(), "application/json");
    ASSERT_EQ(star->status, 200) << star->body;
    auto starred = json::parse(cli.Get("/api/imap/starred", h)->body);
    ASSERT_EQ(starred["messages"].size(), 1u);
    EXPECT_EQ(starred["messages"][0]["subject"], first["messages"][0]["subject"]);

    auto missing = cli.Get("/api/sidecar/mailbox/messages/doesnotexist?folder=inbox", h);
    EXPECT_GE(missing->status, 400);
    EXPECT_TRUE(json::parse(missing->body)["detail"].is_string());

    (*app)->stop();
    serving.join();
    std::filesystem::remove_all(dir);
}

} // namespace
