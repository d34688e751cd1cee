// The identity secret shared by the back end and the shell: made once, private, the same for
// every reader however many start at once, and the proof it gives.
#include "sidecar/auth/identity_key.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using sidecar::auth::IdentityKey;
using sidecar::auth::identity_key_file;
using sidecar::auth::load_or_create_identity_key;
using testsupport::TempDir;

namespace {

// The iterator pair copies all the bytes, zero bytes included, so the result compares directly
// with the text read back from the key file.
std::string bytes_of(const IdentityKey& key) { return std::string(key.begin(), key.end()); }

// ASSERT_ macros only return from the function they stand in, so a failure here marks the test as
// failed but the caller goes on.
void write_file(const fs::path& p, const std::string& bytes, mode_t mode) {
    // The umask can cut the mode given to open, and a file that already exists keeps its own mode.
    // The fchmod below therefore sets the exact bits, which the 0644 case relies on.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

// Mode, size and kind of the key file, as a short text for messages.
std::string describe(const fs::path& p) {
    // lstat looks at the name itself, so a link gives "other" even when it points to a regular
    // file.
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    return std::string(S_ISREG(st.st_mode) ? "file " : "other ") + std::to_string(st.st_mode & 0777) + " " +
           std::to_string(st.st_size);
}
// Reads "file 384 32": to_string prints decimal, and octal 0600 is 6 * 64 = 384. describe prints
// the mode the same way, so the two texts can be compared.
const std::string private_key_file = "file " + std::to_string(0600) + " 32";

// Sorted because directory_iterator gives entries in no set order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
}

} // namespace

TEST(IdentityKey, MadeOnceInAPrivateFolderAndReadAgain) {
    TempDir tmp;
    // Two levels below the temporary folder, so the call has to make the parent as well.
    const fs::path dir = tmp / "data/sidecar-runtime";
    auto first = load_or_create_identity_key(dir);
    ASSERT_TRUE(first) << first.error();
    // The mask keeps the nine permission bits, and owner_all is 0700: nothing for group or others.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(describe(dir / identity_key_file), private_key_file);
    EXPECT_EQ(testsupport::read_text(dir / identity_key_file), bytes_of(*first));
    // A buffer that was never filled would still have the right size and match its file, so the
    // checks above would miss it.
    EXPECT_NE(bytes_of(*first), std::string(32, '\0'));
    // Nothing but the key is left behind.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{identity_key_file});

    // The second call has to read the saved file; making a fresh key would break the equality
    // below.
    auto again = load_or_create_identity_key(dir);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
}

TEST(IdentityKey, ProcessesStartingTogetherAllGetTheKeyThatWasSaved) {
    // One round may miss an unlucky interleaving, so the race is run again in a new, empty folder.
    for (int round = 0; round < 20; ++round) {
        TempDir tmp;
        constexpr int n = 12;
        // Sized before the threads start and not resized after. A thread writes only its own
        // element, so no lock is needed.
        std::vector<std::string> got(n);
        std::barrier start(n);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                // Holds the threads until the twelfth arrives, so that the calls overlap instead
                // of running one after another.
                start.arrive_and_wait();
                auto key = load_or_create_identity_key(tmp.path);
                // A failure is stored as text, so the comparison with the saved key fails and
                // prints the reason.
                got[i] = key ? bytes_of(*key) : "error: " + key.error();
            });
        for (auto& t : threads) t.join();
        const std::string saved = testsupport::read_text(tmp / identity_key_file);
        ASSERT_EQ(saved.size(), 32u);
        for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], saved) << "round " << round << " reader " << i;
        // Callers that lost the race must not leave a temporary file behind either.
        ASSERT_EQ(names_in(tmp.path), std::vector<std::string>{identity_key_file});
    }
}

