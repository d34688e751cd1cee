/*
 * Checks how a JSON value becomes the menu state record. The reader accepts an object keyed by
 * field name or an array of 19 elements in field order, and both forms must give equal records.
 * Failures come back as exact message texts, so the tests also fix which problem is named when a
 * value has several. Small helpers derive the inputs from one complete value by removing,
 * replacing or adding parts.
 */
#include "menu/menu_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvella::menu {
namespace {

using nlohmann::json;

// Every field set to a value that differs from its default.
json full_object() {
    json o = json::object();
    // Even positions get true and odd ones false, so neighbouring booleans differ and a shift by
    // one place shows. Positions 16 and 18 hold text and are overwritten below.
    for (std::size_t i = 0; i < desktop_menu_state_field_count; ++i)
        o[std::string(desktop_menu_state_key(i))] = i % 2 == 0;
    o["appearanceMode"] = "warm";
    // The blanks at the ends and around the plus signs must survive reading; they are removed only
    // when the menu is synced.
    o["windowScreenshotShortcut"] = " Alt + Shift + S ";
    return o;
}

json full_array() {
    json a = json::array();
    // Takes the values from the object by key, so position i of the array and key i describe the
    // same field.
    for (std::size_t i = 0; i < desktop_menu_state_field_count; ++i)
        a.push_back(full_object()[std::string(desktop_menu_state_key(i))]);
    return a;
}

// Works on a copy, as the two helpers below do, so the caller's value stays as it was.
json without(json o, std::initializer_list<const char*> keys) {
    for (auto k : keys)
        o.erase(k);
    return o;
}

json with(json o, const char* key, json value) {
    o[key] = std::move(value);
    return o;
}

json array_with(json a, std::size_t i, json value) {
    a[i] = std::move(value);
    return a;
}

TEST(DesktopMenuState, ObjectAndArrayFormsGiveTheSameRecord) {
    auto from_object = read_desktop_menu_state(full_object());
    auto from_array = read_desktop_menu_state(full_array());
    ASSERT_TRUE(from_object) << from_object.error();
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_object, *from_array);
    EXPECT_TRUE(from_object->vel_mora);
    EXPECT_FALSE(from_object->screen_reader_mode);
    EXPECT_FALSE(from_object->large_inbox_checkboxes); // position 15
    EXPECT_EQ(from_object->appearance_mode, "warm");
    EXPECT_FALSE(from_object->window_screenshot_shortcut_enabled);           // position 17
    EXPECT_EQ(from_object->window_screenshot_shortcut, " Alt + Shift + S "); // unchanged
}

TEST(DesktopMenuState, UnknownAndNearMissKeysArePassedOver) {
    json o = full_object();
    o["extra"] = json::array({1, 2});
    o["nested"] = json::object({{"velMora", 3}});
    o["nothing"] = nullptr;
    auto read = read_desktop_menu_state(o);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, *read_desktop_menu_state(full_object()));

    // A key that differs by case or a blank names no field.
    json near = without(full_object(), {"velMora"});
    near["VelMora"] = true;
    near["velMora "] = true;
    // Both near misses are passed over like other unknown keys, which leaves velMora missing.
    EXPECT_EQ(read_desktop_menu_state(near).error(), "missing field `velMora`");
}

