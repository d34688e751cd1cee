/*
 * Runs real system programs through Command and checks the events they produce, and checks the
 * cutting of output into lines on its own. A test that starts a child gets a child handle and an
 * event receiver from spawn_or_fail, then has drain turn the events into tagged strings until the
 * receiver closes. Comparing the whole vector checks content, order and ending at once.
 * LineSplitter is fed byte chunks directly, without a process. The sidecar tests that run
 * something put a symbolic link to a system tool in a temporary folder.
 */
#include "support/temp_dir.hpp"
#include "velun/plugins/shell/command.hpp"
#include "velun/plugins/shell/line_splitter.hpp"
#include "velun/plugins/shell/shell_plugin.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace velun::shell;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// As the shell does at start: a write to a dead child must fail, not end us.
[[maybe_unused]] const auto sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN);

// The tag keeps the two output streams apart, and the line keeps its terminator: "hello\n" on
// standard output becomes "out:hello\n".
std::string describe(const CommandEvent& event) {
    struct {
        std::string operator()(const Stdout& e) { return "out:" + e.line; }
        std::string operator()(const Stderr& e) { return "err:" + e.line; }
        std::string operator()(const Error& e) { return "error:" + e.text; }
        std::string operator()(const Terminated& e) {
            // A signal wins over an exit code. With neither set the text is "exit:?", so a missing
            // status cannot pass for exit 0.
            if (e.signal)
                return "signal:" + std::to_string(*e.signal);
            return "exit:" + (e.code ? std::to_string(*e.code) : std::string("?"));
        }
    } visit;
    return std::visit(visit, event);
}

// Every event until the receiver closes; a child that hangs fails the test.
std::vector<std::string> drain(Receiver& events) {
    std::vector<std::string> out;
    // The 20 seconds are for the whole run, not for each event.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        CommandEvent event;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The floor of one millisecond keeps the wait positive once the time left has dropped to
        // zero or below.
        auto status = events.recv_for(std::max(left, std::chrono::milliseconds(1)), event);
        if (status == Receiver::Status::Closed)
            return out;
        if (status == Receiver::Status::TimedOut) {
            ADD_FAILURE() << "the child's events did not end";
            return out;
        }
        out.push_back(describe(event));
    }
}

// Ends the whole test program on failure, since there is no Spawned to return; the failure text is
// recorded first.
Spawned spawn_or_fail(const Command& command) {
    auto spawned = command.spawn();
    if (!spawned) {
        ADD_FAILURE() << command.program() << ": " << spawned.error();
        std::abort();
    }
    return std::move(*spawned);
}

// The executable need not exist. The sidecar tests pass a path that is not created, because only
// its folder matters for the lookup.
velun::AppPaths paths_with_executable(const fs::path& exe) {
    return velun::AppPaths("com.corvella.desktop", testsupport::env_of({}), exe);
}

// Each chunk plays one read from the pipe, and max_line counts bytes, not characters.
struct SplitCase {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t max_line;
    std::vector<std::string> lines;
};

} // namespace

