/*
 * Starts a program with its three standard streams on pipes and reports its output and end as
 * events. spawn() builds the pipes and the environment, starts the child and hands the two reading
 * ends to a detached watcher thread. The watcher pushes lines into a queue that Receiver drains,
 * then reaps the child, adds a last event and closes the queue. Child keeps the writing end of
 * stdin and shares the process record with the watcher, whose mutex orders kill() against reaping.
 */
#include "command.hpp"

#include "line_splitter.hpp"
#include "velun/core/text.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velun::shell {

namespace detail {

// Shared by the watcher, which pushes, and the Receiver, which takes from the front. `closed`
// means that no more events will come, not that the queue is empty.
struct EventQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<CommandEvent> events;
    bool closed = false;

    void push(CommandEvent event) {
        {
            std::lock_guard guard(mutex);
            events.push_back(std::move(event));
        }
        // Notified after the lock is released, so the woken thread does not at once block on it.
        cv.notify_all();
    }
};

struct Process {
    // Set before the watcher thread starts and not changed afterwards, so it may be read without
    // the mutex.
    pid_t pid = -1;
    std::mutex mutex;
    bool reaped = false; // under mutex: once true the pid may belong to someone else
};

} // namespace detail

using detail::EventQueue;
using detail::Process;

// ---- Receiver ----

std::optional<CommandEvent> Receiver::recv() {
    std::unique_lock lock(queue_->mutex);
    queue_->cv.wait(lock, [&] { return !queue_->events.empty() || queue_->closed; });
    // The wait ends on an event or on closing, so an empty queue here means it is closed and
    // drained. Events queued before the close are still delivered.
    if (queue_->events.empty())
        return std::nullopt;
    CommandEvent event = std::move(queue_->events.front());
    queue_->events.pop_front();
    return event;
}

// `out` is written just for Status::Event. TimedOut means that the caller may try again, Closed
// that nothing more will come.
Receiver::Status Receiver::recv_for(std::chrono::milliseconds timeout, CommandEvent& out) {
    std::unique_lock lock(queue_->mutex);
    bool ready = queue_->cv.wait_for(lock, timeout,
                                     [&] { return !queue_->events.empty() || queue_->closed; });
    if (!ready)
        return Status::TimedOut;
    if (queue_->events.empty())
        return Status::Closed;
    out = std::move(queue_->events.front());
    queue_->events.pop_front();
    return Status::Event;
}

// ---- Child ----

Child::Child(std::shared_ptr<Process> process, int stdin_fd)
    : process_(std::move(process)), stdin_fd_(stdin_fd) {}

// The source is left with -1, so its destructor does not close the descriptor a second time.
Child::Child(Child&& other) noexcept
    : process_(std::move(other.process_)), stdin_fd_(std::exchange(other.stdin_fd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The old pipe end has no other owner and would leak if it were overwritten.
        if (stdin_fd_ >= 0)
            ::close(stdin_fd_);
        process_ = std::move(other.process_);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    }
    return *this;
}

// Closes the program's stdin but does not end the program. The watcher still reads its output and
// reaps it.
Child::~Child() {
    if (stdin_fd_ >= 0)
        ::close(stdin_fd_);
}

// A pipe may take fewer bytes than offered, so `off` advances until everything is written. The
// call can block while the pipe is full, and after an error some of the bytes may already have
// been delivered.
std::expected<void, std::string> Child::write(std::string_view bytes) {
    if (stdin_fd_ < 0)
        return std::unexpected(os_error_text(EBADF));
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(stdin_fd_, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0)
            return std::unexpected(std::string("failed to write whole buffer"));
        off += std::size_t(n);
    }
    return {};
}

int Child::pid() const {
    return process_ ? process_->pid : -1;
}

std::expected<void, std::string> Child::kill() {
    if (!process_)
        return std::unexpected(os_error_text(ESRCH));
    // The watcher reaps under the same mutex, so the pid cannot be freed between the test and the
    // signal.
    std::lock_guard guard(process_->mutex);
    if (process_->reaped)
        return std::unexpected(os_error_text(ESRCH));
    if (::kill(process_->pid, SIGKILL) != 0)
        return std::unexpected(os_error_text(errno));
    return {};
}

