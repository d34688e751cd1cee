/*
 * Listens on a loopback port and hands each accepted connection to one of the backend ports. The
 * constructor binds, learns the port and starts the accept thread. That thread connects to a
 * backend and gives both sockets to a detached relay thread, which owns them from then on and
 * closes them. The destructor joins the accept thread only, so a relay runs until one of its sides
 * ends.
 */
#include "balancer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace bench {
namespace {

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Copies both ways until either side closes; one thread per relayed connection.
void relay(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[64 * 1024];
    for (;;) {
        // After a second without traffic poll returns 0 with both revents clear, so the loop goes
        // round again and an idle keep-alive connection stays up.
        if (::poll(p, 2, 1000) < 0)
            break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                done = true;
                break;
            }
            // A write may take only part of the buffer: if 1000 bytes were read and 600 went out,
            // the next turn sends the remaining 400 from offset 600.
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<size_t>(n - off));
                if (w <= 0) {
                    done = true;
                    break;
                }
                off += w;
            }
        }
        if (done)
            break;
    }
    ::close(a);
    ::close(b);
}

} // namespace

Balancer::Balancer(std::vector<int> backend_ports) : backends_(std::move(backend_ports)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 512) != 0)
        throw std::runtime_error("balancer: cannot listen");
    // The port was left at zero for bind, so the kernel chose one, and only the socket can tell
    // which.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

Balancer::~Balancer() {
    // Set before the shutdown, so that an accept4 failing because of it finds the flag up and ends
    // the loop instead of trying again.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
}

void Balancer::accept_loop() {
    while (!stop_) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (stop_)
                return;
            continue;
        }
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // With three backends the picks go 0, 1, 2, 0. The list must not be empty. A backend that
        // refuses still uses up its turn: its client is closed, not passed on to another.
        int port = backends_[next_++ % backends_.size()];
        int b = connect_loopback(port);
        if (b < 0) {
            ::close(c);
            continue;
        }
        std::thread(relay, c, b).detach();
    }
}

} // namespace bench