TEST(LineSplitter, CutsLinesAsTheBytesArrive) {
    // Five bytes over the default bound, so the last case must give one full piece and a rest of
    // five.
    const std::string big(max_line_bytes + 5, 'x');
    // With a bound of 4, "abc" plus the two bytes of "é" would make 5, so the cut moves back to 3;
    // the next piece is "é" and "xy", exactly 4 bytes, and "z" is left. A CR at the end of a read
    // ends its line at once, which is why an LF in the next read comes out as a line of its own.
    const SplitCase cases[] = {
        {"line feeds", {"one\ntwo\n"}, 64, {"one\n", "two\n"}},
        {"CR LF stays with its line", {"a\r\nb\r\n"}, 64, {"a\r\n", "b\r\n"}},
        {"carriage returns only", {"a\rb\rc"}, 64, {"a\r", "b\r", "c"}},
        {"a line feed at hand wins over an earlier CR",
         {"one\rtwo\nthree\r"},
         64,
         {"one\rtwo\n", "three\r"}},
        {"CR and LF in different reads", {"a\r", "\nb"}, 64, {"a\r", "\n", "b"}},
        {"a line over several reads", {"hel", "lo", "\n"}, 64, {"hello\n"}},
        {"no terminator at the end", {"done\ntail"}, 64, {"done\n", "tail"}},
        {"nothing written", {}, 64, {}},
        {"invalid UTF-8 is replaced", {"ok\xff\n", "\xe2\x82\n"}, 64, {"ok\uFFFD\n", "\uFFFD\n"}},
        {"a long unterminated run is cut", {"abcdefghij"}, 4, {"abcd", "efgh", "ij"}},
        {"a long line is cut before its LF", {"abcdef\n"}, 4, {"abcd", "ef\n"}},
        {"a cut never splits a character", {"abc\xc3\xa9xyz"}, 4, {"abc", "\xc3\xa9xy", "z"}},
        {"the default bound", {big}, max_line_bytes, {big.substr(0, max_line_bytes), "xxxxx"}},
    };
    for (const auto& c : cases) {
        LineSplitter splitter(c.max_line);
        std::vector<std::string> lines;
        auto emit = [&](std::string line) { lines.push_back(std::move(line)); };
        for (const auto& chunk : c.chunks)
            splitter.feed(chunk, emit);
        // Hands over a rest without terminator, such as "tail" after "done\n".
        splitter.finish(emit);
        EXPECT_EQ(lines, c.lines) << c.name;
    }
}

// The doubled backslashes leave the escapes for printf to interpret. Octal 377 is the byte 0xFF,
// which is not valid UTF-8 and arrives as U+FFFD.
TEST(Command, DeliversDecodedLinesThenTheExit) {
    // printf writes its whole output at exit, in one write.
    auto s = spawn_or_fail(Command("/usr/bin/printf").arg("a\\r\\nb\\rc\\377\\n"));
    EXPECT_EQ(drain(s.events),
              (std::vector<std::string>{"out:a\r\n", "out:b\rc\uFFFD\n", "exit:0"}));
}

TEST(Command, KeepsStandardErrorApartAndReportsTheExitCode) {
    TempDir dir;
    auto s = spawn_or_fail(Command("/bin/ls").arg((dir / "missing").string()));
    auto events = drain(s.events);
    ASSERT_EQ(events.size(), 2u);
    // Only the start and the end are compared, because the middle of the message holds the
    // temporary path.
    EXPECT_TRUE(events[0].starts_with("err:")) << events[0];
    EXPECT_TRUE(events[0].ends_with("No such file or directory\n")) << events[0];
    // GNU ls exits with 2 when it cannot access a path given on the command line.
    EXPECT_EQ(events[1], "exit:2");
}

TEST(Command, ALineThatNeverEndsIsDeliveredInBoundedPieces) {
    auto s = spawn_or_fail(Command("/usr/bin/head").arg("-c").arg("200000").arg("/dev/zero"));
    // Taking 4 off removes the "out:" tag; the exit event counts as 0 and so closes the expected
    // list.
    std::vector<std::size_t> sizes;
    for (const auto& e : drain(s.events))
        sizes.push_back(e.starts_with("out:") ? e.size() - 4 : 0);
    // Three full pieces and a smaller or equal rest add up to 200000 only while max_line_bytes
    // lies between 50000 and 66666. A new bound outside that range needs a new byte count here.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{max_line_bytes, max_line_bytes, max_line_bytes,
                                               200000 - 3 * max_line_bytes, 0}));
}

TEST(Child, WritesReachTheChildAndReleasingTheHandleOnlyClosesItsInput) {
    auto s = spawn_or_fail(Command("/bin/cat"));
    ASSERT_TRUE(s.child.write("hello\n"));
    // cat ends by itself once its input closes; it is not killed.
    { Child released = std::move(s.child); }
    EXPECT_EQ(drain(s.events), (std::vector<std::string>{"out:hello\n", "exit:0"}));
}

