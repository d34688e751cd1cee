// Where the store's sealing key lives: moved from its file into the keyring when that answers and
// keeps it, the file removed only after the key reads back; a keyring that may hold the key but
// does not answer stops the start and touches nothing. (The real keyring: keyring_process_test.)
#include "sidecar/store/store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

namespace {

namespace fs = std::filesystem;
using corvella::KeyLookup;
using corvella::SecretKey;
using sidecar::store::Store;

struct DataDir {
    fs::path path;
    explicit DataDir(const std::string& name)
        : path(fs::temp_directory_path() /
               ("store-keyring-" + name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~DataDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path key() const { return path / "secret.key"; }
};

// A keyring in memory that answers as it is told.
struct Keyring : corvella::KeySource {
    KeyLookup::Kind answer =
        KeyLookup::Kind::NoSuchKey; // Failed or NoService: that, whatever it holds
    std::optional<SecretKey> held;
    bool refuses = false, forgets = false;

    KeyLookup find() override {
        if (answer == KeyLookup::Kind::Failed)
            return KeyLookup::failed("the keyring is locked");
        if (answer == KeyLookup::Kind::NoService)
            return KeyLookup::no_service("no Secret Service is running");
        return held ? KeyLookup::found(*held) : KeyLookup{};
    }
    std::expected<SecretKey, std::string> keep(const SecretKey& key) override {
        if (refuses)
            return std::unexpected(std::string("the keyring refused it"));
        if (!held)
            held = key;
        return *held;
    }
    KeyLookup read_back() override { return forgets ? KeyLookup{} : find(); }
};

sidecar::mail::AccountConfig account(const std::string& email) {
    sidecar::mail::AccountConfig c;
    c.email = c.username = email;
    c.password = "pw-" + email;
    c.provider = "other";
    return c;
}

// Two accounts, sealed with the key in the file.
void seed(const fs::path& dir) {
    auto st = Store::open(dir);
    ASSERT_TRUE(st) << st.error();
    for (const auto* who : {"ann@example.org", "ben@example.org"})
        ASSERT_TRUE((*st)->upsert_account(account(who)));
}

// How many accounts open with their own password.
std::size_t opened(Store& st) {
    std::size_t n = 0;
    for (const auto& a : st.accounts())
        n += a.config.password == "pw-" + a.config.email;
    return n;
}

} // namespace

TEST(StoreKeyring, TheKeyMovesIntoTheKeyringOnlyWhenItKeepsIt) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir, Keyring& ring)> arrange;
        bool file_after, ring_after;
        bool file_next; // after the next start, the keyring answering as it now does
    };
    const Case cases[] = {
        {"a keyring that keeps it", [](const fs::path& dir, Keyring&) { seed(dir); }, false, true,
         false},
        {"a keyring that refuses it",
         [](const fs::path& dir, Keyring& ring) {
             seed(dir);
             ring.refuses = true;
         },
         true, false, false},
        {"a keyring that does not give it back",
         [](const fs::path& dir, Keyring& ring) {
             seed(dir);
             ring.forgets = true;
         },
         true, true, false},
        {"a keyring that does not answer",
         [](const fs::path& dir, Keyring& ring) {
             seed(dir);
             ring.answer = KeyLookup::Kind::Failed;
         },
         true, false, true},
        {"a keyring that holds another key",
         [](const fs::path& dir, Keyring& ring) {
             seed(dir);
             ring.held = SecretKey::generate();
         },
         false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataDir dir(std::to_string(&c - cases));
        auto ring = std::make_shared<Keyring>();
        c.arrange(dir.path, *ring);
        const auto held_before = ring->held;

        {
            auto st = Store::open(dir.path, {ring});
            ASSERT_TRUE(st) << st.error();
            EXPECT_EQ(opened(**st), 2u);
            EXPECT_TRUE((*st)->notices().empty()) << (*st)->notices().front();
        }
        EXPECT_EQ(fs::exists(dir.key()), c.file_after);
        EXPECT_EQ(ring->held.has_value(), c.ring_after);
        if (held_before) {
            EXPECT_TRUE(*ring->held == *held_before); // a key already kept there is never replaced
        }

        // The next start, with a keyring that now keeps and gives back (or still does not
        // answer), opens them all again.
        ring->forgets = ring->refuses = false;
        auto again = Store::open(dir.path, {ring});
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(opened(**again), 2u);
        EXPECT_EQ(fs::exists(dir.key()), c.file_next);
    }
}

TEST(StoreKeyring, AKeyringThatMayHoldTheKeyButDoesNotAnswerStopsTheStart) {
    const KeyLookup::Kind silent[] = {KeyLookup::Kind::Failed, KeyLookup::Kind::NoService};
    for (auto kind : silent) {
        SCOPED_TRACE(int(kind));
        DataDir dir("silent-" + std::to_string(int(kind)));
        auto ring = std::make_shared<Keyring>();
        seed(dir.path);
        ASSERT_TRUE(Store::open(dir.path, {ring})); // moved in
        ASSERT_FALSE(fs::exists(dir.key()));

        ring->answer = kind;
        auto st = Store::open(dir.path, {ring});
        ASSERT_FALSE(st);
        EXPECT_EQ(
            st.error(),
            std::string("The key of the saved mail sessions is kept in the keyring, which did "
                        "not answer (") +
                (kind == KeyLookup::Kind::Failed ? "the keyring is locked"
                                                 : "no Secret Service is running") +
                "). Unlock the keyring, or start Corvella where it runs, and try again.");
        EXPECT_FALSE(fs::exists(dir.key())); // no new key made beside it

        ring->answer = KeyLookup::Kind::NoSuchKey;
        auto back = Store::open(dir.path, {ring});
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(opened(**back), 2u);
        EXPECT_TRUE((*back)->notices().empty());
    }
}

// Without a key anywhere, a keyring that answers gets the new one and no file is made; one that
// is not there means the file, as before.
TEST(StoreKeyring, ANewKeyGoesWhereItCanBeKept) {
    struct Case {
        KeyLookup::Kind answer;
        bool file;
    };
    const Case cases[] = {{KeyLookup::Kind::NoSuchKey, false}, {KeyLookup::Kind::NoService, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.answer));
        DataDir dir("new-" + std::to_string(int(c.answer)));
        auto ring = std::make_shared<Keyring>();
        ring->answer = c.answer;
        {
            auto st = Store::open(dir.path, {ring});
            ASSERT_TRUE(st) << st.error();
            ASSERT_TRUE((*st)->upsert_account(account("cat@example.org")));
        }
        EXPECT_EQ(fs::exists(dir.key()), c.file);
        EXPECT_EQ(ring->held.has_value(), !c.file);
        auto st = Store::open(dir.path, {ring});
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(opened(**st), 1u);
    }
}
