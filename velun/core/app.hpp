#pragma once
// Application builder, the running app and the handle every component shares.
#include "backend.hpp"
#include "context.hpp"
#include "invoke.hpp"
#include "menu.hpp"
#include "paths.hpp"
#include "runtime.hpp"
#include "state.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velun {

class AppHandle;

class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Called when the app is built, before the window system starts (which takes a while):
    // work that needs neither may begin here on a thread of its own, for initialize to wait on.
    virtual void prepare(const AppPaths& paths, const nlohmann::json& settings);
    // Called when the app is built; an error stops start-up.
    virtual std::expected<void, std::string> initialize(const AppHandle& app,
                                                        const nlohmann::json& settings);
    // Script every page receives at document start, if any.
    virtual std::string init_script() const { return {}; }
    // Handles "plugin:<name>|<command>" after the authority allowed it.
    virtual InvokeResult handle(const AppHandle& app, std::string_view command, Invocation& call);
    // After the loop ended, before the process ends or re-executes itself.
    virtual void on_exit() {}
};

// PageEnded: a window's page lost its web process; `window` names the window and `reason`
// says why ("crashed", "exceeded its memory limit"). The page shows nothing until reloaded.
enum class RunEventKind { Ready, ExitRequested, Exit, PageEnded };
struct RunEvent {
    RunEventKind kind;
    int code = 0;
    std::string window = {};
    std::string reason = {};
};
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;
// The look a window opens in, asked for just before it is created.
using WindowLookSource = std::function<std::optional<WindowLook>(const AppHandle&, const WindowConfig&)>;
using MenuEventHandler = std::function<void(const AppHandle&, const std::string& id)>;

// Decides whether a "plugin:" call may reach its plugin and with which scopes.
// By default the context's access table decides.
using Authority = std::function<std::expected<CallScopes, std::string>(const Invocation&)>;

inline constexpr int restart_exit_code = 2147483647;

namespace detail {
struct AppInner;
}

class AppHandle {
  public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}

    template <class T> bool manage(T initial) const { return states().manage<T>(std::move(initial)); }
    template <class T> std::shared_ptr<Locked<T>> state() const { return states().state<T>(); }

    const Context& context() const;
    const PackageInfo& package_info() const;
    const AppPaths& path() const;

    // Broadcast to every listener in every window.
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) const;
    // Through one window; still a broadcast, matching how the shell uses it.
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             const nlohmann::json& payload) const;
    bool has_window(std::string_view label) const;

    std::expected<void, std::string> set_menu(std::shared_ptr<Menu> menu) const;
    std::shared_ptr<Menu> menu() const;
    void on_menu_event(MenuEventHandler handler) const;
    std::expected<void, std::string> refresh_menu_entry(const MenuEntry& entry) const;

    // Through the desktop's screen reader; on the main thread (queued there from elsewhere).
    void announce(std::string text, Politeness politeness) const;
    // Off the main thread the change is queued and a failure there is not reported.
    std::expected<void, std::string> set_caret_browsing(std::string label, bool enabled) const;
    // The window's page loaded afresh from its first address; queued off the main thread.
    void reload_page(std::string label) const;
    // A page of the shell's own in place of the app (no script of the app runs in it).
    void show_page_html(std::string label, std::string html) const;

    void run_on_main_thread(std::function<void()> task) const;
    void spawn(std::function<void()> task) const; // a short task on the async runtime
    // A task that blocks for a child's whole life gets its own thread.
    std::expected<void, std::string> spawn_long_lived(std::function<void()> task) const;
    void exit(int code) const;
    void request_restart() const;
    bool restart_requested() const;

    Plugin* plugin(std::string_view name) const;
    explicit operator bool() const { return static_cast<bool>(inner_); }

  private:
    StateRegistry& states() const;
    std::shared_ptr<detail::AppInner> inner_;
};

class App {
  public:
    explicit App(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}
    AppHandle handle() const { return AppHandle(inner_); }
    // Runs the loop until exit; returns the exit code. Re-executes the program
    // after the loop when a restart was requested.
    int run(RunEventHandler handler);

  private:
    std::shared_ptr<detail::AppInner> inner_;
};

class Builder {
  public:
    Builder();
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& setup(SetupHook hook);
    Builder& window_look(WindowLookSource source);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& authority(Authority authority);
    Builder& backend(std::unique_ptr<Backend> backend);
    Builder& env(EnvReader env);
    Builder& executable(std::filesystem::path exe);
    std::vector<std::string> plugin_names() const;
    // Initialises the plugins; an error is the framework's text.
    std::expected<App, std::string> build(Context context);

  private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
    WindowLookSource window_look_;
    InvokeHandler invoke_;
    Authority authority_;
    std::unique_ptr<Backend> backend_;
    EnvReader env_;
    std::filesystem::path exe_;
};

} // namespace velun
