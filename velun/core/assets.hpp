#pragma once
// The front end's files, compressed with brotli and compiled in.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velun {

struct AssetEntry {
    std::string_view key; // request path, begins with "/"
    const std::uint8_t* data;
    std::size_t size; // compressed size
};

class Assets {
  public:
    // Entries sorted by key (bytewise), so lookup is exact and needs no table at start.
    explicit constexpr Assets(std::span<const AssetEntry> sorted) : entries_(sorted) {}
    // With the hashes ("'sha256-…'") of the inline scripts and styles of its pages,
    // which the served pages' content-security policy allows.
    constexpr Assets(std::span<const AssetEntry> sorted,
                     std::span<const std::string_view> script_hashes,
                     std::span<const std::string_view> style_hashes)
        : entries_(sorted), script_hashes_(script_hashes), style_hashes_(style_hashes) {}

    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
    const AssetEntry* find(std::string_view key) const;
    std::span<const AssetEntry> entries() const { return entries_; }
    std::span<const std::string_view> script_hashes() const { return script_hashes_; }
    std::span<const std::string_view> style_hashes() const { return style_hashes_; }

  private:
    std::span<const AssetEntry> entries_;
    std::span<const std::string_view> script_hashes_;
    std::span<const std::string_view> style_hashes_;
};

// Brotli decode with 4 KiB streaming buffers.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(const std::uint8_t* data,
                                                                    std::size_t size);

struct ResolvedAsset {
    std::string key;
    std::vector<std::uint8_t> bytes;
};

// Maps a request path to a file of the package, falling back to the HTML page.
// Fails with "asset not found: <path>".
std::expected<ResolvedAsset, std::string> resolve_asset(const Assets& assets,
                                                        std::string_view request_path);

// Content type by file extension.
std::string mime_type_for(std::string_view key);

} // namespace velun
