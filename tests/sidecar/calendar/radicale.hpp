#pragma once
// A real CalDAV server for tests: Radicale on a free loopback port, a throw-away folder and
// plain htpasswd users; stopped by its process id.
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sidecar::testing {

class Radicale {
  public:
    static bool available();
    explicit Radicale(const std::map<std::string, std::string>& users);
    ~Radicale();
    Radicale(const Radicale&) = delete;
    Radicale& operator=(const Radicale&) = delete;
    bool running() const { return port_ > 0; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int port() const { return port_; }
    // MKCALENDAR of /<user>/<name>/ with a display name; the HTTP status.
    int make_calendar(const std::string& user, const std::string& password, const std::string& name,
                      const std::string& display_name);
    // The event files a calendar holds on disk.
    std::vector<std::filesystem::path> events(const std::string& user, const std::string& name) const;

  private:
    std::filesystem::path root_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace sidecar::testing
