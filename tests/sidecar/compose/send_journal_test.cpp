// The note of sends: what a repeat of a send is told, by what an earlier attempt left behind,
// across a restart of the back end.
#include "sidecar/mail/send_journal.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace {

using sidecar::mail::SendJournal;
using Claim = SendJournal::Claim;
using State = SendJournal::State;

struct TempDir {
    std::filesystem::path path;
    TempDir()
        : path(std::filesystem::temp_directory_path() /
               ("send-journal-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const std::string kAccount = "other:ana@example.org";

TEST(SendJournal, ARepeatIsToldByWhatTheEarlierAttemptLeft) {
    struct Case {
        const char* name;
        std::optional<State> left; // by a back end that has since stopped; nullopt: no attempt
        Claim first;               // the repeat after the restart
        Claim beside;              // a second request while the first still holds it
    };
    const Case cases[] = {
        {"never sent", std::nullopt, Claim::Send, Claim::InFlight},
        {"stopped before the hand-over", State::Pending, Claim::Send, Claim::InFlight},
        {"stopped while the relay answered", State::Handed, Claim::Unsure, Claim::Unsure},
        {"accepted, not filed", State::Accepted, Claim::FileOnly, Claim::Done},
        {"accepted and filed", State::Filed, Claim::Done, Claim::Done},
    };
    for (const auto& tc : cases) {
        TempDir dir;
        const auto file = dir.path / "send-journal.sqlite3";
        const std::string id = "<a1b2@example.org>";
        if (tc.left) {
            SendJournal before(file);
            ASSERT_EQ(before.claim(kAccount, id), Claim::Send) << tc.name;
            if (*tc.left != State::Pending) {
                ASSERT_TRUE(before.mark(kAccount, id, *tc.left)) << tc.name;
            }
        } // the back end stops here without releasing anything
        SendJournal after(file);
        EXPECT_EQ(after.claim(kAccount, id), tc.first) << tc.name;
        EXPECT_EQ(after.claim(kAccount, id), tc.beside) << tc.name;
        // Another account's message with the same id is a message of its own.
        EXPECT_EQ(after.claim("other:bo@example.org", id), Claim::Send) << tc.name;
        EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << tc.name;
    }
}

TEST(SendJournal, AFailedSendIsForgottenAndOldEntriesArePruned) {
    TempDir dir;
    std::int64_t now = 1'000'000;
    SendJournal journal(dir.path / "send-journal.sqlite3", std::chrono::days(30),
                        [&] { return now; });
    ASSERT_EQ(journal.claim(kAccount, "<gone@x.org>"), Claim::Send);
    journal.forget(kAccount, "<gone@x.org>");
    journal.release(kAccount, "<gone@x.org>");
    EXPECT_EQ(journal.claim(kAccount, "<gone@x.org>"), Claim::Send);

    ASSERT_EQ(journal.claim(kAccount, "<old@x.org>"), Claim::Send);
    ASSERT_TRUE(journal.mark(kAccount, "<old@x.org>", State::Handed));
    journal.release(kAccount, "<old@x.org>");
    now += 29 * 24 * 3600;
    EXPECT_EQ(journal.claim(kAccount, "<old@x.org>"), Claim::Unsure);
    now += 2 * 24 * 3600;
    EXPECT_EQ(journal.claim(kAccount, "<old@x.org>"), Claim::Send);
}

TEST(SendJournal, ACopySentDidNotTakeWaitsAcrossARestartUntilItIsFiled) {
    TempDir dir;
    const auto file = dir.path / "send-journal.sqlite3";
    std::int64_t now = 1'000'000;
    const std::string mime = std::string("Subject: x\r\n\r\n") + std::string(1, '\0') + "body";
    {
        SendJournal before(file, std::chrono::days(30), [&] { return now; });
        ASSERT_EQ(before.claim(kAccount, "<sent@x.org>"), Claim::Send);
        // Not accepted yet: there is no copy to keep.
        EXPECT_FALSE(before.keep_copy(kAccount, "<sent@x.org>", mime));
        ASSERT_TRUE(before.mark(kAccount, "<sent@x.org>", State::Accepted));
        ASSERT_TRUE(before.keep_copy(kAccount, "<sent@x.org>", mime));
        // Held by the send that keeps it: not offered to anyone else yet.
        EXPECT_TRUE(before.waiting_copies(kAccount).empty());
    }                      // stopped without a release
    now += 90 * 24 * 3600; // far past the pruning of entries
    SendJournal after(file, std::chrono::days(30), [&] { return now; });
    EXPECT_EQ(after.claim("other:bo@example.org", "<b@x.org>"), Claim::Send);
    EXPECT_TRUE(after.waiting_copies("other:bo@example.org").empty());
    auto waiting = after.waiting_copies(kAccount);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].message_id, "<sent@x.org>");
    EXPECT_EQ(waiting[0].mime, mime);
    // Refused again: it waits a minute before it is offered once more.
    after.copy_refused(kAccount, "<sent@x.org>");
    EXPECT_TRUE(after.waiting_copies(kAccount).empty());
    now += 61;
    ASSERT_EQ(after.waiting_copies(kAccount).size(), 1u);
    ASSERT_EQ(after.claim(kAccount, "<sent@x.org>"), Claim::FileOnly);
    ASSERT_TRUE(after.mark(kAccount, "<sent@x.org>", State::Filed));
    after.release(kAccount, "<sent@x.org>");
    EXPECT_TRUE(after.waiting_copies(kAccount).empty());
    EXPECT_EQ(after.claim(kAccount, "<sent@x.org>"), Claim::Done);
}

TEST(SendJournal, AJournalFromBeforeCopiesWereKeptOpensWithWhatItHeld) {
    TempDir dir;
    const auto file = dir.path / "send-journal.sqlite3";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db,
                     "CREATE TABLE sends(account TEXT NOT NULL, message_id TEXT NOT NULL,"
                     " state TEXT NOT NULL, updated INTEGER NOT NULL,"
                     " PRIMARY KEY(account, message_id));"
                     "INSERT INTO sends VALUES('other:ana@example.org', '<h@x.org>', 'handed',"
                     " strftime('%s','now'));",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    SendJournal journal(file);
    EXPECT_EQ(journal.claim(kAccount, "<h@x.org>"), Claim::Unsure);
    ASSERT_EQ(journal.claim(kAccount, "<n@x.org>"), Claim::Send);
    ASSERT_TRUE(journal.mark(kAccount, "<n@x.org>", State::Accepted));
    EXPECT_TRUE(journal.keep_copy(kAccount, "<n@x.org>", "copy"));
}

TEST(SendJournal, AFolderItCannotWriteIsAnErrorNotASend) {
    TempDir dir;
    SendJournal journal(dir.path / "missing" / "send-journal.sqlite3");
    auto c = journal.claim(kAccount, "<a@x.org>");
    ASSERT_FALSE(c);
    EXPECT_FALSE(c.error().disk_full);
    // Once the folder is there, it is opened.
    std::filesystem::create_directories(dir.path / "missing");
    EXPECT_EQ(journal.claim(kAccount, "<a@x.org>"), Claim::Send);
}

} // namespace
