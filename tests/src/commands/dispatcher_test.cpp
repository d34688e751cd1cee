/*
 * Exercises the command dispatcher from raw call to answer: which names are taken, how arguments
 * are decoded, and what reaches the page. A test builds an Invocation, by hand or through
 * CommandsApp, and passes it to dispatch_command with a set of CommandBodies, or to
 * invoke_handler, which uses the installed ones. The result is a variant: an Answer given at once,
 * NotHandled for an unknown name, or Deferred when the answer comes later through the responder,
 * which is where PendingCall waits for it. Side effects are read back from the app's backend, so a
 * refused call can be shown to have changed nothing.
 */
#include "commands/desktop.hpp"
#include "commands/dispatcher.hpp"
#include "commands/startup_hint.hpp"
#include "commands_app.hpp"
#include "main/shared_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

using commands_test::CommandsApp;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// Sorted by name length, from 11 bytes to 35, which makes it easy to see which names share a
// length and which lengths are free. A new command has to be added by hand, or the test that walks
// this list does not cover it.
const char* const all_commands[] = {
    "restart_app",
    "log_message",
    "get_username",
    "start_sidecar",
    "announce_native",
    "shutdown_sidecar",
    "get_startup_hint",
    "toggle_fullscreen",
    "open_external_url",
    "read_secure_store",
    "is_sidecar_running",
    "write_secure_store",
    "set_caret_browsing",
    "delete_secure_store",
    "sync_desktop_app_menu",
    "open_system_preferences",
    "capture_window_screenshot",
    "request_dialog_permissions",
    "stop_support_screen_recording",
    "start_support_screen_recording",
    "get_support_screen_recording_status",
};

// The key and the command each appear twice in the text. For "announce_native" and "text" it
// reads: invalid args `text` for command `announce_native`: command announce_native missing
// required key text.
std::string missing(const std::string& cmd, const std::string& key) {
    return "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd +
           " missing required key " + key;
}
// The detail carries both halves of the mismatch, what was found and what was expected, for
// example "null, expected a string".
std::string wrong(const std::string& cmd, const std::string& key, const std::string& detail) {
    return "invalid args `" + key + "` for command `" + cmd + "`: invalid type: " + detail;
}

// Waits for the answer a Deferred call gives through its responder.
struct PendingCall {
    // Shared, because the responder keeps its own reference: it can then still set the answer
    // whatever happens to this struct, and a std::promise itself cannot be copied into the lambda.
    std::shared_ptr<std::promise<velun::Answer>> promise =
        std::make_shared<std::promise<velun::Answer>>();
    // Must stay declared after the promise, since members are initialised in declaration order and
    // this one reads it. The future can be taken from a promise only once.
    std::future<velun::Answer> answer = promise->get_future();
    // Use one PendingCall for one call. A second answer through the same promise would make
    // set_value throw std::future_error.
    velun::Invocation call(std::string name, json args = json::object()) {
        velun::Invocation c;
        c.name = std::move(name);
        c.args = std::move(args);
        c.responder =
            velun::Responder([p = promise](velun::Answer a) { p->set_value(std::move(a)); });
        return c;
    }
};

} // namespace

// Passes an empty set of bodies. Commands that need arguments or a body then answer with an error,
// which still counts as handled; only NotHandled fails the test.
TEST(NameTest, EveryCommandIsHandledEvenWithoutBodies) {
    CommandsApp t;
    // Without this state get_startup_hint could only give its "state not managed" error.
    t.handle().manage(corvella::StartupHintState{});
    for (const char* name : all_commands) {
        PendingCall pending;
        auto call = pending.call(name);
        auto result = corvella::dispatch_command(t.handle(), call, {});
        EXPECT_FALSE(std::holds_alternative<velun::NotHandled>(result)) << name;
        // The wait has no time limit, so a deferred command that never answers hangs here instead
        // of being passed over.
        if (std::holds_alternative<velun::Deferred>(result))
            pending.answer.wait();
    }
}

