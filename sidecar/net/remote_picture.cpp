/*
 * Fetches one picture over HTTP or HTTPS, following redirects by hand so that each new address
 * goes through the same steps. Each round parses the URL, checks the host against the address
 * rule, pins curl to the address that passed, and runs one transfer. A Transfer object is shared
 * with two curl callbacks: one collects the body up to a cap, the other checks the address again
 * when a socket is opened. They record why they stopped a transfer, and the loop turns that,
 * curl's result or the HTTP status into a refusal. One deadline spans the rounds.
 */
#include "sidecar/net/remote_picture.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

namespace sidecar::net {
namespace {

constexpr const char* kNotAllowed = "That picture's address is on a private or local network.";

PictureRefusal refusal(int status, std::string message) {
    return {status, std::move(message)};
}

// `host` is kept without the brackets of an IPv6 literal, the form inet_pton and getaddrinfo take;
// `url` is curl's own rendering of the parsed address.
struct Target {
    std::string url, host;
    long port = 0;
};

struct Url {
    CURLU* h = curl_url();
    ~Url() { curl_url_cleanup(h); }
    // Copies the part out and frees curl's string; nullopt means the URL has no such part or it
    // could not be read.
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* v = nullptr;
        if (curl_url_get(h, which, &v, flags) != CURLUE_OK || !v)
            return std::nullopt;
        std::string out(v);
        curl_free(v);
        return out;
    }
};

std::expected<Target, PictureRefusal> parse_target(const std::string& url) {
    Url u;
    if (url.size() > 8192 || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::unexpected(refusal(422, "That picture's address is not a web address."));
    const auto scheme = u.part(CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https"))
        return std::unexpected(refusal(422, "Only web pictures (http or https) are loaded."));
    if (u.part(CURLUPART_USER) || u.part(CURLUPART_PASSWORD))
        return std::unexpected(refusal(422, "A picture's address may not carry a user name."));
    auto host = u.part(CURLUPART_HOST);
    // The flag fills in the scheme's port when the URL names none, 443 for https, because the pin
    // made later needs a number.
    auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto whole = u.part(CURLUPART_URL);
    if (!host || host->empty() || !port || !whole)
        return std::unexpected(refusal(422, "That picture's address is not a web address."));
    // "[::1]" becomes "::1"; checked_address puts the brackets back for curl.
    if (host->front() == '[' && host->back() == ']')
        *host = host->substr(1, host->size() - 2);
    return Target{*whole, *host, std::stol(*port)};
}

// The address to connect to: the literal itself, or the first of the name's, all checked.
std::expected<std::string, PictureRefusal> checked_address(const std::string& host,
                                                           const AddressRule& rule) {
    sockaddr_in in4{};
    sockaddr_in6 in6{};
    // Literals are tried first, so they are judged without a name lookup. The family is set by
    // hand because inet_pton fills only the address, and allowed() chooses its test by family.
    if (inet_pton(AF_INET, host.c_str(), &in4.sin_addr) == 1) {
        in4.sin_family = AF_INET;
        if (!allowed(reinterpret_cast<const sockaddr*>(&in4), rule))
            return std::unexpected(refusal(403, kNotAllowed));
        return host;
    }
    if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        if (!allowed(reinterpret_cast<const sockaddr*>(&in6), rule))
            return std::unexpected(refusal(403, kNotAllowed));
        return "[" + host + "]";
    }
    auto found = resolve_allowed(host, rule);
    if (!found && found.error() == ResolveError::NotAllowed)
        return std::unexpected(refusal(403, kNotAllowed));
    if (!found)
        return std::unexpected(refusal(502, "That picture's server could not be found."));
    // The list is not empty here: resolve_allowed reports an empty result as NotFound.
    const Resolved& first = found->front();
    return first.family == AF_INET6 ? "[" + first.text + "]" : first.text;
}

// State of one round, handed to both curl callbacks by pointer. It must outlive the curl handle,
// and a fresh one per round keeps a redirect's body out of the picture.
struct Transfer {
    std::string body;
    std::size_t cap = 0;
    bool too_large = false;
    const AddressRule* rule = nullptr;
    bool refused_socket = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (t->body.size() + len > t->cap) {
        // Returning less than was offered makes curl abort with a write error, so the flag is what
        // tells this case from other failures. The chunk that would pass the cap is not stored.
        t->too_large = true;
        return 0;
    }
    t->body.append(data, len);
    return len;
}

// The last word on where the connection goes: whatever curl was told, a socket to an address
// the rule refuses is never opened.
curl_socket_t open_checked(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || !allowed(&address->addr, *t->rule)) {
        t->refused_socket = true;
        return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype, address->protocol);
}

// "image/png" from "Image/PNG; charset=x"; empty when it is no picture type.
std::string picture_type(const char* header) {
    std::string t = header ? header : "";
    t = t.substr(0, t.find(';'));
    std::erase_if(t, [](char c) { return c == ' ' || c == '\t'; });
    std::ranges::transform(t, t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::string token = "abcdefghijklmnopqrstuvwxyz0123456789!#$&^_.+-";
    // "image/" is 6 characters, so a subtype of at least one is required. The character list
    // leaves out quotes, commas and control characters, which keeps the accepted value to a single
    // plain type.
    const bool ok = t.starts_with("image/") && t.size() > 6 && t.size() <= 127 &&
                    std::ranges::all_of(t.substr(6), [](char c) { return token.find(c) != std::string::npos; });
    return ok ? t : std::string();
}

} // namespace

std::expected<RemotePicture, PictureRefusal> fetch_remote_picture(const std::string& url,
                                                                  const RemotePictureRules& rules) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(rules.timeout_ms);
    std::string next = url;
    for (int hop = 0;; ++hop) {
        auto target = parse_target(next);
        if (!target)
            return std::unexpected(target.error());
        auto address = checked_address(target->host, rules.addresses);
        if (!address)
            return std::unexpected(address.error());
        // Measured after the name lookup, so that time counts too. The check for zero matters
        // because curl takes a timeout of 0 as no limit.
        const long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 deadline - std::chrono::steady_clock::now())
                                                 .count());
        if (left <= 0)
            return std::unexpected(refusal(504, "That picture's server did not answer in time."));

        Transfer t;
        t.cap = rules.max_bytes;
        t.rule = &rules.addresses;
        CURL* curl = curl_easy_init();
        if (!curl)
            return std::unexpected(refusal(502, "That picture could not be loaded."));
        // A name is pinned to the address checked above; a literal address needs no pin.
        const bool literal = *address == target->host || *address == "[" + target->host + "]";
        // Written as host:port:address, for example "example.org:443:[2001:db8::1]". The URL keeps
        // the name, so the Host header and the certificate check still use it while the connection
        // goes to the pinned address.
        const std::string pin = target->host + ":" + std::to_string(target->port) + ":" + *address;
        curl_slist* resolve = literal ? nullptr : curl_slist_append(nullptr, pin.c_str());
        curl_slist* headers = curl_slist_append(nullptr, "Accept: image/*");
        curl_easy_setopt(curl, CURLOPT_URL, target->url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L); // each hop is checked here
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_checked);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
        curl_easy_setopt(curl, CURLOPT_PROXY, ""); // never a proxy from the environment
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Corvella");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L); // we run on server threads
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, left);
        // Stops early when the server announces too large a size; on_body catches a body that
        // grows past the cap unannounced.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(rules.max_bytes));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        char* type = nullptr;
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        // Both strings belong to the curl handle, so they are copied before the cleanup. The two
        // lists are freed only after the transfer that uses them.
        const std::string kind = picture_type(type);
        const std::string moved = location ? location : "";
        curl_easy_cleanup(curl);
        curl_slist_free_all(resolve);
        curl_slist_free_all(headers);

        // The callbacks' flags are read before `rc`, since curl reports their aborts only as
        // general connect or write errors.
        if (t.refused_socket)
            return std::unexpected(refusal(403, kNotAllowed));
        if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            return std::unexpected(refusal(502, "That picture is larger than " +
                                                    std::to_string(rules.max_bytes >> 20) + " MB."));
        if (rc == CURLE_OPERATION_TIMEDOUT)
            return std::unexpected(refusal(504, "That picture's server did not answer in time."));
        if (rc != CURLE_OK)
            return std::unexpected(refusal(502, "That picture could not be loaded."));
        if (status >= 300 && status < 400 && !moved.empty()) {
            // With max_redirects at 3, rounds 0 to 2 may move on and a redirect in round 3 is
            // refused, so at most four requests are made. A 3xx without a target falls through to
            // the status check.
            if (hop >= rules.max_redirects)
                return std::unexpected(refusal(502, "That picture's address sends it on too many times."));
            next = moved;
            continue;
        }
        if (status != 200)
            return std::unexpected(refusal(502, "That picture's server answered without the picture."));
        if (kind.empty())
            return std::unexpected(refusal(502, "That address did not answer with a picture."));
        return RemotePicture{std::move(t.body), kind};
    }
}

} // namespace sidecar::net
