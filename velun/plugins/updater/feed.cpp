/*
 * Works out whether an update feed offers something newer, and holds the helpers around that
 * question. read_feed has three outcomes: an error text for an unusable feed, an empty optional
 * when there is nothing newer, or a Release with the platform's address and signature. It relies
 * on parse_version and compare_versions, which order versions by the semantic version rules.
 * check_update_url, expand_endpoint, machine_arch and signed_version are separate steps that
 * read_feed does not call.
 */
#include "feed.hpp"

#include "velun/curl/curl_library.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

namespace velun::updater {

namespace {

// An empty text is not a number, so an empty identifier is compared as text.
bool all_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Returns views into the given text, which must outlive them. There is at least one part, even for
// an empty text, and "a..b" gives an empty part in the middle.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    while (true) {
        auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        s.remove_prefix(dot + 1);
    }
}

// Compares dot-separated identifiers from the left, and the first difference decides: "beta.2" is
// below "beta.11" because 2 and 11 compare as numbers, where plain text order would put "11"
// first.
int compare_pre(std::string_view a, std::string_view b) {
    // A release ranks above any of its pre-releases.
    if (a.empty() || b.empty())
        return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    auto pa = split_dots(a), pb = split_dots(b);
    for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
        bool na = all_digits(pa[i]), nb = all_digits(pb[i]);
        // The cut at the first digit other than 0 is limited to the last character, so "007"
        // becomes "7" and "000" becomes "0" and not an empty text.
        if (na && nb) {
            // Compared as numbers of any length: the shorter one (without zeros in front) is
            // smaller.
            auto x = pa[i].substr(std::min(pa[i].find_first_not_of('0'), pa[i].size() - 1));
            auto y = pb[i].substr(std::min(pb[i].find_first_not_of('0'), pb[i].size() - 1));
            if (x.size() != y.size())
                return x.size() < y.size() ? -1 : 1;
            if (int c = x.compare(y))
                return c < 0 ? -1 : 1;
        } else if (na != nb) {
            // A numeric identifier ranks below a textual one, so "1" comes before "alpha".
            return na ? -1 : 1;
        } else if (int c = pa[i].compare(pb[i])) {
            return c < 0 ? -1 : 1;
        }
    }
    // All shared identifiers are equal here, so the longer list ranks higher: "alpha" is below
    // "alpha.1".
    if (pa.size() == pb.size())
        return 0;
    return pa.size() < pb.size() ? -1 : 1;
}

