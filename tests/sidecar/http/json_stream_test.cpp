// Bodies read from disk a piece at a time: the documents nlohmann's own parser takes or refuses,
// chosen strings sent to their sinks across every buffer boundary, and base64 decoded as it
// comes.
#include "sidecar/http/json_stream.hpp"
#include "sidecar/io/spool.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using sidecar::http::JsonStep;
using sidecar::http::parse_json_fd;
using sidecar::io::Base64Spooler;
using sidecar::io::SpoolFile;

std::shared_ptr<SpoolFile> file_with(const testsupport::TempDir& dir, const std::string& text) {
    auto f = SpoolFile::create(dir.path);
    EXPECT_TRUE(f.has_value());
    EXPECT_TRUE((*f)->append(text));
    return *f;
}

std::string contents(const SpoolFile& f) {
    std::string out(f.size(), '\0');
    EXPECT_EQ(f.read_at(out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
}

TEST(JsonStream, TakesAndRefusesWhatTheDocumentParserDoes) {
    testsupport::TempDir dir;
    const std::vector<std::string> docs = {
        R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
        R"(  {"n": -0.5e+3, "i": 12345678901234, "z": 0}  )",
        R"({"esc":"\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00"})",
        "{\"raw\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
        R"({"a":1,"a":2})", // the last one stands
        R"({"nul":"a\u0000b"})",
        R"([1,2,3])",
        R"("text")",
        "{}",
        "[]",
        // Refused:
        "",
        "   ",
        R"({"a":1,})",
        R"({"a":1} x)",
        R"({"a":01})",
        R"({"a":1.})",
        R"({"a":.5})",
        R"({"a":tru})",
        R"({a:1})",
        R"({"a":"\ud83d"})",        // a lone high surrogate
        R"({"a":"\ude00"})",        // a lone low surrogate
        R"({"a":"\x"})",            // no such escape
        "{\"a\":\"\x01\"}",         // a control character
        "{\"a\":\"\xc0\x80\"}",     // an overlong NUL
        "{\"a\":\"\xed\xa0\x80\"}", // a surrogate written as UTF-8
        "{\"a\":\"\xf5\x80\x80\x80\"}",
        "{\"a\":\"\xe2\x82\"}", // cut inside a character
        R"({"a":"unterminated)",
    };
    for (const auto& doc : docs) {
        auto f = file_with(dir, doc);
        auto mine = parse_json_fd(f->fd(), nullptr);
        auto theirs = json::parse(doc, nullptr, false);
        ASSERT_EQ(mine.has_value(), !theirs.is_discarded()) << doc;
        if (mine) {
            EXPECT_EQ(*mine, theirs) << doc;
        }
    }
    // Nesting deep enough to run a recursive reader out of stack is refused.
    auto deep = file_with(dir, std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_FALSE(parse_json_fd(deep->fd(), nullptr).has_value());
}

// A sink that keeps what it is given, and is told where it stood.
class Keep final : public sidecar::http::JsonStringSink {
  public:
    explicit Keep(std::string& out) : out_(out) {}
    void write(std::string_view text) override { out_.append(text); }
    json finish() override { return "kept"; }

  private:
    std::string& out_;
};

TEST(JsonStream, AChosenStringGoesToItsSinkWholeAcrossBufferEnds) {
    testsupport::TempDir dir;
    // Escapes and multi-byte characters on both sides of every 64 KiB boundary.
    std::string expected, written;
    for (std::size_t i = 0; expected.size() < (300u << 10); ++i) {
        expected += i % 7 == 0 ? "\xc3\xa9" : i % 5 == 0 ? "\n" : "abc";
        written += i % 7 == 0 ? "\\u00e9" : i % 5 == 0 ? "\\n" : "abc";
    }
    const std::string doc =
        R"({"attachments":[{"name":"x","data":")" + written + R"("}],"data":"not this one"})";
    auto f = file_with(dir, doc);
    std::string got;
    std::vector<std::vector<JsonStep>> asked;
    auto parsed = parse_json_fd(
        f->fd(),
        [&](const std::vector<JsonStep>& path) -> std::unique_ptr<sidecar::http::JsonStringSink> {
            asked.push_back(path);
            if (path.size() == 3 && path[2] == JsonStep(std::string("data")))
                return std::make_unique<Keep>(got);
            return nullptr;
        });
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
    EXPECT_EQ((*parsed)["attachments"][0]["data"], "kept");
    EXPECT_EQ((*parsed)["attachments"][0]["name"], "x");
    EXPECT_EQ((*parsed)["data"], "not this one");
    const std::vector<JsonStep> data_path = {std::string("attachments"), std::size_t{0},
                                             std::string("data")};
    EXPECT_NE(std::find(asked.begin(), asked.end(), data_path), asked.end());
}

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

TEST(Base64Spooler, DecodesAsItComesAndRefusesWhatIsNotBase64) {
    testsupport::TempDir dir;
    std::string big;
    for (std::size_t i = 0; big.size() < 200'001; ++i)
        big += static_cast<char>((i * 131) & 0xff);
    // Broken into lines of 76, as mail writes it, and fed in uneven pieces.
    std::string lines;
    const std::string encoded = base64(big);
    for (std::size_t at = 0; at < encoded.size(); at += 76)
        lines += encoded.substr(at, 76) + "\r\n";
    struct Case {
        std::string text;
        bool ok;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"", true, ""},
        {"QQ==", true, "A"},
        {"QUI=", true, "AB"},
        {"QUJD", true, "ABC"},
        {"QU JD\n\tRA ==", true, "ABCD"},
        {lines, true, big},
        {base64(std::string(49152, 'x')), true, std::string(49152, 'x')}, // ends on a flush
        {"QQ", false, ""},                                                // padding missing
        {"QQ==QUJD", false, ""},                                          // more after the padding
        {"QU*D", false, ""},                                              // not in the alphabet
        {"QUJD=", false, ""},
        {encoded.substr(0, 70000) + "=" + encoded.substr(70000), false, ""},
    };
    for (const auto& c : cases) {
        auto file = SpoolFile::create(dir.path);
        ASSERT_TRUE(file.has_value());
        Base64Spooler spool(*file);
        for (std::size_t at = 0; at < c.text.size(); at += 1000 + at % 7)
            spool.write(std::string_view(c.text).substr(at, 1000 + at % 7));
        ASSERT_EQ(spool.finish(), c.ok) << c.text.substr(0, 40);
        if (c.ok) {
            EXPECT_TRUE(contents(**file) == c.bytes) << c.text.substr(0, 40);
        }
    }
}

} // namespace
