#pragma once
// A plugin that holds its place in the start-up order before it has commands.
#include "velun/core/app.hpp"

#include <memory>
#include <string>

namespace velun {

class NamedPlugin : public Plugin {
  public:
    explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }

  private:
    std::string name_;
};

} // namespace velun
