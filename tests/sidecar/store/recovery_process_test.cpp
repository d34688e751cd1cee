// The sidecar_api executable on a data folder with a damaged database or key: it starts and
// serves, says on its error output what it kept aside, and never advises deleting the folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;

int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

struct Child {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
};

Child spawn(const std::vector<std::string>& env) {
    int i[2], o[2], e[2];
    EXPECT_EQ(::pipe2(i, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(o, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(e, O_CLOEXEC), 0);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(i[0], 0);
        ::dup2(o[1], 1);
        ::dup2(e[1], 2);
        std::vector<char*> envp;
        for (const auto& s : env)
            envp.push_back(const_cast<char*>(s.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(SIDECAR_API_PATH), nullptr};
        ::execve(SIDECAR_API_PATH, argv, envp.data());
        ::_exit(127);
    }
    ::close(i[0]), ::close(o[1]), ::close(e[1]);
    c.in = i[1], c.out = o[0], c.err = e[0];
    return c;
}

// Reads until `needle` shows up or the stream ends ("" reads to the end).
std::string read_until(int fd, const std::string& needle) {
    std::string got;
    char buf[512];
    while (needle.empty() || got.find(needle) == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StoreRecoveryProcess, StartsOnADamagedDatabaseOrKeyAndSaysWhatItKeptAside) {
    struct Case {
        const char* name;
        std::optional<std::string> database, key;
        const char* kept_prefix;
        std::string line; // what standard error says, up to the kept file's path
    };
    const Case cases[] = {
        {"damaged database", std::string(3000, '\x07'), std::nullopt, "sidecar.sqlite3.damaged-",
         "WARNING:  The saved mail sessions could not be read; they were kept aside as "},
        {"short key", std::nullopt, std::string("short"), "secret.key.damaged-",
         "WARNING:  The key of the saved mail sessions could not be read; it was kept aside as "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir =
            fs::temp_directory_path() /
            ("store-proc-" + std::to_string(::getpid()) + "-" + std::to_string(&c - cases));
        const fs::path runtime = dir / "runtime";
        fs::remove_all(dir);
        fs::create_directories(runtime);
        if (c.database)
            std::ofstream(runtime / "sidecar.sqlite3", std::ios::binary) << *c.database;
        if (c.key)
            std::ofstream(runtime / "secret.key", std::ios::binary) << *c.key;
        const int port = free_port();
        Child child = spawn({"CORVELLA_DATA_DIR=" + runtime.string(), "CORVELLA_ENV=production",
                             "CORVELLA_SIDECAR_PORT=" + std::to_string(port)});
        const std::string out = read_until(child.out, "Application startup complete");
        if (out.find("Application startup complete") == std::string::npos) {
            ::close(child.in);
            wait_exit(child.pid);
            FAIL() << "it did not start:\n" << out << read_until(child.err, "");
        }

        httplib::Client cli("127.0.0.1", port);
        auto id = cli.Get("/api/sidecar-id");
        ASSERT_TRUE(id);
        EXPECT_EQ(id->status, 200);
        // The fresh store answers: no session yet, and a clear way to sign in.
        auto restore = cli.Post("/api/sidecar/auth/restore", "{}", "application/json");
        ASSERT_TRUE(restore);
        EXPECT_EQ(restore->status, 401);

        ASSERT_EQ(::write(child.in, "sidecar shutdown\n", 17), 17);
        EXPECT_EQ(wait_exit(child.pid), 0);
        const std::string err = "\n" + read_until(child.err, "");
        // One line names the kept file, which holds exactly what was found.
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(runtime))
            if (e.path().filename().string().rfind(c.kept_prefix, 0) == 0)
                kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_NE(err.find("\n" + c.line + kept[0].string() + ". Sign in again.\n"),
                  std::string::npos)
            << err;
        std::ifstream in(kept[0], std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, c.database ? *c.database : *c.key);
        EXPECT_EQ(err.find("Remove the data folder"), std::string::npos) << err;
        EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
        fs::remove_all(dir);
    }
}

} // namespace
