// The sidecar_api process killed after the relay took a message, before it could answer: the
// app's repeat with the same Message-ID, to the back end started again on the same data folder,
// delivers nothing more and leaves one copy in Sent.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/sidecar_process.hpp"
#include "sidecar/fixture/stalling_proxy.hpp"
#include "sidecar/mail/send_journal.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

using json = nlohmann::json;
using sidecar::mail::SendJournal;
using sidecar::testing::MailServers;

std::size_t files_in(const MailServers& servers, const std::string& user,
                     const std::string& folder) {
    auto base = servers.root() / "mail" / user / "Maildir";
    if (!folder.empty())
        base /= "." + folder;
    std::size_t n = 0;
    for (const char* sub : {"new", "cur"})
        if (std::filesystem::is_directory(base / sub))
            for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(base / sub))
                ++n;
    return n;
}

struct Backend {
    sidecar::testing::SidecarChild child;
    int port = sidecar::testing::free_port();
    explicit Backend(const std::filesystem::path& data) {
        auto env = sidecar::testing::sidecar_env(data, port);
        env.push_back("CORVELLA_ALLOW_UNTRUSTED_LOOPBACK=1"); // the test servers' own certificates
        child = sidecar::testing::spawn_sidecar(SIDECAR_API_PATH, env);
    }
    bool ready() const {
        return sidecar::testing::read_until(child.out, "Application startup complete")
                   .find("complete") != std::string::npos;
    }
    httplib::Client client() const {
        httplib::Client cli("127.0.0.1", port);
        cli.set_default_headers({sidecar::testing::app_key_header()});
        cli.set_read_timeout(60, 0);
        return cli;
    }
    // A sign-in of alice whose mail is read through `imap_port`; its bearer header.
    httplib::Headers sign_in(const MailServers& servers, int imap_port) const {
        const json login = {{"email", "alice@example.org"},
                            {"password", "alice-pw"},
                            {"provider", "other"},
                            {"imap_server", "127.0.0.1"},
                            {"imap_port", imap_port},
                            {"smtp_server", "127.0.0.1"},
                            {"smtp_port", servers.submission_port()},
                            {"smtp_starttls", true},
                            {"allow_untrusted_loopback", true},
                            {"replace_servers", true}};
        auto r = client().Post("/api/sidecar/auth/login", login.dump(), "application/json");
        if (!r || r->status != 200)
            return {};
        return {{"Authorization", "Bearer " + json::parse(r->body)["token"].get<std::string>()}};
    }
};

TEST(SendOnceProcess, KilledOnceTheRelayTookItTheRepeatDeliversOneCopyAndFilesOne) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    if (!MailServers::submission_available())
        GTEST_SKIP() << "dovecot-submissiond or msmtp-mta is not installed";
    MailServers servers;
    servers.add_user("alice@example.org", "alice-pw");
    servers.add_user("bob@example.org", "bob-pw");
    ASSERT_TRUE(servers.start());
    const auto data = std::filesystem::temp_directory_path() /
                      ("sidecar-send-once-" + std::to_string(::getpid()));
    std::filesystem::remove_all(data);
    const std::string id = "<9f86d081884c7d659a2feaa0c55ad015@example.org>";
    const json mail = {{"to", "bob@example.org"},
                       {"subject", "Sent once"},
                       {"body", "one copy"},
                       {"message_id", id}};

    {
        // Alice's mail is read through a relay that goes silent once she is signed in: the
        // copy for Sent cannot be made, so the back end is still at it when it is killed.
        sidecar::testing::StallingProxy imap(servers.imaps_port());
        Backend first(data);
        ASSERT_TRUE(first.ready());
        const auto alice = first.sign_in(servers, imap.port());
        ASSERT_FALSE(alice.empty());
        imap.freeze();
        std::atomic<bool> answered = false;
        std::thread sending([&] {
            (void)first.client().Post("/api/imap/send", alice, mail.dump(), "application/json");
            answered = true;
        });
        SendJournal journal(data / "send-journal.sqlite3");
        auto noted = journal.state("other:alice@example.org", id);
        for (; noted != SendJournal::State::Accepted && !answered;
             noted = journal.state("other:alice@example.org", id))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::kill(first.child.pid, SIGKILL);
        sidecar::testing::wait_exit(first.child.pid);
        sending.join();
        ASSERT_EQ(noted, SendJournal::State::Accepted);
    }
    ASSERT_EQ(files_in(servers, "bob@example.org", ""), 1u);
    ASSERT_EQ(files_in(servers, "alice@example.org", "Sent"), 0u);

    Backend second(data);
    ASSERT_TRUE(second.ready());
    const auto alice = second.sign_in(servers, servers.imaps_port());
    ASSERT_FALSE(alice.empty());
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = second.client().Post("/api/imap/send", alice, mail.dump(), "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << "attempt " << attempt << ": " << r->body;
    }
    EXPECT_EQ(files_in(servers, "bob@example.org", ""), 1u);
    EXPECT_EQ(files_in(servers, "alice@example.org", "Sent"), 1u);

    ASSERT_EQ(::write(second.child.in, "sidecar shutdown\n", 17), 17);
    EXPECT_EQ(sidecar::testing::wait_exit(second.child.pid), 0);
    std::filesystem::remove_all(data);
}

} // namespace
