/*
 * Runs the back end as a child process and keeps one handle to it in shared app state.
 * launch_sidecar waits for the port to come free, spawns the program, writes the secret to its
 * standard input, stores the handle and starts forward_sidecar_output, which relays output until
 * the stream ends and then clears the handle. shutdown_sidecar and the exit handler send the stop
 * request through the stored handle. The secret sits in one process-wide slot under its own mutex,
 * and sidecar_page_key derives the page's key from that same slot, so both ends can agree.
 */
#include "supervisor.hpp"

#include "logging/log.hpp"
#include "sidecar/auth/app_key.hpp"
#include "velun/core/text.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace corvella {

namespace fs = std::filesystem;
using velun::shell::Receiver;

namespace {

void write_line(std::FILE* stream, std::string_view text) {
    // Text and line break go out in a single fwrite, so output from another thread cannot land
    // between them.
    std::string line(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

// Trailing Unicode white space only; the leading mark keeps the front intact.
std::string trim_end(std::string_view line) {
    // The mark stops the trim at the front: "  ready " becomes ".  ready" and then "  ready". A
    // blank line leaves just the mark, so substr(1) gives an empty string.
    return velun::trim_unicode("." + std::string(line)).substr(1);
}

// Dereferences `state` unchecked; callers test it for null first.
bool stored_child(const std::shared_ptr<velun::Locked<SidecarProcessState>>& state) {
    return state->with([](SidecarProcessState& s) { return static_cast<bool>(s.child); });
}

} // namespace

SidecarConsole process_console() {
    return {[](std::string_view text) { write_line(stdout, text); },
            [](std::string_view text) { write_line(stderr, text); }};
}

bool probe_port(std::uint16_t port, std::chrono::milliseconds timeout) {
    // Non-blocking, so that connect returns at once and poll can bound the wait.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, int(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded. A
        // refused connection also wakes poll, and a timeout leaves `ready` at 0, which counts as
        // not connected.
        int err = 0;
        socklen_t len = sizeof err;
        connected =
            ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
    return connected;
}

std::string port_occupied_text(std::uint16_t port) {
    return "[velun] Port " + std::to_string(port) +
           " is occupied and automatic eviction is not implemented on Windows release builds.";
}

std::string port_refusal_text(std::uint16_t port) {
    return "[velun] Port " + std::to_string(port) +
           " is still occupied after cleanup. Refusing to reuse a stale sidecar process. Corvella "
           "may still be talking to an older sidecar build; fully quit the app and any leftover "
           "sidecar_api process, then retry.";
}

std::optional<fs::path> sidecar_runtime_dir(const velun::AppPaths& paths) {
    auto data = paths.data_dir();
    if (!data)
        return std::nullopt;
    return *data / "sidecar-runtime";
}

std::optional<fs::path> find_sidecar_env_file(const fs::path& resource_dir) {
    // The order is the priority: the top folder goes before "resources", and within each the
    // runtime config goes before the production env. A top-level sidecar.production.env therefore
    // wins over resources/sidecar.runtime.config.
    const fs::path candidates[] = {
        resource_dir / "sidecar.runtime.config",
        resource_dir / "sidecar.production.env",
        resource_dir / "resources" / "sidecar.runtime.config",
        resource_dir / "resources" / "sidecar.production.env",
    };
    for (const auto& candidate : candidates) {
        // With an error code the check does not throw; a candidate that cannot be examined is
        // passed over and the search goes on.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec))
            return candidate;
    }
    return std::nullopt;
}

namespace {

// The secret of the back end this run starts next, or of the one it started last. A back end
// that was handed a secret keeps it; the next launch gets a new one, so a value that a stranger
// on the port may have seen since opens nothing later.
struct AppSecretSlot {
    std::mutex mu;
    std::string line; // hex and a line feed; empty until first needed
    // True once a launch has taken the line. Until then sidecar_page_key and the launch share it;
    // afterwards the next launch replaces it.
    bool handed = false;
};

AppSecretSlot& secret_slot() {
    // One slot for the whole process, built on first use; initialisation of a local static is
    // thread-safe.
    static AppSecretSlot slot;
    return slot;
}

std::string new_secret_line() {
    sidecar::auth::AppSecret secret{};
    const char* file = std::getenv("CORVELLA_APP_KEY_FILE");
    // A variable that is unset or empty takes the generated secret; a named file is read anew on
    // each call, and a failed read falls back to a generated secret too.
    if (auto read = file && *file ? sidecar::auth::read_app_secret_file(file)
                                  : std::expected<sidecar::auth::AppSecret, std::string>(
                                        sidecar::auth::make_app_secret()))
        secret = *read;
    else
        secret = sidecar::auth::make_app_secret();
    std::string hex = sidecar::auth::app_secret_hex(secret) + "\n";
    // Wipes the raw bytes with a call the compiler may not drop, as it could a plain memset. The
    // hex line lives on in the slot.
    sodium_memzero(secret.data(), secret.size());
    return hex;
}

// The line for a back end about to start.
std::string secret_for_launch() {
    auto& slot = secret_slot();
    std::lock_guard lock(slot.mu);
    // If the page asks first, it creates line A and launch 1 hands over that same A, so the key it
    // already holds fits. Launch 2 finds `handed` set and makes B, and from then on
    // sidecar_page_key derives from B.
    if (slot.line.empty() || slot.handed)
        slot.line = new_secret_line();
    slot.handed = true;
    return slot.line;
}

} // namespace

std::string sidecar_page_key() {
    // The line is copied under the lock, so parsing and deriving happen outside it and a launch is
    // not held up. The copy is wiped after use. A line that does not parse gives an empty key.
    std::string line;
    {
        auto& slot = secret_slot();
        std::lock_guard lock(slot.mu);
        if (slot.line.empty())
            slot.line = new_secret_line();
        line = slot.line;
    }
    auto secret = sidecar::auth::parse_app_secret(line);
    sodium_memzero(line.data(), line.size());
    std::string key = secret ? sidecar::auth::page_app_key(*secret) : std::string();
    if (secret)
        sodium_memzero(secret->data(), secret->size());
    return key;
}

std::expected<void, std::string> launch_sidecar(const velun::AppHandle& app,
                                                const SupervisorConfig& config) {
    const auto& console = config.console;
    auto state = app.state<SidecarProcessState>();
    // Running means that a handle is stored. After shutdown_sidecar the handle is gone although
    // the process may still be ending, and then the port check below does the waiting.
    if (state && stored_child(state)) {
        console.out("[velun] Sidecar is already running. Skipping spawn.");
        return {};
    }

    // A back end we do not hold (an earlier instance's) may still be shutting down.
    if (config.probe(config.port, config.probe_timeout)) {
        std::string occupied = port_occupied_text(config.port);
        console.out(occupied);
        append_log_line(app, sidecar_log_file, occupied);
        // With the defaults this sleeps at most 20 times 150 ms, or 3 seconds, plus up to 150 ms
        // for each probe. It stops at the first probe that finds the port free.
        for (int i = 0; i < config.max_waits; ++i) {
            if (!config.probe(config.port, config.probe_timeout))
                break;
            std::this_thread::sleep_for(config.wait_interval);
        }
    }
    // Probed afresh, because the loop may have ended on its last sleep, during which the port
    // could have come free.
    if (config.probe(config.port, config.probe_timeout)) {
        std::string refusal = port_refusal_text(config.port);
        console.out(refusal);
        append_log_line(app, sidecar_log_file, refusal);
        return std::unexpected(refusal);
    }

    console.out("[velun] Launching sidecar binary: " + std::string(sidecar_program));
    auto command = velun::shell::Command::sidecar(app, sidecar_program);
    if (!command)
        return std::unexpected(command.error());
    // Without a data directory the variable is not set here and the launch still goes on.
    if (auto runtime = sidecar_runtime_dir(app.path()))
        command->env("CORVELLA_DATA_DIR", runtime->string());
    if (auto resources = app.path().resource_dir()) {
        // Both variables are set together or not at all: production mode is chosen only when there
        // is a file to go with it.
        if (auto env_file = find_sidecar_env_file(*resources)) {
            console.out("[velun] Using bundled production sidecar env: " + env_file->string());
            command->env("CORVELLA_ENV", "production");
            command->env("CORVELLA_ENV_FILE", env_file->string());
        }
    }
    auto spawned = command->spawn();
    if (!spawned)
        return std::unexpected(spawned.error());
    // Before anything else reaches it: the back end answers no one until it has the secret.
    {
        // Taken only after a successful spawn, so a failed one does not use up the secret the page
        // may already have derived its key from. This copy is wiped once written.
        std::string line = secret_for_launch();
        (void)spawned->child.write(line);
        sodium_memzero(line.data(), line.size());
    }
    if (!state)
        return std::unexpected(std::string("Failed to access app state"));

    // Shared ownership gives the child an identity that the forwarder can compare later through a
    // weak pointer.
    auto child = std::make_shared<SidecarChild>(SidecarChild{std::move(spawned->child)});
    std::shared_ptr<SidecarChild> earlier;
    // The former handle is only moved out under the lock and is released after it, so closing its
    // standard input does not happen while others wait for the state.
    state->with([&](SidecarProcessState& s) {
        earlier = std::move(s.child);
        s.child = child;
    });
    earlier.reset();

    // The forwarder lives as long as the back end: it gets its own thread, so the
    // short background tasks keep the runtime's workers.
    // It knows its child without keeping it: releasing the handle must still close the
    // child's standard input.
    std::weak_ptr<SidecarChild> own = child;
    auto forwarding = app.spawn_long_lived([app, events = spawned->events, state, console, own] {
        forward_sidecar_output(app, events, state, console, own);
    });
    if (!forwarding)
        return std::unexpected(forwarding.error());
    return {};
}

void forward_sidecar_output(const velun::AppHandle& app, Receiver events,
                            std::shared_ptr<velun::Locked<SidecarProcessState>> state,
                            const SidecarConsole& console, std::weak_ptr<SidecarChild> own) {
    // Holds all that differs between the two streams, so the loop below has a single path for
    // both.
    struct Stream {
        std::function<void(std::string_view)> console;
        const char* console_prefix;
        const char* log_prefix;
        const char* event;
        const char* emit_failure;
    };
    const Stream out{console.out, "Sidecar stdout: ", "stdout ", "sidecar-stdout",
                     "Failed to emit sidecar stdout event: "};
    const Stream err{console.err, "Sidecar stderr: ", "stderr ", "sidecar-stderr",
                     "Failed to emit sidecar stderr event: "};

    // Ends when recv has no more events, which is taken as the end of the back end.
    while (auto event = events.recv()) {
        // Read errors and the termination report are not forwarded.
        const Stream* stream;
        const std::string* line;
        if (auto* o = std::get_if<velun::shell::Stdout>(&*event)) {
            stream = &out;
            line = &o->line;
        } else if (auto* e = std::get_if<velun::shell::Stderr>(&*event)) {
            stream = &err;
            line = &e->line;
        } else {
            continue;
        }
        // The console and the page get the line as received, while the log gets it without
        // trailing blanks: "ready " is logged as "stdout ready".
        stream->console(stream->console_prefix + *line);
        append_log_line(app, sidecar_log_file, stream->log_prefix + trim_end(*line));
        if (auto sent = app.emit(stream->event, nlohmann::json(*line)); !sent) {
            console.err(stream->emit_failure + sent.error());
            // Leaves the function, not just the loop: the clean-up below belongs to the end of the
            // stream, so the stored handle stays.
            return;
        }
    }

    // A child started after this one has ended keeps its handle: only our own is cleared.
    const std::weak_ptr<SidecarChild> none;
    // Tells an `own` that was never set from one whose child has been released; expired() is true
    // for both. Suppose child A is shut down, B is launched and then A's stream ends: `own` has
    // expired but still carries A's identity, so B's handle stays.
    const bool any = !own.owner_before(none) && !none.owner_before(own);
    std::shared_ptr<SidecarChild> finished;
    if (state)
        state->with([&](SidecarProcessState& s) {
            // Neither side ordered before the other means the same owner. The handle is moved out
            // here and released after the lock.
            if (any || (!own.owner_before(s.child) && !s.child.owner_before(own)))
                finished = std::move(s.child);
        });
    finished.reset();
    append_log_line(app, sidecar_log_file, "lifecycle sidecar process exited");
    console.out("[velun] Sidecar process exited.");
}

std::expected<std::string, std::string> start_sidecar(const velun::AppHandle& app,
                                                      const SupervisorConfig& config) {
    config.console.out("[velun] Received command to start sidecar.");
    // A back end that is already running also counts as launched, so the caller gets the same
    // success text.
    if (auto launched = launch_sidecar(app, config); !launched)
        return std::unexpected(launched.error());
    return "Sidecar spawned and monitoring started.";
}

std::expected<std::string, std::string> shutdown_sidecar(const velun::AppHandle& app,
                                                         const SidecarConsole& console) {
    console.out("[velun] Received command to shutdown sidecar.");
    auto state = app.state<SidecarProcessState>();
    if (!state)
        return std::unexpected(std::string("Sidecar process state not found."));
    // Refused here before any write, whereas is_sidecar_running reads through a poisoned lock.
    if (state->poisoned())
        return std::unexpected(std::string("[velun] Failed to acquire lock on sidecar process."));

    // The lock is held across the write so the forwarder cannot interleave.
    return state->with([&](SidecarProcessState& s) -> std::expected<std::string, std::string> {
        // Taking the handle out first makes every later path choose: success releases it, a failed
        // write puts it back.
        auto child = std::move(s.child);
        if (!child) {
            console.out("[velun] No active sidecar process to shutdown.");
            return std::unexpected(std::string("No active sidecar process to shutdown."));
        }
        if (auto written = child->process.write(sidecar_stop_request); !written) {
            console.out("[velun] Failed to write to sidecar stdin: " + written.error());
            // Put back so that the back end still counts as running and the request can be tried
            // again.
            s.child = std::move(child);
            return std::unexpected("Failed to write to sidecar stdin: " + written.error());
        }
        console.out("[velun] Sent 'sidecar shutdown' command to sidecar.");
        // The forwarder holds only a weak pointer, so it does not keep the handle open. From here
        // is_sidecar_running answers false, even if the process needs a while to end.
        child.reset(); // closes its stdin right after the request
        return std::string("'sidecar shutdown' command sent.");
    });
}

// Answers whether a handle is stored; it does not ask the process itself.
std::expected<bool, std::string> is_sidecar_running(const velun::AppHandle& app) {
    auto state = app.state<SidecarProcessState>();
    if (!state)
        return std::unexpected(std::string("Failed to access app state"));
    // Holders only store or take a pointer, so a poisoned lock still holds a true answer.
    return stored_child(state);
}

std::string restart_app(const velun::AppHandle& app) {
    app.request_restart();
    return "Restart requested";
}

void on_run_event(const velun::AppHandle& app, const velun::RunEvent& event) {
    on_run_event_with(app, event, process_console());
}

void on_run_event_with(const velun::AppHandle& app, const velun::RunEvent& event,
                       const SidecarConsole& console) {
    if (event.kind != velun::RunEventKind::ExitRequested)
        return;
    auto state = app.state<SidecarProcessState>();
    if (state && !state->poisoned()) {
        // Unlike shutdown_sidecar, this leaves the handle stored and drops the result of the
        // write, since the exit goes on either way. `sent` says that there was a child to write
        // to.
        bool sent = state->with([](SidecarProcessState& s) {
            if (!s.child)
                return false;
            (void)s.child->process.write(sidecar_stop_request);
            return true;
        });
        if (sent)
            console.out("[velun] Sidecar closed.");
    }
    // No support recording is ever active on this platform, so there is none to stop.
}

} // namespace corvella
