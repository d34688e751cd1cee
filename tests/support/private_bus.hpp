#pragma once
// A session bus of a test's own (dbus-daemon), the services it starts on it, and scenarios run in
// a process on that bus: a process keeps its first session-bus connection for good.
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testsupport {

inline constexpr const char* keyring_daemon = "/usr/bin/gnome-keyring-daemon";

struct Child {
    pid_t pid = -1;
    int out = -1; // its standard output, when asked for
    ~Child() {
        if (out >= 0)
            ::close(out);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

// Starts argv with extra variables; its output comes back through a pipe when `read_out`.
inline std::unique_ptr<Child> start(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& env, bool read_out,
                                    const std::filesystem::path& log) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (!env.contains(v.substr(0, v.find('='))))
            vars.push_back(v);
    }
    for (const auto& [k, v] : env)
        vars.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (read_out) {
        EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    auto child = std::make_unique<Child>();
    int rc = ::posix_spawnp(&child->pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << argv[0];
    if (read_out) {
        ::close(pipe_fds[1]);
        child->out = pipe_fds[0];
    }
    return child;
}

inline std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// A session bus of our own that starts no services by itself.
struct PrivateBus {
    TempDir dir;
    std::unique_ptr<Child> daemon;
    std::string address;
    std::vector<std::unique_ptr<Child>> services;
    PrivateBus() {
        std::ofstream(dir / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << dir.path.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        daemon = start({"dbus-daemon", "--nofork", "--print-address=1",
                        "--config-file=" + (dir / "bus.conf").string()},
                       {}, true, dir / "bus.log");
        address = read_line(daemon->out);
        EXPECT_FALSE(address.empty()) << read_text(dir / "bus.log");
    }
    // Starts a service on this bus and waits until it holds the Secret Service's name.
    void serve(const std::vector<std::string>& argv, std::map<std::string, std::string> env = {}) {
        env["DBUS_SESSION_BUS_ADDRESS"] = address;
        services.push_back(start(argv, env, false, dir / "service.log"));
        auto wait =
            start({"gdbus", "wait", "--session", "--timeout", "60", "org.freedesktop.secrets"},
                  {{"DBUS_SESSION_BUS_ADDRESS", address}}, false, dir / "wait.log");
        int status = 0;
        ::waitpid(wait->pid, &status, 0);
        wait->pid = -1;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << read_text(dir / "service.log");
    }
    // A real keyring daemon, its login keyring unlocked, its files in a folder of the test's.
    void serve_keyring(const TempDir& home) {
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        serve({"sh", "-c",
               "printf pw | exec gnome-keyring-daemon --unlock --foreground --components=secrets"},
              {{"HOME", home.path.string()},
               {"XDG_DATA_HOME", (home / "data").string()},
               {"XDG_RUNTIME_DIR", (home / "run").string()}});
    }
};

// Runs `scenario` in a child process on the given bus: a process keeps its first
// session-bus connection for good, so each bus gets a fresh process.
inline std::string on_bus(const PrivateBus& bus, const std::function<std::string()>& scenario) {
    int fds[2];
    if (::pipe(fds) != 0)
        return "no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
        std::string result = scenario();
        (void)!::write(fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        result.append(buf, std::size_t(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return result;
}

} // namespace testsupport
