#include "commands/desktop.hpp"
#include "commands/links.hpp"
#include "commands/screenshot.hpp"
#include "support/temp_dir.hpp"
#include "velun/headless/headless_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using corvella::ScreenshotResult;
using testsupport::TempDir;

using Outcome = std::expected<ScreenshotResult, std::string>;

// Everything one capture depends on. `env` is read anew in each capture(), so a test may change it
// after construction.
struct ShotRig {
    TempDir tmp;
    velun::HeadlessBackend backend;
    corvella::ScreenshotSeams seams;
    std::map<std::string, std::string> env;
    ShotRig() {
        // The default config labels its window "main", the label capture() asks for unless told
        // otherwise.
        EXPECT_TRUE(backend.create_window(velun::WindowConfig{}));
        env["HOME"] = tmp.path.string();
        env["XDG_CONFIG_HOME"] = (tmp / "config").string();
        // The clock stands still at the number that `name_now` spells out; change both together.
        seams.now = [] { return system_clock::time_point(milliseconds(1765846800123)); };
    }
    // Runs one capture whose picture is `png`.
    Outcome capture(std::optional<std::string> dir, std::string png = "PNGDATA",
                    std::string label = "main") {
        backend.script_snapshot(velun::WindowSnapshot{std::move(png), 800, 600});
        velun::AppPaths paths("com.corvella.desktop", testsupport::env_of(env),
                              "/opt/corvella/corvella");
        // The outer optional tells "never answered" from "answered with an error". The callback
        // writes to this local by reference, so the answer has to arrive before capture() returns.
        std::optional<Outcome> got;
        corvella::capture_window_screenshot(
            backend, paths, label, std::move(dir),
            [&](Outcome o) {
                EXPECT_FALSE(got) << "answered twice";
                got = std::move(o);
            },
            seams);
        EXPECT_TRUE(got) << "no answer";
        // A missing answer becomes an ordinary error, so callers can inspect the outcome without
        // touching an empty optional.
        return got.value_or(std::unexpected(std::string("no answer")));
    }
};

constexpr const char* name_now = "Corvella-screenshot-1765846800123.png";

TEST(Screenshot, FileNameIsMillisecondsSince1970) {
    // Part milliseconds are dropped: 1999 microseconds is 1.999 ms and gives 1. A time before 1970
    // is held at 0, so the name never carries a minus sign.
    const std::pair<system_clock::time_point, std::string> cases[] = {
        {system_clock::time_point(milliseconds(1765846800123)), name_now},
        {system_clock::time_point(microseconds(1999)), "Corvella-screenshot-1.png"},
        {system_clock::time_point(), "Corvella-screenshot-0.png"},
        {system_clock::time_point(seconds(-5)), "Corvella-screenshot-0.png"},
    };
    for (const auto& [when, name] : cases)
        EXPECT_EQ(corvella::screenshot_file_name(when), name);
}

TEST(Screenshot, FolderRules) {
    ShotRig rig;
    std::string downloads = (rig.tmp / "Downloads").string();
    std::string shots = (rig.tmp / "a/b/Shots").string();
    struct Case {
        std::optional<std::string> arg;
        std::string directory, path;
    };
    // A blank argument counts as absent, and outer whitespace is cut. A trailing slash stays in
    // `directory` but is not doubled in `path`. Quotes, `$HOME` and backticks in a folder name are
    // taken literally. None of the folders exists beforehand, so a/b/Shots needs its parents made
    // too.
    const Case cases[] = {
        {std::nullopt, downloads, downloads + "/" + name_now},
        {"", downloads, downloads + "/" + name_now},
        {" \t\n", downloads, downloads + "/" + name_now},
        {"  " + shots + " \t", shots, shots + "/" + name_now},
        {shots + "/", shots + "/", shots + "/" + name_now},
        {(rig.tmp / "it's $HOME `x`").string(), (rig.tmp / "it's $HOME `x`").string(),
         (rig.tmp / "it's $HOME `x`").string() + "/" + name_now},
    };
    // One rig serves all cases, and the clock never moves, so the second and third write to a file
    // that already exists and must still succeed.
    for (const auto& c : cases) {
        auto got = rig.capture(c.arg);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->directory, c.directory);
        EXPECT_EQ(got->file_name, name_now);
        EXPECT_EQ(got->path, c.path);
        EXPECT_EQ(testsupport::read_text(c.path), "PNGDATA") << c.path;
    }
}