TEST(DesktopMenuState, RepeatedKeyKeepsTheLastOccurrence) {
    std::string text = full_object().dump();
    // Drops the closing brace so that more members can be appended; each suffix brings its own
    // brace. appearanceMode then occurs three times, as warm, dark and light, and the JSON parser
    // keeps the last.
    text.pop_back();
    auto read = read_desktop_menu_state(
        json::parse(text + R"(,"appearanceMode":"dark","appearanceMode":"light"})"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->appearance_mode, "light");
    // A wrong type in the earlier occurrence is overwritten, not reported.
    auto typed = read_desktop_menu_state(json::parse(text + R"(,"velMora":3,"velMora":false})"));
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_FALSE(typed->vel_mora);
}

TEST(DesktopMenuState, FailureTexts) {
    struct Case {
        const char* name;
        json value;
        std::string reason;
    };
    // Type errors come before missing fields. Among missing fields the lowest position is named,
    // so screenReaderMode wins over highContrast although it sorts later. Among wrong types in an
    // object the key order decides, because nlohmann keeps object keys sorted: appearanceMode,
    // position 16, is reported ahead of velMora, position 0.
    const Case cases[] = {
        {"null", nullptr, "invalid type: null, expected struct DesktopMenuState"},
        {"bool", true, "invalid type: boolean `true`, expected struct DesktopMenuState"},
        {"int", 5, "invalid type: integer `5`, expected struct DesktopMenuState"},
        {"float", 1.5, "invalid type: floating point `1.5`, expected struct DesktopMenuState"},
        {"string", "a\"b", R"(invalid type: string "a\"b", expected struct DesktopMenuState)"},
        {"empty object", json::object(), "missing field `velMora`"},
        {"last missing", without(full_object(), {"windowScreenshotShortcut"}),
         "missing field `windowScreenshotShortcut`"},
        {"lowest missing named", without(full_object(), {"highContrast", "screenReaderMode"}),
         "missing field `screenReaderMode`"},
        {"bool given 0", with(full_object(), "soundEnabled", 0),
         "invalid type: integer `0`, expected a boolean"},
        {"bool given string", with(full_object(), "soundEnabled", "true"),
         R"(invalid type: string "true", expected a boolean)"},
        {"bool given null", with(full_object(), "velMora", nullptr),
         "invalid type: null, expected a boolean"},
        {"text given null", with(full_object(), "appearanceMode", nullptr),
         "invalid type: null, expected a string"},
        {"text given map", with(full_object(), "windowScreenshotShortcut", json::object()),
         "invalid type: map, expected a string"},
        {"type before missing", with(without(full_object(), {"velMora"}), "highContrast", 1),
         "invalid type: integer `1`, expected a boolean"},
        {"first key in byte order",
         with(with(full_object(), "appearanceMode", nullptr), "velMora", 2),
         "invalid type: null, expected a string"},
        {"empty array", json::array(),
         "invalid length 0, expected struct DesktopMenuState with 19 elements"},
        {"eighteen",
         [] {
             auto a = full_array();
             a.erase(18);
             return a;
         }(),
         "invalid length 18, expected struct DesktopMenuState with 19 elements"},
        {"twenty",
         [] {
             auto a = full_array();
             a.push_back(nullptr);
             return a;
         }(),
         "invalid length 20, expected fewer elements in array"},
        {"short array with bad element",
         [] {
             // With 17 elements and a bad one at position 2, the type is reported and not the
             // length. Position 18 is erased before 17 because in the other order index 18 would
             // be out of range and erase would throw.
             auto a = array_with(full_array(), 2, "x");
             a.erase(18);
             a.erase(17);
             return a;
         }(),
         R"(invalid type: string "x", expected a boolean)"},
        {"array text slot", array_with(full_array(), 16, false),
         "invalid type: boolean `false`, expected a string"},
        {"array sequence element", array_with(full_array(), 0, json::array()),
         "invalid type: sequence, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto read = read_desktop_menu_state(c.value);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), c.reason) << c.name;
    }
}

TEST(DesktopMenuState, TextFieldsAreTakenUnchecked) {
    // The reader judges the type of the text, not the word. A mode such as sepia has its effect
    // only later, when the sync marks no appearance item for it.
    for (const char* mode : {"", "Warm", " dark", "sepia"}) {
        auto read = read_desktop_menu_state(with(full_object(), "appearanceMode", mode));
        ASSERT_TRUE(read) << mode;
        EXPECT_EQ(read->appearance_mode, mode);
    }
}

TEST(DesktopMenuState, FieldLookupIsExact) {
    EXPECT_EQ(desktop_menu_state_field("velMora"), 0u);
    EXPECT_EQ(desktop_menu_state_field("windowScreenshotShortcut"), 18u);
    EXPECT_EQ(desktop_menu_state_field("appearanceMode"), 16u);
    // A failed lookup tests as false, which keeps it apart from position 0, the valid answer for
    // velMora.
    for (const char* key : {"velmora", "velMora ", "", "state"})
        EXPECT_FALSE(desktop_menu_state_field(key)) << key;
}

} // namespace
} // namespace corvella::menu
