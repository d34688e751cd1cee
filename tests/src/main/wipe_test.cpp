/*
 * Checks the start-up wipe from its parts to the whole: which values of the variable ask for it,
 * which folders it targets, how removal reports success and failure, and the check that joins
 * these steps. Environments are passed in as maps and output goes to callbacks, so the real home
 * is not touched and the lines can be compared. Target paths are computed without needing the
 * folders to exist; removal works on temporary ones.
 */
#include "main/wipe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using testsupport::env_of;
using testsupport::TempDir;
namespace fs = std::filesystem;

TEST(Wipe, OnlyExactValuesAskForIt) {
    // An empty optional stands for an unset variable. Matching is exact: only the all-small and
    // all-capital spellings count, spaces are not trimmed, and a value that is not valid UTF-8 is
    // a plain no.
    struct Case {
        std::optional<std::string> value;
        bool wipe;
    } cases[] = {
        {"1", true},      {"true", true},   {"TRUE", true},   {"yes", true},  {"YES", true},
        {"True", false},  {"on", false},    {" yes", false},  {"yes ", false}, {"0", false},
        {"", false},      {std::nullopt, false}, {"y\xffs", false},
    };
    for (const auto& c : cases) EXPECT_EQ(corvella::wipe_requested(c.value), c.wipe) << c.value.value_or("<unset>");
}

TEST(Wipe, TargetsInOrderWithoutRepeats) {
    auto env = env_of({{"HOME", "/home/ann"}, {"APPDATA", "/mnt/roaming"}});
    velun::AppPaths paths("com.corvella.desktop", env, "/opt/c/corvella");
    // Only equal paths are merged, so sidecar-runtime keeps its own entry although it lies inside
    // the data folder.
    std::vector<fs::path> expected = {
        "/home/ann/.local/share/com.corvella.desktop", // data; local data is the same folder here
        "/home/ann/.config/com.corvella.desktop",
        "/home/ann/.local/share/com.corvella.desktop/sidecar-runtime",
        "/mnt/roaming/Corvella",
    };
    EXPECT_EQ(corvella::wipe_targets(paths, env), expected);

    // Without APPDATA the legacy folder is left out; a config folder equal to the
    // data folder (compared by components) counts once.
    auto env2 = env_of({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/h/.local//share/"}});
    // The doubled and trailing slashes vanish when paths are compared by components, so config
    // equals /h/.local/share/com.corvella.desktop, the data folder. Data and its sidecar-runtime
    // remain, which makes two.
    velun::AppPaths same("com.corvella.desktop", env2, "/x/corvella");
    auto targets = corvella::wipe_targets(same, env2);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[1], "/h/.local/share/com.corvella.desktop/sidecar-runtime");

    // Nothing resolvable: only the legacy folder.
    auto env3 = env_of({{"APPDATA", "/r"}});
    // With neither HOME nor a program path, no app folder can be worked out, and that is skipped
    // without an error.
    velun::AppPaths none("com.corvella.desktop", env3, "");
    EXPECT_EQ(corvella::wipe_targets(none, env3), (std::vector<fs::path>{"/r/Corvella"}));
}

TEST(Wipe, RemovesWhatExistsReportsFailuresAndGoesOn) {
    TempDir tmp;
    auto data = tmp / "data";
    fs::create_directories(data / "sidecar-runtime/x");
    std::ofstream(data / "sidecar-runtime/x/f") << "1";
    auto stuck_parent = tmp / "ro";
    // Removing an entry needs write permission on its parent, so mode 0500 on the parent keeps the
    // stuck folder itself from being deleted.
    fs::create_directories(stuck_parent / "stuck/inner");
    ::chmod(stuck_parent.c_str(), 0500);
    auto other = tmp / "other";
    fs::create_directories(other);

    std::vector<std::string> out, err;
    // The second path is gone with the first and the third never existed; neither yields a line.
    // The last comes after the failing one, to show that the wipe goes on.
    corvella::wipe_paths({data, data / "sidecar-runtime", tmp / "missing", stuck_parent / "stuck", other},
                         [&](const std::string& l) { out.push_back(l); },
                         [&](const std::string& l) { err.push_back(l); });
    ::chmod(stuck_parent.c_str(), 0700);

    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(other));
    std::vector<std::string> want_out = {"[velun] Wiped persisted runtime state at " + data.string()};
    // Root is not bound by the permission bits, so for it the stuck folder is removed and reported
    // like the others.
    if (::geteuid() == 0) want_out.push_back("[velun] Wiped persisted runtime state at " + (stuck_parent / "stuck").string());
    want_out.push_back("[velun] Wiped persisted runtime state at " + other.string());
    EXPECT_EQ(out, want_out);
    if (::geteuid() != 0) {
        ASSERT_EQ(err.size(), 1u);
        EXPECT_EQ(err[0], "[velun] Failed to wipe persisted runtime state " + (stuck_parent / "stuck").string() +
                              ": Permission denied (os error 13)");
    }
}

TEST(Wipe, CheckPreservesUnlessAsked) {
    TempDir tmp;
    auto env = env_of({{"HOME", tmp.path.string()}});
    velun::AppPaths paths("com.corvella.desktop", env, "/x/corvella");
    fs::create_directories(paths.config_dir().value());
    std::vector<std::string> out;
    auto sink = [&](const std::string& l) { out.push_back(l); };
    // Both callbacks are the same sink, so an error line would show up in the list and fail the
    // comparison.
    corvella::run_wipe_check(paths, env, sink, sink);
    EXPECT_EQ(out, (std::vector<std::string>{"[velun] Preserving persisted runtime state on startup."}));
    EXPECT_TRUE(fs::exists(paths.config_dir().value()));

    out.clear();
    auto env_wipe = env_of({{"HOME", tmp.path.string()}, {"CORVELLA_WIPE_RUNTIME_STATE_ON_BOOT", "yes"}});
    corvella::run_wipe_check(paths, env_wipe, sink, sink);
    // Only the config folder was created in this home, so it is the one target that gets a line.
    EXPECT_EQ(out, (std::vector<std::string>{
                       "[velun] CORVELLA_WIPE_RUNTIME_STATE_ON_BOOT is set; wiping persisted runtime state.",
                       "[velun] Wiped persisted runtime state at " + paths.config_dir().value().string()}));
    EXPECT_FALSE(fs::exists(paths.config_dir().value()));
}
