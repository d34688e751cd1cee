// sidecar_api: the local mail service the shell starts beside itself.
#include "sidecar/auth/app_key.hpp"
#include "sidecar/auth/identity_key.hpp"
#include "sidecar/auth/oauth.hpp"
#include "sidecar/engine_factory.hpp"
#include "sidecar/routes/app.hpp"
#include "privacy/private_tree.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <expected>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <map>
#include <sodium.h>
#include <thread>
#include <unistd.h>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::filesystem::path data_dir() {
    if (auto d = env("CORVELLA_DATA_DIR"); !d.empty()) return d;
    // Started by hand: the same place the shell would give it.
    std::filesystem::path base = env("XDG_DATA_HOME");
    if (base.empty() && !env("HOME").empty()) base = std::filesystem::path(env("HOME")) / ".local" / "share";
    if (base.empty()) return {};
    return base / "com.corvella.desktop" / "sidecar-runtime";
}

// KEY=VALUE lines; blank lines and # comments skipped; quotes around a value dropped.
std::map<std::string, std::string> read_env_file(const std::filesystem::path& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#') continue;
        auto eq = line.find('=', b);
        if (eq == std::string::npos) continue;
        std::string key = line.substr(b, eq - b), value = line.substr(eq + 1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        if (key.rfind("export ", 0) == 0) key = key.substr(7);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        out[key] = value;
    }
    return out;
}

// True when something accepts connections on the loopback port.
bool port_answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return open;
}

// The shell hands the app's secret over as the first line of our standard input; a back end
// started by hand for tests reads it from the private file its set-up names instead.
std::expected<sidecar::auth::AppSecret, std::string> app_secret() {
    if (auto file = env("CORVELLA_APP_KEY_FILE"); !file.empty())
        return sidecar::auth::read_app_secret_file(file);
    std::string line;
    if (!std::getline(std::cin, line))
        return std::unexpected(std::string("No app key arrived on standard input. Start Corvella, which starts this service."));
    auto secret = sidecar::auth::parse_app_secret(line);
    std::fill(line.begin(), line.end(), '\0');
    return secret;
}

} // namespace

