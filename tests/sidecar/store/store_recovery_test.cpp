// A damaged database or key file in the data folder: kept aside, the rest carried on, the loss
// said.
#include "sidecar/store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using sidecar::store::Store;

struct DataDir {
    fs::path path;
    explicit DataDir(const std::string& name)
        : path(fs::temp_directory_path() / ("store-" + name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~DataDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

sidecar::mail::AccountConfig account(const std::string& email, const std::string& password) {
    sidecar::mail::AccountConfig c;
    c.email = c.username = email;
    c.password = password;
    c.provider = "other";
    c.imap = {"127.0.0.1", 10993, sidecar::mail::ServerEndpoint::Security::ImplicitTls, true};
    c.smtp = {"127.0.0.1", 10587, sidecar::mail::ServerEndpoint::Security::StartTls, true};
    return c;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The files beside `file` whose names begin with its name and `tag`.
std::vector<fs::path> kept(const fs::path& file, const std::string& tag) {
    std::vector<fs::path> out;
    const std::string prefix = file.filename().string() + "." + tag + "-";
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        const auto name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.find("-wal") == std::string::npos &&
            name.find("-shm") == std::string::npos)
            out.push_back(e.path());
    }
    return out;
}

// Two accounts with a token each, written and closed.
void seed(const fs::path& dir) {
    auto st = Store::open(dir);
    ASSERT_TRUE(st) << st.error();
    for (const auto* who : {"ann@example.org", "ben@example.org"}) {
        auto sid = (*st)->upsert_account(account(who, std::string("pw-SECRET-") + who));
        ASSERT_TRUE(sid);
        ASSERT_TRUE((*st)->issue_token(*sid));
        ASSERT_TRUE((*st)->set_active_session(*sid));
    }
}

void expect_no_secret(const std::vector<std::string>& notices) {
    for (const auto& n : notices)
        EXPECT_EQ(n.find("SECRET"), std::string::npos) << n;
}

// After recovery the store takes and keeps new accounts like any other.
void expect_usable(const fs::path& dir) {
    {
        auto st = Store::open(dir);
        ASSERT_TRUE(st) << st.error();
        EXPECT_TRUE((*st)->notices().empty()) << (*st)->notices().front();
        ASSERT_TRUE((*st)->upsert_account(account("cat@example.org", "pw-cat")));
    }
    auto st = Store::open(dir);
    ASSERT_TRUE(st) << st.error();
    bool found = false;
    for (const auto& a : (*st)->accounts())
        if (a.config.email == "cat@example.org")
            found = a.config.password == "pw-cat";
    EXPECT_TRUE(found);
}

TEST(StoreRecovery, DamagedDatabaseIsKeptAsideAndAFreshStoreStarts) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& db)> damage;
        bool keeps_bytes; // the kept file holds exactly what was found
    };
    const Case cases[] = {
        {"garbage",
         [](const fs::path& db) { write_file(db, std::string(8192, '\x5a') + "not sqlite"); },
         true},
        {"text", [](const fs::path& db) { write_file(db, "this is not a database\n"); }, true},
        {"truncated header", [](const fs::path& db) { fs::resize_file(db, 60); }, true},
        {"foreign tables",
         [](const fs::path& db) {
             fs::remove(db);
             sqlite3* raw = nullptr;
             sqlite3_open(db.c_str(), &raw);
             sqlite3_exec(raw,
                          "CREATE TABLE accounts(id INTEGER, name TEXT); INSERT INTO accounts "
                          "VALUES(1,'x');",
                          nullptr, nullptr, nullptr);
             sqlite3_close(raw);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataDir dir(std::string("db-") + std::to_string(&c - cases));
        seed(dir.path);
        const fs::path db = dir.path / "sidecar.sqlite3";
        c.damage(db);
        const std::string found = read_file(db);

        auto st = Store::open(dir.path);
        ASSERT_TRUE(st) << st.error();
        auto aside = kept(db, "damaged");
        ASSERT_EQ(aside.size(), 1u);
        if (c.keeps_bytes) {
            EXPECT_EQ(read_file(aside[0]), found);
        }
        ASSERT_EQ((*st)->notices().size(), 1u);
        EXPECT_EQ((*st)->notices()[0],
                  "WARNING:  The saved mail sessions could not be read; they were kept aside as " +
                      aside[0].string() + ". Sign in again.");
        EXPECT_TRUE((*st)->accounts().empty());
        expect_no_secret((*st)->notices());
        st->reset();
        expect_usable(dir.path);
        EXPECT_EQ(kept(db, "damaged").size(), 1u); // a healthy start keeps no more copies
    }
}

// Damage past the first page: what still reads is carried over, whole rows only.
TEST(StoreRecovery, RowsThatStillReadAreCarriedOverFromADamagedDatabase) {
    DataDir dir("db-partial");
    seed(dir.path);
    const fs::path db = dir.path / "sidecar.sqlite3";
    // The accounts table is the second page; the pages after it (tokens, cookies, state) go.
    fs::resize_file(db, 2 * 4096);
    const std::string found = read_file(db);

    auto st = Store::open(dir.path);
    ASSERT_TRUE(st) << st.error();
    auto aside = kept(db, "damaged");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), found);
    auto accounts = (*st)->accounts();
    ASSERT_EQ(accounts.size(), 2u);
    for (const auto& a : accounts)
        EXPECT_EQ(a.config.password, "pw-SECRET-" + a.config.email);
    ASSERT_EQ((*st)->notices().size(), 1u);
    EXPECT_EQ((*st)->notices()[0],
              "WARNING:  The saved mail sessions were damaged; they were kept aside as " +
                  aside[0].string() +
                  ", and 2 of the inboxes in them could be read back. Sign in again to any inbox "
                  "that is missing.");
    expect_no_secret((*st)->notices());
    st->reset();
    expect_usable(dir.path);
}

