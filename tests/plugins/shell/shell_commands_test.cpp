/*
 * Checks which links the shell plugin opens, which programs it runs, and that long-running
 * programs do not hold up other background work. Links go to a recording launcher, while execute
 * starts real programs through a symlink called `sidecar_api` placed beside the configured
 * executable. The access scope comes from the Harness and is empty unless a test sets it. The last
 * test makes three children wait on a file lock that only a later short task is meant to release.
 */
#include "plugins/plugin_harness.hpp"
#include "support/temp_dir.hpp"
#include "velun/plugins/shell/shell_plugin.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using plugintest::plugin_call;
using nlohmann::json;

namespace {

// The back end's grant as the access table gives it.
velun::CallScopes sidecar_scope() {
    // `args` set to true lets the caller pass its own arguments; the name and the sidecar flag
    // pick out the one program that may run.
    velun::CallScopes s;
    s.allow.push_back({{"args", true}, {"name", "sidecar_api"}, {"sidecar", true}});
    return s;
}

// `dir` is declared before `h`, so the app is gone before its folder is removed. The launcher
// callback captures `this`, so an instance must stay where it was built.
struct ShellHarness {
    testsupport::TempDir dir;
    plugintest::Harness h;
    std::vector<std::vector<std::string>> launched;
    ShellHarness() {
        fs::create_symlink("/bin/echo", dir / "sidecar_api");
        h.builder.executable(dir / "corvella");
        h.add(std::make_unique<velun::shell::ShellPlugin>(
            [this](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
                launched.push_back(argv);
                return {};
            }));
    }
};

} // namespace

TEST(ShellCommands, OpenTakesMailTelephoneAndWebLinksOnly) {
    struct Case {
        const char* path;
        bool opened;
    } cases[] = {
        {"mailto:support@corvella.app", true},
        {"tel:+4930123", true},
        {"https://corvella.app/help", true},
        {"http://example.test", true},
        {"file:///etc/passwd", false},
        {"/usr/bin/xterm", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"mailto:", false},
        {"--help", false},
        {"smb://server/share", false},
    };
    for (const auto& c : cases) {
        ShellHarness t;
        auto answers = t.h.run({plugin_call("shell|open", {{"path", c.path}})});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].has_value(), c.opened) << c.path;
        if (c.opened) {
            EXPECT_EQ(t.launched, (std::vector<std::vector<std::string>>{{"xdg-open", c.path}}));
        } else {
            EXPECT_TRUE(t.launched.empty()) << c.path;
            EXPECT_EQ(answers[0].error(), std::string("Not allowed to open ") + c.path);
        }
    }
}

TEST(ShellCommands, OpenRefusesANamedProgram) {
    ShellHarness t;
    // The same kind of link is accepted without `with`, so the named program alone causes the
    // refusal.
    auto answers = t.h.run({plugin_call("shell|open", {{"path", "https://x.test"}, {"with", "firefox"}})});
    ASSERT_FALSE(answers[0]);
    EXPECT_TRUE(t.launched.empty());
}

TEST(ShellCommands, ExecuteRunsOnlyTheScopedProgram) {
    ShellHarness t;
    t.h.scopes = sidecar_scope();
    // The program is compared by its scoped name, so `../sidecar_api` is refused although it ends
    // in the allowed name. The number in the last call fails on its type, even though the scope
    // accepts free arguments.
    auto answers = t.h.run({
        plugin_call("shell|execute", {{"program", "sidecar_api"}, {"args", {"hello", "world"}}}),
        plugin_call("shell|execute", {{"program", "sh"}, {"args", {"-c", "id"}}}),
        plugin_call("shell|execute", {{"program", "../sidecar_api"}}),
        plugin_call("shell|spawn", {{"program", "sh"}}),
        plugin_call("shell|execute", {{"program", "sidecar_api"}, {"args", {1}}}),
    });
    ASSERT_EQ(answers.size(), 5u);
    ASSERT_TRUE(answers[0]) << answers[0].error();
    // The literal is raw, so its `\n` is the two-character JSON escape for the newline that echo
    // prints.
    EXPECT_EQ(answers[0]->dump(), R"({"code":0,"signal":null,"stdout":"hello world\n","stderr":""})");
    EXPECT_EQ(answers[1].error(), "program not allowed on the configured shell scope: sh");
    EXPECT_EQ(answers[2].error(), "program not allowed on the configured shell scope: ../sidecar_api");
    EXPECT_EQ(answers[3].error(), "program not allowed on the configured shell scope: sh");
    EXPECT_EQ(answers[4].error(), "args must be a list of texts");
}

