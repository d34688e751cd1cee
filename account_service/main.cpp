// account_service [serve | migrate | revoke-devices <email> | delete-account <email>]
// Settings come from the environment (CORVELLA_ACCOUNT_*); see the README.
#include "account_service/service.hpp"

#include <curl/curl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace account_service;
namespace fs = std::filesystem;

std::string env(const char* name, const std::string& fallback = {}) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

[[noreturn]] void stop_with(const std::string& line) {
    std::fprintf(stderr, "account_service: %s\n", line.c_str());
    std::exit(2);
}

std::string data_home() {
    if (auto x = env("XDG_DATA_HOME"); !x.empty())
        return x;
    if (auto h = env("HOME"); !h.empty())
        return h + "/.local/share";
    stop_with("Neither XDG_DATA_HOME nor HOME is set; set CORVELLA_ACCOUNT_DATABASE.");
}

std::string database_setting() {
    return env("CORVELLA_ACCOUNT_DATABASE",
               "sqlite:" + data_home() + "/com.corvella.desktop/account-service/accounts.sqlite3");
}

// Never logged: the conninfo may hold a password.
std::unique_ptr<AccountStore> open_store() {
    auto store = open_account_store(database_setting());
    if (!store)
        stop_with(store.error());
    return std::move(*store);
}

