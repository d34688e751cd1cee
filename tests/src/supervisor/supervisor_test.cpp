/*
 * Tests how the app launches a child process, forwards its output and stops it, with a small fake
 * program as the child. A typical test sets the fake's environment variables, then builds a
 * Harness, which runs the app's loop on a thread of its own, and sends commands from the test's
 * thread. The child's output comes back through a forwarder to RecordingConsole, the log file and
 * page events, and tests wait for known console lines before they check results. The environment
 * object is declared before the Harness, so it is restored only after the loop and the forwarders
 * have ended.
 */
#include "src/menu/test_app.hpp"
#include "supervisor/supervisor.hpp"
#include "sidecar/auth/app_key.hpp"
#include "support/temp_dir.hpp"
#include "velun/headless/headless_backend.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using testsupport::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// By default SIGPIPE ends the process. With the signal ignored, a write to a pipe whose reader is
// gone returns an error instead, and the tests with a deaf child expect exactly that error's text.
// Being a namespace-scope variable, it takes effect before the tests run.
[[maybe_unused]] const auto sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN);

constexpr auto patience = 20s; // bound of every wait for an event

// Binding to port 0 makes the kernel choose an unused port, and getsockname reads which one it
// chose. The socket is closed again, so the port is free for the child or a PortHolder to bind,
// but nothing reserves it.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Holds the port for as long as it lives.
struct PortHolder {
    int fd = -1;
    explicit PortHolder(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Lets the bind succeed while old connections on this port are still in their closing
        // state.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Nothing accepts here. The kernel completes connections into the backlog by itself, so
        // listening is enough for a connection attempt to succeed.
        EXPECT_EQ(::listen(fd, SOMAXCONN), 0);
    }
    ~PortHolder() { ::close(fd); }
};

// Sets variables of this process for one test; children inherit them.
class ScopedEnv {
  public:
    // Changing the environment must not overlap with other threads reading it, so create this
    // before the Harness starts its thread and let it go out of scope after the Harness.
    explicit ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
        for (auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_)
            set(name, value);
    }

  private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    // An empty optional means the variable was not set, so the destructor removes it again instead
    // of leaving it with an empty value.
    std::map<std::string, std::optional<std::string>> saved_;
};

// The fake back end's settings; the shell's own variables start unset.
ScopedEnv fake_env(std::map<std::string, std::optional<std::string>> vars = {}) {
    // try_emplace keeps what the caller passed and adds an unset entry for the other listed names,
    // so values from the developer's own shell under these names do not reach the child.
    for (const char* name : {"FAKE_SIDECAR_STDOUT", "FAKE_SIDECAR_STDERR", "FAKE_SIDECAR_PRINT_ENV",
                             "FAKE_SIDECAR_LISTEN", "FAKE_SIDECAR_STAY", "FAKE_SIDECAR_EXIT_CODE",
                             "CORVELLA_DATA_DIR", "CORVELLA_ENV", "CORVELLA_ENV_FILE"})
        vars.try_emplace(name, std::nullopt);
    // Returned as a temporary, so the caller's object is built in place. A copy would run the
    // destructor once more and restore the old values before the test starts.
    return ScopedEnv(std::move(vars));
}

// The text is kept as the sink received it. Lines forwarded from the child still end in their line
// feed, while the app's own messages have none, so expected texts must differ in the same way.
struct ConsoleLine {
    bool err;
    std::string text;
};

class RecordingConsole {
  public:
    // The first sink takes standard output and the second standard error. Both hold a share of the
    // storage rather than a pointer to this object, so a sink kept by a forwarder stays usable
    // whatever happens to the console.
    corvella::SidecarConsole sinks() const {
        auto s = shared_;
        return {[s](std::string_view t) { s->add(false, t); },
                [s](std::string_view t) { s->add(true, t); }};
    }
    std::vector<std::string> out() const { return lines(false); }
    std::vector<std::string> err() const { return lines(true); }
    // Compares whole lines, not parts of them, and counts both streams together.
    std::size_t count(std::string_view text) const {
        std::lock_guard guard(shared_->mutex);
        return std::ranges::count_if(shared_->lines,
                                     [&](const ConsoleLine& l) { return l.text == text; });
    }
    // Waits until the line has been written `times` times.
    bool wait_for(std::string_view text, std::size_t times = 1) const {
        std::unique_lock lock(shared_->mutex);
        // The condition is checked before the first sleep, so a line written earlier is not
        // missed. It counts from the start of the console, not from this call: to wait for a
        // second child's start-up line, pass 2, because the first child's line is still recorded.
        return shared_->cv.wait_for(lock, patience, [&] {
            return std::size_t(std::ranges::count_if(shared_->lines, [&](const ConsoleLine& l) {
                       return l.text == text;
                   })) >= times;
        });
    }

