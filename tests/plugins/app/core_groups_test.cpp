#include "package/access_table.hpp"
#include "velun/plugins/app/app_plugin.hpp"
#include "velun/plugins/dialog/dialog_plugin.hpp"
#include "velun/plugins/event/event_plugin.hpp"
#include "velun/plugins/opener/opener_plugin.hpp"
#include "velun/plugins/path/path_plugin.hpp"
#include "velun/plugins/window/window_plugin.hpp"

#include "plugins/plugin_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using plugintest::Call;
using plugintest::json;
using plugintest::plugin_call;

// All six groups under the shell's compiled-in access rules; nothing is started.
struct RealRules : plugintest::Harness {
    std::shared_ptr<std::vector<std::vector<std::string>>> launched =
        std::make_shared<std::vector<std::vector<std::string>>>();
    RealRules() {
        builder.authority({});
        context.access = corvella::resolved_access_table();
        add(std::make_unique<velun::app::AppPlugin>());
        add(std::make_unique<velun::event::EventPlugin>());
        add(std::make_unique<velun::path::PathPlugin>());
        add(std::make_unique<velun::window::WindowPlugin>(*backend));
        add(std::make_unique<velun::dialog::DialogPlugin>(*backend));
        auto log = launched;
        add(std::make_unique<velun::opener::OpenerPlugin>(
            [log](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
                log->push_back(argv);
                return {};
            },
            velun::opener::Revealer()));
    }
};

TEST(CoreGroups, EveryPermittedKeyReachesACommand) {
    RealRules h;
    std::vector<Call> calls;
    for (const auto& [key, grants] : h.context.access.permitted) {
        for (const char* group : {"app|", "event|", "path|", "window|", "opener|", "dialog|"})
            if (key.starts_with(std::string("plugin:") + group))
                calls.push_back(Call{key});
    }
    ASSERT_EQ(calls.size(), 1u + 4 + 8 + 32 + 2 + 3);
    // Closing the window last keeps the other calls about a window that exists.
    std::stable_partition(calls.begin(), calls.end(),
                          [](const Call& c) { return c.name != "plugin:window|close"; });
    auto answers = h.run(calls);
    ASSERT_EQ(answers.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (answers[i])
            continue;
        EXPECT_THAT(answers[i].error(), testing::Not(testing::HasSubstr("not found")))
            << calls[i].name;
        EXPECT_THAT(answers[i].error(), testing::Not(testing::HasSubstr("not allowed by ACL")))
            << calls[i].name;
    }
}

TEST(CoreGroups, TheRulesDecideByWindowAndTheOpenerScopeByScheme) {
    RealRules h;
    Call elsewhere = plugin_call("app|version");
    elsewhere.window = "settings";
    auto answers = h.run({
        plugin_call("app|version"),
        elsewhere,
        plugin_call("opener|open_url", {{"url", "mailto:support@corvella.app"}}),
        plugin_call("opener|open_url", {{"url", "file:///etc/passwd"}}),
        plugin_call("opener|open_path", {{"path", "/etc"}}),
        plugin_call("dialog|ask", {{"message", "Sure?"}}),
    });
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_EQ(answers[0].value(), "0.1.3");
    EXPECT_THAT(answers[1].error(), testing::HasSubstr("app|version not allowed by ACL"));
    EXPECT_TRUE(answers[2]);
    EXPECT_EQ(answers[3].error(), "Not allowed to open url file:///etc/passwd");
    EXPECT_THAT(answers[4].error(), testing::HasSubstr("opener|open_path not allowed by ACL"));
    EXPECT_THAT(answers[5].error(), testing::HasSubstr("dialog|ask not allowed by ACL"));
    EXPECT_EQ(*h.launched,
              (std::vector<std::vector<std::string>>{{"xdg-open", "mailto:support@corvella.app"}}));
}

} // namespace
