/*
 * Checks the text helpers: trimming, repair of broken UTF-8 and the wording of system errors.
 */
#include "velun/core/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  info  ", "info"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\u00a0\u2003a b\u3000\u2029", "a b"},
        {"\u200b", "\u200b"}, // zero-width space is not white space
        {"", ""},
        {"   ", ""},
        {"\u0085x\u205f", "x"},
        {"caf\u00e9 ", "caf\u00e9"},
    };
    // A space between words stays; text made of white space alone becomes empty.
    for (const auto& c : cases) EXPECT_EQ(velun::trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, Utf8LossyReplacesInvalidSequences) {
    EXPECT_EQ(velun::utf8_lossy("plain \u00e9\u20ac\U0001F600"), "plain \u00e9\u20ac\U0001F600");
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(velun::utf8_lossy("a\xff" "b"), "a\uFFFD" "b");
    EXPECT_EQ(velun::utf8_lossy("\xe2\x82" "x"), "\uFFFD" "x"); // truncated euro sign: one mark
    // A sequence cut short gets one mark, but here no byte can begin a valid sequence with the
    // next, so three bytes give three marks.
    EXPECT_EQ(velun::utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD"); // surrogate half
    EXPECT_EQ(velun::utf8_lossy("\xc0\xaf"), "\uFFFD\uFFFD");          // overlong
    EXPECT_EQ(velun::utf8_lossy("end\xf0\x9f"), "end\uFFFD");
}

TEST(Text, OsErrorText) {
    EXPECT_EQ(velun::os_error_text(ENOENT), "No such file or directory (os error 2)");
}
