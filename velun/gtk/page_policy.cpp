/*
 * Builds the content-security policy text for a page and decides, from plain strings and flags,
 * where a navigation may go and whether capture is granted. page_policy splits the base at
 * semicolons, adds the hashes to the first script-src and style-src, and joins the pieces again.
 * navigation_verdict and user_media_allowed share own_uri for the origin test, and a request for a
 * new window is passed on to new_window_verdict. No state is kept between calls.
 */
#include "page_policy.hpp"

#include <cctype>
#include <vector>

namespace velun {

namespace {

std::string_view trim(std::string_view s) {
    // The cast matters: std::isspace is undefined for a negative char, which a byte above 127 can
    // be.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void append(std::string& directive, std::span<const std::string_view> hashes) {
    for (auto h : hashes) {
        directive += ' ';
        directive += h;
    }
}

// `uri` is `origin` itself or a page under it, never a longer host that begins alike.
bool own_uri(std::string_view origin, std::string_view uri) {
    return uri.size() >= origin.size() && uri.substr(0, origin.size()) == origin &&
           (uri.size() == origin.size() || uri[origin.size()] == '/' ||
            uri[origin.size()] == '?' || uri[origin.size()] == '#');
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    // Only `s` is lowered, so `prefix` must be given in lower case.
    return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

} // namespace

std::string page_policy(std::string_view base, std::span<const std::string_view> script_hashes,
                        std::span<const std::string_view> style_hashes) {
    if (trim(base).empty())
        return {};
    std::vector<std::string> directives;
    bool script_seen = false, style_seen = false;
    // A base ending in a semicolon brings `at` to base.size() and yields one empty piece, skipped
    // below; after the last piece `at` is one past that and the loop ends.
    for (std::size_t at = 0; at <= base.size();) {
        std::size_t semi = base.find(';', at);
        if (semi == std::string_view::npos)
            semi = base.size();
        std::string_view d = trim(base.substr(at, semi - at));
        at = semi + 1;
        if (d.empty())
            continue;
        std::string name = lower(d.substr(0, d.find_first_of(" \t")));
        std::string text(d);
        // Only the first directive of a name is extended, because browsers ignore later
        // duplicates. The lowered name serves the comparison alone; `text` keeps its spelling.
        if (name == "script-src" && !script_seen) {
            script_seen = true;
            append(text, script_hashes);
        } else if (name == "style-src" && !style_seen) {
            style_seen = true;
            append(text, style_hashes);
        }
        directives.push_back(std::move(text));
    }
    if (!script_seen && !script_hashes.empty()) {
        std::string text = "script-src 'self'";
        append(text, script_hashes);
        directives.push_back(std::move(text));
    }
    if (!style_seen && !style_hashes.empty()) {
        std::string text = "style-src 'self'";
        append(text, style_hashes);
        directives.push_back(std::move(text));
    }
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty())
            out += "; ";
        out += d;
    }
    return out;
}

NavigationVerdict navigation_verdict(std::string_view origin, const NavigationRequest& request) {
    std::string_view uri = request.uri;
    bool own = own_uri(origin, uri);
    // Tested before the origin, so even a page of our own never gets Allow for a second window.
    if (request.new_window)
        return request.user_gesture ? new_window_verdict(uri) : NavigationVerdict::Refuse;
    if (own)
        return NavigationVerdict::Allow;
    // A frame's inline document (its srcdoc) takes our origin and our policy; only a
    // frame can load it, never the view's own page.
    if (uri == "about:srcdoc")
        return NavigationVerdict::Allow;
    // Only what the user chose goes out, and only to the browser or the mail program:
    // a page that sends itself elsewhere is simply stopped.
    bool outside = starts_with_nocase(uri, "https://") || starts_with_nocase(uri, "http://") ||
                   starts_with_nocase(uri, "mailto:");
    if (outside && request.user_gesture)
        return NavigationVerdict::OpenOutside;
    return NavigationVerdict::Refuse;
}

NavigationVerdict new_window_verdict(std::string_view uri) {
    std::size_t rest = starts_with_nocase(uri, "https://")  ? 8
                       : starts_with_nocase(uri, "http://") ? 7
                                                            : 0;
    return rest && uri.size() > rest ? NavigationVerdict::OpenOutside : NavigationVerdict::Refuse;
}

bool user_media_allowed(std::string_view origin, const MediaRequest& request) {
    return request.audio && !request.video && !request.display && own_uri(origin, request.page_uri);
}

} // namespace velun
