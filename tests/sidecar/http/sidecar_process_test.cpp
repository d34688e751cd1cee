// The sidecar_api executable as the shell runs it: ready line, port refusal, stop request.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/sidecar_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

namespace {

using sidecar::testing::free_port;
using sidecar::testing::read_until;
using sidecar::testing::sidecar_env;
using sidecar::testing::SidecarChild;
using sidecar::testing::wait_exit;
using Child = SidecarChild;

Child spawn(const std::vector<std::string>& env) {
    return sidecar::testing::spawn_sidecar(SIDECAR_API_PATH, env);
}

TEST(SidecarProcess, ReadyLineIdentityPortRefusalAndStopRequest) {
    auto dir = std::filesystem::temp_directory_path() / ("sidecar-proc-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto env_file = dir / "sidecar.production.env";
    std::ofstream(env_file) << "# bundled\nADMIN_BACKEND_URL=https://admin.example.test\n";
    const int port = free_port();
    const std::vector<std::string> env = {"CORVELLA_DATA_DIR=" + (dir / "runtime").string(), "CORVELLA_ENV=production",
                                          "CORVELLA_ENV_FILE=" + env_file.string(),
                                          "CORVELLA_SIDECAR_PORT=" + std::to_string(port)};

    Child first = spawn(env);
    const std::string out = read_until(first.out, "Application startup complete");
    ASSERT_NE(out.find("Application startup complete"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "runtime"));
    EXPECT_EQ(std::filesystem::status(dir / "runtime").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    httplib::Client cli("127.0.0.1", port);

    cli.set_default_headers({sidecar::testing::app_key_header()});
    auto r = cli.Get("/api/sidecar-id");
    ASSERT_TRUE(r);
    auto id = nlohmann::json::parse(r->body);
    EXPECT_EQ(id["admin_backend_url"], "https://admin.example.test");
    EXPECT_EQ(id["env_sources"], nlohmann::json::array({env_file.string()}));
    EXPECT_EQ(id["pid"], first.pid);

    // A second back end on the same port must refuse, not share it.
    Child second = spawn(env);
    ::close(second.in);
    EXPECT_NE(wait_exit(second.pid), 0);
    EXPECT_NE(read_until(second.err, "\n").find("already in use"), std::string::npos);

    ASSERT_EQ(::write(first.in, "sidecar shutdown\n", 17), 17);
    EXPECT_EQ(wait_exit(first.pid), 0);
    EXPECT_FALSE(cli.Get("/api/sidecar-id"));

    // Standard input closing stops it as well.
    Child third = spawn(env);
    ASSERT_NE(read_until(third.out, "Application startup complete").find("complete"), std::string::npos);
    ::close(third.in);
    EXPECT_EQ(wait_exit(third.pid), 0);
    std::filesystem::remove_all(dir);
}

// The shell copies our standard output into its log: one line per request, and nothing secret in
// it.
TEST(SidecarProcess, RequestLogLinesCarryNoSecrets) {
    auto dir =
        std::filesystem::temp_directory_path() / ("sidecar-log-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const int port = free_port();
    Child c = spawn(sidecar_env(dir / "runtime", port));
    ASSERT_NE(read_until(c.out, "Application startup complete").find("complete"),
              std::string::npos);

    const std::string bearer = "tok-SECRET-4f1c9a7e";
    const std::string cookie = "cookie-SECRET-77aa";
    httplib::Client cli("127.0.0.1", port);
    cli.set_default_headers({sidecar::testing::app_key_header()});
    auto r = cli.Get("/api/sidecar/auth/accounts?access_token=query-SECRET-1",
                     {{"Authorization", "Bearer " + bearer},
                      {"Cookie", std::string("corvella_session=") + cookie}});
    ASSERT_TRUE(r);
    auto posted =
        cli.Post("/api/sidecar/auth/login", R"({"email":"a@b.test","password":"body-SECRET-2"})",
                 "application/json");
    ASSERT_TRUE(posted);
    ASSERT_TRUE(cli.Get("/api/sidecar-id"));
    // A decoded line break in the path must not start a forged line.
    ASSERT_TRUE(cli.Get("/api/nothing%0AGET%20/forged%20200"));
    // A pending sign-in token travels in the poll path.
    auto poll = cli.Get("/api/sidecar/auth/poll/pending-SECRET-3");
    ASSERT_TRUE(poll);

    ASSERT_EQ(::write(c.in, "sidecar shutdown\n", 17), 17);
    const std::string out = "\n" + read_until(c.out, "Application shutdown complete");
    EXPECT_EQ(wait_exit(c.pid), 0);

    EXPECT_NE(out.find("\nGET /api/sidecar/auth/accounts " + std::to_string(r->status) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nPOST /api/sidecar/auth/login " + std::to_string(posted->status) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nGET /api/sidecar-id 200\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nGET /api/nothing?GET /forged 200 404\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\nGET /forged"), std::string::npos) << out;
    EXPECT_NE(
        out.find("\nGET /api/sidecar/auth/poll/<hidden> " + std::to_string(poll->status) + "\n"),
        std::string::npos)
        << out;
    for (const char* secret : {"tok-SECRET", "cookie-SECRET", "query-SECRET", "body-SECRET",
                               "pending-SECRET", "access_token"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " leaked into:\n" << out;
    std::filesystem::remove_all(dir);
}

// Pid's exit code once it has ended, or nullopt (and it is killed) when it has not ended by the
// deadline; the bound only catches a process that would never end.
std::optional<int> exit_within(pid_t pid, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

// Several back ends started at once on one new data folder, each told to stop the moment it
// has started (the shell quitting at once): each makes or shares the same key and database,
// starts, and ends. A lost stop would leave the port held for good.
TEST(SidecarProcess, StartedTogetherOnANewFolderAndStoppedAtOnceEachEnds) {
    const auto base =
        std::filesystem::temp_directory_path() / ("sidecar-quick-" + std::to_string(::getpid()));
    for (int round = 0; round < 5; ++round) {
        const auto dir = base / std::to_string(round);
        std::filesystem::remove_all(dir);
        std::vector<Child> started;
        for (int i = 0; i < 8; ++i) {
            started.push_back(spawn(sidecar_env(dir, free_port())));
            ::close(started.back().in);
        }
        for (auto& c : started) {
            auto code = exit_within(c.pid, std::chrono::seconds(30));
            const std::string err = read_until(c.err, "\n");
            ASSERT_TRUE(code) << "round " << round << ": it did not end when asked to stop";
            EXPECT_EQ(*code, 0) << "round " << round << ": " << err;
            ::close(c.out), ::close(c.err);
        }
    }
    std::filesystem::remove_all(base);
}

} // namespace
