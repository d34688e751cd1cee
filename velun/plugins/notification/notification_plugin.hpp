#pragma once
// The "notification" plugin: desktop notifications through the freedesktop
// notification service (org.freedesktop.Notifications on the D-Bus session bus).
//
// The desktop asks nobody for permission, so the permission commands answer
// "granted"; whether a notification service answers shows when one is sent.
// Sending runs on a worker thread with a bounded wait, so a missing or stuck
// bus gives an error, never a hang.
#include "velun/core/app.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velun::notification {

struct NotificationOptions {
    // A D-Bus address; default: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
    std::optional<std::string> bus_address;
    // For connecting and for each call.
    std::chrono::milliseconds timeout{5000};
};

// The body may be rendered as a markup subset; mail subjects and senders are plain text.
std::string escape_body(std::string_view text);

class NotificationPlugin : public Plugin {
  public:
    explicit NotificationPlugin(NotificationOptions options = {});
    ~NotificationPlugin() override;

    std::string_view name() const override { return "notification"; }
    std::expected<void, std::string> initialize(const AppHandle& app,
                                                const nlohmann::json& settings) override;
    InvokeResult handle(const AppHandle& app, std::string_view command, Invocation& call) override;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace velun::notification
