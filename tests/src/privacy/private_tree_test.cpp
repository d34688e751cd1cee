// The app's folders made private at start: wider modes narrowed, nothing outside touched.
#include "privacy/private_tree.hpp"
#include "support/shared_entries.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// lstat describes a link itself, not its target. The mask drops the file type and keeps the
// permission, set-id and sticky bits; 0 also comes back when the entry cannot be read.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

enum class Kind { Folder, File, Pipe };

// Missing parents are created first, with default modes. The chmod comes last because the umask
// cuts the modes given at creation. A folder that already exists is kept and only gets the new
// mode, as happens to webview/databases, which an earlier row made as a parent.
void make(const fs::path& p, Kind kind, mode_t mode) {
    fs::create_directories(p.parent_path());
    if (kind == Kind::Folder)
        fs::create_directory(p);
    else if (kind == Kind::File)
        std::ofstream(p) << "mail";
    else
        ::mkfifo(p.c_str(), 0600);
    ::chmod(p.c_str(), mode);
}

} // namespace

TEST(PrivateTree, WiderModesLoseTheirGroupAndOtherBits) {
    TempDir tmp;
    const fs::path root = tmp / "com.corvella.desktop";
    struct Case {
        const char* path;
        Kind kind;
        mode_t before, after;
    };
    // The expected mode is the old one without its group and other bits: 0775 becomes 0700, and a
    // file at 0755 becomes 0700 because the owner's execute bit stays. Nothing is added for the
    // owner either, so 0055 becomes 0000.
    const Case cases[] = {
        {"", Kind::Folder, 0755, 0700},
        {"logs", Kind::Folder, 0775, 0700},
        {"logs/frontend.log", Kind::File, 0644, 0600},
        {"webview/databases/indexeddb/v1/store.sqlite3", Kind::File, 0666, 0600},
        {"webview/databases", Kind::Folder, 0711, 0700},
        {"sidecar-runtime/secret.key", Kind::File, 0600, 0600},
        {"sidecar-runtime/helper", Kind::File, 0755, 0700},
        {"sidecar-runtime/kept", Kind::Folder, 0700, 0700},
        {"webview-cache/pipe", Kind::Pipe, 0622, 0600},
        {"webview-cache/locked", Kind::Folder, 0055, 0000},
    };
    for (const auto& c : cases)
        make(root / c.path, c.kind, c.before);

    corvella::privacy::make_tree_private(root);

    for (const auto& c : cases)
        EXPECT_EQ(testsupport::mode_text(mode_of(root / c.path)), testsupport::mode_text(c.after))
            << c.path;
    EXPECT_TRUE(testsupport::shared_entries(root).empty());
}

TEST(PrivateTree, LinksAreNeverFollowedOutOfTheTree) {
    TempDir tmp;
    const fs::path root = tmp / "app", outside = tmp / "outside";
    make(outside / "notes", Kind::Folder, 0755);
    make(outside / "notes/today.txt", Kind::File, 0644);
    make(outside / "shared.txt", Kind::File, 0644);
    make(root / "logs", Kind::Folder, 0755);
    // One link leads to a folder and one to a file, both outside root. chmod follows links, so a
    // pass that treated them as ordinary entries would change the modes of their targets.
    fs::create_directory_symlink(outside / "notes", root / "logs/notes");
    fs::create_symlink(outside / "shared.txt", root / "logs/shared.txt");

    corvella::privacy::make_tree_private(root);

    // Shows that the pass did its work inside the tree, so the unchanged modes below do not come
    // from a call that did nothing.
    EXPECT_EQ(mode_of(root / "logs"), 0700u);
    EXPECT_EQ(mode_of(outside / "notes"), 0755u);
    EXPECT_EQ(mode_of(outside / "notes/today.txt"), 0644u);
    EXPECT_EQ(mode_of(outside / "shared.txt"), 0644u);

    // The app's folder itself may be a link to where the user keeps it: that one is the tree.
    const fs::path moved = tmp / "moved";
    make(moved / "data.db", Kind::File, 0644);
    fs::create_directory_symlink(moved, tmp / "link-to-moved");
    corvella::privacy::make_tree_private(tmp / "link-to-moved");
    EXPECT_EQ(mode_of(moved / "data.db"), 0600u);

    // A folder that does not exist yet is nothing to do.
    corvella::privacy::make_tree_private(tmp / "missing");
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}