// A name must match byte for byte, with no trimming and no folding of case.
TEST(NameTest, OnlyExactNamesAreHandled) {
    CommandsApp t;
    // Each entry misses a real name by one small step: a capital letter, a space at either end, a
    // last letter changed at the same length, or a length one off. The final entry gives its
    // length, 12, so that the zero byte after the 11 letters stays part of the name.
    const std::string refused[] = {
        "Restart_app",
        "restart_App",
        " restart_app",
        "restart_app ",
        "restart_apq",
        "log_messag",                           // 10 bytes
        "get_support_screen_recording_statuss", // 36 bytes
        "get_support_screen_recording_statu",   // 34 bytes, a length no command has
        "plugin:opener|open_url",
        "",
        std::string("restart_app\0", 12),
    };
    for (const auto& name : refused) {
        // The call carries no responder: a refused name is reported by the returned variant alone.
        velun::Invocation call;
        call.name = name;
        EXPECT_TRUE(
            std::holds_alternative<velun::NotHandled>(corvella::invoke_handler(t.handle(), call)))
            << name;
    }
}

// Parameters are decoded in a fixed order and the first failure is the whole answer. With
// namespace 5 and json 5, write_secure_store complains about the namespace and never mentions the
// json.
TEST(ArgumentDecoding, FirstFailingParameterEndsTheCall) {
    CommandsApp t;
    // Key names are case-sensitive, so "Namespace" and "URL" count as missing, and an array in
    // place of the object counts as having no keys. An explicit null is different: for a required
    // argument it is a wrong type, not a missing key.
    struct Case {
        const char* command;
        json args;
        std::string error;
    } cases[] = {
        {"read_secure_store", json::object(), missing("read_secure_store", "namespace")},
        {"read_secure_store",
         {{"namespace", 5}},
         wrong("read_secure_store", "namespace", "integer `5`, expected a string")},
        {"read_secure_store", {{"Namespace", "a"}}, missing("read_secure_store", "namespace")},
        {"read_secure_store", json::array({"a"}), missing("read_secure_store", "namespace")},
        {"write_secure_store", json::object(), missing("write_secure_store", "namespace")},
        {"write_secure_store", {{"namespace", "a"}}, missing("write_secure_store", "json")},
        {"write_secure_store",
         {{"namespace", 5}, {"json", 5}},
         wrong("write_secure_store", "namespace", "integer `5`, expected a string")},
        {"write_secure_store",
         {{"namespace", "a"}, {"json", nullptr}},
         wrong("write_secure_store", "json", "null, expected a string")},
        // Both arguments are decoded before the namespace rule runs.
        {"write_secure_store",
         {{"namespace", "a.b"}, {"json", {{"x", 1}}}},
         wrong("write_secure_store", "json", "map, expected a string")},
        {"delete_secure_store",
         {{"namespace", nullptr}},
         wrong("delete_secure_store", "namespace", "null, expected a string")},
        {"open_external_url", {{"URL", "https://a"}}, missing("open_external_url", "url")},
        {"open_external_url",
         {{"url", 1.5}},
         wrong("open_external_url", "url", "floating point `1.5`, expected a string")},
        {"sync_desktop_app_menu", json::object(), missing("sync_desktop_app_menu", "state")},
        {"sync_desktop_app_menu",
         {{"state", nullptr}},
         wrong("sync_desktop_app_menu", "state", "null, expected struct DesktopMenuState")},
        {"sync_desktop_app_menu",
         {{"state", true}},
         wrong("sync_desktop_app_menu", "state",
               "boolean `true`, expected struct DesktopMenuState")},
        {"capture_window_screenshot",
         {{"directoryPath", 5}},
         wrong("capture_window_screenshot", "directoryPath", "integer `5`, expected a string")},
        {"log_message",
         {{"message", "m"}, {"source", false}},
         wrong("log_message", "source", "boolean `false`, expected a string")},
        {"announce_native", {{"politeness", "polite"}}, missing("announce_native", "text")},
        {"announce_native",
         {{"text", json::array({"Archived"})}},
         wrong("announce_native", "text", "sequence, expected a string")},
        {"announce_native",
         {{"text", "Archived 1 message."}, {"politeness", 1}},
         wrong("announce_native", "politeness", "integer `1`, expected a string")},
        {"announce_native",
         {{"text", "Archived 1 message."}, {"politeness", "Assertive"}},
         "invalid args `politeness` for command `announce_native`: unknown variant `Assertive`, "
         "expected `polite` or `assertive`"},
        {"set_caret_browsing", json::object(), missing("set_caret_browsing", "enabled")},
        {"set_caret_browsing",
         {{"enabled", "true"}},
         wrong("set_caret_browsing", "enabled", "string \"true\", expected a boolean")},
        {"set_caret_browsing",
         {{"enabled", 1}},
         wrong("set_caret_browsing", "enabled", "integer `1`, expected a boolean")},
    };
    for (const auto& c : cases) {
        auto answer = t.call(c.command, c.args);
        // An assertion that ends the test, because reading error() from an answer that holds a
        // value is undefined.
        ASSERT_FALSE(answer) << c.command << " " << c.args;
        EXPECT_EQ(answer.error(), c.error) << c.args;
    }
    // The cases include calls that would write a document, speak or switch caret browsing. None
    // may have any effect when an argument is refused, so even the store folder must not exist.
    EXPECT_FALSE(std::filesystem::exists(t.store_dir()));
    EXPECT_TRUE(t.backend->announcements().empty());
    EXPECT_TRUE(t.backend->caret_browsing_changes().empty());
}

