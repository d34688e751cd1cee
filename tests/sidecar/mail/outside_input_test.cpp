// Everything that comes from outside (ids and page tokens from the front end, messages from
// servers) is refused cleanly or read; a table of known-bad shapes, then a seeded fuzz loop.
#include "sidecar/mail/imap_codec.hpp"
#include "sidecar/mail/mime_fixtures.hpp"
#include "sidecar/mail/mime_parse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

using namespace sidecar::mail;

namespace {

// Decoding succeeds only for the one spelling we hand out.
void expect_canonical_id(const std::string& id) {
    // A refusal passes. An accepted id must encode back to the same text, which catches a decoder
    // that forgives, say, padding or a leading zero.
    if (auto ref = decode_message_id(id)) {
        EXPECT_EQ(encode_message_id(*ref), id) << "a second spelling of a message id: " << id;
    }
}
// The same round trip for page tokens: if 1:02 were read as 1 and 2, encoding would give 1:2 and
// the texts would differ.
void expect_canonical_token(const std::string& token) {
    if (auto t = decode_page_token(token)) {
        EXPECT_EQ(encode_page_token(*t), token) << "a second spelling of a page token: " << token;
    }
}

} // namespace

TEST(OutsideInput, MessageIdAndPageTokenTable) {
    const std::string tag = account_tag("other", "ann@example.org");
    const std::string good_id = encode_message_id({"inbox", 1700000000u, 42, tag});
    const std::string good_token = encode_page_token({1700000000u, 42});
    // If the good samples did not decode, the refusals below would prove nothing.
    ASSERT_TRUE(decode_message_id(good_id));
    ASSERT_TRUE(decode_page_token(good_token));
    std::string plus_slash = good_id;
    std::replace(plus_slash.begin(), plus_slash.end(), '-', '+');
    std::replace(plus_slash.begin(), plus_slash.end(), '_', '/');
    // The good id may hold neither - nor _, and then the replacements change nothing; this line
    // makes sure a character of the standard alphabet is there.
    plus_slash[1] = '+';

    struct Case {
        const char* what;
        std::string text;
    };
    // Under the base64url layer an id reads folder/validity/uid, with the account tag in front,
    // and the rows break that form or the layer around it. 4294967296 is one past the largest
    // 32-bit number. "inbox/1/2" is 9 bytes and fills 12 characters exactly, so any padding is
    // surplus. The NUL row gives its length, 11, because the literal would otherwise end at the
    // NUL. The row with a blank keeps the tag's length, so a length check alone would not refuse
    // it.
    const Case ids[] = {
        {"garbage", "\x01\xff\xfe not base64 at all"},
        {"truncated", good_id.substr(0, good_id.size() - 3)},
        {"one char short", good_id.substr(0, good_id.size() - 1)},
        {"single char", "A"},
        {"over-long", good_id + std::string(600, 'A')},
        {"standard alphabet", plus_slash},
        {"padded", base64url_encode("inbox/1/2") + "=="},
        {"space inside", good_id.substr(0, 4) + " " + good_id.substr(4)},
        {"percent escape", "%41" + good_id},
        {"negative uid", base64url_encode("inbox/1/-1")},
        {"negative validity", base64url_encode("inbox/-1/5")},
        {"huge uid", base64url_encode("inbox/1/99999999999999999999")},
        {"just past 32 bits", base64url_encode("inbox/4294967296/1")},
        {"plus sign", base64url_encode("inbox/+1/2")},
        {"hex", base64url_encode("inbox/0x10/2")},
        {"unknown folder", base64url_encode("outbox/1/2")},
        {"flag view as folder", base64url_encode("starred/1/2")},
        {"upper-case folder", base64url_encode("INBOX/1/2")},
        {"folder with NUL", base64url_encode(std::string("inbox\0x/1/2", 11))},
        {"path climbing", base64url_encode("../inbox/1/2")},
        {"page token as id", good_token},
        {"tag cut short", base64url_encode(tag.substr(1) + "/inbox/1/2")},
        {"tag with a slash inside",
         base64url_encode(tag.substr(0, 4) + "/" + tag.substr(4) + "/inbox/1/2")},
        {"tag after the folder", base64url_encode("inbox/" + tag + "/1/2")},
        {"tag with a blank", base64url_encode(" " + tag.substr(1) + "/inbox/1/2")},
    };
    for (const auto& c : ids) {
        EXPECT_FALSE(decode_message_id(c.text).has_value()) << c.what;
        expect_canonical_id(c.text);
    }

    // A token is two numbers with a colon between them, in base64url. 18446744073709551616 is two
    // to the 64th, so a reader that wraps at 64 bits would take it for 0. Ids and tokens must not
    // pass for each other, so each table holds a good sample of the other kind.
    const Case tokens[] = {
        {"garbage", "%%%%"},
        {"truncated", good_token.substr(0, 8)},
        {"over-long", good_token + std::string(80, 'A')},
        {"standard alphabet", base64url_encode("1:2") + "+/"},
        {"padded", base64url_encode("1:2") + "="},
        {"negative", base64url_encode("1:-2")},
        {"negative validity", base64url_encode("-1:2")},
        {"huge", base64url_encode("1:18446744073709551616")},
        {"leading zero", base64url_encode("1:02")},
        {"blank part", base64url_encode("1: 2")},
        {"trailing new line", base64url_encode("1:2\n")},
        {"message id as token", good_id},
        {"folder inside", base64url_encode("inbox:1:2")},
    };
    for (const auto& c : tokens) {
        EXPECT_FALSE(decode_page_token(c.text).has_value()) << c.what;
        expect_canonical_token(c.text);
    }
}

