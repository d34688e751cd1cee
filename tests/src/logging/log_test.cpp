#include "commands/dispatcher.hpp"
#include "logging/log.hpp"
#include "support/temp_dir.hpp"
#include "velun/headless/headless_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <sys/stat.h>

using namespace std::chrono;
using testsupport::TempDir;

TEST(LogLine, SecondsInBracketsThenTheMessage) {
    EXPECT_EQ(corvella::format_log_line(system_clock::time_point(seconds(1782572685)), "stdout ready"),
              "[1782572685] stdout ready\n");
    EXPECT_EQ(corvella::format_log_line(system_clock::time_point(milliseconds(1999)), "x"), "[1] x\n");
    // A clock before 1970 gives 0.
    EXPECT_EQ(corvella::format_log_line(system_clock::time_point(seconds(-5)), "early"), "[0] early\n");
    EXPECT_EQ(corvella::format_log_line(system_clock::time_point(seconds(3)), "a\nb"), "[3] a\nb\n");
}

TEST(LogLine, AppendsCreatingTheFolderAndSwallowsFailures) {
    TempDir tmp;
    auto dir = tmp / "deep/logs";
    // Even where the process's umask would share them, the log and its folder are private.
    const mode_t umask_before = ::umask(022);
    corvella::append_log_line_in(dir, "sidecar.log", "one");
    ::umask(umask_before);
    corvella::append_log_line_in(dir, "sidecar.log", "two");
    std::string text = testsupport::read_text(dir / "sidecar.log");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d+\] one\n\[\d+\] two\n)"))) << text;
    struct stat file {}, folder {};
    ASSERT_EQ(::stat((dir / "sidecar.log").c_str(), &file), 0);
    ASSERT_EQ(::stat(dir.c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    // A folder we may not write to, and a path whose parent is a file: nothing thrown, nothing written.
    auto locked = tmp / "locked";
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0500);
    corvella::append_log_line_in(locked / "logs", "frontend.log", "lost");
    corvella::append_log_line_in(dir / "sidecar.log" / "sub", "x.log", "lost");
    if (::geteuid() != 0) {
        EXPECT_FALSE(std::filesystem::exists(locked / "logs"));
    }
}

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::istringstream in(testsupport::read_text(file));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace

