#pragma once
// Every route of the back end, wired to the store and the mail engine.
#include "sidecar/analysis/service.hpp"
#include "sidecar/auth/oauth.hpp"
#include "sidecar/calendar/calendar.hpp"
#include "sidecar/http/server.hpp"
#include "sidecar/mail/mail_service.hpp"
#include "sidecar/net/remote_picture.hpp"
#include "sidecar/store/store.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sidecar::routes {

struct AppSettings {
    std::filesystem::path data_dir;
    std::string admin_backend_url = "https://accounts.corvella.app";
    std::string runtime_env = "production";
    std::vector<std::string> env_sources;
    // The public ISP database, asked as <base>/<domain> for domains the built-in table lacks;
    // empty: the table only.
    std::string autoconfig_base_url = "https://autoconfig.thunderbird.net/v1.1/";
    // Tests only: trust this CA file instead of the system's for that lookup.
    std::string autoconfig_ca_file;
    long autoconfig_timeout_ms = 5000;
    // Where the store's sealing key is kept when it answers (the Secret Service); none: the key
    // file in the data folder.
    std::shared_ptr<corvella::KeySource> store_keyring;
    // How long a mail token lives unused; the device cookie brings a new one.
    std::chrono::seconds token_idle{12 * 3600};
    // Sign-ins may trust a loopback server's own certificate when they ask (tests only).
    bool allow_untrusted_loopback = false;
    // Correspondents kept per account for the composer's suggestions; past it the least
    // recently used go.
    std::size_t contacts_max_per_account = 10000;
    // How a remote picture of a message is fetched for the reader; only tests loosen its
    // address rule (their servers are on loopback).
    net::RemotePictureRules remote_pictures;
    // Analyses of attachments and pictures: on or off, the allowance per minute, the caps, the
    // model service. Web pictures of a message are fetched under `remote_pictures.addresses`.
    analysis::Settings analysis;
    // Browser sign-in for Google and Microsoft; the build's defaults unless set.
    auth::OAuthSettings oauth = auth::oauth_settings_from([](const char*) { return std::string(); });
    // Where the inboxes' calendars are (CalDAV, Google Calendar, Microsoft Graph).
    calendar::CalendarSettings calendar;
};

// How the ISP database is asked; the defaults leave the reply to the built-in table.
struct AutoconfigLookup {
    std::string base_url;
    std::string ca_file;
    long timeout_ms = 5000;
    std::size_t max_bytes = 64 * 1024; // real entries are a few KiB
};

class AppContext;
class OAuthSignIn;

class App {
  public:
    static std::expected<std::unique_ptr<App>, std::string> create(http::Settings http, AppSettings settings,
                                                                   mail::MailServiceFactory factory);
    bool bind() { return server_.bind(); }
    void serve() { server_.serve(); }
    void stop() { server_.stop(); }
    // At a clean exit, once serving has ended: the saved sessions leave the journal.
    void checkpoint() { store_->checkpoint(); }
    int port() const { return server_.settings().port; }

  private:
    friend class AppContext; // the routes' handle on what follows

    struct Engine {
        std::unique_ptr<mail::MailService> service; // thread-safe: it serialises its connection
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
    std::shared_ptr<OAuthSignIn> oauth_;
    // Last, so its workers stop first, while everything their jobs use is still there.
    std::shared_ptr<analysis::Service> analysis_;
};

// Known mail settings for an address: {ok, imap_host, imap_port, smtp_host, smtp_port,
// smtp_starttls} or {ok:false, message}. The built-in table first, then the ISP database when
// `lookup.base_url` is set.
nlohmann::json autoconfig_reply(const std::string& email, const AutoconfigLookup& lookup = {});

// The servers of an ISP database entry (its XML), as the autoconfig reply; nullopt when the
// text is not such an entry or names no secure IMAP and SMTP server we can use.
std::optional<nlohmann::json> parse_isp_entry(const std::string& xml, const std::string& domain);

} // namespace sidecar::routes
