/*
 * Drives the store plugin through its named commands with JSON arguments and checks both the
 * replies and the files it leaves on disk. A test makes a temporary home, opens a Session over it,
 * loads a file to get a resource id, and passes that id to the later commands. Ending one Session
 * and starting another over the same home stands for an application restart. The home is declared
 * before its sessions, because a plugin may still write there while it is being destroyed.
 */
#include "plugins/http/plugin_call.hpp"
#include "support/temp_dir.hpp"

#include "velun/plugins/store/store_plugin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nettest::json;
using testsupport::read_text;
using testsupport::TempDir;
using velun::store::StorePlugin;

// One run of the application over a home folder. Its end is part of what is tested, so tests that
// look at the file afterwards put it in an inner scope.
struct Session {
    nettest::TestApp<StorePlugin> app;
    explicit Session(const TempDir& home) : app(std::make_unique<StorePlugin>(), home.path) {}
    // Returns the raw answer, for tests that expect a refusal and inspect its error.
    velun::Answer operator()(std::string_view command, json args) {
        return nettest::call(*app.plugin, app.handle(), command, std::move(args));
    }
    // Passes a copy of args on, so the failure message can still print them. A failed command
    // yields a null json and the test continues. Null is also a normal reply, to save for
    // instance, so it is the EXPECT_TRUE that tells the two apart.
    json ok(std::string_view command, json args) {
        auto a = (*this)(command, args);
        EXPECT_TRUE(a) << command << " " << args.dump() << ": " << a.error();
        return a ? json(*a) : json();
    }
};

fs::path data_dir(const TempDir& home) {
    return home / "data/com.corvella.desktop";
}

