/*
 * Checks the decisions that keep the web view on its own page: the content security policy, where
 * a navigation may go, what a new window may open and who may use the microphone. Each is a plain
 * function from its arguments to a result, so the tests are tables of input and expected outcome
 * and need no web view. A refusal is the usual outcome; the tables list the few cases that get
 * more. Rows that differ in one value from an allowed row mark where the limit lies.
 */
#include "velun/gtk/page_policy.hpp"

#include <gtest/gtest.h>

using velun::NavigationRequest;
using velun::NavigationVerdict;

// Hashes go at the end of the matching directive's sources. Directive names match in any letter
// case and keep their spelling, and empty directives, as between two semicolons, are dropped. A
// blank policy stays blank: no directives are added to it.
TEST(PagePolicy, InlineHashesJoinTheirOwnDirectivesOnly) {
    const std::string_view scripts[] = {"'sha256-AAA='"};
    // Two hashes, to show that they are joined with spaces and keep their order.
    const std::string_view styles[] = {"'sha256-BBB='", "'sha256-CCC='"};
    struct Case {
        const char* base;
        const char* policy;
    } cases[] = {
        {"default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'",
         "default-src 'self'; script-src 'self' 'sha256-AAA='; style-src 'self' 'sha256-BBB=' "
         "'sha256-CCC='; object-src 'none'"},
        // Missing directives come with 'self' rather than widening default-src.
        {"default-src 'none'", "default-src 'none'; script-src 'self' 'sha256-AAA='; "
                               "style-src 'self' 'sha256-BBB=' 'sha256-CCC='"},
        // A script-src-elem is not script-src; only the first of a repeated directive counts.
        {" script-src-elem 'self' ;; Script-Src 'self';script-src x",
         "script-src-elem 'self'; Script-Src 'self' 'sha256-AAA='; script-src x; "
         "style-src 'self' 'sha256-BBB=' 'sha256-CCC='"},
        {"  ", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velun::page_policy(c.base, scripts, styles), c.policy) << c.base;
    // Without hashes nothing is added, not even the missing script-src and style-src.
    EXPECT_EQ(velun::page_policy("img-src 'self'", {}, {}), "img-src 'self'");
}

// The outcome depends on three things: the address, whether a user gesture started the request,
// and whether it asks for a new window. Our own origin is allowed in the same view without a
// gesture. A web or mail address opens outside, but only after a gesture, and mail only when no
// new window is asked for.
TEST(PagePolicy, TheViewNeverLeavesItsOrigin) {
    constexpr std::string_view origin = "velun://localhost";
    using V = NavigationVerdict;
    struct Case {
        const char* uri;
        // Whether the user's own action started it, and whether it wants a window of its own.
        bool gesture, new_window;
        NavigationVerdict verdict;
    } cases[] = {
        {"velun://localhost/index.html", false, false, V::Allow},
        {"velun://localhost", false, false, V::Allow},
        {"velun://localhost/?x#y", true, false, V::Allow},
        {"velun://localhost/index.html", true, true, V::Refuse}, // no second view of our own
        {"velun://localhost.example.test/", false, false, V::Refuse},
        {"velun://localhostx/", true, false, V::Refuse},
        {"velun://other/", true, false, V::Refuse},
        {"https://example.test/", false, false, V::Refuse}, // the page sent itself away
        {"https://example.test/", true, false, V::OpenOutside},
        {"HTTP://example.test/", true, true, V::OpenOutside},
        {"mailto:someone@example.test", true, false, V::OpenOutside},
        {"mailto:someone@example.test", false, true, V::Refuse},
        {"mailto:someone@example.test", true, true, V::Refuse}, // a window of its own: the web only
        {"https://example.test/", false, true, V::Refuse},
        {"file:///etc/passwd", true, false, V::Refuse},
        {"javascript:alert(1)", true, false, V::Refuse},
        {"data:text/html,<p>x</p>", true, false, V::Refuse},
        {"blob:velun://localhost/1234", false, false, V::Refuse},
        {"about:blank", false, false, V::Refuse},
        {"about:srcdoc", false, false, V::Allow}, // a frame's inline document, never the view's
        {"about:srcdoc", true, true, V::Refuse},
        {"tel:+4930123", true, false, V::Refuse},
        {"", true, false, V::Refuse},
    };
    for (const auto& c : cases) {
        NavigationRequest request{c.uri, c.gesture, c.new_window};
        // The flags go into the message because the same address appears in several rows with
        // different verdicts.
        EXPECT_EQ(velun::navigation_verdict(origin, request), c.verdict)
            << c.uri << " gesture=" << c.gesture << " new_window=" << c.new_window;
    }
}

TEST(PagePolicy, AWindowOfItsOwnIsTheBrowserForAWebAddressAndNothingElse) {
    using V = NavigationVerdict;
    struct Case {
        const char* uri;
        NavigationVerdict verdict;
    } cases[] = {
        {"https://example.test/page?x=1&y=$(id)", V::OpenOutside},
        {"http://example.test/", V::OpenOutside},
        {"HTTPS://example.test/", V::OpenOutside},
        {"velun://localhost/index.html", V::Refuse}, // never a second view of our own
        {"velun://localhost", V::Refuse},
        {"about:blank", V::Refuse}, // window.open() with no address
        {"about:srcdoc", V::Refuse},
        {"", V::Refuse},
        {"https://", V::Refuse},
        {"https:example.test", V::Refuse},
        {"mailto:someone@example.test", V::Refuse},
        {"tel:+4930123", V::Refuse},
        {"javascript:alert(1)", V::Refuse},
        {"file:///etc/passwd", V::Refuse},
        {"data:text/html,<p>x</p>", V::Refuse},
        {"blob:velun://localhost/1234", V::Refuse},
        {"ftp://example.test/", V::Refuse},
    };
    // No row expects Allow: a new window is either handed to the browser or refused.
    for (const auto& c : cases)
        EXPECT_EQ(velun::new_window_verdict(c.uri), c.verdict) << c.uri;
}

// Audio has to be asked for, and asked for alone. Adding video or the display refuses the whole
// request instead of granting the audio part, and a request for nothing is refused too.
TEST(PagePolicy, OnlyOurOwnPageGetsTheMicrophoneAndNothingElse) {
    constexpr std::string_view origin = "velun://localhost";
    struct Case {
        // The address of the page that asks. A path and a fragment after the origin make no
        // difference.
        const char* page;
        // The three kinds of capture requested, then the expected answer.
        bool audio, video, display, allowed;
    } cases[] = {
        {"velun://localhost/index.html", true, false, false, true},
        {"velun://localhost/index.html#/compose", true, false, false, true},
        {"velun://localhost/index.html", true, true, false, false}, // the camera with it
        {"velun://localhost/index.html", false, true, false, false},
        {"velun://localhost/index.html", false, false, true, false}, // the screen
        {"velun://localhost/index.html", true, false, true, false},
        {"velun://localhost/index.html", false, false, false, false},
        {"velun://localhost.example.test/", true, false, false, false},
        {"https://example.test/", true, false, false, false},
        {"about:srcdoc", true, false, false, false},
        {"", true, false, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velun::user_media_allowed(origin, {c.page, c.audio, c.video, c.display}), c.allowed)
            << c.page << " audio=" << c.audio << " video=" << c.video << " display=" << c.display;
}