// Each body notes what it was given in one shared list, so a single check at the end covers both
// the values and the order of the calls.
TEST(ArgumentDecoding, DecodedValuesReachTheBodies) {
    CommandsApp t;
    // The bodies hold this by reference, so it has to outlive every call made with them.
    std::vector<std::string> seen;
    corvella::CommandBodies bodies;
    bodies.open_external_url = [&](const std::string& url) -> std::expected<void, std::string> {
        seen.push_back("url:" + url);
        return {};
    };
    bodies.sync_desktop_app_menu = [&](const velun::AppHandle&,
                                       const json& state) -> std::expected<void, std::string> {
        seen.push_back("state:" + state.dump());
        return {};
    };
    bodies.capture_window_screenshot = [&](const velun::AppHandle&, const velun::CallContext&,
                                           std::optional<std::string> dir,
                                           corvella::ScreenshotDone done) {
        seen.push_back("dir:" + dir.value_or("<none>"));
        // The capture command is answered through this callback, so it is called at once to finish
        // the call. The error text does not matter, as the test drops the result.
        done(std::unexpected(std::string("stop")));
    };
    // The spaces around the address must arrive untouched, and the unknown key "extra" is ignored
    // rather than refused.
    t.call("open_external_url", {{"url", "  https://example.org "}, {"extra", 1}}, bodies);
    t.call("sync_desktop_app_menu", {{"state", {{"velMora", true}}}}, bodies);
    // An array gets through to the body as the state, unlike null and true, which the decoder
    // refuses.
    t.call("sync_desktop_app_menu", {{"state", json::array({true})}}, bodies);
    // The folder is optional, so a key spelled directory_path is just an unknown key and gives no
    // folder, the same as an explicit null. A real value keeps its spaces.
    for (const json& args : {json{{"directory_path", "/x"}}, json{{"directoryPath", nullptr}},
                             json{{"directoryPath", " /x "}}})
        t.invoke("capture_window_screenshot", args, bodies);
    EXPECT_THAT(seen,
                testing::ElementsAre("url:  https://example.org ", R"(state:{"velMora":true})",
                                     "state:[true]", "dir:<none>", "dir:<none>", "dir: /x "));
}

// These commands never decode their arguments, so even the number 5 or an array, which are not
// objects at all, must not change the answer. The texts are those of a build for another system
// than macOS.
TEST(Bodies, FixedAnswersWhateverTheArguments) {
    CommandsApp t;
    struct Case {
        const char* command;
        velun::Answer answer;
    } cases[] = {
        {"open_system_preferences",
         std::unexpected(std::string("System Preferences only available on macOS"))},
        {"start_support_screen_recording",
         std::unexpected(
             std::string("Support recording is only available on macOS in this build."))},
        {"stop_support_screen_recording",
         std::unexpected(
             std::string("Support recording is only available on macOS in this build."))},
        {"get_support_screen_recording_status",
         ordered{{"active", false}, {"path", nullptr}, {"fileName", nullptr}}},
    };
    // Four commands with four kinds of arguments each, 16 calls in all.
    for (const auto& c : cases)
        for (const json& args :
             {json::object(), json{{"directoryPath", "/tmp"}}, json(5), json::array()})
            EXPECT_EQ(t.call(c.command, args), c.answer) << c.command << " " << args;
}

