/*
 * Checks which URLs the opener plugin lets through, how it reveals files and how it starts
 * programs. The first three tests send calls through a Harness to a plugin whose launch and reveal
 * callbacks only write to a shared Recorded, so they can compare the answers with what would have
 * reached the desktop. Harness::run keeps each answer at the index of its call, and the assertions
 * rely on that. The last test starts real processes through spawn_launcher and has the child
 * report its own state over a FIFO.
 */
#include "velun/plugins/opener/opener_plugin.hpp"

#include "plugins/plugin_harness.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using plugintest::Harness;
using plugintest::json;
using plugintest::plugin_call;
using testing::HasSubstr;
using Argv = std::vector<std::string>;

// Records what would have been started instead of starting it.
struct Recorded {
    // The callbacks append under this lock; the tests read the vectors without it, after run has
    // returned.
    std::mutex mutex;
    std::vector<Argv> launched;
    std::vector<Argv> revealed;
    // A non-empty text makes the matching callback fail with it, and that call is then not
    // recorded.
    std::string launch_error, reveal_error;
};

// Both callbacks hold a copy of the shared pointer, so the record lives on whichever of the test
// and the plugin ends first.
std::unique_ptr<velun::opener::OpenerPlugin> recording_plugin(std::shared_ptr<Recorded> r) {
    return std::make_unique<velun::opener::OpenerPlugin>(
        [r](const Argv& argv) -> std::expected<void, std::string> {
            std::lock_guard guard(r->mutex);
            if (!r->launch_error.empty())
                return std::unexpected(r->launch_error);
            r->launched.push_back(argv);
            return {};
        },
        [r](const Argv& paths) -> std::expected<void, std::string> {
            std::lock_guard guard(r->mutex);
            if (!r->reveal_error.empty())
                return std::unexpected(r->reveal_error);
            r->revealed.push_back(paths);
            return {};
        });
}

// The opener's group scope as the access rules hand it over.
velun::CallScopes opener_scopes() {
    velun::CallScopes s;
    for (const char* p : {"mailto:*", "tel:*", "http://*", "https://*"})
        s.allow.push_back({{"url", p}});
    return s;
}

// One run carries four allowed URLs, seven refused ones and two calls with unusual arguments, so
// the answers sit at 0 to 3, 4 to 10, 11 and 12 in that order.
TEST(OpenUrl, OnlyAllowedUrlsReachTheLauncherAsOneArgument) {
    auto rec = std::make_shared<Recorded>();
    Harness h;
    h.scopes = opener_scopes();
    h.add(recording_plugin(rec));
    const std::string allowed[] = {
        "https://accounts.example.com/o/oauth2/auth?x=1;rm%20-rf",
        "mailto:support@corvella.app?subject=Hello",
        "tel:+4930123456",
        "http://example.org/",
    };
    const std::string refused[] = {
        "file:///etc/passwd",
        "javascript:alert(1)",
        "velun://localhost/index.html",
        "--help",
        "",
        "ftp://example.com/x",
        "https://example.com/a b", // not one address: the strict parse refuses blanks
    };
    std::vector<plugintest::Call> calls;
    for (const auto& u : allowed)
        calls.push_back(plugin_call("opener|open_url", {{"url", u}}));
    for (const auto& u : refused)
        calls.push_back(plugin_call("opener|open_url", {{"url", u}}));
    calls.push_back(
        plugin_call("opener|open_url", {{"url", "https://example.com"}, {"with", "firefox"}}));
    calls.push_back(plugin_call("opener|open_url", {{"url", 5}}));
    auto answers = h.run(calls);
    ASSERT_EQ(answers.size(), calls.size());

    for (std::size_t i = 0; i < std::size(allowed); ++i)
        EXPECT_TRUE(answers[i]) << allowed[i];
    for (std::size_t i = 0; i < std::size(refused); ++i)
        EXPECT_EQ(answers[std::size(allowed) + i].error(), "Not allowed to open url " + refused[i]);
    EXPECT_EQ(answers[answers.size() - 2].error(),
              "Not allowed to open url https://example.com with firefox");
    EXPECT_THAT(answers.back().error(), HasSubstr("invalid args `url` for command `open_url`"));

    // Launches must come in call order, each with exactly two arguments, so the `;` and `%20` of
    // the first URL stay inside one unchanged argument.
    std::vector<Argv> expected;
    for (const auto& u : allowed)
        expected.push_back({"xdg-open", u});
    EXPECT_EQ(rec->launched, expected);
}

TEST(OpenUrl, ADeniedEntryWinsAndALaunchFailureIsPassedOn) {
    auto rec = std::make_shared<Recorded>();
    rec->launch_error = "failed to start xdg-open: No such file or directory (os error 2)";
    Harness h;
    h.scopes = opener_scopes();
    h.scopes.deny.push_back({{"url", "https://blocked.example/*"}});
    h.add(recording_plugin(rec));
    auto answers = h.run({
        plugin_call("opener|open_url", {{"url", "https://blocked.example/x"}}),
        plugin_call("opener|open_url", {{"url", "https://example.com/"}}),
    });
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].error(), "Not allowed to open url https://blocked.example/x");
    EXPECT_EQ(answers[1].error(), rec->launch_error);
}

