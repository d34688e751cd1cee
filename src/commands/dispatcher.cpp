#include "dispatcher.hpp"

#include "logging/log.hpp"
#include "velun/core/args.hpp"

namespace corvella {

namespace {

velun::InvokeResult run_log_message(const velun::AppHandle& app, const nlohmann::json& args) {
    constexpr std::string_view cmd = "log_message";
    auto message = velun::required_text(cmd, args, "message");
    if (!message) return velun::Answer(std::unexpected(message.error()));
    auto level = velun::optional_text(cmd, args, "level");
    if (!level) return velun::Answer(std::unexpected(level.error()));
    auto source = velun::optional_text(cmd, args, "source");
    if (!source) return velun::Answer(std::unexpected(source.error()));
    auto context = velun::optional_text(cmd, args, "context");
    if (!context) return velun::Answer(std::unexpected(context.error()));
    log_message(app, LogMessageArgs{*message, *level, *source, *context});
    return velun::Answer(nullptr);
}

} // namespace

velun::InvokeResult invoke_handler(const velun::AppHandle& app, velun::Invocation& call) {
    if (call.name == "log_message") return run_log_message(app, call.args);
    return velun::NotHandled{};
}

} // namespace corvella
