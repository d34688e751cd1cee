/*
 * Records in SQLite how far each outgoing message got, so that a repeated send is not carried out
 * twice. A sender first makes a claim, whose answer says whether to send, only file the copy, or
 * leave the message alone; it then marks each stage and releases the claim. Stages are rows on
 * disk and outlive the process, while the held claims live in memory, so an unfinished row that
 * nobody holds was left by an attempt that has ended. A copy of an accepted message can be stored
 * in its row until it is filed. One mutex covers the connection and the held claims, and methods
 * ending in _locked expect it to be taken.
 */
#include "sidecar/mail/send_journal.hpp"

#include "sidecar/io/damaged.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sidecar::mail {
namespace {

// These words are stored in the table, so changing one leaves existing rows unreadable; keep_copy
// also spells out 'accepted' in its SQL.
const char* state_name(SendJournal::State s) {
    switch (s) {
    case SendJournal::State::Pending:
        return "pending";
    case SendJournal::State::Handed:
        return "handed";
    case SendJournal::State::Accepted:
        return "accepted";
    case SendJournal::State::Filed:
        return "filed";
    }
    return "pending";
}

// Searches through state_name, so reading and writing share one spelling. A new state has to join
// this list as well, or its rows read back as nullopt.
std::optional<SendJournal::State> state_from(std::string_view s) {
    using S = SendJournal::State;
    for (S v : {S::Pending, S::Handed, S::Accepted, S::Filed})
        if (s == state_name(v))
            return v;
    return std::nullopt;
}

// The low byte of an SQLite code is its primary code, so extended variants compare equal too. The
// result tells a full disk from every other failure.
SendJournal::Error failure(sqlite3* db) {
    const int code = db ? sqlite3_errcode(db) & 0xff : SQLITE_CANTOPEN;
    return {code == SQLITE_FULL};
}

// Finalizes on scope exit, including early returns; finalizing the null left by a failed prepare
// does nothing. A return value built with failure(db_) is computed before this runs, so it still
// sees the error of the failed call.
struct Stmt {
    sqlite3_stmt* p = nullptr;
    ~Stmt() { sqlite3_finalize(p); }
};

} // namespace

// Touches no file; the first method that needs the journal opens it. A supplied clock must count
// in seconds, since its values are compared with the keep and pause periods.
SendJournal::SendJournal(std::filesystem::path file, std::chrono::seconds keep,
                         std::function<std::int64_t()> now)
    : file_(std::move(file)), keep_(keep), now_(std::move(now)) {
    if (!now_)
        now_ = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
}

SendJournal::~SendJournal() {
    sqlite3_close_v2(db_);
}

// Opened on first use, and again after a failure, so a folder that was not writable for a
// moment does not turn sending off for the rest of the run.
std::expected<void, SendJournal::Error> SendJournal::open_locked() {
    if (db_)
        return {};
    // Made 0600 before SQLite writes anything to it; its side files take the same mode.
    int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_NOFOLLOW makes a symbolic link at this path fail here too.
    if (fd < 0)
        return std::unexpected(Error{errno == ENOSPC});
    ::fchmod(fd, 0600);
    ::close(fd);
    // Runs on every open and leaves existing tables alone. secure_delete overwrites removed
    // content with zeros, which matters as rows can hold whole messages. The primary key allows
    // one row per account and message, which the upsert in claim relies on; the index serves its
    // pruning by age.
    const char* schema =
        "PRAGMA secure_delete=ON;"
        "CREATE TABLE IF NOT EXISTS sends(account TEXT NOT NULL, message_id TEXT NOT NULL,"
        " state TEXT NOT NULL, updated INTEGER NOT NULL, copy BLOB, refused INTEGER,"
        " PRIMARY KEY(account, message_id));"
        "CREATE INDEX IF NOT EXISTS sends_updated ON sends(updated);";
    // Two passes at most: the second happens only after a damaged file was put aside, and any
    // failure in it is returned.
    for (int attempt = 0;; ++attempt) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc == SQLITE_OK) {
            // Waits up to five seconds for another connection's lock before giving up as busy.
            sqlite3_busy_timeout(db, 5000);
            rc = sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
        }
        // A journal written before copies were kept gets the columns for them.
        if (rc == SQLITE_OK && sqlite3_exec(db, "SELECT copy FROM sends LIMIT 0", nullptr, nullptr,
                                            nullptr) != SQLITE_OK)
            rc = sqlite3_exec(db,
                              "ALTER TABLE sends ADD COLUMN copy BLOB;"
                              "ALTER TABLE sends ADD COLUMN refused INTEGER",
                              nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            // Set only once the schema is in place, so a non-null db_ means a usable journal.
            db_ = db;
            return {};
        }
        // Both codes are read before the close, which ends the handle they come from. SQLite
        // usually hands back a handle even when opening failed, so it has to be closed here.
        auto e = failure(db);
        const int code = db ? sqlite3_errcode(db) & 0xff : rc;
        sqlite3_close_v2(db);
        // A journal that does not read would refuse every send from now on: it is kept aside
        // and a new one begun. What it held of sends under way is lost to it, and said.
        if (attempt > 0 || (code != SQLITE_NOTADB && code != SQLITE_CORRUPT))
            return std::unexpected(e);
        auto kept = io::keep_damaged_database_aside(file_);
        if (!kept)
            return std::unexpected(e);
        std::cerr << "WARNING:  The note of messages being sent could not be read; it was kept aside as "
                  << kept->string() << ". A message whose send was cut short before may go out again if sent again."
                  << std::endl;
        int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0)
            ::close(fd);
    }
}

