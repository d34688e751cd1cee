/*
 * Tests the secure store from its rules up to its commands: namespace names, the JSON check,
 * sealed files on disk, the session cache, and where the sealing key comes from. Most tests go
 * through CommandsApp, which gives each one its own folders and key file, and then look at the
 * files themselves. Keys come from a pair of sources, a preferred one and a key file; FakeSource
 * plays the preferred one and can be absent, silent or working. One rule runs through the later
 * tests: a key that could not be fetched is not the same as no key, so nothing may be replaced on
 * the strength of it.
 */
#include "commands/json_check.hpp"
#include "commands/protection.hpp"
#include "commands/secure_store.hpp"
#include "commands/startup_hint.hpp"
#include "commands_app.hpp"
#include "main/shared_state.hpp"
#include "sidecar/store/full_disk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using commands_test::CommandsApp;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string length_text = "Secure-store namespace must be 1-64 characters.";
const std::string chars_text =
    "Secure-store namespace may only contain letters, numbers, underscores, and dashes.";

// A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Arrays within arrays with nothing inside: nested(2) is [[]]. The depth is the number of opening
// brackets, which is what the recursion limit counts.
std::string nested(int depth) {
    return repeat("[", depth) + repeat("]", depth);
}

// The mask keeps the nine permission bits and drops the file type, so the result compares directly
// with values such as 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Sorted, because the order of a directory_iterator is unspecified. It throws if the folder does
// not exist, so a call also shows that the folder is there.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

velun::Answer err(std::string text) {
    return std::unexpected(std::move(text));
}

// The document travels as a string holding JSON text, not as a nested value, which is what lets
// the store keep it byte for byte.
json write_args(const std::string& ns, const std::string& text) {
    return {{"namespace", ns}, {"json", text}};
}

} // namespace