  private:
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable cv;
        std::vector<ConsoleLine> lines;
        void add(bool err, std::string_view text) {
            {
                std::lock_guard guard(mutex);
                lines.push_back({err, std::string(text)});
            }
            // Notified after the lock is released, so a woken waiter does not block on it straight
            // away.
            cv.notify_all();
        }
    };
    std::vector<std::string> lines(bool err) const {
        std::lock_guard guard(shared_->mutex);
        std::vector<std::string> out;
        for (const auto& l : shared_->lines)
            if (l.err == err)
                out.push_back(l.text);
        return out;
    }
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The tests' sign that a child's forwarder is finished: right after seeing it they read the log
// and ask whether a child is still stored. It appears once for a child, so launches can be matched
// with endings by counting it.
constexpr const char* exited_line = "[velun] Sidecar process exited.";

// Switching one off takes away one thing the app relies on: HOME in its environment, the managed
// process state, or the child program beside the executable.
struct HarnessOptions {
    bool home = true;
    bool state = true;
    bool sidecar = true;
};

// The app on the headless backend, its loop on a thread of its own, the fake
// back end beside a pretend executable, and a free port instead of 8009.
class Harness {
  public:
    explicit Harness(HarnessOptions options = {}) {
        config.port = free_port();
        config.console = console.sinks();
        // Counts the attempt, then asks the real probe. A test that installs its own probe has to
        // raise the counter itself. The lambda holds this, so the Harness has to stay where it was
        // built.
        config.probe = [this](std::uint16_t port, std::chrono::milliseconds timeout) {
            ++probes;
            return corvella::probe_port(port, timeout);
        };
        // The link carries the name the app looks for in its executable's folder. Without it a
        // launch fails when the path is resolved.
        if (options.sidecar)
            fs::create_symlink(FAKE_SIDECAR_PATH, bin / "sidecar_api");

        velun::Builder builder;
        auto backend = std::make_unique<velun::HeadlessBackend>();
        backend_ = backend.get();
        builder.backend(std::move(backend));
        // HOME leads to a temporary folder, so the log lands there and not in the user's home.
        // This map is for the app only; the child's settings come from the real environment of
        // this process, through ScopedEnv.
        std::map<std::string, std::string> env;
        if (options.home)
            env["HOME"] = home.path.string();
        builder.env(testsupport::env_of(env));
        builder.executable(bin / "corvella");
        velun::Context context;
        context.config.identifier = "com.corvella.desktop";
        auto built = builder.build(std::move(context));
        if (!built) {
            ADD_FAILURE() << built.error();
            // A constructor cannot leave through an ASSERT macro, and the loop thread below needs
            // app_, so the process ends here.
            std::abort();
        }
        app_.emplace(std::move(*built));
        if (options.state)
            handle().manage(corvella::SidecarProcessState{});
        // exit_code is a plain int written on this thread, so read it only after stop() has
        // joined.
        loop_ = std::thread([this] {
            exit_code =
                app_->run([this](const velun::AppHandle& app, const velun::RunEvent& event) {
                    corvella::on_run_event_with(app, event, console.sinks());
                });
        });
        // Until the loop runs, an exit request would bypass the run-event handler.
        settle();
    }

    // The order matters. Ending the loop sends the stop request, which is enough for a child that
    // listens to its input. A child still stored after that, such as a deaf one, is killed so that
    // its output ends and its forwarder can finish. With no launches counted, the wait for exit
    // lines asks for zero and returns at once.
    ~Harness() {
        stop();
        // The forwarders must be done before the app goes away.
        if (auto child = stored())
            (void)child->process.kill();
        EXPECT_TRUE(console.wait_for(exited_line, forwarders_)) << "a forwarder did not end";
        EXPECT_TRUE(workers_idle()) << "the runtime's workers did not come free";
    }

    // A finished forwarder still holds an app handle until its worker drops the
    // task; the app must not lose its last handle on that worker. Two tasks that
    // wait for each other can only run once both workers of the pool are free.
    bool workers_idle() {
        struct Meeting {
            std::mutex mutex;
            std::condition_variable cv;
            int arrived = 0;
        };
        // Shared with the tasks because this function may return on a time-out while one of them
        // still uses the mutex.
        auto meeting = std::make_shared<Meeting>();
        for (int i = 0; i < 2; ++i)
            handle().spawn([meeting] {
                std::unique_lock lock(meeting->mutex);
                ++meeting->arrived;
                meeting->cv.notify_all();
                // Bounded as well, so a task whose partner does not arrive gives its worker back
                // in the end.
                meeting->cv.wait_for(lock, patience, [&] { return meeting->arrived >= 2; });
            });
        std::unique_lock lock(meeting->mutex);
        return meeting->cv.wait_for(lock, patience, [&] { return meeting->arrived >= 2; });
    }

