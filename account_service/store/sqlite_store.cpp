// The embedded store: one SQLite file, shared by every instance on the machine (WAL, and each
// step in a write transaction taken up front, so two processes never interleave one).
#include "account_service/store/account_store.hpp"
#include "account_service/store/migrations.hpp"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <variant>
#include <vector>

namespace account_service {
namespace {

using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

StoreError err(StoreError::Kind kind, std::string message) {
    return StoreError{kind, std::move(message)};
}

// Owns one prepared statement for the length of a scope. A failed prepare leaves st_ null, and
// step() then gives SQLITE_ERROR, so callers test only the step result and need no separate check
// after construction. Nothing here resets a statement: each object is bound once and run once.
class Stmt {
  public:
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        // The length -1 makes SQLite read the SQL up to its terminating zero, so a temporary
        // string's c_str() will do as long as it lives through this call.
        if (::sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
            st_ = nullptr;
    }
    // Finalizing a null statement is a no-op, so a failed prepare needs no special case here.
    ~Stmt() { ::sqlite3_finalize(st_); }
    // A copy would finalize the same statement twice.
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return st_ != nullptr; }
    // Binds the values in list order to parameters 1, 2, 3 and so on. SQLite numbers parameters
    // from 1 but result columns from 0, so the indexes here and in text() or integer() differ by
    // one. A parameter written ?1 twice in the SQL takes a single value in the list.
    Stmt& bind(std::initializer_list<Value> values) {
        int i = 1;
        for (const auto& v : values) {
            if (std::holds_alternative<std::nullptr_t>(v))
                ::sqlite3_bind_null(st_, i);
            else if (auto* n = std::get_if<std::int64_t>(&v))
                ::sqlite3_bind_int64(st_, i, *n);
            else {
                // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. That is needed
                // because the initializer list dies at the end of the bind expression, while some
                // callers, such as create_account, call step() in a later statement.
                const auto& s = std::get<std::string>(v);
                ::sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()),
                                    SQLITE_TRANSIENT);
            }
            ++i;
        }
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return st_ ? ::sqlite3_step(st_) : SQLITE_ERROR; }
    std::string text(int col) const {
        // The text is fetched before its byte count, since the fetch may convert the value and the
        // count must describe the converted form. Using the count rather than a terminator keeps
        // embedded zero bytes. A NULL column comes back as an empty string; use opt_text() where
        // the two must differ.
        const auto* p = ::sqlite3_column_text(st_, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(::sqlite3_column_bytes(st_, col)))
                 : std::string();
    }
    std::optional<std::string> opt_text(int col) const {
        // The type is asked for before any value is read, because reading a column as text can
        // convert it and leave its reported type undefined.
        if (::sqlite3_column_type(st_, col) == SQLITE_NULL)
            return std::nullopt;
        return text(col);
    }
    std::int64_t integer(int col) const { return ::sqlite3_column_int64(st_, col); }
    std::optional<std::int64_t> opt_integer(int col) const {
        // sqlite3_column_int64 gives 0 for NULL, so without this test an unset time would look
        // like the time 0.
        if (::sqlite3_column_type(st_, col) == SQLITE_NULL)
            return std::nullopt;
        return integer(col);
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

// Turns an absent optional into SQL NULL, which opt_text() reads back as absent. A present but
// empty string stays an empty string.
Value opt(const std::optional<std::string>& v) {
    return v ? Value(*v) : Value(nullptr);
}

// These words are stored in codes.purpose and matched again by issue_code and consume_code.
// Changing one would leave the codes already in the database impossible to find. Every purpose
// other than VerifyEmail maps to "reset".
const char* purpose_text(CodePurpose p) {
    return p == CodePurpose::VerifyEmail ? "verify" : "reset";
}

// The order is a contract with read_account, which reads the columns by position: account_id is 0
// and devices_revoked_at is 17. A new column belongs at the end, or every later index must move
// with it.
constexpr const char* kAccountColumns =
    "account_id, email, password_hash, full_name, email_verified, primary_mailbox_email,"
    " primary_mailbox_provider, locale, timezone, onboarding_completed, gender, birthday,"
    " shared_calendar_settings, saved_inbox_count, current_mailbox_id, created_at, updated_at,"
    " devices_revoked_at";

// Expects a statement that has just returned SQLITE_ROW and whose SELECT list is kAccountColumns.
// Every string is copied out, so the record outlives the statement.
AccountRecord read_account(const Stmt& s) {
    AccountRecord a;
    a.account_id = s.text(0);
    a.email = s.text(1);
    a.password_hash = s.text(2);
    a.full_name = s.text(3);
    a.email_verified = s.integer(4) != 0;
    a.primary_mailbox_email = s.text(5);
    a.primary_mailbox_provider = s.text(6);
    a.locale = s.opt_text(7);
    a.timezone = s.opt_text(8);
    a.onboarding_completed = s.integer(9) != 0;
    a.gender = s.opt_text(10);
    a.birthday = s.opt_text(11);
    a.shared_calendar_settings = s.text(12);
    a.saved_inbox_count = s.integer(13);
    a.current_mailbox_id = s.opt_text(14);
    a.created_at = s.integer(15);
    a.updated_at = s.integer(16);
    a.devices_revoked_at = s.opt_integer(17);
    return a;
}

// Each public method takes mu_ once, for its whole run, and then works through the private
// helpers, which expect it to be held. The mutex is not recursive, so a public method must not
// call another one. Where a Tx is used it is declared after the lock and before the statements;
// destruction runs the other way, so statements are finalized first, then an uncommitted
// transaction is rolled back, then the mutex is released.
class SqliteStore final : public AccountStore {
  public:
    // Takes ownership of the open connection, which the destructor closes.
    explicit SqliteStore(sqlite3* db) : db_(db) {}
    ~SqliteStore() override { ::sqlite3_close(db_); }

    // Only reads: a database that was never migrated reports 0 and is left as it was.
    StoreResult<int> schema_version() override {
        std::lock_guard lock(mu_);
        return version_locked();
    }

    // Brings the schema up one version per transaction until it equals kSchemaVersion, and returns
    // that version. A failure part-way keeps the steps already committed, so the next call carries
    // on from there.
    StoreResult<int> migrate() override {
        std::lock_guard lock(mu_);
        // This runs on every call, outside any transaction, so its SQL has to accept a table that
        // is already there.
        if (auto r = exec(kSchemaMigrationsTable); !r)
            return std::unexpected(r.error());
        for (;;) {
            Tx tx(*this);
            if (!tx.ok())
                return std::unexpected(tx.error());
            // The version is read again inside each write transaction. If two processes start
            // together, the second waits for the first one's step, then sees the raised number and
            // does not apply that step again.
            auto v = version_locked();
            if (!v)
                return v;
            // A database written by a newer program is refused before any migration runs, and the
            // index into kMigrations below stays within the known steps.
            if (*v > kSchemaVersion)
                return std::unexpected(err(StoreError::Kind::Schema,
                                           "The database's schema (version " + std::to_string(*v) +
                                               ") is newer than this program's (" +
                                               std::to_string(kSchemaVersion) + ")."));
            // Returning without a commit rolls the transaction back, which is harmless because
            // nothing was written in this round.
            if (*v == kSchemaVersion)
                return *v;
            // Entry v of kMigrations takes the schema from version v to v + 1. At version 0, for
            // example, entry 0 runs and the row recorded below says 1.
            if (auto r = exec(kMigrations[static_cast<std::size_t>(*v)]); !r)
                return std::unexpected(r.error());
            // The row is written in the same transaction as the schema change, so the recorded
            // version cannot get ahead of the tables or fall behind them. strftime gives whole
            // seconds; the factor 1000 turns them into milliseconds.
            Stmt ins(db_, "INSERT INTO schema_migrations (version, applied_at) VALUES (?, "
                          "CAST(strftime('%s','now') AS INTEGER) * 1000)");
            if (ins.bind({std::int64_t(*v + 1)}).step() != SQLITE_DONE)
                return fail("record migration");
            if (auto r = tx.commit(); !r)
                return std::unexpected(r.error());
        }
    }

    StoreResult<void> create_account(const AccountRecord& a) override {
        std::lock_guard lock(mu_);
        // Seventeen placeholders match the seventeen values bound below, in the same order.
        // devices_revoked_at is a literal NULL, so whatever the record holds in that field is not
        // stored.
        Stmt s(db_, "INSERT INTO accounts (account_id, email, password_hash, full_name,"
                    " email_verified, primary_mailbox_email, primary_mailbox_provider, locale,"
                    " timezone, onboarding_completed, gender, birthday, shared_calendar_settings,"
                    " saved_inbox_count, current_mailbox_id, created_at, updated_at,"
                    " devices_revoked_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,NULL)");
        s.bind({a.account_id, a.email, a.password_hash, a.full_name,
                std::int64_t(a.email_verified), a.primary_mailbox_email,
                a.primary_mailbox_provider, opt(a.locale), opt(a.timezone),
                std::int64_t(a.onboarding_completed), opt(a.gender), opt(a.birthday),
                a.shared_calendar_settings, a.saved_inbox_count, opt(a.current_mailbox_id),
                a.created_at, a.updated_at});
        const int rc = s.step();
        // Extended result codes are not switched on, so any broken constraint arrives here as
        // plain SQLITE_CONSTRAINT and is reported as Conflict, whichever column caused it.
        if (rc == SQLITE_CONSTRAINT)
            return std::unexpected(err(StoreError::Kind::Conflict, "The address is taken."));
        if (rc != SQLITE_DONE)
            return fail("create account");
        return {};
    }

    StoreResult<std::optional<AccountRecord>> find_account_by_id(const std::string& id) override {
        std::lock_guard lock(mu_);
        return one_account(std::string("SELECT ") + kAccountColumns +
                               " FROM accounts WHERE account_id = ?",
                           id);
    }

    StoreResult<std::optional<AccountRecord>> find_account_by_email(
        const std::string& email) override {
        std::lock_guard lock(mu_);
        return one_account(std::string("SELECT ") + kAccountColumns +
                               " FROM accounts WHERE email = ?",
                           email);
    }

    StoreResult<std::optional<AccountRecord>> find_account_for_mailbox(
        const std::string& address) override {
        std::lock_guard lock(mu_);
        // The comparison in ORDER BY yields 1 or 0, so an account whose own email is the address
        // comes before one that merely has it as primary mailbox. If A has x as its primary
        // mailbox and B has x as its email, B is returned even when A is older. Among equals the
        // oldest account wins.
        return one_account(std::string("SELECT ") + kAccountColumns +
                               " FROM accounts WHERE email = ?1 OR primary_mailbox_email = ?1"
                               " ORDER BY (email = ?1) DESC, created_at ASC LIMIT 1",
                           address);
    }

    StoreResult<void> mark_email_verified(const std::string& id, Millis now) override {
        std::lock_guard lock(mu_);
        return change("UPDATE accounts SET email_verified = 1, updated_at = ? WHERE account_id = ?",
                      {now, id});
    }

    StoreResult<void> change_email(const std::string& id, const std::string& email,
                                   Millis now) override {
        std::lock_guard lock(mu_);
        // Runs its own statement instead of change(), because change() would report a taken
        // address as an internal failure rather than as Conflict.
        Stmt s(db_, "UPDATE accounts SET email = ?, updated_at = ? WHERE account_id = ?");
        const int rc = s.bind({email, now, id}).step();
        if (rc == SQLITE_CONSTRAINT)
            return std::unexpected(err(StoreError::Kind::Conflict, "The address is taken."));
        if (rc != SQLITE_DONE)
            return fail("change email");
        if (::sqlite3_changes(db_) == 0)
            return std::unexpected(err(StoreError::Kind::NotFound, "No such account."));
        return {};
    }

    // Replaces the hash and ends every session of the account except `keep`, as one unit. A `keep`
    // that matches no session of the account ends them all.
    StoreResult<void> change_password(const std::string& id, const std::string& hash,
                                      const std::string& keep, Millis now) override {
        std::lock_guard lock(mu_);
        Tx tx(*this);
        if (!tx.ok())
            return std::unexpected(tx.error());
        // An unknown account gives NotFound here, and the early return rolls the transaction back
        // before any session is touched.
        if (auto r = change("UPDATE accounts SET password_hash = ?, updated_at = ?"
                            " WHERE account_id = ?",
                            {hash, now, id});
            !r)
            return r;
        Stmt del(db_, "DELETE FROM sessions WHERE account_id = ? AND session_id <> ?");
        if (del.bind({id, keep}).step() != SQLITE_DONE)
            return fail("end sessions");
        return tx.commit();
    }

    StoreResult<void> complete_onboarding(const std::string& id, const ProfileUpdate& p,
                                          Millis now) override {
        std::lock_guard lock(mu_);
        // Overwrites all the listed profile columns, so an optional that is absent in `p` clears
        // the stored value to NULL. The full name and the calendar settings are not touched.
        return change("UPDATE accounts SET primary_mailbox_email = ?, primary_mailbox_provider = ?,"
                      " locale = ?, timezone = ?, gender = ?, birthday = ?, saved_inbox_count = ?,"
                      " current_mailbox_id = ?, onboarding_completed = 1, updated_at = ?"
                      " WHERE account_id = ?",
                      {p.primary_mailbox_email, p.primary_mailbox_provider, opt(p.locale),
                       opt(p.timezone), opt(p.gender), opt(p.birthday), p.saved_inbox_count,
                       opt(p.current_mailbox_id), now, id});
    }

    StoreResult<void> set_calendar_settings(const std::string& id, const std::string& json,
                                            Millis now) override {
        std::lock_guard lock(mu_);
        return change("UPDATE accounts SET shared_calendar_settings = ?, updated_at = ?"
                      " WHERE account_id = ?",
                      {json, now, id});
    }

    // Marks the open sessions instead of deleting them, so find_session can still tell a device
    // that it was revoked. Returns how many sessions this call closed; ones already ended are not
    // counted again.
    StoreResult<std::int64_t> revoke_devices(const std::string& email, Millis now) override {
        std::lock_guard lock(mu_);
        Tx tx(*this);
        if (!tx.ok())
            return std::unexpected(tx.error());
        auto a = one_account(std::string("SELECT ") + kAccountColumns +
                                 " FROM accounts WHERE email = ?",
                             email);
        if (!a)
            return std::unexpected(a.error());
        if (!*a)
            return std::unexpected(err(StoreError::Kind::NotFound, "No account has the address."));
        Stmt s(db_, "UPDATE sessions SET ended = 'revoked' WHERE account_id = ? AND ended = 'no'");
        if (s.bind({(*a)->account_id}).step() != SQLITE_DONE)
            return fail("revoke sessions");
        // Must be read before the next UPDATE, because sqlite3_changes reports only the latest
        // write on the connection. After the account update below it would give 1 whatever the
        // number of sessions.
        const std::int64_t n = ::sqlite3_changes(db_);
        if (auto r = change("UPDATE accounts SET devices_revoked_at = ? WHERE account_id = ?",
                            {now, (*a)->account_id});
            !r)
            return std::unexpected(r.error());
        if (auto r = tx.commit(); !r)
            return std::unexpected(r.error());
        return n;
    }

    // Removes the account but leaves a tombstone, and keeps its session rows marked as deleted. It
    // all commits together, so no one sees the account gone without its tombstone.
    StoreResult<Tombstone> delete_account(const std::string& email, Millis now) override {
        std::lock_guard lock(mu_);
        Tx tx(*this);
        if (!tx.ok())
            return std::unexpected(tx.error());
        auto a = one_account(std::string("SELECT ") + kAccountColumns +
                                 " FROM accounts WHERE email = ?",
                             email);
        if (!a)
            return std::unexpected(a.error());
        if (!*a)
            return std::unexpected(err(StoreError::Kind::NotFound, "No account has the address."));
        // The identifying fields are copied here, before the row is deleted, both for the steps
        // below and for the caller.
        const Tombstone t{(*a)->account_id, (*a)->email, (*a)->primary_mailbox_email, now};
        Stmt ins(db_, "INSERT INTO tombstones (account_id, email, primary_mailbox_email,"
                      " deleted_at) VALUES (?,?,?,?)");
        if (ins.bind({t.account_id, t.email, t.primary_mailbox_email, now}).step() != SQLITE_DONE)
            return fail("write tombstone");
        // There is no filter on `ended`, so sessions that were already revoked change to 'deleted'
        // as well.
        Stmt s(db_, "UPDATE sessions SET ended = 'deleted' WHERE account_id = ?");
        if (s.bind({t.account_id}).step() != SQLITE_DONE)
            return fail("end sessions");
        // Codes, profiles and votes are deleted, while feature requests stay on the board with
        // their link to the account removed. must_hit is false because an account may have no rows
        // in any of these tables.
        for (const char* sql : {"DELETE FROM codes WHERE account_id = ?1",
                                "DELETE FROM client_profiles WHERE account_id = ?1",
                                "DELETE FROM feature_votes WHERE account_id = ?1",
                                "UPDATE feature_requests SET account_id = '' WHERE account_id = ?1"})
            if (auto r = change(sql, {t.account_id}, false); !r)
                return std::unexpected(r.error());
        Stmt d(db_, "DELETE FROM accounts WHERE account_id = ?");
        if (d.bind({t.account_id}).step() != SQLITE_DONE)
            return fail("delete account");
        if (auto r = tx.commit(); !r)
            return std::unexpected(r.error());
        return t;
    }

    StoreResult<std::optional<Tombstone>> find_tombstone(const std::string& address) override {
        std::lock_guard lock(mu_);
        // An address can have several tombstones if its accounts were created and deleted more
        // than once; the latest deletion is returned.
        Stmt s(db_, "SELECT account_id, email, primary_mailbox_email, deleted_at FROM tombstones"
                    " WHERE email = ?1 OR primary_mailbox_email = ?1"
                    " ORDER BY deleted_at DESC LIMIT 1");
        const int rc = s.bind({address}).step();
        if (rc == SQLITE_DONE)
            return std::optional<Tombstone>();
        if (rc != SQLITE_ROW)
            return fail("find tombstone");
        return std::optional<Tombstone>(
            Tombstone{s.text(0), s.text(1), s.text(2), s.integer(3)});
    }

    // Stores the session and clears the account's devices_revoked_at in one transaction, so a new
    // sign-in lifts the mark left by revoke_devices. The sessions revoked earlier stay revoked.
    StoreResult<void> create_session(const SessionRecord& r) override {
        std::lock_guard lock(mu_);
        Tx tx(*this);
        if (!tx.ok())
            return std::unexpected(tx.error());
        Stmt s(db_, "INSERT INTO sessions (session_id, account_id, token_hash, created_at,"
                    " expires_at, ended) VALUES (?,?,?,?,?,'no')");
        if (s.bind({r.session_id, r.account_id, r.token_hash, r.created_at, r.expires_at})
                .step() != SQLITE_DONE)
            return fail("create session");
        if (auto c = change("UPDATE accounts SET devices_revoked_at = NULL WHERE account_id = ?",
                            {r.account_id}, false);
            !c)
            return c;
        return tx.commit();
    }

    // Looks a session up by token hash alone. Expired, revoked and deleted sessions are returned
    // too, so the caller has to check expires_at and `ended` itself; find_mail_session, by
    // contrast, filters on expiry.
    StoreResult<std::optional<SessionRecord>> find_session(const std::string& hash) override {
        std::lock_guard lock(mu_);
        Stmt s(db_, "SELECT session_id, account_id, token_hash, created_at, expires_at, ended"
                    " FROM sessions WHERE token_hash = ?");
        const int rc = s.bind({hash}).step();
        if (rc == SQLITE_DONE)
            return std::optional<SessionRecord>();
        if (rc != SQLITE_ROW)
            return fail("find session");
        // The first five fields come straight from the columns; `ended` is stored as a word and is
        // translated separately below.
        SessionRecord r{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4)};
        const std::string ended = s.text(5);
        r.ended = ended == "revoked"   ? SessionRecord::Ended::Revoked
                  : ended == "deleted" ? SessionRecord::Ended::Deleted
                                       : SessionRecord::Ended::No;
        return std::optional<SessionRecord>(std::move(r));
    }

    // Deletes the row, so a later find_session finds nothing, unlike after a revocation, which
    // leaves a marked row. Ending a session that is already gone succeeds.
    StoreResult<void> end_session(const std::string& id) override {
        std::lock_guard lock(mu_);
        return change("DELETE FROM sessions WHERE session_id = ?", {id}, false);
    }

    StoreResult<void> end_all_sessions(const std::string& account_id) override {
        std::lock_guard lock(mu_);
        return change("DELETE FROM sessions WHERE account_id = ?", {account_id}, false);
    }

    StoreResult<void> issue_code(const CodeRecord& c) override {
        std::lock_guard lock(mu_);
        Tx tx(*this);
        if (!tx.ok())
            return std::unexpected(tx.error());
        // Earlier unused codes for the same account and purpose go first, so at most the newest
        // one can be redeemed. Used codes stay until purge_expired removes them.
        if (auto r = change("DELETE FROM codes WHERE account_id = ? AND purpose = ? AND used = 0",
                            {c.account_id, std::string(purpose_text(c.purpose))}, false);
            !r)
            return r;
        Stmt s(db_, "INSERT INTO codes (lookup_hash, secret_hash, account_id, purpose, created_at,"
                    " expires_at, attempts, used) VALUES (?,?,?,?,?,?,0,0)");
        if (s.bind({c.lookup_hash, c.secret_hash, c.account_id,
                    std::string(purpose_text(c.purpose)), c.created_at, c.expires_at})
                .step() != SQLITE_DONE)
            return fail("issue code");
        return tx.commit();
    }

    // Finds the code by its lookup hash, then compares the secret hash and records the attempt. An
    // unknown, used, expired, exhausted or mismatched code all give the same default outcome, so
    // the caller cannot tell which it was. Since the write transaction is open before the read,
    // two processes cannot both redeem one code.
    StoreResult<CodeOutcome> consume_code(CodePurpose purpose, const std::string& lookup_hash,
                                          const std::string& secret_hash, Millis now,
                                          int max_attempts) override {
        std::lock_guard lock(mu_);
        Tx tx(*this);
        if (!tx.ok())
            return std::unexpected(tx.error());
        Stmt s(db_, "SELECT secret_hash, account_id, expires_at, attempts, used FROM codes"
                    " WHERE lookup_hash = ? AND purpose = ?");
        const int rc = s.bind({lookup_hash, std::string(purpose_text(purpose))}).step();
        if (rc == SQLITE_DONE)
            return CodeOutcome{};
        if (rc != SQLITE_ROW)
            return fail("find code");
        const std::string stored = s.text(0);
        const std::string account_id = s.text(1);
        // A code stops working at expires_at itself: with expires_at 1000 it is accepted at 999
        // and refused at 1000. With max_attempts 5, five wrong secrets bring attempts to 5, and
        // the right one is then refused too. These refusals write nothing.
        if (s.integer(4) != 0 || s.integer(2) <= now || s.integer(3) >= max_attempts)
            return CodeOutcome{};
        // CRYPTO_memcmp takes the same time wherever the first difference lies. It reads the given
        // length from both buffers, so the sizes must be compared first.
        const bool match = stored.size() == secret_hash.size() &&
                           CRYPTO_memcmp(stored.data(), secret_hash.data(), stored.size()) == 0;
        if (auto r = change(match ? "UPDATE codes SET used = 1, attempts = attempts + 1"
                                    " WHERE lookup_hash = ?"
                                  : "UPDATE codes SET attempts = attempts + 1 WHERE lookup_hash = ?",
                            {lookup_hash});
            !r)
            return std::unexpected(r.error());
        // A mismatch has to be committed as well; otherwise the rollback would undo the raised
        // attempt count and the limit would never be reached.
        if (auto r = tx.commit(); !r)
            return std::unexpected(r.error());
        return match ? CodeOutcome{true, account_id} : CodeOutcome{};
    }

    StoreResult<void> create_mail_session(const MailSessionRecord& m) override {
        std::lock_guard lock(mu_);
        Stmt s(db_, "INSERT INTO mail_sessions (token_hash, email, provider, created_at,"
                    " expires_at) VALUES (?,?,?,?,?)");
        if (s.bind({m.token_hash, m.email, m.provider, m.created_at, m.expires_at}).step() !=
            SQLITE_DONE)
            return fail("create mail session");
        return {};
    }

    StoreResult<std::optional<MailSessionRecord>> find_mail_session(const std::string& hash,
                                                                    Millis now) override {
        std::lock_guard lock(mu_);
        // The expiry is part of the query, so an expired mail session looks the same as one that
        // does not exist.
        Stmt s(db_, "SELECT token_hash, email, provider, created_at, expires_at FROM mail_sessions"
                    " WHERE token_hash = ? AND expires_at > ?");
        const int rc = s.bind({hash, now}).step();
        if (rc == SQLITE_DONE)
            return std::optional<MailSessionRecord>();
        if (rc != SQLITE_ROW)
            return fail("find mail session");
        return std::optional<MailSessionRecord>(
            MailSessionRecord{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4)});
    }

    // Adds one hit to the counter for the current window and returns the new total, this hit
    // included. The insert, the increment and the reading are one statement, so concurrent callers
    // each get their own number without an explicit transaction.
    StoreResult<std::int64_t> count_attempt(const std::string& key, Millis window_ms,
                                            Millis now) override {
        std::lock_guard lock(mu_);
        // Rounds down to the start of a fixed window. With a window of 60000 and now at 125000 the
        // start is 120000, and every time up to 179999 shares that row. A window of zero or less
        // uses `now` itself, which also avoids a division by zero.
        const Millis start = window_ms > 0 ? now - now % window_ms : now;
        Stmt s(db_, "INSERT INTO attempt_counters (counter_key, window_start, hits) VALUES (?,?,1)"
                    " ON CONFLICT (counter_key, window_start) DO UPDATE SET hits = hits + 1"
                    " RETURNING hits");
        // SQLite makes the whole change in the first step, before RETURNING hands out its row, so
        // one step is enough.
        if (s.bind({key, start}).step() != SQLITE_ROW)
            return fail("count attempt");
        return s.integer(0);
    }

    StoreResult<std::int64_t> attempt_count(const std::string& key, Millis window_ms,
                                            Millis now) override {
        std::lock_guard lock(mu_);
        // This must stay the same formula as in count_attempt, or the lookup would miss the row
        // written there. A window without attempts has no row and counts as 0.
        const Millis start = window_ms > 0 ? now - now % window_ms : now;
        Stmt s(db_, "SELECT hits FROM attempt_counters WHERE counter_key = ? AND window_start = ?");
        const int rc = s.bind({key, start}).step();
        if (rc == SQLITE_DONE)
            return std::int64_t(0);
        if (rc != SQLITE_ROW)
            return fail("read attempt counter");
        return s.integer(0);
    }

    StoreResult<void> save_client_profile(const ClientProfileRecord& p) override {
        std::lock_guard lock(mu_);
        // One row is kept per account and device: saving again replaces the profile and its time
        // instead of adding a second row.
        return change("INSERT INTO client_profiles (account_id, device_id, profile, updated_at)"
                      " VALUES (?,?,?,?) ON CONFLICT (account_id, device_id) DO UPDATE SET"
                      " profile = excluded.profile, updated_at = excluded.updated_at",
                      {p.account_id, p.device_id, p.profile_json, p.updated_at}, false);
    }

    StoreResult<std::vector<ClientProfileRecord>> client_profiles(
        const std::string& account_id) override {
        std::lock_guard lock(mu_);
        Stmt s(db_, "SELECT account_id, device_id, profile, updated_at FROM client_profiles"
                    " WHERE account_id = ? ORDER BY updated_at DESC, device_id");
        s.bind({account_id});
        std::vector<ClientProfileRecord> out;
        int rc;
        while ((rc = s.step()) == SQLITE_ROW)
            out.push_back({s.text(0), s.text(1), s.text(2), s.integer(3)});
        // The loop also stops on an error, so only SQLITE_DONE shows that the list is complete; a
        // partly read list is dropped.
        if (rc != SQLITE_DONE)
            return fail("read client profiles");
        return out;
    }

    StoreResult<void> create_feature_request(const FeatureRequestRecord& r) override {
        std::lock_guard lock(mu_);
        return change("INSERT INTO feature_requests (feature_id, title, description, account_id,"
                      " created_at) VALUES (?,?,?,?,?)",
                      {r.feature_id, r.title, r.description, r.account_id, r.created_at}, false);
    }

    StoreResult<std::vector<FeatureRequestView>> list_feature_requests(
        const std::string& viewer) override {
        std::lock_guard lock(mu_);
        return feature_views("", viewer);
    }

    // Sets or clears one account's vote and returns the request as that account now sees it.
    // Repeating the same call changes nothing and still succeeds.
    StoreResult<FeatureRequestView> set_feature_vote(const std::string& feature_id,
                                                     const std::string& account_id, bool upvoted,
                                                     Millis now) override {
        std::lock_guard lock(mu_);
        Tx tx(*this);
        if (!tx.ok())
            return std::unexpected(tx.error());
        // Selecting from feature_requests means that no vote is inserted for an unknown request,
        // and ON CONFLICT DO NOTHING leaves an existing vote and its time alone. Both cases touch
        // no row, so must_hit is false. The WHERE also matters to the parser: without one, SQLite
        // could take the ON after a SELECT for a join condition.
        auto r = upvoted ? change("INSERT INTO feature_votes (feature_id, account_id, created_at)"
                                  " SELECT feature_id, ?2, ?3 FROM feature_requests"
                                  " WHERE feature_id = ?1 ON CONFLICT DO NOTHING",
                                  {feature_id, account_id, now}, false)
                         : change("DELETE FROM feature_votes WHERE feature_id = ? AND account_id = ?",
                                  {feature_id, account_id}, false);
        if (!r)
            return std::unexpected(r.error());
        // Read inside the transaction, so the count includes the change just made. An empty result
        // is what reveals an unknown request.
        auto views = feature_views(feature_id, account_id);
        if (!views)
            return std::unexpected(views.error());
        if (views->empty())
            return std::unexpected(err(StoreError::Kind::NotFound, "No such feature request."));
        if (auto c = tx.commit(); !c)
            return std::unexpected(c.error());
        return views->front();
    }

    // Sessions marked as revoked or deleted also stay until their own expiry, so find_session can
    // explain them until then. Tombstones are not purged here.
    StoreResult<void> purge_expired(Millis now) override {
        std::lock_guard lock(mu_);
        Tx tx(*this);
        if (!tx.ok())
            return std::unexpected(tx.error());
        for (const char* sql : {"DELETE FROM sessions WHERE expires_at <= ?1",
                                "DELETE FROM codes WHERE expires_at <= ?1",
                                "DELETE FROM mail_sessions WHERE expires_at <= ?1",
                                // No window is longer than a day.
                                "DELETE FROM attempt_counters WHERE window_start <= ?1 - 86400000"})
            if (auto r = change(sql, {now}, false); !r)
                return r;
        return tx.commit();
    }

  private:
    // A write transaction taken at once (BEGIN IMMEDIATE): another process waits for it within
    // the busy timeout rather than failing half-way. Rolled back unless committed.
    class Tx {
      public:
        // Transactions do not nest in SQLite, so a method holding a Tx must not open another. If
        // BEGIN fails, open_ stays false, the error is kept for the caller, and the destructor
        // does nothing.
        explicit Tx(SqliteStore& s) : s_(s) {
            auto r = s_.exec("BEGIN IMMEDIATE");
            if (!r)
                error_ = r.error();
            else
                open_ = true;
        }
        ~Tx() {
            if (open_)
                (void)s_.exec("ROLLBACK");
        }
        bool ok() const { return open_; }
        const StoreError& error() const { return error_; }
        StoreResult<void> commit() {
            auto r = s_.exec("COMMIT");
            // open_ is cleared only on success, so after a failed COMMIT the destructor still
            // rolls back.
            if (r)
                open_ = false;
            return r;
        }

      private:
        SqliteStore& s_;
        bool open_ = false;
        StoreError error_;
    };

    StoreResult<int> version_locked() {
        // Looking in sqlite_master first lets a new database count as version 0, where a direct
        // query on a missing table would fail.
        Stmt t(db_, "SELECT name FROM sqlite_master WHERE type = 'table'"
                    " AND name = 'schema_migrations'");
        if (t.step() != SQLITE_ROW)
            return 0;
        Stmt s(db_, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
        if (s.step() != SQLITE_ROW)
            return fail("read schema version");
        return static_cast<int>(s.integer(0));
    }

    StoreResult<void> exec(const char* sql) {
        char* msg = nullptr;
        // The message copy is freed unread, because fail() takes the text from the connection,
        // which still holds it.
        const int rc = ::sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
        ::sqlite3_free(msg);
        if (rc == SQLITE_OK)
            return {};
        return fail("run a statement");
    }

    // An UPDATE/DELETE; with `must_hit`, NotFound when it touched no row.
    StoreResult<void> change(const char* sql, std::initializer_list<Value> values,
                             bool must_hit = true) {
        Stmt s(db_, sql);
        if (s.bind(values).step() != SQLITE_DONE)
            return fail("change a row");
        // sqlite3_changes counts the rows the WHERE matched, even if their values stay the same.
        // Verifying an address that is already verified therefore succeeds, and NotFound means
        // that no row had the key.
        if (must_hit && ::sqlite3_changes(db_) == 0)
            return std::unexpected(err(StoreError::Kind::NotFound, "No such row."));
        return {};
    }

    // `sql` must select kAccountColumns and take one parameter, which may appear more than once as
    // ?1. Only the first row is read; no row gives an empty optional, not an error.
    StoreResult<std::optional<AccountRecord>> one_account(const std::string& sql,
                                                          const std::string& key) {
        Stmt s(db_, sql.c_str());
        const int rc = s.bind({key}).step();
        if (rc == SQLITE_DONE)
            return std::optional<AccountRecord>();
        if (rc != SQLITE_ROW)
            return fail("read account");
        return std::optional<AccountRecord>(read_account(s));
    }

    // The board as `viewer` sees it; one request only when `feature_id` is given.
    StoreResult<std::vector<FeatureRequestView>> feature_views(const std::string& feature_id,
                                                               const std::string& viewer) {
        // ORDER BY 6 means the sixth result column, the vote count, which is read below as column
        // 5. Ties go to the older request and then to the lower id, so the order is stable. EXISTS
        // gives 1 when the viewer has voted.
        Stmt s(db_, "SELECT f.feature_id, f.title, f.description, f.account_id, f.created_at,"
                    " (SELECT COUNT(*) FROM feature_votes v WHERE v.feature_id = f.feature_id),"
                    " EXISTS (SELECT 1 FROM feature_votes v WHERE v.feature_id = f.feature_id"
                    "         AND v.account_id = ?1)"
                    " FROM feature_requests f WHERE ?2 = '' OR f.feature_id = ?2"
                    " ORDER BY 6 DESC, f.created_at ASC, f.feature_id ASC");
        s.bind({viewer, feature_id});
        std::vector<FeatureRequestView> out;
        int rc;
        while ((rc = s.step()) == SQLITE_ROW)
            out.push_back({{s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4)},
                           s.integer(5),
                           s.integer(6) != 0});
        if (rc != SQLITE_DONE)
            return fail("read feature requests");
        return out;
    }

    // Builds the error from the connection's latest failure, so it must be called before any other
    // SQLite call on db_. In a return statement it runs before the Tx destructor, whose ROLLBACK
    // would replace that state. Lock trouble and a file that cannot be opened become Unavailable,
    // everything else Internal.
    std::unexpected<StoreError> fail(const char* what) {
        const int code = ::sqlite3_errcode(db_);
        const auto kind = code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_CANTOPEN
                              ? StoreError::Kind::Unavailable
                              : StoreError::Kind::Internal;
        return std::unexpected(
            err(kind, std::string("SQLite could not ") + what + ": " + ::sqlite3_errmsg(db_)));
    }

    sqlite3* db_;
    // Needed although the connection is opened with SQLITE_OPEN_FULLMUTEX, which guards single
    // calls only. The open transaction, the change count and the last error belong to the
    // connection, so another thread between two calls could mix them up.
    std::mutex mu_;
};

} // namespace

