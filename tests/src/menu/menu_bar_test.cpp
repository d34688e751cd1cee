/*
 * Builds the desktop menu bar and checks its structure, labels, ids, shortcuts, About data and
 * order of creation. One group of tests takes a finished bar from build_default and walks its tree
 * or renders it to text. The other passes a ScriptedToolkit to build_desktop_menu; it logs
 * creations and can refuse one, which shows the order of work, what stays alive afterwards and how
 * a failure ends the build. Entries are shared pointers, so the log holds weak ones to leave
 * lifetimes undisturbed.
 */
#include "menu/menu_actions.hpp"
#include "menu/menu_bar.hpp"
#include "src/menu/test_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace corvella::menu {
namespace {

using testing_support::corvella_context;
using testing_support::make_app;
using velun::MenuEntry;
using velun::MenuKind;
using velun::PredefinedKind;

// The app is destroyed on return; the shared pointer keeps the bar usable without it. A failed
// build gives null, so callers assert the result before using it.
std::shared_ptr<velun::Menu> build_default(const velun::Context& ctx = corvella_context()) {
    auto t = make_app(ctx);
    auto bar = build_desktop_menu(t.handle());
    // The streamed error() is evaluated only when the check fails, since gtest puts it in the
    // failing branch; on success there is no error to read.
    EXPECT_TRUE(bar.has_value()) << bar.error();
    return bar.value_or(nullptr);
}

// Goes depth first and visits a parent before its children. The bar itself is not an entry and is
// not visited.
void walk(const std::vector<velun::MenuEntryPtr>& entries,
          const std::function<void(const MenuEntry&)>& visit) {
    for (const auto& e : entries) {
        visit(*e);
        walk(e->children, visit);
    }
}

// Only these two kinds carry action ids. Separators, predefined items and submenus have ids that
// must not be taken for actions.
bool is_own_item(const MenuEntry& e) {
    return e.kind == MenuKind::Command || e.kind == MenuKind::Check;
}

// The names serve twice: as lines of the rendered menu and as log entries of ScriptedToolkit. The
// switch has no default label, so compilers that check enum coverage can point out a new kind that
// lacks a name.
const char* predefined_name(PredefinedKind k) {
    switch (k) {
    case PredefinedKind::Undo:
        return "Undo";
    case PredefinedKind::Redo:
        return "Redo";
    case PredefinedKind::Cut:
        return "Cut";
    case PredefinedKind::Copy:
        return "Copy";
    case PredefinedKind::Paste:
        return "Paste";
    case PredefinedKind::SelectAll:
        return "SelectAll";
    case PredefinedKind::Minimize:
        return "Minimize";
    case PredefinedKind::Maximize:
        return "Maximize";
    case PredefinedKind::CloseWindow:
        return "CloseWindow";
    case PredefinedKind::About:
        return "About";
    }
    return "?";
}

// One line per entry; made-up ids are left out, they are checked on their own.
void render(const std::vector<velun::MenuEntryPtr>& entries, int depth, std::string& out) {
    for (const auto& e : entries) {
        // Two blanks per level, so the items of the nested Appearance Mode submenu start after
        // four.
        std::string line(depth * 2, ' ');
        switch (e->kind) {
        case MenuKind::Separator:
            line += "---";
            break;
        case MenuKind::Predefined:
            line += predefined_name(e->predefined);
            if (!e->label.empty())
                line += " | " + e->label;
            break;
        case MenuKind::Submenu:
            line += e->label;
            // Ids that begin with two underscores are fixed and can be compared, as in `Window
            // #__velun_window_menu__`; File prints its title alone.
            if (e->id.starts_with("__"))
                line += " #" + e->id;
            break;
        case MenuKind::Check:
            line += e->checked ? "[x] " : "[ ] ";
            // The mark goes in front and the rest is the same as for a command, as in `[x]
            // appearance.set-light | Light`.
            [[fallthrough]];
        case MenuKind::Command:
            line += e->id + " | " + e->label;
            if (e->accelerator)
                line += " | " + *e->accelerator;
            break;
        }
        // No line of the expected text has this suffix, so the comparison also proves that the
        // whole menu starts enabled.
        if (!e->enabled)
            line += " (disabled)";
        out += line + "\n";
        render(e->children, depth + 1, out);
    }
}

TEST(MenuBar, HoldsTheSevenSubmenusWithTheirEntryCounts) {
    auto bar = build_default();
    ASSERT_TRUE(bar);
    struct Expected {
        const char* title;
        std::size_t entries;
        const char* id; // null: the toolkit's own
    };
    // Separators and nested submenus count as one entry each, and the three items inside
    // Appearance Mode are not added. View, for one, has 5 folders, 3 toggles, 2 tools and 2
    // separators, which makes 12.
    const Expected table[] = {
        {"File", 8, nullptr},
        {"Edit", 7, nullptr},
        {"View", 12, nullptr},
        {"Message", 8, nullptr},
        {"Accessibility", 18, nullptr},
        {"Window", 4, "__velun_window_menu__"},
        {"Help", 4, "__velun_help_menu__"},
    };
    // Must stop the test on a mismatch, because the loop indexes the bar by table position.
    ASSERT_EQ(bar->items.size(), std::size(table));
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto& sub = *bar->items[i];
        SCOPED_TRACE(table[i].title);
        EXPECT_EQ(sub.kind, MenuKind::Submenu);
        EXPECT_EQ(sub.label, table[i].title);
        EXPECT_EQ(sub.children.size(), table[i].entries);
        if (table[i].id) {
            EXPECT_EQ(sub.id, table[i].id);
        } else {
            EXPECT_FALSE(sub.id.starts_with("__velun"));
        }
    }
    const auto& view = bar->items[2]->children;
    EXPECT_TRUE(view[10]->id.starts_with("tools."));
    EXPECT_TRUE(view[11]->id.starts_with("tools."));
    const auto& appearance = *bar->items[4]->children[13];
    EXPECT_EQ(appearance.kind, MenuKind::Submenu);
    EXPECT_EQ(appearance.label, "Appearance Mode");
    EXPECT_EQ(appearance.children.size(), 3u);
}

