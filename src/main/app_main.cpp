/*
 * Builds the application and runs it to its exit code. The process-wide settings come first, then
 * the builder receives the backend, plugins, set-up and command handler. The context is created on
 * a separate thread with a larger stack, may be adjusted, and is consumed by the build. Once
 * running, a page that ended goes to page recovery and other events go to the general handler. The
 * plugins and command bodies keep plain references to the backend, which the builder owns from the
 * start.
 */
#include "app_main.hpp"

#include "commands/desktop.hpp"
#include "commands/dispatcher.hpp"
#include "commands/links.hpp"
#include "commands/screenshot.hpp"
#include "commands/window_look.hpp"
#include "menu/menu_sync.hpp"
#include "main/console.hpp"
#include "main/migrations.hpp"
#include "main/page_recovery.hpp"
#include "main/setup.hpp"
#include "privacy/private_tree.hpp"
#include "velun/core/launch.hpp"
#include "supervisor/supervisor.hpp"
#include "package/context.hpp"
#include "package/frontend_assets.hpp"
#include "velun/plugins/app/app_plugin.hpp"
#include "velun/plugins/dialog/dialog_plugin.hpp"
#include "velun/plugins/event/event_plugin.hpp"
#include "velun/plugins/fs/fs_plugin.hpp"
#include "velun/plugins/http/http_plugin.hpp"
#include "velun/plugins/notification/notification_plugin.hpp"
#include "velun/plugins/opener/opener_plugin.hpp"
#include "velun/plugins/path/path_plugin.hpp"
#include "velun/plugins/shell/shell_plugin.hpp"
#include "velun/plugins/sql/sql_plugin.hpp"
#include "velun/plugins/store/store_plugin.hpp"
#include "velun/plugins/updater/updater_plugin.hpp"
#include "velun/plugins/window/window_plugin.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <pthread.h>

namespace corvella {

// Binds each command to a free function. Those that act on a window take its label from the call,
// so they work on the window that asked; the rest need the app handle or just their arguments.
CommandBodies shell_command_bodies(velun::Backend& backend) {
    CommandBodies b;
    // The backend outlives the app and so every call.
    b.toggle_fullscreen = [&backend](const velun::AppHandle&, const velun::CallContext& window) {
        return toggle_fullscreen(backend, window.window_label);
    };
    b.open_external_url = [](const std::string& url) { return open_external_url(url); };
    b.sync_desktop_app_menu = [](const velun::AppHandle& a, const nlohmann::json& state) {
        return menu::sync_desktop_app_menu(a, state);
    };
    b.capture_window_screenshot = [&backend](const velun::AppHandle& a,
                                             const velun::CallContext& window,
                                             std::optional<std::string> directory_path,
                                             ScreenshotDone done) {
        // The outcome is delivered through `done` and not as a return value, so the callback is
        // moved along and must not be used here afterwards.
        capture_window_screenshot(backend, a.path(), window.window_label,
                                  std::move(directory_path), std::move(done));
    };
    b.restart_app = [](const velun::AppHandle& a) -> std::expected<std::string, std::string> {
        return restart_app(a);
    };
    b.start_sidecar = [](const velun::AppHandle& a) { return start_sidecar(a); };
    b.shutdown_sidecar = [](const velun::AppHandle& a) { return shutdown_sidecar(a); };
    b.is_sidecar_running = [](const velun::AppHandle& a) { return is_sidecar_running(a); };
    return b;
}

void assemble(velun::Builder& builder, velun::Backend& backend) {
    // The platform's own groups come first; then the app's plugins in their fixed order.
    builder.plugin(std::make_unique<velun::event::EventPlugin>());
    builder.plugin(std::make_unique<velun::app::AppPlugin>());
    builder.plugin(std::make_unique<velun::path::PathPlugin>());
    builder.plugin(std::make_unique<velun::window::WindowPlugin>(backend));

    builder.plugin(std::make_unique<velun::opener::OpenerPlugin>());
    builder.plugin(std::make_unique<velun::store::StorePlugin>());
    builder.plugin(std::make_unique<velun::files::FsPlugin>());
    builder.plugin(std::make_unique<velun::shell::ShellPlugin>());
    builder.plugin(std::make_unique<velun::http::HttpPlugin>());
    builder.plugin(std::make_unique<velun::notification::NotificationPlugin>());
    builder.plugin(std::make_unique<velun::updater::UpdaterPlugin>());
    builder.plugin(std::make_unique<velun::dialog::DialogPlugin>(backend));
    // Held by its concrete type until the migrations are registered, since the builder takes
    // ownership on the next step but one.
    auto sql = std::make_unique<velun::sql::SqlPlugin>();
    sql->add_migrations("sqlite:work_timer.db", work_timer_migrations());
    builder.plugin(std::move(sql));
    builder.setup(setup_app);
    // Gives a look in every case: the stored one, or the first start's when there is none that can
    // be read. The window's own configuration plays no part.
    builder.window_look([](const velun::AppHandle& app, const velun::WindowConfig&) {
        return std::optional(window_look_at_start(app.path()));
    });
    // The bodies are built once and live inside the handler, so each call uses the same set.
    builder.invoke_handler([bodies = shell_command_bodies(backend)](const velun::AppHandle& app,
                                                              velun::Invocation& call) {
        return dispatch_command(app, call, bodies);
    });
}

// False means fn never ran; true means it ran to its end. An exception must not leave fn, because
// on this thread it would end the process instead of reaching the caller.
bool run_on_big_stack(const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) == 0;
    pthread_t thread;
    // The plus turns the captureless lambda into the plain function pointer that pthread_create
    // takes. What it needs comes in through `p`.
    auto body = +[](void* p) -> void* {
        // The kernel keeps 15 bytes of a thread's name.
        pthread_setname_np(pthread_self(), "generated velun");
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    // Skipped when the stack size was refused, so fn never runs on a smaller stack. Passing the
    // address of the caller's fn works because the join below keeps this call, and so fn, alive
    // until the thread ends. The const cast away here is put back in the body.
    ok = ok && pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)) == 0;
    // Needed on success and failure alike; a thread already created does not depend on the
    // attributes.
    pthread_attr_destroy(&attr);
    if (!ok) return false;
    pthread_join(thread, nullptr);
    return true;
}