// A fixed seed, so a failure here fails the same way on every machine.
TEST(OutsideInput, SeededFuzzOfMimeIdsAndTokens) {
    std::mt19937 rng(20261216u);
    // Gives 0 to n - 1, and 0 when n is 0, where n - 1 would wrap to the largest number. The draws
    // share one generator, so adding or moving a call changes the inputs that follow.
    auto pick = [&](std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    static const std::string splices[] = {"\r\n",       "\r\n\r\n",
                                          "--OUT",      "--X--",
                                          "=?UTF-8?B?", "?=",
                                          "=\r\n",      "boundary=\"",
                                          "base64",     "charset=",
                                          "*0*=",       "%",
                                          "\"",         std::string(1, '\0'),
                                          "\xc3",       "multipart/mixed; boundary=Z\r\n"};
    // Works on a copy, so the seeds stay whole from one round to the next. One to four edits are
    // applied, each to the result of the one before, so the text may already be empty when a later
    // edit starts.
    auto mutate = [&](std::string s, bool text_only) {
        const int edits = 1 + static_cast<int>(pick(4));
        for (int e = 0; e < edits; ++e) {
            // With text_only the draw is 0 to 3 and splicing cannot come up; otherwise 4 and 5
            // both lead to it, a third of the draws.
            switch (pick(text_only ? 4 : 6)) {
            case 0: // flip a byte
                if (!s.empty())
                    s[pick(s.size())] = static_cast<char>(pick(256));
                break;
            case 1: // drop a stretch
                if (!s.empty()) {
                    auto at = pick(s.size());
                    s.erase(at, pick(std::min<std::size_t>(s.size() - at, 64) + 1));
                }
                break;
            case 2: // repeat a stretch
                if (!s.empty()) {
                    auto at = pick(s.size());
                    // substr makes a copy first, so the text can be inserted into itself; it takes
                    // 1 to 48 bytes, fewer near the end.
                    s.insert(at, s.substr(at, pick(48) + 1));
                }
                break;
            case 3: // cut short
                s.resize(pick(s.size() + 1));
                break;
            default: // splice in syntax the parser cares about
                s.insert(pick(s.size() + 1), splices[pick(std::size(splices))]);
                break;
            }
        }
        return s;
    };

    const std::string seeds[] = {sidecar::testing::crlf(sidecar::testing::kFull),
                                 sidecar::testing::crlf(sidecar::testing::kNested),
                                 sidecar::testing::kFull};
    int parsed = 0;
    for (int i = 0; i < 2500; ++i) {
        const std::string raw = mutate(seeds[i % std::size(seeds)], false);
        auto m = parse_message(raw);
        if (!m) {
            EXPECT_FALSE(m.error().empty());
            continue;
        }
        ++parsed;
        std::set<int> indexes;
        for (const auto& a : m->attachments) {
            // part_bytes is given only this number to find a file, so two files sharing one could
            // not be told apart.
            EXPECT_TRUE(indexes.insert(a.index).second)
                << "two attachments share index " << a.index;
            // A file that cannot be read again is let pass; if it can, its length must equal the
            // size the parse reported.
            if (auto bytes = part_bytes(raw, a.index)) {
                EXPECT_EQ(bytes->size(), a.size);
            }
        }
        EXPECT_FALSE(part_bytes(raw, -1).has_value());
        EXPECT_FALSE(part_bytes(raw, 1 << 20).has_value());
        (void)decode_header_text(raw.substr(0, 200));
        (void)date_to_iso(raw.substr(pick(raw.size() + 1), 40));
    }
    EXPECT_GT(parsed, 0); // the loop reached past the parser's front door

    const std::string tag = account_tag("other", "ann@example.org");
    // The second id holds an encoded folder name and the largest 32-bit validity; the third has no
    // account tag.
    const std::string id_seeds[] = {
        encode_message_id({"inbox", 1, 1, tag}),
        encode_message_id({encode_folder_id("Work/Ünï"), 4294967295u, 77, tag}),
        encode_message_id({"trash", 12345, 678, ""})};
    const std::string token_seeds[] = {encode_page_token({1, 2}),
                                       encode_page_token({4294967295u, 4294967295u})};
    for (int i = 0; i < 3000; ++i) {
        const std::string id = mutate(id_seeds[i % std::size(id_seeds)], true);
        expect_canonical_id(id);
        if (auto ref = decode_message_id(id)) {
            // The round trip alone would accept a made-up folder that encodes back unchanged, so
            // the folder is checked as well.
            EXPECT_TRUE(is_valid_folder_id(ref->folder_id)) << id;
        }
        const std::string token = mutate(token_seeds[i % std::size(token_seeds)], true);
        expect_canonical_token(token);
        // The bytes under the base64 layer, mutated too.
        if (auto raw = base64url_decode(id_seeds[i % std::size(id_seeds)]))
            expect_canonical_id(base64url_encode(mutate(*raw, true)));
        // Encoding again after the edits carries the damage past the base64 layer to the code that
        // reads the numbers.
        if (auto raw = base64url_decode(token_seeds[i % std::size(token_seeds)]))
            expect_canonical_token(base64url_encode(mutate(*raw, true)));
    }
}
