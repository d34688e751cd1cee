// The PostgreSQL store on a real throw-away cluster: migrations checked and serialised, codes and
// counters atomic across two stores on one database (two service instances), PostgreSQL's
// failures mapped, and a pool that outlives its server dropping connections.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "account_service/store/account_store.hpp"
#include "support/pg_cluster.hpp"

namespace account_service {
namespace {

using K = StoreError::Kind;
// Each call that needs a time gets one built from this fixed instant, so expiry and window checks
// don't depend on the wall clock. It is an exact multiple of 60'000, so it sits at the very start
// of a one-minute counting window.
constexpr Millis kNow = 1'800'000'000'000;

// Runs a statement over its own short-lived connection, outside any store, so a test can change
// the database or the server behind a store's back.
void sql(const std::string& uri, const char* statement) {
    PGconn* c = PQconnectdb(uri.c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, statement);
    auto st = PQresultStatus(r);
    // Both statuses count as success: an INSERT answers COMMAND_OK, while a SELECT answers
    // TUPLES_OK even when it is run for its side effect.
    EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
}

// Opening does not migrate, so a caller that needs tables must call migrate() itself. On failure
// this records the error and returns null without stopping the test, so callers assert the pointer
// before using it.
std::unique_ptr<AccountStore> open(const std::string& uri) {
    auto s = open_postgres_store(uri);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? std::move(*s) : nullptr;
}

// With no mailbox given, the login email doubles as the primary mailbox. Passing a different one
// lets a test tell lookups by email from lookups by mailbox.
AccountRecord account(const std::string& id, const std::string& email, const std::string& mailbox = "") {
    AccountRecord a;
    a.account_id = id;
    a.email = email;
    a.password_hash = "$argon2id$v=19$m=65536,t=2,p=1$stand-in";
    a.primary_mailbox_email = mailbox.empty() ? email : mailbox;
    a.primary_mailbox_provider = "gmail";
    a.created_at = a.updated_at = kNow;
    return a;
}

// A macro and not a function, because a failed ASSERT_TRUE returns only from the function it
// stands in, and here that must be the test body. It leaves both `cluster` and the named uri in
// the test's scope.
#define FRESH_DB(uri)                                                                              \
    CORVELLA_PG_CLUSTER_OR_SKIP(cluster);                                                          \
    auto uri##_made = cluster->fresh_database("store");                                            \
    ASSERT_TRUE(uri##_made) << uri##_made.error();                                                 \
    const std::string uri = *uri##_made

TEST(PostgresStore, MigratesOnceEvenWhenTwoInstancesStartTogetherAndRefusesANewerSchema) {
    FRESH_DB(uri);
    // Both stores are opened before either migrates, so both start from the empty database.
    auto a = open(uri), b = open(uri);
    ASSERT_TRUE(a && b);
    // value_or(-1) keeps a failed call apart from a genuine version 0.
    EXPECT_EQ(a->schema_version().value_or(-1), 0);
    // Before migrating, a step names the missing schema rather than failing obscurely.
    auto early = a->find_account_by_email("x@example.test");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, K::Schema);

    // Each thread writes only its own result, and both are read after the joins, so no lock is
    // needed.
    StoreResult<int> ra, rb;
    std::thread ta([&] { ra = a->migrate(); }), tb([&] { rb = b->migrate(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra && rb) << (ra ? "" : ra.error().message) << (rb ? "" : rb.error().message);
    // Whichever store comes second must also report the current version, not an error about tables
    // that already exist.
    EXPECT_EQ(*ra, kSchemaVersion);
    EXPECT_EQ(*rb, kSchemaVersion);
    EXPECT_EQ(a->migrate().value_or(-1), kSchemaVersion);
    EXPECT_TRUE(a->create_account(account("a1", "one@example.test")));

    // A hand-written row plays a database already upgraded by a later release. Store b reads 99
    // after its own successful migrate, so the version comes from the database and not from what b
    // remembers.
    sql(uri, "INSERT INTO schema_migrations (version, applied_at) VALUES (99, 0)");
    EXPECT_EQ(b->schema_version().value_or(-1), 99);
    auto refused = b->migrate();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, K::Schema);
    EXPECT_NE(refused.error().message.find("version 99, newer than this account_service knows"),
              std::string::npos)
        << refused.error().message;
}

TEST(PostgresStore, ACodeIsConsumedOnceWhenTwoInstancesRaceAndTriesAreNeverLost) {
    FRESH_DB(uri);
    auto a = open(uri), b = open(uri);
    ASSERT_TRUE(a && b && a->migrate());
    ASSERT_TRUE(a->create_account(account("acc", "race@example.test")));
    // The secret follows from the lookup, so "L1" goes with "secret-L1". All codes here share one
    // account and purpose, so each issue also replaces the code before it.
    auto issue = [&](const std::string& lookup) {
        CodeRecord c{lookup, "secret-" + lookup, "acc", CodePurpose::ResetPassword, kNow, kNow + 900'000};
        ASSERT_TRUE(a->issue_code(c));
    };

    // 16 threads over two stores present the right code at once: one wins.
    issue("L1");
    // A losing call is neither won nor failed: it succeeds with consumed false. Sixteen calls
    // should thus give 1 won, 0 failed and 15 uncounted.
    std::atomic<int> won{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            // Odd i uses a and even i uses b, eight threads each. i is captured by value because
            // the loop changes it while the threads run.
            auto& s = i % 2 ? a : b;
            auto r = s->consume_code(CodePurpose::ResetPassword, "L1", "secret-L1", kNow + 1, 5);
            if (!r)
                ++failed;
            else if (r->consumed)
                ++won;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(won.load(), 1);

    // 12 wrong tries at once over both stores: five count, and then even the right code is spent.
    issue("L2");
    // Clearing is allowed only after the joins, since destroying a thread that is still joinable
    // terminates the program.
    threads.clear();
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&, i] {
            auto& s = i % 2 ? a : b;
            EXPECT_FALSE(s->consume_code(CodePurpose::ResetPassword, "L2", "wrong", kNow + 1, 5)->consumed);
        });
    for (auto& t : threads)
        t.join();
    // kNow + 2 is far inside the 900'000 ms lifetime, so the refusal comes from the used-up tries
    // and not from expiry.
    EXPECT_FALSE(a->consume_code(CodePurpose::ResetPassword, "L2", "secret-L2", kNow + 2, 5)->consumed);

    // Four wrong tries leave the fifth for the right code; the wrong purpose or an expired code
    // never matches; a new code of the same purpose replaces the old one.
    issue("L3");
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(b->consume_code(CodePurpose::ResetPassword, "L3", "wrong", kNow + 1, 5)->consumed);
    // Neither this call nor the next may use up a try. After four wrong secrets, counting even one
    // of them would reach the limit of 5 and the right code below would be refused.
    EXPECT_FALSE(a->consume_code(CodePurpose::VerifyEmail, "L3", "secret-L3", kNow + 1, 5)->consumed);
    // The expiry instant itself is already too late. The later success at kNow + 3 shows that this
    // refusal leaves the code in place.
    EXPECT_FALSE(a->consume_code(CodePurpose::ResetPassword, "L3", "secret-L3", kNow + 900'000, 5)->consumed);
    auto ok = a->consume_code(CodePurpose::ResetPassword, "L3", "secret-L3", kNow + 3, 5);
    ASSERT_TRUE(ok && ok->consumed);
    EXPECT_EQ(ok->account_id, "acc");
    issue("L4");
    issue("L5");
    EXPECT_FALSE(a->consume_code(CodePurpose::ResetPassword, "L4", "secret-L4", kNow + 1, 5)->consumed);
    EXPECT_TRUE(a->consume_code(CodePurpose::ResetPassword, "L5", "secret-L5", kNow + 1, 5)->consumed);
}

TEST(PostgresStore, AttemptCountersSharedByTwoInstancesLoseNoCount) {
    FRESH_DB(uri);
    auto a = open(uri), b = open(uri);
    ASSERT_TRUE(a && b && a->migrate());
    constexpr int kThreads = 8, kEach = 25;
    // Guards only the vector. The lock is taken after count_attempt returns, so the database calls
    // still overlap.
    std::mutex mu;
    std::vector<std::int64_t> seen;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            auto& s = i % 2 ? a : b;
            for (int n = 0; n < kEach; ++n) {
                // n stays below 25, so every call falls in the 60'000 ms window that starts at
                // kNow.
                auto v = s->count_attempt("login:addr:x@example.test", 60'000, kNow + n);
                std::lock_guard lock(mu);
                seen.push_back(v.value_or(-1));
            }
        });
    for (auto& t : threads)
        t.join();
    // 8 threads of 25 calls should yield exactly 1 to 200. A lost update would show as a repeated
    // number, and a failed call as -1 at the front.
    std::sort(seen.begin(), seen.end());
    std::vector<std::int64_t> expected(kThreads * kEach);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<std::int64_t>(i) + 1;
    EXPECT_EQ(seen, expected); // every value once: no two calls saw the same count
    EXPECT_EQ(b->attempt_count("login:addr:x@example.test", 60'000, kNow).value_or(-1), kThreads * kEach);
    EXPECT_EQ(b->attempt_count("login:addr:never@example.test", 60'000, kNow).value_or(-1), 0);
    // The next window starts again; other keys are apart.
    Millis next = kNow - kNow % 60'000 + 60'000;
    EXPECT_EQ(a->count_attempt("login:addr:x@example.test", 60'000, next).value_or(-1), 1);
    EXPECT_EQ(b->count_attempt("login:ip:127.0.0.1", 60'000, kNow).value_or(-1), 1);
    // Purging at the start of the next window drops the finished one, so counting at kNow again
    // gives 1 instead of 201.
    ASSERT_TRUE(a->purge_expired(next));
    EXPECT_EQ(a->count_attempt("login:addr:x@example.test", 60'000, kNow).value_or(-1), 1);
}

TEST(PostgresStore, VotesFromTwoInstancesAtOnceCountOncePerAccount) {
    FRESH_DB(uri);
    auto a = open(uri), b = open(uri);
    ASSERT_TRUE(a && b && a->migrate());
    ASSERT_TRUE(a->create_feature_request({"f1", "Spoken dates", "", "author", kNow}));
    // Eight accounts each press the button four times at once, half of them on each instance.
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < 32; ++i)
        threads.emplace_back([&, i] {
            // i % 8 and i % 2 share parity, so one account's four presses go through one store:
            // acct-3 presses at i = 3, 11, 19 and 27, all on a. The stores meet on the shared
            // request and its count.
            auto& s = i % 2 ? a : b;
            if (!s->set_feature_vote("f1", "acct-" + std::to_string(i % 8), true, kNow + i))
                ++failed;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failed.load(), 0);
    // Read through b although acct-3 voted through a. The 32 presses must come out as 8 votes.
    auto board = b->list_feature_requests("acct-3");
    ASSERT_TRUE(board && board->size() == 1u);
    EXPECT_EQ(board->front().vote_count, 8);
    EXPECT_TRUE(board->front().viewer_has_voted);
    // Creating a request does not cast its author's vote.
    EXPECT_FALSE(a->list_feature_requests("author")->front().viewer_has_voted);
    EXPECT_EQ(a->set_feature_vote("none", "acct-1", true, kNow).error().kind, K::NotFound);
}

TEST(PostgresStore, AccountsSessionsRevocationAndDeletion) {
    FRESH_DB(uri);
    auto s = open(uri);
    ASSERT_TRUE(s && s->migrate());
    // The login email and the mailbox differ on purpose: the steps below look this account up by
    // one or the other.
    ASSERT_TRUE(s->create_account(account("a1", "ann@example.test", "ann@gmail.test")));
    ASSERT_TRUE(s->create_account(account("a2", "bob@example.test")));
    // The id is new and only the email repeats, so the email alone causes the conflict.
    auto dup = s->create_account(account("a3", "ann@example.test"));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind, K::Conflict);
    auto taken = s->change_email("a2", "ann@example.test", kNow);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, K::Conflict);
    EXPECT_EQ(s->mark_email_verified("nobody", kNow).error().kind, K::NotFound);

    ASSERT_TRUE(s->mark_email_verified("a1", kNow + 1));
    ASSERT_TRUE(s->set_calendar_settings("a1", R"({"shareBusy": true})", kNow + 2));
    ProfileUpdate p{"ann@gmail.test", "gmail", "en-GB", "Europe/London", "female", "1990-02-03", 2, "m-1"};
    ASSERT_TRUE(s->complete_onboarding("a1", p, kNow + 3));
    auto got = s->find_account_for_mailbox("ann@gmail.test");
    // Two layers: the outer value says the call worked, the inner one whether an account was
    // found.
    ASSERT_TRUE(got && *got);
    const AccountRecord& ann = **got;
    EXPECT_EQ(ann.account_id, "a1");
    EXPECT_TRUE(ann.email_verified && ann.onboarding_completed);
    EXPECT_EQ(ann.shared_calendar_settings, R"({"shareBusy": true})"); // kept as given
    EXPECT_EQ(ann.birthday, "1990-02-03");
    EXPECT_EQ(ann.saved_inbox_count, 2);
    EXPECT_EQ(ann.current_mailbox_id, "m-1");
    // The three updates carried kNow + 1, + 2 and + 3, and the last one stands.
    EXPECT_EQ(ann.updated_at, kNow + 3);
    EXPECT_FALSE(ann.devices_revoked_at);

    // find_session takes the token hash, "hash-s1" for id "s1", while end_session and the session
    // kept by change_password go by id.
    auto session = [&](const std::string& id) {
        ASSERT_TRUE(s->create_session({id, "a1", "hash-" + id, kNow, kNow + 1000, SessionRecord::Ended::No}));
    };
    session("s1");
    session("s2");
    session("s3");
    // The session named here survives the password change, and the account's others can no longer
    // be found.
    ASSERT_TRUE(s->change_password("a1", "$argon2id$new", "s2", kNow + 4));
    EXPECT_FALSE(*s->find_session("hash-s1"));
    EXPECT_FALSE(*s->find_session("hash-s3"));
    EXPECT_TRUE(*s->find_session("hash-s2"));
    ASSERT_TRUE(s->end_session("s2"));
    EXPECT_FALSE(*s->find_session("hash-s2"));

    session("s4");
    session("s6");
    // Just s4 and s6 are live at this point, hence 2. Unlike an ended session, a revoked one is
    // still found and carries the reason.
    EXPECT_EQ(s->revoke_devices("ann@example.test", kNow + 5).value_or(-1), 2);
    EXPECT_EQ((*s->find_session("hash-s4"))->ended, SessionRecord::Ended::Revoked);
    EXPECT_EQ((*s->find_account_by_id("a1"))->devices_revoked_at, kNow + 5);
    session("s5"); // signing in again clears the revocation mark
    EXPECT_FALSE((*s->find_account_by_id("a1"))->devices_revoked_at);
    EXPECT_EQ(s->revoke_devices("none@example.test", kNow).error().kind, K::NotFound);

    ASSERT_TRUE(s->issue_code({"Lx", "Sx", "a1", CodePurpose::VerifyEmail, kNow, kNow + 900'000}));
    auto t = s->delete_account("ann@example.test", kNow + 6);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->primary_mailbox_email, "ann@gmail.test");
    EXPECT_FALSE(*s->find_account_by_email("ann@example.test"));
    // The session row outlives its account and says why it ended, until a purge after its expiry
    // removes it.
    EXPECT_EQ((*s->find_session("hash-s5"))->ended, SessionRecord::Ended::Deleted);
    // The code is still within its lifetime, so it is the deletion that makes it useless.
    EXPECT_FALSE(s->consume_code(CodePurpose::VerifyEmail, "Lx", "Sx", kNow + 7, 5)->consumed);
    // The tombstone is looked up by the mailbox address, not by the login email used to delete the
    // account.
    auto stone = s->find_tombstone("ann@gmail.test");
    ASSERT_TRUE(stone && *stone);
    EXPECT_EQ((*stone)->account_id, "a1");
    EXPECT_EQ((*stone)->deleted_at, kNow + 6);
    EXPECT_EQ(s->delete_account("ann@example.test", kNow).error().kind, K::NotFound);

    ASSERT_TRUE(s->create_mail_session({"mhash", "bob@gmail.test", "gmail", kNow, kNow + 600'000}));
    EXPECT_TRUE(*s->find_mail_session("mhash", kNow + 599'999));
    EXPECT_FALSE(*s->find_mail_session("mhash", kNow + 600'000));
    ASSERT_TRUE(s->purge_expired(kNow + 600'000));
    EXPECT_FALSE(*s->find_session("hash-s5")); // expired at kNow + 1000
    // Account a2 has had no session at all, and ending none of them still counts as success.
    ASSERT_TRUE(s->end_all_sessions("a2"));
}

TEST(PostgresStore, ConnectionFailuresAreClearAndThePoolRecovers) {
    FRESH_DB(uri);
    // A closed port: a clear line, without the password of the conninfo.
    std::string closed = cluster->uri("postgres");
    // Swaps the text between the last ':' and the last '/' for port 1, so "host:5433/postgres"
    // becomes "host:1/postgres" and the credentials stay as they were.
    closed.replace(closed.rfind(':') + 1, closed.rfind('/') - closed.rfind(':') - 1, "1");
    // The failure shows up at opening, not at the first query.
    auto none = open_postgres_store(closed);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("cannot connect to PostgreSQL: ")) << none.error();
    // Takes what lies between "postgres:", nine characters long, and the '@', to prove that this
    // text is absent from the error.
    std::string password = closed.substr(closed.find("postgres:") + 9);
    password = password.substr(0, password.find('@'));
    EXPECT_EQ(none.error().find(password), std::string::npos);

    auto s = open(uri);
    ASSERT_TRUE(s && s->migrate());
    // Leaves the counter at 1 and makes sure the store has used a connection before the server
    // cuts it.
    ASSERT_TRUE(s->count_attempt("k", 60'000, kNow));
    // The server ends every connection of the store (as on a restart or failover): the next
    // call reconnects instead of failing.
    sql(cluster->uri(), ("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                         uri.substr(uri.rfind('/') + 1) + "' AND pid <> pg_backend_pid()")
                            .c_str());
    // pg_terminate_backend only signals the backends, so this gives them time to exit and close
    // their sockets.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto again = s->count_attempt("k", 60'000, kNow);
    ASSERT_TRUE(again) << again.error().message;
    // Exactly 2: the first count survived the cut, and the reconnecting call was counted once, not
    // twice.
    EXPECT_EQ(*again, 2);
}

} // namespace
} // namespace account_service
