#pragma once
#include "velun/core/app.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvella {

// The 24 commands, shortest name first (the table finds a name by its length).
enum class Command {
    restart_app,
    log_message,
    get_username,
    start_sidecar,
    announce_native,
    shutdown_sidecar,
    get_startup_hint,
    toggle_fullscreen,
    open_external_url,
    read_secure_store,
    is_sidecar_running,
    write_secure_store,
    set_caret_browsing,
    delete_secure_store,
    sidecar_request_key,
    remember_window_look,
    sync_desktop_app_menu,
    sidecar_identity_proof,
    open_system_preferences,
    capture_window_screenshot,
    request_dialog_permissions,
    stop_support_screen_recording,
    start_support_screen_recording,
    get_support_screen_recording_status,
};

// Exact, case-sensitive match by length first; allocates nothing.
std::optional<Command> match_command(std::string_view name) noexcept;
std::string_view command_name(Command command) noexcept;

struct ScreenshotResult {
    std::string directory, file_name, path;
};
using ScreenshotDone = std::function<void(std::expected<ScreenshotResult, std::string>)>;

// Bodies that live outside this folder. Arguments arrive decoded; a body gives a
// result or a failure text and never answers the call itself. An empty hook
// answers "<name> is not available in this build".
struct CommandBodies {
    // Each gives its answer text ("Restart requested", ...) or the failure text.
    std::function<std::expected<std::string, std::string>(const velun::AppHandle&)> restart_app;
    std::function<std::expected<std::string, std::string>(const velun::AppHandle&)> start_sidecar;
    std::function<std::expected<std::string, std::string>(const velun::AppHandle&)>
        shutdown_sidecar;
    std::function<std::expected<bool, std::string>(const velun::AppHandle&)> is_sidecar_running;
    std::function<std::expected<void, std::string>(const velun::AppHandle&,
                                                   const velun::CallContext& window)>
        toggle_fullscreen;
    std::function<std::expected<void, std::string>(const std::string& url)> open_external_url;
    // `state` is an object or an array; reading it as a menu record is the body's first step.
    std::function<std::expected<void, std::string>(const velun::AppHandle&,
                                                   const nlohmann::json& state)>
        sync_desktop_app_menu;
    // May finish after returning (the capture is asynchronous); `done` must be called once.
    std::function<void(const velun::AppHandle&, const velun::CallContext& window,
                       std::optional<std::string> directory_path, ScreenshotDone done)>
        capture_window_screenshot;
};

// The bodies invoke_handler uses; app_main sets them before the app runs.
void set_command_bodies(CommandBodies bodies);

// The shell's own commands: every call whose name does not begin with "plugin:".
velun::InvokeResult invoke_handler(const velun::AppHandle& app, velun::Invocation& call);

// The same with explicit bodies.
velun::InvokeResult dispatch_command(const velun::AppHandle& app, velun::Invocation& call,
                                     const CommandBodies& bodies);

// The JSON of a ScreenshotResult: "directory", "fileName", "path" in this order.
nlohmann::ordered_json screenshot_json(const ScreenshotResult& result);

// Longest announcement the shell passes to the screen reader, in characters; the
// rest of a longer text is dropped.
inline constexpr std::size_t announcement_limit = 1000;

// The framework's text for get_startup_hint without a registered StartupHintState.
inline constexpr const char* hint_state_not_managed_text =
    "state not managed for the field `hintState` on command `get_startup_hint`. You must call "
    "`.manage()` "
    "before using this command";

} // namespace corvella