    velun::AppHandle handle() const { return app_->handle(); }

    // Tests launch through this and start() so that counted() sees the new child. A direct call to
    // the corvella functions would leave its forwarder out of the number the destructor waits for.
    std::expected<void, std::string> launch() {
        return counted(corvella::launch_sidecar(handle(), config));
    }
    std::expected<std::string, std::string> start() {
        return counted(corvella::start_sidecar(handle(), config));
    }

    // Null both when no state is managed and when no child is stored. The result shares ownership,
    // so the child object lives at least as long as a caller keeps it.
    std::shared_ptr<corvella::SidecarChild> stored() const {
        auto state = handle().state<corvella::SidecarProcessState>();
        return state ? state->get().child : nullptr;
    }

    // Ends the loop through the exit request, as closing the window does.
    void stop() {
        // A test may have stopped the loop already; the destructor's call then does nothing, where
        // a second join would throw.
        if (!loop_.joinable())
            return;
        handle().exit(0);
        loop_.join();
    }

    // Lets the loop run what was posted to it so far (page events among them).
    void settle() {
        std::promise<void> done;
        handle().run_on_main_thread([&] { done.set_value(); });
        // A failed ASSERT leaves only settle(); the calling test goes on with the failure
        // recorded.
        ASSERT_EQ(done.get_future().wait_for(patience), std::future_status::ready);
    }

    // Page events are delivered by the loop, so call settle() first to see those already posted.
    std::vector<corvella::menu::testing_support::SentEvent> events() const {
        return corvella::menu::testing_support::sent_events(*backend_);
    }

    // The app gets only HOME here, so its data folder is the usual place below it, followed by the
    // identifier set in the constructor.
    fs::path data_dir() const { return home.path / ".local/share/com.corvella.desktop"; }

    // sidecar.log without the time stamps.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        std::istringstream in(testsupport::read_text(data_dir() / "logs/sidecar.log"));
        for (std::string line; std::getline(in, line);) {
            auto close = line.find("] ");
            EXPECT_TRUE(line.starts_with("[") && close != std::string::npos) << line;
            // Skips the bracket and the space after it: "[stamp] stdout ready" becomes "stdout
            // ready".
            out.push_back(line.substr(close + 2));
        }
        return out;
    }

    TempDir home, bin;
    RecordingConsole console;
    corvella::SupervisorConfig config;
    std::atomic<int> probes{0};
    int exit_code = -1;

  private:
    // Counts a forwarder only if the call succeeded and a child is stored that was not there after
    // the previous call. A start that finds a child already running also reports success, but the
    // stored child equals last_, so two start() calls on one child count as 1.
    template <class R> R counted(R result) {
        auto child = stored();
        if (result && child && child != last_)
            ++forwarders_;
        last_ = child;
        return result;
    }

    velun::HeadlessBackend* backend_ = nullptr;
    std::optional<velun::App> app_;
    std::thread loop_;
    std::size_t forwarders_ = 0;
    // Owning the previous child keeps its memory in use, so a new child cannot get the same
    // address and be taken for the old one in counted().
    std::shared_ptr<corvella::SidecarChild> last_;
};

// The fake prints this before it begins to wait, whenever it is told to stay. Seeing it means the
// child is running and its output is being forwarded.
const std::string startup_line = "Sidecar stdout: INFO:     Application startup complete.\n";

// Results as readable text, so a failing comparison shows what came back.
std::string outcome(const std::expected<void, std::string>& r) {
    return r ? "ok" : "error: " + r.error();
}
std::string outcome(const std::expected<std::string, std::string>& r) {
    return r ? "ok: " + *r : "error: " + r.error();
}
std::string outcome(const std::expected<bool, std::string>& r) {
    return r ? (*r ? "ok: true" : "ok: false") : "error: " + r.error();
}

} // namespace

TEST(Supervisor, PortTextsAreExact) {
    EXPECT_EQ(corvella::port_occupied_text(8009),
              "[velun] Port 8009 is occupied and automatic eviction is not implemented on Windows "
              "release builds.");
    std::string refusal = corvella::port_refusal_text(8009);
    EXPECT_EQ(
        refusal,
        "[velun] Port 8009 is still occupied after cleanup. Refusing to reuse a stale sidecar "
        "process. Corvella may still be talking to an older sidecar build; fully quit the app "
        "and any leftover sidecar_api process, then retry.");
    // Guards the literal above as well: a space lost where two pieces join would pass the
    // comparison if the function had the same slip.
    EXPECT_EQ(refusal.size(), 219u);
}

