#pragma once
// The "window" group: queries and actions on the calling window, or on the
// window named by {label}. Sizes and positions are physical pixels.
#include "velun/core/app.hpp"
#include "velun/core/backend.hpp"

namespace velun::window {

nlohmann::json monitor_json(const MonitorInfo& monitor);

class WindowPlugin : public Plugin {
  public:
    // The backend the app was built with; it outlives the plugin.
    explicit WindowPlugin(Backend& backend) : backend_(backend) {}
    std::string_view name() const override { return "window"; }
    InvokeResult handle(const AppHandle& app, std::string_view command, Invocation& call) override;

  private:
    Backend& backend_;
};

} // namespace velun::window
