/*
 * Drives the updater plugin through its commands inside an app on the headless backend. Each Shell
 * is a world of its own: a temp folder holding program 0.1.3, a loopback server and a fresh
 * signing key. A typical test publishes a feed and an archive, calls check to get an update's rid,
 * and passes that rid to download, install or download_and_install. It then looks at the answer,
 * the installed folder, the paths requested or the events sent. Tests of refused archives also
 * check that the old program is still in place.
 */
#include "velun/plugins/updater/updater_plugin.hpp"

#include "plugins/plugin_call.hpp"
#include "support/temp_dir.hpp"
#include "updater_test_support.hpp"
#include "velun/headless/headless_backend.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace fs = std::filesystem;
using namespace updatertest;
using testsupport::read_text;
using testsupport::TempDir;
using velun::updater::UpdaterOptions;
using velun::updater::UpdaterPlugin;

const char* feed_path = "/updates/linux-x86_64.json";
const char* archive_path = "/files/corvella-0.2.0.tar.gz";

// Some tests call this twice, once for the archive to serve and once for the bytes to sign. Tar
// stamps a fixed modification time into its headers, so the tar content is the same both times.
std::string new_release() {
    return gzip(
        Tar().file("./Corvella", "program 0.2.0", 0755).file("lib/mail.so", "lib 0.2.0").bytes());
}

// One start of the shell with the updater, a feed on loopback and a fake
// installed folder.
struct Shell {
    TempDir tmp;
    HttpServer server;
    KeyPair key;
    fs::path app_dir = tmp / "opt/Corvella";
    // Neither pointer owns anything: the constructor moves both objects into the builder and keeps
    // these to reach them afterwards.
    velun::HeadlessBackend* backend = nullptr;
    UpdaterPlugin* plugin = nullptr;
    // Declared last, so it is destroyed first, while the server, the key and the temp folder still
    // exist. It is optional because the app can only be built in the constructor body, once the
    // folder and the config are ready.
    std::optional<velun::App> app;

    // "{server}" in an endpoint stands for this shell's loopback feed server.
    explicit Shell(std::optional<std::string> pubkey = std::nullopt,
                   std::vector<std::string> endpoints = {
                       "{server}/updates/{{target}}-{{arch}}.json"}) {
        fs::create_directories(app_dir);
        std::ofstream(app_dir / "Corvella") << "program 0.1.3";
        // Works on the parameter itself, so the config below gets the finished addresses. The 8
        // characters cut off are "{server}"; the doubled braces of {{target}} and {{arch}} stay in
        // place for the plugin to fill in.
        for (auto& e : endpoints)
            if (e.starts_with("{server}"))
                e = server.url(e.substr(8));

        // The architecture is fixed, so the plugin asks for linux-x86_64 whatever processor runs
        // the tests. feed_path and the platform key in publish() must agree with it.
        UpdaterOptions options;
        options.install_dir = app_dir;
        options.executable_name = "Corvella";
        options.arch = "x86_64";
        auto owned = std::make_unique<UpdaterPlugin>(options);
        plugin = owned.get();
        auto headless = std::make_unique<velun::HeadlessBackend>();
        backend = headless.get();

        velun::Context context;
        context.config.identifier = "com.corvella.desktop";
        // The running version, against which the published versions count as newer or not. It
        // matches the program text written into the folder above.
        context.package_info.version = *velun::SemVer::parse("0.1.3");
        // The shell's own key goes in only when the caller gave no pubkey argument. A test that
        // passes one replaces it, while shell.key can still sign.
        context.config.plugins["updater"] = {{"endpoints", endpoints},
                                             {"pubkey", pubkey.value_or(key.public_document())},
                                             {"windows", {{"installMode", "passive"}}}};
        velun::Builder builder;
        builder.backend(std::move(headless)).env(testsupport::env_of({})).plugin(std::move(owned));
        auto built = builder.build(std::move(context));
        EXPECT_TRUE(built) << built.error();
        app.emplace(std::move(*built));
    }

    // Sets two routes: the feed, and the archive at the url which that feed names. The signature
    // is stored as given, without being checked against the archive, so a test can pair an archive
    // with a signature that does not fit. Publishing again replaces both answers.
    void publish(const std::string& version, const std::string& archive, std::string signature) {
        server.set(feed_path, {200, nlohmann::json{{"version", version},
                                                   {"notes", "  Calmer reading view.\n"},
                                                   {"pub_date", "2026-03-05T10:00:00Z"},
                                                   {"platforms",
                                                    {{"linux-x86_64",
                                                      {{"url", server.url(archive_path)},
                                                       {"signature", signature}}}}}}
                                        .dump()});
        server.set(archive_path, {200, archive});
    }

