/*
 * Checks where the application's directories lie, using a made-up environment and executable path
 * so that the real user's settings play no part.
 */
#include "velun/core/paths.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {
velun::EnvReader env_of(std::map<std::string, std::string> vars) {
    // The map is copied into the reader, which can therefore outlive the argument. A missing name
    // gives nullopt, which is not the same as an empty value.
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}
} // namespace

TEST(Paths, FollowXdgWithHomeFallbacks) {
    velun::AppPaths p("com.corvella.desktop", env_of({{"HOME", "/home/ann"}}), "/opt/corvella/corvella");
    EXPECT_EQ(p.config_dir().value(), "/home/ann/.config/com.corvella.desktop");
    EXPECT_EQ(p.data_dir().value(), "/home/ann/.local/share/com.corvella.desktop");
    EXPECT_EQ(p.log_dir().value(), "/home/ann/.local/share/com.corvella.desktop/logs");
    // The resource directory is the one that holds the executable, whatever the environment says.
    EXPECT_EQ(p.resource_dir().value(), "/opt/corvella");

    velun::AppPaths q("com.corvella.desktop",
                      env_of({{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"},
                              {"XDG_DATA_HOME", "relative/ignored"}}),
                      "/x/corvella");
    EXPECT_EQ(q.config_dir().value(), "/cfg/com.corvella.desktop");
    // A relative XDG path counts as unset, so the fallback under HOME applies.
    EXPECT_EQ(q.data_dir().value(), "/home/ann/.local/share/com.corvella.desktop");
}

TEST(Paths, NoHomeMeansNoDirectoryRatherThanARelativeOne) {
    velun::AppPaths p("com.corvella.desktop", env_of({}), "/x/corvella");
    EXPECT_FALSE(p.config_dir());
    EXPECT_FALSE(p.log_dir());
    EXPECT_FALSE(p.download_dir());
    // A relative HOME is no better than none.
    velun::AppPaths q("com.corvella.desktop", env_of({{"HOME", "relative"}}), "/x/corvella");
    EXPECT_FALSE(q.data_dir());
}
