// Stands in for the back end in tests. What it does comes from its environment:
//   FAKE_SIDECAR_STDOUT / FAKE_SIDECAR_STDERR  bytes written as they are, in one write each
//   FAKE_SIDECAR_PRINT_ENV=1   prints "<name>=<value>" or "<name> unset" for the shell's variables
//   FAKE_SIDECAR_LISTEN=<port> listens on 127.0.0.1:<port> before announcing start-up
//   FAKE_SIDECAR_STAY=stdin    waits for the stop request on stdin ("shutdown requested", exit 0)
//                              or its end ("stdin closed", exit 0)
//   FAKE_SIDECAR_STAY=<ms>     stays that long, then exits
//   FAKE_SIDECAR_STAY=deaf     closes its stdin, says "stdin closed by me", waits to be killed
//   FAKE_SIDECAR_EXIT_CODE=<n>
//   FAKE_SIDECAR_TICK_MS=<ms>  with STAY=stdin: prints "tick <n>" that often while it waits
//   FAKE_SIDECAR_SHOW_KEY=1    prints its first line of input as "secret <line>"
//   FAKE_SIDECAR_MARK=<path>   with STAY=stdin: writes what ended the wait into that file
#include <arpa/inet.h>
#include <fstream>
#include <poll.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const char* env(const char* name) {
    return std::getenv(name);
}

void put(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0)
            return;
        bytes.remove_prefix(std::size_t(n));
    }
}

bool listen_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket stays open until the process ends; probes wait in its backlog.
    return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           ::listen(fd, SOMAXCONN) == 0;
}

} // namespace

int main() {
    if (const char* out = env("FAKE_SIDECAR_STDOUT"))
        put(1, out);
    if (const char* err = env("FAKE_SIDECAR_STDERR"))
        put(2, err);
    if (env("FAKE_SIDECAR_PRINT_ENV")) {
        for (const char* name : {"CORVELLA_DATA_DIR", "CORVELLA_ENV", "CORVELLA_ENV_FILE"}) {
            const char* value = env(name);
            put(1, std::string(name) + (value ? "=" + std::string(value) : " unset") + "\n");
        }
    }
    if (env("FAKE_SIDECAR_SHOW_KEY")) {
        // The first line of input, as the real back end reads its secret, and whether that
        // secret also sits in the environment or the command line.
        std::string line;
        char c;
        while (::read(0, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        bool elsewhere = false;
        for (char** e = environ; *e; ++e)
            elsewhere = elsewhere || (!line.empty() && std::string_view(*e).find(line) != std::string_view::npos);
        put(1, "secret " + line + (elsewhere ? " also in the environment\n" : "\n"));
    }
    if (const char* port = env("FAKE_SIDECAR_LISTEN"); port && !listen_on(std::atoi(port))) {
        put(2, "cannot listen\n");
        return 3;
    }
    int code = env("FAKE_SIDECAR_EXIT_CODE") ? std::atoi(env("FAKE_SIDECAR_EXIT_CODE")) : 0;
    std::string_view stay = env("FAKE_SIDECAR_STAY") ? env("FAKE_SIDECAR_STAY") : "";
    if (stay.empty())
        return code;

    put(1, "INFO:     Application startup complete.\n");
    if (stay == "stdin") {
        int tick_ms = env("FAKE_SIDECAR_TICK_MS") ? std::atoi(env("FAKE_SIDECAR_TICK_MS")) : -1;
        auto mark = [](const char* what) {
            if (const char* path = env("FAKE_SIDECAR_MARK"))
                std::ofstream(path) << what;
        };
        std::string input;
        char buf[256];
        for (int tick = 1;; ++tick) {
            pollfd pfd{0, POLLIN, 0};
            if (::poll(&pfd, 1, tick_ms) == 0) {
                put(1, "tick " + std::to_string(tick) + "\n");
                continue;
            }
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0)
                break;
            input.append(buf, std::size_t(n));
            if (input.find("sidecar shutdown\n") != std::string::npos) {
                put(1, "shutdown requested\n");
                mark("shutdown requested");
                return code;
            }
        }
        put(1, "stdin closed\n");
        mark("stdin closed");
        return code;
    }
    if (stay == "deaf") {
        ::close(0);
        put(1, "stdin closed by me\n");
        for (;;)
            ::pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(std::string(stay).c_str())));
    return code;
}
