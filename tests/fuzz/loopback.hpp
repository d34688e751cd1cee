#pragma once
// One exchange with a server on loopback, as a peer that sends its bytes and then closes its
// side: everything the server answers until it closes too, or nothing when it has not closed
// within `limit`. Each exchange comes from another 127.0.0.x, so that many thousands of
// short connections never run out of ports.
#include "fuzz.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace fuzz {

inline std::optional<std::string> exchange(int port, std::string_view request,
                                           std::chrono::milliseconds limit) {
    static std::atomic<unsigned> next{0};
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002u + next++ % 250);
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // libFuzzer's watchdog alarm may cut a connect short (one that waits for a full backlog):
    // the kernel goes on with it, and the socket turns writable once it is done.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINTR)
            std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
        FUZZ_CHECK(errno == EINTR);
        for (;;) {
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, -1);
            if (ready < 0 && errno == EINTR)
                continue;
            FUZZ_CHECK(ready == 1);
            break;
        }
        int error = 0;
        socklen_t len = sizeof error;
        FUZZ_CHECK(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0);
        FUZZ_CHECK(error == 0);
    }
    // The server may refuse and close before it has read everything: that ends the sending.
    for (std::string_view left = request; !left.empty();) {
        const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) // libFuzzer's watchdog alarm
            continue;
        if (ready <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        char buf[16384];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // closed (or reset, after a refusal)
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// Starts `serve` on a thread of its own for the rest of the run.
template <class Server> Server& serve_forever(Server* server) {
    std::thread([server] { server->serve(); }).detach();
    return *server;
}

} // namespace fuzz
