/*
 * Builds the menu bar from constant tables in two passes. The first creates the product's own
 * items and stores each in the slot matching its place in the table; the second fills the slots
 * left over with separators, predefined items and nested submenus, then wraps them as a submenu.
 * Both passes share the builder's slots and finished submenus, so the order of steps matters: a
 * nested submenu must be finished before its parent. The first error ends the build.
 */
#include "menu/menu_bar.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

namespace corvella::menu {

namespace {

using velun::PredefinedKind;

// A list of its own, apart from the item tables below, so a new own item goes into both, at the
// same place in the order. The count must be raised with it: too small does not compile, too large
// leaves empty ids at the end.
constexpr std::array<std::string_view, 45> action_ids = {
    "app.open-settings",
    "app.open-accessibility-settings",
    "app.open-appearance-settings",
    "app.check-for-updates",
    "file.new-message",
    "file.add-inbox",
    "file.save-draft",
    "file.send-message",
    "file.close-composer",
    "file.refresh",
    "view.folder-inbox",
    "view.folder-sent",
    "view.folder-drafts",
    "view.folder-starred",
    "view.folder-all-inboxes",
    "view.toggle-streamlined-mode",
    "view.toggle-hide-sidebar-labels",
    "view.toggle-large-inbox-checkboxes",
    "tools.toggle-support-recording",
    "tools.take-window-screenshot",
    "message.reply",
    "message.reply-all",
    "message.forward",
    "message.toggle-star",
    "message.archive",
    "message.mark-spam",
    "message.delete",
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
    "appearance.set-light",
    "appearance.set-warm",
    "appearance.set-dark",
    "accessibility.toggle-larger-controls",
    "accessibility.toggle-stronger-borders",
    "accessibility.toggle-reduce-transparency",
    "help.show-keyboard-shortcuts",
    "help.open-guide",
};

// The submenus, by index into the tables below.
enum Sub : std::size_t {
    // The order must match the rows of submenus, since these values index that table as well as
    // the builder's slots and finished submenus.
    File,
    Edit,
    View,
    Message,
    Accessibility,
    Appearance,
    Window,
    Help,
    // The number of submenus, which sizes the arrays. In a Spec it also stands for no nested
    // submenu.
    Count
};

// Command and Check are the own items made in the first pass; the other kinds wait for the second.
enum class Kind { Command, Check, Separator, Predefined, About, Nested };

// One menu entry as constant data. The kind decides which members are read; the others keep their
// defaults.
struct Spec {
    Kind kind;
    std::string_view id{};
    std::string_view label{};
    std::string_view accelerator{}; // empty: none
    bool checked = false;
    // Read only for Kind::Predefined. The default has no effect on other kinds, and an About entry
    // is made through Kind::About instead.
    PredefinedKind predefined = PredefinedKind::About;
    // Read only for Kind::Nested, where it must name a real submenu, as it is used as an index.
    Sub nested = Count;
};

constexpr Spec cmd(std::string_view id, std::string_view label, std::string_view accel = {}) {
    return {Kind::Command, id, label, accel};
}
constexpr Spec chk(std::string_view id, std::string_view label, std::string_view accel = {},
                   bool checked = false) {
    return {Kind::Check, id, label, accel, checked};
}
constexpr Spec sep() {
    return {Kind::Separator};
}
// Members are named here because predefined comes sixth in Spec; by position, the four before it
// would have to be written out.
constexpr Spec pre(PredefinedKind k) {
    return {.kind = Kind::Predefined, .predefined = k};
}
constexpr Spec about() {
    return {Kind::About};
}
constexpr Spec nested(Sub s) {
    return {.kind = Kind::Nested, .nested = s};
}

// These four belong to no row of submenus, so they are created but appear in no menu of the bar.
constexpr Spec app_items[] = {
    cmd("app.open-settings", "Settings...", "CmdOrCtrl+,"),
    cmd("app.open-accessibility-settings", "Accessibility Settings..."),
    cmd("app.open-appearance-settings", "Appearance Settings..."),
    cmd("app.check-for-updates", "Check for Updates..."),
};

constexpr Spec file_items[] = {
    cmd("file.new-message", "New Message", "CmdOrCtrl+N"),
    cmd("file.add-inbox", "Add Inbox..."),
    sep(),
    cmd("file.save-draft", "Save Draft", "CmdOrCtrl+S"),
    cmd("file.send-message", "Send Message", "CmdOrCtrl+Enter"),
    cmd("file.close-composer", "Close Composer"),
    sep(),
    cmd("file.refresh", "Refresh Mailbox", "CmdOrCtrl+R"),
};

// No own items here, so the first pass has no step for Edit. The same holds for Window.
constexpr Spec edit_items[] = {
    pre(PredefinedKind::Undo),      pre(PredefinedKind::Redo), sep(),
    pre(PredefinedKind::Cut),       pre(PredefinedKind::Copy), pre(PredefinedKind::Paste),
    pre(PredefinedKind::SelectAll),
};

// The last two ids begin with "tools.", not "view.": an id's prefix need not match the menu it is
// shown in.
constexpr Spec view_items[] = {
    cmd("view.folder-inbox", "Inbox", "CmdOrCtrl+1"),
    cmd("view.folder-sent", "Sent", "CmdOrCtrl+2"),
    cmd("view.folder-drafts", "Drafts", "CmdOrCtrl+3"),
    cmd("view.folder-starred", "Starred", "CmdOrCtrl+4"),
    cmd("view.folder-all-inboxes", "All Inboxes", "CmdOrCtrl+5"),
    sep(),
    chk("view.toggle-streamlined-mode", "Streamlined Mode"),
    chk("view.toggle-hide-sidebar-labels", "Hide Sidebar Labels"),
    chk("view.toggle-large-inbox-checkboxes", "Large Inbox Checkboxes"),
    sep(),
    cmd("tools.toggle-support-recording", "Start Support Recording"),
    cmd("tools.take-window-screenshot", "Take Window Screenshot", "Alt+Shift+S"),
};

constexpr Spec message_items[] = {
    cmd("message.reply", "Reply", "CmdOrCtrl+Shift+R"),
    cmd("message.reply-all", "Reply All", "CmdOrCtrl+Alt+Shift+R"),
    cmd("message.forward", "Forward", "CmdOrCtrl+Shift+F"),
    sep(),
    cmd("message.toggle-star", "Toggle Star"),
    cmd("message.archive", "Archive"),
    cmd("message.mark-spam", "Mark as Spam"),
    cmd("message.delete", "Delete Message"),
};

// Appearance is nested here, between Automatic Dark Mode and the separator. Its own items are
// created at this point of the first pass.
constexpr Spec accessibility_items[] = {
    chk("accessibility.toggle-vel-mora", "Vel Mora", "Alt+Shift+V"),
    chk("accessibility.toggle-screen-reader-mode", "Screen Reader Mode"),
    sep(),
    chk("accessibility.toggle-read-messages-plain-text", "Read Messages in Plain Text"),
    chk("accessibility.toggle-new-compose-plain-text", "New Messages Start in Plain Text"),
    sep(),
    chk("accessibility.toggle-high-contrast", "High Contrast"),
    chk("accessibility.toggle-reduce-motion", "Reduce Motion"),
    chk("accessibility.toggle-readable-font", "Readable Font"),
    chk("accessibility.toggle-text-spacing", "Increase Text Spacing"),
    chk("accessibility.toggle-sound-effects", "Sound Effects"),
    sep(),
    chk("accessibility.toggle-auto-dark-mode", "Automatic Dark Mode"),
    nested(Appearance),
    sep(),
    chk("accessibility.toggle-larger-controls", "Larger Controls"),
    chk("accessibility.toggle-stronger-borders", "Stronger Borders"),
    chk("accessibility.toggle-reduce-transparency", "Reduce Transparency"),
};

// Three separate check items, with nothing here tying them together as a choice of one. Light
// alone starts ticked.
constexpr Spec appearance_items[] = {
    chk("appearance.set-light", "Light", {}, true),
    chk("appearance.set-warm", "Warm"),
    chk("appearance.set-dark", "Dark"),
};

constexpr Spec window_items[] = {
    pre(PredefinedKind::Minimize),
    pre(PredefinedKind::Maximize),
    sep(),
    pre(PredefinedKind::CloseWindow),
};

constexpr Spec help_items[] = {
    cmd("help.show-keyboard-shortcuts", "Keyboard Shortcuts", "CmdOrCtrl+/"),
    cmd("help.open-guide", "Corvella Guide"),
    sep(),
    about(),
};

// The entries are a view of one of the constant tables above, so nothing is copied.
struct SubSpec {
    std::string_view id; // empty: the toolkit makes one up
    std::string_view title;
    std::span<const Spec> entries;
};

// One row for each Sub value, in the same order. A row left out would still compile and leave a
// submenu with no title or entries.
constexpr std::array<SubSpec, Count> submenus = {{
    {{}, "File", file_items},
    {{}, "Edit", edit_items},
    {{}, "View", view_items},
    {{}, "Message", message_items},
    {{}, "Accessibility", accessibility_items},
    {{}, "Appearance Mode", appearance_items},
    {window_menu_id, "Window", window_items},
    {help_menu_id, "Help", help_items},
}};

using Done = std::expected<void, std::string>;

// Turns the table's empty text into "no accelerator", so the toolkit is not handed an empty string
// to read as one.
std::optional<std::string> accelerator_of(const Spec& s) {
    if (s.accelerator.empty())
        return std::nullopt;
    return std::string(s.accelerator);
}

// Own items are made in a first pass and everything else later, so the
// entries of each submenu fill their slots at two different times.
class BarBuilder {
  public:
    // The toolkit is kept by reference and must outlive the builder.
    BarBuilder(velun::MenuToolkit& toolkit, velun::AboutMetadata about)
        : toolkit_(toolkit), about_(std::move(about)) {
        // Each slot list gets its full length at once, so an item can be stored by its table
        // position while its neighbours are still empty.
        for (std::size_t i = 0; i < Count; ++i)
            slots_[i].resize(submenus[i].entries.size());
    }

