/*
 * Checks the text forms that the IMAP code trades with the outside: URL-safe ids and tokens,
 * strings put into commands, and folder names and STATUS answers sent by a server. Ids and tokens
 * are tested both ways, with round trips for good values and an empty result for malformed ones.
 * The string, name and STATUS tests each run a table of inputs and expected outputs through one
 * function and print the case that fails. No mail server is needed, and the tests share no state.
 */
#include "sidecar/mail/imap_codec.hpp"

#include <gtest/gtest.h>

using namespace sidecar::mail;

TEST(ImapCodec, Base64urlRoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    // Prefix lengths run 0, 17, 34 and so on up to 255. Their remainders by 3 go 0, 2, 1 and round
    // again, so the encoder meets full last groups as well as tails of one and two bytes.
    for (std::size_t n = 0; n <= all.size(); n += 17) {
        auto enc = base64url_encode(all.substr(0, n));
        // The set has '-' and '_' in place of '+' and '/', and no '=', so padded output fails here
        // even if the decoder would accept it.
        EXPECT_EQ(enc.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(base64url_decode(enc), all.substr(0, n));
    }
}

TEST(ImapCodec, MessageIdsRoundTripAndAreUrlSafe) {
    const std::string tag = account_tag("other", "ann@example.org");
    // Besides a plain folder, the rows take the largest 32-bit validity and uid, and a server
    // folder name whose slash, blanks and non-ASCII letters encode_folder_id must first make fit
    // for an id.
    const MessageRef refs[] = {{"inbox", 1, 1, tag},
                               {"trash", 4294967295u, 4294967295u, tag},
                               {encode_folder_id("Work/Ünïcode & co"), 77, 12, tag},
                               {"inbox", 5, 6, ""}}; // an id from before ids named their account
    for (const auto& r : refs) {
        auto id = encode_message_id(r);
        EXPECT_EQ(id.find_first_of("+/=%?#& "), std::string::npos) << id;
        // The decoder gives an optional, so a refused id fails this comparison too.
        EXPECT_EQ(decode_message_id(id), r);
    }
}

TEST(ImapCodec, AccountTagsAreStableAndTellAccountsApart) {
    const std::string ann = account_tag("other", "ann@example.org");
    EXPECT_EQ(ann.size(), kAccountTagLength);
    EXPECT_EQ(
        ann.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_EQ(account_tag("Other", " Ann@Example.ORG "), ann); // as the address was typed
    // Another address, another provider, and text moved from the address into the provider must
    // each change the tag.
    for (const auto& other :
         {account_tag("other", "bo@example.org"), account_tag("yahoo", "ann@example.org"),
          account_tag("other:ann", "example.org")})
        EXPECT_NE(other, ann);
}

TEST(ImapCodec, HostileMessageIdsAreRefused) {
    // Where a row wraps its text in base64url_encode, the outer layer decodes, so the refusal has
    // to come from checking the parts: folder id, validity and uid between single slashes, with an
    // optional tag of exactly eight characters in front. Both numbers are plain decimal from 1 to
    // 4294967295; a sign, a blank or a leading zero is refused.
    const std::string cases[] = {
        "",
        "!!!!",
        "aW5ib3gvMS8x=",                        // padding
        "aW5ib3gvMS8x\n",                       // new line
        base64url_encode("inbox/1"),            // missing part
        base64url_encode("inbox/0/5"),          // zero validity
        base64url_encode("inbox/1/0"),          // zero uid
        base64url_encode("inbox/01/5"),         // leading zero
        base64url_encode("inbox/1/4294967296"), // too big
        base64url_encode("inbox/1/-5"),
        base64url_encode("inbox/1/5 "),
        base64url_encode("nosuch/1/5"),                 // unknown folder id
        base64url_encode("f-SU5CT1gNCkEgTE9HT1VU/1/5"), // folder name with CR LF
        base64url_encode("/1/5"),
        base64url_encode("inbox//1/5"),
        base64url_encode("AAAAAAA/inbox/1/5"),   // tag one short
        base64url_encode("AAAAAAAAA/inbox/1/5"), // tag one long
        base64url_encode("AAAA+AAA/inbox/1/5"),  // tag outside the URL-safe alphabet
        base64url_encode("/inbox/1/5/"),
        base64url_encode("AAAAAAAA/AAAAAAAA/inbox/1/5"), // two tags
        base64url_encode("AAAAAAAA/inbox/1"),
        std::string(5000, 'A'),
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decode_message_id(c).has_value()) << c;
    // Non-canonical trailing bits: same bytes, other spelling.
    auto id = encode_message_id({"inbox", 1, 2, account_tag("other", "ann@example.org")});
    if (id.size() % 4 != 0) {
        std::string other = id;
        other.back() = static_cast<char>(other.back() + 1);
        EXPECT_FALSE(decode_message_id(other).has_value() &&
                     decode_message_id(other) == decode_message_id(id));
    }
}

TEST(ImapCodec, PageTokens) {
    PageToken t{123, 456};
    EXPECT_EQ(decode_page_token(encode_page_token(t)), t);
    // The rows show the rule from its broken side: two numbers around one colon, neither missing
    // nor zero, and no '=' padding on the encoded text.
    const std::string bad[] = {"",
                               "x",
                               base64url_encode("123"),
                               base64url_encode("123:"),
                               base64url_encode(":4"),
                               base64url_encode("1:2:3"),
                               base64url_encode("a:b"),
                               base64url_encode("0:5"),
                               base64url_encode("5:0"),
                               std::string(100, 'A'),
                               "MTIzOjQ1Ng=="};
    for (const auto& b : bad)
        EXPECT_FALSE(decode_page_token(b).has_value()) << b;
}

TEST(ImapCodec, FolderIds) {
    for (const char* k : {"inbox", "sent", "drafts", "spam", "archive", "trash"})
        EXPECT_TRUE(is_valid_folder_id(k));
    EXPECT_EQ(decode_folder_id(encode_folder_id("Projects/2026")), "Projects/2026");
    // Ids are case-sensitive, so INBOX fails where inbox passes, and the f- prefix does not help
    // when nothing decodable follows it.
    for (const char* b : {"starred", "INBOX", "f-", "f-!!", "x-abc", "f-AA", "../inbox"})
        EXPECT_FALSE(is_valid_folder_id(b)) << b;
}

TEST(ImapCodec, OutsideTextIsQuotedOrLiteral) {
    struct Case {
        std::string in;
        // True when the server takes non-synchronising literals, written {n+}, whose bytes follow
        // without waiting for the server's go-ahead.
        bool literal_plus;
        std::optional<std::string> out;
    };
    // Printable ASCII goes out quoted, with a backslash before each quote or backslash. Non-ASCII
    // bytes and line ends need a literal, so without literal_plus they give nothing; a NUL is
    // refused even with it. The length counts bytes: the accented letter takes two, which makes
    // {6+}, and {12+} includes the CR LF, so LOGOUT stays data instead of starting a command.
    const Case cases[] = {
        {"zebra", false, "\"zebra\""},
        {"", false, "\"\""},
        {"a\"b\\c", false, "\"a\\\"b\\\\c\""},
        {"x) (y {5}", false, "\"x) (y {5}\""},
        {"d\xc3\xaener", true, "{6+}\r\nd\xc3\xaener"},
        {"d\xc3\xaener", false, std::nullopt},
        {"a\r\nA1 LOGOUT", true, "{12+}\r\na\r\nA1 LOGOUT"},
        {"a\r\nA1 LOGOUT", false, std::nullopt},
        {std::string("a\0b", 3), true, std::nullopt},
        {std::string(1001, 'a'), true, "{1001+}\r\n" + std::string(1001, 'a')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(imap_string(c.in, c.literal_plus), c.out) << c.in;
}

TEST(ImapCodec, MailboxDisplayNames) {
    struct Case {
        std::string in, out;
    };
    // Modified UTF-7 puts base64 of UTF-16 between '&' and '-', with ',' for '/', and writes a
    // plain ampersand as '&-'. So &APw- becomes ü in the second row. A name that breaks these
    // rules comes back unchanged, not half decoded.
    const Case cases[] = {
        {"INBOX", "INBOX"},
        {"Entw&APw-rfe", "Entwürfe"},
        {"&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", "Отправленные"},
        {"Tom &- Jerry", "Tom & Jerry"},
        {"&2D3eAA-", "\xf0\x9f\x98\x80"}, // a surrogate pair
        {"&AOk", "&AOk"},                 // unterminated
        {"&A!k-", "&A!k-"},               // not base64
        {"&2D0-", "&2D0-"},               // lone high surrogate
        {"caf\xc3\xa9", "caf\xc3\xa9"},   // raw 8-bit is left alone
    };
    for (const auto& c : cases)
        EXPECT_EQ(mailbox_display_name(c.in), c.out) << c.in;
}

// STATUS answers as servers write them, among the LIST lines of the same response.
TEST(ImapCodec, StatusAnswersParseFromOddLines) {
    using Counts = std::map<std::string, MailboxCounts>;
    // Both counts unset: an answer with an empty list still puts its folder in the result.
    const MailboxCounts none{};
    struct Case {
        const char* name;
        std::string response;
        Counts expected;
    };
    // Expected counts stand as messages, then unseen, whatever order the server used. A literal's
    // length decides where it ends: {37} covers the whole fake STATUS line, 35 characters plus CR
    // LF, so no Fake folder may appear. A count of 4294967296 is one past 32 bits and unsets only
    // itself, while a count that is no number drops the whole answer.
    const Case cases[] = {
        {"atom, counts in either order, any case",
         "* STATUS INBOX (MESSAGES 3 UNSEEN 2)\r\n* status Work (unseen 1 messages 4)\r\n",
         {{"INBOX", {3, 2}}, {"Work", {4, 1}}}},
        {"inbox in lower case is INBOX",
         "* STATUS inbox (MESSAGES 1 UNSEEN 0)\r\n",
         {{"INBOX", {1, 0}}}},
        {"quoted name with blanks, quotes and a backslash",
         "* STATUS \"Say \\\"hi\\\" \\\\ there\" (MESSAGES 5 UNSEEN 0)\r\n",
         {{"Say \"hi\" \\ there", {5, 0}}}},
        {"literal name with brackets, and a non-synchronising one",
         "* STATUS {14}\r\nA (tricky) one (MESSAGES 2 UNSEEN 1)\r\n"
         "* STATUS {3+}\r\nB C (MESSAGES 6 UNSEEN 6)\r\n",
         {{"A (tricky) one", {2, 1}}, {"B C", {6, 6}}}},
        {"modified UTF-7 name kept as sent",
         "* STATUS \"Caf&AOk-/R&AOk-sum&AOk-\" (MESSAGES 7 UNSEEN 3)\r\n",
         {{"Caf&AOk-/R&AOk-sum&AOk-", {7, 3}}}},
        {"other attributes and a large modseq",
         "* STATUS Archive (UIDNEXT 9 MESSAGES 8 UIDVALIDITY 12345 UNSEEN 0 "
         "HIGHESTMODSEQ 18446744073709551615)\r\n",
         {{"Archive", {8, 0}}}},
        {"LIST lines with NIL delimiters and a literal that looks like STATUS",
         "* LIST (\\Noselect) NIL \"\"\r\n"
         "* LIST (\\HasNoChildren) NIL {37}\r\n* STATUS Fake (MESSAGES 9 UNSEEN 9)\r\n\r\n"
         "* STATUS Real (MESSAGES 1 UNSEEN 1)\r\n"
         "* LIST (\\HasNoChildren) \"/\" Real\r\n",
         {{"Real", {1, 1}}}},
        {"only one count", "* STATUS Half (MESSAGES 4)\r\n", {{"Half", {4, std::nullopt}}}},
        {"empty list", "* STATUS Empty ()\r\n", {{"Empty", none}}},
        {"bare new lines",
         "* STATUS Lf (MESSAGES 2 UNSEEN 2)\n* STATUS Lf2 (MESSAGES 1 UNSEEN 0)",
         {{"Lf", {2, 2}}, {"Lf2", {1, 0}}}},
        {"count beyond 32 bits is no count",
         "* STATUS Big (MESSAGES 4294967296 UNSEEN 1)\r\n",
         {{"Big", {std::nullopt, 1}}}},
        {"broken answers are skipped, the next one read",
         "* STATUS Bad (MESSAGES x UNSEEN 1)\r\n"
         "* STATUS Open (MESSAGES 3\r\n"
         "* STATUS \"unterminated (MESSAGES 1 UNSEEN 1)\r\n"
         "* STATUS Trailing (MESSAGES 1 UNSEEN 1) junk\r\n"
         "* STATUS NoList MESSAGES 1\r\n"
         "* STATUS\r\n"
         "* STATUS Good (MESSAGES 10 UNSEEN 4)\r\n",
         {{"Good", {10, 4}}}},
        {"a literal longer than the response",
         "* STATUS Good (MESSAGES 1 UNSEEN 0)\r\n* STATUS {99}\r\nshort\r\n",
         {{"Good", {1, 0}}}},
        {"not STATUS answers",
         "* 3 EXISTS\r\n* OK [UNSEEN 2] x\r\nA1 OK STATUS done\r\n* STATUSX Y (MESSAGES 1)\r\n",
         {}},
        {"a later answer for the same folder wins",
         "* STATUS Twice (MESSAGES 1 UNSEEN 1)\r\n* STATUS Twice (MESSAGES 2 UNSEEN 0)\r\n",
         {{"Twice", {2, 0}}}},
        {"nothing", "", {}},
    };
    // Whole maps are compared, so an extra folder fails just as a missing one does.
    for (const auto& c : cases)
        EXPECT_EQ(parse_status_answers(c.response), c.expected) << c.name;
}
