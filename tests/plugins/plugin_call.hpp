/*
 * Hands one call straight to a plugin's `handle`, with no app loop, and folds its possible results
 * into a single Answer.
 */
#pragma once
// Calling a plugin's command the way the framework does and waiting for the
// answer, immediate or deferred.
#include "velun/core/app.hpp"

#include <future>
#include <memory>
#include <string>

namespace plugintest {

inline velun::Answer call(velun::Plugin& plugin, const velun::AppHandle& app,
                          std::string_view command,
                          nlohmann::json args = nlohmann::json::object()) {
    // Shared with the responder's lambda, so a late answer still finds a live promise.
    auto promise = std::make_shared<std::promise<velun::Answer>>();
    auto answer = promise->get_future();
    velun::Invocation call;
    call.name = "plugin:" + std::string(plugin.name()) + "|" + std::string(command);
    call.args = std::move(args);
    call.responder =
        velun::Responder([promise](velun::Answer a) { promise->set_value(std::move(a)); });
    auto result = plugin.handle(app, command, call);
    // Returns before the wait below, which has no time limit and would hang if nobody answered.
    if (std::holds_alternative<velun::NotHandled>(result))
        return std::unexpected("not handled: " + std::string(command));
    if (auto* now = std::get_if<velun::Answer>(&result))
        return *now;
    return answer.get();
}

} // namespace plugintest