// ---- Command ----

std::expected<Command, std::string> Command::sidecar(const AppHandle& app, std::string_view name) {
    return sidecar(app.path(), name);
}

// The program must exist in the executable directory, which also becomes its working directory.
// Whether it can be run shows up later, in spawn().
std::expected<Command, std::string> Command::sidecar(const AppPaths& paths, std::string_view name) {
    std::string prefix = "failed to resolve sidecar " + std::string(name) + ": ";
    auto dir = paths.executable_dir();
    if (!dir)
        return std::unexpected(prefix + dir.error());
    auto program = *dir / std::string(name);
    struct stat st;
    if (::stat(program.c_str(), &st) != 0)
        return std::unexpected(prefix + program.string() + ": " + os_error_text(errno));
    Command command(program);
    command.current_dir(*dir);
    return command;
}

Command& Command::arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
}

// Repeated names are kept here in call order, and child_environment() settles which value counts.
Command& Command::env(std::string name, std::string value) {
    env_.emplace_back(std::move(name), std::move(value));
    return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
    cwd_ = std::move(dir);
    return *this;
}

namespace {

struct Pipe {
    int read = -1, write = -1;
};

void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    // Setting -1 makes a second close harmless, which the cleanup in spawn() relies on after some
    // ends are already closed.
    fd = -1;
}

// Keeps our ends clear of 0-2, where dup2 onto itself would leave CLOEXEC set.
int above_std(int fd) {
    if (fd > 2)
        return fd;
    // Returns the lowest free descriptor from 3 upwards. If the process runs with stdin closed,
    // pipe2 may hand out 0, which is moved here.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    // O_CLOEXEC keeps these ends out of other programs started meanwhile. A stray copy of a
    // writing end would hold back the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    Pipe p{above_std(fds[0]), above_std(fds[1])};
    if (p.read < 0 || p.write < 0) {
        int err = errno;
        close_fd(p.read);
        close_fd(p.write);
        return std::unexpected(err);
    }
    return p;
}

// Inherited entries named in `extra` are left out, then the new ones are added. With extra A=1,
// B=2, A=3 the result holds B=2 and A=3, without the inherited A.
std::vector<std::string>
child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> out;
    auto overridden = [&](std::string_view entry) {
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        for (const auto& [k, v] : extra)
            if (k == name)
                return true;
        return false;
    };
    for (char** e = environ; e && *e; ++e)
        if (!overridden(*e))
            out.emplace_back(*e);
    // The last value given for a name wins.
    for (std::size_t i = 0; i < extra.size(); ++i) {
        bool later = false;
        for (std::size_t j = i + 1; j < extra.size(); ++j)
            later = later || extra[j].first == extra[i].first;
        if (!later)
            out.push_back(extra[i].first + "=" + extra[i].second);
    }
    return out;
}

