// Build step: compresses every file of the built front end with brotli into one
// blob and writes the sorted lookup table that the shell compiles in, with the
// hashes of the pages' inline scripts and styles, the only inline code the
// page's content-security policy lets run.
//   pack_frontend <dist dir> <out .cpp> <out .S> <out blob>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::vector<unsigned char> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

static std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

static std::string lower(std::string s) {
    for (auto& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value of attribute `name` in a tag's attribute text, or nothing.
static std::optional<std::string> attribute(const std::string& attrs, const std::string& name) {
    std::string low = lower(attrs);
    for (std::size_t at = low.find(name); at != std::string::npos; at = low.find(name, at + 1)) {
        bool starts = at == 0 || std::isspace(static_cast<unsigned char>(low[at - 1]));
        std::size_t end = at + name.size();
        if (!starts || (end < low.size() && (std::isalnum(static_cast<unsigned char>(low[end])) ||
                                             low[end] == '-')))
            continue;
        while (end < low.size() && std::isspace(static_cast<unsigned char>(low[end])))
            ++end;
        if (end >= low.size() || low[end] != '=')
            return std::string();
        ++end;
        while (end < low.size() && std::isspace(static_cast<unsigned char>(low[end])))
            ++end;
        if (end < low.size() && (low[end] == '"' || low[end] == '\'')) {
            std::size_t close = low.find(low[end], end + 1);
            return attrs.substr(end + 1, close == std::string::npos ? std::string::npos : close - end - 1);
        }
        std::size_t stop = end;
        while (stop < low.size() && !std::isspace(static_cast<unsigned char>(low[stop])))
            ++stop;
        return attrs.substr(end, stop - end);
    }
    return std::nullopt;
}

static std::string csp_hash(const std::string& text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

// Inline <script> elements that run (not data blocks, not those with a src) and
// inline <style> elements, hashed over their exact text as the browser does.
static void inline_hashes(const std::string& html, std::set<std::string>& scripts,
                          std::set<std::string>& styles) {
    std::string low = lower(html);
    for (const char* tag : {"script", "style"}) {
        std::string open = std::string("<") + tag, close = std::string("</") + tag;
        for (std::size_t at = low.find(open); at != std::string::npos; at = low.find(open, at + 1)) {
            std::size_t after = at + open.size();
            if (after >= low.size() || !(std::isspace(static_cast<unsigned char>(low[after])) ||
                                         low[after] == '>'))
                continue;
            std::size_t gt = low.find('>', after);
            std::size_t end = gt == std::string::npos ? gt : low.find(close, gt + 1);
            if (end == std::string::npos)
                break;
            std::string attrs = html.substr(after, gt - after);
            std::string body = html.substr(gt + 1, end - gt - 1);
            if (std::string(tag) == "style") {
                styles.insert(csp_hash(body));
                continue;
            }
            auto type = attribute(attrs, "type");
            std::string t = type ? lower(*type) : std::string();
            bool runs = t.empty() || t == "module" || t == "text/javascript" ||
                        t == "application/javascript";
            if (runs && !attribute(attrs, "src"))
                scripts.insert(csp_hash(body));
        }
    }
}

static void write_hashes(std::ostream& c, const char* name, const std::set<std::string>& hashes) {
    if (hashes.empty()) {
        c << "constexpr std::span<const std::string_view> " << name << "{};\n";
        return;
    }
    c << "const std::string_view " << name << "[] = {\n";
    for (const auto& h : hashes)
        c << "    " << cpp_string(h) << ",\n";
    c << "};\n";
}

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: pack_frontend <dist> <out.cpp> <out.S> <out.blob>\n");
        return 2;
    }
    fs::path dist = argv[1];
    if (!fs::is_directory(dist) || !fs::exists(dist / "index.html")) {
        std::fprintf(stderr, "pack_frontend: %s holds no built front end (index.html missing)\n",
                     dist.c_str());
        return 1;
    }
    struct Item {
        std::string key;
        std::size_t offset, size;
    };
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        std::string rel = fs::relative(e.path(), dist).generic_string();
        files.emplace_back("/" + rel, e.path());
    }
    std::sort(files.begin(), files.end());

    if (sodium_init() < 0) {
        std::fprintf(stderr, "pack_frontend: libsodium did not start\n");
        return 1;
    }
    std::vector<unsigned char> blob;
    std::vector<Item> items;
    std::set<std::string> script_hashes, style_hashes;
    for (const auto& [key, path] : files) {
        auto data = read_file(path);
        if (key.ends_with(".html"))
            inline_hashes(std::string(data.begin(), data.end()), script_hashes, style_hashes);
        std::size_t cap = BrotliEncoderMaxCompressedSize(data.size());
        if (cap == 0) cap = data.size() + 1024;
        std::vector<unsigned char> out(cap);
        std::size_t out_size = out.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                   data.size(), data.data(), &out_size, out.data())) {
            std::fprintf(stderr, "pack_frontend: could not compress %s\n", path.c_str());
            return 1;
        }
        items.push_back({key, blob.size(), out_size});
        blob.insert(blob.end(), out.begin(), out.begin() + long(out_size));
    }

    {
        std::ofstream b(argv[4], std::ios::binary);
        b.write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
        if (!b) return 1;
    }
    {
        std::ofstream s(argv[3]);
        s << "    .section .rodata\n    .global corvella_frontend_blob\n"
             "    .type corvella_frontend_blob, @object\n    .balign 16\n"
             "corvella_frontend_blob:\n    .incbin \""
          << fs::absolute(argv[4]).string() << "\"\n"
          << "    .byte 0\n    .size corvella_frontend_blob, " << blob.size() + 1 << "\n"
          << "    .section .note.GNU-stack,\"\",@progbits\n";
        if (!s) return 1;
    }
    {
        std::ofstream c(argv[2]);
        c << "// Generated by pack_frontend; do not edit.\n"
             "#include \"package/frontend_assets.hpp\"\n\n"
             "extern \"C\" const std::uint8_t corvella_frontend_blob[];\n\n"
             "namespace corvella {\nnamespace {\n"
             "const velun::AssetEntry entries[] = {\n";
        for (const auto& it : items)
            c << "    {" << cpp_string(it.key) << ", corvella_frontend_blob + " << it.offset << ", "
              << it.size << "},\n";
        c << "};\n";
        write_hashes(c, "script_hashes", script_hashes);
        write_hashes(c, "style_hashes", style_hashes);
        c << "const velun::Assets assets{entries, script_hashes, style_hashes};\n} // namespace\n\n"
             "const velun::Assets& frontend_assets() { return assets; }\n"
             "} // namespace corvella\n";
        if (!c) return 1;
    }
    std::printf("pack_frontend: %zu files, %zu bytes compressed, %zu inline scripts and %zu inline "
                "styles allowed by hash\n",
                items.size(), blob.size(), script_hashes.size(), style_hashes.size());
    return 0;
}
