// The secure store against a real session bus of its own: a Secret Service that
// holds its name and never answers, a bus with none, and a real keyring daemon.
#include "commands/protection.hpp"
#include "commands/secure_store.hpp"
#include "commands_app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using commands_test::CommandsApp;
using nlohmann::json;

namespace {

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
std::unique_ptr<Child> start(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env, bool read_out,
                             const fs::path& log) {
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

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// A session bus of our own that starts no services by itself.
struct PrivateBus {
    testsupport::TempDir dir;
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
        EXPECT_FALSE(address.empty()) << testsupport::read_text(dir / "bus.log");
    }
    // Starts a service on this bus and waits until it holds the Secret Service's name.
    void serve(const std::vector<std::string>& argv, std::map<std::string, std::string> env = {}) {
        env["DBUS_SESSION_BUS_ADDRESS"] = address;
        services.push_back(start(argv, env, false, dir / "service.log"));
        auto wait = start({"gdbus", "wait", "--session", "--timeout", "60", "org.freedesktop.secrets"},
                          {{"DBUS_SESSION_BUS_ADDRESS", address}}, false, dir / "wait.log");
        int status = 0;
        ::waitpid(wait->pid, &status, 0);
        wait->pid = -1;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << testsupport::read_text(dir / "service.log");
    }
};

// Runs `scenario` in a child process on the given bus: a process keeps its first
// session-bus connection for good, so each bus gets a fresh process.
std::string on_bus(const PrivateBus& bus, const std::function<std::string()>& scenario) {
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

const char* kind_name(corvella::KeyLookup::Kind kind) {
    switch (kind) {
    case corvella::KeyLookup::Kind::Found: return "found";
    case corvella::KeyLookup::Kind::NoSuchKey: return "no such key";
    case corvella::KeyLookup::Kind::NoService: return "no service";
    case corvella::KeyLookup::Kind::Failed: return "failed";
    }
    return "?";
}

constexpr std::chrono::milliseconds limit{1000};

// The store of a CommandsApp with the real Secret Service first, as the shell has it.
void use_secret_service(CommandsApp& t) {
    t.handle().state<corvella::SecureStoreKeys>()->set(
        {corvella::make_secret_service_key_source(limit),
         std::make_shared<corvella::KeyFileSource>(t.key_file())});
}

std::string answer_text(const velun::Answer& a) {
    return a ? "ok " + a->dump() : "error " + a.error();
}

} // namespace

TEST(Keyring, AServiceThatNeverAnswersKeepsTheSessionAndSaysWhy) {
    PrivateBus bus;
    bus.serve({"/usr/bin/python3", fs::path(KEYRING_TEST_DIR) / "silent_secret_service.py"});
    auto seen = on_bus(bus, [] {
        CommandsApp t;
        use_secret_service(t);
        // A session sealed with the key the keyring holds (it cannot give it now).
        t.put_file("session", corvella::seal(R"({"mail":{"token":"kept"}})",
                                             corvella::SecretKey::generate()));
        const std::string before = testsupport::read_text(t.doc("session"));
        auto found = corvella::make_secret_service_key_source(limit)->find();
        std::string out = std::string(kind_name(found.kind)) + ": " + found.why + "\n";
        out += answer_text(t.call("read_secure_store", {{"namespace", "session"}})) + "\n";
        out += answer_text(t.call("write_secure_store",
                                  {{"namespace", "session"}, {"json", R"({"mail":{}})"}})) + "\n";
        out += testsupport::read_text(t.doc("session")) == before ? "kept" : "replaced";
        out += fs::exists(t.key_file()) ? ", key file made" : ", no key file";
        return out;
    });
    const std::string path = "/secure-store/session.json";
    EXPECT_EQ(seen.substr(0, seen.find('\n')), "failed: the Secret Service did not answer within 1 s");
    EXPECT_NE(seen.find("error Could not read secure-store file "), std::string::npos) << seen;
    EXPECT_NE(seen.find(path + ": its key could not be fetched: the Secret Service did not answer "
                               "within 1 s\n"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("error Could not write secure-store file "), std::string::npos) << seen;
    EXPECT_EQ(seen.find("stream did not contain valid UTF-8"), std::string::npos) << seen;
    EXPECT_TRUE(seen.ends_with("kept, no key file")) << seen;
}

TEST(Keyring, ABusWithoutTheServiceUsesTheKeyFile) {
    PrivateBus bus;
    auto seen = on_bus(bus, [] {
        CommandsApp t;
        use_secret_service(t);
        auto found = corvella::make_secret_service_key_source(limit)->find();
        std::string out = std::string(kind_name(found.kind)) + "\n";
        out += answer_text(t.call("write_secure_store", {{"namespace", "doc"}, {"json", "1"}})) + "\n";
        out += answer_text(t.call("read_secure_store", {{"namespace", "doc"}})) + "\n";
        out += fs::exists(t.key_file()) ? "key file" : "no key file";
        return out;
    });
    EXPECT_EQ(seen, "no service\nok true\nok \"1\"\nkey file");
}

TEST(Keyring, ARealKeyringKeepsTheKeyAndGivesItBack) {
    if (!fs::exists("/usr/bin/gnome-keyring-daemon"))
        GTEST_SKIP() << "gnome-keyring is not installed (tools/install_deps.sh installs it)";
    PrivateBus bus;
    testsupport::TempDir home;
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    bus.serve({"sh", "-c", "printf pw | exec gnome-keyring-daemon --unlock --foreground --components=secrets"},
              {{"HOME", home.path.string()},
               {"XDG_DATA_HOME", (home / "data").string()},
               {"XDG_RUNTIME_DIR", (home / "run").string()}});
    auto seen = on_bus(bus, [] {
        CommandsApp t;
        use_secret_service(t);
        std::string out =
            answer_text(t.call("write_secure_store", {{"namespace", "doc"}, {"json", "[1]"}})) + "\n";
        // A fresh source, as on the next start: the key comes from the keyring.
        auto found = corvella::make_secret_service_key_source(limit)->find();
        out += std::string(kind_name(found.kind)) + "\n";
        CommandsApp next;
        next.handle().state<corvella::SecureStoreKeys>()->set(
            {corvella::make_secret_service_key_source(limit), nullptr});
        fs::create_directories(next.store_dir());
        fs::copy_file(t.doc("doc"), next.doc("doc"));
        out += answer_text(next.call("read_secure_store", {{"namespace", "doc"}})) + "\n";
        out += fs::exists(t.key_file()) ? "key file" : "no key file";
        return out;
    });
    EXPECT_EQ(seen, "ok true\nfound\nok \"[1]\"\nno key file");
}