TEST(MenuBar, EveryEntryHasItsExactLabelAcceleratorKindAndMark) {
    auto bar = build_default();
    ASSERT_TRUE(bar);
    std::string got;
    render(bar->items, 0, got);
    EXPECT_EQ(got, R"(File
  file.new-message | New Message | CmdOrCtrl+N
  file.add-inbox | Add Inbox...
  ---
  file.save-draft | Save Draft | CmdOrCtrl+S
  file.send-message | Send Message | CmdOrCtrl+Enter
  file.close-composer | Close Composer
  ---
  file.refresh | Refresh Mailbox | CmdOrCtrl+R
Edit
  Undo
  Redo
  ---
  Cut
  Copy
  Paste
  SelectAll
View
  view.folder-inbox | Inbox | CmdOrCtrl+1
  view.folder-sent | Sent | CmdOrCtrl+2
  view.folder-drafts | Drafts | CmdOrCtrl+3
  view.folder-starred | Starred | CmdOrCtrl+4
  view.folder-all-inboxes | All Inboxes | CmdOrCtrl+5
  ---
  [ ] view.toggle-streamlined-mode | Streamlined Mode
  [ ] view.toggle-hide-sidebar-labels | Hide Sidebar Labels
  [ ] view.toggle-large-inbox-checkboxes | Large Inbox Checkboxes
  ---
  tools.toggle-support-recording | Start Support Recording
  tools.take-window-screenshot | Take Window Screenshot | Alt+Shift+S
Message
  message.reply | Reply | CmdOrCtrl+Shift+R
  message.reply-all | Reply All | CmdOrCtrl+Alt+Shift+R
  message.forward | Forward | CmdOrCtrl+Shift+F
  ---
  message.toggle-star | Toggle Star
  message.archive | Archive
  message.mark-spam | Mark as Spam
  message.delete | Delete Message
Accessibility
  [ ] accessibility.toggle-vel-mora | Vel Mora | Alt+Shift+V
  [ ] accessibility.toggle-screen-reader-mode | Screen Reader Mode
  ---
  [ ] accessibility.toggle-read-messages-plain-text | Read Messages in Plain Text
  [ ] accessibility.toggle-new-compose-plain-text | New Messages Start in Plain Text
  ---
  [ ] accessibility.toggle-high-contrast | High Contrast
  [ ] accessibility.toggle-reduce-motion | Reduce Motion
  [ ] accessibility.toggle-readable-font | Readable Font
  [ ] accessibility.toggle-text-spacing | Increase Text Spacing
  [ ] accessibility.toggle-sound-effects | Sound Effects
  ---
  [ ] accessibility.toggle-auto-dark-mode | Automatic Dark Mode
  Appearance Mode
    [x] appearance.set-light | Light
    [ ] appearance.set-warm | Warm
    [ ] appearance.set-dark | Dark
  ---
  [ ] accessibility.toggle-larger-controls | Larger Controls
  [ ] accessibility.toggle-stronger-borders | Stronger Borders
  [ ] accessibility.toggle-reduce-transparency | Reduce Transparency
Window #__velun_window_menu__
  Minimize
  Maximize
  ---
  CloseWindow
Help #__velun_help_menu__
  help.show-keyboard-shortcuts | Keyboard Shortcuts | CmdOrCtrl+/
  help.open-guide | Corvella Guide
  ---
  About
)");
}

