/*
 * Checks how packaged web files are found, decompressed and given a content type. Each test
 * compresses its own texts with Brotli and hands them over as entries that point at the bytes.
 * Assets::get looks up an exact key, while resolve_asset turns a request path into a key and falls
 * back to the page. The buffers must stay alive and unchanged while the assets built on them are
 * in use.
 */
#include "velun/core/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> compress(const std::string& text) {
    // Starts as the capacity of the buffer. The encoder overwrites it with the length it wrote,
    // which is why the vector is cut to size afterwards.
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<std::uint8_t> out(size);
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

// A small package: the page, a script, a picture and a nested page.
struct Fixture {
    // Owns the compressed bytes that entries point into, so it must not change once entries is
    // filled.
    std::map<std::string, std::vector<std::uint8_t>> blobs;
    std::vector<velun::AssetEntry> entries;
    Fixture() {
        for (auto [key, text] : std::map<std::string, std::string>{
                 {"/index.html", "<html>page</html>"},
                 {"/_nuxt/app.js", "console.log(1)"},
                 {"/logo.svg", "<svg/>"},
                 {"/guide.html", "guide"},
                 {"/docs/index.html", "docs"},
                 {"/a b.txt", "spaced"}})
            blobs[key] = compress(text);
        // Runs after all blobs are in place. The map is sorted, so the entries come out in key
        // order.
        for (auto& [key, data] : blobs) entries.push_back({key, data.data(), data.size()});
    }
    velun::Assets assets() const { return velun::Assets(entries); }
};

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Each request must resolve, and the key shows which rule applied. "/guide" gains ".html", "/docs"
// gains "/index.html", "/a%20b.txt" is percent-decoded, and a trailing slash after a file name is
// dropped. What matches nothing gets the page.
TEST(Assets, RequestPathsMapToFilesOrThePage) {
    Fixture f;
    auto assets = f.assets();
    struct Case {
        const char* request;
        const char* key;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/logo.svg", "/logo.svg"},
        {"/_nuxt/app.js", "/_nuxt/app.js"},
        {"/_nuxt/missing.js", "/index.html"}, // unknown script: the page, not an error
        {"/mailbox/inbox", "/index.html"},    // an app route
        {"/guide", "/guide.html"},
        {"/docs/", "/docs/index.html"},
        {"/docs", "/docs/index.html"},
        {"/LOGO.svg", "/index.html"},         // letter case matters
        {"/a%20b.txt", "/a b.txt"},
        {"/logo.svg/", "/logo.svg"},
    };
    for (const auto& c : cases) {
        auto r = velun::resolve_asset(assets, c.request);
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->key, c.key) << c.request;
    }
    EXPECT_EQ(text_of(velun::resolve_asset(assets, "/").value().bytes), "<html>page</html>");
}

TEST(Assets, WithoutThePageUnknownPathsFail) {
    auto data = compress("x");
    velun::AssetEntry only[] = {{"/logo.svg", data.data(), data.size()}};
    velun::Assets assets(only);
    auto r = velun::resolve_asset(assets, "/nothing");
    ASSERT_FALSE(r);
    // The message gives the path without its leading slash.
    EXPECT_EQ(r.error(), "asset not found: nothing");
}

// Unlike resolve_asset, get has no fallback: another letter case, a missing slash, a shortened key
// and an empty key all find nothing.
TEST(Assets, LookupIsExact) {
    Fixture f;
    auto assets = f.assets();
    EXPECT_TRUE(assets.get("/logo.svg"));
    EXPECT_FALSE(assets.get("/logo.SVG"));
    EXPECT_FALSE(assets.get("logo.svg"));
    EXPECT_FALSE(assets.get("/logo.sv"));
    EXPECT_FALSE(assets.get(""));
}

TEST(Assets, CorruptDataIsNotServed) {
    std::vector<std::uint8_t> junk = {0xff, 0x00, 0x13, 0x37, 0x42};
    EXPECT_FALSE(velun::brotli_decode(junk.data(), junk.size()));
    // The kept half is a valid beginning without an end. Decoding must fail and not hand back the
    // part it could read.
    auto good = compress(std::string(100000, 'a') + "end");
    good.resize(good.size() / 2); // cut short
    EXPECT_FALSE(velun::brotli_decode(good.data(), good.size()));
}

TEST(Assets, LargeFilesDecodeAcrossBuffers) {
    std::string big;
    // The remainders jump about, which keeps the text from shrinking to almost nothing. It comes
    // to roughly 244,000 bytes, so output has to be collected over several rounds.
    for (int i = 0; i < 50000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
    auto data = compress(big);
    auto out = velun::brotli_decode(data.data(), data.size());
    ASSERT_TRUE(out);
    EXPECT_EQ(text_of(*out), big);
}

TEST(Assets, ContentTypes) {
    EXPECT_EQ(velun::mime_type_for("/index.html"), "text/html");
    EXPECT_EQ(velun::mime_type_for("/_nuxt/a.js"), "text/javascript");
    EXPECT_EQ(velun::mime_type_for("/_nuxt/entry.css"), "text/css");
    EXPECT_EQ(velun::mime_type_for("/logo.svg"), "image/svg+xml");
    // A name without an extension gets the generic binary type.
    EXPECT_EQ(velun::mime_type_for("/noext"), "application/octet-stream");
}

} // namespace
