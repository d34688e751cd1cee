#include "sidecar/auth/account_service.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

namespace sidecar::auth {
namespace {

constexpr std::size_t kMaxReply = 256 * 1024; // a session reply is a few KiB

bool loopback(std::string h) {
    if (h.size() > 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    std::ranges::transform(h, h.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return h == "127.0.0.1" || h == "::1" || h == "localhost";
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t len = size * count;
    if (body->size() + len > kMaxReply)
        return 0;
    body->append(data, len);
    return len;
}

struct UrlParts {
    std::string scheme, host;
    bool has_user = false, has_query = false;
};

std::optional<UrlParts> parts_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    UrlParts out;
    auto get = [&](CURLUPart part, std::string& into) {
        char* v = nullptr;
        const bool ok = curl_url_get(u.get(), part, &v, 0) == CURLUE_OK && v;
        if (ok)
            into = v;
        curl_free(v);
        return ok;
    };
    if (!get(CURLUPART_SCHEME, out.scheme) || !get(CURLUPART_HOST, out.host))
        return std::nullopt;
    std::string ignored;
    out.has_user = get(CURLUPART_USER, ignored);
    out.has_query = get(CURLUPART_QUERY, ignored) || get(CURLUPART_FRAGMENT, ignored);
    return out;
}

} // namespace

std::expected<std::string, std::string> account_api_base(const std::string& configured) {
    auto b = configured.find_first_not_of(" \t\r\n");
    std::string base =
        b == std::string::npos ? std::string()
                               : configured.substr(b, configured.find_last_not_of(" \t\r\n") - b + 1);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const std::string named = "CORVELLA_ACCOUNT_API_BASE";
    auto parts = base.empty() ? std::nullopt : parts_of(base);
    if (!parts || parts->has_user || parts->has_query)
        return std::unexpected(named + " must be an https address such as " +
                               default_account_api_base + ".");
    if (parts->scheme == "https" || (parts->scheme == "http" && loopback(parts->host)))
        return base;
    return std::unexpected(named +
                           " may use plain http only for a service on this computer (127.0.0.1, "
                           "::1 or localhost); use https for any other.");
}

AccountServiceReply AccountService::post(const std::string& path, const std::string& json_body,
                                         const std::string& bearer) const {
    return call(true, path, json_body, bearer);
}

AccountServiceReply AccountService::get(const std::string& path, const std::string& bearer) const {
    return call(false, path, {}, bearer);
}

AccountServiceReply AccountService::call(bool post, const std::string& path,
                                         const std::string& json_body,
                                         const std::string& bearer) const {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    AccountServiceReply out;
    if (base_.empty())
        return out;
    const std::string url = base_ + path;
    auto parts = parts_of(url);
    if (!parts)
        return out;
    const bool plain = parts->scheme == "http";
    if (plain && !loopback(parts->host))
        return out; // account_api_base never gives such a base; checked again all the same
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return out;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L); // a bearer never follows a redirect
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // A service on this computer is never reached through a proxy.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Corvella");
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    if (post)
        headers = curl_slist_append(headers, "Content-Type: application/json");
    std::string auth;
    if (!bearer.empty()) {
        auth = "Authorization: Bearer " + bearer;
        headers = curl_slist_append(headers, auth.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(json_body.size()));
    }
    const CURLcode rc = curl_easy_perform(c);
    // The list's copy of the header goes with it; ours is wiped.
    curl_slist_free_all(headers);
    sodium_memzero(auth.data(), auth.size());
    if (rc != CURLE_OK) {
        sodium_memzero(out.body.data(), out.body.size());
        out.body.clear();
        return out;
    }
    out.reached = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
}

} // namespace sidecar::auth