TEST(Screenshot, DownloadsFolderFromUserDirs) {
    ShotRig rig;
    fs::create_directories(rig.tmp / "config");
    // The `$HOME` inside the file is resolved from the rig's map, giving the temp folder and not
    // the home of whoever runs the test.
    std::ofstream(rig.tmp / "config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    auto got = rig.capture(std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->directory, (rig.tmp / "Fetched").string());
}

TEST(Screenshot, FailureTexts) {
    ShotRig rig;
    std::ofstream(rig.tmp / "plain-file") << "x";
    std::string file = (rig.tmp / "plain-file").string();

    // A regular file stands where the folder should go, so creating the folder fails.
    auto on_file = rig.capture(file);
    ASSERT_FALSE(on_file);
    EXPECT_TRUE(on_file.error().starts_with("Could not create screenshot folder " + file + ": "))
        << on_file.error();
    EXPECT_TRUE(on_file.error().ends_with(")")) << on_file.error(); // "(os error N)"
    EXPECT_EQ(rig.backend.snapshot_requests().size(), 0u);          // no capture was tried

    // A rig of its own, because clearing the map also removes XDG_CONFIG_HOME, leaving no source
    // for a Downloads folder.
    ShotRig homeless;
    homeless.env.clear();
    auto no_downloads = homeless.capture(std::nullopt);
    ASSERT_FALSE(no_downloads);
    EXPECT_EQ(no_downloads.error(), "Could not find the Downloads folder: the home directory is "
                                    "unknown (HOME is not set)");
    // No relative folder was made in its place.
    EXPECT_FALSE(fs::exists("Downloads"));

    // The folder is fine here and only the label is unknown; that error comes through without the
    // "Could not capture" prefix.
    auto no_window = rig.capture(std::nullopt, "PNG", "other");
    ASSERT_FALSE(no_window);
    EXPECT_EQ(no_window.error(), "there is no window labelled other");
}

TEST(Screenshot, CaptureFailuresKeepTheirWording) {
    using velun::SnapshotFailure;
    using velun::SnapshotStage;
    // The detail is trimmed at its ends, while a line break inside it stays, as in "a\nb". If
    // trimming leaves nothing, as with " \n ", the colon gives way to a full stop. The stage picks
    // the prefix: NotStarted has a different one from Capture.
    const std::pair<SnapshotFailure, std::string> cases[] = {
        {{SnapshotStage::Capture, "\n  GetSnapshot failed.\n"},
         "Could not capture the Corvella window: GetSnapshot failed."},
        {{SnapshotStage::Capture, "a\nb"}, "Could not capture the Corvella window: a\nb"},
        {{SnapshotStage::Capture, " \n "}, "Could not capture the Corvella window."},
        {{SnapshotStage::Capture, "the picture was not ready after 10000 ms"},
         "Could not capture the Corvella window: the picture was not ready after 10000 ms"},
        {{SnapshotStage::NotStarted, "no view"},
         "Could not run window screenshot capture: no view"},
    };
    for (const auto& [failure, text] : cases) {
        // A new rig for each case, so the Downloads folder checked at the end was made by this
        // very capture.
        ShotRig rig;
        velun::AppPaths paths("com.corvella.desktop", testsupport::env_of(rig.env), "/x/corvella");
        // Calls the command directly, since ShotRig::capture() would script a picture of its own.
        rig.backend.script_snapshot(std::unexpected(failure));
        std::optional<Outcome> got;
        corvella::capture_window_screenshot(
            rig.backend, paths, "main", std::nullopt, [&](Outcome o) { got = std::move(o); },
            rig.seams);
        ASSERT_TRUE(got);
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error(), text);
        // The folder made before the capture stays.
        EXPECT_TRUE(fs::is_directory(rig.tmp / "Downloads"));
    }
}

TEST(Screenshot, WriteFailureIsACaptureFailure) {
    ShotRig rig;
    // A folder already holds the picture's name, so the file cannot be written.
    fs::create_directories(rig.tmp / "Downloads" / name_now);
    auto got = rig.capture(std::nullopt);
    ASSERT_FALSE(got);
    // The picture was taken, yet a failed write is reported under the capture prefix, followed by
    // the system's text for the error.
    EXPECT_EQ(got.error(), "Could not capture the Corvella window: Is a directory (os error 21)");
}

// ---- links ----