    // Expects a Command or Check. Anything that is not a Check is made as a command, so callers
    // sort out the other kinds first.
    std::expected<velun::MenuEntryPtr, std::string> own_item(const Spec& s) {
        if (s.kind == Kind::Check)
            return toolkit_.check(std::string(s.id), std::string(s.label), true, s.checked,
                                  accelerator_of(s));
        return toolkit_.command(std::string(s.id), std::string(s.label), true, accelerator_of(s));
    }

    // Meant to run once: a second call would create the items again and add them to unheld_.
    Done app_items_once() {
        for (const auto& s : app_items) {
            auto item = own_item(s);
            if (!item)
                return std::unexpected(std::move(item.error()));
            unheld_.push_back(std::move(*item));
        }
        return {};
    }

    // Own items in table order; a nested submenu's own items in its place.
    Done own_items(Sub sub) {
        const auto& entries = submenus[sub].entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Spec& s = entries[i];
            // The parent's slot stays empty here; finish fills it with the completed submenu. For
            // Accessibility, this call fills the three Appearance slots between Automatic Dark
            // Mode and Larger Controls.
            if (s.kind == Kind::Nested) {
                if (auto r = own_items(s.nested); !r)
                    return r;
                continue;
            }
            // Leaves the slot empty, which is how finish knows that the entry is still to be made.
            if (s.kind != Kind::Command && s.kind != Kind::Check)
                continue;
            auto item = own_item(s);
            if (!item)
                return std::unexpected(std::move(item.error()));
            slots_[sub][i] = std::move(*item);
        }
        return {};
    }

