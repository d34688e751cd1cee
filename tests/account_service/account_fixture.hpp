#pragma once
// The account service as its users meet it: the real program on a free loopback port, a real
// msmtpd relay whose deliveries land in a spool folder, and a stand-in ID-token issuer.
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace account_testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One kind of storage the same test table runs on: a fresh, empty database per call, named as
// CORVELLA_ACCOUNT_DATABASE takes it. Storage engines add themselves to the list.
struct StoreBackend {
    std::string name;
    std::function<std::string(const fs::path& scratch)> fresh_database;
    // Whether this kind can be used here (a test skips otherwise).
    std::function<bool()> available = [] { return true; };
};
std::vector<StoreBackend> store_backends();

int free_port();

struct Reply {
    int status = 0;
    json body;
    std::string text;
    std::string detail() const {
        return body.is_object() && body.contains("detail") && body["detail"].is_string()
                   ? body["detail"].get<std::string>()
                   : std::string();
    }
};

// msmtpd on loopback; every message it takes becomes a file in spool().
class Relay {
  public:
    static bool available();
    explicit Relay(const fs::path& dir);
    ~Relay();
    int port() const { return port_; }
    // The code in the newest message to `to` (empty when none came).
    std::string latest_code(const std::string& to) const;
    int messages_to(const std::string& to) const;

  private:
    fs::path dir_;
    int port_ = 0;
};

// The program, started with the given environment on top of the test's own settings.
class Service {
  public:
    Service(const fs::path& dir, const std::string& database,
            std::map<std::string, std::string> extra = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    bool started() const { return started_; }
    int port() const { return port_; }
    Reply post(const std::string& path, const json& body, const std::string& token = {}) const;
    Reply get(const std::string& path, const std::string& token = {}) const;
    // The request log (stdout) and everything else it wrote (stderr).
    std::string log() const;
    void stop();

  private:
    fs::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool started_ = false;
    std::string name_;
};

// The program run once as an operator command against a database; its exit code and output.
struct Ran {
    int code = -1;
    std::string output;
};
Ran run_command(const std::vector<std::string>& args, const std::string& database,
                std::map<std::string, std::string> extra = {});

// A loopback stand-in for a provider's OpenID issuer: its JWKS over HTTP and tokens signed with
// its RSA key (or another one, for a forged signature).
class Issuer {
  public:
    Issuer();
    ~Issuer();
    std::string issuer() const { return "https://issuer.test"; }
    std::string audience() const { return "corvella-client-id"; }
    // Writes the issuers file the service reads, for provider "gmail".
    fs::path write_issuers_file(const fs::path& dir) const;
    std::string token(const json& claims, bool forged = false) const;
    // Claims that pass every check, for `email`.
    json good_claims(const std::string& email) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace account_testing
