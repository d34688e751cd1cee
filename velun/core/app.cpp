#include "app.hpp"
#include "acl.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace velun {

namespace detail {
struct AppInner {
    AppInner(Context ctx, AppPaths p) : context(std::move(ctx)), paths(std::move(p)) {}
    Context context;
    AppPaths paths;
    StateRegistry states;
    std::unique_ptr<Backend> backend;
    std::vector<std::unique_ptr<Plugin>> plugins;
    SetupHook setup;
    WindowLookSource window_look;
    InvokeHandler invoke;
    Authority authority;
    std::unique_ptr<Runtime> runtime;
    RunEventHandler run_handler;

    std::mutex menu_mutex;
    std::shared_ptr<Menu> menu;
    MenuEventHandler menu_handler;

    std::atomic<bool> restart{false};
    std::atomic<bool> exit_requested{false};
    int exit_code = 0;
};
} // namespace detail

using detail::AppInner;

void Plugin::prepare(const AppPaths&, const nlohmann::json&) {}

std::expected<void, std::string> Plugin::initialize(const AppHandle&, const nlohmann::json&) {
    return {};
}

InvokeResult Plugin::handle(const AppHandle&, std::string_view, Invocation&) { return NotHandled{}; }

// ---- AppHandle ----

const Context& AppHandle::context() const { return inner_->context; }
const PackageInfo& AppHandle::package_info() const { return inner_->context.package_info; }
const AppPaths& AppHandle::path() const { return inner_->paths; }
StateRegistry& AppHandle::states() const { return inner_->states; }

static std::string event_script(std::string_view event, const nlohmann::json& payload) {
    // The payload goes over as JSON text so the page sees exactly what was sent.
    return "window.__VELUN_EVENT__&&window.__VELUN_EVENT__(" + nlohmann::json(event).dump() +
           "," + nlohmann::json(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).dump() + ");";
}

static std::expected<void, std::string> eval_on_main(AppInner& inner, std::string label,
                                                     std::string script) {
    if (inner.backend->on_main_thread()) return inner.backend->eval(label, std::move(script));
    // Off the main thread the script is queued; a later failure there is not reported back.
    inner.backend->post([&inner, label = std::move(label), script = std::move(script)]() mutable {
        (void)inner.backend->eval(label, std::move(script));
    });
    return {};
}

std::expected<void, std::string> AppHandle::emit(std::string_view event,
                                                 const nlohmann::json& payload) const {
    return eval_on_main(*inner_, "", event_script(event, payload));
}

std::expected<void, std::string> AppHandle::emit_to(std::string_view, std::string_view event,
                                                    const nlohmann::json& payload) const {
    return eval_on_main(*inner_, "", event_script(event, payload));
}

bool AppHandle::has_window(std::string_view label) const {
    return inner_->backend->has_window(label);
}

std::expected<void, std::string> AppHandle::set_menu(std::shared_ptr<Menu> menu) const {
    if (auto r = inner_->backend->set_menu(menu); !r) return r;
    std::lock_guard guard(inner_->menu_mutex);
    inner_->menu = std::move(menu);
    return {};
}

std::shared_ptr<Menu> AppHandle::menu() const {
    std::lock_guard guard(inner_->menu_mutex);
    return inner_->menu;
}

void AppHandle::on_menu_event(MenuEventHandler handler) const {
    std::lock_guard guard(inner_->menu_mutex);
    inner_->menu_handler = std::move(handler);
}

std::expected<void, std::string> AppHandle::refresh_menu_entry(const MenuEntry& entry) const {
    return inner_->backend->refresh_menu_entry(entry);
}

void AppHandle::announce(std::string text, Politeness politeness) const {
    auto inner = inner_;
    if (inner->backend->on_main_thread()) {
        inner->backend->announce(std::move(text), politeness);
        return;
    }
    // The queue belongs to the backend the app owns: the task holds the app weakly.
    std::weak_ptr<AppInner> weak = inner;
    inner->backend->post([weak, text = std::move(text), politeness]() mutable {
        if (auto inner = weak.lock()) inner->backend->announce(std::move(text), politeness);
    });
}

std::expected<void, std::string> AppHandle::set_caret_browsing(std::string label,
                                                               bool enabled) const {
    auto inner = inner_;
    if (inner->backend->on_main_thread()) return inner->backend->set_caret_browsing(label, enabled);
    std::weak_ptr<AppInner> weak = inner;
    inner->backend->post([weak, label = std::move(label), enabled] {
        if (auto inner = weak.lock()) (void)inner->backend->set_caret_browsing(label, enabled);
    });
    return {};
}

