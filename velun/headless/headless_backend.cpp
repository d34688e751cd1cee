/*
 * Plays the part of a window system with data in memory: windows are entries in windows_ and
 * states_, and scripts, page loads, dialogs and actions are recorded for reading back. Work for
 * the main thread goes through post into queue_, which run drains on its calling thread until
 * quit. Answers and errors set beforehand decide what later calls return. The shared records are
 * guarded by mutex_, which is released before queued tasks, hooks and `done` callbacks run, so
 * that these can call the backend again.
 */
#include "headless_backend.hpp"

#include <algorithm>

namespace velun {

std::expected<void, std::string> HeadlessBackend::init(const Context&, const AppPaths&,
                                                       BackendHooks hooks) {
    std::lock_guard guard(mutex_);
    hooks_ = std::move(hooks);
    // Until run takes over the role, the thread that called init counts as the main one.
    main_thread_ = std::this_thread::get_id();
    return {};
}

void HeadlessBackend::add_init_script(std::string source) {
    std::lock_guard guard(mutex_);
    init_scripts_.push_back(std::move(source));
}

std::expected<void, std::string> HeadlessBackend::create_window(const WindowConfig& config) {
    std::lock_guard guard(mutex_);
    windows_.push_back(config);
    WindowState state;
    state.title = config.title;
    state.maximized = config.maximized;
    state.fullscreen = config.fullscreen;
    // A hidden window is never recorded as focused, even when the config asks for focus.
    state.focused = config.focus && config.visible;
    state.visible = config.visible;
    state.decorated = config.decorations;
    state.resizable = config.resizable;
    state.maximizable = config.maximizable;
    state.minimizable = config.minimizable;
    state.closable = config.closable;
    // The conversion drops any fraction, so 800.9 would become 800. No frame is modelled, which is
    // why the outer size equals the inner one.
    state.inner_size = {int(config.width), int(config.height)};
    state.outer_size = state.inner_size;
    state.inner_position = state.outer_position = PhysicalPosition{};
    state.theme = Theme::Light;
    // Creating a label again replaces its state with a fresh one.
    states_.insert_or_assign(config.label, std::move(state));
    return {};
}

bool HeadlessBackend::has_window(std::string_view label) const {
    std::lock_guard guard(mutex_);
    return std::any_of(windows_.begin(), windows_.end(),
                       [&](const WindowConfig& w) { return w.label == label; });
}

std::expected<void, std::string> HeadlessBackend::eval(std::string_view label, std::string script) {
    std::lock_guard guard(mutex_);
    // While an error text is set, each call fails with it and the script is not recorded; setting
    // an empty text lets calls succeed again.
    if (!eval_error_.empty()) return std::unexpected(eval_error_);
    evals_.push_back({std::string(label), std::move(script)});
    return {};
}

std::expected<void, std::string> HeadlessBackend::set_menu(std::shared_ptr<Menu> menu) {
    std::lock_guard guard(mutex_);
    // On failure the menu installed earlier stays in place.
    if (!menu_error_.empty()) return std::unexpected(menu_error_);
    menu_ = std::move(menu);
    return {};
}

std::expected<void, std::string> HeadlessBackend::refresh_menu_entry(const MenuEntry&) { return {}; }

void HeadlessBackend::run(std::function<void()> on_ready) {
    {
        std::lock_guard guard(mutex_);
        main_thread_ = std::this_thread::get_id();
    }
    // Called without the lock and before the first task, so it can post work or call quit itself.
    on_ready();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            // The condition is checked before sleeping, so a post or quit that came before the
            // wait is not lost.
            cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            // Waking with nothing queued can only mean that quit was called.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // The lock is not held here, so a task can post further tasks or quit without blocking on
        // mutex_.
        task();
        std::lock_guard guard(mutex_);
        // Quitting still drains the queue: if the first of three tasks calls quit, the other two
        // run before the loop returns, and so does anything they post.
        if (quit_ && queue_.empty()) return;
    }
}

void HeadlessBackend::quit() {
    {
        std::lock_guard guard(mutex_);
        quit_ = true;
    }
    cv_.notify_all();
}

// Can be called from any thread. Tasks run in the order they were posted, and none runs inside
// this call, even on the main thread.
void HeadlessBackend::post(std::function<void()> task) {
    {
        std::lock_guard guard(mutex_);
        queue_.push_back(std::move(task));
    }
    cv_.notify_all();
}

bool HeadlessBackend::on_main_thread() const {
    std::lock_guard guard(mutex_);
    return std::this_thread::get_id() == main_thread_;
}

void HeadlessBackend::simulate_invoke(Invocation call) {
    // The hook is looked up when the task runs, so init must have stored the hooks by then.
    // `mutable` allows the captured call to be moved on instead of copied.
    post([this, call = std::move(call)]() mutable { hooks_.invoke(std::move(call)); });
}

