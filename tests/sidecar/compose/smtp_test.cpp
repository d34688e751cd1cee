/*
 * Runs smtp_send over real loopback connections against a configurable test server, a spawned
 * msmtpd or Dovecot's submission service. A typical test starts a server, builds an account record
 * for its port, composes a message and sends it, then checks both the result and what the server
 * recorded, since a refused send must also leave no login or no message behind. The server objects
 * own what they start, so they have to stay in scope until their records have been read.
 * Certificates are made once and shared between tests, and tests that need installed programs skip
 * when those are absent.
 */
#include "sidecar/compose/mime_check.hpp"
#include "sidecar/compose/smtp_test_server.hpp"
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/mail/compose.hpp"
#include "sidecar/mail/smtp.hpp"
#include "sidecar/mail/smtp_client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; posix_spawn below passes it on so the child
// inherits the test's environment.
extern char** environ;

using namespace sidecar::mail;
using sidecar::testing::ParsedMessage;
using sidecar::testing::TestCert;
using sidecar::testing::TestServerConfig;
using sidecar::testing::TestSmtpServer;

namespace fs = std::filesystem;

namespace {

// A file that does not exist reads as an empty string, so a relay that received nothing reports ""
// from mail() rather than an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A completed connect is the whole probe: nothing is sent and the socket is closed at once, so the
// server sees a client that leaves without speaking.
bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// msmtpd on a free loopback port; each message goes to mail.eml, its recipients to rcpt.txt.
class Msmtpd {
  public:
    static bool available() { return fs::exists("/usr/bin/msmtpd"); }
    Msmtpd() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/corvella-msmtpd-XXXXXX";
        dir_ = mkdtemp(tmpl);
        port_ = sidecar::testing::free_port();
        std::string port = "--port=" + std::to_string(port_);
        // msmtpd appends the recipients as arguments: they land after printf's format.
        std::string command = "--command=cat > " + (dir_ / "mail.eml").string() + "; printf '%s\\n' > " +
                              (dir_ / "rcpt.txt").string();
        const char* argv[] = {"msmtpd", "--interface=127.0.0.1", port.c_str(), command.c_str(), nullptr};
        // A failed spawn leaves pid_ at 0, which the wait loop, running() and the destructor all
        // read as "no child".
        if (posix_spawn(&pid_, "/usr/bin/msmtpd", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
        // Bounded wait for the listening socket (no timing is asserted).
        for (int i = 0; i < 500 && pid_ > 0 && !accepts_connections(port_); ++i) usleep(10'000);
    }
    ~Msmtpd() {
        // The guard matters because kill with pid 0 would signal the test's own process group.
        // Waiting for the child reaps it and ensures it has ended before its directory is removed.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    int port() const { return port_; }
    bool running() const { return pid_ > 0 && accepts_connections(port_); }
    std::string mail() const { return read_file(dir_ / "mail.eml"); }
    // The shell's printf repeats its format for each extra argument, so two recipients give two
    // lines, in the order msmtpd appended them.
    std::string recipients() const { return read_file(dir_ / "rcpt.txt"); }

  private:
    fs::path dir_;
    int port_ = 0;
    pid_t pid_ = 0;
};

// The login name differs from the sender address, so mixing them up would show in the envelope
// sender. The password and the allowance for untrusted certificates are left for each test to set.
AccountConfig account_for(int port, ServerEndpoint::Security security, const std::string& host = "127.0.0.1") {
    AccountConfig a;
    a.email = "ana@example.org";
    a.username = "user@example.org";
    a.smtp.host = host;
    a.smtp.port = port;
    a.smtp.security = security;
    return a;
}

ComposedMessage sample_message() {
    OutgoingMessage m;
    m.to = "Bob <bob@example.com>";
    m.subject = "Report";
    // The body has a line that is a lone dot and one that already starts with two, the cases where
    // a mistake in dot stuffing would cut or alter the text.
    m.body = "Hello\n.\n..starts with dots\nend";
    auto c = compose_message("Ana <ana@example.org>", m);
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns a
    // message.
    EXPECT_TRUE(c);
    return *c;
}

// msmtpd speaks no TLS: a record that says plain may reach it on loopback in these tests only.
SmtpOptions plain_relay() {
    SmtpOptions o;
    o.plain_on_loopback = true;
    return o;
}

// Made on first use and kept until the process ends, so the pointers to it in the tables below
// stay valid.
const TestCert& localhost_cert() {
    static TestCert cert = sidecar::testing::make_self_signed_cert("DNS:localhost,IP:127.0.0.1");
    return cert;
}
// Valid for "localhost" only, so 127.0.0.1 is a name mismatch.
const TestCert& name_only_cert() {
    static TestCert cert = sidecar::testing::make_self_signed_cert("DNS:localhost");
    return cert;
}

} // namespace

TEST(SmtpDotStuff, Cases) {
    // A line starting with a dot gains one more, since a lone dot would end the message: "..y"
    // becomes "...y", while the dot inside "a.b" is untouched. Bare LF becomes CRLF and a missing
    // final line end is added, but empty input stays empty.
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\nb", "a\r\nb\r\n"},
        {".\r\n", "..\r\n"},
        {"x\r\n.\r\n..y\r\n", "x\r\n..\r\n...y\r\n"},
        {"bare\nlf\n.dot", "bare\r\nlf\r\n..dot\r\n"},
        {"a.b\r\n", "a.b\r\n"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(smtp_dot_stuff(in), out) << in;
}

TEST(SmtpSend, DeliversToMsmtpdWithAttachmentIntact) {
    if (!Msmtpd::available()) GTEST_SKIP() << "msmtpd is not installed";
    Msmtpd server;
    ASSERT_TRUE(server.running());

    std::string pdf;
    // Spreads values over the whole byte range, including NUL, CR and LF, which a text-minded path
    // would damage. For i = 1 the byte is 131, for i = 7 it is (917 + 1) & 0xFF = 150; the i / 7
    // term keeps the pattern from repeating every 256 bytes.
    for (int i = 0; i < 200'000; ++i) pdf += static_cast<char>((i * 131 + i / 7) & 0xFF);
    OutgoingMessage m;
    m.to = "Bob <bob@example.com>, \"Doe, Jane\" <jane@example.com>";
    m.cc = "carl@example.net";
    m.bcc = "hidden@example.net";
    m.subject = "Quartalsbericht für März";
    m.body = "Hello\n.\n.leading dot line\nBye";
    m.attachments = {{"Bericht März.pdf", "application/pdf", pdf}};
    auto c = compose_message("Ana <ana@example.org>", m);
    ASSERT_TRUE(c) << c.error().detail;

    auto sent = smtp_send(account_for(server.port(), ServerEndpoint::Security::None), *c, plain_relay());
    ASSERT_TRUE(sent) << sent.error().detail;

    const std::string delivered = server.mail();
    // The Bcc address must reach the relay as a recipient yet appear nowhere in the message, so
    // this check and the next belong together. The recipients are expected in To, Cc, Bcc order.
    EXPECT_EQ(delivered.find("hidden@example.net"), std::string::npos);
    EXPECT_EQ(server.recipients(), "bob@example.com\njane@example.com\ncarl@example.net\nhidden@example.net\n");
    ParsedMessage p(delivered);
    EXPECT_EQ(p.subject(), m.subject);
    // msmtpd hands the message on with local (LF) line ends.
    std::string text = p.text_of("text/plain");
    std::erase(text, '\r');
    EXPECT_EQ(text, "Hello\n.\n.leading dot line\nBye");
    auto parts = p.attachments();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].filename, "Bericht März.pdf");
    EXPECT_EQ(parts[0].bytes.size(), pdf.size());
    // Compared through EXPECT_TRUE so that a mismatch does not print 200,000 raw bytes; the size
    // check before it tells truncation from corruption.
    EXPECT_TRUE(parts[0].bytes == pdf) << "attachment bytes changed in transit";
}

TEST(SmtpSend, NobodyListeningIsUnreachable) {
    // The port is picked but nothing is started on it, so the connection attempt itself fails.
    const int port = sidecar::testing::free_port();
    auto r = smtp_send(account_for(port, ServerEndpoint::Security::None), sample_message(), plain_relay());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MailError::Kind::Unreachable);
}

TEST(SmtpSend, SilentServerTimesOut) {
    TestServerConfig cfg;
    cfg.never_greet = true;
    TestSmtpServer server(cfg);
    SmtpOptions opt = plain_relay();
    opt.timeout = std::chrono::milliseconds(200);
    auto r = smtp_send(account_for(server.port(), ServerEndpoint::Security::None), sample_message(), opt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MailError::Kind::Unreachable);
    // A refused connection has the same error kind, so the wording is what shows that the timeout
    // ended this send.
    EXPECT_NE(r.error().detail.find("in time"), std::string::npos) << r.error().detail;
}

TEST(SmtpSend, CertificateChecks) {
    struct Case {
        const char* name;
        bool implicit;
        std::string host;
        bool allow_untrusted_loopback;
        // Null means no extra anchor. The trust and allowance columns are separate routes to
        // acceptance, and no row uses both.
        const TestCert* trust; // added as an extra trust anchor
        const TestCert* served;
        bool ok;
    };
    const Case cases[] = {
        {"untrusted refused by default (STARTTLS)", false, "127.0.0.1", false, nullptr, &localhost_cert(), false},
        {"untrusted refused by default (implicit)", true, "localhost", false, nullptr, &localhost_cert(), false},
        {"allowed for 127.0.0.1", false, "127.0.0.1", true, nullptr, &localhost_cert(), true},
        {"allowed for localhost, implicit", true, "localhost", true, nullptr, &localhost_cert(), true},
        // 127.1 reaches the same server but is not a loopback name the user allowed.
        {"allowance ignored for other names", false, "127.1", true, nullptr, &localhost_cert(), false},
        {"trusted chain and name", false, "localhost", false, &localhost_cert(), &localhost_cert(), true},
        {"trusted chain, wrong name", true, "127.0.0.1", false, &name_only_cert(), &name_only_cert(), false},
    };
    for (const auto& tc : cases) {
        TestServerConfig cfg;
        cfg.cert_file = tc.served->cert;
        cfg.key_file = tc.served->key;
        cfg.implicit_tls = tc.implicit;
        TestSmtpServer server(cfg);
        AccountConfig acc = account_for(
            server.port(), tc.implicit ? ServerEndpoint::Security::ImplicitTls : ServerEndpoint::Security::StartTls,
            tc.host);
        // The password is right in every row, so a session without a login in the refused rows
        // comes from the TLS decision and not from bad credentials.
        acc.password = "right-password";
        acc.smtp.allow_untrusted_loopback = tc.allow_untrusted_loopback;
        SmtpOptions opt;
        if (tc.trust) opt.extra_ca_file = tc.trust->cert;
        const ComposedMessage msg = sample_message();
        auto r = smtp_send(acc, msg, opt);
        if (tc.ok) {
            ASSERT_TRUE(r) << tc.name << ": " << r.error().detail;
            auto s = server.sessions();
            ASSERT_EQ(s.size(), 1u) << tc.name;
            EXPECT_TRUE(s[0].authenticated) << tc.name;
            EXPECT_EQ(s[0].mail_from, "<ana@example.org>") << tc.name;
            EXPECT_EQ(s[0].rcpt_to, std::vector<std::string>{"<bob@example.com>"}) << tc.name;
            EXPECT_EQ(s[0].data, msg.mime) << tc.name;
        } else {
            ASSERT_FALSE(r) << tc.name;
            EXPECT_EQ(r.error().kind, MailError::Kind::Tls) << tc.name << ": " << r.error().detail;
            // Passes as well when no session was recorded; what counts is that no recorded session
            // got as far as a login.
            for (const auto& s : server.sessions()) EXPECT_FALSE(s.authenticated) << tc.name;
        }
    }
}

// STARTTLS switched off by the user: TLS from the first byte on whatever port was given.
TEST(SmtpSend, ImplicitTlsWhenTheAccountSaysSoOnAnyPort) {
    TestServerConfig cfg;
    cfg.cert_file = localhost_cert().cert;
    cfg.key_file = localhost_cert().key;
    cfg.implicit_tls = true;
    TestSmtpServer server(cfg);
    // The port is whatever the test server got, so a client that chose its TLS mode from a
    // well-known number such as 465 would fail here.
    AccountConfig acc = account_for(server.port(), ServerEndpoint::Security::ImplicitTls);
    acc.password = "right-password";
    acc.smtp.allow_untrusted_loopback = true;
    SmtpOptions opt;
    opt.timeout = std::chrono::milliseconds(5000); // a plain-text greeting wait would end here
    auto r = smtp_send(acc, sample_message(), opt);
    ASSERT_TRUE(r) << r.error().detail;
    auto s = server.sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].handshake_ok);
    EXPECT_TRUE(s[0].authenticated);
}