// Draining first makes sure the child has ended, so the pipe has no reader left. With SIGPIPE
// ignored the write then returns EPIPE, which is 32 on Linux.
TEST(Child, WritingToADeadChildFailsWithTheSystemText) {
    auto s = spawn_or_fail(Command("/bin/true"));
    EXPECT_EQ(drain(s.events), (std::vector<std::string>{"exit:0"}));
    auto written = s.child.write("sidecar shutdown\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

// Draining up to the signal event comes before the second kill. A reaped process id can be given
// to another process, so the handle must refuse to signal it.
TEST(Child, KillEndsTheChildAndIsRefusedOnceItIsReaped) {
    auto s = spawn_or_fail(Command("/bin/sleep").arg("30"));
    EXPECT_GT(s.child.pid(), 0);
    ASSERT_TRUE(s.child.kill());
    EXPECT_EQ(drain(s.events), (std::vector<std::string>{"signal:9"}));
    EXPECT_FALSE(s.child.kill());
}

TEST(Command, SpawnFailureIsAValue) {
    TempDir dir;
    // The stream is a temporary, so the file is closed before the spawn. It is created without
    // execute permission, which makes the start fail with EACCES, 13.
    std::ofstream(dir / "not-a-program") << "plain text";
    auto spawned = Command(dir / "not-a-program").spawn();
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), "Permission denied (os error 13)");
}

TEST(Sidecar, AMissingProgramNamesItsPath) {
    TempDir dir;
    auto command = Command::sidecar(paths_with_executable(dir / "corvella"), "sidecar_api");
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(),
              "failed to resolve sidecar sidecar_api: " + (dir / "sidecar_api").string() +
                  ": No such file or directory (os error 2)");
}

TEST(Sidecar, RunsInTheExecutablesFolder) {
    TempDir dir;
    fs::create_symlink("/bin/pwd", dir / "sidecar_api");
    auto command = Command::sidecar(paths_with_executable(dir / "corvella"), "sidecar_api");
    ASSERT_TRUE(command) << command.error();
    auto s = spawn_or_fail(*command);
    // canonical resolves links in the temporary path, since pwd prints the resolved folder.
    EXPECT_EQ(drain(s.events), (std::vector<std::string>{
                                   "out:" + fs::canonical(dir.path).string() + "\n", "exit:0"}));
}

TEST(Sidecar, AddsVariablesOnTopOfTheInheritedEnvironment) {
    TempDir dir;
    fs::create_symlink("/usr/bin/env", dir / "sidecar_api");
    auto command = Command::sidecar(paths_with_executable(dir / "corvella"), "sidecar_api");
    ASSERT_TRUE(command) << command.error();
    command->env("VELUN_SHELL_TEST_ADDED", "first")
        .env("HOME", "/elsewhere")
        .env("VELUN_SHELL_TEST_ADDED", "second");
    auto s = spawn_or_fail(*command);
    auto events = drain(s.events);
    // Returns a count, not a yes or no, so comparing with 1 also rules out a variable that is
    // passed twice.
    auto has = [&](const std::string& line) {
        return std::ranges::count(events, "out:" + line + "\n");
    };
    // Building a std::string from a null pointer is undefined, so the test stops here if PATH is
    // unset.
    ASSERT_NE(std::getenv("PATH"), nullptr);
    EXPECT_EQ(has(std::string("PATH=") + std::getenv("PATH")), 1);
    EXPECT_EQ(has("HOME=/elsewhere"), 1);
    EXPECT_EQ(has("VELUN_SHELL_TEST_ADDED=second"), 1);
    EXPECT_EQ(has("VELUN_SHELL_TEST_ADDED=first"), 0);
    // Counts HOME lines with whatever value: the new one must replace the inherited one, not stand
    // beside it.
    EXPECT_EQ(std::ranges::count_if(
                  events, [](const std::string& e) { return e.starts_with("out:HOME="); }),
              1);
}
