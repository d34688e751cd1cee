// The update feed as a server may answer it, and the signature it carries: a release is
// offered only when it is newer than ours, versions read back as written, and a signature
// document of any shape is checked, never trusted.
#include "fuzz.hpp"
#include "plugins/updater/updater_test_support.hpp"
#include "velun/plugins/updater/feed.hpp"
#include "velun/plugins/updater/minisign.hpp"

#include <nlohmann/json.hpp>

using namespace velun::updater;

namespace {

// A real key, so that a signature gets as far as its check; no input holds its secret half.
const std::string& key() {
    static const std::string document = updatertest::KeyPair().public_document();
    return document;
}

void check_version(std::string_view text) {
    auto v = parse_version(text);
    if (!v)
        return;
    auto again = parse_version(v->to_string());
    FUZZ_CHECK(again && compare_versions(*again, *v) == 0 && again->build == v->build);
    FUZZ_CHECK(compare_versions(*v, *v) == 0);
}

} // namespace

FUZZ_ENTRY {
    fuzz::Reader in{fuzz::bytes(data, size)};
    const std::string_view first = in.line();
    check_version(first);
    const auto current = *parse_version("0.1.3");
    if (auto other = parse_version(first))
        FUZZ_CHECK(compare_versions(*other, current) == -compare_versions(current, *other));
    const auto feed = nlohmann::json::parse(in.rest, nullptr, false);
    if (auto release = read_feed(feed, current, "linux-x86_64"); release && *release) {
        auto offered = parse_version((*release)->version);
        FUZZ_CHECK(offered && compare_versions(*offered, current) > 0);
        (void)check_update_url((*release)->url);
        FUZZ_CHECK(!verify(key(), (*release)->signature, "the archive"));
    }
    (void)parse_signature(first);
    FUZZ_CHECK(!verify(key(), first, in.rest));
    return 0;
}