// A log that reaches its size moves to "<name>.1", replacing the older one, and the next line
// starts a fresh private file; lines are never split between the two.
TEST(LogLine, RotatesAtItsSizeKeepingOneOlderFile) {
    TempDir tmp;
    auto dir = tmp / "logs";
    const std::size_t limit = 400;
    // "[<10 digits>] line NN" and a line feed: 22 bytes, so 18 fit under the limit.
    for (int i = 0; i < 50; ++i) {
        char msg[16];
        std::snprintf(msg, sizeof msg, "line %02d", i);
        corvella::append_log_line_in(dir, "sidecar.log", msg, limit);
    }
    auto current = lines_of(dir / "sidecar.log"), older = lines_of(dir / "sidecar.log.1");
    ASSERT_FALSE(older.empty());
    EXPECT_LE(std::filesystem::file_size(dir / "sidecar.log"), limit);
    EXPECT_LE(std::filesystem::file_size(dir / "sidecar.log.1"), limit);
    // The newest lines, in order and whole, with the older file right before them.
    std::vector<std::string> both = older;
    both.insert(both.end(), current.begin(), current.end());
    for (std::size_t i = 0; i < both.size(); ++i) {
        char want[16];
        std::snprintf(want, sizeof want, "line %02zu", 50 - both.size() + i);
        EXPECT_THAT(both[i], testing::MatchesRegex(R"(\[[0-9]+\] )" + std::string(want))) << i;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "sidecar.log.2"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "sidecar.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The other log keeps its own size.
    corvella::append_log_line_in(dir, "frontend.log", "alone", limit);
    EXPECT_FALSE(std::filesystem::exists(dir / "frontend.log.1"));
}

// Two writers that both find the log full move it once: nothing written is lost.
TEST(LogLine, WritersMeetingAtTheLimitMoveTheLogOnce) {
    TempDir tmp;
    auto dir = tmp / "logs";
    const std::size_t limit = 64 * 1024, per_writer = 1500;
    auto write = [&](char who) {
        for (std::size_t i = 0; i < per_writer; ++i)
            corvella::append_log_line_in(dir, "sidecar.log", std::string(1, who) + std::to_string(i), limit);
    };
    // About 1.4 times the limit in all: one move, so every line is in one of the two files.
    std::thread a(write, 'a'), b(write, 'b');
    a.join();
    b.join();
    std::set<std::string> seen;
    for (const auto* name : {"sidecar.log.1", "sidecar.log"})
        for (const auto& line : lines_of(dir / name)) {
            auto at = line.find("] ");
            ASSERT_NE(at, std::string::npos) << line;
            EXPECT_TRUE(seen.insert(line.substr(at + 2)).second) << line;
        }
    EXPECT_EQ(seen.size(), 2 * per_writer);
}

TEST(FrontendLogLine, DefaultsAndTrimming) {
    using A = corvella::LogMessageArgs;
    struct Case {
        A args;
        std::string line;
    } cases[] = {
        {A{"  hello  ", {}, {}, {}}, "[info][frontend] hello"},
        {A{"m", std::string(""), {}, {}}, "[][frontend] m"}, // present but empty: no default
        {A{"m", std::string(" warn\t"), std::string(" api "), {}}, "[warn][api] m"},
        {A{"m", {}, {}, std::string("   ")}, "[info][frontend] m"},
        {A{"m", {}, {}, std::string(" {\"a\":1} ")}, "[info][frontend] m {\"a\":1}"},
        {A{"\u00a0m\u3000", {}, {}, {}}, "[info][frontend] m"},
    };
    for (const auto& c : cases) EXPECT_EQ(corvella::format_frontend_log_line(c.args), c.line);
}

namespace {

// Calls log_message through the dispatcher in an app whose logs go to a temp folder.
struct LogApp {
    TempDir tmp;
    std::optional<velun::App> app;
    LogApp() {
        velun::Builder b;
        b.backend(std::make_unique<velun::HeadlessBackend>());
        b.env(testsupport::env_of({{"HOME", tmp.path.string()}}));
        velun::Context ctx;
        ctx.config.identifier = "com.corvella.desktop";
        app.emplace(b.build(ctx).value());
    }
    velun::Answer call(nlohmann::json args) {
        velun::Invocation inv;
        inv.name = "log_message";
        inv.args = std::move(args);
        auto result = corvella::invoke_handler(app->handle(), inv);
        return std::get<velun::Answer>(result);
    }
    std::filesystem::path log() const {
        return tmp.path / ".local/share/com.corvella.desktop/logs/frontend.log";
    }
};

} // namespace

TEST(LogMessageCommand, WritesConsoleAndFile) {
    LogApp t;
    testing::internal::CaptureStdout();
    auto a = t.call({{"message", " started "}, {"level", nullptr}, {"context", "{\"x\":1}"}});
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->is_null());
    EXPECT_EQ(out, "[info][frontend] started {\"x\":1}\n");
    EXPECT_THAT(testsupport::read_text(t.log()), testing::MatchesRegex(R"(\[[0-9]+\] \[info\]\[frontend\] started \{"x":1\}
)"));
}

TEST(LogMessageCommand, BadArgumentsFailBeforeAnythingIsWritten) {
    LogApp t;
    struct Case {
        nlohmann::json args;
        std::string error;
    } cases[] = {
        {nlohmann::json::object(),
         "invalid args `message` for command `log_message`: command log_message missing required key message"},
        {{{"Message", "x"}},
         "invalid args `message` for command `log_message`: command log_message missing required key message"},
        {{{"message", nullptr}},
         "invalid args `message` for command `log_message`: invalid type: null, expected a string"},
        {{{"message", "x"}, {"level", 5}},
         "invalid args `level` for command `log_message`: invalid type: integer `5`, expected a string"},
        {{{"message", "x"}, {"context", {{"a", 1}}}},
         "invalid args `context` for command `log_message`: invalid type: map, expected a string"},
    };
    testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        auto a = t.call(c.args);
        ASSERT_FALSE(a) << c.args;
        EXPECT_EQ(a.error(), c.error);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(std::filesystem::exists(t.log()));
}
