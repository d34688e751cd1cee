/*
 * Checks the one-time load of the stored "session" entry at startup, which leaves its result in
 * two shared states: the text in SessionStoreCache, and readiness with a credentials flag in
 * StartupHintState. load_startup_hint fills the cache first and marks the hint ready last, so
 * whoever sees ready may rely on the cache. After that get_startup_hint answers from the hint and
 * read_secure_store from the cache. Most tests run the load on their own thread to get a settled
 * result, while the last two use real threads to check the order and the detached start.
 */
#include "commands/secure_store.hpp"
#include "commands/startup_hint.hpp"
#include "commands_app.hpp"
#include "main/shared_state.hpp"

#include <gtest/gtest.h>

#include <thread>

using commands_test::CommandsApp;
using nlohmann::json;

namespace {

const std::string reading_line =
    "[velun][startup-hint] Reading session keychain entry in background...\n";
// The tests compare the whole captured output with these lines, so one extra line on the console,
// such as a token, makes them fail.
std::string done_line(bool has) {
    return std::string("[velun][startup-hint] Credential check complete: has_credentials=") +
           (has ? "true" : "false") + "\n";
}

// Registers both states in their initial form, not ready and not loaded, before any load can run,
// because the load passes over a state that is not registered.
struct HintApp : CommandsApp {
    HintApp() {
        handle().manage(corvella::StartupHintState{});
        handle().manage(corvella::SessionStoreCache{});
    }
    // Returns a snapshot by value, so call it again after a load to see the change.
    corvella::StartupHintState hint() const {
        return handle().state<corvella::StartupHintState>()->get();
    }
    corvella::SessionStoreCache cache() const {
        return handle().state<corvella::SessionStoreCache>()->get();
    }
    // Runs the load on the calling thread, so hint and cache are final when it returns. Google
    // Test allows one stdout capture at a time, so don't call this while another is open.
    std::string load() const {
        testing::internal::CaptureStdout();
        corvella::load_startup_hint(handle());
        return testing::internal::GetCapturedStdout();
    }
};

} // namespace