int main() {
    // What it writes (accounts, mail headers, keys) is for its user alone.
    corvella::privacy::keep_new_files_private();
    // Signals are taken by sigwait below, so every thread must block them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto dir = data_dir();
    if (dir.empty()) {
        std::cerr << "ERROR:    No data folder: set CORVELLA_DATA_DIR to a writable folder." << std::endl;
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    corvella::privacy::make_tree_private(dir); // what an earlier version left readable by others
    if (!std::filesystem::is_directory(dir)) {
        std::cerr << "ERROR:    The data folder could not be created. Check CORVELLA_DATA_DIR." << std::endl;
        return 2;
    }

    sidecar::routes::AppSettings settings;
    settings.data_dir = dir;
    settings.store_keyring = sidecar::store::keyring_for(dir);
    if (auto e = env("CORVELLA_ENV"); !e.empty()) settings.runtime_env = e;
    std::map<std::string, std::string> values; // of the bundled env file, when there is one
    if (auto f = env("CORVELLA_ENV_FILE"); !f.empty() && std::filesystem::is_regular_file(f)) {
        values = read_env_file(f);
        settings.env_sources.push_back(f);
        if (auto it = values.find("ADMIN_BACKEND_URL"); it != values.end() && !it->second.empty())
            settings.admin_backend_url = it->second;
        if (auto it = values.find("CORVELLA_ADMIN_BACKEND_URL"); it != values.end() && !it->second.empty())
            settings.admin_backend_url = it->second;
        if (auto it = values.find("CORVELLA_ENV"); it != values.end() && !it->second.empty() && env("CORVELLA_ENV").empty())
            settings.runtime_env = it->second;
    }

    // Tests point the ISP database at a loopback server and trust its CA; an empty base turns the
    // lookup off.
    if (const char* base = std::getenv("CORVELLA_AUTOCONFIG_BASE_URL"))
        settings.autoconfig_base_url = base;
    if (auto ca = env("CORVELLA_AUTOCONFIG_CA_FILE"); !ca.empty())
        settings.autoconfig_ca_file = ca;

    // Browser sign-in: client ids and every provider address, the build's defaults unless set.
    // The process environment first, then the bundled env file.
    settings.oauth = sidecar::auth::oauth_settings_from([&values](const char* name) {
        if (auto v = env(name); !v.empty()) return v;
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    });

    // The inboxes' calendars: every service address a setting, so tests reach loopback.
    settings.calendar = sidecar::calendar::calendar_settings_from([&values](const char* name) {
        if (auto v = env(name); !v.empty()) return v;
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    });

    // Test servers with certificates of their own on loopback; never a choice of a request.
    settings.allow_untrusted_loopback = env("CORVELLA_ALLOW_UNTRUSTED_LOOPBACK") == "1";
    // Test web servers on loopback that remote pictures may come from: exact addresses,
    // separated by commas; never a choice of a request.
    for (std::string rest = env("CORVELLA_REMOTE_PICTURES_ALSO_ALLOW"); !rest.empty();) {
        const auto comma = rest.find(',');
        if (auto one = rest.substr(0, comma); !one.empty())
            settings.remote_pictures.addresses.also_allowed.push_back(one);
        rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    }
    // AI help for attachments and pictures: on unless turned off; the analyses allowed per
    // minute; an OpenAI-compatible model service where one is configured (its key only from the
    // process environment, never from a bundled file).
    if (auto v = env("CORVELLA_AI_HELP"); v == "off" || v == "0" || v == "false" || v == "no")
        settings.analysis.enabled = false;
    if (auto n = env("CORVELLA_AI_MAX_PER_MINUTE"); !n.empty()) {
        if (n.size() < 6 && n.find_first_not_of("0123456789") == std::string::npos && std::stoi(n) > 0)
            settings.analysis.max_per_minute = std::stoi(n);
        else
            std::cerr << "WARNING:  CORVELLA_AI_MAX_PER_MINUTE must be a whole number from 1 to 99999; keeping "
                      << settings.analysis.max_per_minute << "." << std::endl;
    }
    auto configured = [&values](const char* name) {
        if (auto v = env(name); !v.empty()) return v;
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    };
    settings.analysis.model.base_url = configured("CORVELLA_AI_BASE_URL");
    settings.analysis.model.text_model = configured("CORVELLA_AI_TEXT_MODEL");
    settings.analysis.model.vision_model = configured("CORVELLA_AI_VISION_MODEL");
    settings.analysis.model.speech_model = configured("CORVELLA_AI_SPEECH_MODEL");
    settings.analysis.model.api_key = env("CORVELLA_AI_API_KEY");
    // Correspondents kept per account, a whole number from 1 to 1000000.
    if (auto n = env("CORVELLA_CONTACTS_MAX_PER_ACCOUNT"); !n.empty()) {
        if (n.size() < 8 && n.find_first_not_of("0123456789") == std::string::npos &&
            std::stoi(n) > 0 && std::stoi(n) <= 1000000)
            settings.contacts_max_per_account = static_cast<std::size_t>(std::stoi(n));
        else
            std::cerr << "WARNING:  CORVELLA_CONTACTS_MAX_PER_ACCOUNT must be a whole number "
                         "from 1 to 1000000; keeping "
                      << settings.contacts_max_per_account << "." << std::endl;
    }
    // How long a mail token lives unused, in minutes (the device cookie brings a new one).
    if (auto m = env("CORVELLA_TOKEN_IDLE_MINUTES");
        !m.empty() && m.size() < 7 && m.find_first_not_of("0123456789") == std::string::npos && std::stoi(m) > 0)
        settings.token_idle = std::chrono::minutes(std::stoi(m));

    auto secret = app_secret();
    if (!secret) {
        std::cerr << "ERROR:    " << secret.error() << std::endl;
        return 2;
    }
    sidecar::http::Settings http;
    http.app_key = sidecar::auth::page_app_key(*secret);
    sodium_memzero(secret->data(), secret->size());
    // Only tests move the port; the shell and the front end expect 8009.
    if (auto p = env("CORVELLA_SIDECAR_PORT"); !p.empty() && p.size() < 6 && p.find_first_not_of("0123456789") == std::string::npos)
        http.port = std::stoi(p);
    // Made before we listen, so the first challenge finds it; the shell reads the same file.
    if (auto key = sidecar::auth::load_or_create_identity_key(dir); !key) {
        std::cerr << "ERROR:    " << key.error() << std::endl;
        return 2;
    }
    auto app = sidecar::routes::App::create(http, settings, sidecar::make_engine_factory(dir));
    if (!app) {
        std::cerr << "ERROR:    " << app.error() << std::endl;
        return 2;
    }
    if (!(*app)->bind()) {
        std::cerr << "ERROR:    Port " << http.port
                  << " on 127.0.0.1 is already in use. Quit the other Corvella back end and try again." << std::endl;
        return 3;
    }
    std::atomic<bool> served{false};
    std::thread serving([&] {
        (*app)->serve();
        served = true;
    });
    std::cout << "INFO:     Corvella sidecar listening on http://127.0.0.1:" << (*app)->port() << std::endl;
    std::cout << "INFO:     Application startup complete." << std::endl;

    // Standard input: "sidecar shutdown" or its end stops us; it wakes the signal wait below.
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == "sidecar shutdown") break;
        }
        ::kill(::getpid(), SIGTERM);
    }).detach();

    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::cout << "INFO:     Shutting down" << std::endl;
    // A stop that comes before the listening loop has begun is lost. A stop that is taken closes
    // the listening socket at once, so ask again only while the port still answers.
    (*app)->stop();
    while (!served && port_answers((*app)->port())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!served && port_answers((*app)->port())) (*app)->stop();
    }
    serving.join();
    (*app)->checkpoint();
    std::cout << "INFO:     Application shutdown complete." << std::endl;
    std::fflush(stdout);
    std::_Exit(0); // the standard-input reader may still be blocked in read()
}
