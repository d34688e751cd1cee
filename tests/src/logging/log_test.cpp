#include "commands/dispatcher.hpp"
#include "logging/log.hpp"
#include "support/temp_dir.hpp"
#include "velun/headless/headless_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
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
