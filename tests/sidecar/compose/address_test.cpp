/*
 * Tests how address fields typed by people are split: parse_address_list yields bare addresses and
 * parse_mailboxes keeps the display names beside them. One bad entry fails the whole list, and the
 * error gives its position without repeating the input.
 */
#include "sidecar/mail/compose.hpp"
#include "sidecar/mail/compose_helpers.hpp"

#include <gtest/gtest.h>

using namespace sidecar::mail;

TEST(AddressList, ParsesWhatPeopleType) {
    struct Case {
        std::string header;
        std::vector<std::string> want;
    };
    // Commas inside quotes or comments do not split entries, and empty entries are skipped. A
    // group is flattened to its members, so an empty one yields nothing, and a source route before
    // the colon is dropped.
    const Case cases[] = {
        {"", {}},
        {"a@x.org", {"a@x.org"}},
        {"A <a@x.org>, \"B, C\" <b@y.com>, c@z.net", {"a@x.org", "b@y.com", "c@z.net"}},
        {"\"Last, First\" <first.last@example.com>", {"first.last@example.com"}},
        {"  , a@x.org ,, ", {"a@x.org"}},
        {"<a@x.org>", {"a@x.org"}},
        {"a@x.org (Alice, at work)", {"a@x.org"}},
        {"\"Quoted \\\"nick\\\", too\" <q@x.org>", {"q@x.org"}},
        {"Jörg Müller <joerg@example.de>", {"joerg@example.de"}},
        {"Team: a@x.org, B <b@y.org>;, c@z.org", {"a@x.org", "b@y.org", "c@z.org"}},
        {"undisclosed-recipients:;", {}},
        {"<@relay.example:route@x.org>", {"route@x.org"}},
        {"first.o'neil+tag@mail.example.co.uk", {"first.o'neil+tag@mail.example.co.uk"}},
        {"a@[127.0.0.1]", {"a@[127.0.0.1]"}},
    };
    for (const auto& c : cases) {
        auto got = parse_address_list(c.header);
        ASSERT_TRUE(got) << c.header << ": " << got.error().detail;
        EXPECT_EQ(*got, c.want) << c.header;
    }
}

TEST(AddressList, RefusesMalformedInput) {
    // The line break cases matter most, since a break let through would start a new header. The
    // 65-character local part is one over the limit of 64.
    const std::string cases[] = {
        "bob@", "@x.org", "a b@x.org", "a@x..org", ".a@x.org", "a.@x.org", "a@-x.org", "a@x-.org", "a@x_y.org",
        "\"unclosed <a@x.org>", "A <a@x.org", "a@x.org (open comment", "a, b@x.org", "<>",
        "a@x.org\r\nBcc: evil@x.org", "a@x.org\nb@y.org", std::string(65, 'l') + "@x.org",
    };
    for (const auto& c : cases) {
        auto got = parse_address_list(c);
        ASSERT_FALSE(got) << c;
        EXPECT_EQ(got.error().kind, MailError::Kind::Invalid) << c;
        EXPECT_EQ(got.error().detail.find("evil"), std::string::npos) << "input echoed: " << got.error().detail;
    }
}

TEST(AddressList, KeepsDisplayNames) {
    auto got = parse_mailboxes("\"Doe, Jane\" <jane@x.org>, Bob   Smith <bob@y.org>, c@z.org");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].name, "Doe, Jane");
    // Runs of blanks in an unquoted name shrink to one.
    EXPECT_EQ((*got)[1].name, "Bob Smith");
    EXPECT_EQ((*got)[2].name, "");
    EXPECT_EQ((*got)[2].address, "c@z.org");
}

TEST(AddressList, ErrorSaysWhichEntry) {
    // Entries are counted from 1, so the third is "number 3".
    auto got = parse_address_list("a@x.org, b@y.org, nope");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().detail.find("number 3"), std::string::npos) << got.error().detail;
}
