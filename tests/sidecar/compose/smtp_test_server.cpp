/*
 * Runs a scripted SMTP server on a loopback port and records what each client did, so that a test
 * can check the record afterwards. The constructor opens the listening socket and starts one
 * thread, which accepts connections and serves them one after another. Bytes pass through Wire,
 * which cuts them into lines and moves from plain text to TLS once it holds a session. Each
 * connection fills its own entry in sessions_, which the test's thread also reads, so it is
 * touched only under mutex_. A separate helper makes a certificate and key that such a server can
 * load.
 */
#include "sidecar/compose/smtp_test_server.hpp"

#include <gnutls/gnutls.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace sidecar::testing {
namespace {

// Collects six bits per character and emits a byte whenever eight are waiting. "dQ==" gives 29 and
// 16, so v is 1872 with 12 bits; shifting out the 4 spare bits leaves 117, the letter u.
// Characters outside the alphabet, the "=" padding among them, are skipped, and leftover bits are
// dropped.
std::string unbase64(const std::string& in) {
    static const std::string t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : in) {
        auto p = t.find(c);
        if (p == std::string::npos) continue;
        v = v << 6 | static_cast<unsigned>(p);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xFF);
        }
    }
    return out;
}

// Line I/O over a socket, TLS once started.
struct Wire {
    int fd;
    gnutls_session_t tls = nullptr;
    // Bytes received beyond the last line handed out; the next line() call looks here before it
    // reads again.
    std::string buf;

