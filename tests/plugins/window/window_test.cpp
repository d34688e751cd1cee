/*
 * Runs window commands through a test harness and checks both the answers and what they did to the
 * windows. Each test sets up windows or a screen, passes a list of calls to `run`, and reads the
 * answers by position: answer i belongs to call i. State that only exists while the app runs is
 * changed from an `invoke_handler` callback, reached by a first call that does not go to the
 * plugin. Side effects are read from the backend afterwards, as recorded actions or as the windows
 * left.
 */
#include "velun/plugins/window/window_plugin.hpp"

#include "plugins/plugin_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using plugintest::Call;
using plugintest::Harness;
using plugintest::json;
using plugintest::plugin_call;
using testing::HasSubstr;
using velun::WindowAction;

// Adds a second window, not resizable, so that a call can name a target other than the window it
// comes from. The plugin's ownership goes to `add`; `plugin` is a plain pointer kept for the test
// that calls `handle` directly.
struct WindowHarness : Harness {
    velun::window::WindowPlugin* plugin;
    WindowHarness() {
        velun::WindowConfig settings;
        settings.label = "settings";
        settings.title = "Settings";
        settings.resizable = false;
        context.config.windows.push_back(settings);
        plugin = add(std::make_unique<velun::window::WindowPlugin>(*backend));
    }
};

// Builds a screen 1080 high whose top 32 rows are outside the work area, so the work area starts
// at y 32 and is 1080 - 32 = 1048 high. Only x and the width vary, which lets tests lay monitors
// side by side.
velun::MonitorInfo monitor(std::string name, int x, int width, double scale) {
    velun::MonitorInfo m;
    m.name = std::move(name);
    m.position = {x, 0};
    m.size = {width, 1080};
    m.work_position = {x, 32};
    m.work_size = {width, 1048};
    m.scale_factor = scale;
    return m;
}

TEST(WindowPlugin, QueriesDescribeTheCallingWindowOrTheNamedOne) {
    WindowHarness h;
    // The first call, one of the shell's own, changes the window once it exists.
    h.builder.invoke_handler(
        [&](const velun::AppHandle&, velun::Invocation&) -> velun::InvokeResult {
            h.backend->update_window("main", [](velun::WindowState& s) {
                s.maximized = true;
                // A negative x checks that the sign survives the trip through JSON.
                s.outer_position = velun::PhysicalPosition{-8, 40};
                s.inner_size = {2400, 1600};
                s.scale_factor = 2;
                s.theme = velun::Theme::Dark;
                // The empty name is deliberate: the answer must give it as null, not as an empty
                // string.
                s.monitor = monitor("", 0, 3840, 2);
            });
            return velun::Answer(json());
        });
    auto answers = h.run({
        Call{"adjust"},
        plugin_call("window|title"),
        plugin_call("window|is_maximized"),
        plugin_call("window|is_focused"),
        plugin_call("window|is_minimized"),
        plugin_call("window|inner_size"),
        plugin_call("window|outer_position"),
        plugin_call("window|scale_factor"),
        plugin_call("window|theme"),
        plugin_call("window|current_monitor"),
        plugin_call("window|title", {{"label", "settings"}}),
        plugin_call("window|is_resizable", {{"label", "settings"}}),
        plugin_call("window|title", {{"label", "about"}}),
        plugin_call("window|title", {{"label", 7}}),
        plugin_call("window|get_all_windows"),
    });
    ASSERT_EQ(answers.size(), 15u);
    std::vector<json> values;
    // Answer 0 belongs to the adjusting call, so values[k] is answers[k + 1]. Calls 1 to 11 must
    // succeed; 12 and 13 are the expected errors and are checked apart.
    for (std::size_t i = 1; i <= 11; ++i) {
        ASSERT_TRUE(answers[i]) << i << ": " << answers[i].error();
        values.push_back(*answers[i]);
    }
    EXPECT_EQ(values[0], "Corvella");
    EXPECT_EQ(values[1], true);
    EXPECT_EQ(values[2], true);
    EXPECT_EQ(values[3], false);
    // Sizes are physical pixels: with a scale factor of 2 the answer is still 2400 by 1600, not
    // 1200 by 800.
    EXPECT_EQ(values[4], json({{"width", 2400}, {"height", 1600}}));
    EXPECT_EQ(values[5], json({{"x", -8}, {"y", 40}}));
    EXPECT_EQ(values[6], 2.0);
    EXPECT_EQ(values[7], "dark");
    EXPECT_EQ(
        values[8],
        json::parse(R"({"name":null,"position":{"x":0,"y":0},"size":{"width":3840,"height":1080},
        "workArea":{"position":{"x":0,"y":32},"size":{"width":3840,"height":1048}},"scaleFactor":2.0})"));
    // The call comes from the main window, but a `label` argument takes precedence over the
    // caller.
    EXPECT_EQ(values[9], "Settings");
    EXPECT_EQ(values[10], false);
    EXPECT_EQ(answers[12].error(), "there is no window labelled about");
    // A label of the wrong type is refused as a bad argument, not treated as absent, which would
    // have answered for the calling window.
    EXPECT_THAT(answers[13].error(), HasSubstr("invalid args `label` for command `title`"));
    EXPECT_EQ(answers[14].value(), json({"main", "settings"}));
}