// Compares the dumped text, since key order is the point. A plain nlohmann::json sorts its keys
// and would put hasCredentials before ready, and fileName before path.
TEST(Bodies, RecordsKeepTheirKeyOrder) {
    EXPECT_EQ(corvella::support_recording_status().dump(),
              R"({"active":false,"path":null,"fileName":null})");
    EXPECT_EQ(
        corvella::screenshot_json(
            {"/d", "Corvella-screenshot-1.png", "/d/Corvella-screenshot-1.png"})
            .dump(),
        R"({"directory":"/d","fileName":"Corvella-screenshot-1.png","path":"/d/Corvella-screenshot-1.png"})");
    // The getter reads the hint through its lock, so the test has to wrap the value in the same
    // way the app does.
    velun::Locked<corvella::StartupHintState> hint({true, true});
    EXPECT_EQ(corvella::get_startup_hint(hint).dump(), R"({"ready":true,"hasCredentials":true})");
}

// USER wins whenever it is set and is valid UTF-8; USERNAME is looked at only after that.
TEST(Bodies, UserNameFromUserThenUsername) {
    // An empty USER still counts as set and gives "" rather than "bob". Values are not trimmed, so
    // "  bob " comes back with its spaces. With neither variable the command fails.
    struct Case {
        std::map<std::string, std::string> env;
        velun::Answer answer;
    } cases[] = {
        {{{"USER", "ada"}, {"USERNAME", "bob"}}, json("ada")},
        {{{"USER", ""}, {"USERNAME", "bob"}}, json("")},
        {{{"USERNAME", "  bob "}}, json("  bob ")},
        {{{"USER", "\xed\xa0\x80"}, {"USERNAME", "bob"}},
         json("bob")}, // an unpaired surrogate in USER
        {{}, std::unexpected(std::string("Could not get username"))},
    };
    for (const auto& c : cases) {
        // A new app for each case, because the environment is fixed when the app is built. The
        // argument 5 shows that the command ignores what it is passed.
        CommandsApp t(c.env, /*home=*/false);
        EXPECT_EQ(t.call("get_username", json(5)), c.answer);
    }
}

// Asking before the state is managed is an error the page can read, not a crash.
TEST(Bodies, StartupHintNeedsItsState) {
    CommandsApp t;
    EXPECT_EQ(t.call("get_startup_hint"), velun::Answer(std::unexpected(std::string(
                                              "state not managed for the field `hintState` on "
                                              "command `get_startup_hint`. You must call "
                                              "`.manage()` before using this command"))));
    // The same app is used again: the state is looked up on each call, so managing it after a
    // failed call is enough. The default hint is false for both fields.
    t.handle().manage(corvella::StartupHintState{});
    EXPECT_EQ(t.call("get_startup_hint"),
              velun::Answer(ordered{{"ready", false}, {"hasCredentials", false}}));
}

// The same order check as for the bare records, but through the whole dispatch, where a conversion
// to a sorting JSON type on the way would show.
TEST(Bodies, RecordAnswersReachThePageInTheirKeyOrder) {
    CommandsApp t;
    t.handle().manage(corvella::StartupHintState{true, true});
    struct Case {
        const char* command;
        const char* text;
    } cases[] = {
        {"get_startup_hint", R"({"ready":true,"hasCredentials":true})"},
        {"get_support_screen_recording_status", R"({"active":false,"path":null,"fileName":null})"},
    };
    for (const auto& c : cases) {
        auto answer = t.call(c.command);
        // The dump below dereferences the answer, which is only allowed when it holds a value.
        ASSERT_TRUE(answer) << c.command;
        EXPECT_EQ(answer->dump(), c.text);
    }
}

