#include "lib/httploop/loop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace httploop {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kNotJson = "Send this request as JSON.";
constexpr const char* kCompressed =
    "Compressed requests are not accepted. Send the request uncompressed.";

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string general_detail(int status) {
    switch (status) {
    case 400:
        return "The request could not be read. Try again.";
    case 404:
        return "Not Found";
    case 405:
        return "This method is not allowed here.";
    case 408:
        return "The request took too long to arrive. Try again.";
    case 413:
        return "The request is too large.";
    case 414:
        return "The address of the request is too long.";
    case 431:
        return "The request headers are too large.";
    default:
        return status >= 500 ? "The service hit an internal problem. Try again."
                             : "The request was refused.";
    }
}

std::string address_text(const sockaddr_storage& a, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    port = 0;
    if (a.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    return text;
}

enum class Refusal { None, HeadTooLarge, BodyTooLarge, TooSlow };

// Counts a request's head as it arrives, up to the blank line that ends it. Only "\r\n" ends
// it, as for the library: a line with a bare line feed is skipped there, not an end.
class HeadCounter {
  public:
    enum class State { More, Done, TooLarge };
    State state() const { return state_; }
    void reset() { *this = {}; }
    // Takes head bytes from `data`; how many of them belong to the head.
    std::size_t feed(const char* data, std::size_t n, const LoopSettings& limits) {
        for (std::size_t i = 0; i < n && state_ == State::More; ++i) {
            const char c = data[i];
            if (++bytes_ > limits.max_header_bytes) {
                state_ = State::TooLarge;
                return i;
            }
            if (c == '\n') {
                const bool blank = line_len_ == 1 && last_ == '\r' && lines_ > 0;
                if (++lines_ > limits.max_headers + 1 && !blank) {
                    state_ = State::TooLarge;
                    return i;
                }
                line_len_ = 0;
                if (blank) {
                    state_ = State::Done;
                    return i + 1;
                }
            } else {
                ++line_len_;
            }
            last_ = c;
        }
        return n;
    }

  private:
    State state_ = State::More;
    std::size_t bytes_ = 0, lines_ = 0, line_len_ = 0;
    char last_ = 0;
};

// The socket as the library reads it, with what one request may cost counted on the way in:
// the library keeps every header it reads, inflates bodies and reads chunked bodies without
// its size limit, so the limits have to hold below it. It lives as long as its connection, so
// bytes read ahead (a head the watcher took in, the next request of a pipeline) stay with it.
class GateStream final : public httplib::Stream {
  public:
    GateStream(socket_t sock, SSL* ssl, const LoopSettings& limits,
               const std::regex* large_paths, milliseconds read_timeout,
               milliseconds write_timeout, const std::atomic<socket_t>& listener)
        : sock_(sock), ssl_(ssl), limits_(limits), large_paths_(large_paths),
          read_timeout_(read_timeout), write_timeout_(write_timeout), listener_(listener) {}
    ~GateStream() override {
        if (ssl_) {
            ::SSL_shutdown(ssl_); // one close_notify, never waited for
            ::SSL_free(ssl_);
        }
    }
    GateStream(const GateStream&) = delete;
    GateStream& operator=(const GateStream&) = delete;

    SSL* tls() const { return ssl_; }

    bool is_readable() const override {
        return pos_ < len_ || tls_pending() || wait(POLLIN, read_timeout_);
    }
    bool is_writable() const override { return wait(POLLOUT, write_timeout_); }

    ssize_t read(char* ptr, size_t size) override {
        if (refusal_ != Refusal::None || size == 0)
            return refusal_ == Refusal::None ? 0 : -1;
        if (pos_ == len_ && !fill())
            return -1;
        size_t n = std::min(size, len_ - pos_);
        if (head_.state() == HeadCounter::State::More) {
            n = take_head(n);
            if (refusal_ != Refusal::None)
                return -1;
        } else {
            body_bytes_ += n;
            if (body_bytes_ > body_cap()) {
                refusal_ = Refusal::BodyTooLarge;
                return -1;
            }
        }
        std::memcpy(ptr, buf_.get() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable())
            return -1;
        if (ssl_) {
            // The socket does not block: wait for whatever the record layer needs, then the
            // same bytes again.
            for (;;) {
                std::size_t n = 0;
                if (::SSL_write_ex(ssl_, ptr, size, &n) == 1)
                    return static_cast<ssize_t>(n);
                const int err = ::SSL_get_error(ssl_, 0);
                if (err == SSL_ERROR_WANT_WRITE ? !wait(POLLOUT, write_timeout_)
                    : err == SSL_ERROR_WANT_READ ? !wait(POLLIN, write_timeout_)
                                                 : true) {
                    ::ERR_clear_error();
                    return -1;
                }
            }
        }
        for (;;) {
            ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }

    // One read from the connection without waiting, through TLS when it has it: the count,
    // 0 when the peer has closed, -1 with errno set (EAGAIN: nothing yet).
    ssize_t recv_now(char* into, std::size_t n) {
        if (!ssl_) {
            for (;;) {
                const ssize_t got = ::recv(sock_, into, n, MSG_DONTWAIT);
                if (got < 0 && errno == EINTR)
                    continue;
                return got;
            }
        }
        std::size_t got = 0;
        if (::SSL_read_ex(ssl_, into, n, &got) == 1)
            return static_cast<ssize_t>(got);
        const int err = ::SSL_get_error(ssl_, 0);
        ::ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            errno = EAGAIN;
            return -1;
        }
        if (err == SSL_ERROR_ZERO_RETURN)
            return 0;
        errno = ECONNRESET;
        return -1;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ip = ::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0
                 ? address_text(a, port)
                 : "";
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ip = ::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0
                 ? address_text(a, port)
                 : "";
    }
    socket_t socket() const override { return sock_; }

    // Called as a worker takes the request, whose head began to arrive at `head_started`.
    void begin_request(Clock::time_point head_started) {
        head_.reset();
        body_bytes_ = expected_ = 0;
        chunked_ = large_ = large_refused_ = stranger_ = from_app_ = close_after_ = false;
        refusal_ = Refusal::None;
        deadline_ = head_started + limits_.head_timeout;
    }
    void expect_body(httplib::Request& req) {
        // Only the app's own requests may be large, and a message only of a live session:
        // anyone else's body is never read.
        from_app_ = limits_.known_peer && limits_.known_peer(req);
        stranger_ = !from_app_;
        const bool message = from_app_ && large_paths_ && std::regex_match(req.path, *large_paths_);
        large_ = message &&
                 (!limits_.large_body_allowed || limits_.large_body_allowed(bearer_token(req)));
        large_refused_ = message && !large_;
        chunked_ = req.has_header("Transfer-Encoding");
        const std::string cl = trim(req.get_header_value("Content-Length"));
        expected_ =
            !cl.empty() && cl.size() < 20 && cl.find_first_not_of("0123456789") == std::string::npos
                ? std::stoull(cl)
                : 0;
        // Taken in one piece: a body grown by doubling leaves its smaller copies behind.
        if (large_ && !chunked_ && expected_ <= limits_.large_body_limit)
            req.body.reserve(expected_);
    }
    Refusal refusal() const { return refusal_; }
    // The request is one that may carry attachments.
    bool large() const { return large_; }
    // A message whose session is not live: its body may be no larger than any other.
    bool large_refused() const { return large_refused_; }
    // More body announced than an ordinary request may have, or a length not told.
    bool over_small_limit() const { return chunked_ || expected_ > limits_.body_limit; }
    // The request did not carry the app's key: its body is not worth reading.
    bool stranger() const { return stranger_; }
    // The request carried the app's key (always so where there is no key).
    bool from_app() const { return from_app_; }
    // Our answer ends the connection, whatever the request asked for.
    void close_after() { close_after_ = true; }
    bool closing() const { return close_after_; }
    // Body bytes still on the wire: the next request cannot be found after them.
    bool body_unread() const { return body_bytes_ < expected_ || (chunked_ && body_bytes_ == 0); }
    std::size_t body_bytes() const { return body_bytes_; }
    bool buffered() const { return pos_ < len_ || tls_pending(); }
    // Body bytes announced and not yet read (0 for a chunked body, whose length is unknown).
    std::size_t body_left() const { return expected_ > body_bytes_ ? expected_ - body_bytes_ : 0; }

    // What the socket holds now, added to what is buffered, without waiting: the count taken,
    // 0 when the peer has closed, -1 with errno set (EAGAIN: nothing yet).
    ssize_t take_available() {
        char chunk[16u << 10]; // an idle connection that gets nothing keeps no buffer
        ssize_t total = 0;
        for (;;) {
            const ssize_t got = recv_now(chunk, sizeof chunk);
            if (got > 0) {
                make_room(static_cast<size_t>(got));
                std::memcpy(buf_.get() + len_, chunk, static_cast<size_t>(got));
                len_ += static_cast<size_t>(got);
                total += got;
            }
            // TLS may hold more decrypted bytes than one read took; nothing may stay there
            // unseen, since the socket will not wake anyone for them.
            if (got > 0 && tls_pending())
                continue;
            return total > 0 ? total : got;
        }
    }
    std::string_view unread() const { return {buf_.get() + pos_, len_ - pos_}; }
    // An idle connection keeps no buffer.
    void let_go_of_buffer() {
        if (pos_ == len_) {
            buf_.reset();
            cap_ = pos_ = len_ = 0;
        }
    }

  private:
    std::size_t body_cap() const {
        return (large_ ? limits_.large_body_limit : limits_.body_limit) + (64u << 10);
    } // room for chunk framing

    size_t take_head(size_t n) {
        const size_t taken = head_.feed(buf_.get() + pos_, n, limits_);
        if (head_.state() == HeadCounter::State::TooLarge) {
            refusal_ = Refusal::HeadTooLarge;
            return 0;
        }
        if (head_.state() == HeadCounter::State::Done)
            deadline_ = Clock::now() + limits_.body_timeout;
        return taken;
    }

    // At least `want` free bytes after the buffered ones.
    void make_room(size_t want) {
        if (pos_ == len_)
            pos_ = len_ = 0;
        if (cap_ - len_ >= want)
            return;
        if (pos_ > 0 && cap_ - (len_ - pos_) >= want) {
            std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
            len_ -= pos_;
            pos_ = 0;
            return;
        }
        const size_t cap = std::max(cap_ * 2, len_ - pos_ + want);
        auto grown = std::make_unique_for_overwrite<char[]>(cap);
        if (len_ > pos_)
            std::memcpy(grown.get(), buf_.get() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
        buf_ = std::move(grown);
        cap_ = cap;
    }

    bool fill() {
        const auto read_until = Clock::now() + read_timeout_;
        make_room(64u << 10);
        for (;;) {
            if (listener_.load() == INVALID_SOCKET)
                return false;
            const auto now = Clock::now();
            const auto until = std::min(read_until, deadline_);
            if (now >= until) {
                refusal_ = Refusal::TooSlow;
                return false;
            }
            const auto slice = std::min<milliseconds>(std::chrono::ceil<milliseconds>(until - now),
                                                      milliseconds(100));
            if (!tls_pending()) {
                pollfd p{sock_, POLLIN, 0};
                const int r = ::poll(&p, 1, static_cast<int>(slice.count()));
                if (r < 0 && errno != EINTR)
                    return false;
                if (r <= 0)
                    continue;
            }
            const ssize_t got = recv_now(buf_.get() + len_, cap_ - len_);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue; // a part of a TLS record, or a wake-up with nothing
            if (got <= 0)
                return false;
            len_ += static_cast<size_t>(got);
            return true;
        }
    }

    bool tls_pending() const { return ssl_ && ::SSL_pending(ssl_) > 0; }

    bool wait(short events, milliseconds timeout) const {
        pollfd p{sock_, events, 0};
        for (;;) {
            const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
            if (r < 0 && errno == EINTR)
                continue;
            return r > 0 && (p.revents & (events | POLLHUP)) != 0;
        }
    }

    socket_t sock_;
    SSL* ssl_ = nullptr;
    const LoopSettings& limits_;
    const std::regex* large_paths_; // null: no path takes large bodies
    milliseconds read_timeout_, write_timeout_;
    const std::atomic<socket_t>& listener_;
    // Bytes read and not yet taken are [pos_, len_) of the cap_ bytes of buf_.
    std::unique_ptr<char[]> buf_;
    size_t cap_ = 0, pos_ = 0, len_ = 0;
    HeadCounter head_;
    bool chunked_ = false, large_ = false, large_refused_ = false, stranger_ = false,
         from_app_ = false, close_after_ = false;
    std::size_t body_bytes_ = 0, expected_ = 0;
    Clock::time_point deadline_{};
    Refusal refusal_ = Refusal::None;
};

// The stream of the request this worker is serving: the handlers read its refusals and mark
// the answers that end the connection.
thread_local GateStream* current_gate = nullptr;

// One connection, from its accept to its close. The watcher owns it while it waits for a
// request's whole head, sits idle between requests or is drained after a refusal; a worker
// owns it while one of its requests is served. Never both at once.
struct Connection {
    enum class Phase { Handshake, Idle, Head, Drain };
    Connection(socket_t s, SSL* ssl, const LoopSettings& limits, const std::regex* large_paths,
               milliseconds read_timeout, milliseconds write_timeout,
               const std::atomic<socket_t>& listener)
        : sock(s), strm(s, ssl, limits, large_paths, read_timeout, write_timeout, listener) {}
    socket_t sock;
    bool wants_write = false; // the TLS handshake waits to write
    GateStream strm;
    Phase phase = Phase::Idle;
    bool known = false;      // one of its requests carried the app's key
    bool registered = false; // in the watcher's epoll set
    std::uint64_t arrival = 0;
    std::size_t left = 0;           // requests it may still make
    Clock::time_point head_started; // the first byte of the head now arriving
    Clock::time_point deadline;     // of the phase it is in
    HeadCounter scan;               // the watcher's count of that head
    std::size_t scanned = 0;        // of its bytes
    std::size_t drain_left = 0;
};

} // namespace

// The library's server with our own connection handling around each request, so the limits
// above see every byte. The library's accept loop hands each connection to the watcher (its
// task queue runs that on the spot); the watcher hands a connection to a worker once a
// request's whole head is in, and takes it back once the answer is out.
class LoopServer final : public httplib::Server {
  public:
    explicit LoopServer(const LoopSettings& settings)
        : settings_(settings),
          large_paths_(settings.large_body_paths.empty()
                           ? std::nullopt
                           : std::optional<std::regex>(settings.large_body_paths)) {}
    ~LoopServer() override {
        if (tls_)
            ::SSL_CTX_free(tls_);
    }

    // Loads the certificate and key when the settings name them: an error text, or empty.
    std::string load_tls() {
        if (settings_.tls_cert_file.empty() && settings_.tls_key_file.empty())
            return {};
        if (settings_.tls_cert_file.empty() || settings_.tls_key_file.empty())
            return "TLS needs both a certificate file and a key file.";
        SSL_CTX* ctx = ::SSL_CTX_new(::TLS_server_method());
        if (!ctx)
            return "TLS could not be set up.";
        ::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        ::SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (::SSL_CTX_use_certificate_chain_file(ctx, settings_.tls_cert_file.c_str()) != 1 ||
            ::SSL_CTX_use_PrivateKey_file(ctx, settings_.tls_key_file.c_str(),
                                          SSL_FILETYPE_PEM) != 1 ||
            ::SSL_CTX_check_private_key(ctx) != 1) {
            ::ERR_clear_error();
            ::SSL_CTX_free(ctx);
            return "The TLS certificate or key could not be loaded.";
        }
        tls_ = ctx;
        return {};
    }

    // More than the library's five waiting connections: a burst of clients would otherwise
    // be dropped and retried by their kernels a second later.
    void widen_backlog() { ::listen(svr_sock_.load(), SOMAXCONN); }

    // The library's task queue for this server: what it runs for a new connection (hand it to
    // the watcher) is quick, so it runs at once.
    class Handoff final : public httplib::TaskQueue {
      public:
        explicit Handoff(LoopServer& gate) : gate_(gate) { gate_.start_serving(); }
        void enqueue(std::function<void()> fn) override { fn(); }
        void shutdown() override { gate_.stop_serving(); }

      private:
        LoopServer& gate_;
    };

  private:
    using Phase = Connection::Phase;
    enum class Next { Wait, Serve, Close };

    bool process_and_close_socket(socket_t sock) override {
        const milliseconds read_timeout{read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000};
        const milliseconds write_timeout{write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000};
        SSL* ssl = nullptr;
        if (tls_) {
            // The handshake is driven by the watcher like a head, so the socket never blocks.
            ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
            ssl = ::SSL_new(tls_);
            if (!ssl || ::SSL_set_fd(ssl, sock) != 1) {
                if (ssl)
                    ::SSL_free(ssl);
                ::close(sock);
                return true;
            }
            ::SSL_set_accept_state(ssl);
        }
        auto* c = new Connection(sock, ssl, settings_, large_paths_ ? &*large_paths_ : nullptr,
                                 read_timeout, write_timeout, svr_sock_);
        c->left = keep_alive_max_count_;
        if (ssl) {
            c->phase = Phase::Handshake;
            c->deadline = Clock::now() + settings_.head_timeout;
        } else {
            c->deadline = Clock::now() + keep_alive();
        }
        hand_to_watcher(c);
        return true;
    }

    milliseconds keep_alive() const { return std::chrono::seconds(keep_alive_timeout_sec_); }

    void start_serving() {
        stopping_ = false;
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        watcher_ = std::thread([this] { watch(); });
        for (std::size_t i = 0, n = std::max<std::size_t>(settings_.workers, 1); i < n; ++i) {
            auto& w = *crew_.emplace_back(std::make_unique<Worker>());
            w.nudge = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            workers_.emplace_back([this, &w] { work(w); });
        }
    }

    // The listener is closed by now: no connection comes any more.
    void stop_serving() {
        {
            std::lock_guard lock(jobs_mu_);
            stopping_ = true;
        }
        jobs_ready_.notify_all();
        for (std::size_t i = 0; i < crew_.size(); ++i)
            take_a_lingerer();
        for (auto& t : workers_)
            t.join();
        workers_.clear();
        for (auto& w : std::exchange(crew_, {}))
            ::close(w->nudge);
        wake();
        watcher_.join();
        // Whatever was still on its way between the two.
        for (Connection* c : std::exchange(jobs_, {}))
            close_connection(c);
        for (Connection* c : std::exchange(inbox_, {}))
            close_connection(c);
        ::close(wake_);
        ::close(epoll_);
    }

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    }

    void hand_to_watcher(Connection* c) {
        {
            std::lock_guard lock(inbox_mu_);
            inbox_.push_back(c);
        }
        wake();
    }

    void close_connection(Connection* c) const {
        ::shutdown(c->sock, SHUT_RDWR);
        ::close(c->sock);
        delete c;
    }

    // ---- the watcher: every connection that has no request to be served ----

    void watch() {
        std::vector<epoll_event> events(256);
        auto swept = Clock::now();
        while (!stopping_) {
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < n; ++i) {
                auto* c = static_cast<Connection*>(events[i].data.ptr);
                if (c == nullptr) {
                    std::uint64_t count;
                    [[maybe_unused]] const auto r = ::read(wake_, &count, sizeof count);
                    continue;
                }
                switch (advance(*c)) {
                case Next::Wait:
                    arm(*c);
                    break;
                case Next::Serve:
                    dispatch(release(c));
                    break;
                case Next::Close:
                    close_connection(release(c));
                    break;
                }
            }
            std::vector<Connection*> arrived;
            {
                std::lock_guard lock(inbox_mu_);
                arrived.swap(inbox_);
            }
            for (Connection* c : arrived)
                hold(c);
            if (const auto now = Clock::now(); now - swept >= milliseconds(50)) {
                swept = now;
                expire(now);
            }
        }
        for (Connection* c : std::exchange(held_, {}))
            close_connection(c);
    }

    // A connection new or back from a worker: what it has is looked at first, so a request
    // already in whole goes straight on.
    void hold(Connection* c) {
        if (stopping_)
            return close_connection(c);
        if (c->arrival == 0)
            c->arrival = ++arrivals_;
        const Next next = advance(*c);
        if (next == Next::Serve)
            return dispatch(c);
        if (next == Next::Close)
            return close_connection(c);
        if (!c->known) {
            while (strangers_ >= std::max<std::size_t>(settings_.stranger_connections, 1)) {
                Connection* first = first_stranger();
                if (!first)
                    break;
                close_connection(release(first));
            }
            ++strangers_;
        }
        held_.insert(c);
        arm(*c);
    }

    Connection* release(Connection* c) {
        held_.erase(c);
        if (!c->known)
            --strangers_;
        return c;
    }

    Connection* first_stranger() const {
        Connection* first = nullptr;
        for (Connection* c : held_)
            if (!c->known && (!first || c->arrival < first->arrival))
                first = c;
        return first;
    }

    void arm(Connection& c) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT | (c.wants_write ? EPOLLOUT : 0u);
        ev.data.ptr = &c;
        ::epoll_ctl(epoll_, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.sock, &ev);
        c.registered = true;
    }

    // Takes what the connection has now and says where it goes.
    Next advance(Connection& c) const {
        if (c.phase == Phase::Drain)
            return drain(c);
        if (c.phase == Phase::Handshake && !handshake(c))
            return c.phase == Phase::Handshake ? Next::Wait : Next::Close;
        if (c.phase == Phase::Head && head_in(c))
            return Next::Serve;
        const ssize_t got = c.strm.take_available();
        if (got == 0)
            return Next::Close;
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? Next::Wait : Next::Close;
        if (c.phase == Phase::Idle)
            begin_head(c, Clock::now());
        return head_in(c) ? Next::Serve : Next::Wait;
    }

    void begin_head(Connection& c, Clock::time_point now) const {
        c.phase = Phase::Head;
        c.head_started = now;
        c.deadline = now + settings_.head_timeout;
        c.scan.reset();
        c.scanned = 0;
    }

    // The whole head is there, or more of it than the limits let be: a worker answers either.
    bool head_in(Connection& c) const {
        const std::string_view bytes = c.strm.unread();
        c.scan.feed(bytes.data() + c.scanned, bytes.size() - c.scanned, settings_);
        c.scanned = bytes.size();
        return c.scan.state() != HeadCounter::State::More;
    }

    // Advances the TLS handshake: true once it is done (the connection is then idle, awaiting
    // its first request); false while it waits (phase unchanged) or when it failed (Drain).
    bool handshake(Connection& c) const {
        SSL* ssl = c.strm.tls();
        c.wants_write = false;
        if (::SSL_do_handshake(ssl) == 1) {
            c.phase = Phase::Idle;
            c.deadline = Clock::now() + keep_alive();
            return true;
        }
        const int err = ::SSL_get_error(ssl, 0);
        ::ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            c.wants_write = err == SSL_ERROR_WANT_WRITE;
            return false;
        }
        c.phase = Phase::Drain; // read as closed by the caller
        return false;
    }

    // A refused request's body is still arriving: closing on it would reset the connection and
    // the peer could lose our answer. A bounded amount is read after our reply, then it closes.
    Next drain(Connection& c) const {
        static char sink[64u << 10];
        for (int round = 0; round < 4 && c.drain_left > 0; ++round) {
            const ssize_t got = c.strm.recv_now(sink, std::min(sizeof sink, c.drain_left));
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return Next::Wait;
            if (got <= 0)
                return Next::Close;
            c.drain_left -= std::min(c.drain_left, static_cast<std::size_t>(got));
        }
        return c.drain_left > 0 ? Next::Wait : Next::Close;
    }

    // Idle too long, or drained long enough: closed. A head that is late: a worker answers it
    // (408) from what came.
    void expire(Clock::time_point now) {
        std::vector<Connection*> due;
        for (Connection* c : held_)
            if (c->deadline <= now)
                due.push_back(c);
        for (Connection* c : due) {
            release(c);
            if (c->phase == Phase::Head) { // (a late handshake is closed)
                // Its socket could still wake the watcher; a worker has it now.
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->sock, nullptr);
                c->registered = false;
                dispatch(c);
            } else {
                close_connection(c);
            }
        }
    }

    // ---- the workers: one request each at a time ----

    // A worker that keeps the app's connection after answering it, so its next request is
    // served without passing through the watcher, until anyone else waits.
    struct Worker {
        enum State { Busy, Lingering, Nudged };
        std::atomic<int> state{Busy}; // Lingering: free to be taken for a job (then Nudged)
        int nudge = -1;               // written when it is taken
    };

    void dispatch(Connection* c) {
        {
            std::lock_guard lock(jobs_mu_);
            jobs_.push_back(c);
            queued_ = jobs_.size();
        }
        jobs_ready_.notify_one();
        if (queued_ > waiting_)
            take_a_lingerer();
    }

    void take_a_lingerer() {
        const std::size_t n = crew_.size(), from = next_lingerer_++ % n;
        for (std::size_t i = 0; i < n; ++i) {
            Worker& w = *crew_[(from + i) % n];
            int lingering = Worker::Lingering;
            if (w.state.compare_exchange_strong(lingering, Worker::Nudged)) {
                const std::uint64_t one = 1;
                [[maybe_unused]] const auto r = ::write(w.nudge, &one, sizeof one);
                return;
            }
        }
    }

    void work(Worker& w) {
        for (;;) {
            Connection* c = nullptr;
            {
                std::unique_lock lock(jobs_mu_);
                ++waiting_;
                jobs_ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                --waiting_;
                if (stopping_)
                    return;
                c = jobs_.front();
                jobs_.pop_front();
                queued_ = jobs_.size();
            }
            while (serve(*c) && linger(*c, w)) {
            }
        }
    }

    // Waits with the app's idle connection for its next request while no job waits: true when
    // its whole head is in, to be served here; otherwise the connection has gone back to the
    // watcher (or closed).
    bool linger(Connection& c, Worker& w) {
        w.state = Worker::Lingering;
        // After the state is set: a job queued from now on takes this worker.
        pollfd p[2] = {{c.sock, POLLIN, 0}, {w.nudge, POLLIN, 0}};
        int r = 0;
        if (!stopping_ && queued_ == 0) {
            const auto left = std::chrono::ceil<milliseconds>(c.deadline - Clock::now());
            r = ::poll(p, 2, static_cast<int>(std::max<milliseconds>(left, {}).count()));
        }
        int lingering = Worker::Lingering;
        const bool nudged = !w.state.compare_exchange_strong(lingering, Worker::Busy);
        if (nudged) {
            std::uint64_t count;
            [[maybe_unused]] const auto n = ::read(w.nudge, &count, sizeof count);
            w.state = Worker::Busy;
        }
        // Wanted elsewhere, or idle to its end (the watcher closes it then).
        if (nudged || r <= 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            hand_to_watcher(&c);
            return false;
        }
        switch (advance(c)) {
        case Next::Serve:
            return true;
        case Next::Wait:
            hand_to_watcher(&c);
            return false; // the rest of its head is awaited there
        case Next::Close:
            close_connection(&c);
            return false;
        }
        return false;
    }

    // Serves the request whose head is in; true when the connection is the app's, idle and
    // kept, and so the worker's to linger on.
    bool serve(Connection& c) {
        GateStream& strm = c.strm;
        strm.begin_request(c.head_started);
        current_gate = &strm;
        bool connection_closed = false;
        const bool ret = process_request(strm, c.left <= 1, connection_closed,
                                         [&strm](httplib::Request& req) { strm.expect_body(req); });
        current_gate = nullptr;
        --c.left;
        if (strm.from_app())
            c.known = true;
        // The request and its body are gone by now; a large one's memory goes back to the
        // system rather than stay with this worker's heap.
        if (strm.body_bytes() >= (1u << 20))
            ::malloc_trim(0);
        if (strm.refusal() != Refusal::None || strm.body_unread()) {
            // A client that writes its whole body before it reads (as a message far over its
            // limit does) is read to its announced end, within the time bound; a stranger's
            // only a little.
            ::shutdown(c.sock, SHUT_WR);
            c.phase = Phase::Drain;
            c.deadline = Clock::now() + std::chrono::seconds(2);
            c.drain_left =
                strm.stranger()
                    ? std::size_t(256u << 10)
                    : std::max<std::size_t>(16u << 20,
                                            std::min<std::size_t>(strm.body_left(), 512u << 20));
            strm.let_go_of_buffer();
            hand_to_watcher(&c);
            return false;
        }
        if (!ret || connection_closed || strm.closing() || c.left == 0 || stopping_) {
            close_connection(&c);
            return false;
        }
        const auto now = Clock::now();
        if (strm.buffered()) {
            begin_head(c, now); // the next request of a pipeline
            hand_to_watcher(&c);
            return false;
        }
        c.phase = Phase::Idle;
        c.deadline = now + keep_alive();
        strm.let_go_of_buffer();
        if (c.known)
            return true;
        hand_to_watcher(&c);
        return false;
    }

    const LoopSettings& settings_;
    const std::optional<std::regex> large_paths_;
    SSL_CTX* tls_ = nullptr;
    std::atomic<bool> stopping_{false};
    int epoll_ = -1, wake_ = -1;
    std::thread watcher_;
    std::vector<std::thread> workers_;
    // The watcher's own.
    std::unordered_set<Connection*> held_;
    std::size_t strangers_ = 0;
    std::uint64_t arrivals_ = 0;
    // Handed to the watcher: new connections, and those a worker is done with.
    std::mutex inbox_mu_;
    std::vector<Connection*> inbox_;
    // Handed to the workers.
    std::mutex jobs_mu_;
    std::condition_variable jobs_ready_;
    std::deque<Connection*> jobs_;
    std::atomic<std::size_t> queued_{0};  // jobs_.size(), read without the lock
    std::atomic<std::size_t> waiting_{0}; // workers with nothing to do
    std::vector<std::unique_ptr<Worker>> crew_;
    std::atomic<std::size_t> next_lingerer_{0};
};