    velun::Answer call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
        return plugintest::call(*plugin, app->handle(), command, std::move(args));
    }

    // Runs what workers queued for the main thread, then gives every event sent.
    std::vector<std::pair<std::string, nlohmann::json>> events() {
        // The exit is asked for before the loop starts, so run() comes back once the queued work
        // is done instead of waiting for more.
        app->handle().exit(0);
        app->run({});
        std::vector<std::pair<std::string, nlohmann::json>> out;
        for (const auto& e : backend->evals()) {
            // The wanted part of the script is its last call, such as
            // __VELUN_EVENT__("c","{...}"); with two closing characters. The name and its opening
            // parenthesis are 16 characters, so cutting 16 in front and 2 behind leaves the
            // arguments. Put in brackets they parse as a JSON array: first the channel, then a
            // string that is itself JSON, which is why it is parsed a second time.
            auto open = e.script.rfind("__VELUN_EVENT__(");
            auto args = e.script.substr(open + 16, e.script.size() - open - 16 - 2);
            auto parts = nlohmann::json::parse("[" + args + "]");
            out.emplace_back(parts[0], nlohmann::json::parse(parts[1].get<std::string>()));
        }
        return out;
    }

    std::string installed_program() const { return read_text(app_dir / "Corvella"); }
};

TEST(Updater, NoUpdateWhenTheFeedIsNotNewer) {
    Shell shell;
    // Equal, equal with a "v" in front, older by patch, older by minor, and a prerelease. By
    // semantic versioning 0.1.3-rc.1 comes before 0.1.3, so it is no update either. A null answer,
    // not an error, is how check says so.
    for (const char* version : {"0.1.3", "v0.1.3", "0.1.2", "0.0.9", "0.1.3-rc.1"}) {
        shell.publish(version, new_release(), shell.key.sign(new_release()));
        auto answer = shell.call("check");
        ASSERT_TRUE(answer) << version << ": " << answer.error();
        EXPECT_EQ(*answer, nullptr) << version;
    }
    // Status 204 with no body is the other way for a feed to say there is nothing new. It must not
    // be taken for a broken JSON answer.
    shell.server.set(feed_path, {204, ""});
    auto answer = shell.call("check");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nullptr);
}

TEST(Updater, ANewerVersionIsOfferedWithWhatThePageShows) {
    Shell shell;
    shell.publish("0.2.0", new_release(), shell.key.sign(new_release()));
    auto answer = shell.call("check");
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->is_object()) << answer->dump();
    EXPECT_EQ((*answer)["version"], "0.2.0");
    EXPECT_EQ((*answer)["currentVersion"], "0.1.3");
    EXPECT_EQ((*answer)["date"], "2026-03-05T10:00:00Z");
    EXPECT_EQ((*answer)["body"], "  Calmer reading view.\n");
    EXPECT_TRUE((*answer)["rid"].is_number_integer());
    // {{target}} and {{arch}} were filled in; the archive is not fetched by a check.
    EXPECT_EQ(shell.server.requested(), std::vector<std::string>{feed_path});
}

TEST(Updater, DownloadAndInstallSwapsTheFolderAndReportsProgress) {
    Shell shell;
    std::string release = new_release();
    shell.publish("0.2.0", release, shell.key.sign(release));
    auto update = shell.call("check");
    ASSERT_TRUE(update && update->is_object());

    // The channel is chosen by the caller and comes back as the name of each progress event, which
    // is what the loop below compares.
    auto done = shell.call("download_and_install",
                           {{"rid", (*update)["rid"]}, {"channel", "updater:progress:1"}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(shell.installed_program(), "program 0.2.0");
    EXPECT_EQ(read_text(shell.app_dir / "lib/mail.so"), "lib 0.2.0");
    EXPECT_FALSE(shell.app->handle().restart_requested()); // the page offers "Restart now"

    auto events = shell.events();
    // Three is the least that can hold a Started, a Progress and a Finished event, so the loop
    // below is sure to see at least one Progress.
    ASSERT_GE(events.size(), 3u);
    // Chunk sizes depend on how the bytes arrive, so only their sum is compared with the archive
    // size.
    std::size_t received = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& [channel, payload] = events[i];
        EXPECT_EQ(channel, "updater:progress:1");
        if (i == 0)
            EXPECT_EQ(payload, (nlohmann::json{{"event", "Started"},
                                               {"data", {{"contentLength", release.size()}}}}));
        else if (i + 1 == events.size())
            EXPECT_EQ(payload, (nlohmann::json{{"event", "Finished"}}));
        else {
            EXPECT_EQ(payload["event"], "Progress");
            received += payload["data"]["chunkLength"].get<std::size_t>();
        }
    }
    EXPECT_EQ(received, release.size());

    // Installed once: the update is used up.
    auto again = shell.call("install", {{"rid", (*update)["rid"]}});
    ASSERT_FALSE(again);
}

TEST(Updater, DownloadThenInstallAndAnUnknownLengthWork) {
    Shell shell;
    std::string release = new_release();
    shell.publish("0.2.0", release, shell.key.sign(release));
    // Replaces the archive route that publish() has just set. Without a Content-Length the client
    // learns the end of the body from the closed connection, and the Started event has no
    // contentLength to report.
    shell.server.set(archive_path, {200, release, /*announce_length=*/false});
    auto update = shell.call("check");
    ASSERT_TRUE(update && update->is_object());
    auto rid = (*update)["rid"];

    // A rid from check is not enough for install: the archive has to be downloaded under that rid
    // first. The refusal must leave the rid usable, because the download below goes on with it.
    auto early = shell.call("install", {{"rid", rid}});
    ASSERT_FALSE(early);
    EXPECT_NE(early.error().find("not been downloaded"), std::string::npos) << early.error();

    // Downloading alone leaves the installed folder as it was; the swap happens in install.
    ASSERT_TRUE(shell.call("download", {{"rid", rid}, {"channel", "c"}}));
    EXPECT_EQ(shell.installed_program(), "program 0.1.3");
    ASSERT_TRUE(shell.call("install", {{"rid", rid}}));
    EXPECT_EQ(shell.installed_program(), "program 0.2.0");
    auto events = shell.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().second,
              (nlohmann::json{{"event", "Started"}, {"data", nlohmann::json::object()}}));
}