TEST(SmtpSend, LoginOutcomes) {
    struct Case {
        const char* name;
        bool login_only;
        std::string password;
        // Empty means the login is expected to succeed and the message to be sent.
        std::optional<MailError::Kind> error;
    };
    const Case cases[] = {
        {"PLAIN accepted", false, "right-password", std::nullopt},
        {"LOGIN accepted", true, "right-password", std::nullopt},
        {"PLAIN wrong password", false, "wrong-pass-XYZ", MailError::Kind::BadCredentials},
        {"LOGIN wrong password", true, "wrong-pass-XYZ", MailError::Kind::BadCredentials},
    };
    for (const auto& tc : cases) {
        TestServerConfig cfg;
        cfg.cert_file = localhost_cert().cert;
        cfg.key_file = localhost_cert().key;
        cfg.login_only = tc.login_only;
        TestSmtpServer server(cfg);
        AccountConfig acc = account_for(server.port(), ServerEndpoint::Security::StartTls);
        acc.password = tc.password;
        acc.smtp.allow_untrusted_loopback = true;
        auto r = smtp_send(acc, sample_message());
        if (!tc.error) {
            EXPECT_TRUE(r) << tc.name << ": " << r.error().detail;
            continue;
        }
        ASSERT_FALSE(r) << tc.name;
        EXPECT_EQ(r.error().kind, *tc.error) << tc.name;
        // The error has to speak of the password without quoting it. Both checks can hold together
        // because "wrong-pass-XYZ" does not contain the word "password".
        EXPECT_NE(r.error().detail.find("password"), std::string::npos) << tc.name;
        EXPECT_EQ(r.error().detail.find(tc.password), std::string::npos) << tc.name << ": secret in error";
        for (const auto& s : server.sessions()) EXPECT_TRUE(s.data.empty()) << tc.name;
    }
}