// Creates the data folder too, because tests call this before any Session exists.
void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Waits for a condition that a worker makes true; a guard, not a measurement.
template <class F> bool eventually(F condition) {
    // 1000 rounds of 10 ms allow about ten seconds, and a condition that holds early returns at
    // once. The check after the loop covers a change made during the last sleep.
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

TEST(Store, ValuesSurviveASaveAndANewSession) {
    TempDir home;
    const json values = {{"text", "héllo"},         {"number", 42},
                         {"flag", false},           {"nothing", nullptr},
                         {"list", {1, "two", 3.5}}, {"nested", {{"session", {{"token", "t"}}}}}};
    {
        Session s(home);
        // With autoSave off, no timer is involved in the writing of this file.
        auto rid =
            s.ok("load", {{"path", "corvella_auth.json"}, {"options", {{"autoSave", false}}}});
        for (const auto& [k, v] : values.items())
            s.ok("set", {{"rid", rid}, {"key", k}, {"value", v}});
        // The reply tells whether the key was there, so deleting it a second time gives false.
        EXPECT_EQ(s.ok("delete", {{"rid", rid}, {"key", "flag"}}), true);
        EXPECT_EQ(s.ok("delete", {{"rid", rid}, {"key", "flag"}}), false);
        EXPECT_EQ(s.ok("save", {{"rid", rid}}), nullptr);
    }
    auto file = data_dir(home) / "corvella_auth.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Readable and writable by the owner alone, as the file may hold login tokens such as the
    // nested one above.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Six values were set and "flag" was deleted, which leaves five in the file.
    EXPECT_EQ(json::parse(read_text(file)).size(), values.size() - 1);

    Session s(home);
    auto rid = s.ok("load", {{"path", "corvella_auth.json"}});
    for (const auto& [k, v] : values.items()) {
        // get answers with a pair of the value and whether the key exists. The deleted "flag"
        // gives [null, false], while the stored null under "nothing" gives [null, true].
        auto want = k == "flag" ? json::array({nullptr, false}) : json::array({v, true});
        EXPECT_EQ(s.ok("get", {{"rid", rid}, {"key", k}}), want) << k;
    }
    EXPECT_EQ(s.ok("has", {{"rid", rid}, {"key", "nothing"}}),
              true); // a null value is still a value
    EXPECT_EQ(s.ok("length", {{"rid", rid}}), 5);
    EXPECT_EQ(s.ok("keys", {{"rid", rid}}), json({"list", "nested", "nothing", "number", "text"}));
    // Index 4 is the last of the five entries. A braced list of two plain strings becomes a JSON
    // array, which matches the key and value pair an entry consists of.
    EXPECT_EQ(s.ok("entries", {{"rid", rid}})[4], json({"text", "héllo"}));
}

TEST(Store, ChangesAreSavedByThemselvesAfterTheDebounce) {
    TempDir home;
    Session s(home);
    // autoSave given as a number is the delay in milliseconds, kept short here so the test
    // finishes quickly.
    auto rid = s.ok("load", {{"path", "corvella_account_state.json"},
                             {"options", {{"defaults", json::object()}, {"autoSave", 20}}}});
    s.ok("set", {{"rid", rid}, {"key", "locked"}, {"value", true}});
    s.ok("set", {{"rid", rid}, {"key", "required"}, {"value", false}});
    auto file = data_dir(home) / "corvella_account_state.json";
    // The file may not hold valid JSON yet while polling, and parse would throw on that, so accept
    // is asked first. Both keys must be present, so a save holding just the first change does not
    // end the wait.
    EXPECT_TRUE(eventually([&] {
        auto text = read_text(file);
        return json::accept(text) &&
               json::parse(text) == json({{"locked", true}, {"required", false}});
    })) << read_text(file);
}

TEST(Store, UnsavedChangesAreWrittenWhenThePluginEnds) {
    TempDir home;
    {
        // autoSave is off and save is not called, which leaves the end of this scope as the one
        // thing that can write the file.
        Session s(home);
        auto rid = s.ok("load", {{"path", "later.json"}, {"options", {{"autoSave", false}}}});
        s.ok("set", {{"rid", rid}, {"key", "k"}, {"value", "v"}});
    }
    EXPECT_EQ(json::parse(read_text(data_dir(home) / "later.json")), json({{"k", "v"}}));
}

TEST(Store, TwoLoadsOfOneFileShareOneStore) {
    TempDir home;
    Session s(home);
    // Before any load the file has no store, and the answer is null instead of an error.
    EXPECT_EQ(s.ok("get_store", {{"path", "corvella_inbox_accounts.json"}}), nullptr);
    auto first = s.ok("load", {{"path", "corvella_inbox_accounts.json"},
                               {"options", {{"defaults", {{"registry", nullptr}}}}}});
    // The options differ from those of the first load, yet the same id must come back.
    auto second =
        s.ok("load", {{"path", "corvella_inbox_accounts.json"}, {"options", {{"autoSave", 100}}}});
    EXPECT_EQ(first, second);
    EXPECT_EQ(s.ok("get_store", {{"path", "corvella_inbox_accounts.json"}}), first);
    EXPECT_NE(s.ok("load", {{"path", "other.json"}}), first);
    // Set through one id and read through the other, so the sharing is checked on the data as well
    // as on the ids.
    s.ok("set", {{"rid", second}, {"key", "registry"}, {"value", {{"accounts", json::array()}}}});
    EXPECT_EQ(s.ok("get", {{"rid", first}, {"key", "registry"}}),
              json::array({{{"accounts", json::array()}}, true}));
}

TEST(Store, DefaultsFillWhatTheFileLacksAndResetReturnsToThem) {
    TempDir home;
    write_file(data_dir(home) / "prefs.json", R"({"theme": "dark"})");
    Session s(home);
    auto rid = s.ok("load", {{"path", "prefs.json"},
                             {"options", {{"defaults", {{"theme", "light"}, {"size", 1}}}}}});
    // "dark" from the file wins over the default "light", while "size" is missing from the file
    // and takes its default 1. The arrays are spelled out because nlohmann::json would read a
    // braced list of such pairs as an object.
    EXPECT_EQ(s.ok("entries", {{"rid", rid}}),
              json::array({json::array({"size", 1}), json::array({"theme", "dark"})}));
    s.ok("set", {{"rid", rid}, {"key", "size"}, {"value", 3}});
    s.ok("reset", {{"rid", rid}});
    // reset drops both the 3 set above and the file's "dark", and leaves the defaults 1 and
    // "light".
    EXPECT_EQ(s.ok("values", {{"rid", rid}}), json::array({1, "light"}));
    s.ok("clear", {{"rid", rid}});
    // Unlike reset, clear removes the defaults as well.
    EXPECT_EQ(s.ok("length", {{"rid", rid}}), 0);
    // Keys keep the order they were first set in, as in a script object.
    s.ok("set", {{"rid", rid}, {"key", "zeta"}, {"value", 1}});
    s.ok("set", {{"rid", rid}, {"key", "alpha"}, {"value", 2}});
    // Alphabetical order would put "alpha" first, so this pair of keys shows that the store does
    // not sort.
    EXPECT_EQ(s.ok("keys", {{"rid", rid}}), json::array({"zeta", "alpha"}));
    s.ok("reload", {{"rid", rid}}); // back to what the file says
    EXPECT_EQ(s.ok("get", {{"rid", rid}, {"key", "theme"}}), json({"dark", true}));
}

TEST(Store, ACorruptFileIsKeptUntilTheFirstSaveCopiesItAside) {
    TempDir home;
    auto file = data_dir(home) / "corvella_auth.json";
    const std::string broken = "{\"token\": \"abc\", trunc";
    write_file(file, broken);
    Session s(home);
    auto rid = s.ok("load", {{"path", "corvella_auth.json"}, {"options", {{"autoSave", false}}}});
    // A file that does not parse gives an empty store, and load still succeeds.
    EXPECT_EQ(s.ok("length", {{"rid", rid}}), 0);
    s.ok("set", {{"rid", rid}, {"key", "provider"}, {"value", "gmail"}});
    EXPECT_EQ(read_text(file), broken); // nothing written before a save

    s.ok("save", {{"rid", rid}});
    // += on a temporary copy appends to the name without a separator, giving
    // corvella_auth.json.corrupt, and leaves file itself unchanged.
    EXPECT_EQ(read_text(fs::path(file) += ".corrupt"), broken);
    EXPECT_EQ(json::parse(read_text(file)), json({{"provider", "gmail"}}));

    // A later corrupt file never replaces the earlier copy; a good file makes none.
    write_file(file, "[1, 2");
    s.ok("reload", {{"rid", rid}});
    s.ok("save", {{"rid", rid}});
    EXPECT_EQ(read_text(fs::path(file) += ".corrupt"), broken);
    // The first copy already holds the plain .corrupt name, so the second damaged text goes to a
    // numbered one.
    EXPECT_EQ(read_text(fs::path(file) += ".corrupt.1"), "[1, 2");
    // The file on disk is now the good one from the save before, so this save has nothing to put
    // aside.
    s.ok("save", {{"rid", rid}});
    EXPECT_FALSE(fs::exists(fs::path(file) += ".corrupt.2"));
}

TEST(Store, RefusesNamesThatAreNotPlainFileNames) {
    TempDir home;
    Session s(home);
    // The last name needs its length of 9 given, as a plain C string would stop at the NUL and
    // become "nul". "x..json" is refused although it contains no separator.
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "../escape.json", "a/b.json", "/etc/passwd",
                                  "x..json", "a\\b.json", std::string("nul\0.json", 9)}) {
        auto r = s("load", {{"path", name}});
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "invalid store path " + json(name).dump() +
                                 ": the name must be a plain file name in the data folder");
    }
    EXPECT_FALSE(fs::exists(home / "escape.json"));
}

