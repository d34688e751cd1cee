// The sidecar_api executable against Dovecot on loopback: inboxes signed in, the back end killed
// outright or stopped, its journal damaged or gone, and started again. What the journal held comes
// back or its loss is said; and every file and folder in its data folder is its user's alone.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/sidecar_process.hpp"
#include "support/shared_entries.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using sidecar::testing::MailServers;
using Child = sidecar::testing::SidecarChild;

// The day also makes the Message-ID, so the notes in one mailbox stay distinct.
std::string plain(const std::string& subject, int day) {
    return "From: Sender <sender@example.org>\r\nTo: someone@example.org\r\nSubject: " + subject +
           "\r\nDate: Mon, " + std::to_string(day) +
           " Nov 2026 10:00:00 +0000\r\nMessage-ID: <journal" + std::to_string(day) +
           "@x>\r\n\r\nbody of " + subject + "\r\n";
}

// Read in binary so that journals can be compared byte for byte. A file that cannot be opened
// gives an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A started back end with its port and the output read while it came up. Nothing here closes the
// pipes or ends the process on destruction: pass it to stop, or kill it, wait for it and close the
// three descriptors by hand.
struct Running {
    Child child;
    int port = 0;
    std::string out;
};

// Does not fail by itself when the child does not come up; callers look for the startup line in
// out before they use the port.
Running start(const fs::path& dir) {
    Running r;
    r.port = sidecar::testing::free_port();
    auto env = sidecar::testing::sidecar_env(dir, r.port);
    env.push_back("CORVELLA_ALLOW_UNTRUSTED_LOOPBACK=1");
    r.child = sidecar::testing::spawn_sidecar(SIDECAR_API_PATH, env);
    r.out = sidecar::testing::read_until(r.child.out, "Application startup complete");
    return r;
}

// Stops it as the shell does; answers its standard error.
std::string stop(Running& r) {
    // 17 is the length of the line with its newline; a short write would leave the command
    // incomplete.
    EXPECT_EQ(::write(r.child.in, "sidecar shutdown\n", 17), 17);
    EXPECT_EQ(sidecar::testing::wait_exit(r.child.pid), 0);
    // Read after the exit, so that warnings written during shutdown are included, and before the
    // descriptors are closed.
    std::string err = sidecar::testing::read_until(r.child.err, "");
    ::close(r.child.in), ::close(r.child.out), ::close(r.child.err);
    return err;
}

// Sets the app key as a default header, so the requests below need not carry it themselves.
httplib::Client client(const Running& r) {
    httplib::Client cli("127.0.0.1", r.port);
    cli.set_default_headers({sidecar::testing::app_key_header()});
    return cli;
}

// Counts occurrences, not lines, moving one character past each hit before searching on. The tests
// use the count to catch a warning said twice as well as one left out.
int warnings(const std::string& err) {
    int n = 0;
    for (std::size_t at = err.find("WARNING:"); at != std::string::npos;
         at = err.find("WARNING:", at + 1))
        ++n;
    return n;
}

} // namespace

