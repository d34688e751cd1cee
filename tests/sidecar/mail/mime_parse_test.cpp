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
    EXPECT_EQ(m->timestamp, "2026-12-15T09:30:00Z");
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
    EXPECT_EQ(pdf.size, 9u);
    EXPECT_FALSE(pdf.is_inline);
    EXPECT_EQ(m->attachments[1].filename, "фото.png");
    EXPECT_EQ(m->attachments[2].content_id, "logo@x");
    EXPECT_TRUE(m->attachments[2].is_inline);
    auto bytes = part_bytes(crlf(kFull), pdf.index);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "%PDF-1.4\n");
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
        EXPECT_EQ(m->body_text.substr(0, c.body_text.size()), c.body_text) << c.name;
        EXPECT_EQ(m->attachments.size(), c.attachments) << c.name;
    }
}

TEST(MimeParse, HeaderHelpers) {
    EXPECT_EQ(decode_header_text("=?ISO-8859-1?Q?Andr=E9?= Pirard"), "André Pirard");
    EXPECT_EQ(decode_header_text("plain text"), "plain text");
    EXPECT_EQ(date_to_iso("Wed, 16 Dec 2026 01:02:03 -0500"), "2026-12-16T06:02:03Z");
    EXPECT_EQ(date_to_iso("not a date"), "");
}