TEST(SmtpSend, RejectedRecipientIsNamedAndNothingSent) {
    TestServerConfig cfg;
    cfg.cert_file = localhost_cert().cert;
    cfg.key_file = localhost_cert().key;
    TestSmtpServer server(cfg);
    OutgoingMessage m;
    // The server takes the first address and refuses the second. One refusal fails the whole send,
    // so bob must not get the message either, which the empty data below confirms.
    m.to = "bob@example.com, nobody@example.com";
    m.body = "x";
    auto c = compose_message("ana@example.org", m);
    ASSERT_TRUE(c);
    AccountConfig acc = account_for(server.port(), ServerEndpoint::Security::StartTls);
    acc.password = "right-password";
    acc.smtp.allow_untrusted_loopback = true;
    auto r = smtp_send(acc, *c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MailError::Kind::Invalid);
    EXPECT_NE(r.error().detail.find("nobody@example.com"), std::string::npos) << r.error().detail;
    EXPECT_EQ(r.error().detail.find("right-password"), std::string::npos);
    auto s = server.sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].data.empty());
}

TEST(SmtpSend, NoDowngradeOrPlainTextInjection) {
    struct Case {
        const char* name;
        bool offer_starttls, inject;
        // Both rows fail with the same error kind, so this piece of the message text tells which
        // of the two guards stopped the send.
        const char* says;
    };
    const Case cases[] = {{"STARTTLS not offered", false, false, "STARTTLS"},
                          {"reply injected before TLS", true, true, "before encryption"}};
    for (const auto& tc : cases) {
        TestServerConfig cfg;
        cfg.cert_file = localhost_cert().cert;
        cfg.key_file = localhost_cert().key;
        cfg.offer_starttls = tc.offer_starttls;
        // The server slips a reply in ahead of the TLS handshake. Carried over into the encrypted
        // session, it would pass for an answer given under encryption, so the client has to give
        // up instead.
        cfg.inject_before_tls = tc.inject;
        TestSmtpServer server(cfg);
        AccountConfig acc = account_for(server.port(), ServerEndpoint::Security::StartTls);
        acc.password = "right-password";
        acc.smtp.allow_untrusted_loopback = true;
        auto r = smtp_send(acc, sample_message());
        ASSERT_FALSE(r) << tc.name;
        EXPECT_EQ(r.error().kind, MailError::Kind::Tls) << tc.name << ": " << r.error().detail;
        EXPECT_NE(r.error().detail.find(tc.says), std::string::npos) << tc.name << ": " << r.error().detail;
        for (const auto& s : server.sessions()) EXPECT_FALSE(s.authenticated) << tc.name;
    }
}

