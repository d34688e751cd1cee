#pragma once
// The child-process plugin. Page commands come later; for now it only holds its
// place in the plugin order and offers Command to the shell.
#include "velun/core/app.hpp"
#include "velun/plugins/shell/command.hpp"

namespace velun::shell {

class ShellPlugin : public Plugin {
  public:
    std::string_view name() const override { return "shell"; }
};

} // namespace velun::shell
