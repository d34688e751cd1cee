/*
 * Answers the version query from the package information and leaves every other command
 * NotHandled.
 */
#include "app_plugin.hpp"

namespace velun::app {

InvokeResult AppPlugin::handle(const AppHandle& app, std::string_view command, Invocation&) {
    if (command == "version")
        return Answer(app.package_info().version.to_string());
    return NotHandled{};
}

} // namespace velun::app
