// The sidecar_api executable on a data folder with a damaged database or key: it starts and
// serves, says on its error output what it kept aside, and never advises deleting the folder.
// Every file of the folder damaged in turn, against Dovecot: mail is read and sent again.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/sidecar_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

namespace {

namespace fs = std::filesystem;

using sidecar::testing::free_port;
using sidecar::testing::read_until;
using sidecar::testing::sidecar_env;
using sidecar::testing::wait_exit;
using Child = sidecar::testing::SidecarChild;

TEST(StoreRecoveryProcess, StartsOnADamagedDatabaseOrKeyAndSaysWhatItKeptAside) {
    struct Case {
        const char* name;
        std::optional<std::string> database, key;
        const char* kept_prefix;
        std::string line; // what standard error says, up to the kept file's path
    };
    const Case cases[] = {
        {"damaged database", std::string(3000, '\x07'), std::nullopt, "sidecar.sqlite3.damaged-",
         "WARNING:  The saved mail sessions could not be read; they were kept aside as "},
        {"short key", std::nullopt, std::string("short"), "secret.key.damaged-",
         "WARNING:  The key of the saved mail sessions could not be read; it was kept aside as "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir =
            fs::temp_directory_path() /
            ("store-proc-" + std::to_string(::getpid()) + "-" + std::to_string(&c - cases));
        const fs::path runtime = dir / "runtime";
        fs::remove_all(dir);
        fs::create_directories(runtime);
        if (c.database)
            std::ofstream(runtime / "sidecar.sqlite3", std::ios::binary) << *c.database;
        if (c.key)
            std::ofstream(runtime / "secret.key", std::ios::binary) << *c.key;
        const int port = free_port();
        Child child = sidecar::testing::spawn_sidecar(SIDECAR_API_PATH, sidecar_env(runtime, port));
        const std::string out = read_until(child.out, "Application startup complete");
        if (out.find("Application startup complete") == std::string::npos) {
            ::close(child.in);
            wait_exit(child.pid);
            FAIL() << "it did not start:\n" << out << read_until(child.err, "");
        }

        httplib::Client cli("127.0.0.1", port);

        cli.set_default_headers({sidecar::testing::app_key_header()});
        auto id = cli.Get("/api/sidecar-id");
        ASSERT_TRUE(id);
        EXPECT_EQ(id->status, 200);
        // The fresh store answers: no session yet, and a clear way to sign in.
        auto restore = cli.Post("/api/sidecar/auth/restore", "{}", "application/json");
        ASSERT_TRUE(restore);
        EXPECT_EQ(restore->status, 401);

        ASSERT_EQ(::write(child.in, "sidecar shutdown\n", 17), 17);
        EXPECT_EQ(wait_exit(child.pid), 0);
        const std::string err = "\n" + read_until(child.err, "");
        // One line names the kept file, which holds exactly what was found.
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(runtime))
            if (e.path().filename().string().rfind(c.kept_prefix, 0) == 0)
                kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_NE(err.find("\n" + c.line + kept[0].string() + ". Sign in again.\n"),
                  std::string::npos)
            << err;
        std::ifstream in(kept[0], std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, c.database ? *c.database : *c.key);
        EXPECT_EQ(err.find("Remove the data folder"), std::string::npos) << err;
        EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
        fs::remove_all(dir);
    }
}

// What a back end on `data` does for alice: signs her in, lists her inbox, sends a message, proves
// its identity; the first failure, or "" when all went well.
std::string use(const fs::path& data, const sidecar::testing::MailServers& servers, int round) {
    using json = nlohmann::json;
    sidecar::testing::SidecarBackend be(SIDECAR_API_PATH, data);
    if (!be.ready())
        return "it did not start: " + read_until(be.child.err, "");
    auto cli = be.client();
    const json login = {{"email", "alice@example.org"}, {"password", "alice-pw"}, {"provider", "other"},
                        {"imap_server", "127.0.0.1"},   {"imap_port", servers.imaps_port()},
                        {"smtp_server", "127.0.0.1"},   {"smtp_port", servers.submission_port()},
                        {"smtp_starttls", true},        {"allow_untrusted_loopback", true}};
    auto r = cli.Post("/api/sidecar/auth/login", login.dump(), "application/json");
    if (!r || r->status != 200)
        return "sign-in: " + (r ? r->body : "no answer");
    const httplib::Headers alice = {{"Authorization", "Bearer " + json::parse(r->body)["token"].get<std::string>()}};
    r = cli.Get("/api/imap/inbox", alice);
    if (!r || r->status != 200 || json::parse(r->body)["messages"].size() != 1 + std::size_t(round))
        return "listing: " + (r ? r->body : "no answer");
    const json mail = {{"to", "alice@example.org"}, {"subject", "Round " + std::to_string(round)}, {"body", "x"},
                       {"message_id", "<round" + std::to_string(round) + "@example.org>"}};
    r = cli.Post("/api/imap/send", alice, mail.dump(), "application/json");
    if (!r || r->status != 200)
        return "send: " + (r ? r->body : "no answer");
    r = cli.Get("/api/sidecar-id?challenge=aaaaaaaaaaaaaaaaaaaaaaaa");
    if (!r || r->status != 200 || !json::parse(r->body).contains("proof"))
        return "identity: " + (r ? r->body : "no answer");
    if (be.stop() != 0)
        return "it did not stop";
    return "";
}

// Every file the back end keeps, damaged in turn: it starts, the user signs in, reads and
// sends as before, and what it could not read is kept beside it (the identity key, which holds
// nothing of the user's and which the shell reads afresh, is made anew). A file the back end
// starts keeping must be added here.
TEST(StoreRecoveryProcess, EveryFileOfTheFolderDamagedInTurnMailStillWorks) {
    using sidecar::testing::MailServers;
    if (!MailServers::available() || !MailServers::submission_available())
        GTEST_SKIP() << "dovecot, its submission service or msmtp-mta is not installed";
    MailServers servers;
    servers.add_user("alice@example.org", "alice-pw");
    servers.seed("alice@example.org", "", "From: bob@example.org\r\nSubject: Hello\r\nMessage-ID: <hello@x>\r\n\r\nhi\r\n");
    ASSERT_TRUE(servers.start());
    const fs::path data = fs::temp_directory_path() / ("store-turn-" + std::to_string(::getpid()));
    fs::remove_all(data);
    int round = 0;
    ASSERT_EQ(use(data, servers, round++), "");

    // Where what could not be read goes: beside the damaged file, under its name; for the key,
    // read as a key though it is none, the sessions it cannot open, beside the database; none
    // for the identity key.
    const std::map<std::string, std::string> kept_as = {
        {"sidecar.sqlite3", "sidecar.sqlite3.damaged-"},
        {"secret.key", "sidecar.sqlite3.old-key-"},
        {"mail-cache.sqlite3", "mail-cache.sqlite3.damaged-"},
        {"send-journal.sqlite3", "send-journal.sqlite3.damaged-"},
        {"sidecar-identity.key", ""},
    };
    std::set<std::string> found, listed;
    for (const auto& e : fs::directory_iterator(data)) {
        const auto name = e.path().filename().string();
        if (e.is_regular_file() && !name.ends_with("-wal") && !name.ends_with("-shm"))
            found.insert(name);
    }
    for (const auto& [name, kept] : kept_as)
        listed.insert(name);
    ASSERT_EQ(found, listed);

    const std::string junk(8192, '\x5a');
    for (const auto& [name, kept] : kept_as) {
        SCOPED_TRACE(name);
        // The journal beside a database would heal what it holds pages of: gone, as after a
        // clean stop, so the file is all there is.
        std::ofstream(data / name, std::ios::binary | std::ios::trunc) << junk;
        for (const char* companion : {"-wal", "-shm"})
            fs::remove(data / (name + companion));
        EXPECT_EQ(use(data, servers, round++), "");
        std::vector<fs::path> copies;
        for (const auto& e : fs::directory_iterator(data)) {
            const auto other = e.path().filename().string();
            if (!kept.empty() && other.starts_with(kept) && !other.ends_with("-wal") && !other.ends_with("-shm"))
                copies.push_back(e.path());
        }
        EXPECT_EQ(copies.size(), kept.empty() ? 0u : 1u);
        for (const auto& copy : copies) {
            if (kept.starts_with(name)) {
                std::ifstream in(copy, std::ios::binary);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
            }
            fs::remove(copy);
        }
    }
    fs::remove_all(data);
}

} // namespace

