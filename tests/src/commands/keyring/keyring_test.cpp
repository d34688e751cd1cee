// The secure store against a real session bus of its own: a Secret Service that
// holds its name and never answers, a bus with none, and a real keyring daemon.
#include "commands/protection.hpp"
#include "commands/secure_store.hpp"
#include "commands_app.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using commands_test::CommandsApp;
using nlohmann::json;
using testsupport::on_bus;
using testsupport::PrivateBus;

namespace {

// Turns the kind into a word, so that a result can travel inside the one string each scenario
// returns. There is no default case, so compilers that warn about unhandled enumerators point here
// when a kind is added.
const char* kind_name(corvella::KeyLookup::Kind kind) {
    switch (kind) {
    case corvella::KeyLookup::Kind::Found: return "found";
    case corvella::KeyLookup::Kind::NoSuchKey: return "no such key";
    case corvella::KeyLookup::Kind::NoService: return "no service";
    case corvella::KeyLookup::Kind::Failed: return "failed";
    }
    return "?";
}

// How long a lookup may wait for the service. The 1000 ms show up in the expected text as "within
// 1 s", so the two have to change together.
constexpr std::chrono::milliseconds limit{1000};

// The store of a CommandsApp with the real Secret Service first, as the shell has it.
void use_secret_service(CommandsApp& t) {
    // The order matters: the first source is preferred, and the key file is only the place to fall
    // back to.
    t.handle().state<corvella::SecureStoreKeys>()->set(
        {corvella::make_secret_service_key_source(limit),
         std::make_shared<corvella::KeyFileSource>(t.key_file())});
}

// The value is dumped as JSON, so a document read back as the text 1 appears as ok "1", with
// quotes, while a successful write appears as ok true.
std::string answer_text(const velun::Answer& a) {
    return a ? "ok " + a->dump() : "error " + a.error();
}

} // namespace

// A service that is present but silent must not be taken for one without a key. Falling back to a
// key file would let the write replace a session that the keyring could still open later.
TEST(Keyring, AServiceThatNeverAnswersKeepsTheSessionAndSaysWhy) {
    PrivateBus bus;
    bus.serve({"/usr/bin/python3", fs::path(KEYRING_TEST_DIR) / "silent_secret_service.py"});
    auto seen = on_bus(bus, [] {
        CommandsApp t;
        use_secret_service(t);
        // A session sealed with the key the keyring holds (it cannot give it now).
        t.put_file("session", corvella::seal(R"({"mail":{"token":"kept"}})",
                                             corvella::SecretKey::generate()));
        // Taken before any call, so that the end of the scenario can tell whether the write left
        // the sealed bytes alone.
        const std::string before = testsupport::read_text(t.doc("session"));
        auto found = corvella::make_secret_service_key_source(limit)->find();
        std::string out = std::string(kind_name(found.kind)) + ": " + found.why + "\n";
        out += answer_text(t.call("read_secure_store", {{"namespace", "session"}})) + "\n";
        out += answer_text(t.call("write_secure_store",
                                  {{"namespace", "session"}, {"json", R"({"mail":{}})"}})) + "\n";
        out += testsupport::read_text(t.doc("session")) == before ? "kept" : "replaced";
        out += fs::exists(t.key_file()) ? ", key file made" : ", no key file";
        return out;
    });
    const std::string path = "/secure-store/session.json";
    // Only the first line, which is what the bare lookup gave. The lines after it are the answers
    // of the read and the write.
    EXPECT_EQ(seen.substr(0, seen.find('\n')), "failed: the Secret Service did not answer within 1 s");
    EXPECT_NE(seen.find("error Could not read secure-store file "), std::string::npos) << seen;
    EXPECT_NE(seen.find(path + ": its key could not be fetched: the Secret Service did not answer "
                               "within 1 s\n"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("error Could not write secure-store file "), std::string::npos) << seen;
    // This is the text for a sealed file that no key opens. Here the reason is known, so the user
    // must not be told that the document is broken.
    EXPECT_EQ(seen.find("stream did not contain valid UTF-8"), std::string::npos) << seen;
    EXPECT_TRUE(seen.ends_with("kept, no key file")) << seen;
}

// With no service at all on the bus, and no sealed document waiting, the key file is the right
// place: the write makes it and the read uses it.
TEST(Keyring, ABusWithoutTheServiceUsesTheKeyFile) {
    PrivateBus bus;
    auto seen = on_bus(bus, [] {
        CommandsApp t;
        use_secret_service(t);
        auto found = corvella::make_secret_service_key_source(limit)->find();
        std::string out = std::string(kind_name(found.kind)) + "\n";
        out += answer_text(t.call("write_secure_store", {{"namespace", "doc"}, {"json", "1"}})) + "\n";
        out += answer_text(t.call("read_secure_store", {{"namespace", "doc"}})) + "\n";
        out += fs::exists(t.key_file()) ? "key file" : "no key file";
        return out;
    });
    EXPECT_EQ(seen, "no service\nok true\nok \"1\"\nkey file");
}

// The whole round with a real daemon: the first write puts a key in the keyring, a new source
// finds it, and a second app opens the document with it.
TEST(Keyring, ARealKeyringKeepsTheKeyAndGivesItBack) {
    if (!fs::exists("/usr/bin/gnome-keyring-daemon"))
        GTEST_SKIP() << "gnome-keyring is not installed (tools/install_deps.sh installs it)";
    PrivateBus bus;
    testsupport::TempDir home;
    // The daemon's home, data and runtime folders all lie in the temporary folder, so the user's
    // own keyring is not touched. The runtime folder is open to its owner only.
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    // The password is piped in because --unlock reads it from standard input.
    bus.serve({"sh", "-c", "printf pw | exec gnome-keyring-daemon --unlock --foreground --components=secrets"},
              {{"HOME", home.path.string()},
               {"XDG_DATA_HOME", (home / "data").string()},
               {"XDG_RUNTIME_DIR", (home / "run").string()}});
    auto seen = on_bus(bus, [] {
        CommandsApp t;
        use_secret_service(t);
        std::string out =
            answer_text(t.call("write_secure_store", {{"namespace", "doc"}, {"json", "[1]"}})) + "\n";
        // A fresh source, as on the next start: the key comes from the keyring.
        auto found = corvella::make_secret_service_key_source(limit)->find();
        out += std::string(kind_name(found.kind)) + "\n";
        // Given no key file source at all, so the copied document can only open with the key from
        // the keyring.
        CommandsApp next;
        next.handle().state<corvella::SecureStoreKeys>()->set(
            {corvella::make_secret_service_key_source(limit), nullptr});
        fs::create_directories(next.store_dir());
        fs::copy_file(t.doc("doc"), next.doc("doc"));
        out += answer_text(next.call("read_secure_store", {{"namespace", "doc"}})) + "\n";
        out += fs::exists(t.key_file()) ? "key file" : "no key file";
        return out;
    });
    EXPECT_EQ(seen, "ok true\nfound\nok \"[1]\"\nno key file");
}
