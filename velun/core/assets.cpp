/*
 * Finds packaged files in a sorted table, unpacks them on demand and names their content type. A
 * request path is trimmed and percent-decoded, then tried under several keys in turn; each hit is
 * found by binary search and decompressed into a fresh buffer. Nothing is cached, so every fetch
 * pays for decoding again. The table entries only point at the compressed bytes, while the results
 * own theirs.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace velun {

const AssetEntry* Assets::find(std::string_view key) const {
    // The search lands on the first key not less than the wanted one, so equality is checked
    // afterwards: with "/a" and "/c" stored, "/b" lands on "/c" and is rejected. Unsorted entries
    // would make present keys unfindable.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == entries_.end() || it->key != key) return nullptr;
    return &*it;
}

// A missing key and data that fails to decode both give nullopt; the decoder's text is dropped.
std::optional<std::vector<std::uint8_t>> Assets::get(std::string_view key) const {
    const AssetEntry* entry = find(key);
    if (!entry) return std::nullopt;
    auto decoded = brotli_decode(entry->data, entry->size);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(const std::uint8_t* data,
                                                                    std::size_t size) {
    constexpr std::size_t chunk = 4096;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::unexpected(std::string("out of memory"));
    std::vector<std::uint8_t> out;
    out.reserve(size);
    std::uint8_t buffer[chunk];
    const std::uint8_t* next_in = data;
    std::size_t avail_in = 0, consumed = 0;
    // Starting in this state makes the first pass load input before the decoder is called.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    for (;;) {
        // New input is loaded only when the decoder asks for it. When it stopped because the
        // output buffer was full, next_in and avail_in must stay as they are, or unread bytes
        // would be lost. An input of 10000 bytes goes in as 4096, 4096 and 1808.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            // Input that ends early leaves the result short of success, so truncated or empty data
            // is reported as corrupt below.
            if (consumed >= size) break;
            avail_in = std::min(chunk, size - consumed);
            next_in = data + consumed;
            consumed += avail_in;
        }
        std::uint8_t* next_out = buffer;
        std::size_t avail_out = chunk;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        out.insert(out.end(), buffer, next_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in) {
            // Should not happen: the decoder keeps what it was given.
            result = BROTLI_DECODER_RESULT_ERROR;
            break;
        }
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return std::unexpected(std::string("corrupt brotli stream"));
    return out;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A "%" without two hex digits after it is kept as plain text, so decoding cannot fail:
        // "%41" becomes "A", while "%4" and "%zz" stay unchanged.
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

std::expected<ResolvedAsset, std::string> resolve_asset(const Assets& assets,
                                                        std::string_view request_path) {
    std::string_view raw = request_path;
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    // The order sets the priority: for "/docs/" the keys are "/docs", "/docs.html",
    // "/docs/index.html" and then "/index.html". With the last one packaged and decodable, an
    // unknown path gets the main page instead of an error.
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                      "/index.html"};
    for (const auto& key : candidates) {
        if (assets.find(key)) {
            // An entry that fails to decode does not end the search; the next candidate is tried.
            if (auto bytes = assets.get(key)) return ResolvedAsset{key, std::move(*bytes)};
        }
    }
    return std::unexpected("asset not found: " + path);
}

std::string mime_type_for(std::string_view key) {
    // The last dot counts, so "/app.min.js" gives "js". The comparison is case-sensitive, and a
    // key without a dot falls through to the generic binary type.
    auto dot = key.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? "" : key.substr(dot + 1);
    struct Pair {
        std::string_view ext, type;
    };
    static constexpr Pair types[] = {
        {"html", "text/html"},        {"js", "text/javascript"},   {"mjs", "text/javascript"},
        {"css", "text/css"},          {"json", "application/json"}, {"png", "image/png"},
        {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},      {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"webp", "image/webp"},       {"woff2", "font/woff2"},
        {"woff", "font/woff"},        {"txt", "text/plain"},        {"wasm", "application/wasm"},
        {"map", "application/json"},  {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
    };
    for (const auto& p : types)
        if (p.ext == ext) return std::string(p.type);
    return "application/octet-stream";
}

} // namespace velun
