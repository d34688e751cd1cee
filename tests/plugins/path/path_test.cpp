/*
 * Covers path handling at three levels: the text-only functions, the lookup of named base
 * directories, and the plugin commands on top of them. The text functions are compared with fixed
 * results and need no files. The directory tests build an AppPaths from a hand-made environment,
 * so the variables of the machine running them do not matter. The plugin test sends calls through
 * the Harness and checks that arguments are read, and errors worded, as a caller would see them.
 */
#include "velun/plugins/path/base_dirs.hpp"
#include "velun/plugins/path/path_ops.hpp"
#include "velun/plugins/path/path_plugin.hpp"

#include "plugins/plugin_harness.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace velun::path;
using plugintest::json;
using plugintest::plugin_call;
using testing::HasSubstr;

TEST(PathOps, LexicalFunctionsAgreeWithTheirTable) {
    struct Case {
        // `normalized`, `dir`, `base` and `ext` are the expected results of normalize, dirname,
        // basename and extname for `path`.
        std::string_view path, normalized, dir, base, ext;
    };
    // normalize keeps a trailing slash, drops `..` at the root of an absolute path and keeps it at
    // the front of a relative one: in `a/../../b` the first `..` cancels `a` and the second stays,
    // giving `../b`. dirname cuts the text without normalizing it, so `/a//b/../c/.` keeps its
    // dots. A leading dot starts no extension, while a trailing one is an extension by itself.
    const Case cases[] = {
        {"/a/b/c.txt", "/a/b/c.txt", "/a/b", "c.txt", ".txt"},
        {"/a//b/../c/./d.tar.gz", "/a/c/d.tar.gz", "/a//b/../c/.", "d.tar.gz", ".gz"},
        {"a/b/", "a/b/", "a", "b", ""},
        {"../../x", "../../x", "../..", "x", ""},
        {"a/../../b", "../b", "a/../..", "b", ""},
        {"/../..", "/", "/..", "..", ""},
        {"/", "/", "/", "", ""},
        {"", ".", ".", "", ""},
        {"./", "./", ".", ".", ""},
        {"file", "file", ".", "file", ""},
        {"/home/u/.bashrc", "/home/u/.bashrc", "/home/u", ".bashrc", ""},
        {"notes.", "notes.", ".", "notes.", "."},
        {"//srv///data//", "/srv/data/", "//srv", "data", ""},
        {"..a.b", "..a.b", ".", "..a.b", ".b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(normalize(c.path), c.normalized);
        EXPECT_EQ(dirname(c.path), c.dir);
        EXPECT_EQ(basename(c.path), c.base);
        EXPECT_EQ(extname(c.path), c.ext);
        EXPECT_EQ(is_absolute(c.path), c.path.starts_with('/'));
    }
    // The suffix is removed only when something remains before it, so a file named just `.pdf`
    // keeps its name.
    EXPECT_EQ(basename("/x/report.pdf", ".pdf"), "report");
    EXPECT_EQ(basename("/x/.pdf", ".pdf"), ".pdf");
}

TEST(PathOps, JoinAndResolve) {
    // Empty parts are skipped and the joined text is normalized: `..` cancels `mail`, which leaves
    // `/data/inbox/a.eml`.
    EXPECT_EQ(join({"/data", "mail/", "../inbox", "", "a.eml"}), "/data/inbox/a.eml");
    EXPECT_EQ(join({"a", "/b"}), "a/b"); // a later absolute part does not restart
    EXPECT_EQ(join({}), ".");
    EXPECT_EQ(join({"", ""}), ".");
    // Only `x` can be cancelled; the first and last `..` have nothing before them to remove and
    // stay.
    EXPECT_EQ(join({"..", "x", "..", ".."}), "../..");

    EXPECT_EQ(resolve({"a", "b/"}, "/work"), "/work/a/b");
    // Unlike join, resolve starts again at the last absolute part: `/etc/x` is dropped, and `log`
    // and `..` cancel, leaving `/var`. The working directory counts only when no part is absolute.
    EXPECT_EQ(resolve({"/etc", "x", "/var", "log", ".."}, "/work"), "/var");
    EXPECT_EQ(resolve({}, "/work"), "/work");
    EXPECT_EQ(resolve({"../../../.."}, "/work"), "/");
}

// The last argument is the path of the executable; its folder is what the `Resource` and
// `Executable` lookups are expected to return.
velun::AppPaths paths_with(std::map<std::string, std::string> env) {
    return velun::AppPaths("com.corvella.test", testsupport::env_of(std::move(env)),
                           "/opt/corvella/corvella");
}

TEST(BaseDirectories, ResolveFromTheEnvironmentAndTheUserDirsFile) {
    testsupport::TempDir tmp;
    auto home = tmp.path.string();
    // The home must be a real folder here, because the user-dirs file is read from disk below it.
    std::filesystem::create_directories(tmp / ".config");
    std::ofstream(tmp / ".config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                  << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                                  << "XDG_PICTURES_DIR=\"relative/ignored\"\n";
    // Each kind of source appears once: an absolute variable is used as it stands, a relative one
    // is ignored in favour of the default below HOME, and the file's `$HOME` is filled in from
    // this environment. The relative pictures entry in the file likewise falls back to `Pictures`.
    auto paths = paths_with({{"HOME", home},
                             {"XDG_CACHE_HOME", "/var/cache/u"},
                             {"XDG_DATA_HOME", "not/absolute"},
                             {"XDG_MUSIC_DIR", "/media/music"}});
    const std::pair<std::string_view, std::string> expected[] = {
        {"AppConfig", home + "/.config/com.corvella.test"},
        {"AppData", home + "/.local/share/com.corvella.test"},
        {"AppLog", home + "/.local/share/com.corvella.test/logs"},
        {"AppCache", "/var/cache/u/com.corvella.test"},
        {"Cache", "/var/cache/u"},
        {"Font", home + "/.local/share/fonts"},
        {"Document", home + "/Dokumente"},
        {"Picture", home + "/Pictures"},
        {"Audio", "/media/music"},
        {"Download", home + "/Downloads"},
        {"Home", home},
        {"Resource", "/opt/corvella"},
        {"Executable", "/opt/corvella"},
        {"Temp", "/tmp"},
    };
    for (const auto& [name, path] : expected) {
        auto r = resolve_directory(paths, name, std::nullopt);
        ASSERT_TRUE(r) << name << ": " << r.error();
        EXPECT_EQ(r->string(), path) << name;
    }
    // The runtime directory has no fallback, so the lookup fails and names the variable that is
    // unset.
    auto runtime = resolve_directory(paths, "Runtime", std::nullopt);
    ASSERT_FALSE(runtime);
    EXPECT_THAT(runtime.error(), HasSubstr("XDG_RUNTIME_DIR"));
    auto nohome = resolve_directory(paths_with({}), "AppData", std::nullopt);
    ASSERT_FALSE(nohome);
    EXPECT_THAT(nohome.error(), HasSubstr("HOME is not set"));
}

TEST(BaseDirectories, ARelativePathStaysBelowItsDirectory) {
    auto paths = paths_with({{"HOME", "/home/u"}, {"XDG_DOWNLOAD_DIR", "/home/u/Downloads"}});
    // The result is normalized and loses its trailing slash. An empty path or `.` means the
    // directory itself.
    const std::pair<std::string_view, std::string> inside[] = {
        {"shots/today.png", "/home/u/Downloads/shots/today.png"},
        {"a/../b/", "/home/u/Downloads/b"},
        {".", "/home/u/Downloads"},
        {"", "/home/u/Downloads"},
    };
    for (const auto& [rel, path] : inside) {
        auto r = resolve_directory(paths, "Download", rel);
        ASSERT_TRUE(r) << rel << ": " << r.error();
        EXPECT_EQ(r->string(), path);
    }
    // `a/../../b` is refused because it climbs out on the way, even though it ends in a plain
    // name. The NUL case needs its explicit length; built from the literal alone, the view would
    // end at `a` and be accepted.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"..", "leaves the Download directory"},
        {"a/../../b", "leaves the Download directory"},
        {"/etc/passwd", "must be relative to the Download directory"},
        {std::string_view("a\0b", 3), "NUL"},
    };
    for (const auto& [rel, text] : refused) {
        auto r = resolve_directory(paths, "Download", rel);
        ASSERT_FALSE(r) << rel;
        EXPECT_THAT(r.error(), HasSubstr(std::string(text)));
    }
    // Directory names are case-sensitive: `AppData` is known, `appdata` is not, and the error
    // lists the valid names.
    auto unknown = resolve_directory(paths, "appdata", std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error(),
                HasSubstr("unknown directory \"appdata\"; expected one of Audio,"));
}

TEST(PathPlugin, CommandsReadTheirArgumentsAndRefuseBadOnes) {
    plugintest::Harness h;
    h.builder.env(testsupport::env_of({{"HOME", "/home/u"}}));
    h.add(std::make_unique<PathPlugin>());
    // The first five calls succeed and the last five fail. A null `path` counts as absent, and a
    // single text given for `paths` is refused instead of being taken as a list of one.
    auto answers = h.run({
        plugin_call("path|resolve_directory",
                    {{"directory", "AppConfig"}, {"path", "settings.json"}}),
        plugin_call("path|resolve_directory", {{"directory", "AppData"}, {"path", nullptr}}),
        plugin_call("path|join", {{"paths", {"/a", "b", "../c"}}}),
        plugin_call("path|basename", {{"path", "/x/a.eml"}, {"ext", ".eml"}}),
        plugin_call("path|is_absolute", {{"path", "rel/x"}}),
        plugin_call("path|resolve_directory", {{"directory", "AppData"}, {"path", "../../etc"}}),
        plugin_call("path|join", {{"paths", {"a", 1}}}),
        plugin_call("path|normalize", {{"path", std::string("/a\0b", 4)}}),
        plugin_call("path|dirname", json::object()),
        plugin_call("path|resolve", {{"paths", "a"}}),
    });
    ASSERT_EQ(answers.size(), 10u);
    EXPECT_EQ(answers[0].value(), "/home/u/.config/com.corvella.test/settings.json");
    EXPECT_EQ(answers[1].value(), "/home/u/.local/share/com.corvella.test");
    EXPECT_EQ(answers[2].value(), "/a/c");
    EXPECT_EQ(answers[3].value(), "a");
    EXPECT_EQ(answers[4].value(), false);
    EXPECT_THAT(answers[5].error(), HasSubstr("leaves the AppData directory"));
    EXPECT_THAT(answers[6].error(), HasSubstr("invalid args `paths` for command `join`"));
    EXPECT_EQ(answers[7].error(), "paths must not contain NUL characters");
    EXPECT_THAT(answers[8].error(), HasSubstr("missing required key path"));
    EXPECT_THAT(answers[9].error(), HasSubstr("expected a sequence"));
}

} // namespace
