/*
 * Checks that the background colour and dark flag a page reports survive to the next start. The
 * remember_window_look command validates and stores them, stored_window_look reads them back or
 * gives nothing, and window_look_at_start puts a dark default in place of nothing. The tests share
 * no state, as each makes its own app and folder.
 */
#include "commands/window_look.hpp"
#include "commands_app.hpp"

#include <fstream>

using commands_test::CommandsApp;

namespace {

// Has to be the very path stored_window_look reads, because a missing file gives the same answers
// as a broken one.
std::filesystem::path look_file(const CommandsApp& a) {
    return a.tmp / "config/com.corvella.desktop" / corvella::window_look_file_name;
}

} // namespace

TEST(WindowLook, TheLookThePageTellsIsTheLookTheNextStartOpensIn) {
    CommandsApp a;
    EXPECT_FALSE(corvella::stored_window_look(a.handle().path()));
    auto answer = a.call("remember_window_look", {{"background", "#0B0F14"}, {"dark", true}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    auto look = corvella::stored_window_look(a.handle().path());
    ASSERT_TRUE(look);
    // The colour is stored in lower case: "#0B0F14" went in and "#0b0f14" comes back.
    EXPECT_EQ(look->background, "#0b0f14");
    EXPECT_TRUE(look->dark);
    ASSERT_TRUE(a.call("remember_window_look", {{"background", "#f7f4ef"}, {"dark", false}}));
    look = corvella::stored_window_look(a.handle().path());
    ASSERT_TRUE(look);
    EXPECT_EQ(look->background, "#f7f4ef");
    EXPECT_FALSE(look->dark);
}

TEST(WindowLook, WhatIsNotALookIsRefusedAndKeepsTheStoredOne) {
    CommandsApp a;
    ASSERT_TRUE(a.call("remember_window_look", {{"background", "#000000"}, {"dark", true}}));
    // The colour must match from end to end: the fourth case begins with a valid "#000000" and is
    // still refused for what follows. A wrong "dark" or an array in place of an object is also
    // reported under `background`, so one prefix fits all the cases.
    for (const nlohmann::json& args : {nlohmann::json::object(),
                                       nlohmann::json{{"background", "black"}, {"dark", true}},
                                       nlohmann::json{{"background", "#00000g"}, {"dark", true}},
                                       nlohmann::json{{"background", "#000000');alert(1);//"}, {"dark", true}},
                                       nlohmann::json{{"background", "#000000"}, {"dark", "yes"}},
                                       nlohmann::json::array()}) {
        auto answer = a.call("remember_window_look", args);
        ASSERT_FALSE(answer) << args.dump();
        EXPECT_TRUE(answer.error().starts_with("invalid args `background` for command `remember_window_look`"))
            << answer.error();
    }
    auto look = corvella::stored_window_look(a.handle().path());
    ASSERT_TRUE(look);
    EXPECT_EQ(look->background, "#000000");
}

TEST(WindowLook, NoLookOrAFileThatIsNotALookOpensInTheFirstStartsDarkLook) {
    CommandsApp a;
    // Reads the file anew on each call, so each check sees what was written last.
    auto at_start = [&] { return corvella::window_look_at_start(a.handle().path()); };
    EXPECT_EQ(at_start().background, "#0b0f14");
    EXPECT_TRUE(at_start().dark);
    // An ofstream does not create folders, so without this the writes below would fail silently.
    std::filesystem::create_directories(look_file(a).parent_path());
    // In turn: empty, cut off, a three-digit colour, no dark flag, and an array. None may yield
    // half a look, such as the file's white with the default's dark.
    for (const char* text : {"", "{", "{\"background\":\"#fff\",\"dark\":false}",
                             "{\"background\":\"#ffffff\"}", "[\"#ffffff\",false]"}) {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the next line reads it.
        std::ofstream(look_file(a), std::ios::trunc) << text;
        EXPECT_FALSE(corvella::stored_window_look(a.handle().path())) << text;
        EXPECT_EQ(at_start().background, "#0b0f14") << text;
    }
    // Storing a good look works over the broken file left by the loop and replaces it.
    ASSERT_TRUE(a.call("remember_window_look", {{"background", "#f5f8fc"}, {"dark", false}}));
    EXPECT_EQ(at_start().background, "#f5f8fc");
    EXPECT_FALSE(at_start().dark);
}
