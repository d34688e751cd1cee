/*
 * Runs a Radicale server as a child process, creates calendars on it over HTTP and looks at stored
 * events straight in its folder. The constructor writes the users file, picks a port, spawns the
 * server and waits until it accepts connections; only then are `port_` and `pid_` set. A failed
 * start throws nothing and leaves `port_` at 0, so callers check available() and running() before
 * using the rest. The destructor stops the child and then deletes the folder.
 */
#include "radicale.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so the server gets the
// test's environment.
extern char** environ;

namespace sidecar::testing {
namespace fs = std::filesystem;
namespace {

constexpr const char* kRadicale = "/usr/bin/radicale";

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The socket
// is closed again, so the number is likely free but not reserved, one reason the constructor tries
// more than once. Returns 0 if either call fails.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// True once something accepts a TCP connection on the port. No request is sent, so this shows a
// listener and not a working login.
bool answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

} // namespace

bool Radicale::available() { return ::access(kRadicale, X_OK) == 0; }

Radicale::Radicale(const std::map<std::string, std::string>& users) {
    // Process id plus object address keeps fixtures that live at the same time apart. A folder
    // left by an earlier process with the same id is cleared first.
    root_ = fs::temp_directory_path() / ("corvella-radicale-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(root_);
    fs::create_directories(root_ / "collections");
    {
        // One user:password line each, in clear text to match the "plain" encryption option below.
        // The enclosing block closes the stream, so the file is complete before the server reads
        // it.
        std::ofstream pw(root_ / "users");
        for (const auto& [u, p] : users)
            pw << u << ":" << p << "\n";
    }
    // `port_` stays 0 until a server answers, so it serves as the loop's success flag. Each new
    // attempt asks for another port.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
        const int port = free_port();
        const std::string hosts = "127.0.0.1:" + std::to_string(port);
        const std::string folder = (root_ / "collections").string();
        const std::string htpasswd = (root_ / "users").string();
        const std::string log = (root_ / "radicale.log").string();
        std::vector<std::string> args = {kRadicale, "--config", "", "--server-hosts", hosts,
                                         "--storage-filesystem-folder", folder, "--auth-type",
                                         "htpasswd", "--auth-htpasswd-filename", htpasswd,
                                         "--auth-htpasswd-encryption", "plain", "--rights-type",
                                         "owner_only", "--logging-level", "warning"};
        // posix_spawn wants a null-terminated array of mutable pointers. They point into the
        // strings of `args`, which must stay alive and unchanged until the spawn.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // Appending keeps the output of an earlier attempt, and stderr is joined to the same file.
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, kRadicale, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // posix_spawn returns its error instead of setting errno. Leaving here keeps `pid_` at -1,
        // so the destructor has no process to signal.
        if (rc != 0)
            return;
        // Up to 100 looks with 50 ms between them, about five seconds for the server to come up.
        for (int i = 0; i < 100; ++i) {
            if (answers(port)) {
                port_ = port;
                pid_ = pid;
                break;
            }
            // Notices a server that quit during startup and reaps it. Clearing `pid` then keeps
            // the code below from signalling an id that may already belong to another process.
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The child is alive but never answered, so it is stopped and reaped before the next
        // attempt.
        if (port_ == 0 && pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

// Waiting for the child to end comes before the delete, so it cannot write into the folder while
// it is being removed. The error_code form reports trouble without throwing from a destructor.
Radicale::~Radicale() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

int Radicale::make_calendar(const std::string& user, const std::string& password,
                            const std::string& name, const std::string& display_name) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_basic_auth(user, password);
    // `display_name` goes into the XML unescaped, so it must already be valid XML text.
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<c:mkcalendar xmlns:d=\"DAV:\" "
        "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:set><d:prop><d:displayname>" +
        display_name +
        "</d:displayname><c:supported-calendar-component-set><c:comp name=\"VEVENT\"/>"
        "</c:supported-calendar-component-set></d:prop></d:set></c:mkcalendar>";
    // httplib has no call of its own for MKCALENDAR, so the request is built by hand and given to
    // send().
    httplib::Request req;
    req.method = "MKCALENDAR";
    req.path = "/" + user + "/" + name + "/";
    req.body = body;
    req.set_header("Content-Type", "application/xml; charset=utf-8");
    auto r = cli.send(req);
    // 0 means no HTTP answer came at all, as when the server is not running.
    return r ? r->status : 0;
}

// Names starting with a dot are skipped because Radicale keeps its own data beside the events
// under such names. A calendar without a folder gives an empty list, and the order of the paths is
// unspecified.
std::vector<fs::path> Radicale::events(const std::string& user, const std::string& name) const {
    std::vector<fs::path> out;
    const fs::path dir = root_ / "collections" / "collection-root" / user / name;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename().string().front() != '.')
                out.push_back(e.path());
    return out;
}

} // namespace sidecar::testing