TEST(SmtpSend, ServerHangingUpMidMessageIsAFailure) {
    TestServerConfig cfg;
    cfg.cert_file = localhost_cert().cert;
    cfg.key_file = localhost_cert().key;
    // The connection drops while the message is being transferred, so no acceptance arrives and
    // the send must not be reported as done.
    cfg.drop_during_data = true;
    TestSmtpServer server(cfg);
    AccountConfig acc = account_for(server.port(), ServerEndpoint::Security::StartTls);
    acc.password = "right-password";
    acc.smtp.allow_untrusted_loopback = true;
    auto r = smtp_send(acc, sample_message());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MailError::Kind::Unreachable) << r.error().detail;
}

TEST(SmtpSend, RefusesUnsafeEnvelope) {
    ComposedMessage m = sample_message();
    // Set after composing, so only smtp_send's own check stands in the way. Written out as it is,
    // the CRLF would end the command and start a second RCPT TO for another address.
    m.recipients = {"bob@example.com>\r\nRCPT TO:<evil@x.org"};
    auto r = smtp_send(account_for(1, ServerEndpoint::Security::None), m);
    ASSERT_FALSE(r);
    // Nothing is started for this test, and an unencrypted record without plain_relay() would
    // otherwise fail as Tls; getting Invalid shows that the recipients are judged first.
    EXPECT_EQ(r.error().kind, MailError::Kind::Invalid);
    // An empty recipient list is refused with the same kind, since there would be nobody to
    // deliver to.
    m.recipients.clear();
    r = smtp_send(account_for(1, ServerEndpoint::Security::None), m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MailError::Kind::Invalid);
}

