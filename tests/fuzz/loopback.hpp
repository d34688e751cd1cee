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
    FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0);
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
