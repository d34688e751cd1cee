#include "account_service/mailer.hpp"

#include "account_service/secrets.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

namespace account_service {
namespace {

std::string rfc2822_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

std::string domain_of(const std::string& address) {
    const auto at = address.rfind('@');
    return at == std::string::npos ? "localhost" : address.substr(at + 1);
}

struct Upload {
    const std::string& data;
    std::size_t pos = 0;
};

size_t read_upload(char* into, size_t size, size_t n, void* p) {
    auto* u = static_cast<Upload*>(p);
    const std::size_t take = std::min(size * n, u->data.size() - u->pos);
    std::memcpy(into, u->data.data() + u->pos, take);
    u->pos += take;
    return take;
}

bool loopback_relay(const std::string& relay) {
    for (const char* p : {"smtp://127.0.0.1", "smtp://localhost", "smtp://[::1]"})
        if (relay.starts_with(p))
            return true;
    return false;
}

} // namespace

std::expected<std::string, std::string> Mailer::send(const std::string& to,
                                                     const std::string& subject,
                                                     const std::string& text) const {
    // Addresses were checked by the caller (no line breaks, no blanks): they go into headers.
    std::string message = "From: Corvella <" + settings_.from + ">\r\nTo: <" + to +
                          ">\r\nSubject: " + subject + "\r\nDate: " + rfc2822_now() +
                          "\r\nMessage-ID: <" + random_hex(16) + "@" + domain_of(settings_.from) +
                          ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Content-Transfer-Encoding: 8bit\r\n\r\n";
    for (char c : text) {
        if (c == '\n')
            message += "\r\n";
        else
            message.push_back(c);
    }
    if (!message.ends_with("\r\n"))
        message += "\r\n";

    if (settings_.relay.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(settings_.outbox, ec);
        std::filesystem::permissions(settings_.outbox, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        const std::string name = std::to_string(ms) + "-" + random_hex(6) + ".eml";
        const auto path = settings_.outbox / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::unexpected("the outbox file " + name + " could not be written");
        const bool ok = ::write(fd, message.data(), message.size()) ==
                        static_cast<ssize_t>(message.size());
        ::close(fd);
        if (!ok)
            return std::unexpected("the outbox file " + name + " could not be written");
        return "outbox file " + name;
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return std::unexpected(std::string("no SMTP client"));
    Upload upload{message};
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + to + ">").c_str());
    curl_easy_setopt(curl.get(), CURLOPT_URL, settings_.relay.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // A relay off this machine is spoken to over TLS only.
    curl_easy_setopt(curl.get(), CURLOPT_USE_SSL,
                     loopback_relay(settings_.relay) ? CURLUSESSL_TRY : CURLUSESSL_ALL);
    if (!settings_.ca_file.empty())
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, settings_.ca_file.c_str());
    if (!settings_.user.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_USERNAME, settings_.user.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, settings_.password.c_str());
    }
    curl_easy_setopt(curl.get(), CURLOPT_MAIL_FROM, ("<" + settings_.from + ">").c_str());
    curl_easy_setopt(curl.get(), CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(curl.get(), CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(curl.get());
    curl_slist_free_all(rcpt);
    if (rc != CURLE_OK)
        return std::unexpected(std::string("the relay refused the message: ") +
                               curl_easy_strerror(rc));
    return std::string("relay");
}

} // namespace account_service
