/*
 * Builds and runs an application against a headless backend, so windows, script evaluations and
 * incoming calls can be watched without a display. A test fills the builder in a Harness, builds
 * it with the context from test_context() and, where the event loop matters, calls run. Work that
 * needs a running app goes into the set-up hook, which ends the loop through exit. Results come
 * back through the raw backend pointer and through locals captured by reference, so those locals
 * must live as long as the app.
 */
#include "velun/core/app.hpp"
#include "velun/headless/headless_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using velun::Answer;

// Holds one window, "main", and settings for plugin "b" alone. A plugin under another name
// therefore shows what is passed when nothing is configured.
velun::Context test_context() {
    velun::Context ctx;
    ctx.config.identifier = "com.corvella.test";
    velun::WindowConfig w;
    w.label = "main";
    w.title = "Corvella";
    ctx.config.windows.push_back(w);
    ctx.config.plugins["b"] = {{"flag", true}};
    ctx.package_info.name = "Corvella";
    return ctx;
}

// Writes both start-up phases into one shared log, so a single comparison covers the order across
// plugins as well as within one. Lines from prepare carry a "prepare " prefix; lines from
// initialize begin with the name.
class Recorder : public velun::Plugin {
  public:
    Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
    std::string_view name() const override { return name_; }
    void prepare(const velun::AppPaths&, const nlohmann::json& settings) override {
        log_.push_back("prepare " + name_ + " " + settings.dump());
    }
    std::expected<void, std::string> initialize(const velun::AppHandle&,
                                                const nlohmann::json& settings) override {
        log_.push_back(name_ + " " + settings.dump());
        // The name "broken" selects the failure. The log line is written first, so the attempt is
        // recorded either way.
        if (name_ == "broken") return std::unexpected(std::string("no database"));
        return {};
    }
    velun::InvokeResult handle(const velun::AppHandle&, std::string_view command,
                               velun::Invocation&) override {
        // Echoes the command, so a call that did reach the plugin could not be mistaken for a
        // refusal.
        return Answer(std::string(command));
    }

  private:
    std::string name_;
    // A reference, not a copy: the vector must outlive the plugin. The tests declare it before the
    // Harness, because locals are destroyed in reverse order.
    std::vector<std::string>& log_;
};

// Runs an app whose set-up hook does the test's work and then exits.
struct Harness {
    // Does not own the backend. Use it only while the builder or the app made from it is alive.
    velun::HeadlessBackend* backend = nullptr;
    velun::Builder builder;
    Harness() {
        auto b = std::make_unique<velun::HeadlessBackend>();
        // Taken before the move, since b is null afterwards.
        backend = b.get();
        builder.backend(std::move(b));
    }
};

// Each is prepared (before the window system starts) and then initialised, in order.
TEST(App, PluginsInitialiseInOrderWithTheirOwnSettings) {
    std::vector<std::string> log;
    Harness h;
    h.builder.plugin(std::make_unique<Recorder>("a", log));
    h.builder.plugin(std::make_unique<Recorder>("b", log));
    EXPECT_EQ(h.builder.plugin_names(), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(h.builder.build(test_context()));
    // Both prepare lines come before the first initialise line: the phases run one after the other
    // over all plugins, not plugin by plugin. "a" has no configured settings and gets an empty
    // object, not null.
    EXPECT_EQ(log, (std::vector<std::string>{"prepare a {}", "prepare b {\"flag\":true}", "a {}",
                                             "b {\"flag\":true}"}));
}

TEST(App, AFailingPluginStopsTheBuildWithItsText) {
    std::vector<std::string> log;
    Harness h;
    h.builder.plugin(std::make_unique<Recorder>("broken", log));
    auto app = h.builder.build(test_context());
    ASSERT_FALSE(app);
    // Only the plugin's own text is pinned; the wording around it may change.
    EXPECT_THAT(app.error(), testing::HasSubstr("no database"));
}

// The hook asks for code 7, and that same number must come out of run.
TEST(App, SetupRunsOnceAfterTheWindowExistsAndExitCodeIsKept) {
    Harness h;
    int calls = 0;
    h.builder.setup([&](const velun::AppHandle& app) -> std::expected<void, std::string> {
        ++calls;
        // The hook may rely on the configured window, because it is already there when the hook
        // runs.
        EXPECT_TRUE(app.has_window("main"));
        app.exit(7);
        return {};
    });
    std::vector<velun::RunEventKind> events;
    auto app = h.builder.build(test_context());
    ASSERT_TRUE(app);
    int code = app->run([&](const velun::AppHandle&, const velun::RunEvent& e) { events.push_back(e.kind); });
    EXPECT_EQ(code, 7);
    EXPECT_EQ(calls, 1);
    // Exit is requested from inside the set-up hook, yet Ready is still reported ahead of
    // ExitRequested, and Exit comes last.
    EXPECT_EQ(events, (std::vector<velun::RunEventKind>{velun::RunEventKind::Ready,
                                                        velun::RunEventKind::ExitRequested,
                                                        velun::RunEventKind::Exit}));
}

TEST(App, AWindowOpensInTheLookItsSourceGivesBeforeItIsCreated) {
    Harness h;
    std::vector<std::string> asked;
    // The source is asked with the window's configuration and returns an optional.
    h.builder.window_look([&](const velun::AppHandle&, const velun::WindowConfig& w) {
        asked.push_back(w.label);
        return std::optional<velun::WindowLook>(velun::WindowLook{"#0b0f14", true});
    });
    h.builder.setup([](const velun::AppHandle& app) -> std::expected<void, std::string> {
        app.exit(0);
        return {};
    });
    auto app = h.builder.build(test_context());
    ASSERT_TRUE(app);
    // An empty callback is accepted when no one listens for run events.
    app->run({});
    auto windows = h.backend->windows();
    // Has to stop the test here, because the next line indexes the first window.
    ASSERT_EQ(windows.size(), 1u);
    const auto& look = windows[0].look;
    ASSERT_TRUE(look);
    EXPECT_EQ(look->background, "#0b0f14");
    EXPECT_TRUE(look->dark);
    // One entry means the source was asked once for the one window.
    EXPECT_EQ(asked, std::vector<std::string>{"main"});
}

TEST(App, SetupFailureStopsTheApp) {
    Harness h;
    h.builder.setup([](const velun::AppHandle&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("menu broke"));
    });
    auto app = h.builder.build(test_context());
    // Capturing starts after the build, so the exact comparison below sees only what run prints.
    testing::internal::CaptureStderr();
    int code = app->run({});
    std::string err = testing::internal::GetCapturedStderr();
    // Any code but zero will do; the message, with its line break, is compared in full.
    EXPECT_NE(code, 0);
    EXPECT_EQ(err, "Failed to setup app: error encountered during setup hook: menu broke\n");
}