void HeadlessBackend::simulate_menu_event(std::string id) {
    post([this, id = std::move(id)] { hooks_.menu_event(id); });
}

void HeadlessBackend::simulate_page_ended(std::string label, std::string reason) {
    post([this, label = std::move(label), reason = std::move(reason)] {
        // This hook may be left unset; calling an empty std::function would throw.
        if (hooks_.page_ended) hooks_.page_ended(label, reason);
    });
}

std::expected<void, std::string> HeadlessBackend::reload(std::string_view label) {
    // has_window takes mutex_ itself, so it is asked before the lock is taken below.
    if (!has_window(label)) return std::unexpected(no_window_text(label));
    std::lock_guard guard(mutex_);
    // The empty optional marks a reload; load_html stores its text in the same place.
    page_loads_.push_back({std::string(label), std::nullopt});
    return {};
}

std::expected<void, std::string> HeadlessBackend::load_html(std::string_view label,
                                                            std::string_view html) {
    if (!has_window(label)) return std::unexpected(no_window_text(label));
    std::lock_guard guard(mutex_);
    page_loads_.push_back({std::string(label), std::string(html)});
    return {};
}

// Returns a copy made under the lock, so the caller can read it while other threads go on
// recording.
std::vector<HeadlessBackend::PageLoad> HeadlessBackend::page_loads() const {
    std::lock_guard guard(mutex_);
    return page_loads_;
}

void HeadlessBackend::close_all_windows() {
    // The windows stay listed until the loop reaches this task. The inner block ends the lock
    // before the hook runs, leaving the hook free to query windows or quit.
    post([this] {
        {
            std::lock_guard guard(mutex_);
            windows_.clear();
            states_.clear();
        }
        hooks_.last_window_closed();
    });
}

std::vector<HeadlessBackend::Eval> HeadlessBackend::evals() const {
    std::lock_guard guard(mutex_);
    return evals_;
}

std::vector<std::string> HeadlessBackend::init_scripts() const {
    std::lock_guard guard(mutex_);
    return init_scripts_;
}

std::vector<WindowConfig> HeadlessBackend::windows() const {
    std::lock_guard guard(mutex_);
    return windows_;
}

// The caller shares ownership of the menu with the backend; the Menu itself is not copied.
std::shared_ptr<Menu> HeadlessBackend::installed_menu() const {
    std::lock_guard guard(mutex_);
    return menu_;
}

void HeadlessBackend::fail_evals_with(std::string text) {
    std::lock_guard guard(mutex_);
    eval_error_ = std::move(text);
}

void HeadlessBackend::fail_set_menu_with(std::string text) {
    std::lock_guard guard(mutex_);
    menu_error_ = std::move(text);
}

// Drops the window and its state without calling last_window_closed, unlike a Close through
// window_action. An unknown label changes nothing.
void HeadlessBackend::remove_window(std::string_view label) {
    std::lock_guard guard(mutex_);
    std::erase_if(windows_, [&](const WindowConfig& w) { return w.label == label; });
    if (auto it = states_.find(label); it != states_.end())
        states_.erase(it);
}

std::vector<std::string> HeadlessBackend::window_labels() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> labels;
    for (const auto& w : windows_)
        labels.push_back(w.label);
    return labels;
}

std::expected<WindowState, std::string>
HeadlessBackend::window_state(std::string_view label) const {
    std::lock_guard guard(mutex_);
    auto it = states_.find(label);
    if (it == states_.end())
        return std::unexpected(no_window_text(label));
    return it->second;
}

std::expected<ScreenState, std::string> HeadlessBackend::screen_state() const {
    std::lock_guard guard(mutex_);
    return screen_;
}

std::expected<void, std::string> HeadlessBackend::window_action(std::string_view label,
                                                                WindowAction action) {
    // Carries the result out of the locked block, so that the hook is called after mutex_ is
    // released.
    bool last_closed = false;
    {
        std::lock_guard guard(mutex_);
        auto it = states_.find(label);
        if (it == states_.end())
            return std::unexpected(no_window_text(label));
        // Recorded before the switch, so a Close leaves its entry even though the state is erased.
        // An action on an unknown label is not recorded.
        actions_.push_back({std::string(label), action});
        WindowState& state = it->second;
        switch (action) {
        case WindowAction::Minimize:
            state.minimized = true;
            break;
        case WindowAction::ToggleMaximize:
            state.maximized = !state.maximized;
            break;
        case WindowAction::StartDragging:
            break;
        case WindowAction::Close:
            // After this erase `state` refers to nothing, so no code below may touch it.
            states_.erase(it);
            std::erase_if(windows_, [&](const WindowConfig& w) { return w.label == label; });
            last_closed = windows_.empty();
            break;
        }
    }
    if (last_closed && hooks_.last_window_closed)
        hooks_.last_window_closed();
    return {};
}