TEST(Updater, AnArchiveThatDoesNotVerifyIsRefusedAndNothingIsInstalled) {
    KeyPair stranger;
    std::string release = new_release();
    std::string tampered =
        gzip(Tar().file("./Corvella", "program 0.2.0 with a backdoor", 0755).bytes());
    struct Case {
        const char* what;
        std::string served;
        std::string signature;
    } cases[] = {
        {"a tampered archive", tampered, ""},
        {"a signature from another key", release, stranger.sign(release)},
        {"a signature that is not one", release, base64("hello")},
    };
    for (auto& c : cases) {
        Shell shell;
        // Signing waits until here because each Shell makes its own key pair. The tampered row
        // brings no signature and gets a genuine one over the untampered release, so the bytes
        // served are all that is wrong with it.
        shell.publish("0.2.0", c.served,
                      c.signature.empty() ? shell.key.sign(release) : c.signature);
        auto update = shell.call("check");
        ASSERT_TRUE(update && update->is_object()) << c.what;
        auto r = shell.call("download_and_install", {{"rid", (*update)["rid"]}});
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().starts_with("Signature")) << c.what << ": " << r.error();
        EXPECT_EQ(shell.installed_program(), "program 0.1.3") << c.what;
        // Counts the entries next to the application folder. One means that only Corvella is there
        // and the refused update left no other folder or file beside it.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(shell.tmp / "opt"), fs::directory_iterator()), 1)
            << c.what;
        // Nor can the refused download be installed afterwards.
        EXPECT_FALSE(shell.call("install", {{"rid", (*update)["rid"]}})) << c.what;
        EXPECT_EQ(shell.installed_program(), "program 0.1.3") << c.what;
    }
}

