#pragma once
// How the updater gets bytes from the network. An interface, so the shell can
// later hand in one HTTP client shared by every plugin, and tests a fake.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velun::updater {

struct FetchRequest {
    std::string url;
    std::map<std::string, std::string> headers;
    std::size_t max_bytes = 1 << 20;
    // Whole request for small documents; zero means none (large downloads use
    // the stall limit instead).
    std::chrono::seconds timeout{30};
    std::chrono::seconds stall_timeout{60};
    // Called once before the first chunk with the announced size, if any.
    std::function<void(std::optional<std::uint64_t>)> on_start;
    std::function<void(std::size_t)> on_chunk;
};

struct FetchResponse {
    long status = 0;
    std::string body;
};

class Fetcher {
  public:
    virtual ~Fetcher() = default;
    // A failure of the transfer itself; any HTTP status is a response.
    virtual std::expected<FetchResponse, std::string> get(const FetchRequest& request) = 0;
};

// libcurl (GnuTLS): certificates verified, redirects followed to https only.
std::shared_ptr<Fetcher> make_curl_fetcher(std::string user_agent);

} // namespace velun::updater