TEST(ShellCommands, WithoutAScopeNothingRuns) {
    ShellHarness t; // spawn's grant carries no scope
    // The symlink exists beside the executable, so it is the empty scope that stops both calls and
    // not a missing program.
    auto answers = t.h.run({plugin_call("shell|spawn", {{"program", "sidecar_api"}}),
                            plugin_call("shell|execute", {{"program", "sidecar_api"}})});
    EXPECT_EQ(answers[0].error(), "program not allowed on the configured shell scope: sidecar_api");
    EXPECT_EQ(answers[1].error(), "program not allowed on the configured shell scope: sidecar_api");
}

namespace {

// Holds an exclusive lock on a file until released; a child running
// `flock <file> true` waits for it, however long that takes.
struct HeldLock {
    // Negative once released, which is how `held` and `release` tell the two states apart; the
    // mutex guards it because the watchdog and the short task run on different threads.
    int fd = -1;
    std::mutex mutex;
    std::string released_by;
    explicit HeldLock(const fs::path& path) {
        // A flock lock lasts until every copy of its descriptor is closed. Without O_CLOEXEC a
        // child could inherit one and keep the lock alive after `release`, and so wait for itself.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ::flock(fd, LOCK_EX);
    }
    bool held() {
        std::lock_guard guard(mutex);
        return fd >= 0;
    }
    // Only the first caller closes the file and leaves its name; later calls change nothing, so
    // `released_by` tells who really freed the children.
    void release(const std::string& who) {
        std::lock_guard guard(mutex);
        if (fd < 0)
            return;
        ::close(fd);
        fd = -1;
        released_by = who;
    }
};

// A short background task, as the SQL, updater and notification plugins run them.
struct ShortTaskPlugin : velun::Plugin {
    // Not owned, so the lock must outlive the app that runs this plugin.
    HeldLock* lock;
    explicit ShortTaskPlugin(HeldLock* l) : lock(l) {}
    std::string_view name() const override { return "short"; }
    velun::InvokeResult handle(const velun::AppHandle& app, std::string_view,
                               velun::Invocation& call) override {
        // The task may run after `handle` has returned, so it takes copies of the pointer and the
        // responder and keeps no reference to `call`.
        app.spawn([l = lock, responder = call.responder] {
            l->release("short task");
            responder.respond(velun::Answer(nullptr));
        });
        return velun::Deferred{};
    }
};

} // namespace

// The three executes are sent first and cannot finish until the lock is freed. If waiting for them
// used up the background workers, the short task would stay queued behind them and nothing but the
// watchdog could end the run.
TEST(ShellCommands, ProgramsThatRunLongLeaveTheBackgroundWorkersFree) {
    testsupport::TempDir dir;
    fs::create_symlink("/usr/bin/flock", dir / "sidecar_api");
    HeldLock lock(dir / "gate");
    ASSERT_GE(lock.fd, 0);
    plugintest::Harness h;
    h.builder.executable(dir / "corvella");
    h.add(std::make_unique<velun::shell::ShellPlugin>());
    h.add(std::make_unique<ShortTaskPlugin>(&lock));
    h.scopes = sidecar_scope();
    // Only a stall lets this release the children: the short task should have long before.
    std::thread watchdog([&lock] {
        // Gives the short task up to 600 times 50 ms, about 30 seconds, and stops early once the
        // lock is free.
        for (int i = 0; i < 600 && lock.held(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lock.release("watchdog");
    });
    // Each child runs `flock <dir>/gate true` through the symlink: it waits for the lock, runs
    // `true` and exits.
    const json waits = {{"program", "sidecar_api"}, {"args", {(dir / "gate").string(), "true"}}};
    auto answers = h.run({plugin_call("shell|execute", waits), plugin_call("shell|execute", waits),
                          plugin_call("shell|execute", waits), plugin_call("short|run")});
    // Joined before any assertion, since leaving the test with a joinable thread would terminate
    // the process, and so that `released_by` can be read without the mutex.
    watchdog.join();
    EXPECT_EQ(lock.released_by, "short task");
    ASSERT_EQ(answers.size(), 4u);
    for (const auto& a : answers)
        EXPECT_TRUE(a) << a.error();
}
