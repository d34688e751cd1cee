/*
 * Builds tar and gzip data in memory, unpacks it into temporary folders and compares the resulting
 * trees with what is expected. The UpdateArchive tests work on extract_tar and gunzip directly:
 * which members are accepted, which are refused, and that nothing lands outside the target folder.
 * The UpdateInstall tests go through install_archive, which takes the compressed archive, the
 * installed folder and the program's name, and must either replace the whole folder or leave it as
 * it was. Both groups describe a folder as a set of path strings, so the order of listing does not
 * matter.
 */
#include "velun/plugins/updater/archive.hpp"

#include "support/temp_dir.hpp"
#include "updater_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

namespace {

namespace fs = std::filesystem;
using namespace updatertest;
using testsupport::read_text;
using testsupport::TempDir;
using velun::updater::extract_tar;
using velun::updater::gunzip;
using velun::updater::install_archive;

// Every path below `root`, relative, with a trailing "/" for folders and
// " -> target" for links.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    // The iterator does not descend into linked folders by default, so a link such as lib/deep/up
    // that points back to the top is listed once and cannot cause an endless walk.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        auto rel = it->path().lexically_relative(root).string();
        // Links are tested first because is_directory follows them, and a link to a folder would
        // otherwise be listed as a folder.
        if (it->is_symlink())
            rel += " -> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            rel += "/";
        out.insert(rel);
    }
    return out;
}

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 keeps the
// set-user-id, set-group-id and sticky bits, without which the setuid check below could not fail
// on them.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(UpdateArchive, UnpacksFilesFoldersAndLinksInsideTheFolder) {
    TempDir tmp;
    fs::create_directory(tmp / "new");
    // 130 and 140 characters, with a last part longer than the 100 bytes of a tar header's name
    // field, so each needs one of the two long-name extensions used below.
    std::string long_name = "share/" + std::string(120, 'n') + ".txt";
    std::string pax_name = "share/" + std::string(130, 'p') + ".txt";
    // Covers accepted edge cases: "./" names the top folder itself and adds no entry, and lib/deep
    // and bin get created although no member declares them. Links may climb as long as they stay
    // inside, and lib/deep/up goes up two levels to land exactly on the top. The hard link's
    // target is counted from the top of the archive, not from the link.
    auto tar = Tar()
                   .dir("./")
                   .file("./Corvella", "program", 0755)
                   .file("lib/deep/libmail.so.1", "library")
                   .symlink("lib/deep/libmail.so", "libmail.so.1")
                   .symlink("bin/corvella", "../Corvella")
                   .symlink("lib/deep/up", "../..")
                   .hardlink("sidecar_api", "Corvella")
                   .file("setuid", "x", 04777)
                   .gnu_long_file(long_name, "gnu")
                   .pax_long_file(pax_name, "pax")
                   .bytes();
    auto r = extract_tar(tar, tmp / "new");
    ASSERT_TRUE(r) << r.error();

    auto root = tmp / "new";
    EXPECT_EQ(tree(root),
              (std::set<std::string>{"Corvella", "bin/", "bin/corvella -> ../Corvella", "lib/",
                                     "lib/deep/", "lib/deep/libmail.so.1",
                                     "lib/deep/libmail.so -> libmail.so.1", "lib/deep/up -> ../..",
                                     "sidecar_api", "setuid", "share/", long_name, pax_name}));
    // Reading through the links shows that they resolve, beyond having the right target text.
    EXPECT_EQ(read_text(root / "bin/corvella"), "program");
    EXPECT_EQ(read_text(root / "lib/deep/libmail.so"), "library");
    EXPECT_EQ(read_text(root / "sidecar_api"), "program");
    EXPECT_EQ(read_text(root / long_name), "gnu");
    EXPECT_EQ(read_text(root / pax_name), "pax");
    EXPECT_EQ(mode_of(root / "Corvella"), 0755u);
    EXPECT_EQ(mode_of(root / "setuid"), 0755u); // no set-user-id, no world write
}