// What a caller is told as the message goes, and that a caller who says no at the hand-over
// stops it before the relay can take it. The message's line end straddles the pieces it is
// written in.
TEST(SmtpSend, StepsOfTheSendAndAStopAtTheHandOver) {
    struct Case {
        const char* name;
        bool stop;
        std::vector<SendStep> steps;
        bool delivered;
    };
    const Case cases[] = {
        {"sent", false, {SendStep::HandedOver, SendStep::Accepted}, true},
        {"stopped", true, {SendStep::HandedOver}, false},
    };
    ComposedMessage m = sample_message();
    // The header and blank line take 14 bytes and the filler 65,521, so the CR is byte 65,535
    // counted from zero and its LF opens the next 64 KiB piece. Treating the pieces separately
    // could take that LF for a bare one, or miss that the dot after it starts a line.
    m.mime = "Subject: x\r\n\r\n" + std::string(64 * 1024 - 14 - 1, 'a') + "\r\n.dot\r\n";
    ASSERT_EQ(m.mime[64 * 1024 - 1], '\r');
    for (const auto& tc : cases) {
        TestServerConfig cfg;
        cfg.cert_file = localhost_cert().cert;
        cfg.key_file = localhost_cert().key;
        TestSmtpServer server(cfg);
        AccountConfig acc = account_for(server.port(), ServerEndpoint::Security::StartTls);
        acc.password = "right-password";
        acc.smtp.allow_untrusted_loopback = true;
        SmtpOptions options;
        std::vector<SendStep> steps;
        // Returning false stops the send. The callback records the step before answering, so the
        // stopped row still lists HandedOver.
        options.on_step = [&](SendStep s) {
            steps.push_back(s);
            return !tc.stop;
        };
        auto r = smtp_send(acc, m, options);
        EXPECT_EQ(r.has_value(), tc.delivered) << tc.name;
        EXPECT_EQ(steps, tc.steps) << tc.name;
        auto sessions = server.sessions();
        // The stopped row has a session too: the client had connected before it was told to stop,
        // and only the message is absent.
        ASSERT_EQ(sessions.size(), 1u) << tc.name;
        // The server's record equals the message before dot stuffing, so ".dot" has to come back
        // with its single dot.
        EXPECT_EQ(sessions[0].data, tc.delivered ? m.mime : "") << tc.name;
    }
}

