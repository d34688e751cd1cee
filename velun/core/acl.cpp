#include "acl.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velun {

bool is_local_origin(std::string_view page_url) {
    constexpr std::string_view origin = "velun://localhost";
    return page_url == origin || page_url.starts_with("velun://localhost/");
}

std::expected<CallScopes, std::string> check_access(const AccessTable& table, std::string_view name,
                                                    std::string_view window_label, bool local_origin) {
    auto refuse = [&] {
        return std::unexpected(command_not_allowed_text(name));
    };
    auto matching = [&](const std::vector<CommandGrant>& grants) {
        std::vector<const CommandGrant*> hits;
        for (const auto& g : grants)
            if ((local_origin || !g.local_only) && glob_match(g.window_pattern, window_label))
                hits.push_back(&g);
        return hits;
    };
    if (auto d = table.denied.find(name); d != table.denied.end() && !matching(d->second).empty())
        return refuse();
    auto it = table.permitted.find(name);
    if (it == table.permitted.end()) return refuse();
    auto hits = matching(it->second);
    if (hits.empty()) return refuse();

    CallScopes scopes;
    auto add = [&](const ScopeRule& rule) {
        scopes.allow.insert(scopes.allow.end(), rule.allow.begin(), rule.allow.end());
        scopes.deny.insert(scopes.deny.end(), rule.deny.begin(), rule.deny.end());
    };
    for (const auto* g : hits) {
        if (!g->scope_id) continue;
        if (auto s = table.command_scopes.find(*g->scope_id); s != table.command_scopes.end()) add(s->second);
    }
    std::string_view rest = name.starts_with("plugin:") ? name.substr(7) : name;
    std::string_view group = rest.substr(0, rest.find('|'));
    if (auto gs = table.group_scopes.find(group); gs != table.group_scopes.end()) add(gs->second);
    return scopes;
}

bool glob_match(std::string_view p, std::string_view t) {
    std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        // A '*' is always the wildcard, also where the text has a '*' of its own.
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++pi, ++ti;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

static std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<ParsedUrl> parse_url(std::string_view url) {
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt; // no spaces, controls or backslashes
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (unsigned char c : scheme)
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    ParsedUrl out;
    out.scheme = lower(scheme);
    std::string_view after = url.substr(colon + 1);
    if (!after.starts_with("//")) {
        if (out.scheme == "http" || out.scheme == "https") return std::nullopt;
        out.rest = std::string(after);
        return out;
    }
    out.has_authority = true;
    after.remove_prefix(2);
    auto end = after.find_first_of("/?#");
    std::string_view authority = after.substr(0, end);
    out.rest = end == std::string_view::npos ? "" : std::string(after.substr(end));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        out.userinfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view hostport = authority;
    std::string_view port;
    if (hostport.starts_with('[')) {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = lower(hostport.substr(0, close + 1));
        std::string_view tail = hostport.substr(close + 1);
        if (!tail.empty()) {
            if (tail[0] != ':') return std::nullopt;
            port = tail.substr(1);
        }
    } else {
        auto pc = hostport.rfind(':');
        if (pc != std::string_view::npos) {
            port = hostport.substr(pc + 1);
            hostport = hostport.substr(0, pc);
        }
        out.host = lower(hostport);
    }
    if (!port.empty()) {
        if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        int value = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
        out.port = value;
    }
    if ((out.scheme == "http" || out.scheme == "https") && out.host.empty()) return std::nullopt;
    return out;
}

static std::optional<int> default_port(const std::string& scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
    auto u = parse_url(url);
    if (!u) return false;
    auto colon = pattern.find(':');
    if (colon == std::string_view::npos) return false;
    if (lower(pattern.substr(0, colon)) != u->scheme) return false;
    std::string_view after = pattern.substr(colon + 1);
    if (!after.starts_with("//")) return !u->has_authority && glob_match(after, u->rest);
    if (!u->has_authority) return false;
    after.remove_prefix(2);
    auto end = after.find('/');
    std::string_view hostport = after.substr(0, end);
    std::string_view path = end == std::string_view::npos ? "" : after.substr(end);
    std::string_view host = hostport, port;
    if (auto pc = hostport.rfind(':'); pc != std::string_view::npos && !hostport.ends_with(']')) {
        host = hostport.substr(0, pc);
        port = hostport.substr(pc + 1);
    }
    // A named host must be the real host: credentials in front of it would hide another one.
    if (host != "*" && !u->userinfo.empty()) return false;
    if (!glob_match(lower(host), u->host)) return false;
    if (port.empty()) {
        if (host != "*" && u->port && u->port != default_port(u->scheme)) return false;
    } else if (port != "*") {
        int want = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), want);
        if (ec != std::errc()) return false;
        if (u->port.value_or(default_port(u->scheme).value_or(-1)) != want) return false;
    }
    if (path.empty()) return true;
    return glob_match(path, u->rest.empty() ? "/" : u->rest);
}

bool url_allowed(const CallScopes& scopes, std::string_view url) {
    auto hit = [&](const std::vector<nlohmann::json>& list) {
        return std::any_of(list.begin(), list.end(), [&](const nlohmann::json& v) {
            return v.is_object() && v.contains("url") && v["url"].is_string() &&
                   url_pattern_matches(v["url"].get<std::string>(), url);
        });
    };
    return hit(scopes.allow) && !hit(scopes.deny);
}

std::optional<std::string> normalize_path(std::string_view path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        auto j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(part);
        }
        i = j;
    }
    std::string out;
    for (auto p : parts) out += "/" + std::string(p);
    return out.empty() ? "/" : out;
}

static bool segments_match(const std::vector<std::string_view>& p, std::size_t pi,
                           const std::vector<std::string_view>& t, std::size_t ti) {
    if (pi == p.size()) return ti == t.size();
    if (p[pi] == "**") {
        for (std::size_t k = ti; k <= t.size(); ++k)
            if (segments_match(p, pi + 1, t, k)) return true;
        return false;
    }
    return ti < t.size() && glob_match(p[pi], t[ti]) && segments_match(p, pi + 1, t, ti + 1);
}

static std::vector<std::string_view> split_path(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

bool path_glob_matches(std::string_view pattern, std::string_view path) {
    auto norm = normalize_path(path);
    if (!norm) return false;
    if (pattern == "**") return true;
    if (!pattern.starts_with('/')) return false;
    return segments_match(split_path(pattern), 0, split_path(*norm), 0);
}

} // namespace velun
