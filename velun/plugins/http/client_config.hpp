#pragma once
// The "clientConfig" argument of fetch, checked: a method token, header lines
// that cannot be split (no CR, LF or NUL), no header the client owns, a body
// only where a body may go.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velun::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientConfig {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;
    long connect_timeout_ms = 0; // 0: curl's default
    unsigned max_redirections = 20;
};

std::expected<ClientConfig, std::string> parse_client_config(const nlohmann::json& args);

// Case-insensitive ASCII comparison, as header names compare.
bool same_name(std::string_view a, std::string_view b);

} // namespace velun::http
