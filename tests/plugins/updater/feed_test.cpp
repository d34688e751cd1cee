/*
 * Checks the decisions an updater makes before it downloads anything: how versions compare, which
 * URLs are allowed, how an endpoint template is filled in, and what a feed offers. The version
 * rules come first because read_feed depends on them, offering an entry only if its version is
 * higher than the current one. read_feed has three outcomes, an error, no update or an update, and
 * the feed tests cover each of them.
 */
#include "velun/plugins/updater/feed.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velun::updater;

// A text that does not parse fails the test and gives a default SemVer, so the comparison around
// it can still run.
velun::SemVer v(const char* text) {
    auto parsed = parse_version(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(velun::SemVer{});
}

TEST(UpdateVersions, FollowSemanticVersionPrecedence) {
    // Each is lower than the next.
    const char* chain[] = {"0.1.2",      "0.1.3-alpha",  "0.1.3-alpha.1", "0.1.3-alpha.beta",
                           "0.1.3-beta", "0.1.3-beta.2", "0.1.3-beta.11", "0.1.3-rc.1",
                           "0.1.3",      "0.1.4",        "0.1.10",        "0.2.0",
                           "1.0.0",      "10.0.0"};
    // Stops one short of the end, giving 13 neighbouring pairs from 14 versions. The pairs
    // separate numeric from text order: beta.2 is below beta.11 and 0.1.4 below 0.1.10, though as
    // text both would be the other way round. A pre-release such as rc.1 is below its release.
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        EXPECT_LT(compare_versions(v(chain[i]), v(chain[i + 1])), 0)
            << chain[i] << " < " << chain[i + 1];
        // Swapping the arguments must flip the sign.
        EXPECT_GT(compare_versions(v(chain[i + 1]), v(chain[i])), 0)
            << chain[i + 1] << " > " << chain[i];
    }
    // Build metadata does not count in a comparison, and a leading "v" is accepted.
    EXPECT_EQ(compare_versions(v("0.1.3+build.7"), v("v0.1.3")), 0);
    // A hyphen after the plus belongs to the build text and does not start a pre-release.
    EXPECT_EQ(v("0.1.3+build-7").build, "build-7");
    // Among these, "0.01.3" has a leading zero, and "0.1.3-" and "0.1.3-+b" announce a pre-release
    // but leave it empty.
    for (const char* bad : {"", "0.1", "0.1.3.4", "0.01.3", "x.y.z", "0.1.3-", "0.1.3-+b", "v"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateUrls, HttpsEverywherePlainHttpOnlyToThisMachine) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://updates.corvella.app/downloads/updates/linux-x86_64.json", true},
        {"HTTPS://updates.corvella.app/x", true},
        {"http://127.0.0.1:8080/feed.json", true},
        {"http://localhost/feed.json", true},
        {"http://LOCALHOST:9/feed.json", true},
        {"http://[::1]:9/feed.json", true},
        {"http://updates.corvella.app/feed.json", false},
        {"http://127.0.0.1.example.com/feed.json", false},
        {"http://localhost@example.com/feed.json", false},
        {"http://127.0.0.2/feed.json", false},
        {"ftp://127.0.0.1/feed.json", false},
        {"file:///etc/passwd", false},
        {"https://", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = check_update_url(c.url);
        EXPECT_EQ(r.has_value(), c.allowed) << c.url;
        if (!r) {
            // The URL is looked for as a quoted JSON string, so even the empty one has something
            // to find.
            EXPECT_NE(r.error().find(nlohmann::json(c.url).dump()), std::string::npos) << r.error();
        }
    }
}

TEST(UpdateUrls, PlaceholdersAreFilledEverywhere) {
    // {{target}} occurs twice, so replacing just its first occurrence would fail here.
    EXPECT_EQ(expand_endpoint(
                  "https://u.example/{{target}}-{{arch}}.json?v={{current_version}}&t={{target}}",
                  "linux", "x86_64", "0.1.3"),
              "https://u.example/linux-x86_64.json?v=0.1.3&t=linux");
}

TEST(UpdateFeed, OffersOnlyANewerVersionForThisPlatform) {
    const auto current = v("0.1.3");
    nlohmann::json feed = {
        {"version", "v0.2.0"},
        {"notes", "Faster search"},
        {"pub_date", "2026-03-05T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", "https://u.example/c.tar.gz"}, {"signature", "c2ln"}}},
          {"windows-x86_64", {{"url", "https://u.example/c.msi"}, {"signature", "d2lu"}}}}}};
    auto found = read_feed(feed, current, "linux-x86_64");
    // The outer result tells whether the feed could be read, the inner one whether it offers an
    // update, so both are checked before the fields are used.
    ASSERT_TRUE(found && *found) << (found ? "no update" : found.error());
    // The feed says "v0.2.0", and the prefix is gone from the result.
    EXPECT_EQ((*found)->version, "0.2.0");
    EXPECT_EQ((*found)->url, "https://u.example/c.tar.gz");
    EXPECT_EQ((*found)->signature, "c2ln");
    EXPECT_EQ((*found)->notes, "Faster search");
    EXPECT_EQ((*found)->date, "2026-03-05T10:00:00Z");

    // A feed without "platforms" carries the entry itself.
    auto flat =
        read_feed({{"version", "0.1.4"}, {"url", "https://u.example/f"}, {"signature", "cw=="}},
                  current, "linux-x86_64");
    ASSERT_TRUE(flat && *flat);
    EXPECT_EQ((*flat)->url, "https://u.example/f");
    // The date is optional, and a feed without "pub_date" leaves it empty.
    EXPECT_FALSE((*flat)->date);

    // Not newer: no update, whatever else the feed lacks.
    for (const char* same_or_older : {"0.1.3", "0.1.3-rc.2", "0.0.9"}) {
        // These feeds have no url or signature, so the version has to be compared before an entry
        // is looked up. 0.1.3-rc.2 counts as older than the 0.1.3 in use.
        auto none = read_feed({{"version", same_or_older}}, current, "linux-x86_64");
        ASSERT_TRUE(none) << none.error();
        EXPECT_FALSE(*none) << same_or_older;
    }
}

TEST(UpdateFeed, AMalformedFeedIsAClearError) {
    const auto current = v("0.1.3");
    // The cases follow a feed from the outside in: the object itself, its version, its platforms,
    // the entry for this platform and the entry's fields. A version given as the number 2 is
    // treated like a missing one, while the text "two" gets an error of its own.
    struct Case {
        nlohmann::json feed;
        const char* error;
    } cases[] = {
        {nlohmann::json::array(), "not a JSON object"},
        {{{"platforms", nlohmann::json::object()}}, "no \"version\""},
        {{{"version", 2}}, "no \"version\""},
        {{{"version", "two"}}, "not a semantic version"},
        {{{"version", "0.2.0"}, {"platforms", "linux"}}, "\"platforms\" is not an object"},
        {{{"version", "0.2.0"},
          {"platforms", {{"darwin-aarch64", {{"url", "u"}, {"signature", "s"}}}}}},
         "no entry for linux-x86_64"},
        {{{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", {{"url", "u"}}}}}},
         "\"signature\""},
    };
    for (const auto& c : cases) {
        auto r = read_feed(c.feed, current, "linux-x86_64");
        ASSERT_FALSE(r) << c.feed.dump();
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
}

} // namespace
