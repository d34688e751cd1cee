#pragma once
// The "dialog" group: file choosers and message boxes, modal to the calling
// window and answered when the user has answered.
//   open {title?, directory?, multiple?, defaultPath?, filters?, canCreateDirectories?}
//        -> path, [paths] when multiple, or null when cancelled
//   save {title?, defaultPath?, filters?, canCreateDirectories?} -> path or null
//   message {message, title?, kind?: "info"|"warning"|"error", okLabel?} -> true
// A filter is {name, extensions: ["pdf", ...]}.
#include "velun/core/app.hpp"
#include "velun/core/backend.hpp"

namespace velun::dialog {

std::expected<FileDialogRequest, std::string> file_request(FileDialogRequest::Mode mode,
                                                           const nlohmann::json& args);
std::expected<MessageDialogRequest, std::string> message_request(const nlohmann::json& args);

class DialogPlugin : public Plugin {
  public:
    // The backend the app was built with; it outlives the plugin.
    explicit DialogPlugin(Backend& backend) : backend_(backend) {}
    std::string_view name() const override { return "dialog"; }
    InvokeResult handle(const AppHandle& app, std::string_view command, Invocation& call) override;

  private:
    Backend& backend_;
};

} // namespace velun::dialog