// Sends five calls through the backend and checks how each ends: a direct answer, a deferred one,
// an exception, an unknown name and a refused plugin command.
TEST(App, CallsAreRoutedAndAnsweredOnce) {
    std::vector<std::string> log;
    Harness h;
    h.builder.plugin(std::make_unique<Recorder>("sql", log));
    h.builder.invoke_handler([](const velun::AppHandle&, velun::Invocation& call) -> velun::InvokeResult {
        if (call.name == "echo") return Answer(call.args);
        if (call.name == "later") {
            // A copy of the responder can answer independently of the return value. Deferred then
            // says that the answer comes this way and not from the return.
            auto r = call.responder;
            r.respond(Answer(1));
            r.respond(Answer(2)); // ignored
            return velun::Deferred{};
        }
        // The exception must not escape into the loop; its text becomes the error answer.
        if (call.name == "boom") throw std::runtime_error("exploded");
        return velun::NotHandled{};
    });
    std::vector<std::pair<std::string, Answer>> answers;
    auto call = [&](std::string name, nlohmann::json args = nlohmann::json::object()) {
        velun::Invocation inv;
        inv.name = name;
        inv.args = std::move(args);
        // The name is captured by value because the responder can outlive this lambda's
        // parameters; answers is a local of the test and stays in place.
        inv.responder = velun::Responder([&answers, name](Answer a) { answers.emplace_back(name, a); });
        h.backend->simulate_invoke(std::move(inv));
    };
    h.builder.setup([&](const velun::AppHandle& app) -> std::expected<void, std::string> {
        call("echo", {{"x", 1}});
        call("later");
        call("boom");
        call("nope");
        call("plugin:sql|load");
        // Posts the exit to the main thread instead of exiting inside the hook. The handle is
        // copied into the task, as the task may run after the hook's reference has ended.
        app.run_on_main_thread([app] { app.exit(0); });
        return {};
    });
    auto app = h.builder.build(test_context());
    app->run({});
    // With five calls, a sixth entry would mean that the second answer to "later" had got through.
    // The indexes below follow the order of the calls.
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0].second.value(), (nlohmann::json{{"x", 1}}));
    EXPECT_EQ(answers[1].second.value(), 1);
    EXPECT_EQ(answers[2].second.error(), "exploded");
    EXPECT_EQ(answers[3].second.error(), "Command nope not found");
    // Without an authority that allows it, no plugin command gets through.
    EXPECT_EQ(answers[4].second.error(), "Command plugin:sql|load not allowed by ACL");
}

TEST(App, EventsCarryTheirPayloadAsJsonText) {
    Harness h;
    auto app = h.builder.build(test_context());
    // The payload is encoded twice: a"b becomes {"action":"a\"b"} as JSON, and that text is then
    // quoted again as a script string. The && in the expected script skips the call on a page that
    // has no receiver.
    ASSERT_TRUE(app->handle().emit("corvella:menu-action", {{"action", "a\"b"}}));
    auto evals = h.backend->evals();
    ASSERT_EQ(evals.size(), 1u);
    EXPECT_EQ(evals[0].script,
              R"(window.__VELUN_EVENT__&&window.__VELUN_EVENT__("corvella:menu-action","{\"action\":\"a\\\"b\"}");)");
}

TEST(App, SharedStateIsOnePerType) {
    Harness h;
    auto app = h.builder.build(test_context());
    auto handle = app->handle();
    struct Counter {
        int n = 0;
    };
    // Asking for a type that was never stored gives an empty result.
    EXPECT_FALSE(handle.state<Counter>());
    EXPECT_TRUE(handle.manage(Counter{1}));
    // A second value of the same type is turned down, and the first stays: n is 1 below, not 2.
    EXPECT_FALSE(handle.manage(Counter{2}));
    EXPECT_EQ(handle.state<Counter>()->get().n, 1);
}

TEST(App, RestartUsesTheRestartCode) {
    Harness h;
    h.builder.setup([](const velun::AppHandle& app) -> std::expected<void, std::string> {
        // Checked before the loop ends: a real restart would re-execute the program.
        app.exit(velun::restart_exit_code);
        return {};
    });
    auto app = h.builder.build(test_context());
    // The restart code is the largest 32-bit signed integer, and run must return it unchanged.
    EXPECT_EQ(app->run({}), 2147483647);
}

} // namespace
