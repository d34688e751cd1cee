// A full disk under the data folder: every write says so, nothing already saved is lost, and
// once there is room again everything works. The folder is a small file system mounted for this
// process alone.
#include "sidecar/store/store.hpp"

#include "sidecar/store/full_disk.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

namespace fs = std::filesystem;
using sidecar::store::Store;
using sidecar::store::StoreError;
using sidecar::testing::SmallDisk;

// Compared in full for each failed write below, so a write that words the failure differently
// fails the test even when its kind is right.
constexpr const char* kNoSpace =
    "Corvella could not save to disk: no space left. Free some space and try again.";

sidecar::mail::AccountConfig account(const std::string& email, const std::string& password) {
    sidecar::mail::AccountConfig c;
    c.email = c.username = email;
    c.password = password;
    c.provider = "other";
    c.imap = {"127.0.0.1", 10993, sidecar::mail::ServerEndpoint::Security::ImplicitTls, true};
    return c;
}

// Baseline data is saved while there is room, since its id, token and cookie are what the later
// checks compare with; only then is the disk filled.
TEST(StoreFullDisk, EveryWriteSaysNoSpaceAndKeepsWhatWasThere) {
    SmallDisk disk("store-full-unit");
    if (!disk.error.empty())
        GTEST_SKIP() << disk.error;
    auto st = Store::open(disk.path);
    ASSERT_TRUE(st) << st.error();
    auto& store = **st;
    auto ann = store.upsert_account(account("ann@example.org", "pw-ann"));
    ASSERT_TRUE(ann);
    auto token = store.issue_token(*ann);
    ASSERT_TRUE(token);
    auto cookie = store.issue_cookie();
    ASSERT_TRUE(cookie);
    ASSERT_TRUE(store.set_active_session(*ann));

    ASSERT_TRUE(disk.fill());
    struct Write {
        const char* name;
        std::function<std::optional<StoreError>()> run;
    };
    // The writes return results of different types; this reduces each to its error, with nullopt
    // meaning the write succeeded.
    auto error_of = [](const auto& r) -> std::optional<StoreError> {
        if (r)
            return std::nullopt;
        return r.error();
    };
    // All of these run in turn on the same open store with no reset between them, so a write that
    // reports an error yet takes effect shows up in the check after the loop.
    const Write writes[] = {
        {"new account",
         [&] { return error_of(store.upsert_account(account("ben@example.org", "pw-ben"))); }},
        {"new password",
         [&] { return error_of(store.upsert_account(account("ann@example.org", "pw-changed"))); }},
        {"token", [&] { return error_of(store.issue_token(*ann)); }},
        {"cookie", [&] { return error_of(store.issue_cookie()); }},
        {"no active session", [&] { return error_of(store.set_active_session(std::nullopt)); }},
        {"remove account", [&] { return error_of(store.remove_account(*ann)); }},
        {"purge", [&] { return error_of(store.purge()); }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        auto e = w.run();
        // An assertion rather than an expectation, because the next lines dereference the error.
        ASSERT_TRUE(e) << "the write claimed success on a full disk";
        EXPECT_EQ(e->kind, StoreError::Kind::DiskFull);
        EXPECT_EQ(e->message, kNoSpace);
    }
    // Opening what is active needs no write.
    EXPECT_TRUE(store.set_active_session(*ann));

    // One account means the failed insert of ben and the failed removal and purge left no trace;
    // "pw-ann" means "pw-changed" did not stick. The size assertion leaves only this lambda,
    // before all[0] could be read out of range.
    auto still_there = [&](Store& s) {
        auto all = s.accounts();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].config.email, "ann@example.org");
        EXPECT_EQ(all[0].config.password, "pw-ann");
        EXPECT_EQ(s.session_for_token(*token), *ann);
        EXPECT_TRUE(s.cookie_valid(*cookie));
        EXPECT_EQ(s.active_session(), *ann);
    };
    still_there(store);

    // The store stays open here: it has to recover by itself once space returns, without a
    // restart.
    disk.free();
    auto ben = store.upsert_account(account("ben@example.org", "pw-ben"));
    ASSERT_TRUE(ben);
    auto ben_token = store.issue_token(*ben);
    ASSERT_TRUE(ben_token);
    // Closes the store so that the next open reads from disk; the reference `store` dangles from
    // here on.
    st->reset();
    auto again = Store::open(disk.path);
    ASSERT_TRUE(again) << again.error();
    // Ann plus ben, whose earlier failed attempt must not add a third.
    EXPECT_EQ((*again)->accounts().size(), 2u);
    EXPECT_EQ((*again)->session_for_token(*ben_token), *ben);
    EXPECT_EQ((*again)->session_for_token(*token), *ann);
}

} // namespace