    // The remaining entries in table order, then the submenu itself.
    Done finish(Sub sub) {
        const auto& spec = submenus[sub];
        auto& slots = slots_[sub];
        for (std::size_t i = 0; i < spec.entries.size(); ++i) {
            // Made in the first pass. In Appearance all three slots are full by now, so only the
            // submenu itself is created.
            if (slots[i])
                continue;
            const Spec& s = spec.entries[i];
            std::expected<velun::MenuEntryPtr, std::string> item;
            switch (s.kind) {
            case Kind::Separator:
                item = toolkit_.separator();
                break;
            case Kind::Predefined:
                item = toolkit_.predefined(s.predefined);
                break;
            case Kind::About:
                item = toolkit_.about(about_);
                break;
            case Kind::Nested:
                // The nested submenu must be finished by now. Otherwise this is an empty pointer,
                // which counts as success and would go into the menu.
                item = made_[s.nested];
                break;
            // Reached only if own_items was not run for this submenu. An own item added to Edit,
            // for example, would be created here, in the second pass.
            case Kind::Command:
            case Kind::Check:
                item = own_item(s);
                break;
            }
            if (!item)
                return std::unexpected(std::move(item.error()));
            slots[i] = std::move(*item);
        }
        // The slots are given away, so each submenu is finished once and own_items must not run
        // for it afterwards.
        auto made =
            toolkit_.submenu(std::string(spec.id), std::string(spec.title), true, std::move(slots));
        if (!made)
            return std::unexpected(std::move(made.error()));
        made_[sub] = std::move(*made);
        return {};
    }

