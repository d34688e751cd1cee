#pragma once
// A backend without a window, for tests: the loop runs posted tasks until quit,
// scripts sent to pages are recorded, and calls or menu choices can be simulated.
#include "velun/core/backend.hpp"

#include <condition_variable>
#include <deque>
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

    // Test controls (thread-safe).
    void simulate_invoke(Invocation call);
    void simulate_menu_event(std::string id);
    void close_all_windows();
    std::vector<Eval> evals() const;
    std::vector<std::string> init_scripts() const;
    std::vector<WindowConfig> windows() const;
    std::shared_ptr<Menu> installed_menu() const;
    // Makes eval() fail with this text (empty: succeed).
    void fail_evals_with(std::string text);
    void fail_set_menu_with(std::string text);
    void remove_window(std::string_view label);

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
};

} // namespace velun
