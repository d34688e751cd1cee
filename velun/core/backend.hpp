#pragma once
// What a window backend (GTK or headless) offers the app. Every method is
// called on the main thread except post(), which may be called from anywhere.
#include "context.hpp"
#include "invoke.hpp"
#include "menu.hpp"
#include "paths.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velun {

// Window geometry is in physical pixels, as the page's own APIs see the screen.
struct PhysicalPosition {
    int x = 0, y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
    int width = 0, height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct MonitorInfo {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    PhysicalPosition work_position; // the part not taken by panels and docks
    PhysicalSize work_size;
    double scale_factor = 1.0;
};

enum class Theme { Light, Dark };

// One window as the backend sees it right now.
struct WindowState {
    std::string title;
    bool maximized = false, minimized = false, fullscreen = false, focused = false;
    bool visible = false, decorated = true, resizable = true, maximizable = true;
    bool minimizable = true, closable = true, always_on_top = false, enabled = true;
    PhysicalSize inner_size, outer_size;
    // Unknown where the display server does not tell clients where they are.
    std::optional<PhysicalPosition> inner_position, outer_position;
    double scale_factor = 1.0;
    std::optional<Theme> theme;
    std::optional<MonitorInfo> monitor;
};

struct ScreenState {
    std::vector<MonitorInfo> monitors;
    std::optional<std::size_t> primary; // index into monitors
    std::optional<PhysicalPosition> cursor;
};

enum class WindowAction { Minimize, ToggleMaximize, Close, StartDragging };

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot; "*" for any
};

struct FileDialogRequest {
    enum class Mode { Open, Save };
    Mode mode = Mode::Open;
    std::string title; // empty: the backend's own wording
    bool directory = false, multiple = false, can_create_directories = true;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
};
// The chosen paths, or nothing when the user cancelled.
using FileDialogAnswer = std::expected<std::optional<std::vector<std::string>>, std::string>;

enum class MessageKind { Info, Warning, Error };
struct MessageDialogRequest {
    std::string title, message;
    MessageKind kind = MessageKind::Info;
    std::string ok_label; // empty: the backend's own wording
};

// A picture of a window as PNG bytes, and its size in physical pixels.
struct WindowSnapshot {
    std::string png;
    int width = 0, height = 0;
};
enum class SnapshotStage {
    NoWindow,   // no window with that label
    NotStarted, // the capture could not be started
    Capture,    // it started and failed, or did not finish in time
};
struct SnapshotFailure {
    SnapshotStage stage = SnapshotStage::Capture;
    std::string text;
};
using SnapshotAnswer = std::expected<WindowSnapshot, SnapshotFailure>;

// How urgently a screen reader should speak an announcement.
enum class Politeness { Polite, Assertive };

struct BackendHooks {
    // A call from a page; the backend has checked that it came from our own scheme.
    std::function<void(Invocation)> invoke;
    std::function<void(std::string id)> menu_event;
    // The last window was closed by the user.
    std::function<void()> last_window_closed;
    // A web or mail link the user activated in a page, for the system's opener.
    std::function<void(std::string url)> open_link;
    // A window's page lost its web process (not by our own request); why, in a few words.
    std::function<void(std::string label, std::string reason)> page_ended;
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

    // Windows, on the main thread. The defaults suit a backend without windows.
    virtual std::vector<std::string> window_labels() const { return {}; }
    virtual std::expected<WindowState, std::string> window_state(std::string_view label) const {
        return std::unexpected(no_window_text(label));
    }
    virtual std::expected<ScreenState, std::string> screen_state() const { return ScreenState{}; }
    virtual std::expected<void, std::string> window_action(std::string_view label, WindowAction) {
        return std::unexpected(no_window_text(label));
    }

    // Dialogs are modal to the window and never block the loop: `done` runs on
    // the main thread once the user has answered (never, if the loop ends first).
    virtual void show_file_dialog(std::string_view label, FileDialogRequest,
                                  std::function<void(FileDialogAnswer)> done) {
        done(std::unexpected(no_window_text(label)));
    }
    virtual void show_message_dialog(std::string_view label, MessageDialogRequest,
                                     std::function<void(std::expected<void, std::string>)> done) {
        done(std::unexpected(no_window_text(label)));
    }

    // Fullscreen on or off; the window's state reports it once the display has done it.
    virtual std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) {
        (void)on;
        return std::unexpected(no_window_text(label));
    }

    // Pictures the window without blocking the loop: `done` runs once on the
    // main thread, at the latest when `limit` has passed (then with a failure).
    virtual void snapshot_window(std::string_view label, std::chrono::milliseconds limit,
                                 std::function<void(SnapshotAnswer)> done) {
        (void)limit;
        done(std::unexpected(SnapshotFailure{SnapshotStage::NoWindow, no_window_text(label)}));
    }

    // Speaks a short text through the desktop's screen reader, where one listens;
    // a backend without one drops it.
    virtual void announce(std::string text, Politeness politeness) {
        (void)text;
        (void)politeness;
    }

    // Caret browsing in one window's view, or every view when label is empty.
    virtual std::expected<void, std::string> set_caret_browsing(std::string_view label,
                                                                bool enabled) {
        (void)enabled;
        return std::unexpected(no_window_text(label));
    }

    // Loads the window's page afresh from the address it was opened with.
    virtual std::expected<void, std::string> reload(std::string_view label) {
        return std::unexpected(no_window_text(label));
    }
    // Shows this HTML in the window in place of its page.
    virtual std::expected<void, std::string> load_html(std::string_view label,
                                                       std::string_view html) {
        (void)html;
        return std::unexpected(no_window_text(label));
    }

    static std::string no_window_text(std::string_view label) {
        return "there is no window labelled " + std::string(label);
    }
};

} // namespace velun