TEST(RevealItemInDir, ExistingAbsolutePathsGoToTheFileManagerElseTheirFoldersOpen) {
    testsupport::TempDir tmp;
    std::filesystem::create_directories(tmp / "mail");
    std::ofstream(tmp / "mail/a.eml") << "x";
    std::ofstream(tmp / "mail/b.eml") << "x";
    std::ofstream(tmp / "shot.png") << "x";
    const std::string root = tmp.path.string();

    auto rec = std::make_shared<Recorded>();
    {
        Harness h;
        h.add(recording_plugin(rec));
        // Both `path` and `paths` are accepted. Only the first two calls reach the reveal
        // callback; a relative path, a missing file, an empty list and an entry that is not text
        // each end in an error. No scopes are set, so the paths alone decide.
        auto answers = h.run({
            plugin_call("opener|reveal_item_in_dir",
                        {{"paths", {root + "/mail/./a.eml", root + "/shot.png"}}}),
            plugin_call("opener|reveal_item_in_dir", {{"path", root + "/mail"}}),
            plugin_call("opener|reveal_item_in_dir", {{"path", "mail/a.eml"}}),
            plugin_call("opener|reveal_item_in_dir", {{"paths", {root + "/mail/none.eml"}}}),
            plugin_call("opener|reveal_item_in_dir", {{"paths", json::array()}}),
            plugin_call("opener|reveal_item_in_dir", {{"paths", {1}}}),
        });
        ASSERT_EQ(answers.size(), 6u);
        EXPECT_TRUE(answers[0]);
        EXPECT_TRUE(answers[1]);
        EXPECT_EQ(answers[2].error(), "cannot reveal mail/a.eml: the path must be absolute");
        EXPECT_EQ(answers[3].error(),
                  "cannot reveal " + root + "/mail/none.eml: no such file or folder");
        EXPECT_EQ(answers[4].error(), "no path was given to reveal");
        EXPECT_THAT(answers[5].error(), HasSubstr("invalid args `paths`"));
        // The `/./` is gone from the first path, and the two paths of one call arrive together in
        // one list.
        EXPECT_EQ(rec->revealed, (std::vector<Argv>{{root + "/mail/a.eml", root + "/shot.png"},
                                                    {root + "/mail"}}));
        EXPECT_TRUE(rec->launched.empty());
    }

    // No file manager answers: each containing folder is opened once.
    rec->reveal_error = "no session bus";
    // Both harnesses share the record, so the two entries of the first run are dropped; `launched`
    // was found empty above and needs no reset.
    rec->revealed.clear();
    Harness h;
    h.add(recording_plugin(rec));
    auto answers = h.run({plugin_call(
        "opener|reveal_item_in_dir",
        {{"paths", {root + "/mail/a.eml", root + "/mail/b.eml", root + "/shot.png"}}})});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0]);
    // Three files in two folders give two launches. The root comes first although the request
    // names `mail` first, so the order of the request is not kept.
    EXPECT_EQ(rec->launched, (std::vector<Argv>{{"xdg-open", root}, {"xdg-open", root + "/mail"}}));
}

TEST(SpawnLauncher, StartsTheProgramWithoutAShellAndWithASaneStart) {
    testsupport::TempDir tmp;
    // Opening a FIFO for writing blocks until someone reads it, so launch has to return while the
    // child is still running. A launcher that waited for the child to exit would hang this test.
    auto fifo = (tmp / "report").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The shell ignores SIGPIPE and holds descriptors; neither may reach the child.
    auto old = std::signal(SIGPIPE, SIG_IGN);
    int held = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(held, 0);
    // dup2 leaves close-on-exec off on the copy, so descriptor 7 would pass into the new program
    // unless the launcher prevents it.
    ASSERT_EQ(::dup2(held, 7), 7);

    const std::string marker = (tmp / "touched").string();
    // A shell that parsed this text would split it at `&` and `;`, run `id` and create the marker
    // file.
    const std::string tricky = "https://x.test/?a=1&b=$(touch " + marker + ");echo `id`";
    auto launch = velun::opener::spawn_launcher();
    // After the script, sh takes the next argument as `$0` (the FIFO) and the one after it as `$1`
    // (the URL), which makes `$#` 1. The script writes four lines: that count, the URL, the SigIgn
    // line of its own process and the state of descriptor 7.
    auto r = launch({"sh", "-c",
                     "{ printf '%s\\n' \"$#\" \"$1\"; grep SigIgn /proc/$$/status;"
                     " [ -e /proc/$$/fd/7 ] && echo fd7-open || echo fd7-closed; } > \"$0\"",
                     fifo, tricky});
    ::close(7);
    ::close(held);
    // Put back before the launch result is asserted, because a failed ASSERT leaves the test at
    // once and later tests would run with SIGPIPE ignored.
    std::signal(SIGPIPE, old);
    ASSERT_TRUE(r) << r.error();

    std::string report = testsupport::read_text(fifo); // blocks until the child has written
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << report;
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[1], tricky);
    // Skips the label to reach the hexadecimal mask, in which signal n has bit n - 1. SIGPIPE is
    // 13 on Linux, so an inherited ignore would show up as 0x1000.
    unsigned long long ignored =
        std::stoull(lines[2].substr(lines[2].find_first_not_of("SigIgn:\t ")), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(lines[3], "fd7-closed");
    EXPECT_FALSE(std::filesystem::exists(marker));

    // A program that cannot be executed has to be reported by the launch call itself, not only by
    // a child that dies later.
    auto missing = launch({"corvella-no-such-program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "failed to start corvella-no-such-program: No such file or directory (os error 2)");
}

} // namespace
