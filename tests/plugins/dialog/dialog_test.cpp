#include "velun/plugins/dialog/dialog_plugin.hpp"

#include "plugins/plugin_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using plugintest::Harness;
using plugintest::json;
using plugintest::plugin_call;
using testing::HasSubstr;
using Paths = std::optional<std::vector<std::string>>;
using Mode = velun::FileDialogRequest::Mode;

struct DialogHarness : Harness {
    DialogHarness() { add(std::make_unique<velun::dialog::DialogPlugin>(*backend)); }
};

TEST(DialogPlugin, FileDialogsAnswerThePathsTheUserChoseOrNull) {
    DialogHarness h;
    h.backend->script_file_dialog(Paths({"/home/u/Shots"}));
    h.backend->script_file_dialog(Paths({"/home/u/a.eml", "/home/u/b.eml"}));
    h.backend->script_file_dialog(Paths());
    h.backend->script_file_dialog(Paths({"/home/u/Downloads/report.pdf"}));
    h.backend->script_file_dialog(Paths());
    h.backend->script_file_dialog(std::unexpected(std::string("no portal")));
    auto answers = h.run({
        plugin_call("dialog|open", {{"title", "Choose screenshot folder"},
                                    {"directory", true},
                                    {"multiple", false},
                                    {"canCreateDirectories", true},
                                    {"defaultPath", "/home/u/Downloads"}}),
        plugin_call("dialog|open", {{"multiple", true}}),
        plugin_call("dialog|open", json::object()),
        plugin_call("dialog|save",
                    {{"defaultPath", "report.pdf"},
                     {"filters", {{{"name", "Attachment"}, {"extensions", {"pdf"}}}}}}),
        plugin_call("dialog|save", json::object()),
        plugin_call("dialog|open", json::object()),
    });
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_EQ(answers[0].value(), "/home/u/Shots");
    EXPECT_EQ(answers[1].value(), json({"/home/u/a.eml", "/home/u/b.eml"}));
    EXPECT_EQ(answers[2].value(), json());
    EXPECT_EQ(answers[3].value(), "/home/u/Downloads/report.pdf");
    EXPECT_EQ(answers[4].value(), json());
    EXPECT_EQ(answers[5].error(), "no portal");

    auto shown = h.backend->file_dialogs();
    ASSERT_EQ(shown.size(), 6u);
    const auto& folder = shown[0].request;
    EXPECT_EQ(shown[0].label, "main");
    EXPECT_EQ(folder.mode, Mode::Open);
    EXPECT_EQ(folder.title, "Choose screenshot folder");
    EXPECT_TRUE(folder.directory);
    EXPECT_FALSE(folder.multiple);
    EXPECT_TRUE(folder.can_create_directories);
    EXPECT_EQ(folder.default_path, "/home/u/Downloads");
    const auto& save = shown[3].request;
    EXPECT_EQ(save.mode, Mode::Save);
    EXPECT_EQ(save.default_path, "report.pdf");
    ASSERT_EQ(save.filters.size(), 1u);
    EXPECT_EQ(save.filters[0].name, "Attachment");
    EXPECT_EQ(save.filters[0].extensions, std::vector<std::string>{"pdf"});
    EXPECT_TRUE(save.can_create_directories);
    EXPECT_FALSE(shown[2].request.can_create_directories);
}

TEST(DialogPlugin, BadOptionsAreRefusedBeforeAnyDialogOpens) {
    DialogHarness h;
    auto answers = h.run({
        plugin_call("dialog|open", {{"directory", "yes"}}),
        plugin_call("dialog|open", {{"title", 3}}),
        plugin_call("dialog|save", {{"filters", {{{"name", "Any"}}}}}),
        plugin_call("dialog|save", {{"filters", {{{"name", "Bad"}, {"extensions", {"../x"}}}}}}),
        plugin_call("dialog|save", {{"filters", "pdf"}}),
        plugin_call("dialog|save", {{"defaultPath", std::string("a\0b", 3)}}),
        plugin_call("dialog|message", {{"title", "Hi"}}),
        plugin_call("dialog|message", {{"message", "Saved"}, {"kind", "question"}}),
    });
    ASSERT_EQ(answers.size(), 8u);
    EXPECT_THAT(answers[0].error(), HasSubstr("invalid args `directory` for command `open`"));
    EXPECT_THAT(answers[1].error(), HasSubstr("invalid args `title` for command `open`"));
    EXPECT_THAT(answers[2].error(), HasSubstr("a filter needs a list of extensions"));
    EXPECT_THAT(answers[3].error(), HasSubstr("invalid extension \"../x\""));
    EXPECT_THAT(answers[4].error(), HasSubstr("expected a sequence of filters"));
    EXPECT_THAT(answers[5].error(), HasSubstr("NUL"));
    EXPECT_THAT(answers[6].error(), HasSubstr("missing required key message"));
    EXPECT_THAT(answers[7].error(), HasSubstr("unknown kind \"question\""));
    EXPECT_TRUE(h.backend->file_dialogs().empty());
    EXPECT_TRUE(h.backend->message_dialogs().empty());
}

TEST(DialogPlugin, MessageShowsItsTextModalToTheCallerAndAnswersTrue) {
    DialogHarness h;
    auto answers = h.run({
        plugin_call("dialog|message", {{"message", "Could not save."},
                                       {"title", "Corvella"},
                                       {"kind", "error"},
                                       {"okLabel", "Close"}}),
        plugin_call("dialog|message", {{"message", "Done."}}),
    });
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].value(), true);
    EXPECT_EQ(answers[1].value(), true);
    auto shown = h.backend->message_dialogs();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].label, "main");
    EXPECT_EQ(shown[0].request.message, "Could not save.");
    EXPECT_EQ(shown[0].request.kind, velun::MessageKind::Error);
    EXPECT_EQ(shown[0].request.ok_label, "Close");
    EXPECT_EQ(shown[1].request.kind, velun::MessageKind::Info);
    EXPECT_EQ(shown[1].request.title, "");
}

} // namespace