TEST(UpdateArchive, RefusesMembersThatReachOutsideTheFolder) {
    // A link is judged from the folder it sits in: a/b/up is two levels deep, so its third ".."
    // leaves the top. A hard link's target is judged from the top instead. Members behind an
    // earlier link are refused even where that link stays inside, as "l" pointing to "real" does.
    // The error is a fragment looked for in the full message.
    struct Case {
        const char* what;
        Tar tar;
        const char* error;
    } cases[] = {
        {"an absolute path", Tar().file("/etc/evil", "x"), "absolute path"},
        {"a climbing path", Tar().file("lib/../../evil", "x"), "leaves its folder"},
        {"a bare climb", Tar().dir(".."), "leaves its folder"},
        {"an absolute link", Tar().symlink("etc", "/etc"), "outside its folder"},
        {"a link above the top", Tar().symlink("up", ".."), "outside its folder"},
        {"a nested link above the top", Tar().symlink("a/b/up", "../../../x"),
         "outside its folder"},
        // "d/r" is the top folder, so "d/r/.." would be the folder above it.
        {"a link that climbs after descending", Tar().symlink("d/r", "..").symlink("d/s", "r/.."),
         "outside its folder"},
        {"an empty link", Tar().symlink("l", ""), "outside its folder"},
        {"a file behind a link", Tar().dir("real").symlink("l", "real").file("l/x", "x"),
         "behind a link"},
        {"a file behind a file", Tar().file("f", "x").file("f/x", "x"), "behind a link or a file"},
        {"a hard link out", Tar().hardlink("h", "../outside/secret"), "leaves its folder"},
        {"a hard link through a link",
         Tar().dir("d").file("d/f", "x").symlink("l", "d").hardlink("h", "l/f"), "behind a link"},
        {"a hard link to a link", Tar().symlink("l", "x").hardlink("h", "l"), "not a file"},
        {"a device", Tar().special("dev", '3'), "special file"},
        {"a pipe", Tar().special("fifo", '6'), "special file"},
        {"a member twice", Tar().file("a", "1").file("a", "2"), "twice"},
        {"a damaged header", Tar().file("ok", "1").damaged("bad"), "damaged"},
    };
    for (auto& c : cases) {
        TempDir tmp;
        fs::create_directory(tmp / "new");
        // A sibling of the target folder, so "../outside/secret" names a file that exists and the
        // hard link cannot fail merely for lack of a target.
        fs::create_directory(tmp / "outside");
        std::ofstream(tmp / "outside/secret") << "secret";
        auto r = extract_tar(c.tar.bytes(), tmp / "new");
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
        EXPECT_EQ(tree(tmp / "outside"), std::set<std::string>{"secret"}) << c.what;
        // A member that escaped by one level, such as lib/../../evil, would appear here beside
        // "new". Files already unpacked inside "new" are accepted, since clearing up after a
        // failure is not checked at this level.
        for (const auto& p : tree(tmp.path))
            EXPECT_TRUE(p.starts_with("new") || p.starts_with("outside")) << c.what << ": " << p;
    }
}

TEST(UpdateArchive, ACutShortArchiveOrGzipIsRefused) {
    TempDir tmp;
    fs::create_directory(tmp / "new");
    // The member takes a 512-byte header and 2000 bytes of data, so the first 1024 bytes hold the
    // header and just 512 bytes of the data.
    std::string tar = Tar().file("Corvella", std::string(2000, 'x')).bytes();
    auto cut = extract_tar(tar.substr(0, 1024), tmp / "new");
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().find("cut short"), std::string::npos) << cut.error();

    std::string gz = gzip(tar);
    auto whole = gunzip(gz);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, tar);
    // Half of a real gzip stream starts correctly and ends too soon, while the plain text already
    // fails at the start. Both give the same message.
    for (auto bad : {gz.substr(0, gz.size() / 2), std::string("plain text, not gzip")}) {
        auto r = gunzip(bad);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("not a valid gzip file"), std::string::npos) << r.error();
    }
    // 1048576 zero bytes compress to very little, so the limit of 1000 has to apply to the
    // unpacked size, not to the input.
    auto bomb = gunzip(gzip(std::string(1 << 20, '\0')), 1000);
    ASSERT_FALSE(bomb);
    EXPECT_NE(bomb.error().find("more than 1000 bytes"), std::string::npos) << bomb.error();
}

