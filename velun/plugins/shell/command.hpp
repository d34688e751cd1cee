#pragma once
// Child processes: start a program with piped standard streams, read its output
// as lines, write to its input.
#include "velun/core/app.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velun::shell {

struct Stdout {
    std::string line; // terminator kept
};
struct Stderr {
    std::string line;
};
struct Error {
    std::string text;
};
struct Terminated {
    std::optional<int> code;   // set when the child exited
    std::optional<int> signal; // set when a signal ended it
};
using CommandEvent = std::variant<Stdout, Stderr, Error, Terminated>;

namespace detail {
struct EventQueue;
struct Process;
} // namespace detail

// The child's events in arrival order. Copies share one queue.
class Receiver {
  public:
    enum class Status { Event, Closed, TimedOut };

    explicit Receiver(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}

    // Blocks for the next event; nothing once both output streams have closed
    // and the child has been reaped (Terminated is then the last event).
    std::optional<CommandEvent> recv();
    // Same, giving up after the timeout.
    Status recv_for(std::chrono::milliseconds timeout, CommandEvent& out);

  private:
    std::shared_ptr<detail::EventQueue> queue_;
};

// The running child: its process and the writer of its standard input.
// Releasing it closes that writer; it neither ends the process nor waits for it.
class Child {
  public:
    Child(std::shared_ptr<detail::Process> process, int stdin_fd);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Writes all bytes; a write that is interrupted is repeated. Not safe to
    // call from two threads at once.
    std::expected<void, std::string> write(std::string_view bytes);
    int pid() const;
    // Sends SIGKILL unless the child has already been reaped.
    std::expected<void, std::string> kill();

  private:
    std::shared_ptr<detail::Process> process_;
    int stdin_fd_ = -1;
};

struct Spawned {
    Receiver events;
    Child child;
};

class Command {
  public:
    explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

    // The program of that name in the folder of the running executable.
    static std::expected<Command, std::string> sidecar(const AppHandle& app, std::string_view name);
    static std::expected<Command, std::string> sidecar(const AppPaths& paths,
                                                       std::string_view name);

    Command& arg(std::string value);
    // Added on top of the inherited environment; a later value for a name wins.
    Command& env(std::string name, std::string value);
    Command& current_dir(std::filesystem::path dir);

    const std::filesystem::path& program() const { return program_; }

    // Starts the program directly (no shell) with piped stdin, stdout and stderr.
    std::expected<Spawned, std::string> spawn() const;

  private:
    std::filesystem::path program_;
    std::vector<std::string> args_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::optional<std::filesystem::path> cwd_;
};

} // namespace velun::shell
