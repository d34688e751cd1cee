// The server name reaches the TLS handshake of IMAP connections (SNI), so a server that hosts
// several names can show the right certificate; IP literals are never sent as names.
#include "sidecar/mail/imap_service.hpp"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sidecar::mail::AccountConfig;
using sidecar::mail::ServerEndpoint;
namespace fs = std::filesystem;

// One connection: plain IMAP up to STARTTLS when asked, then a TLS handshake whose server name
// is recorded, then the connection is closed.
class SniRecorder {
  public:
    // The socket is bound and listening before the thread starts, so port() is valid and a client
    // can connect as soon as the constructor returns, even if serve() has not reached its poll
    // yet.
    SniRecorder(const fs::path& cert, const fs::path& key, bool starttls) : starttls_(starttls) {
        gnutls_certificate_allocate_credentials(&creds_);
        gnutls_certificate_set_x509_key_file(creds_, cert.c_str(), key.c_str(),
                                             GNUTLS_X509_FMT_PEM);
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 4);
        // The bind left the port at zero, so the kernel picked a free one; it has to be read back
        // here for the client to be told where to connect.
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The join comes first because serve() still uses the listening socket and the credentials
    // until it returns.
    ~SniRecorder() {
        thread_.join();
        ::close(listen_fd_);
        gnutls_certificate_free_credentials(creds_);
    }
    int port() const { return port_; }
    // After the connection: the name the client sent, "" for none, nullopt: no handshake.
    std::optional<std::string> name() {
        // Waiting for serve() to end is what makes reading name_ without a lock sound: the thread
        // writes it and is finished before it is read.
        thread_.join();
        // Joining a thread twice throws, so an empty thread takes its place and leaves something
        // joinable for the destructor or a further call.
        thread_ = std::thread([] {});
        return name_;
    }

  private:
    // MSG_NOSIGNAL turns a write to a client that already hung up into an error return instead of
    // a SIGPIPE that would end the test process.
    void send_text(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
    // Reads one byte at a time so that nothing after the newline is consumed: the bytes that
    // follow the STARTTLS line belong to the TLS handshake. False means the peer closed or the
    // read failed.
    bool read_line(int fd, std::string& line) {
        line.clear();
        char c;
        while (::recv(fd, &c, 1, 0) == 1) {
            line += c;
            if (c == '\n')
                return true;
        }
        return false;
    }
    void serve() {
        pollfd p{listen_fd_, POLLIN, 0};
        // Without this 20 second limit, a client that never connects would leave accept(), and
        // with it every join, waiting forever.
        if (::poll(&p, 1, 20000) != 1)
            return;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            return;
        if (starttls_) {
            send_text(fd, "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n");
            std::string line;
            while (read_line(fd, line)) {
                // The reply must repeat the client's tag: "a1 STARTTLS" gives "a1".
                const std::string tag = line.substr(0, line.find(' '));
                if (line.find("STARTTLS") != std::string::npos) {
                    send_text(fd, tag + " OK begin TLS\r\n");
                    break;
                }
                if (line.find("CAPABILITY") != std::string::npos)
                    send_text(fd, "* CAPABILITY IMAP4rev1 STARTTLS\r\n" + tag + " OK done\r\n");
                else
                    send_text(fd, tag + " BAD not here\r\n");
            }
        }
        gnutls_session_t session;
        gnutls_init(&session, GNUTLS_SERVER);
        gnutls_set_default_priority(session);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds_);
        gnutls_transport_set_int(session, fd);
        gnutls_handshake_set_timeout(session, 10000);
        int rc;
        do {
            // Non-fatal results, such as a warning alert, only mean that the handshake has to be
            // called again.
            rc = gnutls_handshake(session);
        } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
        // name_ is set only after a completed handshake, which keeps "no handshake" (nullopt)
        // apart from "handshake without a name" (empty string).
        if (rc == 0) {
            char buf[256];
            // Goes in as the capacity of buf and comes back as the length of the name.
            std::size_t size = sizeof buf;
            unsigned type = 0;
            name_ = gnutls_server_name_get(session, buf, &size, &type, 0) == 0 &&
                            type == GNUTLS_NAME_DNS
                        ? std::string(buf, size)
                        : std::string();
            // With implicit TLS the greeting belongs inside the encrypted stream; after STARTTLS
            // it has already been sent in plain text.
            if (!starttls_)
                gnutls_record_send(session, "* OK ready\r\n", 12);
            gnutls_bye(session, GNUTLS_SHUT_WR);
        }
        gnutls_deinit(session);
        ::close(fd);
    }

    bool starttls_;
    gnutls_certificate_credentials_t creds_{};
    int listen_fd_ = -1, port_ = 0;
    std::optional<std::string> name_;
    std::thread thread_;
};

TEST(ImapSni, HostNamesAreSentAndAddressesAreNot) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl is not installed";
    const fs::path dir = fs::temp_directory_path() / ("corvella-sni-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
    // The certificate covers both the name and the address, so it matches the host in each of the
    // cases below.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                           "-addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' -keyout '" +
                           key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    struct Case {
        const char* name;
        std::string host;
        ServerEndpoint::Security security;
        std::string sent;
    };
    const Case cases[] = {
        {"implicit TLS to a name", "localhost", ServerEndpoint::Security::ImplicitTls, "localhost"},
        {"STARTTLS to a name", "localhost", ServerEndpoint::Security::StartTls, "localhost"},
        {"implicit TLS to an address", "127.0.0.1", ServerEndpoint::Security::ImplicitTls, ""},
        {"STARTTLS to an address", "127.0.0.1", ServerEndpoint::Security::StartTls, ""},
    };
    for (const auto& c : cases) {
        // A recorder accepts a single connection, so each case gets its own, on its own port.
        SniRecorder server(cert, key, c.security == ServerEndpoint::Security::StartTls);
        AccountConfig a;
        a.email = a.username = "sni@example.org";
        a.password = "secret";
        a.imap = {c.host, server.port(), c.security, true};
        (void)sidecar::mail::make_imap_service(a, {}, {2s, 2s, 1000ms})->verify(); // no login here
        auto sent = server.name();
        ASSERT_TRUE(sent.has_value()) << c.name << ": no TLS handshake";
        EXPECT_EQ(*sent, c.sent) << c.name;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