void HeadlessBackend::show_file_dialog(std::string_view label, FileDialogRequest request,
                                       std::function<void(FileDialogAnswer)> done) {
    // Without a scripted answer the dialog ends with an empty optional: no files and no error.
    FileDialogAnswer answer = std::optional<std::vector<std::string>>();
    {
        std::lock_guard guard(mutex_);
        // The request is recorded at once, so it can be read back before the loop delivers the
        // answer.
        file_dialogs_.push_back({std::string(label), std::move(request)});
        if (!file_answers_.empty()) {
            answer = std::move(file_answers_.front());
            file_answers_.pop_front();
        }
    }
    // Answered from the loop, as a real dialog would be.
    post([done = std::move(done), answer = std::move(answer)]() mutable {
        done(std::move(answer));
    });
}

void HeadlessBackend::show_message_dialog(
    std::string_view label, MessageDialogRequest request,
    std::function<void(std::expected<void, std::string>)> done) {
    {
        std::lock_guard guard(mutex_);
        message_dialogs_.push_back({std::string(label), std::move(request)});
    }
    // Message dialogs always report success, and `done` runs only when the loop reaches this task.
    post([done = std::move(done)] { done({}); });
}

void HeadlessBackend::update_window(std::string_view label,
                                    const std::function<void(WindowState&)>& change) {
    std::lock_guard guard(mutex_);
    // An unknown label is ignored. `change` runs with mutex_ held, so it must keep to the state it
    // is given and not call back into the backend.
    if (auto it = states_.find(label); it != states_.end())
        change(it->second);
}

void HeadlessBackend::set_screen(ScreenState screen) {
    std::lock_guard guard(mutex_);
    screen_ = std::move(screen);
}

std::vector<HeadlessBackend::ActionRecord> HeadlessBackend::window_actions() const {
    std::lock_guard guard(mutex_);
    return actions_;
}

void HeadlessBackend::script_file_dialog(FileDialogAnswer answer) {
    std::lock_guard guard(mutex_);
    // Answers are used up in the order they were added, one for each file dialog.
    file_answers_.push_back(std::move(answer));
}

std::vector<HeadlessBackend::FileDialogRecord> HeadlessBackend::file_dialogs() const {
    std::lock_guard guard(mutex_);
    return file_dialogs_;
}

std::vector<HeadlessBackend::MessageDialogRecord> HeadlessBackend::message_dialogs() const {
    std::lock_guard guard(mutex_);
    return message_dialogs_;
}

std::expected<void, std::string> HeadlessBackend::set_fullscreen(std::string_view label, bool on) {
    std::lock_guard guard(mutex_);
    auto it = states_.find(label);
    if (it == states_.end()) return std::unexpected(no_window_text(label));
    // Changes the state alone and adds nothing to the recorded window actions.
    it->second.fullscreen = on;
    return {};
}

void HeadlessBackend::snapshot_window(std::string_view label, std::chrono::milliseconds,
                                      std::function<void(SnapshotAnswer)> done) {
    // The answer given when the window exists but no scripted picture is left.
    SnapshotAnswer answer =
        std::unexpected(SnapshotFailure{SnapshotStage::Capture, "no picture was scripted"});
    {
        std::lock_guard guard(mutex_);
        // A request for an unknown window is neither recorded nor takes a scripted answer, which
        // stays for the next valid request.
        if (!states_.contains(label)) {
            answer = std::unexpected(SnapshotFailure{SnapshotStage::NoWindow, no_window_text(label)});
        } else {
            snapshot_requests_.emplace_back(label);
            if (!snapshot_answers_.empty()) {
                answer = std::move(snapshot_answers_.front());
                snapshot_answers_.pop_front();
            }
        }
    }
    // At once: tests drive no loop for it.
    done(std::move(answer));
}

void HeadlessBackend::script_snapshot(SnapshotAnswer answer) {
    std::lock_guard guard(mutex_);
    snapshot_answers_.push_back(std::move(answer));
}

std::vector<std::string> HeadlessBackend::snapshot_requests() const {
    std::lock_guard guard(mutex_);
    return snapshot_requests_;
}

void HeadlessBackend::announce(std::string text, Politeness politeness) {
    std::lock_guard guard(mutex_);
    announcements_.push_back({std::move(text), politeness});
}

std::expected<void, std::string> HeadlessBackend::set_caret_browsing(std::string_view label,
                                                                     bool enabled) {
    std::lock_guard guard(mutex_);
    // An empty label skips the window check and is recorded as it is, so the call succeeds even
    // with no windows.
    if (!label.empty() && !states_.contains(label)) return std::unexpected(no_window_text(label));
    caret_changes_.push_back({std::string(label), enabled});
    return {};
}

std::vector<HeadlessBackend::Announcement> HeadlessBackend::announcements() const {
    std::lock_guard guard(mutex_);
    return announcements_;
}

std::vector<HeadlessBackend::CaretBrowsingRecord> HeadlessBackend::caret_browsing_changes() const {
    std::lock_guard guard(mutex_);
    return caret_changes_;
}

} // namespace velun