std::optional<std::string> url_part(const curl::Library& lib, CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (lib.url_get(url, part, &raw, 0) != CURLUE_OK)
        return std::nullopt;
    // libcurl allocated the text, so its own free function has to release it, also if the copy
    // below throws.
    std::unique_ptr<char, decltype(lib.free)> owned(raw, lib.free);
    return std::string(raw);
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A missing key and a value of another type give the same empty result, so callers treat both as
// absent.
std::optional<std::string> text_field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace

// The pre-release is compared just when all three numbers are equal. Build data plays no part, so
// two builds of one version count as equal.
int compare_versions(const SemVer& a, const SemVer& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
        if (x != y)
            return x < y ? -1 : 1;
    return compare_pre(a.pre, b.pre);
}

std::optional<SemVer> parse_version(std::string_view text) {
    // One leading "v" is dropped, so "v1.2.3" and "1.2.3" read as the same version.
    if (text.starts_with('v'))
        text.remove_prefix(1);
    auto v = SemVer::parse(text);
    // The shared parser lets an empty pre-release through ("1.2.3-"); a build's own "-"
    // ("1.2.3+build-7") is no pre-release.
    if (v && text.substr(0, text.find('+')).find('-') != std::string_view::npos && v->pre.empty())
        return std::nullopt;
    return v;
}

// Uses libcurl's own URL parser, the library that also does the fetching, so that both agree on
// which part of the text is the host.
std::expected<void, std::string> check_update_url(std::string_view text) {
    std::string quoted = nlohmann::json(text).dump();
    auto opened = curl::library();
    if (!opened)
        return std::unexpected("the update address " + quoted +
                               " cannot be checked: " + opened.error());
    const curl::Library& lib = **opened;
    std::unique_ptr<CURLU, decltype(lib.url_cleanup)> url(lib.url(), lib.url_cleanup);
    std::string owned(text);
    // c_str would end at an embedded NUL, and just the text before it would be checked.
    if (!url || owned.find('\0') != std::string::npos ||
        lib.url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK)
        return std::unexpected("the update address " + quoted + " is not a valid URL");
    auto scheme = url_part(lib, url.get(), CURLUPART_SCHEME);
    auto host = url_part(lib, url.get(), CURLUPART_HOST);
    if (scheme && *scheme == "https" && host && !host->empty())
        return {};
    if (scheme && *scheme == "http" && host) {
        auto h = lower(*host);
        // Compared as whole names, so a longer host that merely begins with "localhost" does not
        // match. libcurl returns an IPv6 host with its brackets.
        if (h == "127.0.0.1" || h == "localhost" || h == "[::1]")
            return {};
    }
    return std::unexpected("the update address " + quoted +
                           " is not allowed: updates are fetched over https only");
}

std::string expand_endpoint(std::string endpoint, std::string_view target, std::string_view arch,
                            std::string_view current_version) {
    for (auto [key, value] : {std::pair{std::string_view("{{target}}"), target},
                              {std::string_view("{{arch}}"), arch},
                              {std::string_view("{{current_version}}"), current_version}}) {
        // The search goes on behind the inserted value, so a value that contains its own
        // placeholder does not loop forever. With "linux" and "x86_64", "{{target}}/{{arch}}"
        // becomes "linux/x86_64".
        for (auto at = endpoint.find(key); at != std::string::npos;
             at = endpoint.find(key, at + value.size()))
            endpoint.replace(at, key.size(), value);
    }
    return endpoint;
}

// Brings different names for one architecture to a single spelling: "armv7l" becomes "armv7" and
// "arm64" becomes "aarch64". Names without a rule pass unchanged.
std::string machine_arch() {
    utsname info{};
    if (::uname(&info) != 0)
        return "x86_64";
    std::string m = info.machine;
    if (m.starts_with("armv7"))
        return "armv7";
    if (m == "amd64")
        return "x86_64";
    if (m == "arm64")
        return "aarch64";
    return m;
}

// Looks for the first token, split at spaces and tabs, that begins with "version:". "file:a
// version:1.2.3" gives "1.2.3", while "minversion:2" does not match. A bare "version:" gives an
// empty text, which differs from no result.
std::optional<std::string> signed_version(std::string_view comment) {
    constexpr std::string_view field = "version:";
    while (!comment.empty()) {
        auto start = comment.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        comment.remove_prefix(start);
        auto token = comment.substr(0, comment.find_first_of(" \t"));
        if (token.starts_with(field))
            return std::string(token.substr(field.size()));
        comment.remove_prefix(token.size());
    }
    return std::nullopt;
}

std::expected<std::optional<Release>, std::string>
read_feed(const nlohmann::json& feed, const SemVer& current, std::string_view platform) {
    if (!feed.is_object())
        return std::unexpected(std::string("the update feed is not a JSON object"));
    auto version_text = text_field(feed, "version");
    if (!version_text)
        return std::unexpected(std::string("the update feed has no \"version\" text"));
    auto version = parse_version(*version_text);
    if (!version)
        return std::unexpected("the update feed's version " + nlohmann::json(*version_text).dump() +
                               " is not a semantic version");
    // Equal and older versions both end here, before the platform is looked up, so a feed with
    // nothing newer is no error even if it lacks this platform. With 2.0.0 installed, "2.0.0-rc.1"
    // also counts as older.
    if (compare_versions(*version, current) <= 0)
        return std::nullopt;

    // A feed without "platforms" is its own entry, with the address and signature at the top
    // level. entry points into feed and copies nothing.
    const nlohmann::json* entry = &feed;
    if (auto platforms = feed.find("platforms"); platforms != feed.end()) {
        if (!platforms->is_object())
            return std::unexpected(std::string("the update feed's \"platforms\" is not an object"));
        auto it = platforms->find(std::string(platform));
        if (it == platforms->end() || !it->is_object())
            return std::unexpected("the update feed has no entry for " + std::string(platform));
        entry = &*it;
    }
    Release release;
    // Written from the parsed version and not copied from the feed, so a leading "v" is gone.
    release.version = version->to_string();
    auto url = text_field(*entry, "url");
    auto signature = text_field(*entry, "signature");
    if (!url || !signature)
        return std::unexpected("the update feed's entry for " + std::string(platform) +
                               " needs a \"url\" and a \"signature\" text");
    release.url = *url;
    release.signature = *signature;
    // Date and notes are read from the top level even when a platform entry was chosen, and may be
    // absent.
    release.date = text_field(feed, "pub_date");
    release.notes = text_field(feed, "notes");
    return release;
}

} // namespace velun::updater
