// A verified update's archive, of any shape: unpacked or refused, and never anything written
// beside the folder it is unpacked into, nor a link left there that leads out of it. The first
// byte says whether the rest is gzip (as installed) or the tar inside it.
#include "fuzz.hpp"
#include "velun/plugins/updater/archive.hpp"

#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace velun::updater;

namespace {

bool inside(const fs::path& root, const fs::path& p) {
    const auto rel = p.lexically_normal().lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

} // namespace

FUZZ_ENTRY {
    fuzz::Reader in{fuzz::bytes(data, size)};
    const bool gzipped = in.byte() & 1;
    std::string tar(in.rest);
    if (gzipped) {
        auto unpacked = gunzip(in.rest, 1u << 20);
        if (!unpacked)
            return 0;
        tar = std::move(*unpacked);
    }
    // A folder of its own for each input, gone again at its end.
    std::string made = (fs::temp_directory_path() / "corvella-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(made.data()) != nullptr);
    const fs::path box = made, dest = box / "app";
    fs::create_directory(dest);
    (void)extract_tar(tar, dest);
    for (const auto& e : fs::directory_iterator(box))
        FUZZ_CHECK(e.path() == dest);
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
        FUZZ_CHECK(it->is_symlink() || it->is_regular_file() || it->is_directory());
        if (it->is_symlink())
            FUZZ_CHECK(inside(dest, it->path().parent_path() / fs::read_symlink(it->path())));
    }
    fs::remove_all(box);
    return 0;
}
