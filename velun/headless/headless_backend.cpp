#include "headless_backend.hpp"

#include <algorithm>

namespace velun {

std::expected<void, std::string> HeadlessBackend::init(const Context&, const AppPaths&,
                                                       BackendHooks hooks) {
    std::lock_guard guard(mutex_);
    hooks_ = std::move(hooks);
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
    return {};
}

bool HeadlessBackend::has_window(std::string_view label) const {
    std::lock_guard guard(mutex_);
    return std::any_of(windows_.begin(), windows_.end(),
                       [&](const WindowConfig& w) { return w.label == label; });
}

std::expected<void, std::string> HeadlessBackend::eval(std::string_view label, std::string script) {
    std::lock_guard guard(mutex_);
    if (!eval_error_.empty()) return std::unexpected(eval_error_);
    evals_.push_back({std::string(label), std::move(script)});
    return {};
}

std::expected<void, std::string> HeadlessBackend::set_menu(std::shared_ptr<Menu> menu) {
    std::lock_guard guard(mutex_);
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
    on_ready();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
        std::lock_guard guard(mutex_);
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
    post([this, call = std::move(call)]() mutable { hooks_.invoke(std::move(call)); });
}

void HeadlessBackend::simulate_menu_event(std::string id) {
    post([this, id = std::move(id)] { hooks_.menu_event(id); });
}

void HeadlessBackend::close_all_windows() {
    post([this] {
        {
            std::lock_guard guard(mutex_);
            windows_.clear();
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

void HeadlessBackend::remove_window(std::string_view label) {
    std::lock_guard guard(mutex_);
    std::erase_if(windows_, [&](const WindowConfig& w) { return w.label == label; });
}

} // namespace velun