// One usable token under either "mail" or "account" is enough: in the third case the mail token is
// only a space and U+3000, yet the account's "a" makes it true. Wrong types, an array at the top,
// text after the JSON and keys in another case all count as no credentials, not as an error.
TEST(StartupHint, HasCredentialsOnlyWithANonBlankToken) {
    struct Case {
        std::string text;
        bool has;
    } cases[] = {
        {R"({"mail":{"token":"t"}})", true},
        {R"({"account":{"token":" a "}})", true},
        {R"({"mail":{"token":" \u3000"},"account":{"token":"a"}})", true},
        {"{\"mail\":{\"token\":\"\xe3\x80\x80\\t\"}}", false}, // U+3000 and a tab only
        {R"({"mail":{"token":""}})", false},
        {R"({"mail":{"token":5},"account":{"token":null}})", false},
        {R"({"mail":"token"})", false},
        {R"({"mail":null,"account":[{"token":"a"}]})", false},
        {R"([{"mail":{"token":"t"}}])", false},
        {R"({"mail":{"token":"t"}} trailing)", false},
        {R"({"Mail":{"Token":"t"}})", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(corvella::session_has_credentials(c.text), c.has) << c.text;
}

TEST(StartupHint, LoadsTheSessionOnceThenAnswersReady) {
    HintApp t;
    // Before the load, hasCredentials is false merely because nothing is known yet, so it means
    // something only together with ready.
    EXPECT_EQ(t.call("get_startup_hint"),
              velun::Answer(nlohmann::ordered_json{{"ready", false}, {"hasCredentials", false}}));
    ASSERT_TRUE(
        corvella::write_secure_store(t.handle(), "session", R"({"account":{"token":"abc"}})"));

    EXPECT_EQ(t.load(), reading_line + done_line(true)); // no token text on the console
    EXPECT_EQ(t.call("get_startup_hint"),
              velun::Answer(nlohmann::ordered_json{{"ready", true}, {"hasCredentials", true}}));
    EXPECT_EQ(std::get<std::string>(t.cache().value), R"({"account":{"token":"abc"}})");

    // Deleting the entry changes neither state: the hint still says true and the read still
    // returns the text taken at startup.
    ASSERT_TRUE(t.call("delete_secure_store", {{"namespace", "session"}}));
    EXPECT_EQ(t.call("get_startup_hint"),
              velun::Answer(nlohmann::ordered_json{{"ready", true}, {"hasCredentials", true}}));
    EXPECT_EQ(t.call("read_secure_store", {{"namespace", "session"}}),
              velun::Answer(json(R"({"account":{"token":"abc"}})")));
}

TEST(StartupHint, MissingUnreadableOrInvalidSessions) {
    struct Case {
        std::optional<std::string> file;   // bytes written as they are
        std::optional<std::string> cached; // nullopt: loaded and absent
    } cases[] = {
        {std::nullopt, std::nullopt},
        {std::string("\xff\xfe"), std::nullopt},              // not UTF-8: the read fails, silently
        {std::string("{not json"), std::string("{not json")}, // kept as read
    };
    // Each case needs a fresh app, since a filled cache would answer in place of the next file.
    for (const auto& c : cases) {
        HintApp t;
        if (c.file)
            t.put_file("session", *c.file);
        EXPECT_EQ(t.load(), reading_line + done_line(false));
        EXPECT_TRUE(t.hint().ready);
        EXPECT_FALSE(t.hint().has_credentials);
        auto cache = t.cache();
        if (c.cached) {
            EXPECT_EQ(std::get<std::string>(cache.value), *c.cached);
        } else {
            // SessionAbsent means looked for and not found, which differs from SessionNotLoaded:
            // it is a final answer, and the read below returns null for it without going back to
            // the file.
            EXPECT_TRUE(std::holds_alternative<corvella::SessionAbsent>(cache.value));
        }
        // From now on the answer comes from the cache, whatever the file holds.
        t.put_file("session", "\"new\"");
        // For example, the third case still returns "{not json" and the first two still return
        // null, although the file now holds "new".
        EXPECT_EQ(t.call("read_secure_store", {{"namespace", "session"}}),
                  velun::Answer(c.cached ? json(*c.cached) : json(nullptr)));
    }
}

// A missing state must not stop the load from filling the other one. The output is captured only
// to keep it off the console.
TEST(StartupHint, UnregisteredStatesAreSkipped) {
    CommandsApp only_hint;
    only_hint.handle().manage(corvella::StartupHintState{});
    testing::internal::CaptureStdout();
    corvella::load_startup_hint(only_hint.handle());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(only_hint.handle().state<corvella::StartupHintState>()->get().ready);

    CommandsApp only_cache;
    only_cache.handle().manage(corvella::SessionStoreCache{});
    testing::internal::CaptureStdout();
    corvella::load_startup_hint(only_cache.handle());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::holds_alternative<corvella::SessionAbsent>(
        only_cache.handle().state<corvella::SessionStoreCache>()->get().value));
}

TEST(StartupHint, CacheIsLoadedBeforeTheHintTurnsReady) {
    HintApp t;
    t.put_file("session", R"({"mail":{"token":"t"}})");
    auto hint = t.handle().state<corvella::StartupHintState>();
    auto cache = t.handle().state<corvella::SessionStoreCache>();
    std::thread worker;
    testing::internal::CaptureStdout();
    // The worker starts inside the callback, with the hint's lock already held, so it has no
    // chance to turn ready before the cache is looked at.
    hint->with([&](corvella::StartupHintState& h) {
        worker = std::thread([app = t.handle()] { corvella::load_startup_hint(app); });
        // While this lock is held the thread cannot mark ready, so the cache must come first;
        // the wrong order would block here for good.
        while (std::holds_alternative<corvella::SessionNotLoaded>(cache->get().value))
            std::this_thread::yield();
        EXPECT_FALSE(h.ready);
    });
    // Join only after the callback has returned and released the lock: the worker needs that lock
    // to finish, so joining inside would deadlock.
    worker.join();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(t.hint().ready);
    EXPECT_TRUE(t.hint().has_credentials);
}

TEST(StartupHint, DetachedThreadFinishesOnItsOwn) {
    HintApp t;
    testing::internal::CaptureStdout();
    corvella::start_startup_hint_thread(t.handle());
    // A detached thread cannot be joined, so ready is the only sign that it is done. The cache is
    // filled before that, so it can be checked right after the loop, and with no session stored it
    // must say absent.
    while (!t.hint().ready)
        std::this_thread::yield();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::holds_alternative<corvella::SessionAbsent>(t.cache().value));
}
