#include "setup.hpp"

#include "commands/startup_hint.hpp"
#include "main/console.hpp"
#include "main/shared_state.hpp"
#include "main/wipe.hpp"
#include "menu/menu_actions.hpp"
#include "menu/menu_bar.hpp"
#include "privacy/private_tree.hpp"
#include "supervisor/supervisor.hpp"

#include <algorithm>

namespace corvella {

namespace {

// Folders and files an earlier version left readable by others (mail in the web view's storage,
// the logs) become the user's alone; the back end mends its own folder too when it starts.
void make_app_folders_private(const velun::AppPaths& paths) {
    std::vector<std::filesystem::path> roots;
    for (const auto& dir : {paths.config_dir(), paths.data_dir(), paths.local_data_dir()})
        if (dir && std::find(roots.begin(), roots.end(), *dir) == roots.end())
            roots.push_back(*dir);
    for (const auto& root : roots)
        privacy::make_tree_private(root);
}

} // namespace

std::expected<void, std::string> setup_app(const velun::AppHandle& handle) {
    velun::AppHandle app = handle;

    auto menu = menu::build_desktop_menu(app);
    if (!menu) return std::unexpected(menu.error());
    if (auto r = app.set_menu(*menu); !r) return std::unexpected(r.error());
    app.on_menu_event(menu::handle_menu_event);

    app.manage(SidecarProcessState{});
    app.manage(SupportRecordingState{});
    app.manage(StartupHintState{});
    app.manage(SessionStoreCache{});

    run_wipe_check(app.path(), app.path().env(), console_out, console_err);
    make_app_folders_private(app.path());

    console_out("[velun] Creating sidecar...");
    (void)launch_sidecar(app); // it reports its own failures
    console_out("[velun] Sidecar spawned and monitoring started.");

    start_startup_hint_thread(app);
    console_out("[velun] Corvella app initialized successfully!");
    return {};
}

} // namespace corvella
