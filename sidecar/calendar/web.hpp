#pragma once
// The calendar servers' HTTP: one request at a time over libcurl, only to addresses the
// settings allow, never following a redirect by itself.
#include "sidecar/calendar/calendar.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar::calendar {

struct WebRequest {
    std::string method = "GET", url;
    std::vector<std::string> headers; // "Name: value"
    std::string body;
    bool has_body = false;
    std::string user, password; // HTTP Basic, when user is set
    std::string bearer;         // Authorization: Bearer, when set
};

struct WebReply {
    bool reached = false;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers; // names in lower case
    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// https, or plain http to loopback when the settings allow test servers.
bool url_allowed(const CalendarSettings& settings, const std::string& url);
WebReply web_send(const CalendarSettings& settings, const WebRequest& request);

// `ref` (absolute, or a path) read against `base`; nullopt when it is not a URL.
std::optional<std::string> resolve_url(const std::string& base, const std::string& ref);
// scheme://host[:port] of a URL; empty when it is not one.
std::string url_origin(const std::string& url);
// Percent-encoding of everything but the unreserved characters (RFC 3986).
std::string url_escape(std::string_view text);

} // namespace sidecar::calendar