    std::expected<std::shared_ptr<velun::Menu>, std::string> bar() {
        std::vector<velun::MenuEntryPtr> top;
        // Appearance is left out because it hangs under Accessibility. These seven must all be
        // finished first, as an unfinished one would be added as an empty pointer.
        for (Sub s : {File, Edit, View, Message, Accessibility, Window, Help})
            top.push_back(made_[s]);
        return toolkit_.bar(std::move(top));
    }

  private:
    velun::MenuToolkit& toolkit_;
    velun::AboutMetadata about_;
    // First index: the Sub value. Second: the entry's position in that submenu's table.
    std::array<std::vector<velun::MenuEntryPtr>, Count> slots_;
    // Filled by finish and read by a parent submenu and by bar.
    std::array<velun::MenuEntryPtr, Count> made_;
    std::vector<velun::MenuEntryPtr> unheld_; // the application items, dropped on return
};

velun::AboutMetadata about_metadata(const velun::AppHandle& app) {
    velun::AboutMetadata m;
    m.name = app.package_info().name;
    m.version = app.package_info().version.to_string();
    const auto& bundle = app.context().config.bundle;
    // The publisher, if the configuration has one, becomes the only author; otherwise the list
    // stays empty.
    if (bundle.publisher)
        m.authors.push_back(*bundle.publisher);
    m.copyright = bundle.copyright;
    return m;
}

} // namespace

std::span<const std::string_view> desktop_menu_action_ids() {
    return action_ids;
}

std::expected<std::shared_ptr<velun::Menu>, std::string>
build_desktop_menu(const velun::AppHandle& app, velun::MenuToolkit& toolkit) {
    BarBuilder b(toolkit, about_metadata(app));
    // Each step is a callable, so nothing is created until its turn comes. Two orders must hold:
    // own_items before finish for the same submenu, and finish(Appearance) after
    // own_items(Accessibility), which fills its slots, but before finish(Accessibility), which
    // needs the result.
    for (auto step : std::initializer_list<std::function<Done()>>{
             [&] { return b.app_items_once(); },
             [&] { return b.own_items(File); },
             [&] { return b.own_items(View); },
             [&] { return b.own_items(Message); },
             [&] { return b.own_items(Accessibility); },
             [&] { return b.finish(Appearance); },
             [&] { return b.own_items(Help); },
             [&] { return b.finish(Window); },
             [&] { return b.finish(Help); },
             [&] { return b.finish(File); },
             [&] { return b.finish(Edit); },
             [&] { return b.finish(View); },
             [&] { return b.finish(Message); },
             [&] { return b.finish(Accessibility); },
         }) {
        // Leaving here destroys the builder and drops the items it holds.
        if (auto r = step(); !r)
            return std::unexpected(std::move(r.error()));
    }
    return b.bar();
}

std::expected<std::shared_ptr<velun::Menu>, std::string>
build_desktop_menu(const velun::AppHandle& app) {
    // This toolkit lasts only for the call, while the returned menu lives on.
    velun::MenuToolkit toolkit;
    return build_desktop_menu(app, toolkit);
}

} // namespace corvella::menu
