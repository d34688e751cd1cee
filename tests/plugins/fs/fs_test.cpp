#include "plugins/http/plugin_call.hpp"
#include "support/temp_dir.hpp"

#include "velun/plugins/fs/base64.hpp"
#include "velun/plugins/fs/fs_plugin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using nettest::error_of;
using nettest::json;
using testsupport::read_text;
using testsupport::TempDir;
using velun::base64_decode;
using velun::base64_encode;
using velun::files::FsPlugin;

velun::CallScopes scope(std::initializer_list<std::string> patterns) {
    velun::CallScopes s;
    for (const auto& p : patterns)
        s.allow.push_back({{"path", p}});
    return s;
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

struct Fs : testing::Test {
    TempDir root;
    fs::path allowed = root / "allowed";
    fs::path outside = root / "outside";
    nettest::TestApp<FsPlugin> app{std::make_unique<FsPlugin>(), root.path};
    // Narrower than the access table's "**": only the allowed folder.
    velun::CallScopes scopes = scope({(root / "allowed").string() + "/**"});

    Fs() {
        fs::create_directories(allowed);
        write_file(outside / "secret.txt", "secret");
    }
    velun::Answer call(std::string_view command, json args) {
        return nettest::call(*app.plugin, app.handle(), command, std::move(args), scopes);
    }
    std::string at(const std::string& rel) const { return (allowed / rel).string(); }
};

TEST_F(Fs, BytesAndTextGoThereAndBackUnchanged) {
    const std::string bytes("\x00\x01\xfe\xff png\r\n", 10);
    ASSERT_TRUE(call("write_file", {{"path", at("a.bin")}, {"data", base64_encode(bytes)}}));
    auto read = call("read_file", {{"path", at("a.bin")}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(base64_decode(read->get<std::string>()).value(), bytes);

    ASSERT_TRUE(call("write_file", {{"path", at("t.txt")}, {"data", base64_encode("héllo\n")}}));
    ASSERT_TRUE(call(
        "write_file",
        {{"path", at("t.txt")}, {"data", base64_encode("more")}, {"options", {{"append", true}}}}));
    EXPECT_EQ(call("read_text_file", {{"path", at("t.txt")}}).value(), "héllo\nmore");
    write_file(allowed / "latin1.txt", "caf\xe9");
    EXPECT_EQ(call("read_text_file", {{"path", at("latin1.txt")}}).value(), "caf\xef\xbf\xbd");

    // Replacing a file keeps its permissions and leaves no temporary file behind.
    fs::permissions(allowed / "a.bin",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(call("write_file", {{"path", at("a.bin")}, {"data", base64_encode("new")}}));
    EXPECT_EQ(read_text(allowed / "a.bin"), "new");
    EXPECT_EQ(fs::status(allowed / "a.bin").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto listing = call("read_dir", {{"path", allowed.string()}});
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(listing->size(), 3u) << listing->dump();
}

TEST_F(Fs, WriteOptionsDecideWhetherAFileMayBeCreated) {
    write_file(allowed / "old.txt", "old");
    struct Case {
        const char* name;
        json options;
        std::string error; // empty: succeeds
    } cases[] = {
        {"new.txt", json::object(), ""},
        {"missing.txt",
         {{"create", false}},
         at("missing.txt") + ": No such file or directory (os error 2)"},
        {"old.txt", {{"createNew", true}}, at("old.txt") + ": File exists (os error 17)"},
        {"old.txt", {{"create", false}}, ""},
        {"", json::object(), allowed.string() + ": Is a directory (os error 21)"},
        {"x.txt",
         {{"append", "yes"}},
         "invalid args `options` for command `write_file`: append: invalid type: string \"yes\", "
         "expected a boolean"},
    };
    for (const auto& c : cases) {
        auto r =
            call("write_file",
                 {{"path", at(c.name)}, {"data", base64_encode("data")}, {"options", c.options}});
        EXPECT_EQ(r ? "" : r.error(), c.error) << c.name << " " << c.options.dump();
    }
    EXPECT_EQ(read_text(allowed / "old.txt"), "data");
    EXPECT_FALSE(fs::exists(allowed / "missing.txt"));
    auto bad = call("write_file", {{"path", at("y.txt")}, {"data", "***"}});
    EXPECT_EQ(bad.error(), "invalid args `data` for command `write_file`: invalid base64 data");
}

TEST_F(Fs, ReadDirTellsFilesFoldersAndLinksApart) {
    write_file(allowed / "b.txt", "b");
    fs::create_directory(allowed / "a-folder");
    fs::create_symlink("b.txt", allowed / "c-link");
    auto r = call("read_dir", {{"path", allowed.string()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json(*r), json::parse(R"([
        {"isDirectory": true, "isFile": false, "isSymlink": false, "name": "a-folder"},
        {"isDirectory": false, "isFile": true, "isSymlink": false, "name": "b.txt"},
        {"isDirectory": false, "isFile": false, "isSymlink": true, "name": "c-link"}])"));
}

TEST_F(Fs, PathsOutsideTheScopeAreRefusedHoweverTheyAreWritten) {
    fs::create_symlink(outside / "secret.txt", allowed / "file-link");
    fs::create_symlink(outside, allowed / "dir-link");
    fs::create_symlink("../outside", allowed / "relative-link");
    const std::string forbidden = "forbidden path: ";
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {(outside / "secret.txt").string(), forbidden + (outside / "secret.txt").string()},
        {at("../outside/secret.txt"), forbidden + (outside / "secret.txt").string()},
        {at("sub/../../outside/secret.txt"), forbidden + (outside / "secret.txt").string()},
        {at("file-link"), forbidden + at("file-link")},
        {at("dir-link/secret.txt"), forbidden + at("dir-link/secret.txt")},
        {at("relative-link/secret.txt"), forbidden + at("relative-link/secret.txt")},
        {at("dir-link/new.txt"),
         forbidden + at("dir-link/new.txt")}, // a file that does not exist yet
        {at("dir-link/new/deeper.txt"), forbidden + at("dir-link/new/deeper.txt")},
        {"allowed/notes.txt", "path must be absolute or start with a base directory such as "
                              "$APPDATA: allowed/notes.txt"},
        {"", "path must be absolute or start with a base directory such as $APPDATA: "},
        {at("x") + std::string("\0/../../outside/secret.txt", 26),
         "invalid path " + json(at("x") + std::string("\0/../../outside/secret.txt", 26)).dump() +
             ": it contains a NUL character"},
        {"$NOWHERE/x", "unknown base directory $NOWHERE"},
    };
    for (const auto& c : cases) {
        for (const char* command : {"read_file", "read_text_file"})
            EXPECT_EQ(error_of(call(command, {{"path", c.path}})), c.error)
                << command << " " << c.path;
        EXPECT_EQ(
            error_of(call("write_file", {{"path", c.path}, {"data", base64_encode("pwned")}})),
            c.error)
            << c.path;
    }
    EXPECT_EQ(error_of(call("read_dir", {{"path", at("dir-link")}})), forbidden + at("dir-link"));
    EXPECT_EQ(read_text(outside / "secret.txt"), "secret");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

    // A link that stays inside the allowed folder is followed.
    write_file(allowed / "real.txt", "real");
    fs::create_symlink("real.txt", allowed / "inner-link");
    EXPECT_EQ(call("read_text_file", {{"path", at("inner-link")}}).value(), "real");
}

TEST_F(Fs, BaseDirectoryVariablesExpandInPathsAndScopes) {
    scopes = scope({"$APPDATA/**"});
    auto data = root / "data/com.corvella.desktop";
    fs::create_directories(data);
    ASSERT_TRUE(call("write_file", {{"path", "$APPDATA/notes.txt"}, {"data", base64_encode("n")}}));
    EXPECT_EQ(read_text(data / "notes.txt"), "n");
    EXPECT_EQ(call("read_text_file", {{"path", (data / "notes.txt").string()}}).value(), "n");
    EXPECT_EQ(error_of(call("read_file", {{"path", "$APPCONFIG/x"}})),
              "forbidden path: " + (root / "config/com.corvella.desktop/x").string());
}

TEST_F(Fs, ExistsAndMkdirWithoutAScopeOfTheirOwnAreRefused) {
    // As the access table grants them: no path value at all.
    for (const char* command : {"exists", "mkdir"})
        EXPECT_EQ(
            error_of(nettest::call(*app.plugin, app.handle(), command, {{"path", at("d")}}, {})),
            "forbidden path: " + at("d"));
    EXPECT_FALSE(fs::exists(allowed / "d"));
    // With a scope they work.
    EXPECT_EQ(call("exists", {{"path", at("d")}}).value(), false);
    ASSERT_TRUE(call("mkdir", {{"path", at("d/e")}, {"options", {{"recursive", true}}}}));
    EXPECT_EQ(call("exists", {{"path", at("d/e")}}).value(), true);
}

TEST_F(Fs, OpenAndWriteAppendToAFile) {
    auto rid =
        call("open", {{"path", at("log.txt")}, {"options", {{"append", true}, {"create", true}}}});
    ASSERT_TRUE(rid) << rid.error();
    EXPECT_EQ(call("write", {{"rid", *rid}, {"data", base64_encode("one ")}}).value(), 4);
    EXPECT_EQ(call("write", {{"rid", *rid}, {"data", base64_encode("two")}}).value(), 3);
    EXPECT_EQ(read_text(allowed / "log.txt"), "one two");
    EXPECT_EQ(error_of(call("write", {{"rid", 999}, {"data", ""}})),
              "no open file has the resource id 999");
    EXPECT_EQ(error_of(call("open", {{"path", at("log.txt")}, {"options", {{"truncate", true}}}})),
              "invalid args `options` for command `open`: at least one of read, write or append "
              "must be true");
    EXPECT_EQ(error_of(call("open", {{"path", (outside / "secret.txt").string()},
                                     {"options", {{"write", true}}}})),
              "forbidden path: " + (outside / "secret.txt").string());
}

TEST(Base64, RoundTripsAndRefusesWhatIsNotBase64) {
    for (const std::string& s :
         std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(base64_decode(base64_encode(s)).value(), s);
    EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
    for (const char* bad : {"Zm9", "Zm9v!===", "Zg=a", "=Zg=", "Zm 9v", "Zg==Zg=="})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

} // namespace
