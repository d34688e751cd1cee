/*
 * Checks what happens when a window's page process ends, first for the reload limiter alone and
 * then for recovery in an app on the headless backend. The set-up hook simulates five ends, and
 * the run callback hands each to recover_page with a time picked from a table, so no test waits.
 * One guard serves all five, so the outcome of an end depends on the reloads granted before it.
 * Page loads, announcements, the log file and stderr are compared once the loop has ended.
 */
#include "logging/log.hpp"
#include "main/page_recovery.hpp"
#include "support/temp_dir.hpp"
#include "velun/headless/headless_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using testsupport::TempDir;
using namespace std::chrono_literals;

namespace {

velun::Context one_window() {
    velun::Context ctx;
    ctx.config.identifier = "com.corvella.desktop";
    velun::WindowConfig w;
    w.label = "main";
    ctx.config.windows.push_back(w);
    return ctx;
}

// Cuts the bracketed time from the front, because it differs from run to run, and keeps the rest
// for an exact comparison. It relies on "] " being in each line.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
}

} // namespace

TEST(ReloadGuard, AFewReloadsAMinuteAndThenNoneUntilTheOldestIsAMinuteOld) {
    corvella::ReloadGuard guard(3, 60s);
    auto t0 = corvella::ReloadGuard::Clock::time_point{} + 1000s;
    struct Case { std::chrono::seconds at; bool taken; };
    // The takes at 0, 10 and 20 s fill the three places, so 30 and 59 are refused. At 60 the first
    // is exactly a minute old and no longer counts; at 61 the places are held by 10, 20 and 60,
    // and at 70 the one from 10 falls free. Refused calls use no place, or 60 would be refused
    // too.
    for (auto [at, taken] : {Case{0s, true}, Case{10s, true}, Case{20s, true}, Case{30s, false},
                             Case{59s, false}, Case{60s, true}, Case{61s, false}, Case{70s, true},
                             Case{200s, true}})
        EXPECT_EQ(guard.take(t0 + at), taken) << "at " << at.count() << " s";
}

// Five ends of the page's process: three reloads within the minute, then the stopped page; a
// minute after the first reloads the next end reloads again. Each end is logged with its
// reason and spoken once.
TEST(PageRecovery, ReloadsAFewTimesThenShowsItsOwnPageAndLogsAndSpeaksEachEnd) {
    TempDir home;
    velun::Builder builder;
    auto backend = std::make_unique<velun::HeadlessBackend>();
    // The builder takes ownership on the next line, so this plain pointer is what drives and
    // inspects the backend later.
    auto* headless = backend.get();
    builder.backend(std::move(backend));
    builder.env(testsupport::env_of({{"HOME", home.path.string()}}));
    builder.setup([headless](const velun::AppHandle&) -> std::expected<void, std::string> {
        for (int i = 0; i < 5; ++i) headless->simulate_page_ended("main", "crashed");
        return {};
    });
    auto app = builder.build(one_window());
    ASSERT_TRUE(app) << app.error();

    corvella::ReloadGuard guard(3, 60s);
    const auto t0 = corvella::ReloadGuard::Clock::time_point{} + 1000s;
    // One time per end. The fourth, at 3 s, finds three reloads within the minute; by 61 s the
    // reload at 0 has aged out and a place is free.
    const std::chrono::seconds at[] = {0s, 1s, 2s, 3s, 61s};
    int ends = 0;
    testing::internal::CaptureStderr();
    int code = app->run([&](const velun::AppHandle& handle, const velun::RunEvent& event) {
        if (event.kind != velun::RunEventKind::PageEnded) return;
        corvella::recover_page(handle, event, guard, t0 + at[ends]);
        // The exit is posted instead of called inside the event callback, and the handle is copied
        // because the task may run after the callback has returned.
        if (++ends == 5) handle.run_on_main_thread([handle] { handle.exit(0); });
    });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(code, 0);
    ASSERT_EQ(ends, 5);

    auto loads = headless->page_loads();
    ASSERT_EQ(loads.size(), 5u);
    // A load without html is a reload; index 3 is left out because it carries the stopped page.
    for (std::size_t i : {0u, 1u, 2u, 4u}) {
        EXPECT_EQ(loads[i].label, "main");
        EXPECT_FALSE(loads[i].html) << "load " << i << " is a reload";
    }
    ASSERT_TRUE(loads[3].html);
    // The argument counts reloads while the text counts ends: three that were reloaded and the one
    // that was not make four.
    EXPECT_EQ(*loads[3].html, corvella::page_stopped_html(3));
    EXPECT_THAT(*loads[3].html, testing::HasSubstr("stopped 4 times within a minute, so it was not reloaded again"));
    EXPECT_THAT(*loads[3].html, testing::Not(testing::HasSubstr("<script")));

    std::vector<std::string> spoken;
    for (const auto& a : headless->announcements()) spoken.push_back(a.text);
    const std::string reloaded(corvella::page_reloaded_notice), stopped(corvella::page_stopped_notice);
    EXPECT_EQ(spoken, (std::vector<std::string>{reloaded, reloaded, reloaded, stopped, reloaded}));

    const std::string reload_line = "lifecycle window main: web process crashed; page reloaded";
    const std::string stop_line =
        "lifecycle window main: web process crashed; not reloaded after 3 reloads within a minute";
    auto log = home.path / ".local/share/com.corvella.desktop/logs" / corvella::sidecar_log_file;
    EXPECT_EQ(lines_of(log), (std::vector<std::string>{reload_line, reload_line, reload_line, stop_line,
                                                       reload_line}));
    // The same text goes to stderr, with "[velun] " where the file has the time.
    EXPECT_THAT(err, testing::HasSubstr("[velun] " + stop_line + "\n"));
}