std::optional<SendJournal::State> SendJournal::state_locked(const Key& key) {
    Stmt st;
    if (sqlite3_prepare_v2(db_, "SELECT state FROM sends WHERE account = ? AND message_id = ?", -1,
                           &st.p, nullptr) != SQLITE_OK)
        return std::nullopt;
    sqlite3_bind_text(st.p, 1, key.first.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.p, 2, key.second.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st.p) != SQLITE_ROW)
        return std::nullopt;
    // The column is NOT NULL, so the text pointer is valid, and it is parsed before st is
    // finalized.
    return state_from(reinterpret_cast<const char*>(sqlite3_column_text(st.p, 0)));
}

// `sql` takes ?1 account, ?2 message_id and, when it names them, ?3 the time and ?4 the state.
std::expected<void, SendJournal::Error> SendJournal::write_locked(const char* sql, const Key& key,
                                                                  std::optional<State> state) {
    Stmt st;
    if (sqlite3_prepare_v2(db_, sql, -1, &st.p, nullptr) != SQLITE_OK)
        return std::unexpected(failure(db_));
    sqlite3_bind_text(st.p, 1, key.first.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.p, 2, key.second.c_str(), -1, SQLITE_TRANSIENT);
    // The statement itself decides: the DELETE in forget has two parameters and gets no time, the
    // UPDATE in copy_refused has three and does.
    if (sqlite3_bind_parameter_count(st.p) >= 3)
        sqlite3_bind_int64(st.p, 3, now_());
    // SQLITE_STATIC is enough because state_name returns string literals.
    if (state)
        sqlite3_bind_text(st.p, 4, state_name(*state), -1, SQLITE_STATIC);
    if (sqlite3_step(st.p) != SQLITE_DONE)
        return std::unexpected(failure(db_));
    return {};
}

