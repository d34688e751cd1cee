#pragma once
#include "commands/dispatcher.hpp"
#include "velun/core/app.hpp"

#include <functional>
#include <memory>

namespace corvella {

// The bodies of the commands that live outside the dispatcher.
CommandBodies shell_command_bodies(velun::Backend& backend);

// Adds the plugins in their fixed order and installs set-up and the dispatcher.
void assemble(velun::Builder& builder, velun::Backend& backend);

// Runs fn on a thread with an 8 MiB stack and waits for it. Returns false when
// the thread cannot be created.
bool run_on_big_stack(const std::function<void()>& fn);

// Changes the compiled-in context before the app is built; only test builds use one.
using ContextAdjustment = std::function<void(velun::Context&)>;

// The shell's entry: builds and runs the app; returns the exit code.
int app_main(std::unique_ptr<velun::Backend> backend, const ContextAdjustment& adjust = {});

} // namespace corvella
