/*
 * Feeds mail text to the parser and compares what comes out with values written by hand in UTF-8.
 * Whole messages go through parse_message, and part_bytes then reads one file again from the same
 * raw text by the index the parse gave it. Header words, dates and charset repair are also tried
 * directly through their own functions. Where a test is a table, a wrong field is reported with
 * the name of its row and the loop goes on.
 */
#include "sidecar/mail/mime_fixtures.hpp"
#include "sidecar/mail/mime_parse.hpp"

#include <gtest/gtest.h>

using namespace sidecar::mail;

using sidecar::testing::crlf;
using sidecar::testing::kFull;

TEST(MimeParse, FullMultipartMessage) {
    auto m = parse_message(crlf(kFull));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->subject, "Réunion — plan");
    EXPECT_EQ(m->from, "Jürgen Müller <jm@example.org>");
    EXPECT_NE(m->to.find("ann@example.org"), std::string::npos);
    EXPECT_NE(m->to.find("bob@example.org"), std::string::npos);
    EXPECT_NE(m->cc.find("carl@example.org"), std::string::npos);
    // 10:30 at +0100 is 09:30 in UTC.
    EXPECT_EQ(m->timestamp, "2026-12-15T09:30:00Z");
    // The expected text is 13 bytes, as é takes two in UTF-8. Asking for 14 makes a stray byte
    // after the full stop, such as the line break before the boundary, fail the test.
    EXPECT_EQ(m->body_text.substr(0, 14), "Café at ten.");
    EXPECT_NE(m->body_html.find("<p>Caf&eacute;"), std::string::npos);
    ASSERT_EQ(m->invites.size(), 1u);
    EXPECT_EQ(m->invites[0].method, "REQUEST");
    EXPECT_EQ(m->invites[0].summary_hint, "Team réunion");
    EXPECT_NE(m->invites[0].ics_text.find("BEGIN:VEVENT"), std::string::npos);
    ASSERT_EQ(m->attachments.size(), 3u);
    const auto& pdf = m->attachments[0];
    EXPECT_EQ(pdf.filename, "résumé №.pdf");
    EXPECT_EQ(pdf.mime_type, "application/pdf");
    // This is the size of the decoded file: 12 base64 characters give 9 bytes.
    EXPECT_EQ(pdf.size, 9u);
    EXPECT_FALSE(pdf.is_inline);
    EXPECT_EQ(m->attachments[1].filename, "фото.png");
    EXPECT_EQ(m->attachments[2].content_id, "logo@x");
    EXPECT_TRUE(m->attachments[2].is_inline);
    // The index comes from parsing the CR LF form, so the same form is passed here.
    auto bytes = part_bytes(crlf(kFull), pdf.index);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "%PDF-1.4\n");
    // An index that names no part, too high or negative, must give an empty result.
    EXPECT_FALSE(part_bytes(crlf(kFull), 99).has_value());
    EXPECT_FALSE(part_bytes(crlf(kFull), -1).has_value());
}

TEST(MimeParse, OddAndHostileInputs) {
    struct Case {
        const char* name;
        std::string raw;
        std::string subject, body_text;
        std::size_t attachments;
    };
    // A row gives what a parse must yield if it succeeds. An encoded word with a bad payload stays
    // as typed, an unknown charset still gives its ASCII text, and a multipart cut off before its
    // closing boundary keeps what was read: the body and one zip file.
    const Case cases[] = {
        {"plain", "Subject: hi\r\n\r\nhello\r\n", "hi", "hello\r\n", 0},
        {"no headers", "\r\njust text", "", "just text", 0},
        {"empty", "", "", "", 0},
        {"bad encoded word", "Subject: =?UTF-8?B?@@@?=\r\n\r\nx", "=?UTF-8?B?@@@?=", "x", 0},
        {"unknown charset",
         "Subject: =?X-NOPE?Q?abc?=\r\nContent-Type: text/plain; charset=x-nope\r\n\r\nabc", "abc",
         "abc", 0},
        {"unterminated multipart",
         "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: "
         "text/plain\r\n\r\nbody\r\n--B\r\n"
         "Content-Type: application/zip\r\nContent-Disposition: attachment; "
         "filename=a.zip\r\n\r\nPK",
         "", "body", 1},
        {"nul bytes", std::string("Subject: a\0b\r\n\r\nx\0y", 17), "a", "x", 0},
    };
    for (const auto& c : cases) {
        auto m = parse_message(c.raw);
        if (!m)
            continue; // refusing is fine, crashing is not
        EXPECT_EQ(m->subject, c.subject) << c.name;
        // Compares only as many bytes as the row expects, so what follows them is not checked, and
        // an empty expectation accepts any body.
        EXPECT_EQ(m->body_text.substr(0, c.body_text.size()), c.body_text) << c.name;
        EXPECT_EQ(m->attachments.size(), c.attachments) << c.name;
    }
}