TEST(Updater, OnlyTheSignedVersionOnOfferIsInstalled) {
    // The feed is not signed: an old release's archive, genuinely signed, must not go in
    // under a newer number.
    struct Case {
        const char* what;
        std::string comment;
        const char* error;
    } cases[] = {
        {"a comment without a version", "timestamp:1700000000\tfile:corvella.tar.gz",
         "names no version"},
        {"an older release", "timestamp:1600000000\tversion:0.1.2", "signed as version 0.1.2, but"},
        {"a version merely beginning alike", "version:0.2.0.1", "signed as version 0.2.0.1, but"},
    };
    for (const auto& c : cases) {
        Shell shell;
        std::string release = new_release();
        shell.publish("0.2.0", release,
                      shell.key.sign(release, KeyPair::SignOptions().vouching(c.comment)));
        auto update = shell.call("check");
        ASSERT_TRUE(update && update->is_object()) << c.what;
        auto r = shell.call("download_and_install", {{"rid", (*update)["rid"]}});
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().starts_with("Signature refused: ")) << c.what << ": " << r.error();
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
        EXPECT_EQ(shell.installed_program(), "program 0.1.3") << c.what;
    }
    // Fields may stand apart by blanks as well as tabs; "v" in front is a release tag's.
    Shell shell;
    std::string release = new_release();
    shell.publish("0.2.0", release,
                  shell.key.sign(release, KeyPair::SignOptions().vouching("file:c.tar.gz version:v0.2.0")));
    auto update = shell.call("check");
    ASSERT_TRUE(update && update->is_object());
    auto r = shell.call("download_and_install", {{"rid", (*update)["rid"]}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(shell.installed_program(), "program 0.2.0");
}

TEST(Updater, WithoutAPublicKeyNothingIsEverDownloadedOrInstalled) {
    Shell shell(std::string(""));
    std::string release = new_release();
    shell.publish("0.2.0", release, shell.key.sign(release));
    auto update = shell.call("check");
    ASSERT_TRUE(update && update->is_object()) << (update ? update->dump() : update.error());
    // The check above still offers the update. Each of these commands has to refuse on its own,
    // whichever one the page calls first.
    for (const char* command : {"download_and_install", "download", "install"}) {
        auto r = shell.call(command, {{"rid", (*update)["rid"]}});
        ASSERT_FALSE(r) << command;
        // The page shows "This version of Corvella cannot update itself yet." for these words.
        EXPECT_NE(r.error().find("updater"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find("configured"), std::string::npos) << r.error();
    }
    // The feed is the sole request, so the refusal came before any attempt to fetch the archive.
    EXPECT_EQ(shell.server.requested(), std::vector<std::string>{feed_path});
    EXPECT_EQ(shell.installed_program(), "program 0.1.3");
}

TEST(Updater, FeedProblemsAreClearErrors) {
    {
        // The loopback server used elsewhere speaks plain http as well and is accepted, so this
        // refusal depends on the host and not on the scheme alone.
        Shell shell(std::nullopt, {"http://updates.example.com/{{target}}.json"});
        auto r = shell.call("check");
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("https only"), std::string::npos) << r.error();
    }
    {
        // Here the feed address is accepted, but the archive url inside the feed is plain http on
        // another host. The error already comes from check and names the url, before any download
        // is asked for.
        Shell shell;
        shell.server.set(feed_path,
                         {200, nlohmann::json{{"version", "0.2.0"},
                                              {"platforms",
                                               {{"linux-x86_64",
                                                 {{"url", "http://mirror.example.com/c.tar.gz"},
                                                  {"signature", "x"}}}}}}
                                   .dump()});
        auto r = shell.call("check");
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("http://mirror.example.com/c.tar.gz"), std::string::npos)
            << r.error();
    }
    {
        Shell shell;
        // One shell serves both bad answers in turn: first a failing status, then a 200 whose body
        // is a web page instead of JSON.
        shell.server.set(feed_path, {500, "oops"});
        auto r = shell.call("check");
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("status 500"), std::string::npos) << r.error();
        shell.server.set(feed_path, {200, "<html>"});
        r = shell.call("check");
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("not JSON"), std::string::npos) << r.error();
    }
    {
        Shell shell(std::nullopt, std::vector<std::string>{});
        auto r = shell.call("check");
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("not configured with an update address"), std::string::npos)
            << r.error();
    }
}

TEST(Updater, ALaterEndpointAnswersWhenAnEarlierOneFails) {
    // A second server stands first in the endpoint list and answers 503. The check must go on to
    // the shell's own feed, and the request recorded by this server proves that the order of the
    // list was kept.
    HttpServer down;
    down.set("/feed.json", {503, "busy"});
    Shell shell(std::nullopt,
                {down.url("/feed.json"), "{server}/updates/{{target}}-{{arch}}.json"});
    std::string release = new_release();
    shell.publish("0.2.0", release, shell.key.sign(release));
    auto update = shell.call("check");
    ASSERT_TRUE(update) << update.error();
    EXPECT_EQ((*update)["version"], "0.2.0");
    EXPECT_EQ(down.requested(), std::vector<std::string>{"/feed.json"});
}

TEST(Updater, BadCommandArgumentsAreRefused) {
    Shell shell;
    // The rows cover a missing rid, a rid that is a string instead of a number, a number that was
    // never offered, and a channel with quotes and parentheses in it. No check has run in this
    // shell, so rid 1 is unknown too; the last row therefore also expects the channel to be
    // complained about before the rid is looked up.
    struct Case {
        const char* command;
        nlohmann::json args;
        const char* error;
    } cases[] = {
        {"install", nlohmann::json::object(), "\"rid\""},
        {"download", {{"rid", "1"}}, "\"rid\""},
        {"download_and_install", {{"rid", 99}}, "no update with the id 99"},
        {"download", {{"rid", 1}, {"channel", "x'); alert(1); ('"}}, "\"channel\""},
    };
    for (const auto& c : cases) {
        auto r = shell.call(c.command, c.args);
        ASSERT_FALSE(r) << c.command;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
}

} // namespace