TEST(Supervisor, AFreePortIsProbedTwiceThenTheBackEndStarts) {
    auto env = fake_env();
    Harness h;
    ASSERT_EQ(outcome(h.launch()), "ok");
    // One probe at the beginning and one right before the launch. The waits between them are
    // skipped because the first found the port free.
    EXPECT_EQ(h.probes, 2);
    // With no FAKE_SIDECAR_STAY the fake exits at once and prints nothing, so only the app's own
    // lines are expected.
    ASSERT_TRUE(h.console.wait_for(exited_line));
    EXPECT_EQ(h.console.out(), (std::vector<std::string>{
                                   "[velun] Launching sidecar binary: sidecar_api", exited_line}));
    EXPECT_EQ(h.log(), (std::vector<std::string>{"lifecycle sidecar process exited"}));
}

TEST(Supervisor, APortFreedByAQuittingHolderDelaysTheLaunch) {
    auto env = fake_env();
    Harness h;
    // An earlier back end still holding the port; it quits about a second after
    // the launch first finds it, when its input closes.
    auto holder = velun::shell::Command(FAKE_SIDECAR_PATH)
                      .env("FAKE_SIDECAR_LISTEN", std::to_string(h.config.port))
                      .env("FAKE_SIDECAR_STAY", "stdin")
                      .spawn();
    ASSERT_TRUE(holder) << holder.error();
    velun::shell::CommandEvent first;
    ASSERT_EQ(holder->events.recv_for(patience, first), velun::shell::Receiver::Status::Event);
    ASSERT_TRUE(std::holds_alternative<velun::shell::Stdout>(first)); // it listens now
    // Held in an optional so that another thread can destroy it at a chosen moment. That closes
    // the holder's input, which ends its wait and frees the port.
    std::optional<velun::shell::Child> holder_input(std::move(holder->child));
    std::thread releaser;
    // The delay starts when the launch itself first finds the port taken, so at least one wait has
    // to happen however slow the machine is. The joinable() test keeps later probes from starting
    // a second thread.
    h.config.probe = [&](std::uint16_t port, std::chrono::milliseconds timeout) {
        ++h.probes;
        bool taken = corvella::probe_port(port, timeout);
        if (taken && !releaser.joinable())
            releaser = std::thread([&] {
                std::this_thread::sleep_for(1s);
                holder_input.reset();
            });
        return taken;
    };

    EXPECT_EQ(outcome(h.launch()), "ok");
    // The thread uses local variables by reference, and destroying a std::thread that is still
    // joinable ends the process.
    releaser.join();
    EXPECT_GE(h.probes, 3); // the first, at least one wait, the final one
    ASSERT_TRUE(h.console.wait_for(exited_line));
    auto occupied = corvella::port_occupied_text(h.config.port);
    EXPECT_EQ(h.console.out(),
              (std::vector<std::string>{occupied, "[velun] Launching sidecar binary: sidecar_api",
                                        exited_line}));
    EXPECT_EQ(h.log(), (std::vector<std::string>{occupied, "lifecycle sidecar process exited"}));
    // Reads the holder's remaining events until the channel ends, so the test does not return
    // while that child is still reporting.
    while (holder->events.recv()) {
    }
}

TEST(Supervisor, APortThatStaysTakenIsRefusedAndNothingStarts) {
    auto env = fake_env();
    Harness h;
    // Twenty waits of 5 ms add only about 100 ms to the test.
    h.config.wait_interval = 5ms;
    PortHolder taken(h.config.port);

    auto refusal = corvella::port_refusal_text(h.config.port);
    EXPECT_EQ(outcome(h.start()), "error: " + refusal);
    EXPECT_EQ(h.probes, 22); // the first, twenty waits, the final one
    auto occupied = corvella::port_occupied_text(h.config.port);
    EXPECT_EQ(h.console.out(),
              (std::vector<std::string>{"[velun] Received command to start sidecar.", occupied,
                                        refusal}));
    // The log gets the two port messages but not the line about the received command, which goes
    // to the console alone.
    EXPECT_EQ(h.log(), (std::vector<std::string>{occupied, refusal}));
    EXPECT_EQ(outcome(corvella::is_sidecar_running(h.handle())), "ok: false");
}

TEST(Supervisor, StartWhileAChildIsStoredStartsNothing) {
    auto env = fake_env({{"FAKE_SIDECAR_STAY", "stdin"}});
    Harness h;
    ASSERT_EQ(outcome(h.start()), "ok: Sidecar spawned and monitoring started.");
    auto first = h.stored();
    ASSERT_TRUE(first);
    ASSERT_TRUE(h.console.wait_for(startup_line));

    EXPECT_EQ(outcome(h.start()), "ok: Sidecar spawned and monitoring started.");
    EXPECT_EQ(h.stored(), first);
    // Still the two probes of the first start: the second returned before looking at the port. Had
    // it probed, its own running child might have been reported as a stranger on the port.
    EXPECT_EQ(h.probes, 2);
    EXPECT_EQ(h.console.count("[velun] Launching sidecar binary: sidecar_api"), 1u);
    EXPECT_EQ(h.console.count("[velun] Sidecar is already running. Skipping spawn."), 1u);
}

