#pragma once
// A backend without a window, for tests: the loop runs posted tasks until quit,
// scripts sent to pages are recorded, and calls or menu choices can be simulated.
#include "velun/core/backend.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velun {

class HeadlessBackend : public Backend {
  public:
    struct Eval {
        std::string label;
        std::string script;
    };
    struct ActionRecord {
        std::string label;
        WindowAction action;
    };
    struct Announcement {
        std::string text;
        Politeness politeness;
    };
    struct CaretBrowsingRecord {
        std::string label;
        bool enabled;
    };
    struct FileDialogRecord {
        std::string label;
        FileDialogRequest request;
    };
    struct MessageDialogRecord {
        std::string label;
        MessageDialogRequest request;
    };

    std::expected<void, std::string> init(const Context& context, const AppPaths& paths,
                                          BackendHooks hooks) override;
    void add_init_script(std::string source) override;
    std::expected<void, std::string> create_window(const WindowConfig& config) override;
    bool has_window(std::string_view label) const override;
    std::expected<void, std::string> eval(std::string_view label, std::string script) override;
    std::expected<void, std::string> set_menu(std::shared_ptr<Menu> menu) override;
    std::expected<void, std::string> refresh_menu_entry(const MenuEntry& entry) override;
    void run(std::function<void()> on_ready) override;
    void quit() override;
    void post(std::function<void()> task) override;
    bool on_main_thread() const override;

    std::vector<std::string> window_labels() const override;
    std::expected<WindowState, std::string> window_state(std::string_view label) const override;
    std::expected<ScreenState, std::string> screen_state() const override;
    std::expected<void, std::string> window_action(std::string_view label,
                                                   WindowAction action) override;
    void show_file_dialog(std::string_view label, FileDialogRequest request,
                          std::function<void(FileDialogAnswer)> done) override;
    void show_message_dialog(std::string_view label, MessageDialogRequest request,
                             std::function<void(std::expected<void, std::string>)> done) override;
    std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override;
    void announce(std::string text, Politeness politeness) override;
    // Recorded; an empty label reaches every window, a label no window has fails.
    std::expected<void, std::string> set_caret_browsing(std::string_view label,
                                                        bool enabled) override;
    // Recorded; a label no window has fails.
    std::expected<void, std::string> reload(std::string_view label) override;
    std::expected<void, std::string> load_html(std::string_view label,
                                               std::string_view html) override;
    // Answers with the next scripted picture; without one, a failure.
    void snapshot_window(std::string_view label, std::chrono::milliseconds limit,
                         std::function<void(SnapshotAnswer)> done) override;

    // Test controls (thread-safe).
    void simulate_invoke(Invocation call);
    void simulate_menu_event(std::string id);
    void close_all_windows();
    // The window's page lost its web process, as the view reports it.
    void simulate_page_ended(std::string label, std::string reason);
    // What reached the windows' pages: "reload" or the HTML shown, by window label.
    struct PageLoad {
        std::string label;
        std::optional<std::string> html; // none: a reload
    };
    std::vector<PageLoad> page_loads() const;
    std::vector<Eval> evals() const;
    std::vector<std::string> init_scripts() const;
    std::vector<WindowConfig> windows() const;
    std::shared_ptr<Menu> installed_menu() const;
    // Makes eval() fail with this text (empty: succeed).
    void fail_evals_with(std::string text);
    void fail_set_menu_with(std::string text);
    void remove_window(std::string_view label);
    // A window starts as its configuration describes it; tests change it here.
    void update_window(std::string_view label, const std::function<void(WindowState&)>& change);
    void set_screen(ScreenState screen);
    std::vector<ActionRecord> window_actions() const;
    // Dialogs take the scripted answers in order; without one they are cancelled.
    void script_file_dialog(FileDialogAnswer answer);
    std::vector<FileDialogRecord> file_dialogs() const;
    std::vector<MessageDialogRecord> message_dialogs() const;
    void script_snapshot(SnapshotAnswer answer);
    std::vector<Announcement> announcements() const;
    std::vector<CaretBrowsingRecord> caret_browsing_changes() const;
    // The labels of the windows pictured, in order.
    std::vector<std::string> snapshot_requests() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;
    std::thread::id main_thread_;
    BackendHooks hooks_;
    std::vector<Eval> evals_;
    std::vector<std::string> init_scripts_;
    std::vector<WindowConfig> windows_;
    std::shared_ptr<Menu> menu_;
    std::string eval_error_, menu_error_;
    std::map<std::string, WindowState, std::less<>> states_;
    ScreenState screen_;
    std::vector<ActionRecord> actions_;
    std::deque<FileDialogAnswer> file_answers_;
    std::vector<FileDialogRecord> file_dialogs_;
    std::vector<MessageDialogRecord> message_dialogs_;
    std::deque<SnapshotAnswer> snapshot_answers_;
    std::vector<std::string> snapshot_requests_;
    std::vector<Announcement> announcements_;
    std::vector<CaretBrowsingRecord> caret_changes_;
    std::vector<PageLoad> page_loads_;
};

} // namespace velun