TEST(MenuBar, OwnIdsOccurOnceAndWithTheApplicationItemsAreTheActionList) {
    auto bar = build_default();
    ASSERT_TRUE(bar);
    std::map<std::string, int> seen;
    walk(bar->items, [&](const MenuEntry& e) {
        if (is_own_item(e))
            ++seen[e.id];
    });
    // 6 in File, 10 in View, 7 in Message, 16 in Accessibility with the three appearance items,
    // and 2 in Help. Edit and Window hold predefined items and separators only.
    EXPECT_EQ(seen.size(), 41u);
    for (const auto& [id, n] : seen)
        EXPECT_EQ(n, 1) << id;

    const auto actions = desktop_menu_action_ids();
    std::set<std::string> listed(actions.begin(), actions.end());
    EXPECT_EQ(listed.size(), 45u);
    std::set<std::string> expected;
    for (const auto& [id, n] : seen)
        expected.insert(id);
    // These four are in the action list but not in the bar, so find gives null for them; with them
    // 41 becomes 45.
    for (const char* app : {"app.open-settings", "app.open-accessibility-settings",
                            "app.open-appearance-settings", "app.check-for-updates"}) {
        EXPECT_EQ(bar->find(app), nullptr) << app;
        expected.insert(app);
    }
    EXPECT_EQ(listed, expected);
}

TEST(MenuBar, NoEntryCarriesTheSettingsShortcut) {
    auto bar = build_default();
    ASSERT_TRUE(bar);
    walk(bar->items,
         [](const MenuEntry& e) { EXPECT_NE(e.accelerator.value_or(""), "CmdOrCtrl+,") << e.id; });
}

TEST(MenuBar, OnlyTheLightAppearanceIsCheckedAtStart) {
    auto bar = build_default();
    ASSERT_TRUE(bar);
    auto light = bar->find("appearance.set-light");
    auto dark = bar->find("appearance.set-dark");
    ASSERT_TRUE(light && dark);
    EXPECT_EQ(light->kind, MenuKind::Check);
    EXPECT_TRUE(light->checked);
    EXPECT_EQ(dark->kind, MenuKind::Check);
    EXPECT_FALSE(dark->checked);
    walk(bar->items, [](const MenuEntry& e) {
        if (e.id != "appearance.set-light") {
            EXPECT_FALSE(e.checked) << e.id;
        }
    });
}

// Choosing an entry reports its id whatever its kind, so a made-up id that began like `file.`
// would be sent out as an action.
TEST(MenuBar, MadeUpIdsNeverBeginWithAnActionGroup) {
    auto bar = build_default();
    ASSERT_TRUE(bar);
    EXPECT_FALSE(is_app_menu_action(bar->id)) << bar->id;
    int made_up = 0;
    walk(bar->items, [&](const MenuEntry& e) {
        // Window and Help drop out here through their fixed ids, which is why six submenus are
        // counted and not eight.
        if (is_own_item(e) || e.id.starts_with("__velun_"))
            return;
        ++made_up;
        EXPECT_FALSE(e.id.empty());
        EXPECT_FALSE(is_app_menu_action(e.id)) << e.id;
    });
    // Six submenus, twelve separators and ten predefined items.
    EXPECT_EQ(made_up, 28);
}

