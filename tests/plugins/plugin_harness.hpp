#pragma once
// Runs plugin calls through a built app on the headless backend and collects
// the answers in call order, whether a plugin answers at once or later.
#include "velun/core/app.hpp"
#include "velun/headless/headless_backend.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plugintest {

using nlohmann::json;

struct Call {
    std::string name;
    json args = json::object();
    std::string window = "main";
};

inline velun::Context test_context() {
    velun::Context ctx;
    ctx.config.identifier = "com.corvella.test";
    ctx.config.product_name = "Corvella";
    velun::WindowConfig main;
    main.label = "main";
    main.title = "Corvella";
    main.width = 1200;
    main.height = 800;
    ctx.config.windows.push_back(main);
    ctx.package_info.name = "corvella";
    ctx.package_info.version = *velun::SemVer::parse("0.1.3");
    return ctx;
}

class Harness {
  public:
    velun::HeadlessBackend* backend = nullptr; // owned by the app
    velun::Builder builder;
    velun::Context context = test_context();
    velun::CallScopes scopes; // what the access check hands every call

    Harness() {
        auto b = std::make_unique<velun::HeadlessBackend>();
        backend = b.get();
        builder.backend(std::move(b));
        builder.authority([this](const velun::Invocation&) {
            return std::expected<velun::CallScopes, std::string>(scopes);
        });
    }

    template <class P> P* add(std::unique_ptr<P> plugin) {
        P* raw = plugin.get();
        builder.plugin(std::move(plugin));
        return raw;
    }

    // Builds the app, sends the calls in order once the window exists, and
    // ends the loop when every call has been answered.
    std::vector<velun::Answer> run(std::vector<Call> calls) {
        auto state = std::make_shared<Collected>();
        state->answers.resize(calls.size(), std::unexpected(std::string("not answered")));
        builder.setup(
            [this, calls, state](const velun::AppHandle& app) -> std::expected<void, std::string> {
                if (calls.empty())
                    app.exit(0);
                for (std::size_t i = 0; i < calls.size(); ++i) {
                    velun::Invocation call;
                    call.name = calls[i].name;
                    call.args = calls[i].args;
                    call.context.window_label = calls[i].window;
                    call.context.origin = "velun://localhost/index.html";
                    call.responder =
                        velun::Responder([state, i, n = calls.size(), app](velun::Answer a) {
                            std::lock_guard guard(state->mutex);
                            state->answers[i] = std::move(a);
                            if (++state->count == n)
                                app.exit(0);
                        });
                    backend->simulate_invoke(std::move(call));
                }
                return {};
            });
        auto built = builder.build(context);
        if (!built) {
            build_error = built.error();
            return {};
        }
        app.emplace(std::move(*built));
        app->run({});
        std::lock_guard guard(state->mutex);
        return state->answers;
    }

    std::string build_error;
    // Kept after the run so the backend's records can still be read.
    std::optional<velun::App> app;

  private:
    struct Collected {
        std::mutex mutex;
        std::vector<velun::Answer> answers;
        std::size_t count = 0;
    };
};

inline Call plugin_call(std::string key, json args = json::object()) {
    return Call{"plugin:" + std::move(key), std::move(args)};
}

} // namespace plugintest
