/*
 * Builds an app on a backend without a display and later reads back the scripts that backend
 * recorded as events sent to pages. make_app passes a ready-made context to the builder and keeps
 * a raw pointer to the backend, which sent_events takes to turn recorded scripts into pairs of
 * name and JSON text. A failed build, or a script of another shape, is reported to the running
 * test as a failure, and the function still returns a value.
 */
#pragma once
// A Corvella app on the headless backend, and the events it sent to pages.
#include "velun/core/app.hpp"
#include "velun/headless/headless_backend.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvella::menu::testing_support {

inline velun::Context corvella_context(std::optional<std::string> publisher = std::nullopt,
                                       std::optional<std::string> copyright = std::nullopt) {
    velun::Context ctx;
    ctx.config.identifier = "com.corvella.desktop";
    ctx.config.windows = {velun::WindowConfig{}}; // labelled "main"
    ctx.config.bundle.publisher = std::move(publisher);
    ctx.config.bundle.copyright = std::move(copyright);
    ctx.package_info.name = "Corvella";
    ctx.package_info.version = velun::SemVer{0, 1, 3, {}, {}};
    return ctx;
}

struct TestApp {
    velun::HeadlessBackend* backend = nullptr; // owned by the app
    // Stays empty when the build failed, so handle() needs a build that succeeded.
    std::optional<velun::App> app;
    velun::AppHandle handle() const { return app->handle(); }
};

inline TestApp make_app(velun::Context ctx = corvella_context(), velun::SetupHook setup = {}) {
    auto backend = std::make_unique<velun::HeadlessBackend>();
    TestApp t;
    // Taken before the move below, after which the local pointer is null.
    t.backend = backend.get();
    velun::Builder b;
    b.backend(std::move(backend));
    if (setup)
        b.setup(std::move(setup));
    auto built = b.build(std::move(ctx));
    if (!built)
        ADD_FAILURE() << built.error();
    else
        t.app.emplace(std::move(*built));
    return t;
}

struct SentEvent {
    std::string name;
    std::string payload; // the JSON text as sent
    bool operator==(const SentEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const SentEvent& e) {
    return os << e.name << " " << e.payload;
}

// Decodes `window.__VELUN_EVENT__&&window.__VELUN_EVENT__("<name>","<payload>");`.
inline std::vector<SentEvent> sent_events(const velun::HeadlessBackend& backend) {
    constexpr std::string_view head = "window.__VELUN_EVENT__&&window.__VELUN_EVENT__(";
    constexpr std::string_view tail = ");";
    std::vector<SentEvent> out;
    for (const auto& eval : backend.evals()) {
        std::string_view s = eval.script;
        if (!s.starts_with(head) || !s.ends_with(tail)) {
            ADD_FAILURE() << "not an event script: " << s;
            continue;
        }
        s = s.substr(head.size(), s.size() - head.size() - tail.size());
        // What is left is two JSON strings with a comma between them, so brackets make it an
        // array. For "a","\"x\"" the second element read as a string is "x" with its quotes: still
        // JSON text, which a caller parses once more.
        auto args = nlohmann::json::parse("[" + std::string(s) + "]");
        out.push_back({args.at(0).get<std::string>(), args.at(1).get<std::string>()});
    }
    return out;
}

} // namespace corvella::menu::testing_support
