#pragma once
// Calling a plugin command as the runtime would after the access check, for the
// http, store and fs plugin tests: a built (never run) headless app, the call's
// scopes, and a wait for answers that come later from another thread.
#include "velun/core/app.hpp"
#include "velun/headless/headless_backend.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>

namespace nettest {

using json = nlohmann::json;

// An app whose XDG folders are under `home`.
template <class P> struct TestApp {
    std::expected<velun::App, std::string> app;
    P* plugin = nullptr;

    explicit TestApp(std::unique_ptr<P> p, const std::filesystem::path& home = "/nonexistent")
        : app(std::unexpected(std::string())) {
        plugin = p.get();
        velun::Context context;
        context.config.identifier = "com.corvella.desktop";
        context.package_info.name = "Corvella";
        velun::Builder builder;
        builder.backend(std::make_unique<velun::HeadlessBackend>())
            .env([home](const char* name) -> std::optional<std::string> {
                std::string_view n = name;
                if (n == "HOME")
                    return home.string();
                if (n == "XDG_DATA_HOME")
                    return (home / "data").string();
                if (n == "XDG_CONFIG_HOME")
                    return (home / "config").string();
                return std::nullopt;
            })
            .plugin(std::move(p));
        app = builder.build(std::move(context));
    }
    velun::AppHandle handle() const { return app->handle(); }
};

// Starts a command; the future holds its answer, whenever it comes.
inline std::future<velun::Answer> start(velun::Plugin& plugin, const velun::AppHandle& app,
                                        std::string_view command, json args,
                                        const velun::CallScopes& scopes = {}) {
    auto promise = std::make_shared<std::promise<velun::Answer>>();
    auto future = promise->get_future();
    velun::Invocation call;
    call.name = "plugin:" + std::string(plugin.name()) + "|" + std::string(command);
    call.args = std::move(args);
    call.scopes = scopes;
    call.responder =
        velun::Responder([promise](velun::Answer a) { promise->set_value(std::move(a)); });
    auto result = plugin.handle(app, command, call);
    if (std::holds_alternative<velun::NotHandled>(result))
        call.responder.respond(std::unexpected("not handled: " + std::string(command)));
    else if (auto* answer = std::get_if<velun::Answer>(&result))
        call.responder.respond(std::move(*answer));
    return future;
}

// A command that never answers is a failure, not a hung test.
inline velun::Answer wait(std::future<velun::Answer>& f) {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return std::unexpected(std::string("no answer came"));
    return f.get();
}

inline velun::Answer call(velun::Plugin& plugin, const velun::AppHandle& app,
                          std::string_view command, json args,
                          const velun::CallScopes& scopes = {}) {
    auto f = start(plugin, app, command, std::move(args), scopes);
    return wait(f);
}

// The refusal text, or what was answered instead: never reads an error that is not there.
inline std::string error_of(const velun::Answer& a) {
    return a ? "answered " + a->dump() : a.error();
}

} // namespace nettest
