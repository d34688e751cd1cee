#pragma once
// A small SMTP server on 127.0.0.1 with GnuTLS, for checking the client's TLS and login handling.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sidecar::testing {

struct TestServerConfig {
    std::string cert_file, key_file;
    bool implicit_tls = false;  // TLS from the first byte, else STARTTLS
    bool offer_starttls = true;
    bool login_only = false;    // advertise AUTH LOGIN but not PLAIN
    bool never_greet = false;   // accept and stay silent (time-out checks)
    bool drop_during_data = false;  // hang up halfway through the message
    bool inject_before_tls = false; // a plain-text reply smuggled in right after "220" to STARTTLS
    std::string user = "user@example.org", password = "right-password";
};

struct ServerSession {
    bool handshake_ok = false;
    bool authenticated = false;
    std::string mail_from;
    std::vector<std::string> rcpt_to;
    std::string data; // dot-stuffing undone, CRLF line ends
};

class TestSmtpServer {
  public:
    explicit TestSmtpServer(TestServerConfig config);
    ~TestSmtpServer();
    TestSmtpServer(const TestSmtpServer&) = delete;
    TestSmtpServer& operator=(const TestSmtpServer&) = delete;

    int port() const { return port_; }
    // Sessions handled so far (each connection is served to its end before the next).
    std::vector<ServerSession> sessions();

  private:
    void run();
    void serve(int fd);
    TestServerConfig config_;
    int listen_fd_ = -1, port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<ServerSession> sessions_;
    std::thread thread_;
};

// A self-signed certificate made with openssl in a fresh temp dir.
struct TestCert {
    std::string dir, cert, key;
};
TestCert make_self_signed_cert(const std::string& subject_alt_names);

} // namespace sidecar::testing
