#pragma once
// Lexical path functions on '/'-separated text, as the page's path module
// offers them. Nothing here touches the file system.
#include <string>
#include <string_view>
#include <vector>

namespace velun::path {

// "." and ".." folded, repeated slashes collapsed, a trailing slash kept;
// "" gives ".". A relative path keeps the ".." it cannot fold.
std::string normalize(std::string_view path);
// The non-empty parts joined with '/' and normalised; nothing gives ".".
std::string join(const std::vector<std::string>& parts);
// From the right, parts are prefixed until one is absolute, then `cwd`;
// normalised, with no trailing slash.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
// The path without its last part: "/a/b/" -> "/a", "a" -> ".", "/" -> "/".
std::string dirname(std::string_view path);
// The last part; `ext` is removed from its end when it is a proper suffix.
std::string basename(std::string_view path, std::string_view ext = {});
// From the last '.' of the last part (".gz" of "a.tar.gz"); "" when the part
// has no dot or only leading dots (".bashrc").
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

} // namespace velun::path
