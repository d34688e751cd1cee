#pragma once
// The "updater" plugin: asks the configured feed for a newer version, downloads
// the platform's archive, refuses it unless its minisign signature verifies
// against the compiled-in key and its signed comment names the offered version
// ("version:X"; the check offers only newer ones), and swaps it in for the installed folder.
//
// Settings: "endpoints" (addresses with {{target}}, {{arch}}, {{current_version}}),
// "pubkey" (base64 of a minisign public key document; empty: nothing is ever
// installed). "windows" is read by no code here.
//
// Commands (each answers from a worker thread):
//   check {}                       -> null | {version, currentVersion, date?, body?, rid}
//   download {rid, channel?}       -> null, the verified archive kept for install
//   install {rid}                  -> null
//   download_and_install {rid, channel?} -> null
// With a channel, download progress goes to the page as that event:
//   {"event":"Started","data":{"contentLength":n?}}, {"event":"Progress",
//   "data":{"chunkLength":n}} ..., {"event":"Finished"}.
#include "velun/core/app.hpp"
#include "velun/plugins/updater/fetch.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velun::updater {

struct UpdaterOptions {
    std::shared_ptr<Fetcher> fetcher;                 // default: libcurl
    std::optional<std::filesystem::path> install_dir; // default: the executable's folder
    std::optional<std::string> executable_name;       // default: the running program's
    std::string target = "linux";
    std::optional<std::string> arch; // default: this machine's
    // The page offers "Restart now" itself once installed; set to restart at once.
    bool restart_after_install = false;
};

class UpdaterPlugin : public Plugin {
  public:
    explicit UpdaterPlugin(UpdaterOptions options = {});
    ~UpdaterPlugin() override;

    std::string_view name() const override { return "updater"; }
    std::expected<void, std::string> initialize(const AppHandle& app,
                                                const nlohmann::json& settings) override;
    InvokeResult handle(const AppHandle& app, std::string_view command, Invocation& call) override;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace velun::updater