TEST(StoreJournalProcess, TheJournalsCommitsComeBackOrTheirLossIsSaid) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    MailServers servers;
    servers.add_user("eve@example.org", "eve-secret");
    servers.add_user("bob@example.org", "bob-secret");
    for (int i = 1; i <= 2; ++i) {
        servers.seed("eve@example.org", "", plain("Eve note " + std::to_string(i), i));
        servers.seed("bob@example.org", "", plain("Bob note " + std::to_string(i), i));
    }
    ASSERT_TRUE(servers.start());

    struct Case {
        const char* name;
        bool killed; // else stopped as the shell stops it
        // Run on the journal's path once the first process is gone and before the second starts.
        std::function<void(const fs::path& wal)> then;
        bool inboxes_back;
        std::string warning; // the start of the one line said, or none
    };
    // The rows turn on where SQLite keeps commits. After a kill the sign-ins may still be in the
    // journal alone, so removing it loses them. An orderly close moves them into the database and
    // usually deletes the journal, so removing it then costs nothing and deserves no warning;
    // fs::remove accepts a file that is already gone.
    const Case cases[] = {
        {"killed, journal damaged", true,
         [](const fs::path& wal) {
             // Opening for both reading and writing keeps the rest of the file; an output stream
             // alone would empty it.
             std::fstream f(wal, std::ios::binary | std::ios::in | std::ios::out);
             // Overwrites the start of the journal's header and leaves the commits behind it in
             // place. The length is given because the text is made of zero bytes and would
             // otherwise count as empty.
             f.write("\0\0\0\0", 4);
         },
         true, "WARNING:  The saved mail sessions were damaged; they were kept aside as "},
        {"killed, journal gone", true, [](const fs::path& wal) { fs::remove(wal); }, false,
         "WARNING:  The journal of the saved mail sessions, "},
        {"stopped, journal gone", false, [](const fs::path& wal) { fs::remove(wal); }, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir =
            fs::temp_directory_path() /
            ("journal-proc-" + std::to_string(::getpid()) + "-" + std::to_string(&c - cases));
        // A folder left by an earlier run with the same process id would bring its own sessions
        // along.
        fs::remove_all(dir);
        // What an earlier version left readable by others.
        fs::create_directories(dir / "leftover");
        // The modes are set with chmod afterwards because the umask may strip bits at creation.
        // The check at the end expects these entries, and the data folder itself, to be closed to
        // others by then.
        std::ofstream(dir / "leftover/notes.txt") << "x";
        ::chmod((dir / "leftover").c_str(), 0755);
        ::chmod((dir / "leftover/notes.txt").c_str(), 0644);
        ::chmod(dir.c_str(), 0755);

        Running first = start(dir);
        ASSERT_NE(first.out.find("Application startup complete"), std::string::npos)
            << sidecar::testing::read_until(first.child.err, "");
        std::string cookie;
        {
            auto cli = client(first);
            for (const auto& [email, password] :
                 {std::pair{"eve@example.org", "eve-secret"}, {"bob@example.org", "bob-secret"}}) {
                const json login = {{"email", email},
                                    {"password", password},
                                    {"provider", "other"},
                                    {"imap_server", "127.0.0.1"},
                                    {"imap_port", servers.imaps_port()},
                                    {"allow_untrusted_loopback", true}};
                auto r = cli.Post("/api/sidecar/auth/login", login.dump(), "application/json");
                ASSERT_TRUE(r);
                ASSERT_EQ(r->status, 200) << r->body;
                // A sign-in that sets no cookie leaves the earlier one in place. One cookie is
                // enough: the restore below expects both inboxes from it.
                const std::string set = r->get_header_value("Set-Cookie");
                if (!set.empty())
                    cookie = set.substr(0, set.find(';'));
            }
        }
        ASSERT_FALSE(cookie.empty());
        // SQLite names the journal after the database file, with -wal added.
        const fs::path wal = dir / "sidecar.sqlite3-wal";
        // SIGKILL gives the process no chance to close the database, so the journal stays behind
        // as it was.
        if (c.killed) {
            ::kill(first.child.pid, SIGKILL);
            // Waits until the process is really gone before its files are touched; the exit status
            // says nothing after a kill.
            sidecar::testing::wait_exit(first.child.pid);
            ::close(first.child.in), ::close(first.child.out), ::close(first.child.err);
            // Guards the premise of both killed rows: with an empty journal, damaging or removing
            // it would prove nothing.
            ASSERT_GT(fs::file_size(wal), 0u) << "the journal holds the sign-ins";
        } else {
            EXPECT_EQ(warnings(stop(first)), 0);
        }
        c.then(wal);
        // Taken before the restart, which may move or replace the file. It is empty when the
        // journal is gone, and the check for a copy kept aside is then skipped.
        const std::string found = fs::exists(wal) ? read_file(wal) : "";

        Running again = start(dir);
        ASSERT_NE(again.out.find("Application startup complete"), std::string::npos)
            << sidecar::testing::read_until(again.child.err, "");
        {
            auto cli = client(again);
            // Trades the cookie from before the restart for a new token. With the journal lost the
            // session is unknown, and 401 is the expected answer.
            auto restore = cli.Post("/api/sidecar/auth/restore", {{"Cookie", cookie}}, "{}",
                                    "application/json");
            ASSERT_TRUE(restore);
            ASSERT_EQ(restore->status, c.inboxes_back ? 200 : 401) << restore->body;
            if (c.inboxes_back) {
                const httplib::Headers bearer = {
                    {"Authorization",
                     "Bearer " + json::parse(restore->body)["token"].get<std::string>()}};
                auto accounts = cli.Get("/api/sidecar/auth/accounts", bearer);
                ASSERT_TRUE(accounts);
                ASSERT_EQ(accounts->status, 200) << accounts->body;
                // Both inboxes belong to the one session, so a recovery that saved just the first
                // sign-in would fail here.
                EXPECT_EQ(json::parse(accounts->body)["accounts"].size(), 2u) << accounts->body;
                // Its password still opens: the inbox lists from the server.
                auto inbox = cli.Get("/api/imap/inbox", bearer);
                ASSERT_TRUE(inbox);
                ASSERT_EQ(inbox->status, 200) << inbox->body;
                EXPECT_EQ(json::parse(inbox->body)["messages"].size(), 2u);
            }
        }
        // Stopped before its warnings are counted, so the count covers the whole run, from startup
        // to shutdown.
        const std::string err = stop(again);
        if (c.warning.empty()) {
            EXPECT_EQ(warnings(err), 0) << err;
        } else {
            EXPECT_EQ(warnings(err), 1) << err;
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        }
        if (!found.empty()) {
            // The damaged journal went aside whole, beside the database it belongs to.
            bool kept = false;
            // A file counts when its name has the damaged mark, ends in -wal and its bytes equal
            // those read before the restart. After a match the short circuit spares reading
            // further files.
            for (const auto& e : fs::directory_iterator(dir))
                kept =
                    kept || (e.path().filename().string().ends_with("-wal") &&
                             e.path().filename().string().find(".damaged-") != std::string::npos &&
                             read_file(e.path()) == found);
            EXPECT_TRUE(kept);
        }
        // Looked at after the stop, so files made during the run are covered along with the
        // leftovers planted above.
        EXPECT_EQ(testsupport::shared_entries(dir), std::vector<std::string>{});
        fs::remove_all(dir);
    }
}