TEST(WindowPlugin, ActionsChangeTheTargetWindowOnly) {
    WindowHarness h;
    auto answers = h.run({
        plugin_call("window|minimize"),
        plugin_call("window|is_minimized"),
        plugin_call("window|toggle_maximize"),
        plugin_call("window|is_maximized"),
        plugin_call("window|internal_toggle_maximize"),
        plugin_call("window|is_maximized"),
        // Not resizable: a double click on its drag region changes nothing.
        plugin_call("window|internal_toggle_maximize", {{"label", "settings"}}),
        plugin_call("window|start_dragging"),
        plugin_call("window|close", {{"label", "settings"}}),
        plugin_call("window|get_all_windows"),
        plugin_call("window|minimize", {{"label", "settings"}}),
    });
    ASSERT_EQ(answers.size(), 11u);
    EXPECT_EQ(answers[1].value(), true);
    // The two toggles undo each other: the first leaves the window maximized, and the internal one
    // restores it, so answer 5 is false.
    EXPECT_EQ(answers[3].value(), true);
    EXPECT_EQ(answers[5].value(), false);
    EXPECT_EQ(answers[9].value(), json({"main"}));
    EXPECT_EQ(answers[10].error(), "there is no window labelled settings");
    std::vector<std::pair<std::string, WindowAction>> done;
    for (const auto& a : h.backend->window_actions())
        done.emplace_back(a.label, a.action);
    // Eleven calls leave five actions. Queries record nothing, nor do the double click on the
    // fixed-size window and the minimize sent after its close. The internal toggle is recorded as
    // the same action as the ordinary one.
    EXPECT_EQ(done, (std::vector<std::pair<std::string, WindowAction>>{
                        {"main", WindowAction::Minimize},
                        {"main", WindowAction::ToggleMaximize},
                        {"main", WindowAction::ToggleMaximize},
                        {"main", WindowAction::StartDragging},
                        {"settings", WindowAction::Close},
                    }));
}

TEST(WindowPlugin, ClosingTheLastWindowEndsTheApp) {
    // The plain harness has no settings window, so closing the caller leaves none. The close must
    // still be answered with success.
    Harness h;
    h.add(std::make_unique<velun::window::WindowPlugin>(*h.backend));
    auto answers = h.run({plugin_call("window|close")});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0]);
    EXPECT_TRUE(h.backend->windows().empty());
}

