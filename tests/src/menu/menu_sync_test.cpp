/*
 * Applies a JSON state to a built menu and checks what the items show afterwards. The state is
 * read first, then the menu is looked up, then items are updated one after another, and the first
 * error ends the work without undoing earlier changes. Several tests put items into a wrong
 * condition beforehand, so that a pass proves the sync wrote the value and did not merely find it
 * there. Test and app share one menu object, so each sees the other's changes.
 */
#include "menu/menu_bar.hpp"
#include "menu/menu_state.hpp"
#include "menu/menu_sync.hpp"
#include "src/menu/test_app.hpp"

#include <gtest/gtest.h>

#include <map>

namespace corvella::menu {
namespace {

using nlohmann::json;
using testing_support::make_app;

// Sixteen check items, one for each boolean field at positions 0 to 15, though not in field order.
const char* const toggle_ids[] = {
    "view.toggle-streamlined-mode",
    "view.toggle-hide-sidebar-labels",
    "view.toggle-large-inbox-checkboxes",
    "accessibility.toggle-vel-mora",
    "accessibility.toggle-screen-reader-mode",
    "accessibility.toggle-read-messages-plain-text",
    "accessibility.toggle-new-compose-plain-text",
    "accessibility.toggle-high-contrast",
    "accessibility.toggle-reduce-motion",
    "accessibility.toggle-readable-font",
    "accessibility.toggle-text-spacing",
    "accessibility.toggle-sound-effects",
    "accessibility.toggle-auto-dark-mode",
    "accessibility.toggle-larger-controls",
    "accessibility.toggle-stronger-borders",
    "accessibility.toggle-reduce-transparency",
};
const char* const appearance_ids[] = {"appearance.set-light", "appearance.set-warm",
                                      "appearance.set-dark"};

// A complete, valid state with everything off. The changes are written last and so override these
// values; they may carry a wrong type on purpose.
json state_object(std::map<std::string, json> changes = {}) {
    json o = json::object();
    for (std::size_t i = 0; i < desktop_menu_state_field_count; ++i)
        o[std::string(desktop_menu_state_key(i))] = false;
    o["appearanceMode"] = "light";
    o["windowScreenshotShortcut"] = "";
    for (auto& [k, v] : changes)
        o[k] = v;
    return o;
}

struct MenuApp {
    testing_support::TestApp t = make_app();
    std::shared_ptr<velun::Menu> menu;
    MenuApp() {
        // value() throws if the build fails, which ends the test before a null menu can be used.
        menu = build_desktop_menu(t.handle()).value();
        EXPECT_TRUE(t.handle().set_menu(menu));
    }
    // find gives null for an unknown id, so only ids that occur in the menu may be passed.
    velun::MenuEntry& item(const char* id) { return *menu->find(id); }
    std::expected<void, std::string> sync(const json& state) {
        return sync_desktop_app_menu(t.handle(), state);
    }
};

TEST(MenuSync, CheckMarksFollowTheStateWhateverTheyShowedBefore) {
    MenuApp m;
    // All toggles start marked, so the sync has to clear fifteen and keep one.
    for (auto id : toggle_ids)
        m.item(id).checked = true;
    ASSERT_TRUE(m.sync(state_object({{"highContrast", true}})));
    for (auto id : toggle_ids)
        EXPECT_EQ(m.item(id).checked, std::string(id) == "accessibility.toggle-high-contrast")
            << id;

    // Each boolean field sets exactly one toggle.
    json state = state_object();
    for (std::size_t f = 0; f < desktop_menu_state_field_count; ++f) {
        if (f >= 16)
            continue; // the appearance text and the shortcut pair
        state[std::string(desktop_menu_state_key(f))] = true;
        ASSERT_TRUE(m.sync(state));
        int on = 0;
        for (auto id : toggle_ids)
            on += m.item(id).checked;
        EXPECT_EQ(on, 1) << desktop_menu_state_key(f);
        // Switched off again so that the next round has a single field set.
        state[std::string(desktop_menu_state_key(f))] = false;
    }
}

TEST(MenuSync, FieldToItemPairs) {
    const std::pair<const char*, const char*> pairs[] = {
        {"alwaysPreferPlainText", "accessibility.toggle-read-messages-plain-text"},
        {"defaultComposePlainText", "accessibility.toggle-new-compose-plain-text"},
        {"soundEnabled", "accessibility.toggle-sound-effects"},
        {"streamlinedMode", "view.toggle-streamlined-mode"},
        {"largeInboxCheckboxes", "view.toggle-large-inbox-checkboxes"},
        {"velMora", "accessibility.toggle-vel-mora"},
        {"reduceTransparency", "accessibility.toggle-reduce-transparency"},
    };
    MenuApp m;
    // The previous test counts marks only; this one ties a field to its item, which matters where
    // the names differ, as with alwaysPreferPlainText and
    // accessibility.toggle-read-messages-plain-text.
    for (auto [field, id] : pairs) {
        ASSERT_TRUE(m.sync(state_object({{field, true}})));
        for (auto other : toggle_ids)
            EXPECT_EQ(m.item(other).checked, std::string(other) == id) << field << " " << other;
    }
}

TEST(MenuSync, AppearanceItemsMatchTheWordExactly) {
    const std::pair<const char*, const char*> cases[] = {
        {"light", "appearance.set-light"},
        {"warm", "appearance.set-warm"},
        {"dark", "appearance.set-dark"},
        {"Warm", nullptr},
        {" warm", nullptr},
        {"warm ", nullptr},
        {"sepia", nullptr},
        {"", nullptr},
    };
    MenuApp m;
    for (auto [mode, checked_id] : cases) {
        for (auto id : appearance_ids) {
            // Each item starts checked and disabled, so both values must be written, also for a
            // word that matches none.
            m.item(id).checked = true;
            m.item(id).enabled = false;
        }
        ASSERT_TRUE(m.sync(state_object({{"appearanceMode", mode}}))) << mode;
        for (auto id : appearance_ids) {
            // With a null checked_id the && stops before the comparison, as a std::string must not
            // be compared with a null pointer; the expected mark is then false for all three.
            EXPECT_EQ(m.item(id).checked, checked_id && std::string(id) == checked_id)
                << "'" << mode << "' " << id;
            EXPECT_TRUE(m.item(id).enabled) << id;
        }
    }
}

TEST(MenuSync, ScreenshotAcceleratorAndLabel) {
    struct Case {
        bool enabled;
        const char* shortcut;
        std::optional<std::string> accelerator;
    };
    // The shortcut loses its outer blanks and those around each plus, so `  Alt + Shift + S \t`
    // becomes `Alt+Shift+S`. If it is switched off, blank or not understood, the item has no
    // accelerator and the sync still succeeds.
    const Case cases[] = {
        {true, "Alt + Shift + S", "Alt+Shift+S"},
        {true, "  Alt + Shift + S \t", "Alt+Shift+S"},
        {true, "Ctrl+Shift+P", "Ctrl+Shift+P"},
        {false, "Alt + Shift + S", std::nullopt},
        {true, "   ", std::nullopt},
        {true, "", std::nullopt},
        {true, "Hyper + Q", std::nullopt}, // the reader does not know it
        {true, "Alt + ", std::nullopt},
    };
    MenuApp m;
    auto& shot = m.item(screenshot_item_id);
    for (const auto& c : cases) {
        // Stale values that must be replaced in each round; a leftover Ctrl+Q would mean that a
        // case without a shortcut did not clear the old one.
        shot.label = "something else";
        shot.accelerator = "Ctrl+Q";
        ASSERT_TRUE(m.sync(state_object({{"windowScreenshotShortcutEnabled", c.enabled},
                                         {"windowScreenshotShortcut", c.shortcut}})))
            << c.shortcut;
        EXPECT_EQ(shot.accelerator, c.accelerator) << "'" << c.shortcut << "'";
        EXPECT_EQ(shot.label, "Take Window Screenshot");
    }
}

TEST(MenuSync, EnablesKnownItemsAndLeavesOthers) {
    MenuApp m;
    const char* named[] = {"file.new-message", "message.delete", "help.open-guide",
                           "view.folder-all-inboxes"};
    // The sync enables only some items. These three must keep the disabled state they are given.
    const char* unnamed[] = {"file.add-inbox", "tools.toggle-support-recording",
                             "help.show-keyboard-shortcuts"};
    for (auto id : named)
        m.item(id).enabled = false;
    for (auto id : unnamed)
        m.item(id).enabled = false;
    ASSERT_TRUE(m.sync(state_object()));
    for (auto id : named)
        EXPECT_TRUE(m.item(id).enabled) << id;
    for (auto id : unnamed)
        EXPECT_FALSE(m.item(id).enabled) << id;
}

TEST(MenuSync, RefusesBeforeTouchingTheMenu) {
    MenuApp m;
    m.item("accessibility.toggle-high-contrast").checked = true;
    // The integer fails while the state is being read, so the High Contrast mark stays set
    // although this state asks for false.
    auto bad = m.sync(state_object({{"velMora", 1}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "invalid args `state` for command `sync_desktop_app_menu`: invalid type: "
              "integer `1`, expected a boolean");
    EXPECT_TRUE(m.item("accessibility.toggle-high-contrast").checked);

    // No set_menu call here, so a valid state gets as far as the menu lookup and fails there.
    auto no_menu = make_app();
    auto r = sync_desktop_app_menu(no_menu.handle(), state_object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "App menu is not available.");
    // A malformed state is refused first, even without a menu.
    EXPECT_EQ(sync_desktop_app_menu(no_menu.handle(), json::array()).error(),
              "invalid args `state` for command `sync_desktop_app_menu`: invalid length 0, "
              "expected struct DesktopMenuState with 19 elements");
}

TEST(MenuSync, AFailingItemStopsTheSyncAndKeepsEarlierChanges) {
    MenuApp m;
    for (auto id : toggle_ids)
        m.item(id).checked = false;
    auto state = read_desktop_menu_state(state_object({{"velMora", true}, {"highContrast", true}}));
    ASSERT_TRUE(state);
    std::vector<std::string> refreshed;
    // Calls sync_menu directly to supply a refresh callback that logs each item and refuses one.
    // Vel Mora is handled before that item and High Contrast after it, so only the first of the
    // two marks changes.
    auto r = sync_menu(*m.menu, *state,
                       [&](const velun::MenuEntry& e) -> std::expected<void, std::string> {
                           refreshed.push_back(e.id);
                           if (e.id == "accessibility.toggle-read-messages-plain-text")
                               return std::unexpected(std::string("toolkit said no"));
                           return {};
                       });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "toolkit said no");
    EXPECT_TRUE(m.item("accessibility.toggle-vel-mora").checked);       // before the failure
    EXPECT_FALSE(m.item("accessibility.toggle-high-contrast").checked); // after it
    // No callback follows the refused one, so the sync ended there.
    EXPECT_EQ(refreshed.back(), "accessibility.toggle-read-messages-plain-text");
    EXPECT_EQ(m.item(screenshot_item_id).label, "Take Window Screenshot"); // untouched step
}

} // namespace
} // namespace corvella::menu