namespace {

// Counts the messages in a user's Maildir, unread in new and seen in cur. Iterating over a missing
// directory would throw, hence the check first; a mailbox without these folders counts as zero.
std::size_t delivered_to(const sidecar::testing::MailServers& servers, const std::string& user) {
    std::size_t n = 0;
    for (const char* sub : {"new", "cur"})
        if (fs::is_directory(servers.root() / "mail" / user / "Maildir" / sub))
            for ([[maybe_unused]] const auto& f : fs::directory_iterator(servers.root() / "mail" / user / "Maildir" / sub))
                ++n;
    return n;
}

} // namespace

// The mode the account's record names is the one spoken, whatever the port: TLS from the first
// byte or STARTTLS, each through Dovecot's submission service on to msmtpd; a relay that offers
// neither (msmtpd itself) gets nothing, and a record that names no encryption sends nowhere.
TEST(SmtpSend, TheRecordsTlsModeIsSpokenAndPlainTextNever) {
    using sidecar::testing::MailServers;
    if (!MailServers::available() || !MailServers::submission_available() || !Msmtpd::available())
        GTEST_SKIP() << "dovecot, its submission service or msmtp-mta is not installed";
    MailServers servers;
    servers.add_user("ana@example.org", "ana-pw");
    servers.add_user("bob@example.com", "bob-pw");
    ASSERT_TRUE(servers.start());
    Msmtpd bare;
    ASSERT_TRUE(bare.running());
    using Sec = ServerEndpoint::Security;
    // Kept apart from the mode so that a row can pair a mode with a port that expects another one.
    enum class Target { Starttls, Implicit, Bare };
    struct Case {
        const char* name;
        Sec mode;
        Target target;
        std::optional<MailError::Kind> error; // none: delivered once
    };
    // Only the first two rows deliver. The row with no encryption fails although the relay is on
    // loopback, because these options do not include the plain_on_loopback permission that
    // plain_relay() gives. In the last row the TLS handshake meets a server that begins in plain
    // text.
    const Case cases[] = {
        {"STARTTLS", Sec::StartTls, Target::Starttls, std::nullopt},
        {"TLS from the first byte", Sec::ImplicitTls, Target::Implicit, std::nullopt},
        {"STARTTLS where the relay offers none", Sec::StartTls, Target::Bare, MailError::Kind::Tls},
        {"TLS to a relay that speaks none", Sec::ImplicitTls, Target::Bare, MailError::Kind::Tls},
        {"no encryption named", Sec::None, Target::Bare, MailError::Kind::Tls},
        {"TLS at the STARTTLS port", Sec::ImplicitTls, Target::Starttls, MailError::Kind::Tls},
    };
    std::size_t delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = c.target == Target::Starttls  ? servers.submission_port()
                         : c.target == Target::Implicit ? servers.submissions_port()
                                                        : bare.port();
        AccountConfig acc = account_for(port, c.mode);
        // Replaces the default login name from account_for, since Dovecot here knows only the
        // users added above.
        acc.email = acc.username = "ana@example.org";
        acc.password = "ana-pw";
        acc.smtp.allow_untrusted_loopback = true;
        SmtpOptions opt;
        opt.timeout = std::chrono::milliseconds(5000);
        auto r = smtp_send(acc, sample_message(), opt);
        if (!c.error) {
            ASSERT_TRUE(r) << r.error().detail;
            ++delivered;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, *c.error) << r.error().detail;
            EXPECT_EQ(r.error().detail.find("ana-pw"), std::string::npos);
        }
        // The count is cumulative: 1 after the first row, 2 after the second, and still 2 after
        // each refused one, so a refused send that delivered anyway would show.
        EXPECT_EQ(delivered_to(servers, "bob@example.com"), delivered);
        // The bare relay writes its file only when it is handed a message, so an empty read after
        // each row means nothing reached it in plain text.
        EXPECT_EQ(bare.mail(), "");
    }
}