// First every hook is left empty, then four are filled in, so both sides of each lookup are seen:
// the fixed "not available" text, and a body's own result passed on.
TEST(Bodies, HooksAnswerThroughTheDispatcherAndMissingOnesSaySo) {
    CommandsApp t;
    // The arguments are valid on purpose. Decoding comes before the check for a body, so
    // open_external_url without a url would give the missing-key error instead of this one.
    const std::pair<const char*, json> unavailable[] = {
        {"restart_app", json::object()},
        {"start_sidecar", json::object()},
        {"shutdown_sidecar", json::object()},
        {"is_sidecar_running", json::object()},
        {"toggle_fullscreen", json::object()},
        {"open_external_url", {{"url", "https://a"}}},
        {"sync_desktop_app_menu", {{"state", json::object()}}},
        {"capture_window_screenshot", json::object()},
    };
    for (const auto& [name, args] : unavailable)
        EXPECT_EQ(t.call(name, args), velun::Answer(std::unexpected(
                                          std::string(name) + " is not available in this build")));

    std::vector<std::string> windows;
    corvella::CommandBodies bodies;
    bodies.restart_app = [](const velun::AppHandle&) -> std::expected<std::string, std::string> {
        return "Restart requested";
    };
    // A body's error text must reach the page as it is, with nothing put in front of it.
    bodies.shutdown_sidecar =
        [](const velun::AppHandle&) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("No active sidecar process to shutdown."));
    };
    bodies.is_sidecar_running = [](const velun::AppHandle&) -> std::expected<bool, std::string> {
        return false;
    };
    bodies.toggle_fullscreen =
        [&](const velun::AppHandle&,
            const velun::CallContext& w) -> std::expected<void, std::string> {
        windows.push_back(w.window_label);
        return {};
    };
    EXPECT_EQ(t.call("restart_app", json::object(), bodies),
              velun::Answer(json("Restart requested")));
    EXPECT_EQ(
        t.call("shutdown_sidecar", json::object(), bodies),
        velun::Answer(std::unexpected(std::string("No active sidecar process to shutdown."))));
    EXPECT_EQ(t.call("is_sidecar_running", json::object(), bodies), velun::Answer(json(false)));

    // Built by hand because the window label has to be set; it is what the body receives in its
    // context.
    velun::Invocation call;
    call.name = "toggle_fullscreen";
    call.context.window_label = "main";
    // std::get throws if the command was deferred or not handled, so this also checks that the
    // answer came at once. A body with no value to return answers null.
    EXPECT_EQ(std::get<velun::Answer>(corvella::dispatch_command(t.handle(), call, bodies)),
              velun::Answer(json(nullptr)));
    EXPECT_THAT(windows, testing::ElementsAre("main"));
}

// invoke_handler takes no bodies, so they have to be installed beforehand with set_command_bodies.
TEST(Bodies, InstalledBodiesServeInvokeHandler) {
    CommandsApp t;
    corvella::CommandBodies bodies;
    bodies.is_sidecar_running = [](const velun::AppHandle&) -> std::expected<bool, std::string> {
        return true;
    };
    corvella::set_command_bodies(bodies);
    velun::Invocation call;
    call.name = "is_sidecar_running";
    auto answer = std::get<velun::Answer>(corvella::invoke_handler(t.handle(), call));
    // The installed bodies are not tied to this app and would stay for later tests, so they are
    // taken out again before the answer is checked.
    corvella::set_command_bodies({});
    EXPECT_EQ(answer, velun::Answer(json(true)));
}

// Shows that the command does not answer until the body calls its callback. The body only stores
// it; the test calls it once the dispatcher has already returned.
TEST(Bodies, ScreenshotAnswersWhenTheCaptureEnds) {
    CommandsApp t;
    corvella::ScreenshotDone later;
    corvella::CommandBodies bodies;
    bodies.capture_window_screenshot = [&](const velun::AppHandle&, const velun::CallContext&,
                                           std::optional<std::string>,
                                           corvella::ScreenshotDone done) { later = done; };
    PendingCall pending;
    auto call = pending.call("capture_window_screenshot");
    // Stops here if the call was not deferred. Going on would call a callback that may never have
    // been stored, or wait for an answer that does not come.
    ASSERT_TRUE(std::holds_alternative<velun::Deferred>(
        corvella::dispatch_command(t.handle(), call, bodies)));
    // Fulfils the promise inside the PendingCall, which makes the get() below return.
    later(corvella::ScreenshotResult{"/d", "f.png", "/d/f.png"});
    EXPECT_EQ(
        pending.answer.get(),
        velun::Answer(json{{"directory", "/d"}, {"fileName", "f.png"}, {"path", "/d/f.png"}}));
}

// The answer is not remembered from the first call: three calls must give three answers and three
// log lines. The text passed as arguments is not an object and is ignored.
TEST(Bodies, DialogPermissionsAnswerFromTheRuntimeEveryTime) {
    CommandsApp t;
    // Paired with GetCapturedStdout below. Capture starts before the first call, so that every
    // line is caught.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        PendingCall pending;
        auto call = pending.call("request_dialog_permissions", json("not an object"));
        ASSERT_TRUE(
            std::holds_alternative<velun::Deferred>(corvella::invoke_handler(t.handle(), call)));
        EXPECT_EQ(pending.answer.get(), velun::Answer(json("Permissions requested")));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[velun] Requesting dialog permissions\n[velun] Requesting dialog permissions\n"
              "[velun] Requesting dialog permissions\n");
}

