#include "velun/core/acl.hpp"

#include <gtest/gtest.h>

TEST(Acl, UrlPatternsMatchTheParsedAddress) {
    struct Case {
        const char* pattern;
        const char* url;
        bool match;
    } cases[] = {
        {"https://*", "https://api.corvella.app/x?y=1", true},
        {"https://*", "HTTPS://Example.test", true},
        {"https://*", "http://example.test", false},
        {"http://127.0.0.1:*", "http://127.0.0.1:8009/api/sidecar-id", true},
        {"http://127.0.0.1:*", "http://127.0.0.1/", true},
        {"http://127.0.0.1:*", "http://127.0.0.1:8009@evil.test/", false}, // userinfo trick
        {"http://127.0.0.1:*", "http://127.0.0.1.evil.test:8009/", false},
        {"http://127.0.0.1:*", "http://evil.test/?http://127.0.0.1:8009", false},
        {"http://127.0.0.1:*", "http://user@127.0.0.1:8009/", false},
        {"http://localhost:*", "http://LOCALHOST:3000/x", true},
        {"http://localhost:*", "http://localhost.evil.test/", false},
        {"http://localhost:*", "http:\\\\localhost:8009\\", false},
        {"http://localhost:*", "http://localhost:99999/", false},
        {"http://localhost:*", "http://localhost:-1/", false},
        {"http://localhost:*", "http://localhost:+80/", false},
        {"http://localhost:*", "http://local host:1/", false},
        {"mailto:*", "mailto:ann@example.test", true},
        {"mailto:*", "MAILTO:ann@example.test", true},
        {"tel:*", "tel:+4912345", true},
        {"http://*", "file:///etc/passwd", false},
        {"https://*", "javascript:alert(1)", false},
        {"https://*", "https:evil", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velun::url_pattern_matches(c.pattern, c.url), c.match) << c.pattern << " ~ " << c.url;
}

TEST(Acl, AStarInThePatternMatchesAnyRunAlsoOfStarsInTheText) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"a*b", "a*xb", true},      {"a*b?c*", "ab*b?c", true}, {"*", "*", true},
        {"m?in*", "main*2", true},  {"a*b", "a*x", false},      {"a?", "a*b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velun::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Acl, PathsAreNormalisedBeforeMatching) {
    EXPECT_EQ(velun::normalize_path("/a/./b//c/../d").value(), "/a/b/d");
    EXPECT_EQ(velun::normalize_path("/../../etc").value(), "/etc");
    EXPECT_FALSE(velun::normalize_path("relative/x"));
    EXPECT_FALSE(velun::normalize_path(std::string_view("/a\0b", 4)));
    struct Case {
        const char* pattern;
        const char* path;
        bool match;
    } cases[] = {
        {"**", "/anything/at/all", true},
        {"/home/ann/**", "/home/ann/Downloads/a.pdf", true},
        {"/home/ann/**", "/home/ann/../bob/secret", false},
        {"/home/ann/*", "/home/ann/a.pdf", true},
        {"/home/ann/*", "/home/ann/sub/a.pdf", false},
        {"/home/ann/**", "/home/annex/x", false},
        {"**", "not/absolute", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velun::path_glob_matches(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

TEST(Acl, TheCheckUnitesGrantScopesWithTheGroupScope) {
    velun::AccessTable t;
    t.permitted["plugin:http|fetch"] = {{true, "main", 1}, {true, "main", 2}, {true, "main", std::nullopt}};
    t.permitted["plugin:opener|open_url"] = {{true, "main", std::nullopt}};
    t.command_scopes[1].allow = {{{"url", "https://*"}}};
    t.command_scopes[2].allow = {{{"url", "http://localhost:*"}}};
    t.group_scopes["opener"].allow = {{{"url", "mailto:*"}}};

    auto s = velun::check_access(t, "plugin:http|fetch", "main", true);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->allow.size(), 2u);
    EXPECT_TRUE(velun::url_allowed(*s, "http://localhost:8009/x"));
    EXPECT_FALSE(velun::url_allowed(*s, "http://10.0.0.1/x"));

    auto o = velun::check_access(t, "plugin:opener|open_url", "main", true);
    ASSERT_TRUE(o);
    EXPECT_TRUE(velun::url_allowed(*o, "mailto:a@b.test"));

    struct Refused {
        const char* key;
        const char* window;
        bool local;
    } refused[] = {
        {"plugin:http|fetch", "other", true},
        {"plugin:http|fetch", "main", false},
        {"plugin:http|fetch_send", "main", true},
        {"plugin:HTTP|fetch", "main", true},
    };
    for (const auto& r : refused) {
        auto x = velun::check_access(t, r.key, r.window, r.local);
        ASSERT_FALSE(x) << r.key;
        EXPECT_EQ(x.error(), std::string("Command ") + r.key + " not allowed by ACL");
    }
}