namespace {

const std::string kArabic = "تأكيد الحجز: رحلة إلى عمّان في ١٢ يناير";
// The first word ends in padding; the parser's own decoder stops there.
const std::string kArabicWords = "=?UTF-8?B?2KrYo9mD2YrYrw==?= "
                                 "=?UTF-8?B?INin2YTYrdis2LI6INix2K3ZhNipINil2YTZiSDYudmF2ZHYp9mGIN"
                                 "mB2Yog2aHZoiDZitmG2KfZitix?=";
const std::string kJapanese = "会議の議事録について";

} // namespace

TEST(MimeParse, EncodedWordsDecodeEachAloneAndJoin) {
    struct Case {
        const char* name;
        std::string header, expected;
    };
    // Blanks between two good encoded words vanish, while those next to plain text stay. Base64 is
    // decoded word by word, because padding may end any word, but neighbours in one charset need
    // their bytes joined before conversion: C3 ends one word and A9 opens the next to give é, and
    // the second ISO-2022-JP word relies on the escape sequence in the first. A malformed word
    // stays as typed and keeps the blank after it.
    const Case cases[] = {
        {"two B words, the first padded", kArabicWords, kArabic},
        {"a character split between words, folded",
         "=?UTF-8?B?2KrYo9mD2YrYryDY?=\r\n =?UTF-8?B?p9mE2K3YrNiyOiDYsdit2YTYqSDYpdmE2Ykg2LnZhdmR2K"
         "fZhiDZgdmKINmh2aIg2YrZhtin2YrYsQ==?=",
         kArabic},
        {"Q words, one byte each", "=?UTF-8?Q?Caf=C3?= =?UTF-8?Q?=A9_ouvert?=", "Café ouvert"},
        {"unpadded B", "=?UTF-8?B?R3LDvMOfZQ?=", "Grüße"},
        {"lower-case encoding and charset", "=?utf-8?q?gr=C3=BC=C3=9Fe?=", "grüße"},
        {"words directly side by side", "=?UTF-8?Q?a?==?UTF-8?Q?b?=", "ab"},
        {"text between words keeps its blanks", "Re: =?UTF-8?Q?caf=C3=A9?= und =?UTF-8?Q?t=C3=A9?=",
         "Re: café und té"},
        {"ISO-8859-1", "=?ISO-8859-1?Q?Andr=E9?= Pirard", "André Pirard"},
        {"mixed charsets in one run", "=?ISO-8859-1?Q?Gr=FC=DFe?= =?UTF-8?B?5Lya6K2w?=",
         "Grüße会議"},
        {"Shift_JIS split between words",
         "=?SHIFT_JIS?B?ie+LY4I=?= =?SHIFT_JIS?B?zItjjpaYXoLJgsKCooLE?=", kJapanese},
        {"ISO-2022-JP split between words",
         "=?ISO-2022-JP?B?GyRCMnE1RCRONUQ=?= =?ISO-2022-JP?B?O3ZPPyRLJEQkJCRGGyhC?=", kJapanese},
        {"language tag", "=?UTF-8*de?Q?=C3=9Cber?=", "Über"},
        {"malformed B kept as text", "=?UTF-8?B?@@@?= ok", "=?UTF-8?B?@@@?= ok"},
        {"malformed Q kept, the good word decoded", "=?UTF-8?Q?=ZZ?= =?UTF-8?Q?caf=C3=A9?=",
         "=?UTF-8?Q?=ZZ?= café"},
        {"unknown encoding kept", "=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
        {"unknown charset", "=?X-NOPE?Q?caf=E9?=", "café"},
        {"encoded line break made a blank", "=?UTF-8?Q?a=0D=0Ab?=", "a  b"},
        {"plain text", "plain text", "plain text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_header_text(c.header), c.expected) << c.name;
    // The text around the words is read in the message's charset; the words in their own.
    EXPECT_EQ(decode_header_text("caf\xe9 =?UTF-8?Q?=C3=A9t=C3=A9?=", "iso-8859-1"), "café été");
}

TEST(MimeParse, EncodedWordsInAWholeMessage) {
    // The blank in the sender's name is encoded inside the second word and the one between the
    // words is dropped, so the name comes out with a single blank.
    const std::string raw =
        "From: =?UTF-8?B?2KrYo9mD2YrYrw==?= =?UTF-8?B?INiz2YXZitix?= <samir@example.org>\r\n"
        "To: =?UTF-8?Q?Doe=2C?= =?UTF-8?Q?_Jane?= <jane@example.org>, bob@example.org\r\n"
        "Subject: " +
        kArabicWords +
        "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
        "--B\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n"
        "--B\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment;\r\n"
        " filename=\"=?UTF-8?B?2KrYo9mD2YrYrw==?= =?UTF-8?B?LnBkZg==?=\"\r\n\r\nPDF\r\n"
        "--B\r\nContent-Type: image/png; name=\"=?ISO-2022-JP?B?GyRCMnE1RCRONUQ=?= "
        "=?ISO-2022-JP?B?O3ZPPyRLJEQkJCRGGyhC?=.png\"\r\n\r\nPNG\r\n--B--\r\n";
    auto m = parse_message(raw);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subject, kArabic);
    EXPECT_EQ(m->from, "تأكيد سمير <samir@example.org>");
    // The comma comes from =2C and is part of the name, so the name must be quoted in the result;
    // bare, it would read as the end of an address.
    EXPECT_EQ(m->to, "\"Doe, Jane\" <jane@example.org>, bob@example.org");
    ASSERT_EQ(m->attachments.size(), 2u);
    EXPECT_EQ(m->attachments[0].filename, "تأكيد.pdf");
    EXPECT_EQ(m->attachments[1].filename, kJapanese + ".png");
}

TEST(MimeParse, HeaderHelpers) {
    // Five hours behind UTC means adding five: 01:02:03 becomes 06:02:03 on the same day.
    EXPECT_EQ(date_to_iso("Wed, 16 Dec 2026 01:02:03 -0500"), "2026-12-16T06:02:03Z");
    EXPECT_EQ(date_to_iso("not a date"), "");
}

TEST(MimeParse, AnyBytesBecomeValidUtf8) {
    struct Case {
        const char* name;
        std::string bytes, charset, expected;
    };
    // Valid UTF-8 is kept, a known declared charset is used, and bytes left over are read one at a
    // time as windows-1252. So C3 A9 74 E9 keeps its first é and the t, and the lone E9 becomes é,
    // while a cut-off E2 82 becomes two characters, U+00E2 and U+201A. Byte 81 has no character
    // there and becomes U+FFFD.
    const Case cases[] = {
        {"utf-8 stays", "Caf\xc3\xa9", "", "Café"},
        {"latin-1 byte", "Caf\xe9", "", "Café"},
        {"declared charset first", "\xcf\xf0\xe8\xe2\xe5\xf2", "windows-1251", "Привет"},
        {"unknown charset falls back", "Caf\xe9", "x-nope", "Café"},
        {"windows-1252 quotes", "\x93quoted\x94", "", "\u201cquoted\u201d"},
        {"undefined byte", "a\x81z", "", "a\ufffdz"},
        {"utf-8 with a stray byte", "\xc3\xa9t\xe9", "", "été"},
        {"sequence cut at the end", "ab\xe2\x82", "", "ab\u00e2\u201a"},
        {"overlong form", "\xc0\xaf", "", "\u00c0\u00af"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_valid_utf8(c.bytes, c.charset), c.expected) << c.name;
}

TEST(MimeParse, BrokenHeaderBlocksAndOddTypesStillGiveTheText) {
    struct Case {
        const char* name;
        std::string raw;
        std::string subject, body_text;
        std::size_t attachments;
    };
    // A line that is no header may end the header block or belong to it: "body line" starts the
    // body, with no header after it, while "subject" before Content-Type is joined to the Subject
    // above. Plain text with a name and no disposition is still the body when it comes first; the
    // second such part is an attachment. Named HTML after a text part is an attachment too.
    const Case cases[] = {
        {"first line folded", " orphan\r\nSubject: hi\r\n\r\nbody\r\n", "hi", "body", 0},
        {"no blank line", "Subject: hi\r\nFrom: a@b.org\r\nbody line\r\nmore\r\n", "hi",
         "body line\r\nmore", 0},
        {"garbage", "\x01\x02\xff\xfe junk\r\nzz", "", "\x01\x02\u00ff\u00fe junk\r\nzz", 0},
        {"bare LF and no blank line", "Subject: lf\nthe text\n", "lf", "the text", 0},
        {"header wrapped without indent",
         "Subject: a long\r\nsubject\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
         "Content-Type: text/plain\r\n\r\nthe text\r\n--B\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=a.pdf\r\n\r\nPDF\r\n--B--\r\n",
         "a long subject", "the text", 1},
        {"mbox separator kept out", "From a@b Mon Jan  1 00:00:00 2026\r\nSubject: mbox\r\n\r\nb",
         "mbox", "b", 0},
        {"8-bit headers", "Subject: caf\xe9\r\nFrom: Jos\xe9 <jos\xe9@x.org>\r\n\r\nb", "café", "b",
         0},
        {"inline text with a name",
         "Content-Type: text/plain; name=n.txt\r\nContent-Disposition: inline; filename=n.txt\r\n"
         "\r\ninline",
         "", "inline", 0},
        {"attached text with a name",
         "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
         "main\r\n--B\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
         "filename=n.txt\r\n\r\nfile\r\n--B--\r\n",
         "", "main", 1},
        {"plain text named without a disposition",
         "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain; "
         "charset=utf-8; name=body.txt\r\n\r\nthe body\r\n--B\r\nContent-Type: text/plain; "
         "name=notes.txt\r\n\r\nsecond text\r\n--B--\r\n",
         "", "the body", 1},
        {"single plain part named", "Content-Type: text/plain; name=\"a.txt\"\r\n\r\nhello", "",
         "hello", 0},
        {"HTML named without a disposition stays a file",
         "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
         "main\r\n--B\r\nContent-Type: text/html; name=page.html\r\n\r\n<p>x</p>\r\n--B--\r\n",
         "", "main", 1},
        {"bare text type", "Content-Type: text; charset=iso-8859-1\r\n\r\ncaf\xe9", "", "café", 0},
        {"type that is no type", "Content-Type: nonsense\r\n\r\nplain words", "", "plain words", 0},
    };
    for (const auto& c : cases) {
        auto m = parse_message(c.raw);
        // Unlike in the table of odd inputs above, a refusal is a failure here, and it ends the
        // test at that row.
        ASSERT_TRUE(m) << c.name;
        EXPECT_EQ(m->subject, c.subject) << c.name;
        EXPECT_EQ(m->body_text.substr(0, c.body_text.size()), c.body_text) << c.name;
        EXPECT_EQ(m->attachments.size(), c.attachments) << c.name;
    }
    // The table has no sender column, so a raw 8-bit sender is checked apart: E9 becomes é in the
    // name and in the address alike.
    auto from = parse_message("From: Jos\xe9 <jos\xe9@x.org>\r\n\r\nb");
    ASSERT_TRUE(from);
    EXPECT_EQ(from->from, "José <josé@x.org>");
}