TEST(Supervisor, ShutdownTwiceSendsTheRequestOnceThenFails) {
    auto env = fake_env({{"FAKE_SIDECAR_STAY", "stdin"}});
    Harness h;
    ASSERT_EQ(outcome(h.launch()), "ok");
    ASSERT_TRUE(h.console.wait_for(startup_line));

    auto sinks = h.console.sinks();
    EXPECT_EQ(outcome(corvella::shutdown_sidecar(h.handle(), sinks)),
              "ok: 'sidecar shutdown' command sent.");
    // The request takes the handle out of the state, so the answer is false at once, even if the
    // process has not ended yet. That is also why the second shutdown finds nothing to stop.
    EXPECT_EQ(outcome(corvella::is_sidecar_running(h.handle())), "ok: false");
    EXPECT_EQ(outcome(corvella::shutdown_sidecar(h.handle(), sinks)),
              "error: No active sidecar process to shutdown.");

    ASSERT_TRUE(h.console.wait_for(exited_line));
    auto out = h.console.out();
    std::vector<std::string> expected{"[velun] Received command to shutdown sidecar.",
                                      "[velun] Sent 'sidecar shutdown' command to sidecar.",
                                      "[velun] Received command to shutdown sidecar.",
                                      "[velun] No active sidecar process to shutdown."};
    // The forwarder's lines may fall anywhere between the commands' lines.
    std::erase_if(out, [](const std::string& l) {
        return l.starts_with("Sidecar stdout: ") || l == exited_line ||
               l.starts_with("[velun] Launching");
    });
    EXPECT_EQ(out, expected);
    // The back end read the request itself, not just the end of its input.
    EXPECT_EQ(h.console.count("Sidecar stdout: shutdown requested\n"), 1u);
}

TEST(Supervisor, AFailedStopRequestPutsTheHandleBack) {
    auto env = fake_env({{"FAKE_SIDECAR_STAY", "deaf"}});
    Harness h;
    ASSERT_EQ(outcome(h.launch()), "ok");
    // The fake closes its input before it prints this line. Once the line is here the pipe has no
    // reader, so the write below must fail; without the wait it could still succeed.
    ASSERT_TRUE(h.console.wait_for("Sidecar stdout: stdin closed by me\n"));

    EXPECT_EQ(outcome(corvella::shutdown_sidecar(h.handle(), h.console.sinks())),
              "error: Failed to write to sidecar stdin: Broken pipe (os error 32)");
    EXPECT_EQ(
        h.console.count("[velun] Failed to write to sidecar stdin: Broken pipe (os error 32)"), 1u);
    // The handle is back in the state, so the child can still be found and killed. The deaf fake
    // sleeps until a signal ends it.
    ASSERT_EQ(outcome(corvella::is_sidecar_running(h.handle())), "ok: true");

    // When the back end dies, the handle goes as soon as its output ends.
    ASSERT_TRUE(h.stored()->process.kill());
    ASSERT_TRUE(h.console.wait_for(exited_line));
    EXPECT_EQ(outcome(corvella::is_sidecar_running(h.handle())), "ok: false");
}

TEST(Supervisor, EachLineReachesConsoleLogAndPage) {
    // The trailing blanks, tab and carriage return show where text is trimmed: the console and the
    // page get the bytes unchanged, while the log entries end at the last visible character.
    auto env =
        fake_env({{"FAKE_SIDECAR_STDOUT", "ready  \r\n"}, {"FAKE_SIDECAR_STDERR", "careful\t\n"}});
    Harness h;
    ASSERT_EQ(outcome(h.launch()), "ok");
    ASSERT_TRUE(h.console.wait_for(exited_line));
    h.settle();

    EXPECT_EQ(h.console.count("Sidecar stdout: ready  \r\n"), 1u);
    EXPECT_EQ(h.console.err(), (std::vector<std::string>{"Sidecar stderr: careful\t\n"}));
    auto log = h.log();
    ASSERT_EQ(log.size(), 3u);
    // The two streams come through separate pipes, so either may be logged first and the pair is
    // compared as a set. Only the lifecycle entry has a fixed place, after both.
    EXPECT_EQ(std::set<std::string>(log.begin(), log.begin() + 2),
              (std::set<std::string>{"stdout ready", "stderr careful"}));
    EXPECT_EQ(log.back(), "lifecycle sidecar process exited");

    std::map<std::string, std::string> sent;
    for (const auto& e : h.events())
        sent[e.name] = nlohmann::json::parse(e.payload).get<std::string>();
    EXPECT_EQ(sent, (std::map<std::string, std::string>{{"sidecar-stdout", "ready  \r\n"},
                                                        {"sidecar-stderr", "careful\t\n"}}));
    EXPECT_EQ(outcome(corvella::is_sidecar_running(h.handle())), "ok: false");
}