int app_main(std::unique_ptr<velun::Backend> backend, const ContextAdjustment& adjust) {
    // Before anything is written or started: the web view's processes inherit it, and they keep
    // the mail the page caches.
    velun::set_user_umask(privacy::keep_new_files_private());
    // A write to a back end that has gone must fail with an error, not end the shell.
    std::signal(SIGPIPE, SIG_IGN);

    velun::Builder builder;
    // Taken before the move, which leaves `backend` null. The object stays at the same address, so
    // the reference holds as long as its new owner does.
    velun::Backend& window_backend = *backend;
    builder.backend(std::move(backend));
    assemble(builder, window_backend);

    std::optional<velun::Context> context;
    bool panicked = false;
    // `context` and `panicked` are written on the other thread without a lock. That works because
    // the join inside run_on_big_stack comes before they are read here.
    bool started = run_on_big_stack([&] {
        try {
            context = create_generated_context(&frontend_assets());
        } catch (...) {
            // Exceptions are turned into a flag, since they cannot cross from one thread to the
            // other.
            panicked = true;
        }
    });
    if (!started) {
        console_err("unable to create thread with 8MiB stack");
        return 101;
    }
    // Creating the context ends in 101 when it fails, whether by the thread or by an exception; a
    // failed build below ends in 1.
    if (panicked || !context) {
        console_err("the generated Velun `Context` panicked during creation");
        return 101;
    }

    // The default argument is an empty function, and calling that would throw.
    if (adjust)
        adjust(*context);
    auto app = builder.build(std::move(*context));
    if (!app) {
        console_err("Error while running velun application: " + app.error());
        return 1;
    }
    // One guard serves the whole run, so what it records at one page end is there at the next. The
    // shared pointer lets copies of the callback use the same guard.
    auto guard = std::make_shared<ReloadGuard>();
    return app->run([guard](const velun::AppHandle& handle, const velun::RunEvent& event) {
        if (event.kind == velun::RunEventKind::PageEnded)
            recover_page(handle, event, *guard, ReloadGuard::Clock::now());
        else
            on_run_event(handle, event);
    });
}

} // namespace corvella
