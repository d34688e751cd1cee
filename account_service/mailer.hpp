#pragma once
// The service's own mail (verification and reset codes): through the configured relay, or as an
// .eml file in the outbox folder when there is none.
#include <expected>
#include <filesystem>
#include <string>

namespace account_service {

struct MailSettings {
    std::string relay;        // "smtp://host:port" or "smtps://host:port"; empty: the outbox
    std::string from;         // the sender address
    std::string user;         // optional relay login
    std::string password;     // read from its 0600 file
    std::string ca_file;      // extra trust anchors for the relay (tests)
    std::filesystem::path outbox;
};

class Mailer {
  public:
    explicit Mailer(MailSettings settings) : settings_(std::move(settings)) {}
    // Sends one plain-text message. The answer is what the log may say of it (the relay, or the
    // outbox file's name); it never holds the body.
    std::expected<std::string, std::string> send(const std::string& to, const std::string& subject,
                                                 const std::string& text) const;

  private:
    MailSettings settings_;
};

} // namespace account_service
