#pragma once
// The update feed: which address to ask, what it answers, and whether its
// version is newer than ours.
#include "velun/core/context.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velun::updater {

// Semantic-version precedence: <0, 0 or >0. Build metadata is ignored.
int compare_versions(const SemVer& a, const SemVer& b);
// Accepts a leading "v", as release tags often carry one.
std::optional<SemVer> parse_version(std::string_view text);

// The feed and the download must use https; plain http is allowed only to this
// machine (127.0.0.1, localhost, [::1]), where nothing on the way can change them.
std::expected<void, std::string> check_update_url(std::string_view url);

// "{{target}}", "{{arch}}" and "{{current_version}}" filled in.
std::string expand_endpoint(std::string endpoint, std::string_view target, std::string_view arch,
                            std::string_view current_version);

// "x86_64", "aarch64", "armv7", "i686"... from the running kernel.
std::string machine_arch();

struct Release {
    std::string version;
    std::optional<std::string> date; // as the feed wrote it
    std::optional<std::string> notes;
    std::string url;
    std::string signature; // base64 of the minisign signature document
};

// The version a release's signature vouches for: the "version:" field of its
// trusted comment (fields apart by blanks or tabs). The feed itself is not signed,
// so only this tells an old signed archive from the version the feed names.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Reads a feed document for one platform key ("linux-x86_64"). The answer is
// nothing when the feed offers no version newer than `current`.
std::expected<std::optional<Release>, std::string>
read_feed(const nlohmann::json& feed, const SemVer& current, std::string_view platform);

} // namespace velun::updater
