// The IMAP engine's connection: connect, TLS and login, the one-call-at-a-time rule, reconnecting.
#include "sidecar/mail/imap_service_internal.hpp"

#include "sidecar/net/tls_verify.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>

namespace sidecar::mail::imap_internal {

namespace {

constexpr const char* kNoAnswer = "The mail server did not answer in time. Try again later.";

// Surrounding brackets are stripped first, so "[::1]" is tested as "::1"; a lone "[" is too short
// to be stripped. Host names fail both parses and give false. The 16-byte buffer fits the larger
// IPv6 form, and its contents are not used.
bool is_ip_literal(const std::string& host) {
    std::string h = host.size() > 1 && host.front() == '[' && host.back() == ']'
                        ? host.substr(1, host.size() - 2)
                        : host;
    unsigned char buf[16];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// libetpan hands over its TLS context before the handshake: name the server there, so a
// server with several names shows the right certificate. IP literals are never sent as SNI.
void name_the_server(mailstream_ssl_context* context, void* data) {
    // data is the address of server_name_, which connect() passes in. It is a non-const
    // std::string because libetpan wants a writable char pointer.
    auto* host = static_cast<std::string*>(data);
    if (!host->empty() && !is_ip_literal(*host))
        mailstream_ssl_set_server_name(context, host->data());
}

// Stream errors mean the link is gone and become Unreachable; every other code becomes Protocol.
// Unlike note(), this does not set lost_.
MailError protocol_error(int rc, const char* what) {
    if (is_stream_error(rc))
        return err(MailError::Kind::Unreachable, "The connection to the mail server was lost.");
    return err(MailError::Kind::Protocol, std::string("The mail server refused to ") + what + ".");
}

} // namespace

// The account parameter is moved from at once, so the other initializers read account_ instead.
// Members initialize in declaration order, so account_ has to stay declared ahead of tag_ and
// server_name_.
ImapService::ImapService(AccountConfig account, const std::filesystem::path& cache_db,
                         ImapTimeouts timeouts)
    : account_(std::move(account)), tag_(account_tag(account_.provider, account_.email)),
      timeouts_(timeouts), server_name_(account_.imap.host) {
    if (!cache_db.empty())
        open_cache(cache_db);
}

ImapService::~ImapService() {
    std::lock_guard lock(mutex_);
    SigpipeGuard no_sigpipe; // LOGOUT may hit a closed socket
    drop();
    if (db_)
        sqlite3_close(db_);
}

// The callback does nothing and succeeds, so a failure here can only come from run() itself.
MailResult<void> ImapService::verify() {
    return run([&]() -> MailResult<void> { return {}; });
}

// Setting lost_ on a stream error is what later makes drop() shut the socket down instead of
// waiting on a dead server's goodbye.
MailError ImapService::note(int rc, const char* what) {
    if (is_stream_error(rc))
        lost_ = true;
    return protocol_error(rc, what);
}

void ImapService::drop() {
    if (imap_) {
        // Freeing a connection says goodbye to the server and waits for its answer; one
        // that stopped answering has none to give.
        if (lost_ && imap_->imap_stream)
            if (int fd = mailstream_low_get_fd(mailstream_get_low(imap_->imap_stream)); fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
        // shutdown() leaves the descriptor open and owned by the stream, so it is still released
        // through libetpan here. Calling close() above would risk a second close on a reused
        // descriptor number.
        mailimap_free(imap_);
        imap_ = nullptr;
    }
    // This state belongs to the connection just dropped and must not carry over to the next one.
    // It is cleared even when imap_ was already null, so repeated calls are harmless.
    current_.clear();
    modseq_ = 0;
    boxes_.reset();
    warm_.reset();
}

// The steady clock keeps differences right when the system time is changed; the value is not a
// calendar time.
std::int64_t ImapService::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Called by libetpan for what goes over the connection: the moment is kept, and what came in
// while a capture is on.
void ImapService::heard_from_server(mailstream*, int log_type, const char* data, size_t size,
                                    void* self) {
    // Only incoming traffic counts, so our own writes cannot make a silent server look alive.
    if (log_type != MAILSTREAM_LOG_TYPE_DATA_RECEIVED &&
        log_type != MAILSTREAM_LOG_TYPE_INFO_RECEIVED)
        return;
    auto* service = static_cast<ImapService*>(self);
    service->heard_ms_ = now_ms();
    if (service->capture_ && log_type == MAILSTREAM_LOG_TYPE_DATA_RECEIVED && data)
        service->capture_->append(data, size);
}

// imap_ must be null on entry, since it is overwritten. Error returns after mailimap_new leave it
// set, and drop() is what frees it.
MailResult<void> ImapService::connect() {
    const auto& ep = account_.imap;
    // The range check must precede the cast to 16 bits below, where 65537 would turn into port 1.
    if (ep.host.empty() || ep.port <= 0 || ep.port > 65535)
        return std::unexpected(
            err(MailError::Kind::Invalid, "The mail server address is not valid."));
    // Without TLS the login would cross the network readable, so plain connections are limited to
    // this machine.
    if (ep.security == ServerEndpoint::Security::None && !net::is_loopback_host(ep.host))
        return std::unexpected(
            err(MailError::Kind::Tls, "The mail server must use a secure connection."));
    imap_ = mailimap_new(0, nullptr);
    if (!imap_)
        return std::unexpected(
            err(MailError::Kind::Unreachable, "The mail server could not be reached."));
    // Connecting (TCP, TLS handshake, greeting) has its own, shorter limit than reads.
    mailimap_set_timeout(imap_, static_cast<time_t>(timeouts_.connect.count()));
    auto port = static_cast<std::uint16_t>(ep.port);
    int rc;
    bool tls = true;
    const auto started = std::chrono::steady_clock::now();
    // libetpan reports a handshake or greeting that never came like any other failure.
    auto timed_out = [&] {
        // One start time covers both the connect and STARTTLS. With the default 10 seconds, a
        // failure after 2 reports its specific cause, while one after 10 reports kNoAnswer.
        return std::chrono::steady_clock::now() - started >= timeouts_.connect;
    };
    if (ep.security == ServerEndpoint::Security::ImplicitTls) {
        rc = mailimap_ssl_connect_with_callback(imap_, ep.host.c_str(), port, name_the_server,
                                                &server_name_);
    } else {
        rc = mailimap_socket_connect(imap_, ep.host.c_str(), port);
        if (ep.security == ServerEndpoint::Security::StartTls &&
            (rc == MAILIMAP_NO_ERROR_AUTHENTICATED || rc == MAILIMAP_NO_ERROR_NON_AUTHENTICATED)) {
            // The upgrade happens before any credentials are sent, and a failure returns instead
            // of continuing in plain text.
            int s = mailimap_socket_starttls_with_callback(imap_, name_the_server, &server_name_);
            if (s != MAILIMAP_NO_ERROR && timed_out())
                return std::unexpected(err(MailError::Kind::Unreachable, kNoAnswer));
            if (s != MAILIMAP_NO_ERROR)
                return std::unexpected(err(MailError::Kind::Tls,
                                           "The mail server did not start a secure connection."));
        } else {
            // Reached for None, or for StartTls when the connect failed. Only None gives false;
            // the failed connect returns below before tls is read.
            tls = ep.security == ServerEndpoint::Security::StartTls;
        }
    }
    if (rc != MAILIMAP_NO_ERROR_AUTHENTICATED && rc != MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
        if (timed_out())
            return std::unexpected(err(MailError::Kind::Unreachable, kNoAnswer));
        if (rc == MAILIMAP_ERROR_SSL)
            return std::unexpected(
                err(MailError::Kind::Tls, "A secure connection to the mail server failed."));
        return std::unexpected(
            err(MailError::Kind::Unreachable, "The mail server could not be reached."));
    }
    // The certificate check has to pass before either login path sends a credential.
    if (tls) {
        if (auto v = check_certificate(); !v)
            return v;
    }
    mailimap_set_timeout(imap_, static_cast<time_t>(timeouts_.read.count()));
    if (imap_->imap_stream) {
        // The open stream took its timeout when it was created, so changing the session's value
        // alone would leave the connect limit on its reads.
        mailstream_low_set_timeout(mailstream_get_low(imap_->imap_stream),
                                   static_cast<time_t>(timeouts_.read.count()));
        // The stream keeps a raw pointer to this object, so the connection must be freed before
        // the service goes away; the destructor does that through drop().
        mailstream_set_logger(imap_->imap_stream, heard_from_server, this);
    }
    // The XOAUTH2 and LITERAL+ tests below read this list. It is fetched again after login because
    // servers may offer other capabilities then.
    refresh_capabilities();
    if (account_.auth == AccountConfig::Auth::XOAuth2) {
        if (!mailimap_has_xoauth2(imap_))
            return std::unexpected(
                err(MailError::Kind::Protocol, "The mail server does not offer OAuth sign-in (XOAUTH2)."));
        // For XOAuth2 accounts the password field holds the access token.
        rc = mailimap_oauth2_authenticate(imap_, account_.username.c_str(), account_.password.c_str());
        if (rc == MAILIMAP_ERROR_LOGIN)
            return std::unexpected(
                err(MailError::Kind::BadCredentials, "The mail server did not accept the sign-in. Sign in again."));
        if (rc != MAILIMAP_NO_ERROR)
            return std::unexpected(protocol_error(rc, "the login"));
        refresh_capabilities();
        return {};
    }
    // Our own LOGIN line, so both credentials always go as quoted strings (or literals).
    bool lp = has("LITERAL+");
    auto user = imap_string(account_.username, lp);
    auto pass = imap_string(account_.password, lp);
    if (!user || !pass)
        return std::unexpected(
            err(MailError::Kind::Invalid,
                "The user name or password has characters the mail server cannot take."));
    std::string line = "LOGIN " + *user + " " + *pass;
    rc = mailimap_custom_command(imap_, line.c_str());
    // Overwriting comes before rc is examined, so the error returns cannot skip it.
    std::fill(line.begin(), line.end(), '\0');
    // This code means the server answered the command with a refusal; lost connections and other
    // failures go to protocol_error().
    if (rc == MAILIMAP_ERROR_CUSTOM_COMMAND)
        return std::unexpected(
            err(MailError::Kind::BadCredentials, "The user name or password is not correct."));
    if (rc != MAILIMAP_NO_ERROR)
        return std::unexpected(protocol_error(rc, "the login"));
    // A custom command does not tell libetpan that a login took place, so the state is set by
    // hand; later commands depend on it.
    imap_->imap_state = MAILIMAP_STATE_AUTHENTICATED;
    refresh_capabilities();
    return {};
}

void ImapService::refresh_capabilities() {
    mailimap_capability_data* caps = nullptr;
    // The returned list is a copy that we must free; has() consults the one kept in the session. A
    // failure is not reported to the caller.
    if (mailimap_capability(imap_, &caps) == MAILIMAP_NO_ERROR && caps)
        mailimap_capability_data_free(caps);
}

bool ImapService::has(const char* capability) {
    return mailimap_has_extension(imap_, const_cast<char*>(capability)) != 0;
}

MailResult<void> ImapService::check_certificate() {
    carray* chain = mailstream_get_certificate_chain(imap_->imap_stream);
    std::vector<std::string> der;
    if (chain) {
        for (unsigned i = 0; i < carray_count(chain); ++i) {
            auto* s = static_cast<MMAPString*>(carray_get(chain, i));
            // The length is passed explicitly because binary certificates can contain zero bytes.
            // The string copies the data, so the libetpan buffer can be freed right after.
            der.emplace_back(s->str, s->len);
            mmap_string_free(s);
        }
        carray_free(chain);
    }
    net::TlsCheck check{account_.imap.host, account_.imap.allow_untrusted_loopback, {}};
    // With no chain, der is empty and the verdict is still left to verify_peer_chain().
    auto v = net::verify_peer_chain(der, check);
    if (!v)
        return std::unexpected(err(MailError::Kind::Tls, v.error()));
    return {};
}

} // namespace sidecar::mail::imap_internal

namespace sidecar::mail {

std::unique_ptr<MailService> make_imap_service(const AccountConfig& account,
                                               const std::filesystem::path& cache_db,
                                               ImapTimeouts timeouts) {
    // The service takes its own copy of the account, and its constructor does not call connect(),
    // so a bad host or port shows up only later.
    return std::make_unique<imap_internal::ImapService>(account, cache_db, timeouts);
}

} // namespace sidecar::mail