// The order of the three steps decides which error is given. Thirty-two two-byte letters make 64
// bytes, pass the length and fail on the characters; thirty-three make 66 bytes and fail on the
// length first.
TEST(Namespace, TrimmedThenLengthInBytesThenCharacters) {
    const std::string e_acute = "\xc3\xa9";
    // Trimming covers Unicode white space: the ideographic space is cut from both ends, and a lone
    // no-break space leaves nothing, which is a length error. A zero byte inside the name is
    // refused like any other character outside the set.
    struct Case {
        std::string ns;
        std::expected<std::string, std::string> result;
    } cases[] = {
        {"mail_auth", "mail_auth"},
        {"Corvella-account_2", "Corvella-account_2"},
        {" \tsession\n", "session"},
        {"\xe3\x80\x80ns\xe3\x80\x80", "ns"}, // U+3000 on both ends
        {repeat("a", 64), repeat("a", 64)},
        {repeat("a", 65), std::unexpected(length_text)},
        {"", std::unexpected(length_text)},
        {" \xc2\xa0 ", std::unexpected(length_text)},
        {repeat(e_acute, 32), std::unexpected(chars_text)},  // 64 bytes
        {repeat(e_acute, 33), std::unexpected(length_text)}, // 66 bytes
        {"a.json", std::unexpected(chars_text)},
        {"..", std::unexpected(chars_text)},
        {"a/b", std::unexpected(chars_text)},
        {"a\\b", std::unexpected(chars_text)},
        {"a b", std::unexpected(chars_text)},
        {std::string("a\0b", 3), std::unexpected(chars_text)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(corvella::validate_secure_store_namespace(c.ns), c.result) << c.ns;
}

// The check judges only the form. Duplicate keys, a bare scalar and an integer too long for 64
// bits all pass. 1e-400 is too small for a double and passes too, while 1e400 is out of range; 127
// levels of nesting are the most allowed.
TEST(JsonCheck, AcceptsOneValueWithinTheLimits) {
    const std::string accepted[] = {
        "null",
        "0",
        "\"q\"",
        " \r\n\t{\"b\":1,\"a\":[true,false,null]} \n",
        R"({"a":1,"a":2})",
        R"(["\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"])",
        "\"\xc3\xa9\"",
        "-0.5e-3",
        "1e308",
        "1e-400",
        "123456789012345678901234567890",
        nested(127),
    };
    for (const auto& text : accepted)
        EXPECT_TRUE(corvella::check_json_document(text)) << text;
}

TEST(JsonCheck, NamesTheFirstFaultAndItsPlace) {
    struct Case {
        std::string text, error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"x", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n\n  {}", "trailing characters at line 3 column 3"},
        {nested(128), "recursion limit exceeded at line 1 column 128"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-" + repeat("9", 310), "number out of range at line 1 column 311"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[\n1,\n", "EOF while parsing a value at line 3 column 0"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"01", "invalid number at line 1 column 2"},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"NaN", "expected value at line 1 column 1"},
        {"\xef\xbb\xbf{}",
         "expected value at line 1 column 1"}, // a byte-order mark is not white space
    };
    for (const auto& c : cases) {
        auto r = corvella::check_json_document(c.text);
        // error() may only be read when the check failed, so a text that is wrongly accepted ends
        // the test here.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// The texts are ones that parsing and writing again would change: outer spaces, a repeated key, an
// escape next to the same letter written plainly. Each is written under "  doc " and read as
// "doc", so both names must lead to the same file.
TEST(SecureStore, DocumentsComeBackByteForByte) {
    CommandsApp t;
    const std::string docs[] = {
        " {\"b\":1, \"a\":2, \"a\":3}\n", "null",      "0", "\"q\"",
        R"({"s":"\u00e9\n","t":"é"})",    nested(127),
    };
    for (const auto& text : docs) {
        ASSERT_EQ(t.call("write_secure_store", write_args("  doc ", text)),
                  velun::Answer(json(true)));
        EXPECT_EQ(t.call("read_secure_store", {{"namespace", "doc"}}), velun::Answer(json(text)));
    }
}

// The payload is checked before the file is touched, so after three refusals the first document
// still reads back.
TEST(SecureStore, RefusedPayloadsLeaveTheDocumentAlone) {
    CommandsApp t;
    ASSERT_TRUE(t.call("write_secure_store", write_args("doc", "{\"v\":1}")));
    // The reason is the JSON check's own text with a prefix. In the second case the first object
    // takes seven bytes and a space the eighth, so the trailing one starts at column 9.
    struct Case {
        std::string text, reason;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"v\":2} {}", "trailing characters at line 1 column 9"},
        {nested(128), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.call("write_secure_store", write_args("doc", c.text)),
                  err("Secure-store payload must be valid JSON: " + c.reason));
    // Both the name and the payload are wrong here, and the name is the one reported.
    EXPECT_EQ(t.call("write_secure_store", write_args("a.b", "{")),
              err(chars_text)); // namespace first
    EXPECT_EQ(t.call("read_secure_store", {{"namespace", "doc"}}),
              velun::Answer(json("{\"v\":1}")));
}

// Looks at the raw file rather than the answer: the token must not be readable in it, and neither
// the document, the folder nor the key file may be open to other users.
TEST(SecureStore, SealedAtRestWithPrivateModesAndNoTempFiles) {
    CommandsApp t;
    const std::string secret = R"({"mail":{"token":"tok-123456"}})";
    ASSERT_TRUE(t.call("write_secure_store", write_args("session", secret)));
    // Written a second time so that replacing an existing file is covered as well as making a new
    // one; neither may leave a temporary file.
    ASSERT_TRUE(t.call("write_secure_store", write_args("session", secret)));

    std::string content = testsupport::read_text(t.doc("session"));
    EXPECT_TRUE(content.starts_with("CVS1"));
    EXPECT_EQ(content.find("tok-123456"), std::string::npos);
    // Sealing adds a fixed 44 bytes, the four of "CVS1" included, and the document's own length is
    // unchanged. This secret has 31 bytes, so the file has 75.
    EXPECT_EQ(content.size(), 4 + 24 + 16 + secret.size());
    EXPECT_EQ(mode_of(t.doc("session")), 0600u);
    EXPECT_EQ(mode_of(t.store_dir()), 0700u);
    EXPECT_EQ(mode_of(t.key_file()), 0600u);
    EXPECT_EQ(fs::file_size(t.key_file()), 32u);
    EXPECT_THAT(names_in(t.store_dir()), testing::ElementsAre("session.json"));
    EXPECT_EQ(t.call("read_secure_store", {{"namespace", "session"}}), velun::Answer(json(secret)));
}

// The folder on a disk that fills up: the write says why, the document as it was before reads
// back, no half-written file is left, and once there is room the write goes through.
TEST(SecureStore, AFullDiskKeepsTheDocumentBeforeAndSaysWhy) {
    // A small file system of its own, so that filling it harms nothing else. Where it cannot be
    // set up, the test is skipped.
    sidecar::testing::SmallDisk disk("secure-store-full", "1m");
    if (!disk.error.empty())
        GTEST_SKIP() << disk.error;
    CommandsApp t;
    // Done before the first write, so that the store folder is made on the small disk and not
    // beside it.
    fs::create_symlink(disk.path, t.tmp / "config");
    const std::string before = R"({"mail":{"token":"kept-token"}})";
    ASSERT_TRUE(t.call("write_secure_store", write_args("session", before)));
    ASSERT_TRUE(disk.fill());
    EXPECT_EQ(t.call("write_secure_store", write_args("session", R"({"mail":{"token":"newer-token"}})")),
              err("Could not write secure-store file " + t.doc("session").string() +
                  ": No space left on device (os error 28)"));
    // Read while the disk is still full: the old document must not have been cut short or removed
    // to make room for the new one.
    EXPECT_EQ(t.call("read_secure_store", {{"namespace", "session"}}), velun::Answer(json(before)));
    EXPECT_THAT(names_in(t.store_dir()), testing::ElementsAre("session.json"));
    disk.free();
    ASSERT_TRUE(t.call("write_secure_store", write_args("session", "{}")));
    EXPECT_EQ(t.call("read_secure_store", {{"namespace", "session"}}), velun::Answer(json("{}")));
}

// A file that does not unseal is taken as plain text, and it fails only if that text is not valid
// UTF-8.
TEST(SecureStore, FilesThatDoNotOpenAsSealedAreReadAsText) {
    CommandsApp t;
    ASSERT_TRUE(t.call("write_secure_store", write_args("sealed", "{\"k\":1}")));
    std::string tampered = testsupport::read_text(t.doc("sealed"));
    // One flipped bit in the last byte is enough to stop the document from opening. Its sealed
    // bytes are then tried as text and are not valid UTF-8.
    tampered.back() ^= 1;
    // The third case has the sealed prefix and enough bytes after it, 48 in all, but does not
    // open, so it comes back as the text it is. An empty error only marks a case as failing.
    struct Case {
        std::string bytes;
        velun::Answer answer;
    } cases[] = {
        {"{\"plain\": true}\n", json("{\"plain\": true}\n")},
        {"not json at all", json("not json at all")}, // reading applies no JSON test
        {"CVS1" + repeat("A", 44), json("CVS1" + repeat("A", 44))},
        {"\xff\xfe{}", err("")},
        {tampered, err("")},
    };
    for (const auto& c : cases) {
        t.put_file("doc", c.bytes);
        auto answer = t.call("read_secure_store", {{"namespace", "doc"}});
        if (c.answer) {
            EXPECT_EQ(answer, c.answer);
        } else {
            // The full text is built here because it names the document's path, which depends on
            // the app's temporary folder.
            EXPECT_EQ(answer, err("Could not read secure-store file " + t.doc("doc").string() +
                                  ": stream did not contain valid UTF-8"));
        }
    }
}

// A document the app could not read (damaged, or sealed with a key that is gone) is not lost when
// a new one replaces it: it is kept beside it as it was, an earlier copy never overwritten, and
// a document that read well is simply replaced.
TEST(SecureStore, AnUnreadableDocumentIsKeptAsideWhenANewOneIsWritten) {
    CommandsApp t;
    ASSERT_TRUE(t.call("write_secure_store", write_args("doc", "{\"k\":1}")));
    // Byte 10 lies behind the four-byte prefix, so the file still looks sealed but no longer
    // opens, just as if another key had sealed it.
    std::string other_key = testsupport::read_text(t.doc("doc"));
    other_key[10] ^= 1;
    const std::string damaged[] = {"not json at all", "CVS1" + repeat("A", 44), "\xff\xfe{}", other_key};
    ASSERT_TRUE(t.call("write_secure_store", write_args("doc", "{\"k\":2}")));
    // The document that was replaced could be read, so no copy of it is kept.
    EXPECT_THAT(names_in(t.store_dir()), testing::ElementsAre("doc.json"));
    // Every round puts an unreadable file in place of the good one and writes over it. The new
    // document must read back, and the damaged bytes must lie beside it unchanged.
    for (std::size_t i = 0; i < std::size(damaged); ++i) {
        SCOPED_TRACE(i);
        t.put_file("doc", damaged[i]);
        ASSERT_TRUE(t.call("write_secure_store", write_args("doc", "{\"k\":3}")));
        EXPECT_EQ(t.call("read_secure_store", {{"namespace", "doc"}}), velun::Answer(json("{\"k\":3}")));
        fs::path kept = t.doc("doc");
        // The first copy is doc.json.corrupt, and later ones get a number: .corrupt.1, .corrupt.2,
        // .corrupt.3. A free name is taken each time, so no copy overwrites another.
        kept += i == 0 ? ".corrupt" : ".corrupt." + std::to_string(i);
        EXPECT_EQ(testsupport::read_text(kept), damaged[i]);
    }
    // The current document and one copy for each of the four damaged files, five names in all.
    EXPECT_EQ(names_in(t.store_dir()).size(), 1 + std::size(damaged));
}

// With the key file gone there is no key to try, so the sealed bytes are read as text and fail as
// such.
TEST(SecureStore, WithoutTheKeyNothingSealedOpens) {
    CommandsApp t;
    ASSERT_TRUE(t.call("write_secure_store", write_args("doc", "\"x\"")));
    fs::remove(t.key_file());
    EXPECT_EQ(t.call("read_secure_store", {{"namespace", "doc"}}),
              err("Could not read secure-store file " + t.doc("doc").string() +
                  ": stream did not contain valid UTF-8"));
    EXPECT_FALSE(fs::exists(t.key_file())); // reading never makes a key
}

// A document that does not exist is no error: reading gives null and deleting gives true. Neither
// makes the store folder, which appears with the first write.
TEST(SecureStore, MissingDocumentsAndDeletes) {
    CommandsApp t;
    EXPECT_EQ(t.call("read_secure_store", {{"namespace", "never"}}), velun::Answer(json(nullptr)));
    EXPECT_EQ(t.call("delete_secure_store", {{"namespace", "never"}}), velun::Answer(json(true)));
    EXPECT_FALSE(fs::exists(t.store_dir()));

    ASSERT_TRUE(t.call("write_secure_store", write_args("doc", "1")));
    // The name is trimmed for deletes too, so this removes "doc". The delete after it finds
    // nothing and still succeeds, and the folder stays.
    EXPECT_EQ(t.call("delete_secure_store", {{"namespace", " doc "}}), velun::Answer(json(true)));
    EXPECT_EQ(t.call("delete_secure_store", {{"namespace", "doc"}}), velun::Answer(json(true)));
    EXPECT_EQ(t.call("read_secure_store", {{"namespace", "doc"}}), velun::Answer(json(nullptr)));
    EXPECT_TRUE(fs::is_directory(t.store_dir()));
}

// A folder where the document should be reads as absent, but writing and deleting fail with the
// system's reason, and the failed write leaves no temporary file.
TEST(SecureStore, EntriesInTheWay) {
    CommandsApp t;
    fs::create_directories(t.doc("doc"));
    const std::string path = t.doc("doc").string();
    EXPECT_EQ(t.call("read_secure_store", {{"namespace", "doc"}}), velun::Answer(json(nullptr)));
    EXPECT_EQ(t.call("write_secure_store", write_args("doc", "1")),
              err("Could not write secure-store file " + path + ": Is a directory (os error 21)"));
    EXPECT_EQ(t.call("delete_secure_store", {{"namespace", "doc"}}),
              err("Could not delete secure-store file " + path + ": Is a directory (os error 21)"));
    EXPECT_THAT(names_in(t.store_dir()), testing::ElementsAre("doc.json"));

    // A second app, for the other obstacle: a plain file with the name of the store folder. Its
    // parent has to be made first so that the file can be created.
    CommandsApp u;
    fs::create_directories(u.store_dir().parent_path());
    std::ofstream(u.store_dir()) << "a file";
    EXPECT_EQ(u.call("write_secure_store", write_args("doc", "1")),
              err("Could not create secure-store directory " + u.store_dir().string() +
                  ": File exists (os error 17)"));
}

// With no home the folder cannot be worked out, and all three commands give the same error.
TEST(SecureStore, NoConfigDirectoryFailsAllThree) {
    CommandsApp t({}, /*home=*/false);
    const auto text = err(
        "Could not resolve app config directory: the home directory is unknown (HOME is not set)");
    EXPECT_EQ(t.call("read_secure_store", {{"namespace", "a"}}), text);
    EXPECT_EQ(t.call("write_secure_store", write_args("a", "1")), text);
    EXPECT_EQ(t.call("delete_secure_store", {{"namespace", "a"}}), text);
}

// Once the cache is loaded, reads of "session" come from it and no longer from the file. Writes
// and deletes still go to the file and leave the cache alone, so the two can differ, which is how
// the test tells them apart.
TEST(SecureStore, SessionIsAnsweredFromTheLoadedCache) {
    CommandsApp t;
    t.handle().manage(corvella::SessionStoreCache{});
    auto cache = t.handle().state<corvella::SessionStoreCache>();
    auto read = [&](const char* ns) { return t.call("read_secure_store", {{"namespace", ns}}); };

    ASSERT_TRUE(t.call("write_secure_store", write_args("session", "\"file\"")));
    EXPECT_EQ(read("session"), velun::Answer(json("\"file\""))); // not loaded: the file

    // From here on the cache says "start", whatever the file holds.
    cache->set({std::string("\"start\"")});
    ASSERT_TRUE(t.call("write_secure_store", write_args("session", "\"later\"")));
    EXPECT_EQ(read("session"), velun::Answer(json("\"start\"")));
    // The name is trimmed before it is compared with "session", so this read is served from the
    // cache as well.
    EXPECT_EQ(read(" session\t"), velun::Answer(json("\"start\"")));
    EXPECT_EQ(read("Session"), velun::Answer(json(nullptr))); // another name, another file
    ASSERT_TRUE(t.call("delete_secure_store", {{"namespace", "session"}}));
    EXPECT_EQ(read("session"), velun::Answer(json("\"start\"")));
    EXPECT_TRUE(
        std::holds_alternative<std::string>(cache->get().value)); // never changed by the commands

    ASSERT_TRUE(t.call("write_secure_store", write_args("session", "\"later\"")));
    // Loaded and known to be absent is also an answer: the read gives null although the file holds
    // "later". Only a cache that is not loaded sends the read to the file.
    cache->set({corvella::SessionAbsent{}});
    EXPECT_EQ(read("session"), velun::Answer(json(nullptr)));

    // A poisoned lock sends the read to the file.
    try {
        // An exception that leaves the callback while the lock is held poisons it. It is caught
        // here because with() passes it on.
        cache->with(
            [](corvella::SessionStoreCache&) -> int { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(cache->poisoned());
    EXPECT_EQ(read("session"), velun::Answer(json("\"later\"")));
}

namespace {

// Stands in for a keyring in memory. The flags are public so that a test can take it away or
// silence it halfway through, while the key it keeps stays where it is.
struct FakeSource : corvella::KeySource {
    using Kind = corvella::KeyLookup::Kind;
    bool answers = true;    // false: there is no such service at all
    bool fails = false;     // true: it is there but gives no answer
    std::optional<corvella::SecretKey> kept;
    // Counts the keys actually stored, so a test can show that a failed write did not quietly make
    // a second one.
    int kept_count = 0;
    // An absent service is checked before a failing one, and both before the key, so a kept key
    // stays hidden for as long as the source is down. The empty result at the end means that the
    // service answered and holds no key.
    corvella::KeyLookup find() override {
        if (!answers)
            return corvella::KeyLookup::no_service("no service");
        if (fails)
            return corvella::KeyLookup::failed("Timeout was reached");
        if (kept)
            return corvella::KeyLookup::found(*kept);
        return {};
    }
    // The first key wins. A later call gets the stored key back instead of its own, so a caller
    // has to use the returned key and not the one it passed in.
    std::expected<corvella::SecretKey, std::string> keep(const corvella::SecretKey& key) override {
        if (!answers || fails)
            return std::unexpected(std::string("not kept"));
        if (!kept) {
            kept = key;
            ++kept_count;
        }
        return *kept;
    }
};

} // namespace

// Follows one pair of sources from no service to a working one. The key file's key is not moved
// over: the service gets a new key, and reading then tries both.
TEST(Protection, PreferredSourceWhenItAnswersElseTheKeyFile) {
    testsupport::TempDir tmp;
    auto preferred = std::make_shared<FakeSource>();
    auto file = std::make_shared<corvella::KeyFileSource>(tmp / "data/app/secure-store.key");

    // With the service absent, the key file is made together with its folders, all of them private
    // to the user.
    preferred->answers = false;
    auto from_file = corvella::writing_key({preferred, file});
    ASSERT_TRUE(from_file);
    EXPECT_EQ(mode_of(tmp / "data/app/secure-store.key"), 0600u);
    EXPECT_EQ(mode_of(tmp / "data/app"), 0700u);
    EXPECT_EQ(corvella::writing_key({preferred, file}), from_file); // kept, not made anew

    preferred->answers = true;
    auto from_service = corvella::writing_key({preferred, file});
    ASSERT_TRUE(from_service);
    EXPECT_EQ(preferred->kept, *from_service);
    // If the keys were the same, the two unseal checks below would prove nothing about trying more
    // than one.
    EXPECT_FALSE(*from_service == *from_file);

    // Documents sealed under either key still open.
    auto keys = corvella::reading_keys({preferred, file}).keys;
    EXPECT_EQ(corvella::unseal(corvella::seal("old", *from_file), keys), "old");
    EXPECT_EQ(corvella::unseal(corvella::seal("new", *from_service), keys), "new");
    EXPECT_EQ(corvella::unseal(corvella::seal("x", corvella::SecretKey::generate()), keys),
              std::nullopt);
}

// Looking up a damaged key only reports it. It is moved aside when a key is needed for writing,
// and the caller is told through the callback.
TEST(Protection, ADamagedKeyFileIsKeptAsideAndANewKeyMade) {
    testsupport::TempDir tmp;
    auto path = tmp / "secure-store.key";
    // One byte short of the 32 that a key file holds, which is enough to make it damaged.
    std::ofstream(path) << repeat("k", 31);
    corvella::KeyFileSource file(path);
    auto found = file.find();
    EXPECT_EQ(found.kind, corvella::KeyLookup::Kind::Failed);
    EXPECT_EQ(found.why, "the secure-store key file is damaged");
    EXPECT_TRUE(found.damaged);
    std::vector<std::string> told;
    // A null preferred source is passed over, so only the key file is used.
    auto key = corvella::writing_key({nullptr, std::make_shared<corvella::KeyFileSource>(path)}, {},
                                     [&](const std::string& what) { told.push_back(what); });
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(testsupport::read_text(tmp / "secure-store.key.corrupt"), repeat("k", 31));
    // The source made before the repair gives the new key, so it reads the file on each lookup and
    // does not hold on to its first result.
    EXPECT_EQ(file.find().key, *key);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_THAT(told, testing::ElementsAre("the secure-store key file is damaged; it is kept as " +
                                           (tmp / "secure-store.key.corrupt").string() +
                                           " and a new key is made"));
}

// A key place that fails to be read (here: a folder in its way) is not known to hold no key:
// it is never moved or replaced.
TEST(Protection, AKeyFileThatCannotBeReadIsNotReplaced) {
    testsupport::TempDir tmp;
    auto path = tmp / "secure-store.key";
    fs::create_directories(path);
    auto key = corvella::writing_key({nullptr, std::make_shared<corvella::KeyFileSource>(path)});
    EXPECT_FALSE(key);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_FALSE(fs::exists(tmp / "secure-store.key.corrupt"));
}

// The road a user meets: a session sealed with a key file that is then damaged cannot be read;
// the next sign-in's write keeps the old session and key aside and is kept and read again.
TEST(SecureStore, AfterTheKeyFileIsDamagedTheNextWriteIsKept) {
    CommandsApp t;
    auto none = std::make_shared<FakeSource>();
    none->answers = false;
    // The preferred source is absent, so the key file is the only place a key can come from.
    t.handle().state<corvella::SecureStoreKeys>()->set(
        {none, std::make_shared<corvella::KeyFileSource>(t.key_file())});
    ASSERT_TRUE(t.call("write_secure_store", write_args("session", R"({"mail":{"token":"old"}})")));
    // Cuts the key file down to a single byte, which is damage and not absence.
    std::ofstream(t.key_file(), std::ios::trunc) << "x";

    EXPECT_FALSE(t.call("read_secure_store", {{"namespace", "session"}}));
    ASSERT_TRUE(t.call("write_secure_store", write_args("session", R"({"mail":{"token":"new"}})")));
    EXPECT_EQ(t.call("read_secure_store", {{"namespace", "session"}}),
              velun::Answer(json(R"({"mail":{"token":"new"}})")));
    // Both halves are kept, the old session and the key file as it was, so neither is lost to the
    // new ones.
    EXPECT_TRUE(fs::exists(t.doc("session").string() + ".corrupt"));
    EXPECT_EQ(testsupport::read_text(t.key_file().string() + ".corrupt"), "x");
}

TEST(Protection, SecretServiceThatCannotBeReachedDoesNotAnswer) {
    // The test process has no session bus (see commands_app.hpp).
    auto found = corvella::secret_service_key_source()->find();
    EXPECT_EQ(found.kind, corvella::KeyLookup::Kind::NoService) << found.why;
}

// The preferred source is absent and there is no key file source, so there is nowhere to keep a
// key. The reason from the source ends up in the answer.
TEST(Protection, WriteFailsWhenNoKeyCanBeKept) {
    CommandsApp t;
    auto silent = std::make_shared<FakeSource>();
    silent->answers = false;
    t.handle().state<corvella::SecureStoreKeys>()->set({silent, nullptr});
    EXPECT_EQ(t.call("write_secure_store", write_args("doc", "1")),
              err("Could not write secure-store file " + t.doc("doc").string() + ": no service"));
    // The store folder has been made by then, but it holds neither a document nor a temporary
    // file.
    EXPECT_THAT(names_in(t.store_dir()), testing::IsEmpty());
}

namespace {

// A store whose "session" was sealed with the key that `keyring` holds.
struct KeyringApp : CommandsApp {
    std::shared_ptr<FakeSource> keyring = std::make_shared<FakeSource>();
    const std::string session = R"({"mail":{"token":"kept"}})";
    // The checks use EXPECT because the ASSERT macros return from the function and do not compile
    // in a constructor. Afterwards the keyring holds one key and no key file exists, which is
    // where the tests that use this type start.
    KeyringApp() {
        handle().state<corvella::SecureStoreKeys>()->set(
            {keyring, std::make_shared<corvella::KeyFileSource>(key_file())});
        EXPECT_TRUE(call("write_secure_store", write_args("session", session)));
        EXPECT_EQ(keyring->kept_count, 1);
        EXPECT_FALSE(fs::exists(key_file()));
    }
};

} // namespace

// Takes the keyring away after a session was sealed with its key. Reading and writing must both
// fail with the reason, and neither may change the file or make another key.
TEST(Protection, AKeyThatCouldNotBeFetchedIsNeverTakenForNone) {
    struct Case {
        const char* name;
        // The two flags set on the keyring: true and true is a service that is there but fails,
        // false and false is no service at all. The outcome has to be the same for both.
        bool answers, fails;
        std::string why;
    } cases[] = {
        {"keyring that does not answer", true, true, "Timeout was reached"},
        {"keyring gone for this session", false, false, "no service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyringApp t;
        const std::string sealed = testsupport::read_text(t.doc("session"));
        t.keyring->answers = c.answers;
        t.keyring->fails = c.fails;

        // The caller learns why, instead of a text that reads as a broken document.
        auto read = t.call("read_secure_store", {{"namespace", "session"}});
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "Could not read secure-store file " + t.doc("session").string() +
                                    ": its key could not be fetched: " + c.why);
        // A sign-in meanwhile must not replace the session under another key.
        auto written = t.call("write_secure_store", write_args("session", "{\"mail\":{}}"));
        ASSERT_FALSE(written);
        EXPECT_THAT(written.error(), testing::HasSubstr(c.why));
        // Compared as sealed bytes, because nothing can open the document while its key is out of
        // reach.
        EXPECT_EQ(testsupport::read_text(t.doc("session")), sealed);
        EXPECT_FALSE(fs::exists(t.key_file()));
        EXPECT_EQ(t.keyring->kept_count, 1);

        // Once the keyring is back, everything is as it was.
        t.keyring->answers = true;
        t.keyring->fails = false;
        EXPECT_EQ(t.call("read_secure_store", {{"namespace", "session"}}),
                  velun::Answer(json(t.session)));
    }
}

// The counterpart to the refused write above: the same absent keyring, but no document waits for
// its key, so a key file may be made.
TEST(Protection, WithoutAnyKeyringAKeyFileIsMadeOnlyWhenNoSealedDocumentWaits) {
    CommandsApp t;
    auto none = std::make_shared<FakeSource>();
    none->answers = false;
    t.handle().state<corvella::SecureStoreKeys>()->set(
        {none, std::make_shared<corvella::KeyFileSource>(t.key_file())});
    t.put_file("plain", "{}"); // plain documents need no key
    ASSERT_TRUE(t.call("write_secure_store", write_args("doc", "1")));
    EXPECT_TRUE(fs::exists(t.key_file()));
    EXPECT_EQ(t.call("read_secure_store", {{"namespace", "doc"}}), velun::Answer(json("1")));
}

// Loading the hint must finish even when the session cannot be opened: it is ready and reports no
// credentials. The cache stays not loaded, so a read made once the keyring answers still finds the
// session.
TEST(Protection, TheStartUpReadLeavesASessionItCannotOpenToLaterReads) {
    KeyringApp t;
    t.handle().manage(corvella::StartupHintState{});
    t.handle().manage(corvella::SessionStoreCache{});
    t.keyring->fails = true;
    // Keeps what the load prints out of the test's own output; the captured text is dropped.
    testing::internal::CaptureStdout();
    corvella::load_startup_hint(t.handle());
    testing::internal::GetCapturedStdout();
    auto hint = t.handle().state<corvella::StartupHintState>()->get();
    EXPECT_TRUE(hint.ready);
    EXPECT_FALSE(hint.has_credentials);
    // Not "absent": later reads still go to the document.
    EXPECT_TRUE(std::holds_alternative<corvella::SessionNotLoaded>(
        t.handle().state<corvella::SessionStoreCache>()->get().value));
    t.keyring->fails = false;
    EXPECT_EQ(t.call("read_secure_store", {{"namespace", "session"}}),
              velun::Answer(json(t.session)));
}