// One app serves all the cases and its list of announcements keeps growing, so each case looks
// only at what it added.
TEST(Announcements, ReachTheScreenReaderBoundedAndNeverBlank) {
    CommandsApp t;
    // 1,500 two-byte characters: cut after 1,000 characters, not 1,000 bytes.
    std::string long_text;
    for (int i = 0; i < 1500; ++i)
        long_text += "\u00e9";
    // Exactly at the limit, so it passes whole. With one "b" more, the last character is dropped
    // and the same text is heard.
    const std::string limit_text(corvella::announcement_limit, 'a');
    // A politeness that is left out or null means polite. Text that is empty or only white space
    // is not announced, whatever the politeness. The long text has two bytes to a character, so
    // the part that is heard is twice the limit in bytes.
    struct Case {
        json args;
        std::optional<std::string> heard; // nothing: no notification at all
        velun::Politeness politeness = velun::Politeness::Polite;
    } cases[] = {
        {{{"text", "Archived 1 message."}, {"politeness", "polite"}}, "Archived 1 message."},
        {{{"text", "Session restore failed: offline"}, {"politeness", "assertive"}},
         "Session restore failed: offline",
         velun::Politeness::Assertive},
        {{{"text", "Mailbox updated"}}, "Mailbox updated"},
        {{{"text", "Mailbox updated"}, {"politeness", nullptr}}, "Mailbox updated"},
        {{{"text", ""}, {"politeness", "assertive"}}, std::nullopt},
        {{{"text", " \n\t "}}, std::nullopt},
        {{{"text", long_text}}, long_text.substr(0, 2 * corvella::announcement_limit)},
        {{{"text", limit_text}}, limit_text},
        {{{"text", limit_text + "b"}}, limit_text},
    };
    for (const auto& c : cases) {
        auto before = t.backend->announcements().size();
        // Even text that is not spoken answers with success, so the page cannot tell from the
        // answer that nothing was heard.
        EXPECT_EQ(t.call("announce_native", c.args), velun::Answer(json(nullptr))) << c.args;
        auto heard = t.backend->announcements();
        if (!c.heard) {
            EXPECT_EQ(heard.size(), before) << c.args;
            continue;
        }
        // Guards the back() calls below, which would otherwise look at an earlier case's
        // announcement or at an empty list.
        ASSERT_EQ(heard.size(), before + 1) << c.args;
        // Not EXPECT_EQ, which would print both texts in full. On failure this shows the size and
        // the first 40 bytes.
        EXPECT_TRUE(heard.back().text == *c.heard)
            << c.args.dump().substr(0, 80) << ": heard " << heard.back().text.size() << " bytes, "
            << heard.back().text.substr(0, 40);
        EXPECT_EQ(heard.back().politeness, c.politeness) << c.args;
    }
}

TEST(CaretBrowsing, SwitchedInTheCallersWindow) {
    CommandsApp t;
    EXPECT_EQ(t.call("set_caret_browsing", {{"enabled", true}}), velun::Answer(json(nullptr)));
    EXPECT_EQ(t.call("set_caret_browsing", {{"enabled", false}, {"other", 1}}),
              velun::Answer(json(nullptr)));
    auto changes = t.backend->caret_browsing_changes();
    // Has to end the test on failure, because the next lines index both entries.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_TRUE(changes[0].enabled);
    EXPECT_FALSE(changes[1].enabled);

    // A call from a window that has gone fails with the backend's text.
    velun::Invocation call;
    call.name = "set_caret_browsing";
    call.args = {{"enabled", true}};
    call.context.window_label = "gone";
    auto result = corvella::dispatch_command(t.handle(), call, {});
    // get_if gives null for another kind of result, so a wrong outcome fails the assertion below
    // instead of throwing.
    auto* answer = std::get_if<velun::Answer>(&result);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(*answer, velun::Answer(std::unexpected(velun::Backend::no_window_text("gone"))));
    // Still the two changes from before: the failed call must not have recorded a third.
    EXPECT_EQ(t.backend->caret_browsing_changes().size(), 2u);
}