TEST(MenuBar, AboutItemCarriesMetadataFromThePackageAndBundle) {
    struct Case {
        std::optional<std::string> publisher, copyright;
        std::vector<std::string> authors;
        const char* box; // what the about box then shows
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, {}, "Name: Corvella\nVersion: 0.1.3"},
        {"Corvella Labs",
         "Copyright 2025 Corvella Labs",
         {"Corvella Labs"},
         "Name: Corvella\nVersion: 0.1.3\nAuthors: Corvella Labs\n\nCopyright 2025 Corvella Labs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.publisher.value_or("no publisher"));
        auto bar = build_default(corvella_context(c.publisher, c.copyright));
        ASSERT_TRUE(bar);
        const auto& about_item = bar->items.back()->children.back();
        ASSERT_EQ(about_item->kind, MenuKind::Predefined);
        ASSERT_EQ(about_item->predefined, PredefinedKind::About);
        ASSERT_TRUE(about_item->about);
        const auto& m = *about_item->about;
        EXPECT_EQ(m.name, "Corvella");
        EXPECT_EQ(m.version, "0.1.3");
        EXPECT_EQ(m.authors, c.authors);
        EXPECT_EQ(m.copyright, c.copyright);
        for (const auto& empty :
             {m.short_version, m.comments, m.license, m.website, m.website_label, m.credits})
            EXPECT_EQ(empty, std::nullopt);
        auto box = velun::about_box_text(m);
        EXPECT_EQ(box.title, "About Corvella");
        EXPECT_EQ(box.body, c.box);
    }
}

// Records each creation, and can refuse one: by its position or by what it makes.
class ScriptedToolkit : public velun::MenuToolkit {
  public:
    // `entry` is weak so that the log never keeps an entry alive, which the release tests depend
    // on. `address` serves as an identity for lookups and is never dereferenced. A refused
    // creation leaves both empty.
    struct Made {
        std::string what;
        std::weak_ptr<const void> entry;
        const void* address = nullptr;
    };
    std::vector<Made> made;
    std::size_t fail_at = 0; // 1-based; 0: never
    std::string fail_on;     // a `what` to refuse
    std::string failure = "toolkit refused";

    velun::MenuResult command(std::string id, std::string label, bool enabled,
                              std::optional<std::string> acc) override {
        // The qualified call goes straight to the base class; an unqualified one would enter this
        // override again. The id is copied into record because the lambda still needs it.
        return record(id, [&] { return MenuToolkit::command(id, label, enabled, acc); });
    }
    velun::MenuResult check(std::string id, std::string label, bool enabled, bool checked,
                            std::optional<std::string> acc) override {
        return record(id, [&] { return MenuToolkit::check(id, label, enabled, checked, acc); });
    }
    velun::MenuResult separator() override {
        return record("---", [&] { return MenuToolkit::separator(); });
    }
    velun::MenuResult predefined(PredefinedKind k) override {
        return record(predefined_name(k), [&] { return MenuToolkit::predefined(k); });
    }
    velun::MenuResult about(velun::AboutMetadata m) override {
        // Logged in lower case, unlike the name `About` that predefined would give, so the log
        // tells which method the builder called.
        return record("about", [&] { return MenuToolkit::about(m); });
    }
    velun::MenuResult submenu(std::string id, std::string title, bool enabled,
                              std::vector<velun::MenuEntryPtr> entries) override {
        // The prefix keeps titles apart from item names, so `submenu Help` can be refused by name.
        return record("submenu " + title,
                      [&] { return MenuToolkit::submenu(id, title, enabled, entries); });
    }
    std::expected<std::shared_ptr<velun::Menu>, std::string>
    bar(std::vector<velun::MenuEntryPtr> entries) override {
        return record("bar", [&] { return MenuToolkit::bar(entries); });
    }

    std::size_t index_of(std::string_view what) const {
        auto it = std::find_if(made.begin(), made.end(), [&](auto& m) { return m.what == what; });
        return static_cast<std::size_t>(it - made.begin());
    }
    // Gives made.size() for an address that was not logged, which is above every valid index.
    std::size_t index_of(const void* address) const {
        auto it =
            std::find_if(made.begin(), made.end(), [&](auto& m) { return m.address == address; });
        return static_cast<std::size_t>(it - made.begin());
    }

  private:
    // The base class builds some kinds from others; only the outer call counts.
    template <class F> auto record(std::string what, F make) -> decltype(make()) {
        // A nested call runs unlogged and is not refused, so positions count only what the builder
        // asked for.
        if (depth_ > 0)
            return make();
        // made.size() + 1 is the position this creation would take: with four logged, a fail_at of
        // 5 refuses the next. The refusal is logged too, so made.back() names it.
        if (made.size() + 1 == fail_at || what == fail_on) {
            made.push_back({what, {}, nullptr});
            return std::unexpected(failure);
        }
        // Raised only around the base call, so that virtual calls made from there are recognised
        // as nested.
        ++depth_;
        auto result = make();
        --depth_;
        Made m{what, {}, nullptr};
        if (result) {
            m.entry = *result;
            m.address = result->get();
        }
        made.push_back(std::move(m));
        return result;
    }
    int depth_ = 0;
};

