/*
 * Builds menu trees out of shared entries, searches them by id, and turns about data and
 * accelerator texts into forms a backend can show. The creators fill in a fresh entry and return
 * it as a success; the error side of their result is left to overrides. Entries and bars without
 * an id of their own draw on one counter per toolkit.
 */
#include "menu.hpp"

#include <algorithm>
#include <cctype>

namespace velun {

// Checks an entry before its children and finishes one branch before the next, so with duplicate
// ids the first in menu order wins.
static MenuEntryPtr find_in(const std::vector<MenuEntryPtr>& entries, std::string_view id) {
    for (const auto& e : entries) {
        if (e->id == id) return e;
        if (auto hit = find_in(e->children, id)) return hit;
    }
    return nullptr;
}

MenuEntryPtr Menu::find(std::string_view wanted) const { return find_in(items, wanted); }

// Increments before use, so the first generated id is "1".
std::string MenuToolkit::next_id() { return std::to_string(++counter_); }

MenuEntryPtr MenuToolkit::make_item(MenuKind kind, std::string id, std::string label, bool enabled,
                                     std::optional<std::string> accelerator) {
    auto e = std::make_shared<MenuEntry>();
    e->kind = kind;
    e->id = id.empty() ? next_id() : std::move(id);
    e->label = std::move(label);
    e->enabled = enabled;
    e->accelerator = std::move(accelerator);
    return e;
}

// The label stays empty here, so whoever renders the entry has to go by its predefined kind.
MenuEntryPtr MenuToolkit::make_predefined(PredefinedKind kind) {
    auto e = std::make_shared<MenuEntry>();
    e->kind = MenuKind::Predefined;
    e->predefined = kind;
    e->id = next_id();
    return e;
}

MenuResult MenuToolkit::command(std::string id, std::string label, bool enabled,
                                std::optional<std::string> accelerator) {
    return make_item(MenuKind::Command, std::move(id), std::move(label), enabled, std::move(accelerator));
}

MenuResult MenuToolkit::check(std::string id, std::string label, bool enabled, bool checked,
                              std::optional<std::string> accelerator) {
    auto e = make_item(MenuKind::Check, std::move(id), std::move(label), enabled, std::move(accelerator));
    e->checked = checked;
    return e;
}

MenuResult MenuToolkit::separator() {
    auto e = std::make_shared<MenuEntry>();
    e->kind = MenuKind::Separator;
    e->id = next_id();
    return e;
}

MenuResult MenuToolkit::predefined(PredefinedKind kind) { return make_predefined(kind); }

MenuResult MenuToolkit::about(AboutMetadata metadata) {
    auto e = make_predefined(PredefinedKind::About);
    e->about = std::move(metadata);
    return e;
}

MenuResult MenuToolkit::submenu(std::string id, std::string title, bool enabled,
                                std::vector<MenuEntryPtr> entries) {
    auto e = std::make_shared<MenuEntry>();
    e->kind = MenuKind::Submenu;
    e->id = id.empty() ? next_id() : std::move(id);
    e->label = std::move(title);
    e->enabled = enabled;
    e->children = std::move(entries);
    return e;
}

std::expected<std::shared_ptr<Menu>, std::string> MenuToolkit::bar(std::vector<MenuEntryPtr> entries) {
    auto m = std::make_shared<Menu>();
    m->id = next_id();
    m->items = std::move(entries);
    return m;
}

AboutText about_box_text(const AboutMetadata& m) {
    AboutText t;
    t.title = "About " + m.name.value_or("");
    std::string body;
    // The newline goes before each line except the first, so the body never ends in one.
    auto line = [&](std::string text) {
        if (!body.empty()) body += "\n";
        body += text;
    };
    if (m.name && !m.name->empty()) line("Name: " + *m.name);
    if (m.version && !m.version->empty()) line("Version: " + *m.version);
    if (!m.authors.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < m.authors.size(); ++i) joined += (i ? ", " : "") + m.authors[i];
        line("Authors: " + joined);
    }
    if (m.copyright && !m.copyright->empty()) body += (body.empty() ? "" : "\n\n") + *m.copyright;
    t.body = body;
    return t;
}

// "CmdOrCtrl+Shift+R" splits into three tokens: the first two set ctrl and shift, and the last
// becomes the key "R".
std::optional<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator acc;
    std::vector<std::string> tokens;
    std::size_t start = 0;
    // "+" alone as the key ("Ctrl++") is not used by any item; split plainly.
    while (start <= text.size()) {
        auto plus = text.find('+', start);
        auto end = plus == std::string_view::npos ? text.size() : plus;
        tokens.emplace_back(text.substr(start, end - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // A trailing plus leaves an empty last token, so "Ctrl+" is rejected here, as is an empty
    // text.
    if (tokens.empty() || tokens.back().empty()) return std::nullopt;
    // Everything before the last token must be a known modifier; one unknown word rejects the
    // whole text. Note that "cmd" sets super while "cmdorctrl" sets ctrl.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        std::string t = tokens[i];
        // Modifiers match in any letter case. The unsigned char parameter matters because tolower
        // is undefined for negative values.
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
        if (t == "cmdorctrl" || t == "commandorcontrol" || t == "ctrl" || t == "control")
            acc.ctrl = true;
        else if (t == "shift")
            acc.shift = true;
        else if (t == "alt" || t == "option")
            acc.alt = true;
        else if (t == "super" || t == "meta" || t == "cmd" || t == "command")
            acc.super = true;
        else
            return std::nullopt;
    }
    acc.key = tokens.back();
    return acc;
}

} // namespace velun
