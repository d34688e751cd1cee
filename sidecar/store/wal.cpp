#include "sidecar/store/wal.hpp"

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace sidecar::store::wal {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHeader = 32, kFrameHeader = 24, kIndexHeader = 48;
constexpr std::uint32_t kMagic = 0x377f0682, kVersion = 3007000;

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

const unsigned char* bytes(const std::string& s, std::size_t at) {
    return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

struct Sum {
    std::uint32_t a = 0, b = 0;
    bool operator==(const Sum&) const = default;
};

// The journal's running checksum over 8-byte words, each two 32-bit halves in the byte order
// the journal's magic number names.
void add(Sum& s, bool big, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        s.a += (big ? be32(p + i) : le32(p + i)) + s.b;
        s.b += (big ? be32(p + i + 4) : le32(p + i + 4)) + s.a;
    }
}

Sum stored(const unsigned char* p) {
    return {be32(p), be32(p + 4)};
}

bool page_size_ok(std::uint32_t size) {
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

struct Layout {
    std::uint32_t page_size = 0;
    bool big = false;
};

struct Frame {
    std::size_t index = 0; // 1-based, as SQLite counts them
    std::uint32_t page = 0, commit = 0;
    std::string salt;
    std::size_t data = 0; // offset of the page in the journal
};

// Frames whose checksum verifies from the one stored before them (the header's for the first),
// so that one damaged frame leaves the ones after it readable.
std::vector<Frame> verified_frames(const std::string& wal, const Layout& l) {
    std::vector<Frame> out;
    const std::size_t step = kFrameHeader + l.page_size;
    Sum before = stored(bytes(wal, 24));
    for (std::size_t at = kHeader, i = 1; at + step <= wal.size(); at += step, ++i) {
        const unsigned char* h = bytes(wal, at);
        Sum s = before;
        add(s, l.big, h, 8);
        add(s, l.big, h + kFrameHeader, l.page_size);
        before = stored(h + 16);
        if (be32(h) != 0 && s == before)
            out.push_back({i, be32(h), be32(h + 4), wal.substr(at + 8, 8), at + kFrameHeader});
    }
    return out;
}

// How far SQLite itself reads: frames in order while each carries the header's salt and its
// checksum follows from the one before; the last commit among them.
std::size_t sqlite_reads(const std::string& wal, const Layout& l) {
    const std::size_t step = kFrameHeader + l.page_size;
    Sum s = stored(bytes(wal, 24));
    std::size_t last_commit = 0;
    for (std::size_t at = kHeader, i = 1; at + step <= wal.size(); at += step, ++i) {
        const unsigned char* h = bytes(wal, at);
        if (std::memcmp(h + 8, bytes(wal, 16), 8) != 0 || be32(h) == 0)
            break;
        add(s, l.big, h, 8);
        add(s, l.big, h + kFrameHeader, l.page_size);
        if (!(s == stored(h + 16)))
            break;
        if (be32(h + 4) != 0)
            last_commit = i;
    }
    return last_commit;
}

// What the shared-memory index says of the journal: its last committed frame and the salt of
// the journal it indexes. Both copies of its header must agree and verify.
struct Index {
    std::uint32_t last_frame = 0;
    std::string salt;
};

std::optional<Index> read_index(const fs::path& shm) {
    std::ifstream in(shm, std::ios::binary);
    std::string head(2 * kIndexHeader, '\0');
    if (!in.read(head.data(), std::streamsize(head.size())))
        return std::nullopt;
    const unsigned char* h = bytes(head, 0);
    if (std::memcmp(h, h + kIndexHeader, kIndexHeader) != 0)
        return std::nullopt;
    std::uint32_t version, last;
    std::memcpy(&version, h, 4); // the index is in the machine's own byte order
    std::memcpy(&last, h + 16, 4);
    Sum s, kept;
    add(s, false, h, 40);
    std::memcpy(&kept.a, h + 40, 4);
    std::memcpy(&kept.b, h + 44, 4);
    if (version != kVersion || h[12] != 1 || !(s == kept))
        return std::nullopt;
    return Index{last, head.substr(32, 8)};
}

} // namespace

Reading inspect(const fs::path& db) {
    fs::path shm_path = db, wal_path = db;
    shm_path += "-shm";
    wal_path += "-wal";
    // The index before the journal: a writer adds frames before it indexes them.
    const auto index = read_index(shm_path);
    const auto journal = read_file(wal_path);
    if (!journal || journal->empty())
        return {index && index->last_frame > 0 ? Reading::State::Missing : Reading::State::Sound,
                {}};
    const std::string& wal = *journal;

    bool header_ok = false;
    Layout layout;
    if (wal.size() >= kHeader) {
        const std::uint32_t magic = be32(bytes(wal, 0));
        Sum s;
        layout = {be32(bytes(wal, 8)), (magic & 1) != 0};
        add(s, layout.big, bytes(wal, 0), 24);
        header_ok = (magic & ~1u) == kMagic && be32(bytes(wal, 4)) == kVersion &&
                    page_size_ok(layout.page_size) && s == stored(bytes(wal, 24));
    }
    std::vector<Frame> frames;
    if (header_ok) {
        frames = verified_frames(wal, layout);
    } else if (wal.size() >= kHeader) {
        // A damaged header no longer says how the frames are laid out: take the layout under
        // which the most of them verify.
        for (std::uint32_t size = 512; size <= 65536; size *= 2)
            for (bool big : {false, true}) {
                auto found = verified_frames(wal, {size, big});
                if (found.size() > frames.size()) {
                    frames = std::move(found);
                    layout = {size, big};
                }
            }
    }
    // The journal's own frames carry its salt; older ones left behind it carry an earlier one.
    const std::string salt =
        header_ok ? wal.substr(16, 8) : (frames.empty() ? std::string() : frames.front().salt);
    std::erase_if(frames, [&](const Frame& f) { return f.salt != salt; });

    const std::size_t read_by_sqlite = header_ok ? sqlite_reads(wal, layout) : 0;
    std::size_t last_commit = 0;
    for (const auto& f : frames)
        if (f.commit != 0)
            last_commit = f.index;
    const std::size_t indexed = index && index->salt == salt ? index->last_frame : 0;
    if (header_ok && last_commit <= read_by_sqlite && indexed <= read_by_sqlite)
        return {};

    Reading out{Reading::State::Damaged, read_file(db).value_or(std::string())};
    std::string& image = out.image;
    std::map<std::uint32_t, std::size_t> pending;
    for (const auto& f : frames) {
        pending[f.page] = f.data;
        if (f.commit == 0)
            continue;
        for (const auto& [page, data] : pending) {
            const std::size_t at = std::size_t(page - 1) * layout.page_size;
            if (image.size() < at + layout.page_size)
                image.resize(at + layout.page_size, '\0');
            image.replace(at, layout.page_size, wal, data, layout.page_size);
        }
        image.resize(std::size_t(f.commit) * layout.page_size, '\0');
        pending.clear();
    }
    // Read and write versions 2 mean "journal beside me"; the image has none.
    if (image.size() >= 100 && image[18] == 2 && image[19] == 2)
        image[18] = image[19] = 1;
    return out;
}

} // namespace sidecar::store::wal
