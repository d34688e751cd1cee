#pragma once
// Access rules for "plugin:<group>|<command>" calls: which keys a window's local
// pages may call, and the scopes (URLs, paths, programs) each call gets.
#include "invoke.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velun {

struct CommandGrant {
    bool local_only = true;
    std::string window_pattern = "main"; // glob over the window label
    std::optional<int> scope_id;
};

struct ScopeRule {
    std::vector<nlohmann::json> allow, deny;
};

struct AccessTable {
    std::map<std::string, std::vector<CommandGrant>, std::less<>> permitted; // key: "plugin:g|c"
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
    std::map<int, ScopeRule> command_scopes;
    std::map<std::string, ScopeRule, std::less<>> group_scopes;
};

// True for the app's own pages (our scheme's origin).
bool is_local_origin(std::string_view page_url);

// The check: the matching grants' scopes plus the group's, or
// "Command <key> not allowed by ACL", the key as called ("plugin:<group>|<command>").
std::expected<CallScopes, std::string> check_access(const AccessTable& table, std::string_view name,
                                                    std::string_view window_label, bool local_origin);

// '*' matches any run of characters, '?' one; nothing else is special.
bool glob_match(std::string_view pattern, std::string_view text);

struct ParsedUrl {
    std::string scheme; // lower case
    std::string userinfo;
    std::string host; // lower case, brackets kept for IPv6
    std::optional<int> port;
    std::string rest; // path, query and fragment
    bool has_authority = false;
};
// A strict parse: only what a browser would take as the same address.
std::optional<ParsedUrl> parse_url(std::string_view url);

// A URL pattern such as "https://*", "http://127.0.0.1:*" or "mailto:*" matched
// against the parsed URL, so "http://127.0.0.1:8009@evil.test/" is not loopback.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// True when some allow entry's "url" matches and no deny entry's does.
bool url_allowed(const CallScopes& scopes, std::string_view url);

// Lexical normalisation of an absolute path: "." and ".." resolved, repeated
// slashes folded. Relative paths and paths with NUL give nothing.
std::optional<std::string> normalize_path(std::string_view path);

// "**" matches across folders, "*" within one; matched on the normalised path.
bool path_glob_matches(std::string_view pattern, std::string_view path);

} // namespace velun
