// The access rules the page's plugin calls pass, with the app's own table: a URL the HTTP
// client may fetch is https or plain http to this machine, whatever tricks it is spelled with;
// paths normalise to one clean absolute form; the globs agree with a plain reference.
// The first line is a pattern (or a command name and a window label), the rest a URL or path.
#include "fuzz.hpp"
#include "package/access_table.hpp"
#include "velun/core/acl.hpp"

#include <algorithm>
#include <vector>

using namespace velun;

namespace {

// '*' any run, '?' one character: the textbook table, to hold glob_match against.
bool reference_glob(std::string_view p, std::string_view t) {
    std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(t.size() + 1, 0));
    m[p.size()][t.size()] = 1;
    for (std::size_t i = p.size(); i-- > 0;)
        for (std::size_t j = t.size() + 1; j-- > 0;)
            m[i][j] = p[i] == '*' ? m[i + 1][j] || (j < t.size() && m[i][j + 1])
                                  : j < t.size() && (p[i] == '?' || p[i] == t[j]) && m[i + 1][j + 1];
    return m[0][0];
}

const AccessTable& table() {
    static const AccessTable t = corvella::resolved_access_table();
    return t;
}

void check_url(std::string_view line, std::string_view url) {
    if (auto u = parse_url(url)) {
        FUZZ_CHECK(!u->port || (*u->port >= 0 && *u->port <= 65535));
        FUZZ_CHECK(std::ranges::none_of(u->scheme, [](unsigned char c) { return c >= 'A' && c <= 'Z'; }));
    }
    // What the HTTP client's grants allow (scope 1 is one of them).
    auto http = check_access(table(), "plugin:http|fetch", "main", true);
    FUZZ_CHECK(http.has_value());
    if (url_allowed(*http, url)) {
        auto u = parse_url(url);
        FUZZ_CHECK(u && u->has_authority);
        if (u->scheme != "https")
            FUZZ_CHECK(u->scheme == "http" && u->userinfo.empty() &&
                       (u->host == "127.0.0.1" || u->host == "localhost"));
    }
    if (auto scopes = check_access(table(), line, "main", true); !scopes)
        FUZZ_CHECK(scopes.error() == "Command " + std::string(line) + " not allowed by ACL");
}

void check_path(std::string_view pattern, std::string_view path) {
    auto norm = normalize_path(path);
    FUZZ_CHECK(path_glob_matches("**", path) == norm.has_value());
    if (!norm)
        return;
    FUZZ_CHECK(norm->starts_with('/') && normalize_path(*norm) == norm);
    FUZZ_CHECK(norm->size() == 1 || !norm->ends_with('/'));
    for (std::string_view bad : {"//", "/./", "/../"})
        FUZZ_CHECK(norm->find(bad) == std::string::npos);
    FUZZ_CHECK(!norm->ends_with("/.") && !norm->ends_with("/.."));
    // Every "**" may try every split of the rest: the table's patterns have one at most.
    std::size_t stars = 0;
    for (auto at = pattern.find("**"); at != std::string_view::npos; at = pattern.find("**", at + 2))
        ++stars;
    if (stars <= 2)
        FUZZ_CHECK(path_glob_matches(pattern, path) == path_glob_matches(pattern, *norm));
}

} // namespace

FUZZ_ENTRY {
    fuzz::Reader in{fuzz::bytes(data, size)};
    const std::string_view line = in.line();
    if (line.size() <= 64 && in.rest.size() <= 256)
        FUZZ_CHECK(glob_match(line, in.rest) == reference_glob(line, in.rest));
    check_url(line, in.rest);
    check_path(line, in.rest);
    return 0;
}
