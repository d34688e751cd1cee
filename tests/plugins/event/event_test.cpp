#include "velun/plugins/event/event_plugin.hpp"

#include "plugins/plugin_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using plugintest::Harness;
using plugintest::json;
using plugintest::plugin_call;
using testing::HasSubstr;

TEST(EventNames, OnlyTheAllowedCharactersPass) {
    for (const char* good : {"mail:new", "sidecar-ready", "menu/tools", "a_b", "Z9"})
        EXPECT_TRUE(velun::event::check_event_name(good)) << good;
    for (const char* bad :
         {"", "a b", "menu.item", "x;alert(1)", "quote\"d", "caf\xc3\xa9", "a\nb"}) {
        auto r = velun::event::check_event_name(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_THAT(r.error(), testing::AnyOf(HasSubstr("only letters, digits"),
                                              HasSubstr("must not be empty")));
    }
}

TEST(EventPlugin, ListenAndUnlistenCheckTheirArgumentsAndAnswerNull) {
    Harness h;
    h.add(std::make_unique<velun::event::EventPlugin>());
    auto answers = h.run({
        plugin_call("event|listen", {{"event", "mail:new"}}),
        plugin_call("event|unlisten", {{"event", "mail:new"}, {"eventId", 3}}),
        plugin_call("event|listen", {{"event", "bad name"}}),
        plugin_call("event|listen", json::object()),
        plugin_call("event|unlisten", {{"event", "mail:new"}}),
        plugin_call("event|unlisten", {{"event", "mail:new"}, {"eventId", "3"}}),
    });
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_EQ(answers[0].value(), json());
    EXPECT_EQ(answers[1].value(), json());
    EXPECT_THAT(answers[2].error(), HasSubstr("invalid event name \"bad name\""));
    EXPECT_THAT(answers[3].error(), HasSubstr("missing required key event"));
    EXPECT_THAT(answers[4].error(), HasSubstr("missing required key eventId"));
    EXPECT_THAT(answers[5].error(), HasSubstr("invalid args `eventId`"));
}

TEST(EventPlugin, EmitSendsThePayloadToEveryWindowAndRefusesBadCallsWithoutSending) {
    Harness h;
    h.add(std::make_unique<velun::event::EventPlugin>());
    json payload = {{"count", 2}, {"text", "</script>\"x\""}};
    auto answers = h.run({
        plugin_call("event|emit", {{"event", "mail:new"}, {"payload", payload}}),
        plugin_call("event|emit_to", {{"target", "main"}, {"event", "ping"}}),
        plugin_call("event|emit", {{"event", "x');alert(1);('"}, {"payload", 1}}),
        plugin_call("event|emit_to", {{"target", "settings"}, {"event", "ping"}}),
        plugin_call("event|emit_to", {{"event", "ping"}}),
    });
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_TRUE(answers[0]);
    EXPECT_TRUE(answers[1]);
    EXPECT_THAT(answers[2].error(), HasSubstr("invalid event name"));
    EXPECT_EQ(answers[3].error(), "there is no window labelled settings");
    EXPECT_THAT(answers[4].error(), HasSubstr("missing required key target"));

    auto evals = h.backend->evals();
    ASSERT_EQ(evals.size(), 2u);
    std::string expected_payload = json(payload.dump()).dump();
    EXPECT_THAT(evals[0].script, HasSubstr("(\"mail:new\"," + expected_payload + ")"));
    EXPECT_THAT(evals[1].script, HasSubstr("(\"ping\",\"null\")"));
}

} // namespace
