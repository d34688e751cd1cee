#pragma once
// Every route of the back end, wired to the store and the mail engine.
#include "sidecar/http/server.hpp"
#include "sidecar/mail/mail_service.hpp"
#include "sidecar/store/store.hpp"

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sidecar::routes {

struct AppSettings {
    std::filesystem::path data_dir;
    std::string admin_backend_url = "https://accounts.corvella.app";
    std::string runtime_env = "production";
    std::vector<std::string> env_sources;
    // Reserved for the public ISP database lookup (not wired yet).
    std::string autoconfig_base_url = "https://autoconfig.thunderbird.net/v1.1/";
};

class App {
  public:
    static std::expected<std::unique_ptr<App>, std::string> create(http::Settings http, AppSettings settings,
                                                                   mail::MailServiceFactory factory);
    bool bind() { return server_.bind(); }
    void serve() { server_.serve(); }
    void stop() { server_.stop(); }
    int port() const { return server_.settings().port; }

  private:
    struct Engine {
        std::mutex mu; // one call at a time per account: engines keep one connection
        std::unique_ptr<mail::MailService> service;
    };

    App(http::Settings http, AppSettings settings, mail::MailServiceFactory factory);
    void install();
    std::shared_ptr<Engine> engine(const store::StoredAccount& account);
    void drop_engine(const std::string& session_id);

    http::Server server_;
    AppSettings settings_;
    mail::MailServiceFactory factory_;
    std::unique_ptr<store::Store> store_;
    std::mutex engines_mu_;
    std::map<std::string, std::shared_ptr<Engine>> engines_;
};

// Known mail settings for an address: {ok, imap_host, imap_port, smtp_host, smtp_port, smtp_starttls} or {ok:false, message}.
nlohmann::json autoconfig_reply(const std::string& email);

} // namespace sidecar::routes