// Opens or creates the file and hands back a store that owns the connection. No tables are created
// here, so migrate() has to run on a new file before the other methods can work.
std::expected<std::unique_ptr<AccountStore>, std::string> open_sqlite_store(
    const std::string& path) {
    std::error_code ec;
    const auto dir = std::filesystem::path(path).parent_path();
    // A bare file name such as "accounts.db" has no parent path, and the current directory's
    // permissions are then left alone.
    if (!dir.empty()) {
        std::filesystem::create_directories(dir, ec);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    }
    sqlite3* db = nullptr;
    if (::sqlite3_open_v2(path.c_str(), &db,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                          nullptr) != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails; it carries the message and must
        // still be closed. The text is copied first because closing frees it. A null handle means
        // that there was no memory for one.
        std::string msg = db ? ::sqlite3_errmsg(db) : "out of memory";
        ::sqlite3_close(db);
        return std::unexpected("The account database " + path + " could not be opened: " + msg);
    }
    ::sqlite3_busy_timeout(db, 10'000);
    ::sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                       " PRAGMA foreign_keys=ON",
                   nullptr, nullptr, nullptr);
    // Limits the file to its owner, and has to come after the open, which is what creates it.
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    return std::unique_ptr<AccountStore>(std::make_unique<SqliteStore>(db));
}

} // namespace account_service