// An installed application to be updated, with a neighbour file beside it that an update must not
// touch. tmp is declared before app because app's initializer uses it.
struct Installed {
    TempDir tmp;
    fs::path app = tmp / "opt/Corvella";
    Installed() {
        fs::create_directories(app / "lib");
        std::ofstream(app / "Corvella") << "old program";
        std::ofstream(app / "lib/old.so") << "old library";
        std::ofstream(tmp / "opt/neighbour") << "keep me";
        // An unusual mode, so the swap test can tell that the new folder takes it over from the
        // old one.
        fs::permissions(app, fs::perms(0750));
    }
};

TEST(UpdateInstall, SwapsTheNewFolderInAndLeavesNothingBehind) {
    Installed installed;
    auto archive =
        gzip(Tar().file("./Corvella", "new program", 0755).file("lib/new.so", "new").bytes());
    auto r = install_archive(archive, {installed.app, "Corvella"});
    ASSERT_TRUE(r) << r.error();
    // lib/old.so must be gone: the folder is replaced as a whole, not merged with the new files.
    EXPECT_EQ(tree(installed.app), (std::set<std::string>{"Corvella", "lib/", "lib/new.so"}));
    EXPECT_EQ(read_text(installed.app / "Corvella"), "new program");
    EXPECT_EQ(mode_of(installed.app), 0750u);
    // Lists the parent as well, where a leftover work folder or a backup of the old one would show
    // up.
    EXPECT_EQ(tree(installed.tmp / "opt"),
              (std::set<std::string>{"Corvella/", "Corvella/Corvella", "Corvella/lib/",
                                     "Corvella/lib/new.so", "neighbour"}));
}

TEST(UpdateInstall, AFailedUnpackLeavesTheInstalledFolderAsItWas) {
    // In the second case the program comes before the bad link, so a valid start of an archive
    // must not change the installation either.
    struct Case {
        const char* what;
        std::string archive;
        const char* error;
    } cases[] = {
        {"no program in it", gzip(Tar().file("other", "x").bytes()),
         "does not contain the program"},
        {"a hostile member", gzip(Tar().file("Corvella", "x").symlink("l", "/etc").bytes()),
         "outside its folder"},
        {"not gzip", "plain", "not a valid gzip file"},
    };
    for (const auto& c : cases) {
        Installed installed;
        auto before = tree(installed.tmp / "opt");
        auto r = install_archive(c.archive, {installed.app, "Corvella"});
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
        EXPECT_EQ(tree(installed.tmp / "opt"), before) << c.what;
        // tree compares names and not contents, so the program's text is checked separately.
        EXPECT_EQ(read_text(installed.app / "Corvella"), "old program");
    }
}

TEST(UpdateInstall, AFolderThatCannotBeReplacedIsRefusedUpFront) {
    Installed installed;
    auto r = velun::updater::check_install_writable(installed.tmp / "opt/missing");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("is not a folder"), std::string::npos) << r.error();
    // Permission bits do not hold root back, so the read-only folder below would not be refused.
    if (::geteuid() == 0)
        return; // root writes anywhere
    // Locks the parent and leaves the application folder writable, because swapping a folder
    // changes entries in its parent.
    fs::permissions(installed.tmp / "opt", fs::perms(0555));
    auto locked = velun::updater::check_install_writable(installed.app);
    // Restored before the assertion, which may return early. The temporary folder could not be
    // removed while opt is read-only.
    fs::permissions(installed.tmp / "opt", fs::perms(0755));
    ASSERT_FALSE(locked);
    EXPECT_NE(locked.error().find("is not writable"), std::string::npos) << locked.error();
}

} // namespace
