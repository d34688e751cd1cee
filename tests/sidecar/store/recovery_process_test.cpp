// The sidecar_api executable on a data folder with a damaged database or key: it starts and
// serves, says on its error output what it kept aside, and never advises deleting the folder.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/sidecar_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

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

} // namespace