TEST(Store, BadArgumentsGetClearErrors) {
    TempDir home;
    Session s(home);
    auto rid = s.ok("load", {{"path", "a.json"}});
    // Errors are compared whole, so a change of wording in the plugin has to be repeated here. The
    // set case also lacks a value, but the error must name rid, which fixes the order in which
    // arguments are checked. The last two cases put the failing option's name in front of the
    // reason.
    struct Case {
        const char* command;
        json args;
        std::string error;
    } cases[] = {
        {"get", {{"rid", 77}, {"key", "k"}}, "no store has the resource id 77"},
        {"get",
         {{"rid", rid}},
         "invalid args `key` for command `get`: command get missing required key key"},
        {"set",
         {{"rid", "1"}, {"key", "k"}},
         "invalid args `rid` for command `set`: invalid type: string \"1\", expected a resource "
         "id"},
        {"load",
         {{"path", "b.json"}, {"options", {{"autoSave", "soon"}}}},
         "invalid args `options` for command `load`: autoSave: invalid type: string \"soon\", "
         "expected a boolean or a number of milliseconds"},
        {"load",
         {{"path", "b.json"}, {"options", {{"defaults", json::array()}}}},
         "invalid args `options` for command `load`: defaults: invalid type: sequence, expected a "
         "map"},
    };
    for (const auto& c : cases) {
        auto r = s(c.command, c.args);
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_EQ(r.error(), c.error);
    }
}

} // namespace
