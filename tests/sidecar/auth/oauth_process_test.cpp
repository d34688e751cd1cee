// The sidecar_api executable takes its browser sign-in settings from its environment and its
// bundled env file, and its request log never shows what the browser brought back.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/sidecar_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace sidecar::testing;

TEST(OAuthProcess, SettingsFromTheEnvironmentOrTheEnvFileAndNoQueryInTheLog) {
    // The process id keeps test runs at the same time apart; the removal below clears what an
    // earlier run with the same id may have left.
    const fs::path dir =
        fs::temp_directory_path() / ("corvella-oauth-proc-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path env_file = dir / "sidecar.production.env";
    // The unnamed stream is closed at the end of this statement, so the line is on disk before a
    // child reads it.
    std::ofstream(env_file) << "CORVELLA_MICROSOFT_CLIENT_ID=from-the-file\n";

    struct Case {
        const char* name;
        std::vector<std::string> extra_env;
        const char* provider;
        const char* url_start; // empty: the login is refused
        const char* client_id;
    };
    // The client ids differ by source, so the id in the sign-in address tells which setting was
    // used. The last case has neither source and expects the refusal.
    const Case cases[] = {
        {"process environment",
         {"CORVELLA_GOOGLE_CLIENT_ID=from-the-env",
          "CORVELLA_GOOGLE_AUTH_URL=https://id.example.test/authorize"},
         "gmail",
         "https://id.example.test/authorize?",
         "from-the-env"},
        {"bundled env file, default endpoints",
         {"CORVELLA_ENV_FILE=" + env_file.string()},
         "outlook",
         "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?",
         "from-the-file"},
        {"nothing set", {}, "outlook", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the case without settings can be skipped; the other two bring an id and run in any
        // build.
        if (c.extra_env.empty() && std::string(BUILT_IN_MICROSOFT_CLIENT_ID).size() > 0)
            continue; // this build brings a client id of its own
        const int port = free_port();
        // The cases share one runtime folder but get their own port and process; a case's settings
        // are added after the common environment.
        auto env = sidecar_env(dir / "runtime", port);
        env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
        SidecarChild child = spawn_sidecar(SIDECAR_API_PATH, env);
        std::string out = read_until(child.out, "Application startup complete");
        ASSERT_NE(out.find("Application startup complete"), std::string::npos) << out;

        httplib::Client cli("127.0.0.1", port);

        cli.set_default_headers({sidecar::testing::app_key_header()});
        cli.set_read_timeout(30, 0);
        auto r = cli.Post("/api/sidecar/auth/login", json{{"provider", c.provider}}.dump(),
                          "application/json");
        ASSERT_TRUE(r);
        auto j = json::parse(r->body);
        if (std::string(c.url_start).empty()) {
            EXPECT_EQ(r->status, 400);
            EXPECT_EQ(
                j["detail"],
                "Microsoft sign-in is not set up in this build of Corvella. Sign in with an app "
                "password under Other instead.");
        } else {
            ASSERT_EQ(r->status, 200) << r->body;
            const std::string url = j["auth_url"];
            // rfind with position 0 tests for a prefix, here the endpoint up to its "?".
            EXPECT_EQ(url.rfind(c.url_start, 0), 0u) << url;
            EXPECT_NE(url.find(std::string("client_id=") + c.client_id), std::string::npos) << url;
            EXPECT_NE(url.find("127.0.0.1%3A" + std::to_string(port) +
                               "%2Fapi%2Fsidecar%2Fauth%2Fcallback"),
                      std::string::npos)
                << url;
        }

        // Both made-up values end in XYZ, so a single search of the log covers the code and the
        // state.
        auto page = cli.Get("/api/sidecar/auth/callback?code=the-code-XYZ&state=the-state-XYZ");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 400);
        ::close(child.in); // the end of standard input stops it
        read_into(child.out, out, "");
        // Also shows that closing the input is an orderly stop: a crash or an error exit would not
        // give 0.
        EXPECT_EQ(wait_exit(child.pid), 0);
        // Finding the request line first proves that the log of this call was read; without it the
        // missing XYZ below would mean nothing.
        EXPECT_NE(out.find("GET /api/sidecar/auth/callback 400"), std::string::npos) << out;
        EXPECT_EQ(out.find("XYZ"), std::string::npos) << out;
    }
    fs::remove_all(dir);
}

} // namespace
