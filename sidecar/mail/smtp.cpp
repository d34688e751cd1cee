/*
 * Delivers one composed message over a single SMTP connection. smtp_send() checks the addresses
 * and the encryption setting before it touches the network, then connects, secures the link, signs
 * in, names the sender and recipients and streams the body, reading the reply to one command
 * before it writes the next. Connection holds the socket, the TLS session and the unread bytes;
 * once start_tls() has created the session, reads and writes go through it. The options' on_step
 * hook hears when the end mark is about to go out and what the relay answered. An early return
 * destroys the Connection, which closes the socket.
 */
#include "sidecar/mail/smtp.hpp"

#include "sidecar/mail/compose_helpers.hpp"
#include "sidecar/mail/smtp_client.hpp"
#include "sidecar/net/tls_verify.hpp"

#include <gnutls/gnutls.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <sstream>

namespace sidecar::mail {
namespace {

using Kind = MailError::Kind;

MailError err(Kind kind, std::string text) { return MailError{kind, std::move(text)}; }

constexpr const char* kNoEncryptionChosen =
    "Nothing was sent: this inbox's outgoing mail settings name no encryption (TLS or "
    "STARTTLS). Sign in to the inbox again to set them.";

// Turns three bytes into four characters and adds no line breaks, since the result goes inside a
// one-line SMTP command. "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
std::string base64(std::string_view in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap round to a huge number for inputs
    // shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The casts matter: where char is signed, a byte of 0x80 or more would become negative and
        // spill ones over the other bytes.
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    // One or two bytes are left, and the missing ones count as zero. "M" gives 19, 16 and two
    // pads, "TQ=="; "Ma" gives "TWE=".
    if (i < in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < in.size()) v |= (unsigned char)in[i + 1] << 8;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Tries the text as IPv4, then as IPv6, with a buffer big enough for either. start_tls() uses the
// answer to leave out the server name extension, which may carry DNS names but not addresses.
bool is_ip_literal(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void ensure_gnutls() {
    static std::once_flag once;
    std::call_once(once, [] { gnutls_global_init(); });
}

struct Reply {
    // Zero means no line has been read yet: read_reply() takes the first line's code as it comes
    // and holds the later lines to it.
    int code = 0;
    std::vector<std::string> lines; // text after the code
    bool positive() const { return code >= 200 && code < 400; }
};

// One SMTP connection: a socket, later wrapped in TLS. Every wait is bounded.
class Connection {
  public:
    // The limit applies to each wait by itself, not to the whole send. It is kept as an int of
    // milliseconds because poll() takes that.
    explicit Connection(std::chrono::milliseconds timeout) : timeout_ms_(static_cast<int>(timeout.count())) {}
    // The order matters: the goodbye needs the session and the socket, the session refers to the
    // credentials until it is freed, and the descriptor goes last. GNUTLS_SHUT_WR sends the
    // closing alert without waiting for the server's own.
    ~Connection() {
        if (session_) {
            gnutls_bye(session_, GNUTLS_SHUT_WR);
            gnutls_deinit(session_);
        }
        if (cred_) gnutls_certificate_free_credentials(cred_);
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would free the same session and close the same descriptor twice.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Tries the resolved addresses in order and keeps the first that connects. Each one gets the
    // full timeout, so a host with three silent addresses can take three timeouts to fail. Every
    // failure gives the same Unreachable error.
    MailResult<void> open(const std::string& host, int port) {
        const auto unreachable = err(Kind::Unreachable, "Could not reach the outgoing mail server. Check the "
                                                        "server name and port, and your network connection.");
        if (host.empty() || port <= 0 || port > 65535) return std::unexpected(unreachable);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
            return std::unexpected(unreachable);
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
        for (addrinfo* ai = found; ai; ai = ai->ai_next) {
            int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
            if (fd < 0) continue;
            int flags = fcntl(fd, F_GETFL, 0);
            // Non-blocking just for the connect, so that it returns EINPROGRESS at once and poll()
            // can limit the wait.
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
            if (rc != 0 && errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int soerr = 0;
                socklen_t len = sizeof soerr;
                // A socket also turns writable when its connect has failed, so SO_ERROR has to be
                // read to tell a refusal from a success.
                if (poll(&p, 1, timeout_ms_) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 &&
                    soerr == 0)
                    rc = 0;
            }
            if (rc == 0) {
                // Back to blocking mode, which the plain send() in write() counts on: on a
                // non-blocking socket a full send buffer would look like a lost connection.
                fcntl(fd, F_SETFL, flags);
                // Backstop for writes; reads wait in poll().
                timeval tv{timeout_ms_ / 1000, (timeout_ms_ % 1000) * 1000};
                // The milliseconds are split into seconds and microseconds: 1500 becomes 1 s and
                // 500000 us.
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                // poll() can report a socket readable when only part of a TLS record has come.
                // This limit ends the wait for the rest, and fill() then goes back to poll().
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                fd_ = fd;
                return {};
            }
            ::close(fd);
        }
        return std::unexpected(unreachable);
    }

    // Needs an open socket and is called at most once per connection. session_ is set before the
    // handshake has succeeded, so after an error the connection must be dropped and not used, as
    // smtp_send() does by returning.
    MailResult<void> start_tls(const std::string& host, bool allow_untrusted_loopback,
                               const std::string& extra_ca_file) {
        ensure_gnutls();
        const auto failed = err(Kind::Tls, "A secure connection to the outgoing mail server could not be set up.");
        if (gnutls_certificate_allocate_credentials(&cred_) < 0) return std::unexpected(failed);
        gnutls_certificate_set_x509_system_trust(cred_);
        // Adds to the system's authorities and does not replace them.
        if (!extra_ca_file.empty())
            gnutls_certificate_set_x509_trust_file(cred_, extra_ca_file.c_str(), GNUTLS_X509_FMT_PEM);
        // GNUTLS_NO_SIGNAL keeps a write to a closed connection from raising SIGPIPE, which would
        // end the process; MSG_NOSIGNAL does the same for the plain path.
        if (gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL) < 0) return std::unexpected(failed);
        gnutls_set_default_priority(session_);
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
        if (!is_ip_literal(host)) gnutls_server_name_set(session_, GNUTLS_NAME_DNS, host.data(), host.size());
        // A loopback server's own certificate is let through only when the user said so.
        const bool skip_verify = allow_untrusted_loopback && net::is_loopback_host(host);
        // Has the handshake itself check the certificate chain and the host name, so a bad
        // certificate comes back as an error from gnutls_handshake() before any SMTP data is sent
        // over TLS.
        if (!skip_verify) gnutls_session_set_verify_cert(session_, host.c_str(), 0);
        gnutls_transport_set_int(session_, fd_);
        gnutls_handshake_set_timeout(session_, static_cast<unsigned>(timeout_ms_));
        int rc;
        // Results that are not fatal, such as an interrupted call or a warning alert, mean the
        // handshake can go on and must be called again.
        do {
            rc = gnutls_handshake(session_);
        } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
        // The two causes worth telling the user apart come before the general rc < 0 test, which
        // would swallow them.
        if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR)
            return std::unexpected(err(Kind::Tls, "The outgoing mail server's certificate could not be verified, "
                                                  "so the connection was not trusted."));
        if (rc == GNUTLS_E_TIMEDOUT)
            return std::unexpected(err(Kind::Tls, "The secure connection to the outgoing mail server did not "
                                                  "finish in time."));
        if (rc < 0) return std::unexpected(failed);
        return {};
    }

    // Loops because one call may take only part of the data: a TLS record holds at most 16384
    // bytes, so a 64 KiB piece needs at least four. After an interrupted TLS send, data is
    // unchanged, and the retry passes the same bytes as GnuTLS requires.
    MailResult<void> write(std::string_view data) {
        while (!data.empty()) {
            ssize_t n;
            if (session_) {
                n = gnutls_record_send(session_, data.data(), data.size());
                if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
            } else {
                n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
            }
            if (n <= 0) return std::unexpected(lost());
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    // Returns one line without its ending and leaves what follows in buffer_ for the next call. A
    // bare LF is accepted as well as CRLF.
    MailResult<std::string> read_line() {
        constexpr std::size_t max_line = 8192;
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            // Tested only when no line end is buffered, so that a server that never ends its line
            // cannot grow the buffer without limit. At exactly 8192 bytes one more fill of up to
            // 4096 is still allowed.
            if (buffer_.size() > max_line)
                return std::unexpected(err(Kind::Protocol, "The outgoing mail server sent a reply that is too long."));
            if (auto r = fill(); !r) return std::unexpected(r.error());
        }
    }

    // Gathers a reply of one or more lines: "250-SIZE" says more follow, while "250 OK" or a bare
    // "250" is the last. The count stops a server that continues for ever.
    MailResult<Reply> read_reply() {
        Reply reply;
        for (int count = 0; count < 500; ++count) {
            auto line = read_line();
            if (!line) return std::unexpected(line.error());
            // Besides rejecting what is not SMTP, this guarantees three digits, so the std::stoi
            // below cannot throw.
            if (line->size() < 3 || !std::isdigit((unsigned char)(*line)[0]) ||
                !std::isdigit((unsigned char)(*line)[1]) || !std::isdigit((unsigned char)(*line)[2]) ||
                (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-'))
                return std::unexpected(err(Kind::Protocol, "The outgoing mail server sent a reply that is not SMTP."));
            int code = std::stoi(line->substr(0, 3));
            if (reply.code != 0 && code != reply.code)
                return std::unexpected(err(Kind::Protocol, "The outgoing mail server sent a reply that is not SMTP."));
            reply.code = code;
            // Text starts after the code and its separator. A line without text still adds an
            // empty entry, so lines[0] is always the first line of the reply.
            reply.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
            if (line->size() == 3 || (*line)[3] == ' ') return reply;
        }
        return std::unexpected(err(Kind::Protocol, "The outgoing mail server sent a reply that is too long."));
    }

    // The caller must pass text without CR or LF, since a line break inside would start a second
    // command and put every later reply one step out. An empty line sends just CRLF.
    MailResult<Reply> command(std::string_view line) {
        if (auto w = write(std::string(line) + "\r\n"); !w) return std::unexpected(w.error());
        return read_reply();
    }

    // True when bytes have arrived beyond the last reply read. With one command at a time there
    // should be none before a STARTTLS handshake.
    bool buffered() const { return !buffer_.empty(); }
    bool secure() const { return session_ != nullptr; }

  private:
    MailError lost() const {
        return err(Kind::Unreachable, "The connection to the outgoing mail server was lost.");
    }

    // Waits for input and appends one chunk to buffer_; it does not promise a whole line, so
    // read_line() calls it again as needed.
    MailResult<void> fill() {
        char chunk[4096];
        for (;;) {
            // GnuTLS may already hold decrypted bytes while the socket is silent. Polling then
            // would wait out the timeout for data that is already here.
            if (!session_ || gnutls_record_check_pending(session_) == 0) {
                pollfd p{fd_, POLLIN, 0};
                int ready = poll(&p, 1, timeout_ms_);
                if (ready < 0 && errno == EINTR) continue;
                if (ready == 0)
                    return std::unexpected(
                        err(Kind::Unreachable, "The outgoing mail server did not answer in time."));
                if (ready < 0) return std::unexpected(lost());
            }
            ssize_t n;
            if (session_) {
                n = gnutls_record_recv(session_, chunk, sizeof chunk);
                if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
            } else {
                n = ::recv(fd_, chunk, sizeof chunk, 0);
                if (n < 0 && errno == EINTR) continue;
            }
            // Zero means the server closed the connection, which in the middle of a reply is as
            // much a loss as an error.
            if (n <= 0) return std::unexpected(lost());
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return {};
        }
    }

    int timeout_ms_;
    int fd_ = -1;
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_session_t session_ = nullptr;
    // Bytes received but not yet returned as lines. It is not emptied when TLS starts, so
    // plain-text leftovers would be read as encrypted replies if smtp_send() did not check
    // buffered() first.
    std::string buffer_;
};

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

struct Capabilities {
    bool starttls = false;
    // auth_any is set by any AUTH line with a separator after the word, even when it lists none of
    // the three known methods, so "offers no sign-in" and "offers none we speak" stay distinct.
    bool auth_plain = false, auth_login = false, auth_xoauth2 = false, auth_any = false;
};

Capabilities read_capabilities(const Reply& ehlo) {
    Capabilities caps;
    // Starts at 1 because the first line of an EHLO reply is the server's greeting, not a
    // capability.
    for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
        std::string line = upper(ehlo.lines[i]);
        if (line == "STARTTLS") caps.starttls = true;
        // Accepts "AUTH PLAIN LOGIN" and the older "AUTH=LOGIN" spelling; substr(5) skips the word
        // and its separator either way. A longer word such as "AUTHX" does not match.
        if (line.rfind("AUTH", 0) == 0 && line.size() > 4 && (line[4] == ' ' || line[4] == '=')) {
            caps.auth_any = true;
            std::istringstream words(line.substr(5));
            for (std::string w; words >> w;) {
                if (w == "PLAIN") caps.auth_plain = true;
                if (w == "LOGIN") caps.auth_login = true;
                if (w == "XOAUTH2") caps.auth_xoauth2 = true;
            }
        }
    }
    return caps;
}

MailError unexpected_reply(const char* step, int code) {
    return err(Kind::Protocol, std::string("The outgoing mail server refused the ") + step + " step (code " +
                                   std::to_string(code) + ").");
}

// Only 534 and 535 blame the user name or password. Other codes, such as a temporary 454, become a
// Protocol error, so the user is not told to change a good password.
MailError auth_failure(int code) {
    if (code == 535 || code == 534)
        return err(Kind::BadCredentials, "The outgoing mail server did not accept the user name or password. "
                                         "Some providers need an app password for mail apps.");
    return unexpected_reply("sign-in", code);
}

MailResult<Capabilities> ehlo(Connection& c, const std::string& name) {
    auto r = c.command("EHLO " + name);
    if (!r) return std::unexpected(r.error());
    if (r->code != 250) return std::unexpected(unexpected_reply("greeting", r->code));
    return read_capabilities(*r);
}

// The bearer token goes as SASL XOAUTH2. A refusal comes as a 334 challenge holding the
// server's reasons, which SASL wants answered with an empty line before the final code.
MailResult<void> authenticate_xoauth2(Connection& c, const Capabilities& caps, const std::string& user,
                                      const std::string& token) {
    if (!caps.auth_xoauth2)
        return std::unexpected(err(Kind::Protocol, "The outgoing mail server does not offer OAuth sign-in (XOAUTH2)."));
    // The literal is split after \x01 on purpose: a hex escape takes every hex digit that follows,
    // so "\x01auth" would read as the byte 0x1A and then "uth".
    std::string sasl = "user=" + user + "\x01" "auth=Bearer " + token + "\x01\x01";
    std::string line = "AUTH XOAUTH2 " + base64(sasl);
    std::fill(sasl.begin(), sasl.end(), '\0');
    auto r = c.command(line);
    std::fill(line.begin(), line.end(), '\0');
    if (!r) return std::unexpected(r.error());
    if (r->code == 334) {
        r = c.command("");
        if (!r) return std::unexpected(r.error());
    }
    if (r->code != 235) return std::unexpected(auth_failure(r->code));
    return {};
}

// Uses PLAIN when offered and LOGIN otherwise. A refused PLAIN is final and is not tried again as
// LOGIN. LOGIN sends the user name and then the password, each only after a 334.
MailResult<void> authenticate(Connection& c, const Capabilities& caps, const std::string& user,
                              const std::string& password) {
    if (caps.auth_plain) {
        // The first NUL follows an empty authorization identity. std::string(1, '\0') is needed
        // because the literal "\0" would convert to an empty string. User "u" with password "p"
        // encodes as "AHUAcA==".
        std::string token = std::string(1, '\0') + user + std::string(1, '\0') + password;
        auto r = c.command("AUTH PLAIN " + base64(token));
        if (!r) return std::unexpected(r.error());
        if (r->code != 235) return std::unexpected(auth_failure(r->code));
        return {};
    }
    if (caps.auth_login) {
        auto r = c.command("AUTH LOGIN");
        if (!r) return std::unexpected(r.error());
        if (r->code != 334) return std::unexpected(auth_failure(r->code));
        r = c.command(base64(user));
        if (!r) return std::unexpected(r.error());
        if (r->code != 334) return std::unexpected(auth_failure(r->code));
        r = c.command(base64(password));
        if (!r) return std::unexpected(r.error());
        if (r->code != 235) return std::unexpected(auth_failure(r->code));
        return {};
    }
    return std::unexpected(err(Kind::Protocol, "The outgoing mail server offers no sign-in method this app "
                                               "supports (PLAIN or LOGIN)."));
}

// These addresses are pasted between angle brackets in MAIL FROM and RCPT TO, where a CR or LF
// would end the command and let the rest run as another.
bool safe_envelope_address(const std::string& a) { return !has_cr_or_lf(a) && is_plain_address(a); }

} // namespace

namespace {

// Dot-stuffing a message piece by piece, so a large one is never held twice.
class DotStuffer {
  public:
    // Also turns a lone CR or LF into CRLF. State carries over between calls, so a piece may end
    // anywhere: "a\n.b\r" and then "\nc" give "a\r\n..b\r\n" and "c", with the split CRLF counted
    // once.
    void add(std::string_view in, std::string& out) {
        out.reserve(out.size() + in.size() + in.size() / 50 + 8);
        for (char c : in) {
            if (after_cr_) {
                after_cr_ = false;
                if (c == '\n')
                    continue; // the CR already made the line end
            }
            // The receiver removes one leading dot from each line. Without the doubling, a line
            // holding a single dot would end the message early and the rest would be read as
            // commands.
            if (line_start_ && c == '.')
                out += '.';
            if (c == '\r' || c == '\n') {
                out += "\r\n";
                line_start_ = true;
                after_cr_ = c == '\r';
                continue;
            }
            out += c;
            line_start_ = false;
        }
    }
    // The end mark must stand on a line of its own, so an unfinished last line is closed here. An
    // empty message already counts as being at a line start and gets nothing.
    void finish(std::string& out) const {
        if (!line_start_)
            out += "\r\n";
    }

  private:
    bool line_start_ = true, after_cr_ = false;
};

} // namespace

// The whole-message form of the same stuffing. It does not append the end mark.
std::string smtp_dot_stuff(std::string_view mime) {
    std::string out;
    DotStuffer stuffer;
    stuffer.add(mime, out);
    stuffer.finish(out);
    return out;
}

MailResult<void> smtp_send(const AccountConfig& account, const ComposedMessage& message,
                           const SmtpOptions& options) {
    std::string sender;
    // The envelope sender is the From address only when From parses to exactly one mailbox; with
    // several, or with text that does not parse, the account's own address is used.
    if (auto boxes = parse_mailboxes(message.from); boxes && boxes->size() == 1) sender = boxes->front().address;
    else sender = account.email;
    if (!safe_envelope_address(sender))
        return std::unexpected(err(Kind::Invalid, "The sender address is not a valid e-mail address."));
    if (message.recipients.empty()) return std::unexpected(err(Kind::Invalid, "Add at least one recipient."));
    for (const auto& r : message.recipients)
        if (!safe_envelope_address(r))
            return std::unexpected(err(Kind::Invalid, "A recipient is not a valid e-mail address."));

    const auto& ep = account.smtp;
    // The account's record says how: TLS from the first byte, or STARTTLS; never a guess from
    // the port, and never plain text.
    const bool implicit = ep.security == ServerEndpoint::Security::ImplicitTls;
    const bool plain_only = ep.security == ServerEndpoint::Security::None;
    // A setting of None passes only when the caller's option allows it and the host is loopback;
    // either one alone is not enough.
    if (plain_only && !(options.plain_on_loopback && net::is_loopback_host(ep.host)))
        return std::unexpected(err(Kind::Tls, kNoEncryptionChosen));

    Connection c(options.timeout);
    if (auto r = c.open(ep.host, ep.port); !r) return std::unexpected(r.error());
    // With implicit TLS the server sends its greeting inside the encrypted channel, so the
    // handshake must come before the first read.
    if (implicit)
        if (auto r = c.start_tls(ep.host, ep.allow_untrusted_loopback, options.extra_ca_file); !r)
            return std::unexpected(r.error());

    auto greeting = c.read_reply();
    if (!greeting) return std::unexpected(greeting.error());
    if (greeting->code != 220) return std::unexpected(unexpected_reply("greeting", greeting->code));
    auto caps = ehlo(c, options.helo_name);
    if (!caps) return std::unexpected(caps.error());

    if (!implicit && !plain_only) {
        // No silent fall-back to plain text: the password would travel in clear.
        if (!caps->starttls)
            return std::unexpected(err(Kind::Tls, "The outgoing mail server does not offer an encrypted "
                                                  "connection (STARTTLS)."));
        auto r = c.command("STARTTLS");
        if (!r) return std::unexpected(r.error());
        if (r->code != 220) return std::unexpected(unexpected_reply("encryption", r->code));
        // Anything the server sent ahead of the handshake could be injected by a third party.
        if (c.buffered())
            return std::unexpected(err(Kind::Tls, "The outgoing mail server sent data before encryption began."));
        if (auto t = c.start_tls(ep.host, ep.allow_untrusted_loopback, options.extra_ca_file); !t)
            return std::unexpected(t.error());
        // Asked again because the first answer came unencrypted and may have been altered, and
        // because many servers offer AUTH only once TLS is up.
        caps = ehlo(c, options.helo_name);
        if (!caps) return std::unexpected(caps.error());
    }

    // An empty password means the account sends without signing in.
    if (!account.password.empty()) {
        if (!c.secure() && !net::is_loopback_host(ep.host))
            return std::unexpected(err(Kind::Tls, "The password was not sent because the connection to the "
                                                  "outgoing mail server is not encrypted."));
        const std::string& user = account.username.empty() ? account.email : account.username;
        // For XOAuth2 the password field carries the bearer token. For the rest, sign-in is
        // skipped only on an unencrypted loopback server that offers no AUTH; an encrypted server
        // without AUTH gives an error.
        if (account.auth == AccountConfig::Auth::XOAuth2) {
            if (auto a = authenticate_xoauth2(c, *caps, user, account.password); !a) return std::unexpected(a.error());
        } else if (caps->auth_any || c.secure()) {
            if (auto a = authenticate(c, *caps, user, account.password); !a) return std::unexpected(a.error());
        }
    }

    auto r = c.command("MAIL FROM:<" + sender + ">");
    if (!r) return std::unexpected(r.error());
    // 530 means the server wants a sign-in first. Passing 535 makes auth_failure() report it as a
    // credentials problem, which the user can act on.
    if (r->code == 530) return std::unexpected(auth_failure(535));
    // A 5xx code is permanent and becomes Invalid; anything else, such as a temporary 451, becomes
    // Protocol.
    if (r->code != 250)
        return std::unexpected(err(r->code >= 500 ? Kind::Invalid : Kind::Protocol,
                                   "The outgoing mail server refused the sender address (code " +
                                       std::to_string(r->code) + ")."));
    for (const auto& rcpt : message.recipients) {
        r = c.command("RCPT TO:<" + rcpt + ">");
        if (!r) return std::unexpected(r.error());
        // 251 also counts as accepted: the server will forward to a user who is not local.
        if (r->code != 250 && r->code != 251) {
            // Nothing is sent when one recipient fails, so the user can fix it and send once.
            (void)c.command("RSET");
            (void)c.command("QUIT");
            return std::unexpected(err(Kind::Invalid, "The outgoing mail server refused the recipient " + rcpt +
                                                          " (code " + std::to_string(r->code) + ")."));
        }
    }
    r = c.command("DATA");
    if (!r) return std::unexpected(r.error());
    if (r->code != 354) return std::unexpected(unexpected_reply("message", r->code));
    // Without a hook every step goes ahead. The hook's answer counts only at HandedOver, since a
    // reply already given cannot be taken back.
    const auto step = [&](SendStep s) { return !options.on_step || options.on_step(s); };
    constexpr std::size_t piece_size = 64 * 1024;
    DotStuffer stuffer;
    std::string piece;
    const std::string_view mime = message.mime;
    // substr() cuts the last piece short: 150000 bytes go out as 65536, 65536 and 18928. One
    // stuffer serves all pieces, because a line or a CRLF may straddle a cut.
    for (std::size_t at = 0; at < mime.size(); at += piece_size) {
        piece.clear();
        stuffer.add(mime.substr(at, piece_size), piece);
        if (auto w = c.write(piece); !w)
            return std::unexpected(w.error());
    }
    piece.clear();
    stuffer.finish(piece);
    // Until the end mark is written the relay cannot take the message; from then on, only its
    // answer tells whether it did.
    if (!step(SendStep::HandedOver)) // the connection closes without the end mark: nothing is sent
        return std::unexpected(err(Kind::Protocol, "The message was not sent."));
    // piece is now either empty or the CRLF that closes the last line, so the end mark always
    // starts a line.
    if (auto w = c.write(piece + ".\r\n"); !w)
        return std::unexpected(w.error());
    // If no answer can be read, the hook hears neither Accepted nor Refused. Its last word stays
    // HandedOver, so the caller must treat the message as possibly sent.
    r = c.read_reply();
    if (!r) return std::unexpected(r.error());
    (void)step(r->code == 250 ? SendStep::Accepted : SendStep::Refused);
    if (r->code != 250) {
        if (r->code == 552)
            return std::unexpected(err(Kind::Invalid, "The message is too large for the outgoing mail server."));
        return std::unexpected(err(r->code >= 500 ? Kind::Invalid : Kind::Protocol,
                                   "The outgoing mail server did not accept the message (code " +
                                       std::to_string(r->code) + ")."));
    }
    (void)c.command("QUIT"); // the message is accepted; a lost goodbye changes nothing
    return {};
}

MailResult<void> smtp_send(const AccountConfig& account, const ComposedMessage& message) {
    return smtp_send(account, message, SmtpOptions{});
}

} // namespace sidecar::mail
