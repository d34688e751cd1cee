/*
 * Carries the front end's settings into the app's menu entries, which it finds by fixed string
 * ids. sync_desktop_app_menu turns the JSON into a record, gets the menu and hands both to
 * sync_menu, which walks three id tables and then handles the screenshot item. Each single change
 * goes through change_item, which finds the entry, checks its kind, alters it and passes it to the
 * refresh callback. An id the menu lacks counts as success, while a failed refresh ends the run.
 */
#include "menu_sync.hpp"

#include "velun/core/args.hpp"
#include "velun/core/text.hpp"

#include <array>
#include <utility>

namespace corvella::menu {

namespace {

using velun::MenuKind;
using Result = std::expected<void, std::string>;

bool is_own_item(const velun::MenuEntry& e) {
    return e.kind == MenuKind::Command || e.kind == MenuKind::Check;
}

// Changes the item when `applies` holds for it, then shows the change.
template <class Applies, class Change>
Result change_item(velun::Menu& menu, std::string_view id, const RefreshEntry& refresh,
                   Applies applies, Change change) {
    auto entry = menu.find(id);
    // A missing id or an entry of another kind is a success without a refresh, so one absent item
    // does not keep sync_menu from handling the rest.
    if (!entry || !applies(*entry))
        return {};
    change(*entry);
    // The entry is already changed when the refresh fails, and nothing puts the old value back. An
    // empty callback is accepted and means there is nobody to tell.
    return refresh ? refresh(*entry) : Result{};
}

// Switched on by each sync whatever the settings hold; nothing here switches an item off.
constexpr std::array<const char*, 21> enabled_ids{
    "app.open-settings",
    "app.open-accessibility-settings",
    "app.open-appearance-settings",
    "file.new-message",
    "file.save-draft",
    "file.send-message",
    "file.close-composer",
    "file.refresh",
    "view.folder-inbox",
    "view.folder-sent",
    "view.folder-drafts",
    "view.folder-starred",
    "view.folder-all-inboxes",
    "message.reply",
    "message.reply-all",
    "message.forward",
    "message.toggle-star",
    "message.archive",
    "message.mark-spam",
    "message.delete",
    "help.open-guide",
};

using S = DesktopMenuState;
// Pairs a check item with the member that drives it. The array size must equal the number of rows:
// spare slots would hold null ids, and building a string_view from null is undefined.
constexpr std::array<std::pair<const char*, bool S::*>, 16> toggles{{
    {"view.toggle-streamlined-mode", &S::streamlined_mode},
    {"view.toggle-hide-sidebar-labels", &S::hide_sidebar_labels},
    {"view.toggle-large-inbox-checkboxes", &S::large_inbox_checkboxes},
    {"accessibility.toggle-vel-mora", &S::vel_mora},
    {"accessibility.toggle-screen-reader-mode", &S::screen_reader_mode},
    {"accessibility.toggle-read-messages-plain-text", &S::always_prefer_plain_text},
    {"accessibility.toggle-new-compose-plain-text", &S::default_compose_plain_text},
    {"accessibility.toggle-high-contrast", &S::high_contrast},
    {"accessibility.toggle-reduce-motion", &S::reduce_motion},
    {"accessibility.toggle-readable-font", &S::readable_font},
    {"accessibility.toggle-text-spacing", &S::text_spacing},
    {"accessibility.toggle-sound-effects", &S::sound_enabled},
    {"accessibility.toggle-auto-dark-mode", &S::auto_dark_mode},
    {"accessibility.toggle-larger-controls", &S::larger_controls},
    {"accessibility.toggle-stronger-borders", &S::stronger_borders},
    {"accessibility.toggle-reduce-transparency", &S::reduce_transparency},
}};

// The words are compared exactly with appearance_mode, so "Dark" would match no row.
constexpr std::array<std::pair<const char*, std::string_view>, 3> appearances{{
    {"appearance.set-light", "light"},
    {"appearance.set-warm", "warm"},
    {"appearance.set-dark", "dark"},
}};

} // namespace

std::optional<std::string> toolkit_accelerator(std::string_view shortcut) {
    std::string trimmed = velun::trim_unicode(shortcut);
    if (trimmed.empty())
        return std::nullopt;
    // The settings put blanks around "+"; the toolkit's reader takes none.
    std::string joined;
    std::size_t start = 0;
    // Copies one part per turn, trimmed, and puts a bare "+" between parts. "Alt + Shift + S" has
    // its signs at 4 and 12, so the parts are "Alt ", " Shift " and " S", and the result is
    // "Alt+Shift+S".
    for (;;) {
        auto plus = trimmed.find('+', start);
        // After a trailing "+" the start equals the length, which substr accepts, giving an empty
        // part: "Alt +" becomes "Alt+" and the parser below judges it.
        auto part = std::string_view(trimmed).substr(
            start, plus == std::string::npos ? std::string::npos : plus - start);
        joined += velun::trim_unicode(part);
        if (plus == std::string::npos)
            break;
        joined += '+';
        start = plus + 1;
    }
    if (!velun::parse_accelerator(joined))
        return std::nullopt;
    return joined;
}

Result enable_menu_item(velun::Menu& menu, std::string_view id, const RefreshEntry& refresh) {
    return change_item(menu, id, refresh, is_own_item,
                       [](velun::MenuEntry& e) { e.enabled = true; });
}

// Stricter than is_own_item: a Command entry has no mark set here, even when its id matches.
Result set_menu_item_checked(velun::Menu& menu, std::string_view id, bool checked,
                             const RefreshEntry& refresh) {
    return change_item(
        menu, id, refresh, [](const velun::MenuEntry& e) { return e.kind == MenuKind::Check; },
        [checked](velun::MenuEntry& e) { e.checked = checked; });
}

Result set_screenshot_menu_text(velun::Menu& menu, const RefreshEntry& refresh) {
    return change_item(menu, screenshot_item_id, refresh, is_own_item,
                       [](velun::MenuEntry& e) { e.label = screenshot_item_label; });
}

Result set_screenshot_menu_accelerator(velun::Menu& menu, std::optional<std::string> accelerator,
                                       const RefreshEntry& refresh) {
    return change_item(menu, screenshot_item_id, refresh, is_own_item,
                       [&](velun::MenuEntry& e) { e.accelerator = std::move(accelerator); });
}

Result sync_menu(velun::Menu& menu, const DesktopMenuState& state, const RefreshEntry& refresh) {
    for (const char* id : enabled_ids)
        if (auto r = enable_menu_item(menu, id, refresh); !r)
            return r;
    for (const auto& [id, field] : toggles)
        if (auto r = set_menu_item_checked(menu, id, state.*field, refresh); !r)
            return r;
    for (const auto& [id, word] : appearances)
        if (auto r = enable_menu_item(menu, id, refresh); !r)
            return r;
    // Sets each row, not just the matching one, so the former choice loses its mark. "warm" gives
    // false, true, false; a word outside the table clears all three.
    for (const auto& [id, word] : appearances)
        if (auto r = set_menu_item_checked(menu, id, state.appearance_mode == word, refresh); !r)
            return r;
    if (auto r = set_screenshot_menu_text(menu, refresh); !r)
        return r;
    // Stays empty when the shortcut is disabled or its text is not an accelerator. The empty value
    // is still assigned, so an accelerator from an earlier sync does not linger.
    std::optional<std::string> accelerator;
    if (state.window_screenshot_shortcut_enabled)
        accelerator = toolkit_accelerator(state.window_screenshot_shortcut);
    return set_screenshot_menu_accelerator(menu, std::move(accelerator), refresh);
}

Result sync_desktop_app_menu(const velun::AppHandle& app, const nlohmann::json& state) {
    // Read before the menu is looked up, so a bad argument is reported even when the app has no
    // menu, and no entry changes on a state that failed to read.
    auto record = read_desktop_menu_state(state);
    if (!record)
        return std::unexpected(
            velun::invalid_args_text("sync_desktop_app_menu", "state", record.error()));
    auto menu = app.menu();
    if (!menu)
        return std::unexpected(std::string(app_menu_missing_text));
    return sync_menu(*menu, *record,
                     [&app](const velun::MenuEntry& e) { return app.refresh_menu_entry(e); });
}

} // namespace corvella::menu