// Send and FileOnly make the caller the holder, who must release the claim afterwards; the other
// answers take nothing, so releasing after them could drop someone else's claim. For example, a
// first call writes a pending row and gives Send, a second during that send gives InFlight, and
// one after a restart that finds the row handed gives Unsure.
std::expected<SendJournal::Claim, SendJournal::Error>
SendJournal::claim(const std::string& account, const std::string& message_id) {
    std::lock_guard lock(mu_);
    if (auto o = open_locked(); !o)
        return std::unexpected(o.error());
    // Old rows go first, so an expired entry counts as new below. With the time at 1000000 and a
    // keep of 86400, a row updated at 913599 goes and one at 913600 stays. Rows with a copy stay
    // at any age, as that message still waits to be filed. A failed prune does not stop the claim.
    Stmt prune;
    if (sqlite3_prepare_v2(db_, "DELETE FROM sends WHERE updated < ? AND copy IS NULL", -1,
                           &prune.p, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(prune.p, 1, now_() - keep_.count());
        sqlite3_step(prune.p);
    }
    const Key key{account, message_id};
    const auto known = state_locked(key);
    // Once the relay has accepted the message, a repeat is told Done even though the holder may
    // still be filing it.
    if (held_.contains(key))
        return known == State::Accepted || known == State::Filed ? Claim::Done : Claim::InFlight;
    if (!known || *known == State::Pending) {
        // A pending entry no request holds was left by a back end that stopped before the
        // hand-over: the relay never had the whole message.
        auto w =
            write_locked("INSERT INTO sends(account, message_id, updated, state) VALUES(?, ?, ?, ?)"
                         " ON CONFLICT(account, message_id) DO UPDATE SET state = excluded.state,"
                         " updated = excluded.updated",
                         key, State::Pending);
        if (!w)
            return std::unexpected(w.error());
        // Held only after the row is written, so a failed write leaves no claim behind.
        held_.insert(key);
        return Claim::Send;
    }
    switch (*known) {
    case State::Handed:
        // The relay may or may not have the message, and sending again could deliver it twice.
        return Claim::Unsure;
    case State::Accepted:
        // Held so that two requests, or waiting_copies, do not file the same copy at once.
        held_.insert(key);
        return Claim::FileOnly;
    default:
        return Claim::Done;
    }
}

// Changes memory only; the row stays and decides what the next claim answers.
void SendJournal::release(const std::string& account, const std::string& message_id) {
    std::lock_guard lock(mu_);
    held_.erase({account, message_id});
}

// Handed has to be written before the relay can have the whole message, because claim sends a
// pending row again. Each mark also restarts the keep period.
std::expected<void, SendJournal::Error>
SendJournal::mark(const std::string& account, const std::string& message_id, State state) {
    std::lock_guard lock(mu_);
    if (auto o = open_locked(); !o)
        return std::unexpected(o.error());
    // A copy is kept only once the relay took the message; marks up to then find none, and
    // the one that says it is filed drops it.
    return write_locked("UPDATE sends SET updated = ?3, state = ?4, copy = NULL"
                        " WHERE account = ?1 AND message_id = ?2",
                        {account, message_id}, state);
}

std::expected<void, SendJournal::Error> SendJournal::keep_copy(const std::string& account,
                                                               const std::string& message_id,
                                                               const std::string& mime) {
    std::lock_guard lock(mu_);
    if (auto o = open_locked(); !o)
        return std::unexpected(o.error());
    // Prepared here because ?3 is the copy, where write_locked would bind the time.
    Stmt st;
    if (sqlite3_prepare_v2(db_,
                           "UPDATE sends SET copy = ?3, updated = ?4 WHERE account = ?1 AND"
                           " message_id = ?2 AND state = 'accepted'",
                           -1, &st.p, nullptr) != SQLITE_OK)
        return std::unexpected(failure(db_));
    sqlite3_bind_text(st.p, 1, account.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.p, 2, message_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob64(st.p, 3, mime.data(), mime.size(), SQLITE_STATIC);
    sqlite3_bind_int64(st.p, 4, now_());
    if (sqlite3_step(st.p) != SQLITE_DONE)
        return std::unexpected(failure(db_));
    // No accepted row matched, so nothing was stored and the caller must not count on a copy.
    if (sqlite3_changes(db_) != 1)
        return std::unexpected(Error{});
    maybe_waiting_ = true;
    return {};
}

// Returns the account's copies that no request holds and that were not refused within the pause;
// any failure to read gives an empty list.
std::vector<SendJournal::WaitingCopy> SendJournal::waiting_copies(const std::string& account,
                                                                  std::chrono::seconds pause) {
    if (!maybe_waiting_)
        return {};
    std::lock_guard lock(mu_);
    // No journal yet, no copy: it is not made for asking.
    std::error_code none;
    if (!db_ && !std::filesystem::exists(file_, none)) {
        maybe_waiting_ = false;
        return {};
    }
    if (!open_locked())
        return {};
    std::vector<WaitingCopy> out;
    bool any = false;
    Stmt st;
    // Asks for all accounts, since maybe_waiting_ speaks for the whole journal.
    if (sqlite3_prepare_v2(db_,
                           "SELECT account, message_id, copy, coalesce(refused, 0) FROM sends"
                           " WHERE copy IS NOT NULL",
                           -1, &st.p, nullptr) != SQLITE_OK)
        return {};
    const std::int64_t now = now_();
    while (sqlite3_step(st.p) == SQLITE_ROW) {
        // Set before the filters, so a copy skipped for now, or belonging to another account,
        // still keeps later calls looking.
        any = true;
        // With a pause of 600, a copy refused at 1000 is skipped at 1500 (1000 > 900) and offered
        // from 1600 on. One never refused counts as 0.
        if (sqlite3_column_int64(st.p, 3) > now - pause.count())
            continue;
        Key key{reinterpret_cast<const char*>(sqlite3_column_text(st.p, 0)),
                reinterpret_cast<const char*>(sqlite3_column_text(st.p, 1))};
        if (key.first != account || held_.contains(key))
            continue;
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st.p, 2));
        out.push_back({key.second, std::string(bytes, bytes + sqlite3_column_bytes(st.p, 2))});
    }
    maybe_waiting_ = any;
    return out;
}

// Removes the state along with any copy, so a later claim of this id, once unheld, answers Send.
void SendJournal::forget(const std::string& account, const std::string& message_id) {
    std::lock_guard lock(mu_);
    if (!open_locked())
        return;
    (void)write_locked("DELETE FROM sends WHERE account = ?1 AND message_id = ?2",
                       {account, message_id}, std::nullopt);
}

// Stamps the time of refusal, from which waiting_copies measures its pause; state and copy stay as
// they are.
void SendJournal::copy_refused(const std::string& account, const std::string& message_id) {
    std::lock_guard lock(mu_);
    if (!open_locked())
        return;
    (void)write_locked("UPDATE sends SET refused = ?3 WHERE account = ?1 AND message_id = ?2",
                       {account, message_id}, std::nullopt);
}

// Reports the row alone, whether or not a request holds it; nullopt also covers a journal that
// does not open.
std::optional<SendJournal::State> SendJournal::state(const std::string& account,
                                                     const std::string& message_id) {
    std::lock_guard lock(mu_);
    if (!open_locked())
        return std::nullopt;
    return state_locked({account, message_id});
}

// Empties the table for every account, waiting copies included, but leaves claims held in memory
// in place.
std::expected<void, SendJournal::Error> SendJournal::clear() {
    std::lock_guard lock(mu_);
    if (auto o = open_locked(); !o)
        return std::unexpected(o.error());
    if (sqlite3_exec(db_, "DELETE FROM sends;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(failure(db_));
    // The file shrinks back; a disk too full for that still holds no entry.
    sqlite3_exec(db_, "VACUUM", nullptr, nullptr, nullptr);
    return {};
}

} // namespace sidecar::mail
