/*
 * Sends one HTTP request to a calendar server through libcurl and gathers the whole reply in
 * memory; it also takes URLs apart and fills the settings from a lookup function. web_send first
 * asks url_allowed, which splits the address with parts_of, then hands the reply's body and header
 * map to on_body and on_header, which fill them while the transfer runs. A refused address and a
 * failed transfer look alike to the caller: reached stays false. Each call makes its own handle,
 * so only libcurl's global setup is shared.
 */
#include "sidecar/calendar/web.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace sidecar::calendar {
namespace {

constexpr std::size_t kLargestReply = 8u << 20; // a calendar home or one event; never more

bool loopback_host(std::string h) {
    // URLs write IPv6 hosts in brackets, so [::1] becomes ::1 before the comparison.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    std::ranges::transform(h, h.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return h == "127.0.0.1" || h == "::1" || h == "localhost";
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t len = size * count;
    // Returning fewer bytes than given makes libcurl abort the transfer with a write error, so a
    // reply over the limit ends as not reached rather than cut short.
    if (body->size() + len > kLargestReply)
        return 0;
    body->append(data, len);
    return len;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(user);
    const size_t len = size * count;
    std::string line(data, len);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::ranges::transform(name, name.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        auto b = value.find_first_not_of(" \t");
        // Takes off the line's CRLF too: "ETag: x" is stored under etag as x. A repeated name
        // keeps its last value.
        auto e = value.find_last_not_of(" \t\r\n");
        (*headers)[name] = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    } else if (line.rfind("HTTP/", 0) == 0) {
        headers->clear(); // a 100 Continue before the real answer
    }
    return len;
}

struct UrlParts {
    std::string scheme, host, port;
    bool ok = false;
};

UrlParts parts_of(const std::string& url) {
    UrlParts out;
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        // These start as null because curl_free accepts null, so the frees below hold whichever
        // part was absent.
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            out.scheme = scheme;
            out.host = host;
            out.ok = true;
            if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK)
                out.port = port;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

} // namespace

bool url_allowed(const CalendarSettings& s, const std::string& url) {
    auto p = parts_of(url);
    return p.ok && (p.scheme == "https" ||
                    (p.scheme == "http" && s.loopback_test_servers && loopback_host(p.host)));
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& ref) {
    CURLU* u = curl_url();
    std::optional<std::string> out;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK)
            out = full;
        curl_free(full);
    }
    curl_url_cleanup(u);
    return out;
}

std::string url_origin(const std::string& url) {
    auto p = parts_of(url);
    if (!p.ok)
        return {};
    std::string host = p.host;
    std::ranges::transform(host, host.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The port appears only when the URL writes one; a scheme's default port is not filled in.
    return p.scheme + "://" + host + (p.port.empty() ? "" : ":" + p.port);
}

std::string url_escape(std::string_view s) {
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    // Unsigned, so that bytes from 0x80 up give valid indexes into hex: 0xE9 becomes %E9, and /
    // (0x2F) becomes %2F.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return out;
}

WebReply web_send(const CalendarSettings& s, const WebRequest& r) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    WebReply out;
    if (!url_allowed(s, r.url))
        return out;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return out;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, s.loopback_test_servers ? "https,http" : "https");
    // A redirect comes back as an ordinary 3xx reply; following it here would skip the url_allowed
    // check on the new address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, s.timeout_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, s.timeout_ms);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Corvella");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // The custom method changes only the verb sent; without this libcurl would wait for a body
    // that a HEAD reply does not carry.
    if (r.method == "HEAD")
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_slist* headers = nullptr;
    for (const auto& h : r.headers)
        headers = curl_slist_append(headers, h.c_str());
    std::string auth;
    if (!r.bearer.empty()) {
        auth = "Authorization: Bearer " + r.bearer;
        headers = curl_slist_append(headers, auth.c_str());
    }
    // An empty value removes libcurl's own Expect header, so a larger body is sent without first
    // waiting for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (!r.user.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(c, CURLOPT_USERNAME, r.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, r.password.c_str());
    }
    if (r.has_body) {
        // libcurl keeps this pointer without copying, so r.body must stay unchanged until the
        // transfer ends. The explicit size lets the body hold NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    const CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    sodium_memzero(auth.data(), auth.size());
    if (rc != CURLE_OK) {
        // Drops what arrived before the failure, so a partial reply is not taken for a full one.
        out.body.clear();
        out.headers.clear();
        return out;
    }
    // Any HTTP answer counts, 404 and 500 included; the status tells them apart.
    out.reached = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
}

CalendarSettings calendar_settings_from(const std::function<std::string(const char*)>& env) {
    CalendarSettings s;
    auto set = [&](const char* name, std::string& field) {
        if (auto v = env(name); !v.empty())
            field = v;
    };
    set("CORVELLA_GOOGLE_CALENDAR_API_BASE", s.google_api_base);
    set("CORVELLA_GRAPH_API_BASE", s.graph_api_base);
    set("CORVELLA_CALDAV_BASE_ICLOUD", s.caldav_base_icloud);
    set("CORVELLA_CALDAV_BASE_APPLE_MAIL", s.caldav_base_apple);
    set("CORVELLA_CALENDAR_CA_FILE", s.ca_file);
    s.loopback_test_servers = env("CORVELLA_CALENDAR_LOOPBACK_TEST_SERVERS") == "1";
    // The length limit comes before stol, so the value is at most 999999 and cannot overflow; 99
    // or 5s leaves the default.
    if (auto t = env("CORVELLA_CALENDAR_TIMEOUT_MS");
        !t.empty() && t.size() < 7 && t.find_first_not_of("0123456789") == std::string::npos &&
        std::stol(t) >= 100)
        s.timeout_ms = std::stol(t);
    return s;
}

} // namespace sidecar::calendar