    // A single call may take only part of the text, so it loops until all is written. MSG_NOSIGNAL
    // makes a closed peer show up as false instead of a SIGPIPE that would end the test program.
    bool send(const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = tls ? gnutls_record_send(tls, s.data() + off, s.size() - off)
                            : ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool line(std::string& out) {
        for (;;) {
            auto nl = buf.find("\r\n");
            if (nl != std::string::npos) {
                out = buf.substr(0, nl);
                buf.erase(0, nl + 2);
                return true;
            }
            char chunk[4096];
            ssize_t n = tls ? gnutls_record_recv(tls, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
            // These two GnuTLS codes mean "try again", not failure. A failed plain recv gives -1,
            // which equals neither, and so ends in the check below along with an orderly close.
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
            if (n <= 0) return false;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }
};

} // namespace

// The port in addr stays zero, so the kernel picks a free one and getsockname reads it back for
// port(). The thread starts last because run() needs the listening socket.
TestSmtpServer::TestSmtpServer(TestServerConfig config) : config_(std::move(config)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
        throw std::runtime_error("test server could not listen");
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

// The flag is set before accept() is woken, so the loop finds it. The join also waits for a
// session still being served, so clients should have hung up by now.
TestSmtpServer::~TestSmtpServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR); // wakes accept()
    thread_.join();
    ::close(listen_fd_);
}

// Returns a copy, which stays valid while the server thread goes on. A connection still in
// progress is included with whatever it has recorded so far.
std::vector<ServerSession> TestSmtpServer::sessions() {
    std::lock_guard lock(mutex_);
    return sessions_;
}

void TestSmtpServer::run() {
    while (!stopping_) {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        serve(fd);
        ::close(fd);
    }
}

void TestSmtpServer::serve(int fd) {
    std::size_t index;
    {
        // The entry is added before any traffic, so a connection that is never greeted or fails
        // its handshake still counts as a session.
        std::lock_guard lock(mutex_);
        sessions_.emplace_back();
        index = sessions_.size() - 1;
    }
    auto update = [&](auto&& f) {
        std::lock_guard lock(mutex_);
        f(sessions_[index]);
    };
    if (config_.never_greet) {
        // Wait for the client to give up and close.
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
        return;
    }
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_certificate_set_x509_key_file(cred, config_.cert_file.c_str(), config_.key_file.c_str(),
                                         GNUTLS_X509_FMT_PEM);
    Wire w{fd, nullptr, {}};
    auto start_tls = [&]() {
        gnutls_init(&w.tls, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
        gnutls_set_default_priority(w.tls);
        gnutls_credentials_set(w.tls, GNUTLS_CRD_CERTIFICATE, cred);
        gnutls_transport_set_int(w.tls, fd);
        int rc;
        // A handshake can stop on a non-fatal code such as a warning alert; only success or a
        // fatal error ends the loop.
        do {
            rc = gnutls_handshake(w.tls);
        } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
        if (rc == 0) update([](ServerSession& s) { s.handshake_ok = true; });
        return rc == 0;
    };
    auto finish = [&] {
        if (w.tls) gnutls_deinit(w.tls);
        gnutls_certificate_free_credentials(cred);
    };

    if (config_.implicit_tls && !start_tls()) return finish();
    w.send("220 test.invalid ESMTP\r\n");
    std::string line;
    while (w.line(line)) {
        std::string verb = line.substr(0, line.find(' '));
        for (auto& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (verb == "EHLO") {
            std::string reply = "250-test.invalid\r\n";
            // STARTTLS is offered only on plain text and AUTH only under TLS, so the client has to
            // ask again with EHLO after the switch to learn how it may log in.
            if (!w.tls && config_.offer_starttls) reply += "250-STARTTLS\r\n";
            if (w.tls) reply += config_.login_only ? "250-AUTH LOGIN\r\n" : "250-AUTH PLAIN LOGIN\r\n";
            reply += "250 8BITMIME\r\n";
            w.send(reply);
        } else if (verb == "STARTTLS" && !w.tls) {
            // The extra line leaves in the same send as the 220, ahead of the handshake, so a
            // client that kept it buffered would take it for an answer given under TLS.
            w.send(config_.inject_before_tls ? "220 go ahead\r\n250-AUTH PLAIN\r\n" : "220 go ahead\r\n");
            if (!start_tls()) return finish();
        } else if (verb == "AUTH") {
            std::string user, pass;
            if (line.rfind("AUTH PLAIN ", 0) == 0 && !config_.login_only) {
                std::string token = unbase64(line.substr(11));
                // The token reads: identity, NUL, user, NUL, password. For an empty identity,
                // "ann" and "pw", a is 0 and b is 4, so user is three characters from 1 and pass
                // starts at 5. With a NUL missing both stay empty.
                auto a = token.find('\0'), b = token.find('\0', a + 1);
                if (a != std::string::npos && b != std::string::npos) {
                    user = token.substr(a + 1, b - a - 1);
                    pass = token.substr(b + 1);
                }
            } else if (line == "AUTH LOGIN") {
                std::string u, p;
                w.send("334 VXNlcm5hbWU6\r\n");
                if (!w.line(u)) break;
                w.send("334 UGFzc3dvcmQ6\r\n");
                if (!w.line(p)) break;
                user = unbase64(u);
                pass = unbase64(p);
            }
            if (user == config_.user && pass == config_.password) {
                update([](ServerSession& s) { s.authenticated = true; });
                w.send("235 ok\r\n");
            } else {
                w.send("535 5.7.8 authentication failed\r\n");
            }
        } else if (verb == "MAIL") {
            // Ten is the length of "MAIL FROM:", so the angle brackets and any parameters after
            // the address are kept in the record.
            update([&](ServerSession& s) { s.mail_from = line.substr(10); });
            w.send("250 ok\r\n");
        } else if (verb == "RCPT") {
            std::string to = line.substr(8);
            // A fixed refusal for testing: this recipient gets a 550 and is not recorded, while
            // others in the same message can still be accepted.
            if (to.rfind("<nobody@", 0) == 0) {
                w.send("550 5.1.1 no such user\r\n");
            } else {
                update([&](ServerSession& s) { s.rcpt_to.push_back(to); });
                w.send("250 ok\r\n");
            }
        } else if (verb == "DATA") {
            w.send("354 go on\r\n");
            if (config_.drop_during_data) {
                w.line(line);
                break;
            }
            std::string data;
            bool ended = false;
            while (!ended && w.line(line)) {
                ended = line == ".";
                if (!ended)
                    data += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
            }
            if (!ended)
                break; // as a relay does, a message cut short is dropped
            // Stored before the 250 goes out, so a client that has seen the reply can count on
            // finding the message in sessions().
            update([&](ServerSession& s) { s.data = data; });
            w.send("250 queued\r\n");
        } else if (verb == "RSET") {
            w.send("250 ok\r\n");
        } else if (verb == "QUIT") {
            w.send("221 bye\r\n");
            break;
        } else {
            w.send("502 unknown\r\n");
        }
    }
    finish();
}

namespace {
// Removes the certificate folders when the test program ends.
struct CertDirs {
    std::vector<std::string> dirs;
    ~CertDirs() {
        for (const auto& d : dirs) std::filesystem::remove_all(d);
    }
};
} // namespace

TestCert make_self_signed_cert(const std::string& subject_alt_names) {
    static CertDirs cleanup;
    char tmpl[] = "/tmp/corvella-smtp-cert-XXXXXX";
    TestCert out;
    out.dir = mkdtemp(tmpl);
    // Noted before openssl runs, so the folder is removed at exit even if the command fails and
    // this function throws.
    cleanup.dirs.push_back(out.dir);
    out.cert = out.dir + "/cert.pem";
    out.key = out.dir + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                      "-subj /CN=localhost -addext 'subjectAltName=" +
                      subject_alt_names + "' -keyout " + out.key + " -out " + out.cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
    return out;
}

} // namespace sidecar::testing