namespace current {
bool large() {
    return current_gate && current_gate->large();
}
bool large_refused() {
    return current_gate && current_gate->large_refused();
}
bool over_small_limit() {
    return current_gate && current_gate->over_small_limit();
}
void close_after() {
    if (current_gate)
        current_gate->close_after();
}
} // namespace current

std::string media_type(const std::string& content_type) {
    return lower(trim(content_type.substr(0, content_type.find(';'))));
}

bool announces_body(const httplib::Request& req) {
    return req.has_header("Transfer-Encoding") ||
           (req.has_header("Content-Length") &&
            trim(req.get_header_value("Content-Length")) != "0");
}

bool is_write(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::string loggable_text(const std::string& text, std::size_t max) {
    std::string out;
    out.reserve(std::min(text.size(), max));
    for (unsigned char c : text.substr(0, max))
        out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    if (text.size() > max)
        out += "...";
    return out;
}

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& detail) {
    reply_json(res, status, {{"detail", detail}});
}

std::string bearer_token(const httplib::Request& req) {
    const std::string h = req.get_header_value("Authorization");
    if (h.size() < 7 || lower(h.substr(0, 7)) != "bearer ")
        return {};
    return trim(h.substr(7));
}

Loop::Loop(LoopSettings settings)
    : settings_(std::move(settings)), server_(std::make_unique<LoopServer>(settings_)) {
    server_->new_task_queue = [gate = server_.get()] { return new LoopServer::Handoff(*gate); };
    server_->set_tcp_nodelay(true);
    // No SO_REUSEPORT (the library default): a second server must fail to bind, not share the
    // port.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->set_keep_alive_max_count(100000);
    server_->set_payload_max_length(std::max(settings_.large_body_limit, settings_.body_limit));
    if (!settings_.service_name.empty())
        server_->set_default_headers({{"x-corvella-service", settings_.service_name}});

    auto detail = [this](int status) {
        return settings_.status_detail ? settings_.status_detail(status) : general_detail(status);
    };

    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        if (settings_.before_gates && settings_.before_gates(req, res) == R::Handled)
            return R::Handled;
        auto refuse = [&](int status, const char* text) {
            if (announces_body(req))
                res.set_header("Connection", "close"); // its body stays unread
            reply_error(res, status, text);
            return R::Handled;
        };
        // The library would inflate a compressed body before any size limit applies.
        for (std::size_t i = 0, n = req.get_header_value_count("Content-Encoding"); i < n; ++i)
            if (const auto coding = lower(trim(req.get_header_value("Content-Encoding", i)));
                coding != "identity")
                return refuse(415, kCompressed);
        // Nothing is read as JSON unless it says so (a form or a no-cors fetch cannot).
        if (is_write(req.method) && req.method != "DELETE" &&
            media_type(req.get_header_value("Content-Type")) != "application/json")
            return refuse(415, kNotJson);
        if (settings_.after_gates)
            return settings_.after_gates(req, res);
        return R::Unhandled;
    });

    server_->set_error_handler(httplib::Server::HandlerWithResponse(
        [detail](const httplib::Request&, httplib::Response& res) {
            if (const auto* gate = current_gate; gate && gate->refusal() != Refusal::None) {
                res.status = gate->refusal() == Refusal::HeadTooLarge   ? 431
                             : gate->refusal() == Refusal::BodyTooLarge ? 413
                                                                        : 408;
                res.set_header("Connection", "close");
                res.body.clear();
            }
            if (!res.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            reply_error(res, res.status, detail(res.status));
            return httplib::Server::HandlerResponse::Handled;
        }));

    // One line per request; only the method, the path without its query and the status, never
    // headers or bodies.
    server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        static std::mutex mu;
        const std::string path =
            settings_.loggable_path ? settings_.loggable_path(req.path) : loggable_text(req.path);
        const std::string line = loggable_text(req.method) + " " + path + " " +
                                 std::to_string(res.status) + "\n";
        std::lock_guard lock(mu);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    });

    server_->set_exception_handler(
        [detail](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            reply_error(res, 500, detail(500));
        });
}

Loop::~Loop() = default;

httplib::Server& Loop::raw() {
    return *server_;
}

void Loop::stop() {
    server_->stop();
}

bool Loop::bind() {
    bind_error_ = server_->load_tls();
    if (!bind_error_.empty())
        return false;
    if (settings_.port == 0) {
        int p = server_->bind_to_any_port(settings_.bind_host);
        if (p <= 0)
            return false;
        settings_.port = p;
    } else if (!server_->bind_to_port(settings_.bind_host, settings_.port)) {
        return false;
    }
    server_->widen_backlog();
    return true;
}

void Loop::serve() {
    server_->listen_after_bind();
}

} // namespace httploop
