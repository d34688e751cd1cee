#pragma once
// The "app" group: facts about the application package.
#include "velun/core/app.hpp"

namespace velun::app {

class AppPlugin : public Plugin {
  public:
    std::string_view name() const override { return "app"; }
    InvokeResult handle(const AppHandle& app, std::string_view command, Invocation& call) override;
};

} // namespace velun::app
