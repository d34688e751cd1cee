#pragma once
// The back end `sidecar_api` as the shell's child: launch behind a port check,
// output forwarding, the stop request at exit, and the commands about it.
#include "main/shared_state.hpp"
#include "velun/core/app.hpp"
#include "velun/plugins/shell/command.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvella {

// The handle kept in SidecarProcessState; releasing it closes the child's stdin.
struct SidecarChild {
    velun::shell::Child process;
};

inline constexpr std::string_view sidecar_program = "sidecar_api";
inline constexpr std::string_view sidecar_stop_request = "sidecar shutdown\n";

// Where console lines go; each call is one line and the sink adds the line break.
struct SidecarConsole {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
};
// Standard output and error, one write and flush per line.
SidecarConsole process_console();

// True when a TCP connection to 127.0.0.1:port opens within the timeout.
bool probe_port(std::uint16_t port, std::chrono::milliseconds timeout);
using PortProbe = std::function<bool(std::uint16_t port, std::chrono::milliseconds timeout)>;

struct SupervisorConfig {
    std::uint16_t port = 8009;
    std::chrono::milliseconds probe_timeout{150};
    std::chrono::milliseconds wait_interval{150};
    int max_waits = 20;
    PortProbe probe = probe_port;
    SidecarConsole console = process_console();
};

std::string port_occupied_text(std::uint16_t port);
std::string port_refusal_text(std::uint16_t port);

// The back end's runtime folder inside the app's data directory; never created here.
std::optional<std::filesystem::path> sidecar_runtime_dir(const velun::AppPaths& paths);

// The first candidate that is an existing regular file.
std::optional<std::filesystem::path>
find_sidecar_env_file(const std::filesystem::path& resource_dir);

// What the page sends with each request to the back end: derived from the secret the shell
// hands the back end on its standard input, never the secret itself. Each launch after the
// first gets a new secret (from the private file `CORVELLA_APP_KEY_FILE` names, in tests), so
// the page asks again once it has checked a new back end.
std::string sidecar_page_key();

// Starts the back end unless a handle is stored. Runs on the caller's thread and
// can hold it for a few seconds while a stale back end frees the port.
std::expected<void, std::string> launch_sidecar(const velun::AppHandle& app,
                                                const SupervisorConfig& config = {});

// The per-launch task: console, sidecar.log and page events for each line; on the
// end of the stream it clears the stored handle when that is still `own` (a child
// started after this one keeps its handle); with no `own`, whatever is stored.
void forward_sidecar_output(const velun::AppHandle& app, velun::shell::Receiver events,
                            std::shared_ptr<velun::Locked<SidecarProcessState>> state,
                            const SidecarConsole& console = process_console(),
                            std::weak_ptr<SidecarChild> own = {});

// Command bodies; every failure is the text the page receives.
std::expected<std::string, std::string> start_sidecar(const velun::AppHandle& app,
                                                      const SupervisorConfig& config = {});
std::expected<std::string, std::string>
shutdown_sidecar(const velun::AppHandle& app, const SidecarConsole& console = process_console());
std::expected<bool, std::string> is_sidecar_running(const velun::AppHandle& app);
std::string restart_app(const velun::AppHandle& app);

// The run-event handler: on an exit request, sends the stop request to a stored child.
void on_run_event(const velun::AppHandle& app, const velun::RunEvent& event);
// The same, writing its console line to the given sink.
void on_run_event_with(const velun::AppHandle& app, const velun::RunEvent& event,
                       const SidecarConsole& console);

} // namespace corvella