TEST(Supervisor, TheBackEndsEnvironment) {
    struct Case {
        const char* name;
        bool home;
        const char* env_file; // relative to the executable's folder, or none
    };
    const Case cases[] = {
        {"data dir only", true, nullptr},
        {"data dir and env file", true, "resources/sidecar.production.env"},
        {"env file without a data dir", false, "sidecar.runtime.config"},
    };
    for (const auto& c : cases) {
        // Built anew for each case and declared before the Harness, so at the end of a round the
        // Harness is gone before the variables are restored.
        auto env = fake_env({{"FAKE_SIDECAR_PRINT_ENV", "1"}});
        Harness h({.home = c.home});
        std::optional<fs::path> env_file;
        if (c.env_file) {
            // Placed relative to the executable's folder, not HOME, which is why the third case
            // still finds its file without a data folder.
            env_file = h.bin / c.env_file;
            fs::create_directories(env_file->parent_path());
            std::ofstream(*env_file) << "MODE=production\n";
        }
        ASSERT_EQ(outcome(h.launch()), "ok") << c.name;
        ASSERT_TRUE(h.console.wait_for(exited_line)) << c.name;

        // Builds the line as the fake prints it, with "=value" or " unset", plus the prefix and
        // line feed seen on the console.
        auto line = [](const char* name, const std::optional<std::string>& value) {
            return "Sidecar stdout: " + std::string(name) + (value ? "=" + *value : " unset") +
                   "\n";
        };
        auto data = c.home ? std::optional<std::string>((h.data_dir() / "sidecar-runtime").string())
                           : std::nullopt;
        auto file = env_file ? std::optional<std::string>(env_file->string()) : std::nullopt;
        std::vector<std::string> expected;
        expected.push_back("[velun] Launching sidecar binary: sidecar_api");
        if (file)
            expected.push_back("[velun] Using bundled production sidecar env: " + *file);
        expected.push_back(line("CORVELLA_DATA_DIR", data));
        // The child is told "production" exactly in those cases where an env file was found;
        // otherwise the variable stays unset.
        expected.push_back(
            line("CORVELLA_ENV", file ? std::optional<std::string>("production") : std::nullopt));
        expected.push_back(line("CORVELLA_ENV_FILE", file));
        expected.push_back(exited_line);
        EXPECT_EQ(h.console.out(), expected) << c.name;
        EXPECT_FALSE(fs::exists(h.data_dir() / "sidecar-runtime"))
            << c.name; // never created by the shell
    }
}

TEST(Supervisor, EnvFileSearchOrder) {
    const std::vector<std::string> names = {"sidecar.runtime.config", "sidecar.production.env",
                                            "resources/sidecar.runtime.config",
                                            "resources/sidecar.production.env"};
    struct Case {
        std::string files; // per candidate: f file, d directory, - nothing
        std::optional<std::size_t> winner;
    };
    // The first candidate that is a regular file wins, and a folder of the same name is passed
    // over. In "df--" entry 0 is a folder, so entry 1 wins; in "--df" entry 2 is a folder, so
    // entry 3 wins; "d-d-" holds only folders and gives nothing.
    const Case cases[] = {
        {"----", std::nullopt}, {"ffff", 0}, {"-fff", 1}, {"--ff", 2}, {"---f", 3}, {"df--", 1},
        {"d-d-", std::nullopt}, {"--df", 3},
    };
    for (const auto& c : cases) {
        TempDir r;
        // Made for every case, so that the last two candidates can be written and an empty
        // resources folder is covered too.
        fs::create_directories(r / "resources");
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (c.files[i] == 'f')
                std::ofstream(r / names[i]) << "X=1\n";
            if (c.files[i] == 'd')
                fs::create_directories(r / names[i]);
        }
        auto found = corvella::find_sidecar_env_file(r.path);
        auto expected = c.winner ? std::optional<fs::path>(r / names[*c.winner]) : std::nullopt;
        EXPECT_EQ(found, expected) << c.files;
    }
}

TEST(Supervisor, WithoutTheSharedStateEveryEntryFailsWithItsText) {
    auto env = fake_env();
    Harness h({.state = false});
    EXPECT_EQ(outcome(h.launch()), "error: Failed to access app state");
    EXPECT_EQ(outcome(corvella::is_sidecar_running(h.handle())),
              "error: Failed to access app state");
    // Shutdown reports the missing state in words of its own, unlike the two calls above.
    EXPECT_EQ(outcome(corvella::shutdown_sidecar(h.handle(), h.console.sinks())),
              "error: Sidecar process state not found.");
}

