#pragma once
// A headless app whose home, config and data folders live in a temp folder, and
// whose secure-store key is a file there: tests never reach the user's keyring.
#include "commands/dispatcher.hpp"
#include "commands/protection.hpp"
#include "support/temp_dir.hpp"
#include "velun/core/app.hpp"
#include "velun/headless/headless_backend.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace commands_test {

// Any Secret Service lookup in this process fails at once instead of reaching a real one.
inline const bool session_bus_disabled = [] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    return true;
}();

// The answer of a command, whether it answers before returning or later (the secure store
// answers from its own queue). A bound far beyond any keyring time-out only stops a test that
// would otherwise hang.
inline velun::Answer answer_of(const velun::AppHandle& app, const std::string& name,
                               nlohmann::json args = nlohmann::json::object(),
                               const corvella::CommandBodies& bodies = {}) {
    auto answered = std::make_shared<std::promise<velun::Answer>>();
    velun::Invocation call;
    call.name = name;
    call.args = std::move(args);
    call.responder = velun::Responder([answered](velun::Answer a) { answered->set_value(std::move(a)); });
    auto result = corvella::dispatch_command(app, call, bodies);
    if (auto* answer = std::get_if<velun::Answer>(&result))
        return *answer;
    auto later = answered->get_future();
    if (!std::holds_alternative<velun::Deferred>(result) ||
        later.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << name << " did not answer";
        return std::unexpected(std::string("no answer"));
    }
    return later.get();
}

struct CommandsApp {
    testsupport::TempDir tmp;
    std::optional<velun::App> app;
    velun::HeadlessBackend* backend = nullptr; // owned by the app

    // `home` false leaves HOME and the XDG folders unset.
    explicit CommandsApp(std::map<std::string, std::string> extra_env = {}, bool home = true) {
        std::map<std::string, std::string> env = std::move(extra_env);
        if (home) {
            env["HOME"] = tmp.path.string();
            env["XDG_CONFIG_HOME"] = (tmp / "config").string();
            env["XDG_DATA_HOME"] = (tmp / "data").string();
        }
        velun::Builder b;
        auto headless = std::make_unique<velun::HeadlessBackend>();
        backend = headless.get();
        b.backend(std::move(headless));
        b.env(testsupport::env_of(env));
        velun::Context ctx;
        ctx.config.identifier = "com.corvella.desktop";
        app.emplace(b.build(std::move(ctx)).value());
        handle().manage(corvella::SecureStoreKeys{
            nullptr, std::make_shared<corvella::KeyFileSource>(key_file())});
    }

    velun::AppHandle handle() const { return app->handle(); }
    std::filesystem::path store_dir() const {
        return tmp / "config/com.corvella.desktop/secure-store";
    }
    std::filesystem::path doc(const std::string& ns) const { return store_dir() / (ns + ".json"); }
    std::filesystem::path key_file() const {
        return tmp / "data/com.corvella.desktop/secure-store.key";
    }

    void put_file(const std::string& ns, const std::string& bytes) const {
        std::filesystem::create_directories(store_dir());
        std::ofstream(doc(ns), std::ios::binary) << bytes;
    }

    velun::InvokeResult invoke(const std::string& name,
                               nlohmann::json args = nlohmann::json::object(),
                               const corvella::CommandBodies& bodies = {}) const {
        velun::Invocation call;
        call.name = name;
        call.args = std::move(args);
        return corvella::dispatch_command(handle(), call, bodies);
    }

    velun::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                       const corvella::CommandBodies& bodies = {}) const;
};

inline velun::Answer CommandsApp::call(const std::string& name, nlohmann::json args,
                                       const corvella::CommandBodies& bodies) const {
    return answer_of(handle(), name, std::move(args), bodies);
}

inline std::ostream& operator<<(std::ostream& os, const velun::Answer& a) {
    return a ? os << "ok " << a->dump() : os << "error " << a.error();
}

} // namespace commands_test
