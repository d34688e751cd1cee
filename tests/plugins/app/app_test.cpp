#include "velun/plugins/app/app_plugin.hpp"

#include "plugins/plugin_harness.hpp"

#include <gtest/gtest.h>

namespace {

using plugintest::plugin_call;

TEST(AppPlugin, VersionIsThePackageVersionText) {
    plugintest::Harness h;
    h.context.package_info.version = *velun::SemVer::parse("0.1.3");
    h.add(std::make_unique<velun::app::AppPlugin>());
    auto answers = h.run({plugin_call("app|version"), plugin_call("app|name")});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].value(), "0.1.3");
    // Only the version is offered to the page.
    EXPECT_EQ(answers[1].error(), "Command plugin:app|name not found");
}

} // namespace
