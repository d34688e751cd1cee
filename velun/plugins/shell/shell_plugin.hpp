#pragma once
// The child-process plugin: the shell's own use (Command, for the back end) and
// the page's commands:
//   execute {program, args?}  only a program the call's scope names (the packaged
//                             back end); runs to its end, answers code and output
//   spawn {program, ...}      refused unless a scope names the program
//   open {path, with?}        mail, telephone and web links, in the default program
#include "velun/core/app.hpp"
#include "velun/plugins/opener/opener_plugin.hpp"
#include "velun/plugins/shell/command.hpp"

namespace velun::shell {

// Whether the call's scopes allow running this program with these arguments; the
// resolved path of the program beside the executable when they do.
std::expected<std::filesystem::path, std::string>
allowed_program(const AppHandle& app, const CallScopes& scopes, std::string_view program,
                const std::vector<std::string>& args);

// mailto:, tel:, http:// and https:// links only.
bool openable_link(std::string_view path);

class ShellPlugin : public Plugin {
  public:
    ShellPlugin() : ShellPlugin(opener::spawn_launcher()) {}
    explicit ShellPlugin(opener::Launcher launcher) : launcher_(std::move(launcher)) {}
    std::string_view name() const override { return "shell"; }
    InvokeResult handle(const AppHandle& app, std::string_view command, Invocation& call) override;

  private:
    opener::Launcher launcher_;
};

} // namespace velun::shell
