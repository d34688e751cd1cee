// A damaged header cache in the data folder is kept aside and a fresh one filled, instead of the
// cache staying off for good.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/mail/imap_service.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using sidecar::testing::MailServers;

// The day goes into both the Date and the Message-ID, so messages with different days stay
// distinct.
std::string plain(const std::string& subject, int day) {
    return "From: Sender <sender@example.org>\r\nTo: eve@example.org\r\nSubject: " + subject +
           "\r\nDate: Mon, " + std::to_string(day) +
           " Nov 2026 10:00:00 +0000\r\nMessage-ID: <cache" + std::to_string(day) +
           "@x>\r\n\r\nbody of " + subject + "\r\n";
}

// Answers -1 when the file cannot be opened or has no such table, which keeps a broken cache apart
// from an empty one, 0. Opening read-only also means that the check cannot create a missing file.
int cached_rows(const fs::path& file) {
    sqlite3* db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM imap_header_cache", -1, &q, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(q) == SQLITE_ROW)
            rows = sqlite3_column_int(q, 0);
        sqlite3_finalize(q);
    }
    // SQLite can hand out a handle even when opening fails, so the close is outside the success
    // branch.
    sqlite3_close(db);
    return rows;
}

TEST(HeaderCacheRecovery, DamagedCacheIsKeptAsideAndFilledAfresh) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    MailServers servers;
    servers.add_user("eve@example.org", "eve-secret");
    for (int i = 1; i <= 3; ++i)
        servers.seed("eve@example.org", "", plain("Note " + std::to_string(i), i));
    ASSERT_TRUE(servers.start());

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    // Two kinds of damage: the first replaces the content with 5000 equal bytes, so not even the
    // SQLite header is left; the second keeps the first 4096 bytes, header included, and loses
    // what followed.
    const Case cases[] = {
        {"garbage",
         [](const fs::path& f) {
             std::ofstream(f, std::ios::binary) << std::string(5000, '\x13');
         }},
        {"truncated", [](const fs::path& f) { fs::resize_file(f, 4096); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Process id and row index (the distance of c from the start of the array) give each case
        // a folder of its own.
        const fs::path dir =
            fs::temp_directory_path() /
            ("cache-recovery-" + std::to_string(::getpid()) + "-" + std::to_string(&c - cases));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path cache = dir / "mail-cache.sqlite3";
        sidecar::mail::AccountConfig account;
        account.email = account.username = "eve@example.org";
        account.password = "eve-secret";
        account.provider = "other";
        account.imap = {"127.0.0.1", servers.imaps_port(),
                        sidecar::mail::ServerEndpoint::Security::ImplicitTls, true};
        {
            // The block ends this service's life before the file is damaged, so the next one has
            // to open the damaged file afresh.
            auto svc = sidecar::mail::make_imap_service(account, cache);
            ASSERT_TRUE(svc->list({}));
        }
        // Proves that the cache was really filled; otherwise the damage below would test nothing.
        ASSERT_EQ(cached_rows(cache), 3);
        c.damage(cache);
        std::ifstream in(cache, std::ios::binary);
        // Read after the damage and before the second service starts: these are the bytes that the
        // file kept aside must still hold.
        const std::string found((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());

        auto svc = sidecar::mail::make_imap_service(account, cache);
        auto page = svc->list({});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->messages.size(), 3u);
        // The page alone could have come straight from the server; the rows show that the new
        // cache was filled as well.
        EXPECT_EQ(cached_rows(cache), 3);
        std::vector<fs::path> kept;
        // Counts the database files set aside, by name prefix; a journal set aside with one
        // carries the same prefix and is left out.
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("mail-cache.sqlite3.damaged-", 0) == 0 &&
                e.path().filename().string().find("-wal") == std::string::npos)
                kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        std::ifstream k(kept[0], std::ios::binary);
        EXPECT_EQ(
            std::string((std::istreambuf_iterator<char>(k)), std::istreambuf_iterator<char>()),
            found);
        // Lets go of the cache before its folder is deleted.
        svc.reset();
        fs::remove_all(dir);
    }
}

} // namespace