TEST(Supervisor, AMissingBackEndIsThePluginsErrorAndWritesNothingMore) {
    auto env = fake_env();
    Harness h({.sidecar = false});
    EXPECT_EQ(outcome(h.launch()),
              "error: failed to resolve sidecar sidecar_api: " + (h.bin / "sidecar_api").string() +
                  ": No such file or directory (os error 2)");
    // The launch line is written before the program's path is resolved, so it appears although
    // nothing was started.
    EXPECT_EQ(h.console.out(),
              (std::vector<std::string>{"[velun] Launching sidecar binary: sidecar_api"}));
    // The lookup fails before anything is written to the log, so not even an empty file may be
    // left behind.
    EXPECT_FALSE(fs::exists(h.data_dir() / "logs/sidecar.log"));
}

TEST(Supervisor, APoisonedLockRefusesShutdown) {
    auto env = fake_env();
    Harness h;
    auto state = h.handle().state<corvella::SidecarProcessState>();
    // An exception that leaves with() marks the state's lock as poisoned, and it also reaches the
    // caller, hence the EXPECT_THROW. The shutdown that follows must refuse instead of working on
    // state left half changed.
    EXPECT_THROW(state->with([](corvella::SidecarProcessState&) {
        throw std::runtime_error("holder failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(outcome(corvella::shutdown_sidecar(h.handle(), h.console.sinks())),
              "error: [velun] Failed to acquire lock on sidecar process.");
    // The lock failure is only returned to the caller; the console shows no second line for it.
    EXPECT_EQ(h.console.out(),
              (std::vector<std::string>{"[velun] Received command to shutdown sidecar."}));
}

TEST(Supervisor, AnExitRequestSendsTheStopRequest) {
    auto env = fake_env({{"FAKE_SIDECAR_STAY", "stdin"}});
    Harness h;
    ASSERT_EQ(outcome(h.launch()), "ok");
    ASSERT_TRUE(h.console.wait_for(startup_line));
    // Feeds two other kinds of event straight to the handler to show that they do not stop the
    // child. If one did, the closing message would already be counted before stop() is called.
    for (auto kind : {velun::RunEventKind::Ready, velun::RunEventKind::Exit})
        corvella::on_run_event_with(h.handle(), {kind, 0}, h.console.sinks());
    EXPECT_EQ(h.console.count("[velun] Sidecar closed."), 0u);

    h.stop();
    EXPECT_EQ(h.exit_code, 0);
    // stop() has joined the loop, so the handler has finished and its message can be counted
    // without waiting.
    EXPECT_EQ(h.console.count("[velun] Sidecar closed."), 1u);
    // The child ends in its own time after the loop, so its last lines need a wait before they are
    // counted.
    ASSERT_TRUE(h.console.wait_for(exited_line));
    EXPECT_EQ(h.console.count("Sidecar stdout: shutdown requested\n"), 1u);
}

TEST(Supervisor, AnExitRequestIgnoresAFailedWriteAndKeepsTheHandle) {
    auto env = fake_env({{"FAKE_SIDECAR_STAY", "deaf"}});
    Harness h;
    ASSERT_EQ(outcome(h.launch()), "ok");
    ASSERT_TRUE(h.console.wait_for("Sidecar stdout: stdin closed by me\n"));
    // Kept to compare with the state after the loop has ended.
    auto child = h.stored();
    h.stop();
    EXPECT_EQ(h.exit_code, 0);
    EXPECT_EQ(h.console.count("[velun] Sidecar closed."), 1u);
    // The closing message appears even though the write failed, and the child stays stored. The
    // Harness destructor relies on that to find this deaf child and kill it.
    EXPECT_EQ(h.stored(), child);
}

TEST(Supervisor, RestartAnswersAndMarksTheAppForRestart) {
    // Not run: a running loop would re-execute this test program on restart.
    velun::Builder builder;
    builder.backend(std::make_unique<velun::HeadlessBackend>());
    velun::Context context;
    context.config.identifier = "com.corvella.desktop";
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(corvella::restart_app(app->handle()), "Restart requested");
    EXPECT_TRUE(app->handle().restart_requested());
}

TEST(Supervisor, ABackEndThatDiedIsNotRunningAndTheNextStartLaunchesANewOne) {
    auto env = fake_env({{"FAKE_SIDECAR_STAY", "stdin"}});
    Harness h;
    ASSERT_EQ(outcome(h.start()), "ok: Sidecar spawned and monitoring started.");
    ASSERT_TRUE(h.console.wait_for(startup_line));
    auto first = h.stored();
    ASSERT_TRUE(first);
    // Read while the first child is still running, for comparison with its successor.
    const int first_pid = first->process.pid();

    ASSERT_TRUE(first->process.kill());
    first.reset();
    ASSERT_TRUE(h.console.wait_for(exited_line));
    EXPECT_EQ(outcome(corvella::is_sidecar_running(h.handle())), "ok: false");

    ASSERT_EQ(outcome(h.start()), "ok: Sidecar spawned and monitoring started.");
    // Asks for two because the first child's start-up line is still recorded; a wait for one would
    // return before the new child is up.
    ASSERT_TRUE(h.console.wait_for(startup_line, 2));
    auto second = h.stored();
    ASSERT_TRUE(second);
    EXPECT_NE(second->process.pid(), first_pid);
    EXPECT_EQ(outcome(corvella::is_sidecar_running(h.handle())), "ok: true");
    EXPECT_EQ(h.console.count("[velun] Launching sidecar binary: sidecar_api"), 2u);
    // The dead child must have been cleared from the state by then; a leftover handle would make
    // the second start skip the launch.
    EXPECT_EQ(h.console.count("[velun] Sidecar is already running. Skipping spawn."), 0u);
}

// The back end learns the run's secret as its first line of input, nowhere else; the page gets
// only a value derived from it; a second back end gets a secret of its own.
TEST(Supervisor, EachBackEndGetsItsSecretOnStandardInputAndThePageADerivedKey) {
    auto env = fake_env({{"FAKE_SIDECAR_SHOW_KEY", "1"}});
    Harness h;
    std::vector<std::string> secrets, keys;
    for (int launch = 0; launch < 2; ++launch) {
        ASSERT_EQ(outcome(h.launch()), "ok");
        // Exit lines add up over both launches, so the second round waits for two.
        ASSERT_TRUE(h.console.wait_for(exited_line, launch + 1));
        // Read before the next launch, which brings a new secret and with it a new page key. This
        // keeps keys[i] matched with secrets[i].
        keys.push_back(corvella::sidecar_page_key());
        // The console keeps the lines of earlier rounds, so a secret already collected is skipped.
        // The number 23 is the length of "Sidecar stdout: secret ", 16 characters for the prefix
        // and 7 for the word and its space.
        for (const auto& line : h.console.out())
            if (line.starts_with("Sidecar stdout: secret ") &&
                std::ranges::find(secrets, line.substr(23)) == secrets.end())
                secrets.push_back(line.substr(23));
    }
    ASSERT_EQ(secrets.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The fake adds a remark to this line when it also finds the secret in its environment.
        // The line would then be longer than 65, so this check covers that leak too.
        ASSERT_EQ(secrets[i].size(), 65u) << secrets[i]; // 64 hex digits and the line feed
        auto secret = sidecar::auth::parse_app_secret(secrets[i]);
        ASSERT_TRUE(secret) << secrets[i];
        EXPECT_EQ(keys[i], sidecar::auth::page_app_key(*secret));
        // The page key must not contain the secret's hex digits; the line feed is cut off first so
        // that it cannot hide a match.
        EXPECT_EQ(keys[i].find(secrets[i].substr(0, 64)), std::string::npos);
    }
    EXPECT_NE(secrets[0], secrets[1]);
}

TEST(Supervisor, AnOlderChildThatEndsLeavesTheNewerOnesHandle) {
    auto env = fake_env({{"FAKE_SIDECAR_STAY", "stdin"}});
    Harness h;
    ASSERT_EQ(outcome(h.launch()), "ok");
    ASSERT_TRUE(h.console.wait_for(startup_line));
    // Taken out as a stop request does, while that child is still running.
    std::shared_ptr<corvella::SidecarChild> older;
    // Moving the pointer out leaves the state empty, so the start below finds no child and
    // launches a second one while the first still runs.
    h.handle().state<corvella::SidecarProcessState>()->with(
        [&](corvella::SidecarProcessState& s) { older = std::move(s.child); });
    ASSERT_TRUE(older);

    ASSERT_EQ(outcome(h.start()), "ok: Sidecar spawned and monitoring started.");
    ASSERT_TRUE(h.console.wait_for(startup_line, 2));
    auto newer = h.stored();
    ASSERT_TRUE(newer);

    ASSERT_TRUE(older->process.kill());
    older.reset();
    // One exit line is enough here: only the older child was killed, and the newer one is still
    // waiting on its input.
    ASSERT_TRUE(h.console.wait_for(exited_line));
    // A forwarder that ends may clear the stored handle only if it belongs to its own child. If it
    // cleared whatever is stored, the newer child would run on with no way to stop it.
    EXPECT_EQ(h.stored(), newer);
    EXPECT_EQ(outcome(corvella::is_sidecar_running(h.handle())), "ok: true");
}
