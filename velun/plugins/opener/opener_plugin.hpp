#pragma once
// The "opener" group: web, mail and telephone links in the user's default
// program, and files shown in their folder.
//   open_url {url, with?}                 allowed by the call's URL scopes
//   reveal_item_in_dir {paths: [..]} or {path}   existing absolute paths
#include "velun/core/app.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velun::opener {

// Starts a program with these arguments (argv[0] is the program, looked up in
// PATH) and does not wait for it.
using Launcher =
    std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)>;
// Asks the file manager to show these files selected in their folders.
using Revealer =
    std::function<std::expected<void, std::string>(const std::vector<std::string>& paths)>;

// posix_spawnp without a shell; the child is reaped in the background.
Launcher spawn_launcher();
// org.freedesktop.FileManager1.ShowItems on the session bus.
Revealer file_manager_revealer();

// The page script that sends qualifying link clicks to open_url.
std::string_view link_click_script();

class OpenerPlugin : public Plugin {
  public:
    OpenerPlugin() : OpenerPlugin(spawn_launcher(), file_manager_revealer()) {}
    // Without a revealer, folders are opened with the launcher.
    OpenerPlugin(Launcher launcher, Revealer revealer)
        : launcher_(std::move(launcher)), revealer_(std::move(revealer)) {}

    std::string_view name() const override { return "opener"; }
    std::string init_script() const override { return std::string(link_click_script()); }
    InvokeResult handle(const AppHandle& app, std::string_view command, Invocation& call) override;

  private:
    Answer open_url(const Invocation& call) const;
    Answer reveal(const std::vector<std::string>& paths) const;

    Launcher launcher_;
    Revealer revealer_;
};

} // namespace velun::opener
