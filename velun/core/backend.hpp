#pragma once
// What a window backend (GTK or headless) offers the app. Every method is
// called on the main thread except post(), which may be called from anywhere.
#include "context.hpp"
#include "invoke.hpp"
#include "menu.hpp"
#include "paths.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace velun {

struct BackendHooks {
    // A call from a page; the backend has checked that it came from our own scheme.
    std::function<void(Invocation)> invoke;
    std::function<void(std::string id)> menu_event;
    // The last window was closed by the user.
    std::function<void()> last_window_closed;
};

class Backend {
  public:
    virtual ~Backend() = default;
    // Checks the display etc.; a failure is a clear text.
    virtual std::expected<void, std::string> init(const Context& context, const AppPaths& paths,
                                                  BackendHooks hooks) = 0;
    // Scripts every page gets at document start (bridge, plugin scripts).
    virtual void add_init_script(std::string source) = 0;
    virtual std::expected<void, std::string> create_window(const WindowConfig& config) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    // Runs a script in one window, or every window when label is empty.
    virtual std::expected<void, std::string> eval(std::string_view label, std::string script) = 0;
    virtual std::expected<void, std::string> set_menu(std::shared_ptr<Menu> menu) = 0;
    // Re-reads an entry's checked/enabled/label/accelerator after a change.
    virtual std::expected<void, std::string> refresh_menu_entry(const MenuEntry& entry) = 0;
    // Runs the loop; on_ready runs once inside it, when it starts.
    virtual void run(std::function<void()> on_ready) = 0;
    virtual void quit() = 0;
    virtual void post(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;
};

} // namespace velun
