#pragma once
// Toolkit-neutral menu model. Entries are shared handles: a submenu or the bar
// keeps alive what it holds. Backends render the model and report choices by id.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velun {

enum class MenuKind { Command, Check, Separator, Predefined, Submenu };
enum class PredefinedKind { Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, CloseWindow, About };

struct AboutMetadata {
    std::optional<std::string> name, version, short_version;
    std::vector<std::string> authors;
    std::optional<std::string> comments, copyright, license, website, website_label, credits;
};

struct MenuEntry {
    MenuKind kind = MenuKind::Command;
    std::string id;
    std::string label; // submenu title for submenus
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;
    PredefinedKind predefined = PredefinedKind::About;
    std::optional<AboutMetadata> about;
    std::vector<std::shared_ptr<MenuEntry>> children;
};
using MenuEntryPtr = std::shared_ptr<MenuEntry>;

struct Menu {
    std::string id;
    std::vector<MenuEntryPtr> items;
    // Depth-first search by id over every entry below the bar.
    MenuEntryPtr find(std::string_view id) const;
};

using MenuResult = std::expected<MenuEntryPtr, std::string>;

// Creates entries; ids left empty are made up from a running count.
// Virtual so tests can make a creation fail.
class MenuToolkit {
  public:
    virtual ~MenuToolkit() = default;
    virtual MenuResult command(std::string id, std::string label, bool enabled,
                               std::optional<std::string> accelerator);
    virtual MenuResult check(std::string id, std::string label, bool enabled, bool checked,
                             std::optional<std::string> accelerator);
    virtual MenuResult separator();
    virtual MenuResult predefined(PredefinedKind kind);
    virtual MenuResult about(AboutMetadata metadata);
    virtual MenuResult submenu(std::string id, std::string title, bool enabled,
                               std::vector<MenuEntryPtr> entries);
    virtual std::expected<std::shared_ptr<Menu>, std::string> bar(std::vector<MenuEntryPtr> entries);

  protected:
    std::string next_id();

  private:
    // Shared by the virtual creators, so overriding one does not change another.
    MenuEntryPtr make_item(MenuKind kind, std::string id, std::string label, bool enabled,
                           std::optional<std::string> accelerator);
    MenuEntryPtr make_predefined(PredefinedKind kind);


  private:
    unsigned long counter_ = 0;
};

// The about box: title "About <name>" and one line per filled field.
struct AboutText {
    std::string title, body;
};
AboutText about_box_text(const AboutMetadata& metadata);

// A parsed accelerator text such as "CmdOrCtrl+Shift+R".
struct Accelerator {
    bool ctrl = false, shift = false, alt = false, super = false;
    std::string key; // as written: "R", "Enter", "/", ","
};
std::optional<Accelerator> parse_accelerator(std::string_view text);

} // namespace velun
