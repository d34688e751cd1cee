/*
 * Builds the access table that says which plugin commands may be called and on what. A fixed list
 * of rows names each command with its grants, and resolved_access_table turns every row into a key
 * with a list of grants, then fills in the scopes those grants point to. The link between the two
 * halves is a bare number: a nonzero grant in a row must have a scope under the same id in
 * command_scopes. Scopes for a whole group are kept apart, under the group's name. Nothing is
 * shared or cached, so each call builds a new table.
 */
#include "access_table.hpp"

#include <initializer_list>

namespace corvella {

namespace {

// One row of the list. Group and command are kept apart here and joined into the table's key
// later, so a spelling mistake in either gives a key that matches no command.
struct Entry {
    const char* group;
    const char* command;
    // The numbers live as long as the row they were written in, but a copy of the list does not
    // extend their life. Rows should stay in the static array and not be built on the fly and
    // kept.
    std::initializer_list<int> grants; // 0: a grant without scope; n: a grant with scope n
};

// One row per command key; one number per grant, in resolution order.
const Entry entries[] = {
    {"app", "version", {0}},
    {"dialog", "message", {0, 0}},
    {"dialog", "open", {0, 0}},
    {"dialog", "save", {0, 0}},
    {"event", "emit", {0, 0}},
    {"event", "emit_to", {0}},
    {"event", "listen", {0, 0}},
    {"event", "unlisten", {0}},
    {"fs", "exists", {0}},
    {"fs", "mkdir", {0}},
    {"fs", "open", {0, 11}},
    {"fs", "read_dir", {0, 0, 10}},
    {"fs", "read_file", {0, 0, 9}},
    {"fs", "read_text_file", {0, 0, 8}},
    {"fs", "read_text_file_lines", {0}},
    {"fs", "read_text_file_lines_next", {0}},
    {"fs", "scope-app-index", {0}},
    {"fs", "scope-app-recursive", {0}},
    {"fs", "write", {0, 11}},
    {"fs", "write_file", {0, 11}},
    {"http", "fetch", {1, 6}},
    {"http", "fetch_cancel", {2}},
    {"http", "fetch_cancel_body", {5}},
    {"http", "fetch_read_body", {4}},
    {"http", "fetch_send", {3}},
    {"notification", "batch", {0}},
    {"notification", "cancel", {0}},
    {"notification", "check_permissions", {0}},
    {"notification", "create_channel", {0}},
    {"notification", "delete_channel", {0}},
    {"notification", "get_active", {0}},
    {"notification", "get_pending", {0}},
    {"notification", "is_permission_granted", {0}},
    {"notification", "list_channels", {0}},
    {"notification", "notify", {0}},
    {"notification", "permission_state", {0}},
    {"notification", "register_action_types", {0}},
    {"notification", "register_listener", {0}},
    {"notification", "remove_active", {0}},
    {"notification", "request_permission", {0}},
    {"notification", "show", {0}},
    {"opener", "open_url", {0, 0}},
    {"opener", "reveal_item_in_dir", {0, 0}},
    {"path", "basename", {0, 0}},
    {"path", "dirname", {0, 0}},
    {"path", "extname", {0, 0}},
    {"path", "is_absolute", {0, 0}},
    {"path", "join", {0, 0}},
    {"path", "normalize", {0, 0}},
    {"path", "resolve", {0, 0}},
    {"path", "resolve_directory", {0, 0}},
    {"shell", "execute", {0, 7}},
    {"shell", "open", {0, 0, 0}},
    {"shell", "spawn", {0}},
    {"sql", "close", {0}},
    {"sql", "execute", {0}},
    {"sql", "load", {0}},
    {"sql", "select", {0}},
    {"store", "clear", {0}},
    {"store", "delete", {0}},
    {"store", "entries", {0}},
    {"store", "get", {0}},
    {"store", "get_store", {0}},
    {"store", "has", {0}},
    {"store", "keys", {0}},
    {"store", "length", {0}},
    {"store", "load", {0}},
    {"store", "reload", {0}},
    {"store", "reset", {0}},
    {"store", "save", {0}},
    {"store", "set", {0}},
    {"store", "values", {0}},
    {"updater", "check", {0}},
    {"updater", "download", {0}},
    {"updater", "download_and_install", {0}},
    {"updater", "install", {0}},
    {"window", "activity_name", {0}},
    {"window", "available_monitors", {0}},
    {"window", "close", {0}},
    {"window", "current_monitor", {0}},
    {"window", "cursor_position", {0}},
    {"window", "get_all_windows", {0}},
    {"window", "inner_position", {0}},
    {"window", "inner_size", {0}},
    {"window", "internal_toggle_maximize", {0, 0}},
    {"window", "is_always_on_top", {0}},
    {"window", "is_closable", {0}},
    {"window", "is_decorated", {0}},
    {"window", "is_enabled", {0}},
    {"window", "is_focused", {0}},
    {"window", "is_fullscreen", {0}},
    {"window", "is_maximizable", {0}},
    {"window", "is_maximized", {0}},
    {"window", "is_minimizable", {0}},
    {"window", "is_minimized", {0}},
    {"window", "is_resizable", {0}},
    {"window", "is_visible", {0}},
    {"window", "minimize", {0}},
    {"window", "monitor_from_point", {0}},
    {"window", "outer_position", {0}},
    {"window", "outer_size", {0}},
    {"window", "primary_monitor", {0}},
    {"window", "scale_factor", {0}},
    {"window", "scene_identifier", {0}},
    {"window", "start_dragging", {0}},
    {"window", "theme", {0}},
    {"window", "title", {0}},
    {"window", "toggle_maximize", {0}},
};

// Makes one object per pattern, in the given order: "tel:*" becomes {"url": "tel:*"}. The double
// braces matter, as they make an object with a key and not a plain array of two strings.
std::vector<nlohmann::json> url_values(std::initializer_list<const char*> urls) {
    std::vector<nlohmann::json> out;
    for (const char* u : urls) out.push_back({{"url", u}});
    return out;
}

} // namespace

// Grants first, then the scopes they refer to by id, then the scopes of whole groups. The order of
// these steps is free, since a grant holds just the number of its scope.
velun::AccessTable resolved_access_table() {
    velun::AccessTable table;
    for (const auto& e : entries) {
        // The row {"fs", "open", {0, 11}} gives the key "plugin:fs|open" with two grants, the
        // first without a scope and the second with scope 11.
        auto& grants = table.permitted[std::string("plugin:") + e.group + "|" + e.command];
        for (int scope : e.grants) {
            velun::CommandGrant g;
            // Zero is not an id: such a grant keeps the scope_id it was constructed with.
            if (scope) g.scope_id = scope;
            grants.push_back(g);
        }
    }
    // Ids 1 to 6 are the ones the http rows use (fetch has 1 and 6), and they share one list of
    // patterns. Plain http is listed for this machine's own addresses alone.
    for (int id = 1; id <= 6; ++id)
        table.command_scopes[id].allow =
            url_values({"https://*", "http://127.0.0.1:*", "http://localhost:*"});
    // Scope 7 belongs to the second grant of shell execute and names a single program, the bundled
    // back end.
    table.command_scopes[7].allow = {{{"args", true}, {"name", "sidecar_api"}, {"sidecar", true}}};
    // Ids 8 to 11 serve the fs rows that read, open and write; id 11 is shared by open, write and
    // write_file.
    for (int id = 8; id <= 11; ++id) table.command_scopes[id].allow = {{{"path", "**"}}};
    // Creates the entry with nothing in it, so the group is present in the table but adds no
    // patterns.
    table.group_scopes["fs"] = {};
    auto opener = url_values({"mailto:*", "tel:*", "http://*", "https://*"});
    // The four patterns are listed twice, giving eight entries. The copy is needed because a
    // vector must not be given its own range to insert.
    auto twice = opener;
    twice.insert(twice.end(), opener.begin(), opener.end());
    table.group_scopes["opener"].allow = twice;
    return table;
}

} // namespace corvella