struct StandInOpener {
    TempDir tmp;
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    StandInOpener() {
        auto script = tmp / "xdg-open";
        // The arguments go to argv.tmp first and are then renamed, so a reader that sees argv sees
        // all of it. One argument `u` yields "1\nu\n"; an address split at a space would yield a
        // count of 2.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" +
                                     (tmp / "argv.tmp").string() + "\"\nmv \"" +
                                     (tmp / "argv.tmp").string() + "\" \"" +
                                     (tmp / "argv").string() + "\"\n";
        // The lookup on PATH needs an executable file. The old PATH stays behind the temp folder,
        // so the script still finds `mv`.
        fs::permissions(script, fs::perms::owner_all);
        ::setenv("PATH", (tmp.path.string() + ":" + old_path).c_str(), 1);
    }
    // Runs before `tmp` is destroyed, so PATH stops naming the folder before it is deleted.
    ~StandInOpener() { ::setenv("PATH", old_path.c_str(), 1); }
    // What the stand-in received: the argument count, then each argument.
    std::optional<std::string> received() const {
        // The opener is a separate process that may finish after the command has returned, so this
        // polls for up to 1000 × 10 ms, about ten seconds.
        for (int i = 0; i < 1000 && !fs::exists(tmp / "argv"); ++i)
            std::this_thread::sleep_for(milliseconds(10));
        if (!fs::exists(tmp / "argv"))
            return std::nullopt;
        return testsupport::read_text(tmp / "argv");
    }
};

TEST(Links, TrimmedAddressReachesXdgOpenAsOneArgument) {
    const std::pair<std::string, std::string> cases[] = {
        {" \t https://example.org/a b?x=1&y=\"2\"%20^ \n",
         "https://example.org/a b?x=1&y=\"2\"%20^"},
        {"\u00a0\u3000http://example.org", "http://example.org"},
        {"http://", "http://"},
        {"https://", "https://"},
        {"https://e.org/$(touch pwned);`id`", "https://e.org/$(touch pwned);`id`"},
    };
    for (const auto& [url, sent] : cases) {
        // Made afresh for each address, so an argv left by the previous case cannot be read as
        // this one's.
        StandInOpener opener;
        auto r = corvella::open_external_url(url);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(opener.received(), "1\n" + sent + "\n") << url;
    }
    // A shell handling the address would have run `touch` and left this file in the working
    // folder.
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(Links, RefusedAddressesStartNothing) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "Missing URL"},
        {" \t\n ", "Missing URL"},
        {"HTTP://example.org", "Only http and https URLs are supported"},
        {"Https://example.org", "Only http and https URLs are supported"},
        {"ftp://example.org", "Only http and https URLs are supported"},
        {"file:///etc/passwd", "Only http and https URLs are supported"},
        {"mailto:a@b.c", "Only http and https URLs are supported"},
        {"example.org", "Only http and https URLs are supported"},
        {"http:/example.org", "Only http and https URLs are supported"},
        {"https:/", "Only http and https URLs are supported"},
    };
    for (const auto& [url, text] : cases) {
        int launched = 0;
        // Takes the place of starting a process and reports success, so a wrongly accepted address
        // would show both in the result and in the count.
        auto r = corvella::open_external_url(url, [&](const std::vector<std::string>&) {
            ++launched;
            return std::expected<void, std::string>{};
        });
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), text) << url;
        EXPECT_EQ(launched, 0) << url;
    }
}

TEST(Links, MissingOpenerGivesTheSystemText) {
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    TempDir empty;
    ::setenv("PATH", empty.path.c_str(), 1);
    // The result is kept and PATH restored before the first assertion, because a failing ASSERT
    // leaves the test at once.
    auto r = corvella::open_external_url("https://example.org");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// ---- fullscreen ----

TEST(Fullscreen, TwoTogglesReturnToTheFirstState) {
    velun::HeadlessBackend backend;
    ASSERT_TRUE(backend.create_window(velun::WindowConfig{}));
    // Asks the backend again on each call, so every check sees the state after the latest toggle.
    auto fullscreen = [&] { return backend.window_state("main")->fullscreen; };
    ASSERT_FALSE(fullscreen());
    ASSERT_TRUE(corvella::toggle_fullscreen(backend, "main"));
    EXPECT_TRUE(fullscreen());
    ASSERT_TRUE(corvella::toggle_fullscreen(backend, "main"));
    EXPECT_FALSE(fullscreen());
    // A window whose state cannot be read: nothing changes, no error.
    EXPECT_TRUE(corvella::toggle_fullscreen(backend, "nowhere"));
}

} // namespace