TEST(StoreRecovery, DamagedOrLostKeyKeepsItAsideWithTheSessionsItSealed) {
    struct Case {
        const char* name;
        std::optional<std::string> key; // nullopt: the key file is gone
    };
    const Case cases[] = {
        {"short", std::string("0123456789")}, {"empty", std::string()}, {"missing", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataDir dir(std::string("key-") + std::to_string(&c - cases));
        seed(dir.path);
        const fs::path key = dir.path / "secret.key";
        if (c.key)
            write_file(key, *c.key);
        else
            fs::remove(key);

        auto st = Store::open(dir.path);
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(fs::file_size(key), 32u);
        auto key_aside = kept(key, "damaged");
        auto db_copy = kept(dir.path / "sidecar.sqlite3", "old-key");
        ASSERT_EQ(key_aside.size(), c.key ? 1u : 0u);
        ASSERT_EQ(db_copy.size(), 1u);
        if (c.key) {
            EXPECT_EQ(read_file(key_aside[0]), *c.key);
        }
        // The copy still holds the sealed accounts, for a key that may turn up again.
        {
            sqlite3* raw = nullptr;
            ASSERT_EQ(sqlite3_open_v2(db_copy[0].c_str(), &raw, SQLITE_OPEN_READONLY, nullptr),
                      SQLITE_OK);
            sqlite3_stmt* q = nullptr;
            sqlite3_prepare_v2(raw, "SELECT count(*) FROM accounts", -1, &q, nullptr);
            ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
            EXPECT_EQ(sqlite3_column_int(q, 0), 2);
            sqlite3_finalize(q);
            sqlite3_close(raw);
            EXPECT_EQ(fs::status(db_copy[0]).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
        // No account without its password is offered for signing in.
        EXPECT_TRUE((*st)->accounts().empty());
        EXPECT_FALSE((*st)->active_session());
        ASSERT_EQ((*st)->notices().size(), 1u);
        const std::string expected =
            c.key ? "WARNING:  The key of the saved mail sessions could not be read; it was kept "
                    "aside as " +
                        key_aside[0].string() + ", and the 2 mail sessions it sealed as " +
                        db_copy[0].string() + ". Sign in again."
                  : "WARNING:  2 saved mail sessions could not be unlocked with this device's key; "
                    "they were kept aside "
                    "as " +
                        db_copy[0].string() + ". Sign in again.";
        EXPECT_EQ((*st)->notices()[0], expected);
        expect_no_secret((*st)->notices());
        st->reset();
        expect_usable(dir.path);
    }
}

// One account whose sealed password no longer opens: it goes aside, the other stays signed in.
TEST(StoreRecovery, AnAccountWhoseSecretDoesNotOpenGoesAsideAndTheRestStay) {
    DataDir dir("row-secret");
    seed(dir.path);
    const fs::path db = dir.path / "sidecar.sqlite3";
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(
                      raw, "UPDATE accounts SET secret=zeroblob(60) WHERE email='ann@example.org'",
                      nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    auto st = Store::open(dir.path);
    ASSERT_TRUE(st) << st.error();
    auto accounts = (*st)->accounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].config.email, "ben@example.org");
    EXPECT_EQ(accounts[0].config.password, "pw-SECRET-ben@example.org");
    EXPECT_EQ((*st)->active_session(), accounts[0].session_id);
    auto copy = kept(db, "old-key");
    ASSERT_EQ(copy.size(), 1u);
    ASSERT_EQ((*st)->notices().size(), 1u);
    EXPECT_EQ((*st)->notices()[0],
              "WARNING:  1 saved mail session could not be unlocked with this device's key; it "
              "was kept aside as " +
                  copy[0].string() + ". Sign in again.");
    EXPECT_TRUE(kept(dir.path / "secret.key", "damaged").empty());
}

// A new key reaches its name whole, readable by the owner only, and is read back unchanged.
TEST(StoreRecovery, NewKeyIsPrivateWholeAndKept) {
    DataDir dir("key-new");
    {
        auto st = Store::open(dir.path);
        ASSERT_TRUE(st) << st.error();
        ASSERT_TRUE((*st)->upsert_account(account("ann@example.org", "pw-ann")));
    }
    const fs::path key = dir.path / "secret.key";
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& e : fs::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    const std::string bytes = read_file(key);
    {
        auto st = Store::open(dir.path);
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(read_file(key), bytes);
        ASSERT_EQ((*st)->accounts().size(), 1u);
        EXPECT_EQ((*st)->accounts()[0].config.password, "pw-ann");
    }
    // A key file with something after the key (an editor's line break) was always read by its
    // first 32 bytes, and still is.
    write_file(key, bytes + "\n");
    auto st = Store::open(dir.path);
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE((*st)->notices().empty());
    ASSERT_EQ((*st)->accounts().size(), 1u);
    EXPECT_EQ((*st)->accounts()[0].config.password, "pw-ann");
    EXPECT_EQ(read_file(key), bytes + "\n");
}

// A key that cannot be read at all (not a damaged one) may be fine tomorrow: nothing is replaced,
// moved or dropped, and the cause is said without advice to delete the folder.
TEST(StoreRecovery, UnreadableKeyStopsTheStartAndTouchesNothing) {
    DataDir dir("key-unreadable");
    seed(dir.path);
    const fs::path key = dir.path / "secret.key";
    const std::string bytes = read_file(key);
    fs::rename(key, dir.path / "real.key");
    fs::create_directory(key); // reading it fails with the system's error
    auto st = Store::open(dir.path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "The key file in the data folder could not be read: Is a directory (os "
                          "error 21). Check its owner "
                          "and permissions.");
    EXPECT_TRUE(fs::is_directory(key));
    EXPECT_TRUE(kept(key, "damaged").empty());
    fs::remove(key);
    fs::rename(dir.path / "real.key", key);
    auto again = Store::open(dir.path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->accounts().size(), 2u);
    EXPECT_EQ(read_file(key), bytes);
}

} // namespace

namespace {

// Seeds two accounts in a process that then ends without closing the store, as a back end
// killed outright does: what it wrote since its start lies in the journal only.
void seed_and_die(const fs::path& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        auto st = Store::open(dir);
        bool ok = st.has_value();
        for (const auto* who : {"ann@example.org", "ben@example.org"}) {
            if (!ok)
                break;
            auto sid = (*st)->upsert_account(account(who, std::string("pw-SECRET-") + who));
            ok = sid && (*st)->issue_token(*sid) && (*st)->set_active_session(*sid);
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::uint32_t be32(const std::string& s, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Offsets of the journal's frames that hold `page`, oldest first (4096-byte pages).
std::vector<std::size_t> frames_of(const std::string& wal, std::uint32_t page) {
    std::vector<std::size_t> out;
    for (std::size_t at = 32; at + 24 + 4096 <= wal.size(); at += 24 + 4096)
        if (be32(wal, at) == page)
            out.push_back(at);
    return out;
}

// The accounts table's page, read from a copy of the database file alone.
std::uint32_t accounts_page(const fs::path& db) {
    DataDir copy("schema-copy");
    fs::copy_file(db, copy.path / "copy.sqlite3");
    sqlite3* raw = nullptr;
    std::uint32_t page = 0;
    if (sqlite3_open_v2((copy.path / "copy.sqlite3").c_str(), &raw, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(raw, "SELECT rootpage FROM sqlite_master WHERE name='accounts'", -1, &q,
                           nullptr);
        if (q && sqlite3_step(q) == SQLITE_ROW)
            page = std::uint32_t(sqlite3_column_int(q, 0));
        sqlite3_finalize(q);
    }
    sqlite3_close(raw);
    return page;
}

std::vector<std::string> emails(Store& st) {
    std::vector<std::string> out;
    for (const auto& a : st.accounts()) {
        EXPECT_EQ(a.config.password, "pw-SECRET-" + a.config.email);
        out.push_back(a.config.email);
    }
    return out;
}

} // namespace

// SQLite reads a journal up to its first damaged frame and drops every commit after it, without a
// word. Here the journal goes aside with its database, every commit that still verifies is
// carried over, and the loss is said.
TEST(StoreRecovery, ADamagedJournalIsKeptAsideAndWhatVerifiesCarriedOver) {
    struct Case {
        const char* name;
        std::function<void(std::string& wal, std::uint32_t accounts)> damage;
        std::vector<std::string> kept; // the inboxes still there
    };
    auto flip = [](std::string& wal, std::size_t frame) { wal[frame + 24 + 100] ^= 0x55; };
    const Case cases[] = {
        {"its header",
         [](std::string& wal, std::uint32_t) { wal.replace(0, 4, 4, '\0'); },
         {"ann@example.org", "ben@example.org"}},
        {"an older copy of the accounts",
         [&](std::string& wal, std::uint32_t page) { flip(wal, frames_of(wal, page).front()); },
         {"ann@example.org", "ben@example.org"}},
        {"the newest copy of the accounts",
         [&](std::string& wal, std::uint32_t page) { flip(wal, frames_of(wal, page).back()); },
         {"ann@example.org"}},
        {"cut to its header", [](std::string& wal, std::uint32_t) { wal.resize(32); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataDir dir(std::string("wal-") + std::to_string(&c - cases));
        seed_and_die(dir.path);
        const fs::path db = dir.path / "sidecar.sqlite3",
                       wal_file = dir.path / "sidecar.sqlite3-wal";
        std::string wal = read_file(wal_file);
        ASSERT_GE(frames_of(wal, accounts_page(db)).size(), 2u);
        c.damage(wal, accounts_page(db));
        write_file(wal_file, wal);

        auto st = Store::open(dir.path);
        ASSERT_TRUE(st) << st.error();
        auto aside = kept(db, "damaged");
        ASSERT_EQ(aside.size(), 1u);
        fs::path aside_wal = aside[0];
        aside_wal += "-wal";
        EXPECT_EQ(read_file(aside_wal), wal);
        EXPECT_EQ(emails(**st), c.kept);
        ASSERT_EQ((*st)->notices().size(), 1u);
        EXPECT_EQ((*st)->notices()[0],
                  c.kept.empty()
                      ? "WARNING:  The saved mail sessions could not be read; they were kept aside "
                        "as " +
                            aside[0].string() + ". Sign in again."
                      : "WARNING:  The saved mail sessions were damaged; they were kept aside as " +
                            aside[0].string() + ", and " + std::to_string(c.kept.size()) +
                            " of the inboxes in them could be read back. Sign in again to any "
                            "inbox that is missing.");
        expect_no_secret((*st)->notices());
        st->reset();
        expect_usable(dir.path);
    }
}

// A journal that is gone: after a start or a clean close it held nothing (both move it into the
// database); after a back end was killed it held the sessions, and their loss is said.
TEST(StoreRecovery, AMissingJournalLosesNothingOnceMovedAndIsSaidOtherwise) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> before;
        bool lost;
    };
    const Case cases[] = {
        {"after a clean close",
         [](const fs::path& dir) {
             seed_and_die(dir);
             auto st = Store::open(dir); // reads the journal, and closes cleanly
         },
         false},
        {"after a start that read it",
         [](const fs::path& dir) {
             seed_and_die(dir);
             pid_t pid = ::fork();
             if (pid == 0) {
                 auto st = Store::open(dir);
                 ::_exit(st ? 0 : 1); // killed right after its start
             }
             ::waitpid(pid, nullptr, 0);
         },
         false},
        {"after a kill", [](const fs::path& dir) { seed_and_die(dir); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataDir dir(std::string("wal-gone-") + std::to_string(&c - cases));
        c.before(dir.path);
        const fs::path wal_file = dir.path / "sidecar.sqlite3-wal";
        fs::remove(wal_file);

        auto st = Store::open(dir.path);
        ASSERT_TRUE(st) << st.error();
        EXPECT_TRUE(kept(dir.path / "sidecar.sqlite3", "damaged").empty());
        if (c.lost) {
            EXPECT_TRUE((*st)->accounts().empty());
            ASSERT_EQ((*st)->notices().size(), 1u);
            EXPECT_EQ((*st)->notices()[0],
                      "WARNING:  The journal of the saved mail sessions, " + wal_file.string() +
                          ", was missing; what was saved since the back end last started is lost. "
                          "Sign in again to any inbox that is missing.");
        } else {
            EXPECT_EQ(emails(**st),
                      (std::vector<std::string>{"ann@example.org", "ben@example.org"}));
            EXPECT_TRUE((*st)->notices().empty()) << (*st)->notices().front();
        }
    }
}
