// The note of sends: what a repeat of a send is told, by what an earlier attempt left behind,
// across a restart of the back end.
#include "sidecar/mail/send_journal.hpp"

#include <gtest/gtest.h>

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
