/*
 * Accepts connections on one thread and gives each its own thread, which reads a request, logs it,
 * asks the route for a reply and sends that reply's bytes unchanged. The log and the stop flag are
 * shared between threads under one mutex. The route is called outside that lock, so calls to it
 * may overlap. Stopping is cooperative: the loops poll in steps of 50 ms and look at the flag,
 * while held connections sleep on a condition variable that the destructor signals.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the client's tests: one request per
// connection, answered by the test's route; every request is recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct SeenRequest {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case

    std::string header(const std::string& lower_name) const {
        for (const auto& [n, v] : headers)
            if (n == lower_name)
                return v;
        return "<none>";
    }
    bool has(const std::string& lower_name) const { return header(lower_name) != "<none>"; }
};

// The text goes out as it stands, so a test can send a response that is empty or cut short.
struct Reply {
    std::string raw;   // status line, headers and body, as sent
    bool hold = false; // keep the connection open, silent, until the server stops
};

// Adds the length and the closing header itself, so extra should hold neither, and its lines come
// without CRLF. A body of "hello" gives "Content-Length: 5".
inline Reply reply(int status, const std::string& reason, const std::string& body,
                   const std::vector<std::string>& extra = {}) {
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : extra)
        raw += h + "\r\n";
    raw +=
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return {raw, false};
}

class LoopbackServer {
  public:
    using Route = std::function<Reply(const SeenRequest&)>;

    explicit LoopbackServer(Route route) : route_(std::move(route)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        // The address was bound with port 0, which lets the kernel pick a free port; getsockname
        // reads back which one.
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when the socket is listening and the members the thread uses are
        // constructed, connections_ included.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackServer() {
        {
            // Set under the mutex so that a held connection cannot check the flag, miss the change
            // and then sleep through the notification.
            std::lock_guard guard(mutex_);
            stop_ = true;
        }
        released_.notify_all();
        // The acceptor goes first: once it has ended, connections_ can no longer grow while it is
        // being walked.
        acceptor_.join();
        for (auto& t : connections_)
            t.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Returns a copy, so the caller can read it while connections add more.
    std::vector<SeenRequest> seen() const {
        std::lock_guard guard(mutex_);
        return seen_;
    }

  private:
    // Takes the mutex, which is not recursive, so it must not be called with the lock held; the
    // wait in serve() reads stop_ directly for that reason.
    bool stopping() const {
        std::lock_guard guard(mutex_);
        return stop_;
    }

    void accept_loop() {
        while (!stopping()) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads until the head is complete and Content-Length bytes of body follow.
    bool read_request(int fd, SeenRequest& out) {
        std::string data;
        char buf[8192];
        // need stays 0 without a Content-Length, so such a request is complete at the end of its
        // head.
        std::size_t head_end = std::string::npos, need = 0;
        for (;;) {
            // The 4 is the blank line's CRLF CRLF. A 40-byte head with Content-Length 5 is
            // complete at 49 bytes.
            if (head_end != std::string::npos && data.size() >= head_end + 4 + need)
                break;
            pollfd p{fd, POLLIN, 0};
            if (stopping())
                return false;
            if (::poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            data.append(buf, static_cast<std::size_t>(n));
            // Searches all the data so far, since the blank line may be split between two reads.
            if (head_end == std::string::npos &&
                (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                parse_head(data.substr(0, head_end), out);
                if (out.has("content-length"))
                    need = std::stoul(out.header("content-length"));
            }
        }
        out.body = data.substr(head_end + 4, need);
        return true;
    }

    static void parse_head(const std::string& head, SeenRequest& out) {
        std::size_t at = head.find("\r\n");
        std::string first = head.substr(0, at);
        // In "GET /hello HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4.
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        out.method = first.substr(0, sp1);
        out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        while (at != std::string::npos && at < head.size()) {
            std::size_t next = head.find("\r\n", at + 2);
            std::string line =
                head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            at = next;
            auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            out.headers.emplace_back(name, value);
        }
    }

    void serve(int fd) {
        SeenRequest request;
        if (read_request(fd, request)) {
            {
                // Logged before the reply is sent, so a client that has its answer can count on
                // finding the request in seen().
                std::lock_guard guard(mutex_);
                seen_.push_back(request);
            }
            Reply r = route_(request);
            std::string_view rest = r.raw;
            while (!rest.empty()) {
                // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client
                // that hung up into an error instead of a SIGPIPE that would end the test program.
                ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            if (r.hold) {
                std::unique_lock lock(mutex_);
                released_.wait(lock, [this] { return stop_; });
            }
        }
        ::close(fd);
    }

    Route route_;
    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stop_ = false;
    std::vector<SeenRequest> seen_;
    std::thread acceptor_;
    std::vector<std::thread> connections_; // touched by the acceptor only, joined after it
};

} // namespace testsupport