TEST(IdentityKey, AFileThatIsNotAPrivateKeyIsReplaced) {
    // The right length for a key, so in the cases that use it unchanged only the mode or the link
    // can be the reason to replace it.
    const std::string old(32, 'k');
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir)> make;
    };
    const Case cases[] = {
        {"a short file", [&](const fs::path& d) { write_file(d / identity_key_file, "short", 0600); }},
        {"an empty file", [&](const fs::path& d) { write_file(d / identity_key_file, "", 0600); }},
        {"a file one byte too long", [&](const fs::path& d) { write_file(d / identity_key_file, old + "x", 0600); }},
        {"a key others may read", [&](const fs::path& d) { write_file(d / identity_key_file, old, 0644); }},
        {"a link to a file elsewhere",
         [&](const fs::path& d) {
             // The target would pass as a private key by itself, which leaves the link as the only
             // thing wrong.
             write_file(d / "elsewhere", old, 0600);
             fs::create_symlink(d / "elsewhere", d / identity_key_file);
         }},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        c.make(tmp.path);
        auto key = load_or_create_identity_key(tmp.path);
        ASSERT_TRUE(key) << c.what << ": " << key.error();
        EXPECT_NE(bytes_of(*key), old) << c.what;
        EXPECT_EQ(describe(tmp / identity_key_file), private_key_file) << c.what;
        EXPECT_EQ(testsupport::read_text(tmp / identity_key_file), bytes_of(*key)) << c.what;
        // Only the link case makes this file. Its old content shows that the link was replaced and
        // the new key not written through it.
        if (fs::exists(tmp / "elsewhere")) {
            EXPECT_EQ(testsupport::read_text(tmp / "elsewhere"), old) << c.what;
        }
    }
}

TEST(IdentityKey, AFolderThatCannotBeMadeIsAClearError) {
    TempDir tmp;
    // A regular file takes the name of the parent folder, so nothing can be made beneath it.
    write_file(tmp / "data", "not a folder", 0600);
    auto key = load_or_create_identity_key(tmp / "data/sidecar-runtime");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().rfind("Could not create the sidecar data folder ", 0), 0u) << key.error();
    EXPECT_NE(key.error().find("(os error "), std::string::npos) << key.error();
}

TEST(IdentityKey, ProofIsHmacSha256OfTheLabelledChallenge) {
    IdentityKey key;
    // Bytes 0 to 31, a fixed key that makes the expected digests repeatable.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
    // Worked out apart from this code: HMAC-SHA-256(key, "corvella-sidecar-identity:" + challenge).
    EXPECT_EQ(sidecar::auth::identity_proof(key, std::string(22, 'A')),
              "722b86eb0ee81cd93afe37e4d70595d472b01dfa88e5f64beb29cc1d57210e82");
    EXPECT_EQ(sidecar::auth::identity_proof(key, "abc_DEF-0123456789xyzQ"),
              "9a69e59d6af9022d43cafcda992c5d9ba960a8607331899534c436305874ec83");
    IdentityKey other = key;
    // Flips the lowest bit of the last byte, 31 to 30, so the proof has to depend on the key to
    // its very end.
    other[31] ^= 1;
    EXPECT_NE(sidecar::auth::identity_proof(other, std::string(22, 'A')),
              sidecar::auth::identity_proof(key, std::string(22, 'A')));
}

TEST(IdentityKey, ChallengesAreBoundedBase64Url) {
    // Lengths 22 and 128 are the accepted ends, 21 and 129 the first ones outside. The entries
    // with a foreign character are 23 to 43 bytes long, so the character alone must get them
    // refused.
    const std::pair<std::string, bool> cases[] = {
        {std::string(22, 'a'), true},
        {std::string(128, 'Z'), true},
        {"abcDEF0123456789-_abcd", true},
        {std::string(21, 'a'), false},
        {std::string(129, 'a'), false},
        {"", false},
        {std::string(42, 'a') + "=", false},
        {std::string(22, 'a') + "+/", false},
        {std::string(22, 'a') + " ", false},
        {std::string(22, 'a') + "%00", false},
        {std::string(22, 'a') + "\xc3\xa9", false},
    };
    for (const auto& [challenge, ok] : cases) EXPECT_EQ(sidecar::auth::valid_identity_challenge(challenge), ok) << challenge;
}