void AppHandle::reload_page(std::string label) const {
    std::weak_ptr<AppInner> weak = inner_;
    inner_->backend->post([weak, label = std::move(label)] {
        if (auto inner = weak.lock()) (void)inner->backend->reload(label);
    });
}

void AppHandle::show_page_html(std::string label, std::string html) const {
    std::weak_ptr<AppInner> weak = inner_;
    inner_->backend->post([weak, label = std::move(label), html = std::move(html)] {
        if (auto inner = weak.lock()) (void)inner->backend->load_html(label, html);
    });
}

void AppHandle::run_on_main_thread(std::function<void()> task) const {
    inner_->backend->post(std::move(task));
}

void AppHandle::spawn(std::function<void()> task) const { inner_->runtime->spawn(std::move(task)); }

std::expected<void, std::string> AppHandle::spawn_long_lived(std::function<void()> task) const {
    return Runtime::spawn_long_lived(std::move(task));
}

static void request_exit(const std::shared_ptr<AppInner>& inner, int code) {
    if (inner->exit_requested.exchange(true)) return;
    inner->exit_code = code;
    if (inner->run_handler) inner->run_handler(AppHandle(inner), {RunEventKind::ExitRequested, code});
    inner->backend->quit();
}

void AppHandle::exit(int code) const {
    auto inner = inner_;
    if (inner->backend->on_main_thread()) {
        request_exit(inner, code);
    } else {
        inner->backend->post([inner, code] { request_exit(inner, code); });
    }
}

void AppHandle::request_restart() const {
    inner_->restart = true;
    exit(restart_exit_code);
}

bool AppHandle::restart_requested() const { return inner_->restart; }

Plugin* AppHandle::plugin(std::string_view name) const {
    for (auto& p : inner_->plugins)
        if (p->name() == name) return p.get();
    return nullptr;
}

// ---- dispatch ----

static void dispatch(const std::shared_ptr<AppInner>& inner, Invocation call) {
    AppHandle app(inner);
    Responder responder = call.responder;
    auto deliver = [&](InvokeResult result) {
        if (std::holds_alternative<NotHandled>(result))
            responder.respond(std::unexpected(command_not_found_text(call.name)));
        else if (auto* answer = std::get_if<Answer>(&result))
            responder.respond(std::move(*answer));
    };
    try {
        constexpr std::string_view prefix = "plugin:";
        if (call.name.starts_with(prefix)) {
            auto allowed = inner->authority(call);
            if (!allowed) {
                responder.respond(std::unexpected(allowed.error()));
                return;
            }
            call.scopes = std::move(*allowed);
            std::string_view rest = std::string_view(call.name).substr(prefix.size());
            auto bar = rest.find('|');
            Plugin* target = bar == std::string_view::npos ? nullptr : app.plugin(rest.substr(0, bar));
            if (!target) {
                deliver(NotHandled{});
                return;
            }
            deliver(target->handle(app, rest.substr(bar + 1), call));
            return;
        }
        if (!inner->invoke) {
            deliver(NotHandled{});
            return;
        }
        deliver(inner->invoke(app, call));
    } catch (const std::exception& e) {
        responder.respond(std::unexpected(std::string(e.what())));
    } catch (...) {
        responder.respond(std::unexpected(std::string("command failed")));
    }
}

// ---- App ----

int App::run(RunEventHandler handler) {
    auto inner = inner_;
    inner->run_handler = std::move(handler);
    bool setup_failed = false;
    inner->backend->run([inner, &setup_failed] {
        AppHandle app(inner);
        if (inner->run_handler) inner->run_handler(app, {RunEventKind::Ready, 0});
        for (WindowConfig window : inner->context.config.windows) {
            if (!window.look && inner->window_look) window.look = inner->window_look(app, window);
            if (auto r = inner->backend->create_window(window); !r) {
                std::fprintf(stderr, "Failed to create window %s: %s\n", window.label.c_str(),
                             r.error().c_str());
                setup_failed = true;
                inner->backend->quit();
                return;
            }
        }
        if (inner->setup) {
            if (auto r = inner->setup(app); !r) {
                std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                             r.error().c_str());
                setup_failed = true;
                inner->exit_requested = true;
                inner->backend->quit();
                return;
            }
        }
    });
    if (inner->run_handler) inner->run_handler(AppHandle(inner), {RunEventKind::Exit, inner->exit_code});
    for (auto& p : inner->plugins) p->on_exit();
    if (setup_failed) return 1;
    if (inner->restart) {
        inner->runtime.reset();
        // The path recorded at start: after an update swapped the install folder,
        // /proc/self/exe names the removed old copy.
        auto exe = inner->paths.executable();
        std::fflush(nullptr);
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        ::execv(exe.c_str(), argv);
        std::perror("restart failed");
    }
    return inner->exit_code;
}

