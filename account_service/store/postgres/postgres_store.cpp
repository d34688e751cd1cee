// The account store on PostgreSQL. Every step that reads and then writes runs in one
// transaction with the rows it decides on locked (FOR UPDATE), or is one statement
// (INSERT ... ON CONFLICT ... RETURNING), so any number of service instances may share the
// database.
#include <openssl/crypto.h>

#include <chrono>
#include <memory>

#include "account_service/store/account_store.hpp"
#include "account_service/store/postgres/pg_client.hpp"
#include "account_service/store/postgres/postgres_migrations.hpp"

namespace account_service {
namespace {

using pg::Connection;
using pg::int8;
using pg::maybe;
using pg::PgFailure;
using pg::Rows;
using pg::text;
using pg::TxError;
using pg::TxResult;
using K = StoreError::Kind;

// Held by the migrating transaction, so two instances starting at once migrate one after the
// other (the second finds the work done).
constexpr std::int64_t kMigrationLock = 0x436f7276656c6c61; // "Corvella"
// The limit is per store object, so it adds up across instances: three services with one store
// each can hold 48 connections, which the server's own connection limit has to allow for.
constexpr int kPoolSize = 16;
// How long a call waits when the 16 connections are all in use. After that acquire() gives an
// error, which run() and transaction() pass on without having run the body.
constexpr std::chrono::milliseconds kPoolWait{10'000};

// The order is a contract with account_of(), which reads these columns by position, 0 for
// account_id to 17 for devices_revoked_at. A new column goes at the end here and gets the next
// index there; create_account() keeps a column list of its own that must be extended too.
constexpr const char* kAccountColumns =
    "account_id, email, password_hash, full_name, email_verified, primary_mailbox_email, "
    "primary_mailbox_provider, locale, timezone, onboarding_completed, gender, birthday, "
    "shared_calendar_settings, saved_inbox_count, current_mailbox_id, created_at, updated_at, "
    "devices_revoked_at";

// `where` becomes part of the SQL text, so it must be a literal from this file with $1 in the
// place of the value. The text is also the key under which a connection remembers its prepared
// statement, so a fixed set of clauses means a fixed set of statements.
std::string account_select(const char* where) {
    return std::string("SELECT ") + kAccountColumns + " FROM accounts " + where;
}

// Row `i` must exist and come from account_select(). The columns that may be NULL in the schema
// (7, 8, 10, 11, 14 and 17) go through opt_str or opt_i64, which keeps NULL apart from an empty
// text or a zero.
AccountRecord account_of(const Rows& r, int i) {
    AccountRecord a;
    a.account_id = r.str(i, 0);
    a.email = r.str(i, 1);
    a.password_hash = r.str(i, 2);
    a.full_name = r.str(i, 3);
    a.email_verified = r.boolean(i, 4);
    a.primary_mailbox_email = r.str(i, 5);
    a.primary_mailbox_provider = r.str(i, 6);
    a.locale = r.opt_str(i, 7);
    a.timezone = r.opt_str(i, 8);
    a.onboarding_completed = r.boolean(i, 9);
    a.gender = r.opt_str(i, 10);
    a.birthday = r.opt_str(i, 11);
    a.shared_calendar_settings = r.str(i, 12);
    a.saved_inbox_count = r.i64(i, 13);
    a.current_mailbox_id = r.opt_str(i, 14);
    a.created_at = r.i64(i, 15);
    a.updated_at = r.i64(i, 16);
    a.devices_revoked_at = r.opt_i64(i, 17);
    return a;
}

// No row is a normal answer here, not an error: the finders return success with an empty optional
// for an unknown account.
std::optional<AccountRecord> first_account(const Rows& r) {
    if (r.empty())
        return std::nullopt;
    return account_of(r, 0);
}

// These numbers are stored in sessions.ended and also written as literals in revoke_devices() (1)
// and delete_account() (2), so a change of meaning would need a migration and edits there. The
// switch has no default, which lets a compiler warn about a new enumerator that is not handled.
int ended_code(SessionRecord::Ended e) {
    switch (e) {
    case SessionRecord::Ended::No: return 0;
    case SessionRecord::Ended::Revoked: return 1;
    case SessionRecord::Ended::Deleted: return 2;
    }
    return 0;
}

// The inverse of ended_code(). A value other than 1 or 2 reads as No, so a new end state must be
// added here as well as in ended_code(), or its sessions would read as live.
SessionRecord::Ended ended_of(std::int64_t v) {
    if (v == 1)
        return SessionRecord::Ended::Revoked;
    if (v == 2)
        return SessionRecord::Ended::Deleted;
    return SessionRecord::Ended::No;
}

// Written to and compared with codes.purpose. Everything but VerifyEmail maps to 1, so a third
// purpose would share the number of password resets until it gets its own.
int purpose_code(CodePurpose p) { return p == CodePurpose::VerifyEmail ? 0 : 1; }

StoreError not_found(const char* what) { return {K::NotFound, std::string("no such ") + what}; }

std::string schema_too_new(int found) {
    return "The account database's schema is at version " + std::to_string(found) +
           ", newer than this account_service knows (" + std::to_string(kSchemaVersion) +
           "). Run a newer account_service against it.";
}

// Shorthands for transaction bodies: a failed statement ends the body with its failure.
#define PG_TRY(var, expr)                                                                          \
    auto var##_r = (expr);                                                                         \
    if (!var##_r)                                                                                  \
        return std::unexpected(TxError{var##_r.error()});                                          \
    Rows var = std::move(*var##_r)

// Each public method is one call of pool_.run() or pool_.transaction(), directly or through a
// private helper; migrate() repeats its transaction. A body works on the Connection it is given
// and copies what it needs out of Rows before it returns, as the connection then goes back to the
// pool. A body should not call another store method, which would take a second connection and
// commit apart from it. Transaction bodies can run up to three times, so their effects must stay
// in the database, where a rollback undoes them.
class PostgresStore final : public AccountStore {
  public:
    // Takes the text by value and moves it into the pool. Whether the database answers is found
    // out by check(), which open_postgres_store() calls.
    explicit PostgresStore(std::string conninfo) : pool_(std::move(conninfo), kPoolSize, kPoolWait) {}

    std::expected<void, std::string> check() { return pool_.check(); }

    // ---- schema ----

    StoreResult<int> schema_version() override {
        // Two statements are needed because a SELECT from a table that does not exist fails as a
        // whole. to_regclass gives NULL instead of an error for an unknown name, so a database
        // that was never migrated answers 0, and nothing is created by asking.
        return pool_.run([](Connection& c) -> std::expected<int, PgFailure> {
            auto has = c.exec("SELECT to_regclass('schema_migrations') IS NOT NULL");
            if (!has)
                return std::unexpected(has.error());
            if (!has->boolean(0, 0))
                return 0;
            // max() over an empty table is NULL; coalesce turns that into 0, the same answer as
            // for a missing table.
            auto v = c.exec("SELECT coalesce(max(version), 0) FROM schema_migrations");
            if (!v)
                return std::unexpected(v.error());
            return static_cast<int>(v->i64(0, 0));
        });
    }

    StoreResult<int> migrate() override {
        // Each round applies at most one version in a transaction of its own. With kSchemaVersion
        // 2, an empty database goes 0 to 1, commits, loops, goes 1 to 2 and returns 2. If version
        // 2 fails, version 1 stays committed and a later call goes on from there.
        for (;;) {
            auto step = pool_.transaction([](Connection& c) -> TxResult<std::pair<int, bool>> {
                // Must come before anything else in the transaction: the version read below is
                // only reliable while no other instance can move it, and two simultaneous CREATE
                // TABLE IF NOT EXISTS can still collide. The lock belongs to the transaction, so
                // commit or rollback frees it and no unlock is needed.
                PG_TRY(lock, c.exec("SELECT pg_advisory_xact_lock($1::bigint)", {int8(kMigrationLock)}));
                PG_TRY(made, c.exec("CREATE TABLE IF NOT EXISTS schema_migrations ("
                                    "version integer PRIMARY KEY, applied_at bigint NOT NULL)"));
                PG_TRY(v, c.exec("SELECT coalesce(max(version), 0) FROM schema_migrations"));
                int at = static_cast<int>(v.i64(0, 0));
                // A database at version 3 under a service that knows 2 is refused with a Schema
                // error and left as it was, since the rollback also undoes the statements above.
                if (at > kSchemaVersion)
                    return std::unexpected(TxError{StoreError{K::Schema, schema_too_new(at)}});
                // The false says that this round changed nothing, which ends the loop below. It is
                // the usual answer at a start on a current database, and that of the instance that
                // had to wait for the lock.
                if (at == kSchemaVersion)
                    return std::pair{at, false};
                for (const auto& m : pg::migrations()) {
                    if (m.version != at + 1)
                        continue;
                    // command() and not exec(), because a migration's text holds many statements
                    // and a prepared statement can hold just one. PostgreSQL's DDL is
                    // transactional, so a failure halfway leaves none of the tables behind.
                    if (auto r = c.command(m.sql); !r)
                        return std::unexpected(TxError{r.error()});
                    // Recorded in the same transaction as the DDL, so a version is on record
                    // exactly when its tables exist. clock_timestamp() is the server's real time,
                    // not the transaction's start, which may lie before the wait for the lock;
                    // times 1000 gives milliseconds.
                    PG_TRY(done, c.exec("INSERT INTO schema_migrations (version, applied_at) VALUES "
                                        "($1::integer, (extract(epoch FROM clock_timestamp()) * 1000)::bigint)",
                                        {int8(m.version)}));
                    return std::pair{m.version, true};
                }
                // Reached when the array has no entry for at + 1. Without this error the outer
                // loop would go round forever on the same version.
                return std::unexpected(TxError{StoreError{
                    K::Internal, "no migration to version " + std::to_string(at + 1)}});
            });
            if (!step)
                return std::unexpected(step.error());
            // Ends when nothing was left to do or the step reached the target, which saves a last
            // round just to find that out. After step 1 of 2 the pair is {1, true}, so neither
            // condition holds and the loop goes on.
            if (!step->second || step->first == kSchemaVersion)
                return step->first;
        }
    }

    // ---- accounts ----

    StoreResult<void> create_account(const AccountRecord& a) override {
        // One INSERT commits by itself, so no transaction is needed. There is no lookup
        // beforehand: the primary key and the UNIQUE on email decide, which holds even when two
        // instances create the same account at once. The loser gets the database's error through
        // to_store_error().
        return pool_.run([&](Connection& c) -> std::expected<void, PgFailure> {
            // Values are bound by position, so the column list, the placeholders and the parameter
            // list must stay in step. Parameters travel as text; the casts name the type for the
            // boolean and bigint columns, while $15, current_mailbox_id, is text and has none.
            auto r = c.exec(
                "INSERT INTO accounts (account_id, email, password_hash, full_name, email_verified, "
                "primary_mailbox_email, primary_mailbox_provider, locale, timezone, onboarding_completed, "
                "gender, birthday, shared_calendar_settings, saved_inbox_count, current_mailbox_id, "
                "created_at, updated_at, devices_revoked_at) VALUES ($1, $2, $3, $4, $5::boolean, $6, $7, "
                "$8, $9, $10::boolean, $11, $12, $13, $14::bigint, $15, $16::bigint, $17::bigint, "
                "$18::bigint)",
                {text(a.account_id), text(a.email), text(a.password_hash), text(a.full_name),
                 pg::boolean(a.email_verified), text(a.primary_mailbox_email),
                 text(a.primary_mailbox_provider), maybe(a.locale), maybe(a.timezone),
                 pg::boolean(a.onboarding_completed), maybe(a.gender), maybe(a.birthday),
                 text(a.shared_calendar_settings), int8(a.saved_inbox_count), maybe(a.current_mailbox_id),
                 int8(a.created_at), int8(a.updated_at), pg::maybe_int8(a.devices_revoked_at)});
            if (!r)
                return std::unexpected(r.error());
            return {};
        });
    }

    StoreResult<std::optional<AccountRecord>> find_account_by_id(const std::string& id) override {
        return find_account(account_select("WHERE account_id = $1"), id);
    }

    StoreResult<std::optional<AccountRecord>> find_account_by_email(const std::string& email) override {
        return find_account(account_select("WHERE email = $1"), email);
    }

    StoreResult<std::optional<AccountRecord>> find_account_for_mailbox(const std::string& address) override {
        // An address can be one account's e-mail and another's primary mailbox. True sorts before
        // false under DESC, so the owner of the e-mail wins even if newer: with A (email matches,
        // created 200) and B (mailbox matches, created 100) the answer is A. Among mailbox matches
        // the oldest wins, and account_id breaks a tie, so the answer is the same each time.
        return find_account(account_select("WHERE email = $1 OR primary_mailbox_email = $1 "
                                           "ORDER BY (email = $1) DESC, created_at, account_id LIMIT 1"),
                            address);
    }

    StoreResult<void> mark_email_verified(const std::string& account_id, Millis now) override {
        // Repeating the call succeeds as well and moves updated_at again; NotFound comes from a
        // missing account, not from one already verified.
        return update_one("UPDATE accounts SET email_verified = true, updated_at = $2::bigint "
                          "WHERE account_id = $1",
                          {text(account_id), int8(now)});
    }

    StoreResult<void> change_email(const std::string& account_id, const std::string& new_email,
                                   Millis now) override {
        // The UNIQUE on email guards against an address another account holds: the UPDATE then
        // fails and the old address stays. That error is told apart from a missing account, which
        // update_one() reports as NotFound.
        return update_one("UPDATE accounts SET email = $2, updated_at = $3::bigint WHERE account_id = $1",
                          {text(account_id), text(new_email), int8(now)});
    }

    StoreResult<void> change_password(const std::string& account_id, const std::string& password_hash,
                                      const std::string& keep_session_id, Millis now) override {
        // The new hash and the end of the other sessions commit together; otherwise a failure
        // between them could leave sessions from before the change in use. An unknown account ends
        // the body before any session is touched.
        return pool_.transaction([&](Connection& c) -> TxResult<void> {
            PG_TRY(u, c.exec("UPDATE accounts SET password_hash = $2, updated_at = $3::bigint "
                             "WHERE account_id = $1",
                             {text(account_id), text(password_hash), int8(now)}));
            if (u.affected() == 0)
                return std::unexpected(TxError{not_found("account")});
            // The rows are deleted, not marked, so find_session() finds nothing for them. This
            // takes sessions already marked as ended too, and leaves the one named by
            // keep_session_id.
            PG_TRY(d, c.exec("DELETE FROM sessions WHERE account_id = $1 AND session_id <> $2",
                             {text(account_id), text(keep_session_id)}));
            return {};
        });
    }

    StoreResult<void> complete_onboarding(const std::string& account_id, const ProfileUpdate& p,
                                          Millis now) override {
        // Replaces the fields rather than merging them: an optional without a value is written as
        // NULL and clears what was stored before. Callers must therefore pass the complete profile
        // on every call.
        return update_one(
            "UPDATE accounts SET primary_mailbox_email = $2, primary_mailbox_provider = $3, locale = $4, "
            "timezone = $5, gender = $6, birthday = $7, saved_inbox_count = $8::bigint, "
            "current_mailbox_id = $9, onboarding_completed = true, updated_at = $10::bigint "
            "WHERE account_id = $1",
            {text(account_id), text(p.primary_mailbox_email), text(p.primary_mailbox_provider),
             maybe(p.locale), maybe(p.timezone), maybe(p.gender), maybe(p.birthday),
             int8(p.saved_inbox_count), maybe(p.current_mailbox_id), int8(now)});
    }

    StoreResult<void> set_calendar_settings(const std::string& account_id, const std::string& settings_json,
                                            Millis now) override {
        return update_one("UPDATE accounts SET shared_calendar_settings = $2, updated_at = $3::bigint "
                          "WHERE account_id = $1",
                          {text(account_id), text(settings_json), int8(now)});
    }

    StoreResult<std::int64_t> revoke_devices(const std::string& email, Millis now) override {
        // The account's mark and the sessions change in one transaction. devices_revoked_at stays
        // set until create_session() clears it at the next sign-in.
        return pool_.transaction([&](Connection& c) -> TxResult<std::int64_t> {
            PG_TRY(a, c.exec("UPDATE accounts SET devices_revoked_at = $2::bigint, updated_at = $2::bigint "
                             "WHERE email = $1 RETURNING account_id",
                             {text(email), int8(now)}));
            if (a.empty())
                return std::unexpected(TxError{not_found("account")});
            // Revoked sessions keep their rows, so find_session() can still report why they ended.
            // Sessions that had ended before are skipped and not counted: with three live and one
            // revoked, the result is 3.
            PG_TRY(s, c.exec("UPDATE sessions SET ended = 1 WHERE account_id = $1 AND ended = 0",
                             {text(a.str(0, 0))}));
            return s.affected();
        });
    }

    StoreResult<Tombstone> delete_account(const std::string& email, Millis now) override {
        // All or nothing: no account disappears without its tombstone, and no tombstone appears
        // for an account that is still there.
        return pool_.transaction([&](Connection& c) -> TxResult<Tombstone> {
            // RETURNING hands back the row's values as it is deleted, so they need no separate
            // read. Of two simultaneous calls for the same address, the second finds no row and
            // answers NotFound.
            PG_TRY(a, c.exec("DELETE FROM accounts WHERE email = $1 RETURNING account_id, email, "
                             "primary_mailbox_email",
                             {text(email)}));
            if (a.empty())
                return std::unexpected(TxError{not_found("account")});
            Tombstone t{a.str(0, 0), a.str(0, 1), a.str(0, 2), now};
            PG_TRY(ins, c.exec("INSERT INTO tombstones (account_id, email, primary_mailbox_email, deleted_at) "
                               "VALUES ($1, $2, $3, $4::bigint)",
                               {text(t.account_id), text(t.email), text(t.primary_mailbox_email), int8(now)}));
            // Unlike revoke_devices() this has no condition on `ended`, so sessions that were
            // already revoked now report the deletion too.
            PG_TRY(s, c.exec("UPDATE sessions SET ended = 2 WHERE account_id = $1", {text(t.account_id)}));
            PG_TRY(k, c.exec("DELETE FROM codes WHERE account_id = $1", {text(t.account_id)}));
            PG_TRY(p, c.exec("DELETE FROM client_profiles WHERE account_id = $1", {text(t.account_id)}));
            PG_TRY(v, c.exec("DELETE FROM feature_votes WHERE account_id = $1", {text(t.account_id)}));
            // Feature requests outlive their author: the row and the votes of others stay, and
            // only the link to the account is emptied. The column is NOT NULL, so NULL is no
            // option here.
            PG_TRY(f, c.exec("UPDATE feature_requests SET account_id = '' WHERE account_id = $1",
                             {text(t.account_id)}));
            return t;
        });
    }

    StoreResult<std::optional<Tombstone>> find_tombstone(const std::string& address) override {
        return pool_.run([&](Connection& c) -> std::expected<std::optional<Tombstone>, PgFailure> {
            // One address can have several tombstones, for instance after an account was deleted,
            // created again and deleted again. The latest deletion is returned, with account_id to
            // settle equal times.
            auto r = c.exec("SELECT account_id, email, primary_mailbox_email, deleted_at FROM tombstones "
                            "WHERE email = $1 OR primary_mailbox_email = $1 "
                            "ORDER BY deleted_at DESC, account_id LIMIT 1",
                            {text(address)});
            if (!r)
                return std::unexpected(r.error());
            if (r->empty())
                return std::optional<Tombstone>{};
            return Tombstone{r->str(0, 0), r->str(0, 1), r->str(0, 2), r->i64(0, 3)};
        });
    }

    // ---- sessions ----

    StoreResult<void> create_session(const SessionRecord& s) override {
        // One statement: the session row and the account's fresh start together.
        return pool_.run([&](Connection& c) -> std::expected<void, PgFailure> {
            // The INSERT in the WITH part runs in any case, even if the UPDATE matches nothing.
            // The test for IS NOT NULL spares the account row a rewrite when there is no mark to
            // clear, and zero rows updated still counts as success. Both parts take effect or
            // neither does.
            auto r = c.exec("WITH s AS (INSERT INTO sessions (session_id, account_id, token_hash, created_at, "
                            "expires_at, ended) VALUES ($1, $2, $3, $4::bigint, $5::bigint, $6::smallint) "
                            "RETURNING account_id) "
                            "UPDATE accounts SET devices_revoked_at = NULL "
                            "WHERE account_id = (SELECT account_id FROM s) AND devices_revoked_at IS NOT NULL",
                            {text(s.session_id), text(s.account_id), text(s.token_hash), int8(s.created_at),
                             int8(s.expires_at), int8(ended_code(s.ended))});
            if (!r)
                return std::unexpected(r.error());
            return {};
        });
    }

    StoreResult<std::optional<SessionRecord>> find_session(const std::string& token_hash) override {
        return pool_.run([&](Connection& c) -> std::expected<std::optional<SessionRecord>, PgFailure> {
            // Neither expires_at nor `ended` is part of the condition: an expired or ended session
            // is returned with both fields, and the caller has to check them before accepting it.
            // token_hash is UNIQUE, so at most one row comes back.
            auto r = c.exec("SELECT session_id, account_id, token_hash, created_at, expires_at, ended "
                            "FROM sessions WHERE token_hash = $1",
                            {text(token_hash)});
            if (!r)
                return std::unexpected(r.error());
            if (r->empty())
                return std::optional<SessionRecord>{};
            return SessionRecord{r->str(0, 0), r->str(0, 1), r->str(0, 2), r->i64(0, 3), r->i64(0, 4),
                                 ended_of(r->i64(0, 5))};
        });
    }

    StoreResult<void> end_session(const std::string& session_id) override {
        // Deleting a session that is not there succeeds too, so the call can be repeated.
        return statement("DELETE FROM sessions WHERE session_id = $1", {text(session_id)});
    }

    StoreResult<void> end_all_sessions(const std::string& account_id) override {
        return statement("DELETE FROM sessions WHERE account_id = $1", {text(account_id)});
    }

    // ---- one-time codes ----

    StoreResult<void> issue_code(const CodeRecord& code) override {
        return pool_.transaction([&](Connection& c) -> TxResult<void> {
            // A new code replaces the account's earlier ones for the same purpose, used or not,
            // while a code for the other purpose stays valid. In one transaction with the INSERT,
            // so if that fails the old code still works.
            PG_TRY(d, c.exec("DELETE FROM codes WHERE account_id = $1 AND purpose = $2::smallint",
                             {text(code.account_id), int8(purpose_code(code.purpose))}));
            // attempts and used_at are left to their defaults, 0 and NULL, which is the state
            // consume_code() looks for.
            PG_TRY(i, c.exec("INSERT INTO codes (lookup_hash, secret_hash, account_id, purpose, created_at, "
                             "expires_at) VALUES ($1, $2, $3, $4::smallint, $5::bigint, $6::bigint)",
                             {text(code.lookup_hash), text(code.secret_hash), text(code.account_id),
                              int8(purpose_code(code.purpose)), int8(code.created_at), int8(code.expires_at)}));
            return {};
        });
    }

    StoreResult<CodeOutcome> consume_code(CodePurpose purpose, const std::string& lookup_hash,
                                          const std::string& secret_hash, Millis now,
                                          int max_attempts) override {
        return pool_.transaction([&](Connection& c) -> TxResult<CodeOutcome> {
            // The row stays locked until commit: a second instance waits here, then sees the
            // code used (or its tries counted) and decides on that.
            PG_TRY(r, c.exec("SELECT secret_hash, account_id FROM codes WHERE lookup_hash = $1 "
                             "AND purpose = $2::smallint AND used_at IS NULL AND expires_at > $3::bigint "
                             "AND attempts < $4::integer FOR UPDATE",
                             {text(lookup_hash), int8(purpose_code(purpose)), int8(now), int8(max_attempts)}));
            if (r.empty())
                return CodeOutcome{};
            std::string stored = r.str(0, 0);
            // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does
            // not tell how much of a guess was right. It reads the given length from both buffers,
            // hence the size test before it.
            bool match = stored.size() == secret_hash.size() &&
                         CRYPTO_memcmp(stored.data(), secret_hash.data(), stored.size()) == 0;
            if (!match) {
                PG_TRY(u, c.exec("UPDATE codes SET attempts = attempts + 1 WHERE lookup_hash = $1",
                                 {text(lookup_hash)}));
                // A wrong secret is returned as a value, not as an error, because an error would
                // roll the transaction back and the counted try with it.
                return CodeOutcome{};
            }
            // The row is marked and not deleted, so used_at IS NULL rejects it on a second try. It
            // stays until purge_expired(), a newer code or the account's deletion removes it.
            PG_TRY(u, c.exec("UPDATE codes SET used_at = $2::bigint WHERE lookup_hash = $1",
                             {text(lookup_hash), int8(now)}));
            return CodeOutcome{true, r.str(0, 1)};
        });
    }

    // ---- mail-session tokens ----

    StoreResult<void> create_mail_session(const MailSessionRecord& m) override {
        return statement("INSERT INTO mail_sessions (token_hash, email, provider, created_at, expires_at) "
                         "VALUES ($1, $2, $3, $4::bigint, $5::bigint)",
                         {text(m.token_hash), text(m.email), text(m.provider), int8(m.created_at),
                          int8(m.expires_at)});
    }

    StoreResult<std::optional<MailSessionRecord>> find_mail_session(const std::string& token_hash,
                                                                    Millis now) override {
        return pool_.run([&](Connection& c) -> std::expected<std::optional<MailSessionRecord>, PgFailure> {
            // Expiry is tested here, unlike in find_session(): a token past its time looks the
            // same as an unknown one, whether or not purge_expired() has removed it yet.
            auto r = c.exec("SELECT token_hash, email, provider, created_at, expires_at FROM mail_sessions "
                            "WHERE token_hash = $1 AND expires_at > $2::bigint",
                            {text(token_hash), int8(now)});
            if (!r)
                return std::unexpected(r.error());
            if (r->empty())
                return std::optional<MailSessionRecord>{};
            return MailSessionRecord{r->str(0, 0), r->str(0, 1), r->str(0, 2), r->i64(0, 3), r->i64(0, 4)};
        });
    }

    // ---- attempt counters ----

    StoreResult<std::int64_t> count_attempt(const std::string& key, Millis window_ms, Millis now) override {
        // Checked before the arithmetic below, where a window of 0 would divide by zero.
        if (window_ms <= 0)
            return std::unexpected(StoreError{K::Internal, "an attempt window must be positive"});
        // Rounds `now` down to a multiple of the window, so every instance computes the same start
        // and shares one row. With now 125000 and a window of 60000 the start is 120000. Adding
        // the window before the second % keeps this right for negative times, where C++ gives a
        // negative remainder: -5000 gives -60000, not 0.
        Millis start = now - ((now % window_ms) + window_ms) % window_ms;
        return pool_.run([&](Connection& c) -> std::expected<std::int64_t, PgFailure> {
            // The first attempt in a window inserts 1, later ones add 1 to the stored row, which
            // `a` names. PostgreSQL locks the row on conflict, so simultaneous attempts each get a
            // number of their own and none is lost. The result includes the present attempt, and
            // expires_at is the window's end, from which purge_expired() may drop the row.
            auto r = c.exec("INSERT INTO attempt_counters AS a (counter_key, window_start, count, expires_at) "
                            "VALUES ($1, $2::bigint, 1, $3::bigint) "
                            "ON CONFLICT (counter_key, window_start) DO UPDATE SET count = a.count + 1 "
                            "RETURNING count",
                            {text(key), int8(start), int8(start + window_ms)});
            if (!r)
                return std::unexpected(r.error());
            return r->i64(0, 0);
        });
    }

    StoreResult<std::int64_t> attempt_count(const std::string& key, Millis window_ms, Millis now) override {
        if (window_ms <= 0)
            return std::unexpected(StoreError{K::Internal, "an attempt window must be positive"});
        // Must be the same formula as in count_attempt(), or the lookup would miss the row written
        // there.
        Millis start = now - ((now % window_ms) + window_ms) % window_ms;
        return pool_.run([&](Connection& c) -> std::expected<std::int64_t, PgFailure> {
            // Reads without counting. No row for this window means no attempt yet and gives 0, so
            // a new window starts from nothing without any reset.
            auto r = c.exec("SELECT count FROM attempt_counters WHERE counter_key = $1 AND window_start = $2::bigint",
                            {text(key), int8(start)});
            if (!r)
                return std::unexpected(r.error());
            return r->empty() ? std::int64_t{0} : r->i64(0, 0);
        });
    }

    // ---- device profiles ----

    StoreResult<void> save_client_profile(const ClientProfileRecord& p) override {
        // Keeps one row per account and device: `excluded` is the row that could not be inserted,
        // so its profile and time overwrite the stored ones. The last write wins, with no
        // comparison of updated_at.
        return statement("INSERT INTO client_profiles (account_id, device_id, profile, updated_at) "
                         "VALUES ($1, $2, $3, $4::bigint) ON CONFLICT (account_id, device_id) DO UPDATE "
                         "SET profile = excluded.profile, updated_at = excluded.updated_at",
                         {text(p.account_id), text(p.device_id), text(p.profile_json), int8(p.updated_at)});
    }

    StoreResult<std::vector<ClientProfileRecord>> client_profiles(const std::string& account_id) override {
        return pool_.run([&](Connection& c) -> std::expected<std::vector<ClientProfileRecord>, PgFailure> {
            // Latest profile first; device_id fixes the order of equal times. An account without
            // profiles gives an empty vector.
            auto r = c.exec("SELECT account_id, device_id, profile, updated_at FROM client_profiles "
                            "WHERE account_id = $1 ORDER BY updated_at DESC, device_id",
                            {text(account_id)});
            if (!r)
                return std::unexpected(r.error());
            std::vector<ClientProfileRecord> out;
            for (int i = 0; i < r->size(); ++i)
                out.push_back({r->str(i, 0), r->str(i, 1), r->str(i, 2), r->i64(i, 3)});
            return out;
        });
    }

    // ---- feature requests ----

    StoreResult<void> create_feature_request(const FeatureRequestRecord& f) override {
        return statement("INSERT INTO feature_requests (feature_id, title, description, account_id, created_at) "
                         "VALUES ($1, $2, $3, $4, $5::bigint)",
                         {text(f.feature_id), text(f.title), text(f.description), text(f.account_id),
                          int8(f.created_at)});
    }

    StoreResult<std::vector<FeatureRequestView>> list_feature_requests(const std::string& viewer) override {
        return pool_.run([&](Connection& c) -> std::expected<std::vector<FeatureRequestView>, PgFailure> {
            // No feature_id is given, so the query's filter lets every request through; `viewer`
            // affects the voted flag, not which rows are listed.
            auto r = feature_views(c, "", viewer);
            if (!r)
                return std::unexpected(r.error());
            return views_of(*r);
        });
    }

    StoreResult<FeatureRequestView> set_feature_vote(const std::string& feature_id, const std::string& account_id,
                                                     bool upvoted, Millis now) override {
        // The vote and the view are in one transaction, so the returned count and flag include the
        // change just made.
        return pool_.transaction([&](Connection& c) -> TxResult<FeatureRequestView> {
            if (upvoted) {
                // Selecting from feature_requests makes an unknown id insert zero rows instead of
                // breaking the foreign key. Voting twice hits the primary key and does nothing: a
                // count of 4 becomes 5 with the first call and stays 5 with the second.
                PG_TRY(i, c.exec("INSERT INTO feature_votes (feature_id, account_id, created_at) "
                                 "SELECT feature_id, $2, $3::bigint FROM feature_requests WHERE feature_id = $1 "
                                 "ON CONFLICT DO NOTHING",
                                 {text(feature_id), text(account_id), int8(now)}));
            } else {
                // Withdrawing a vote that was never cast deletes nothing and still returns the
                // view.
                PG_TRY(d, c.exec("DELETE FROM feature_votes WHERE feature_id = $1 AND account_id = $2",
                                 {text(feature_id), text(account_id)}));
            }
            PG_TRY(r, feature_views(c, feature_id, account_id));
            auto views = views_of(r);
            // Both branches above pass silently over an unknown request, so this is where it turns
            // into NotFound.
            if (views.empty())
                return std::unexpected(TxError{not_found("feature request")});
            return views.front();
        });
    }

    // ---- housekeeping ----

    StoreResult<void> purge_expired(Millis now) override {
        return pool_.transaction([&](Connection& c) -> TxResult<void> {
            // `<=` is the exact counterpart of the `expires_at > now` in the lookups, so no row
            // that they would still accept is deleted. Session rows go at their expiry whatever
            // their `ended` says, and tombstones are not touched. A failure in one DELETE undoes
            // the others.
            for (const char* sql : {"DELETE FROM sessions WHERE expires_at <= $1::bigint",
                                    "DELETE FROM codes WHERE expires_at <= $1::bigint",
                                    "DELETE FROM mail_sessions WHERE expires_at <= $1::bigint",
                                    "DELETE FROM attempt_counters WHERE expires_at <= $1::bigint"}) {
                PG_TRY(d, c.exec(sql, {int8(now)}));
            }
            return {};
        });
    }

  private:
    // The one piece of state in the store. The pool hands each call a connection of its own, which
    // is why the methods take no lock themselves.
    pg::Pool pool_;

    // The board as `viewer` sees it; one request only when `feature_id` is given.
    static std::expected<Rows, PgFailure> feature_views(Connection& c, const std::string& feature_id,
                                                        const std::string& viewer) {
        // ORDER BY 6 counts columns from 1 and means the vote count, the same column views_of()
        // reads as index 5. Most votes come first, then the older request. The casts on $2 give
        // the parameter a type where it is compared with a bare literal.
        return c.exec("SELECT f.feature_id, f.title, f.description, f.account_id, f.created_at, "
                      "(SELECT count(*) FROM feature_votes v WHERE v.feature_id = f.feature_id), "
                      "EXISTS (SELECT 1 FROM feature_votes v WHERE v.feature_id = f.feature_id "
                      "AND v.account_id = $1) "
                      "FROM feature_requests f WHERE $2::text = '' OR f.feature_id = $2::text "
                      "ORDER BY 6 DESC, f.created_at, f.feature_id",
                      {text(viewer), text(feature_id)});
    }

    // Reads columns 0 to 6 in the order feature_views() selects them: five for the request, then
    // the vote count and the viewer's own vote. The texts are copied, so the views outlive the
    // Rows.
    static std::vector<FeatureRequestView> views_of(const Rows& r) {
        std::vector<FeatureRequestView> out;
        for (int i = 0; i < r.size(); ++i)
            out.push_back({{r.str(i, 0), r.str(i, 1), r.str(i, 2), r.str(i, 3), r.i64(i, 4)},
                           r.i64(i, 5),
                           r.boolean(i, 6)});
        return out;
    }

    // `sql` must come from account_select() and take one parameter, as first_account() relies on
    // its column order. Just the first row is used, so a condition that can match several needs an
    // ORDER BY.
    StoreResult<std::optional<AccountRecord>> find_account(const std::string& sql, const std::string& key) {
        return pool_.run([&](Connection& c) -> std::expected<std::optional<AccountRecord>, PgFailure> {
            auto r = c.exec(sql, {text(key)});
            if (!r)
                return std::unexpected(r.error());
            return first_account(*r);
        });
    }

    // For statements whose row count does not matter: zero rows touched is success. Where a
    // missing account must be reported, update_one() is the one to use.
    StoreResult<void> statement(const std::string& sql, const std::vector<pg::Param>& params) {
        return pool_.run([&](Connection& c) -> std::expected<void, PgFailure> {
            auto r = c.exec(sql, params);
            if (!r)
                return std::unexpected(r.error());
            return {};
        });
    }

    // An UPDATE of one account: NotFound when no row matched.
    StoreResult<void> update_one(const std::string& sql, const std::vector<pg::Param>& params) {
        // The count has to leave the body as a value because run() accepts PgFailure as its error
        // and has no place for NotFound. An UPDATE counts matching rows even if the new values
        // equal the old, so 0 means that the account does not exist.
        auto n = pool_.run([&](Connection& c) -> std::expected<std::int64_t, PgFailure> {
            auto r = c.exec(sql, params);
            if (!r)
                return std::unexpected(r.error());
            return r->affected();
        });
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return std::unexpected(not_found("account"));
        return {};
    }
};

#undef PG_TRY

} // namespace

// Connects once before handing out the store, so a wrong conninfo or an unreachable server shows
// up here as text and not at the first query. The schema is neither checked nor changed; on a new
// database migrate() has to run before the other methods find their tables.
std::expected<std::unique_ptr<AccountStore>, std::string> open_postgres_store(const std::string& conninfo) {
    auto store = std::make_unique<PostgresStore>(conninfo);
    if (auto ok = store->check(); !ok)
        return std::unexpected(ok.error());
    // The conversion to the interface comes last, since check() belongs to PostgresStore and is
    // called on the concrete type. The caller owns the store and, with it, the pool.
    return std::unique_ptr<AccountStore>(std::move(store));
}

} // namespace account_service
