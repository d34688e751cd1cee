#pragma once
// The "event" group: the page's listeners live in the page's bridge, so the
// shell only checks names here; emitting goes out to the windows' listeners.
#include "velun/core/app.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace velun::event {

// Letters, digits, '-', '/', ':' and '_' only, and not empty.
std::expected<void, std::string> check_event_name(std::string_view name);

class EventPlugin : public Plugin {
  public:
    std::string_view name() const override { return "event"; }
    InvokeResult handle(const AppHandle& app, std::string_view command, Invocation& call) override;
};

} // namespace velun::event