// ---- Builder ----

Builder::Builder() : env_(process_env()), exe_(current_executable()) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::window_look(WindowLookSource source) {
    window_look_ = std::move(source);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}
Builder& Builder::authority(Authority authority) {
    authority_ = std::move(authority);
    return *this;
}
Builder& Builder::backend(std::unique_ptr<Backend> backend) {
    backend_ = std::move(backend);
    return *this;
}
Builder& Builder::env(EnvReader env) {
    env_ = std::move(env);
    return *this;
}
Builder& Builder::executable(std::filesystem::path exe) {
    exe_ = std::move(exe);
    return *this;
}

std::vector<std::string> Builder::plugin_names() const {
    std::vector<std::string> names;
    for (auto& p : plugins_) names.emplace_back(p->name());
    return names;
}

std::expected<App, std::string> Builder::build(Context context) {
    if (!backend_) return std::unexpected(std::string("no window backend was given"));
    AppPaths paths(context.config.identifier, env_, exe_);
    auto inner = std::make_shared<AppInner>(std::move(context), std::move(paths));
    inner->backend = std::move(backend_);
    inner->plugins = std::move(plugins_);
    inner->setup = std::move(setup_);
    inner->window_look = std::move(window_look_);
    inner->invoke = std::move(invoke_);
    inner->authority = std::move(authority_);
    if (!inner->authority) {
        const AccessTable* table = &inner->context.access;
        inner->authority = [table](const Invocation& call) {
            return check_access(*table, call.name, call.context.window_label,
                                is_local_origin(call.context.origin));
        };
    }
    inner->runtime = std::make_unique<Runtime>(2);

    auto settings_of = [&inner](const Plugin& p) {
        const auto& settings = inner->context.config.plugins;
        return settings.contains(std::string(p.name())) ? settings.at(std::string(p.name()))
                                                        : nlohmann::json::object();
    };
    for (auto& p : inner->plugins) p->prepare(inner->paths, settings_of(*p));

    std::weak_ptr<AppInner> weak = inner;
    BackendHooks hooks;
    hooks.invoke = [weak](Invocation call) {
        if (auto inner = weak.lock()) dispatch(inner, std::move(call));
    };
    hooks.menu_event = [weak](std::string id) {
        auto inner = weak.lock();
        if (!inner) return;
        MenuEventHandler handler;
        {
            std::lock_guard guard(inner->menu_mutex);
            handler = inner->menu_handler;
        }
        if (handler) handler(AppHandle(inner), id);
    };
    hooks.last_window_closed = [weak] {
        if (auto inner = weak.lock()) request_exit(inner, 0);
    };
    hooks.page_ended = [weak](std::string label, std::string reason) {
        auto inner = weak.lock();
        if (!inner || !inner->run_handler) return;
        inner->run_handler(AppHandle(inner),
                           {RunEventKind::PageEnded, 0, std::move(label), std::move(reason)});
    };
    // Links leave through the shell plugin's opener, with its checks; without the
    // plugin nothing opens.
    hooks.open_link = [weak](std::string url) {
        auto inner = weak.lock();
        if (!inner) return;
        AppHandle app(inner);
        Plugin* shell = app.plugin("shell");
        if (!shell) return;
        Invocation call;
        call.name = "plugin:shell|open";
        call.args = {{"path", std::move(url)}};
        call.responder = Responder([](Answer) {});
        (void)shell->handle(app, "open", call);
    };
    if (auto r = inner->backend->init(inner->context, inner->paths, std::move(hooks)); !r)
        return std::unexpected(r.error());

    AppHandle app(inner);
    for (auto& p : inner->plugins) {
        if (auto r = p->initialize(app, settings_of(*p)); !r)
            return std::unexpected("plugin " + std::string(p->name()) + " failed to initialize: " +
                                   r.error());
        if (auto script = p->init_script(); !script.empty()) inner->backend->add_init_script(script);
    }
    return App(inner);
}

} // namespace velun