TEST(WindowPlugin, MonitorsAndCursorComeFromTheScreen) {
    WindowHarness h;
    velun::ScreenState screen;
    screen.monitors = {monitor("Left", 0, 1920, 1), monitor("Right", 1920, 3840, 2)};
    // An index into `monitors` counted from zero, so the primary one is Right.
    screen.primary = 1;
    screen.cursor = velun::PhysicalPosition{2500, 300};
    h.backend->set_screen(screen);
    auto answers = h.run({
        plugin_call("window|primary_monitor"),
        plugin_call("window|available_monitors"),
        plugin_call("window|cursor_position"),
        plugin_call("window|monitor_from_point", {{"x", 1919.5}, {"y", 10}}),
        plugin_call("window|monitor_from_point", {{"x", 1920}, {"y", 1079}}),
        plugin_call("window|monitor_from_point", {{"x", -1}, {"y", 10}}),
        plugin_call("window|monitor_from_point", {{"x", "1"}, {"y", 10}}),
    });
    ASSERT_EQ(answers.size(), 7u);
    EXPECT_EQ(answers[0].value()["name"], "Right");
    ASSERT_EQ(answers[1].value().size(), 2u);
    EXPECT_EQ(answers[1].value()[0]["name"], "Left");
    EXPECT_EQ(answers[2].value(), json({{"x", 2500}, {"y", 300}}));
    // Left covers x from 0 up to but not including 1920. The point 1919.5 is still inside it;
    // rounding to 1920 first would pick Right.
    EXPECT_EQ(answers[3].value()["name"], "Left");
    // The left edge belongs to the monitor, so 1920 is already Right, and y 1079 is the last of
    // its 1080 rows.
    EXPECT_EQ(answers[4].value()["name"], "Right");
    // A point on no monitor is a successful null, not an error.
    EXPECT_EQ(answers[5].value(), json());
    EXPECT_THAT(answers[6].error(), HasSubstr("invalid args `x` for command `monitor_from_point`"));
}

TEST(WindowPlugin, UnknownPositionsAndPlatformOnlyCommandsAreClearErrors) {
    WindowHarness h;
    h.builder.invoke_handler([&](const velun::AppHandle&,
                                 velun::Invocation&) -> velun::InvokeResult {
        h.backend->update_window("main", [](velun::WindowState& s) { s.inner_position.reset(); });
        return velun::Answer(json());
    });
    auto answers = h.run({
        Call{"forget-position"},
        plugin_call("window|inner_position"),
        plugin_call("window|cursor_position"),
        plugin_call("window|activity_name"),
        plugin_call("window|scene_identifier"),
    });
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[1].error(), "the window position is not known on this display server");
    // This test sets no screen, so there is no cursor position to report.
    EXPECT_EQ(answers[2].error(), "the cursor position is not known on this display server");
    EXPECT_EQ(answers[3].error(), "activity_name is not supported on this platform");
    EXPECT_EQ(answers[4].error(), "scene_identifier is not supported on this platform");
}

TEST(WindowPlugin, ACallFromAnotherThreadIsAnsweredFromTheMainThread) {
    WindowHarness h;
    h.builder.invoke_handler(
        [&](const velun::AppHandle& app, velun::Invocation& call) -> velun::InvokeResult {
            // Hand the call to a worker, which asks the plugin from off the main thread.
            app.spawn([&h, app, responder = call.responder] {
                // Built by hand as a call from the main window would arrive: the full command name
                // in the invocation, the short one passed to `handle`. The outer call's responder
                // is reused, so the plugin's answer becomes the answer to `from-worker`.
                velun::Invocation inner;
                inner.name = "plugin:window|title";
                inner.context.window_label = "main";
                inner.responder = responder;
                auto result = h.plugin->handle(app, "title", inner);
                // Anything but `Deferred` means the plugin answered on the worker thread.
                // Responding with an error then makes the test fail instead of leaving the call
                // unanswered.
                if (!std::holds_alternative<velun::Deferred>(result))
                    responder.respond(std::unexpected(std::string("answered off the main thread")));
            });
            // Tells the caller that the answer comes later, through the copy of the responder the
            // worker holds.
            return velun::Deferred{};
        });
    auto answers = h.run({Call{"from-worker"}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].value(), "Corvella");
}

} // namespace
