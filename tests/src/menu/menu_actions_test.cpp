/*
 * Checks the path from a chosen menu id to the event that is sent out: the id filter, the JSON
 * payload, and emission through a headless backend that records events. The filter and payload
 * tests call the functions directly on tables of ids. The others build a test app, choose ids in
 * it and compare the recorded events in full, so an extra event fails as surely as a missing one.
 * The handler reports errors on stderr, which is why that stream is captured.
 */
#include "menu/menu_actions.hpp"
#include "menu/menu_bar.hpp"
#include "src/menu/test_app.hpp"

#include <gtest/gtest.h>

namespace corvella::menu {
namespace {

using testing_support::make_app;
using testing_support::sent_events;
using testing_support::SentEvent;

// Builds the payload with the function under test, so it cannot prove the JSON form; the literal
// strings in other tests do that.
SentEvent action_event(std::string_view id) {
    return {"corvella:menu-action", menu_action_payload_json(id)};
}

TEST(MenuActions, ForwardsExactlyTheIdsOfTheOwnGroups) {
    struct Case {
        std::string_view id;
        bool forwarded;
    };
    // A match needs a group name in exact case and its dot, at the very start. So `tools.` passes
    // with nothing after the dot, while `tools`, `toolsx.a` and an id with a leading blank do not.
    const Case cases[] = {
        {"app.", true},
        {"app.open-settings", true},
        {"file.new-message", true},
        {"view.toggle-streamlined-mode", true},
        {"message.delete", true},
        {"accessibility.toggle-vel-mora", true},
        {"appearance.set-dark", true},
        {"help.open-guide", true},
        {"tools.take-window-screenshot", true},
        {"tools.", true},
        {"App.open-settings", false},
        {"File.new-message", false},
        {"tools", false},
        {"toolsx.a", false},
        {"app", false},
        {" file.new-message", false},
        {"__velun_window_menu__", false},
        {"__velun_help_menu__", false},
        {"", false},
        {"17", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_app_menu_action(c.id), c.forwarded) << c.id;
}

TEST(MenuActions, PayloadIsCompactJsonWithTheIdEscaped) {
    struct Case {
        std::string_view id;
        std::string_view json;
    };
    // Quotes, backslashes and newlines come out escaped, while the two UTF-8 bytes of the last
    // case pass through as they are.
    const Case cases[] = {
        {"file.new-message", R"({"action":"file.new-message"})"},
        {"file.a\"b", R"({"action":"file.a\"b"})"},
        {"view.a\\b", R"({"action":"view.a\\b"})"},
        {"help.line\nbreak", R"({"action":"help.line\nbreak"})"},
        {"view.\xC3\xBC", "{\"action\":\"view.\xC3\xBC\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(menu_action_payload_json(c.id), c.json);
}

TEST(MenuActions, EveryOwnChoiceEmitsOneEventAndOtherChoicesNone) {
    std::vector<std::string> chosen;
    // Still null while make_app runs. The setup callback reads it by reference, so that callback
    // may run only after the assignment below.
    velun::HeadlessBackend* backend = nullptr;
    auto t = make_app(testing_support::corvella_context(),
                      [&](const velun::AppHandle& app) -> std::expected<void, std::string> {
                          auto bar = build_desktop_menu(app);
                          if (!bar)
                              return std::unexpected(bar.error());
                          if (auto r = app.set_menu(*bar); !r)
                              return r;
                          app.on_menu_event(handle_menu_event);
                          // Predefined items and submenus report their made-up ids.
                          const auto& help = (*bar)->items.back();
                          const auto& edit = (*bar)->items[1];
                          // Eight choices, of which four are the application's own. The repeated
                          // file.new-message must yield a second event and not be merged with the
                          // first.
                          chosen = {"file.new-message",
                                    edit->children[4]->id, // Copy
                                    "file.new-message",
                                    help->children.back()->id, // About
                                    help->id,
                                    "app.open-settings",
                                    "appearance.set-dark",
                                    "tools"};
                          for (const auto& id : chosen)
                              backend->simulate_menu_event(id);
                          // Captures app by value because the reference parameter need not outlive
                          // this callback, and makes run() return the 0 compared below.
                          app.run_on_main_thread([app] { app.exit(0); });
                          return {};
                      });
    backend = t.backend;
    ASSERT_TRUE(t.app);

    testing::internal::CaptureStderr();
    EXPECT_EQ(t.app->run({}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const std::vector<SentEvent> expected = {
        {"corvella:menu-action", R"({"action":"file.new-message"})"},
        action_event("file.new-message"),
        action_event("app.open-settings"),
        action_event("appearance.set-dark"),
    };
    EXPECT_EQ(sent_events(*backend), expected);
}

TEST(MenuActions, EventGoesOutWithOrWithoutTheMainWindow) {
    for (bool with_main : {true, false}) {
        SCOPED_TRACE(with_main ? "main window open" : "no main window");
        auto t = make_app();
        ASSERT_TRUE(t.app);
        if (with_main) {
            ASSERT_TRUE(t.backend->create_window(velun::WindowConfig{}));
        }
        // Confirms that a default WindowConfig makes the window labelled `main`; otherwise both
        // rounds could test the same situation.
        ASSERT_EQ(t.handle().has_window("main"), with_main);

        EXPECT_TRUE(emit_menu_action(t.handle(), "message.reply"));
        handle_menu_event(t.handle(), "help.open-guide");
        const std::vector<SentEvent> expected = {action_event("message.reply"),
                                                 action_event("help.open-guide")};
        EXPECT_EQ(sent_events(*t.backend), expected);
    }
}

TEST(MenuActions, FailedEmissionPrintsOneLineAndTheNextChoiceStillWorks) {
    auto t = make_app();
    ASSERT_TRUE(t.app);
    ASSERT_TRUE(t.backend->create_window(velun::WindowConfig{}));
    // From here the backend refuses evaluations: emit_menu_action returns the reason as its error,
    // whereas handle_menu_event prints it together with the id.
    t.backend->fail_evals_with("web view is gone");

    auto direct = emit_menu_action(t.handle(), "file.refresh");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), "web view is gone");

    testing::internal::CaptureStderr();
    handle_menu_event(t.handle(), "file.refresh");
    handle_menu_event(t.handle(), "tools"); // not an action: silent even now
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[velun] Failed to emit menu action file.refresh: web view is gone\n");
    EXPECT_TRUE(sent_events(*t.backend).empty());

    t.backend->fail_evals_with("");
    handle_menu_event(t.handle(), "file.refresh");
    // Exactly one event: the two refused emissions of this id were neither recorded nor kept for a
    // later try.
    EXPECT_EQ(sent_events(*t.backend), std::vector<SentEvent>{action_event("file.refresh")});
}

} // namespace
} // namespace corvella::menu