// Reads both streams until they close, then reaps the child; one thread, so the
// events keep the order in which the bytes arrived.
void watch_child(int out_fd, int err_fd, std::shared_ptr<Process> process,
                 std::shared_ptr<EventQueue> queue) {
    // Each stream has its own splitter, so half a line from stdout is not joined to bytes from
    // stderr.
    LineSplitter splitters[2];
    const LineSplitter::Emit emits[2] = {
        [&](std::string line) { queue->push(Stdout{std::move(line)}); },
        [&](std::string line) { queue->push(Stderr{std::move(line)}); }};
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    char buf[8192];
    int open = 2;
    while (open > 0) {
        // poll skips entries with a negative descriptor, so a finished stream can stay in the
        // array with fd -1.
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            queue->push(Error{os_error_text(errno)});
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any returned flag leads to a read, not just POLLIN. A hang-up can arrive alone, and
            // the read then returns 0 and ends the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n > 0) {
                splitters[i].feed(std::string_view(buf, std::size_t(n)), emits[i]);
                continue;
            }
            if (n < 0)
                queue->push(Error{os_error_text(errno)});
            // Runs before this stream is given up, so whatever it emits is queued ahead of the
            // last event. A read error also ends the stream this way.
            splitters[i].finish(emits[i]);
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            ::close(f.fd);

    // Wait without reaping first, so kill() can never hit a recycled pid.
    siginfo_t info{};
    // This wait may block for long, so it runs without the mutex. Otherwise kill() would be held
    // up until the child had ended by itself.
    while (::waitid(P_PID, id_t(process->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    CommandEvent last;
    {
        std::lock_guard guard(process->mutex);
        int status = 0;
        pid_t got;
        do {
            // The child has normally ended by now, so this returns at once and the mutex is held
            // briefly.
            got = ::waitpid(process->pid, &status, 0);
        } while (got < 0 && errno == EINTR);
        process->reaped = true;
        Terminated terminated;
        if (got < 0) {
            last = Error{os_error_text(errno)};
        } else {
            // An exit with status 3 sets code to 3, while an end by SIGKILL sets signal to 9 and
            // leaves code alone.
            if (WIFEXITED(status))
                terminated.code = WEXITSTATUS(status);
            if (WIFSIGNALED(status))
                terminated.signal = WTERMSIG(status);
            last = terminated;
        }
    }
    {
        // The last event and the closed flag go in under one lock, so a receiver cannot see the
        // queue closed without that event. It comes after both streams have ended, so a background
        // process that still holds them delays it.
        std::lock_guard guard(queue->mutex);
        queue->events.push_back(std::move(last));
        queue->closed = true;
    }
    queue->cv.notify_all();
}

} // namespace

std::expected<Spawned, std::string> Command::spawn() const {
    Pipe in, out, err;
    // Can run at any stage, because ends not yet made or already closed are -1.
    auto cleanup = [&] {
        for (int* fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write})
            close_fd(*fd);
    };
    for (Pipe* p : {&in, &out, &err}) {
        auto made = make_pipe();
        if (!made) {
            cleanup();
            return std::unexpected(os_error_text(made.error()));
        }
        *p = *made;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // dup2 clears close-on-exec on 0, 1 and 2, so these survive the exec while the original pipe
    // ends close by themselves.
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    if (cwd_)
        posix_spawn_file_actions_addchdir_np(&actions, cwd_->c_str());
    // The shell ignores SIGPIPE; the child must not inherit that.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // The empty mask unblocks signals that the calling thread may have blocked, which the child
    // would otherwise inherit.
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string program = program_.string();
    std::vector<char*> argv{program.data()};
    // argv needs writable char pointers, and this method is const, so the arguments are copied.
    // The copies must stay alive and unchanged until posix_spawn returns.
    std::vector<std::string> args = args_;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto environment = child_environment(env_);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // There is no PATH search, as posix_spawnp would do. The error number is the return value, not
    // errno.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends are its own now.
    close_fd(in.read);
    // If our copies of the writing ends stayed open, the watcher would never see the end of either
    // stream and the child would not be reaped.
    close_fd(out.write);
    close_fd(err.write);
    if (rc != 0) {
        cleanup();
        return std::unexpected(os_error_text(rc));
    }

    auto queue = std::make_shared<EventQueue>();
    auto process = std::make_shared<Process>();
    process->pid = pid;
    try {
        // The watcher takes over both reading ends and closes them itself. Its shared pointers
        // keep the queue and process record alive even if the caller drops Spawned at once.
        std::thread(watch_child, out.read, err.read, process, queue).detach();
    } catch (const std::system_error& e) {
        // Without a watcher nobody would reap it: end it here.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        // No thread was started, so the reading ends still belong to this function and are closed
        // along with the stdin end.
        cleanup();
        return std::unexpected(std::string(e.what()));
    }
    // Child now owns the stdin end. The program sees end of input when the Child is destroyed,
    // provided no one else holds that end.
    return Spawned{Receiver(queue), Child(process, in.write)};
}

} // namespace velun::shell