std::string normal(std::string s) {
    std::ranges::transform(s, s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto b = s.find_first_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

Millis now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t env_ms(const char* name, std::int64_t fallback) {
    const std::string v = env(name);
    if (v.empty())
        return fallback;
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (!end || *end || n <= 0)
        stop_with(std::string(name) + " must be a positive number of milliseconds.");
    return n;
}

bool loopback_host(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.starts_with("127.");
}

std::string read_secret_file(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        stop_with("CORVELLA_ACCOUNT_SMTP_PASSWORD_FILE is not a readable file.");
    if ((st.st_mode & 077) != 0)
        stop_with("CORVELLA_ACCOUNT_SMTP_PASSWORD_FILE must be readable by its owner only (0600).");
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::atomic<httploop::Loop*> running{nullptr};

void on_signal(int) {
    if (auto* l = running.load())
        l->stop();
}

int serve() {
    // Listen address.
    const std::string listen = env("CORVELLA_ACCOUNT_LISTEN", "127.0.0.1:8011");
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos)
        stop_with("CORVELLA_ACCOUNT_LISTEN must be host:port.");
    std::string host = listen.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const int port = std::atoi(listen.substr(colon + 1).c_str());
    if (port <= 0 || port > 65535)
        stop_with("CORVELLA_ACCOUNT_LISTEN has no valid port.");
    const std::string cert = env("CORVELLA_ACCOUNT_TLS_CERT"), key = env("CORVELLA_ACCOUNT_TLS_KEY");
    if (cert.empty() != key.empty())
        stop_with("CORVELLA_ACCOUNT_TLS_CERT and CORVELLA_ACCOUNT_TLS_KEY go together.");
    if (cert.empty() && !loopback_host(host))
        stop_with("Without TLS the service listens on a loopback address only; set "
                  "CORVELLA_ACCOUNT_TLS_CERT and CORVELLA_ACCOUNT_TLS_KEY to listen on " +
                  host + ".");

    // Database, migrated to this program's schema.
    const std::string database = database_setting();
    auto store = open_store();
    auto migrated = store->migrate();
    if (!migrated)
        stop_with(migrated.error().message);

    // Mail.
    MailSettings mail;
    mail.relay = env("CORVELLA_ACCOUNT_SMTP");
    if (!mail.relay.empty() && !mail.relay.starts_with("smtp://") &&
        !mail.relay.starts_with("smtps://"))
        stop_with("CORVELLA_ACCOUNT_SMTP must begin with smtp:// or smtps://.");
    mail.from = normal(env("CORVELLA_ACCOUNT_SMTP_FROM"));
    if (!mail.relay.empty() && mail.from.empty())
        stop_with("CORVELLA_ACCOUNT_SMTP_FROM is required with CORVELLA_ACCOUNT_SMTP.");
    if (mail.from.empty())
        mail.from = "no-reply@corvella.invalid";
    if (mail.from.find_first_of(" \r\n<>") != std::string::npos)
        stop_with("CORVELLA_ACCOUNT_SMTP_FROM is not an address.");
    mail.user = env("CORVELLA_ACCOUNT_SMTP_USER");
    if (!mail.user.empty())
        mail.password = read_secret_file(env("CORVELLA_ACCOUNT_SMTP_PASSWORD_FILE"));
    mail.ca_file = env("CORVELLA_ACCOUNT_SMTP_CA_FILE");
    if (auto outbox = env("CORVELLA_ACCOUNT_OUTBOX"); !outbox.empty())
        mail.outbox = outbox;
    else if (database.starts_with("sqlite:"))
        mail.outbox = fs::path(database.substr(7)).parent_path() / "outbox";
    else
        mail.outbox = fs::path(data_home()) / "com.corvella.desktop" / "account-service" / "outbox";

    // Issuers of ID tokens for single sign-on from a mail session.
    std::vector<Issuer> issuers;
    if (auto path = env("CORVELLA_ACCOUNT_OIDC_ISSUERS"); !path.empty()) {
        auto read = read_issuers(path);
        if (!read)
            stop_with(read.error());
        issuers = std::move(*read);
    }

    ServiceSettings settings;
    // Short lifetimes for tests only; the defaults are the service's.
    settings.lifetimes.session = env_ms("CORVELLA_ACCOUNT_TEST_SESSION_MS", settings.lifetimes.session);
    settings.lifetimes.code = env_ms("CORVELLA_ACCOUNT_TEST_CODE_MS", settings.lifetimes.code);
    settings.lifetimes.mail_session =
        env_ms("CORVELLA_ACCOUNT_TEST_MAIL_SESSION_MS", settings.lifetimes.mail_session);
    if (auto origins = env("CORVELLA_ACCOUNT_ALLOWED_ORIGINS"); !origins.empty()) {
        settings.allowed_origins.clear();
        std::stringstream in(origins);
        for (std::string o; std::getline(in, o, ',');)
            if (!normal(o).empty())
                settings.allowed_origins.push_back(normal(o));
    }
    settings.trust_forwarded_for = env("CORVELLA_ACCOUNT_TRUST_FORWARDED_FOR") == "1";

    Mailer mailer(mail);
    IdTokenVerifier verifier(std::move(issuers));
    AccountService service(*store, mailer, verifier, settings);

    httploop::LoopSettings loop;
    loop.bind_host = host;
    loop.port = port;
    loop.tls_cert_file = cert;
    loop.tls_key_file = key;
    service.configure(loop);
    httploop::Loop server(loop);
    service.install(server.raw());
    if (!server.bind())
        stop_with(server.bind_error().empty() ? "The address " + listen + " is taken."
                                              : server.bind_error());

    // Expired rows go now and then; nothing else runs between requests.
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
        for (int tick = 0; !done; ++tick) {
            if (tick % 600 == 0)
                if (auto r = store->purge_expired(now_ms()); !r)
                    std::fprintf(stderr, "account store: %s\n", r.error().message.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });

    running = &server;
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::fprintf(stderr, "account_service listening on %s://%s (schema %d, mail %s)\n",
                 cert.empty() ? "http" : "https", listen.c_str(), *migrated,
                 mail.relay.empty() ? "to the outbox" : "through the relay");
    std::fflush(stderr);
    server.serve();
    running = nullptr;
    done = true;
    sweeper.join();
    return 0;
}

int operator_command(const std::string& command, int argc, char** argv) {
    auto store = open_store();
    if (command == "migrate") {
        auto v = store->migrate();
        if (!v)
            stop_with(v.error().message);
        std::printf("The account database is at schema version %d.\n", *v);
        return 0;
    }
    if (argc < 3)
        stop_with("Usage: account_service " + command + " <email>");
    // Operators act on a migrated database only.
    auto v = store->schema_version();
    if (!v || *v != kSchemaVersion)
        stop_with("The account database is not at this program's schema; run account_service "
                  "migrate first.");
    const std::string email = normal(argv[2]);
    if (command == "revoke-devices") {
        auto n = store->revoke_devices(email, now_ms());
        if (!n)
            stop_with(n.error().kind == StoreError::Kind::NotFound ? "No account has the address " + email + "."
                                                                  : n.error().message);
        std::printf("Signed out %lld session(s) of %s.\n", static_cast<long long>(*n),
                    email.c_str());
        return 0;
    }
    auto t = store->delete_account(email, now_ms());
    if (!t)
        stop_with(t.error().kind == StoreError::Kind::NotFound ? "No account has the address " + email + "."
                                                              : t.error().message);
    std::printf("Deleted the account of %s (%s).\n", email.c_str(), t->account_id.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (sodium_init() < 0)
        stop_with("libsodium could not start.");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string command = argc > 1 ? argv[1] : "serve";
    if (command == "serve")
        return serve();
    if (command == "migrate" || command == "revoke-devices" || command == "delete-account")
        return operator_command(command, argc, argv);
    std::fprintf(stderr, "Usage: account_service [serve | migrate | revoke-devices <email> | "
                         "delete-account <email>]\n");
    return 2;
}