TEST(MenuBar, CreatesEntriesInTheOrderOfTheAlgorithm) {
    auto t = make_app();
    ScriptedToolkit toolkit;
    auto bar = build_desktop_menu(t.handle(), toolkit);
    ASSERT_TRUE(bar) << bar.error();

    // Own items first, application items leading, in the order of the action list,
    // with only the Appearance Mode submenu between Accessibility and Help items.
    const auto actions = desktop_menu_action_ids();
    std::vector<std::string> own_order;
    // 45 actions and the Appearance Mode submenu, so the first 46 creations.
    for (std::size_t i = 0; i < actions.size() + 1; ++i)
        own_order.push_back(toolkit.made[i].what);
    std::vector<std::string> expected(actions.begin(), actions.end());
    // The last two actions are the Help items, and the submenu is made just before them, after its
    // own three items.
    expected.insert(expected.end() - 2, "submenu Appearance Mode");
    EXPECT_EQ(own_order, expected);

    std::vector<std::string> rest;
    // What remains are 30 creations: separators, predefined items, the seven submenus of the bar
    // and the bar itself, which comes last.
    for (std::size_t i = actions.size() + 1; i < toolkit.made.size(); ++i)
        rest.push_back(toolkit.made[i].what);
    // clang-format off
    const std::vector<std::string> expected_rest = {
        "Minimize", "Maximize", "---", "CloseWindow", "submenu Window",
        "---", "about", "submenu Help",
        "---", "---", "submenu File",
        "Undo", "Redo", "---", "Cut", "Copy", "Paste", "SelectAll", "submenu Edit",
        "---", "---", "submenu View",
        "---", "submenu Message",
        "---", "---", "---", "---", "submenu Accessibility",
        "bar",
    };
    // clang-format on
    EXPECT_EQ(rest, expected_rest);

    // Each submenu is made after every entry it holds.
    walk((*bar)->items, [&](const MenuEntry& e) {
        for (const auto& child : e.children)
            EXPECT_LT(toolkit.index_of(child.get()), toolkit.index_of(&e)) << e.label;
    });
}

TEST(MenuBar, ApplicationItemsAreReleasedWhenTheBuilderReturns) {
    auto t = make_app();
    ScriptedToolkit toolkit;
    auto bar = build_desktop_menu(t.handle(), toolkit);
    ASSERT_TRUE(bar) << bar.error();
    // The bar is still held here, so whatever it contains must be alive. The `app.` items are
    // created but placed in no submenu, so nothing owns them after the build.
    for (const auto& m : toolkit.made)
        EXPECT_EQ(m.entry.expired(), m.what.starts_with("app.")) << m.what;
}

TEST(MenuBar, RefusedHelpSubmenuIsReturnedUnchanged) {
    auto t = make_app();
    ScriptedToolkit toolkit;
    toolkit.fail_on = "submenu Help";
    toolkit.failure = "menu toolkit: cannot create submenu";
    auto bar = build_desktop_menu(t.handle(), toolkit);
    ASSERT_FALSE(bar);
    EXPECT_EQ(bar.error(), "menu toolkit: cannot create submenu");
    EXPECT_EQ(toolkit.made.back().what, "submenu Help");
}

TEST(MenuBar, AnyFailingCreationStopsTheBuildAndKeepsNothing) {
    auto t = make_app();
    ScriptedToolkit counter;
    ASSERT_TRUE(build_desktop_menu(t.handle(), counter));
    // A full run gives the number of creations, so the loop below covers each position even when
    // the menu grows. With the order shown above that is 46 + 30 = 76 builds.
    const std::size_t creations = counter.made.size();

    for (std::size_t n = 1; n <= creations; ++n) {
        ScriptedToolkit toolkit;
        toolkit.fail_at = n;
        toolkit.failure = "refused creation " + std::to_string(n);
        auto bar = build_desktop_menu(t.handle(), toolkit);
        // Set after the build because the name of the refused creation is known only then.
        SCOPED_TRACE(toolkit.made.back().what);
        ASSERT_FALSE(bar);
        EXPECT_EQ(bar.error(), toolkit.failure);
        EXPECT_EQ(toolkit.made.size(), n);
        // The result holds only the error, so the entries made before the refusal must have lost
        // their last owner.
        for (const auto& m : toolkit.made)
            EXPECT_TRUE(m.entry.expired()) << m.what;
    }
}

} // namespace
} // namespace corvella::menu
