/*
 * Turns the raw bytes of mail parts into one-line previews and compares each whole result with the
 * text a reader should see. The first test runs a table of byte strings through snippet_from_part,
 * each with its transfer encoding, charset label and HTML flag. The second calls snippet_from_text
 * on decoded text to pin down where a long preview is cut. The cases share no state, so rows can
 * be added or moved freely.
 */
#include "sidecar/mail/snippet.hpp"

#include <gtest/gtest.h>

using namespace sidecar::mail;

namespace {

// Joins whole strings, so a multi-byte s is not split: 200 times "é" is 200 characters but 400
// bytes in UTF-8. An n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

constexpr auto kId = TransferEncoding::Identity;
constexpr auto kB64 = TransferEncoding::Base64;
constexpr auto kQp = TransferEncoding::QuotedPrintable;

} // namespace

// The bytes come from a partial fetch: whatever the cut leaves incomplete must vanish, never
// show up as mojibake or a stray "=".
TEST(MimeSnippet, DecodesAndCutsPartialParts) {
    struct Case {
        const char* name;
        std::string bytes;
        SnippetPart part;
        // UTF-8 whatever the part's charset. Some literals in the table are split in two because a
        // hex escape swallows each hex digit after it: \xFFb would be read as one escape, not as a
        // byte and the letter b.
        std::string expected;
    };
    // Cuts can hit two layers at once. R3LDvMO decodes its first four characters to G, r and the
    // byte C3; the remaining three are an incomplete group and go, then the lone C3 goes too, as
    // half a character, leaving "Gr". The last row needs the layers undone in order: base64, then
    // latin-1, then the tags.
    const Case cases[] = {
        {"CRLF, tabs and runs of blanks collapse",
         "  Hello,\r\n\r\nSee\tyou   at\f ten.\r\n",
         {kId, "", false},
         "Hello, See you at ten."},
        {"quoted reply lines are left out",
         "Sounds good.\r\n\r\nOn Monday Ann wrote:\r\n> first\r\n  >> second\r\nBye",
         {kId, "", false},
         "Sounds good. On Monday Ann wrote: Bye"},
        {"only quoted lines", "> a\r\n> b\r\n", {kId, "", false}, ""},
        {"base64 with line breaks",
         "R3LDvMOfZSBh\r\ndXMgS8O2bG4=\r\n",
         {kB64, "utf-8", false},
         "Grüße aus Köln"},
        {"base64 cut mid-quantum", "YWJjZGV", {kB64, "", false}, "abc"},
        {"base64 cut inside a UTF-8 sequence", "R3LDvMO", {kB64, "UTF-8", false}, "Gr"},
        {"base64 garbage is skipped", "YW*Jj\r\n", {kB64, "", false}, "abc"},
        {"QP soft break joins words",
         "Hello wor=\r\nld, caf=C3=A9 =\nau lait",
         {kQp, "utf-8", false},
         "Hello world, café au lait"},
        {"QP soft break with transport padding", "one=  \r\ntwo", {kQp, "", false}, "onetwo"},
        {"QP escape cut after one digit", "caf=C3=A", {kQp, "utf-8", false}, "caf"},
        {"QP escape cut after =", "price 5=", {kQp, "", false}, "price 5"},
        {"QP soft break cut between CR and LF", "line=\r", {kQp, "", false}, "line"},
        {"QP = that is no escape stays", "a = b =zz", {kQp, "", false}, "a = b =zz"},
        {"UTF-8 cut in a sequence", "Caf\xC3", {kId, "", false}, "Caf"},
        {"UTF-8 cut in a 4-byte sequence", "ok \xF0\x9F\x98", {kId, "utf-8", false}, "ok"},
        {"invalid UTF-8 becomes U+FFFD",
         "a\xFF"
         "b\xC0\xAF",
         {kId, "", false},
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"latin-1",
         "Gr\xFC\xDF"
         "e",
         {kId, "ISO-8859-1", false},
         "Grüße"},
        {"windows-1252 quotes", "\x93hi\x94", {kQp, "windows-1252", false}, "“hi”"},
        {"Shift_JIS cut mid-character", "\x82\xA0\x82", {kId, "Shift_JIS", false}, "あ"},
        {"unknown charset reads as lossy UTF-8",
         "Caf\xC3\xA9 \xFF",
         {kId, "x-no-such-set", false},
         "Café \xEF\xBF\xBD"},
        {"HTML text only",
         "<html><head><title>T</title><style>p{color:red}</style></head>"
         "<body><p>Hi&nbsp;there &amp; <b>you</b></p><script>x()</script>"
         "<blockquote>old <blockquote>older</blockquote> mail</blockquote>"
         "<div>Bye&#33; &#x263A;</div></body></html>",
         {kId, "", true},
         "Hi there & you Bye! ☺"},
        {"HTML cut inside a tag", "<p>Hello</p><a hre", {kId, "", true}, "Hello"},
        {"HTML cut inside an entity", "Tom &am", {kId, "", true}, "Tom"},
        {"HTML cut inside a style block", "<style>p{", {kId, "", true}, ""},
        {"HTML preview padding is invisible",
         "Sale&zwnj;&nbsp;&zwnj;&nbsp; now&shy;",
         {kId, "", true},
         "Sale now"},
        {"HTML stray < and unknown entities stay",
         "1 < 2 &bogus; & more",
         {kId, "", true},
         "1 < 2 &bogus; & more"},
        {"HTML in base64 latin-1", "PHA+Q2Fm6TwvcD4=", {kB64, "iso-8859-1", true}, "Café"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message. With EXPECT rather than ASSERT below, one failing
        // row does not hide those after it.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(snippet_from_part(c.bytes, c.part), c.expected);
    }
}

// Without a second argument the limit is 200 characters, and the ellipsis counts as one of them,
// which leaves 199 for text.
TEST(MimeSnippet, CutsAtTwoHundredCharactersNotBytes) {
    // One word longer than the limit is cut within it, with room for the ellipsis.
    EXPECT_EQ(snippet_from_text(repeat("é", 300)), repeat("é", 199) + "…");
    // Exactly at the limit nothing is cut and no ellipsis is added.
    EXPECT_EQ(snippet_from_text(repeat("é", 200)), repeat("é", 200));
    // Text going on past the limit ends at a word's end, never mid-word.
    EXPECT_EQ(snippet_from_text(repeat("a", 199) + " bcd"), repeat("a", 199) + "…");
    // 202 characters in, so the cut comes after the 198 letters and the blank; the blank is
    // dropped before the ellipsis.
    EXPECT_EQ(snippet_from_text(repeat("a", 198) + " bcd"), repeat("a", 198) + "…");
    // Character 199 falls among the b's, so the cut goes back to the blank after the 150 a's.
    EXPECT_EQ(snippet_from_text(repeat("a", 150) + " " + repeat("b", 60)), repeat("a", 150) + "…");
    // The first word alone overruns the 199 places, so there is no earlier word end to go back to.
    EXPECT_EQ(snippet_from_text(repeat("a", 200) + " b"), repeat("a", 199) + "…");
    // "Lunch is at" is 11 characters and the ellipsis makes 12, an exact fit.
    EXPECT_EQ(snippet_from_text("Lunch is at noon tomorrow", 12), "Lunch is at…");
    // One place fewer leaves room for 10 characters, which would split "at", so the whole word
    // goes.
    EXPECT_EQ(snippet_from_text("Lunch is at noon tomorrow", 11), "Lunch is…");
    EXPECT_EQ(snippet_from_text("short one"), "short one");
}
