// The pieces of the browser sign-in that need no server.
#include "sidecar/auth/oauth.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using sidecar::auth::OAuthSettings;

// Builds the settings from a map instead of the process environment, so each test sees only the
// variables it names. A missing name reads as empty, which leaves the default.
OAuthSettings settings_with(std::map<std::string, std::string> env) {
    return sidecar::auth::oauth_settings_from([&](const char* name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    });
}

TEST(OAuth, PkceChallengeIsTheS256OfTheVerifier) {
    // The worked example of RFC 7636 (PKCE), appendix B.
    EXPECT_EQ(sidecar::auth::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OAuth, JwtPayload) {
    // Only the middle part is decoded, and the signature is not looked at: the second row has an
    // empty one and still gives its payload. An empty or undecodable middle part gives nothing.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"eyJhbGciOiJub25lIn0.eyJlbWFpbCI6ImFAYi5jIn0.c2ln", R"({"email":"a@b.c"})"},
        {"eyJhbGciOiJub25lIn0.eyJlbWFpbCI6ImFAYi5jIn0.", R"({"email":"a@b.c"})"},
        {"no-dots-at-all", std::nullopt},
        {"a..c", std::nullopt},
        {"a.!!!.c", std::nullopt},
        {"a.eyJlbWFpbCI6ImFAYi5jIn0", std::nullopt}, // one dot: not a JWT
    };
    for (const auto& [jwt, payload] : cases)
        EXPECT_EQ(sidecar::auth::jwt_payload(jwt), payload) << jwt;
}

TEST(OAuth, SettingsAndWhereSecretsMayGo) {
    auto real = settings_with({});
    EXPECT_EQ(real.google.imap.host, "imap.gmail.com");
    EXPECT_EQ(real.google.imap.port, 993);
    EXPECT_EQ(real.google.smtp.host, "smtp.gmail.com");
    EXPECT_EQ(real.google.smtp.port, 587);
    EXPECT_EQ(real.microsoft.imap.host, "outlook.office365.com");
    EXPECT_EQ(real.microsoft.smtp.host, "smtp.office365.com");
    EXPECT_EQ(real.microsoft.session_id, "outlook_graph");
    // The result points into the settings passed in, so it is valid only as long as they are.
    EXPECT_EQ(sidecar::auth::oauth_provider(real, "outlook"), &real.microsoft);
    EXPECT_EQ(sidecar::auth::oauth_provider(real, "yahoo"), nullptr);

    auto moved = settings_with({{"CORVELLA_GOOGLE_SMTP_PORT", "465"},
                                {"CORVELLA_GOOGLE_IMAP_PORT", "99999"},
                                {"CORVELLA_MICROSOFT_IMAP_HOST", "127.0.0.1"}});
    using Sec = sidecar::mail::ServerEndpoint::Security;
    EXPECT_EQ(moved.google.smtp.port, 465);
    // The security follows from the port: 465 means TLS from the first byte.
    EXPECT_EQ(moved.google.smtp.security, Sec::ImplicitTls);
    EXPECT_EQ(moved.google.imap.port, 993);                      // not a port: the default stays
    EXPECT_FALSE(moved.microsoft.imap.allow_untrusted_loopback); // only with the test switch

    // The switch alone is not enough; the host has to be on loopback as well. Google's host stays
    // at its default here, so its certificate is still checked.
    auto tests = settings_with({{"CORVELLA_OAUTH_LOOPBACK_TEST_SERVERS", "1"},
                                {"CORVELLA_MICROSOFT_IMAP_HOST", "127.0.0.1"}});
    EXPECT_TRUE(tests.microsoft.imap.allow_untrusted_loopback);
    EXPECT_FALSE(tests.google.imap.allow_untrusted_loopback);

    struct Case {
        const char* url;
        bool real, tests;
    };
    // https passes either way; plain http needs both the switch and a loopback host. The host is
    // compared whole, so 127.0.0.1.example.com does not pass for loopback.
    const Case cases[] = {
        {"https://oauth2.googleapis.com/token", true, true},
        {"http://127.0.0.1:8123/token", false, true},
        {"http://localhost:8123/token", false, true},
        {"http://oauth2.example.com/token", false, false},
        {"http://127.0.0.1.example.com/token", false, false},
        {"ftp://127.0.0.1/token", false, false},
        {"not a url", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sidecar::auth::oauth_url_allowed(real, c.url), c.real) << c.url;
        EXPECT_EQ(sidecar::auth::oauth_url_allowed(tests, c.url), c.tests) << c.url;
    }
}

} // namespace
