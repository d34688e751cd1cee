#include "sidecar/mail/send_journal.hpp"

#include <sqlite3.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sidecar::mail {
namespace {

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

std::optional<SendJournal::State> state_from(std::string_view s) {
    using S = SendJournal::State;
    for (S v : {S::Pending, S::Handed, S::Accepted, S::Filed})
        if (s == state_name(v))
            return v;
    return std::nullopt;
}

SendJournal::Error failure(sqlite3* db) {
    const int code = db ? sqlite3_errcode(db) & 0xff : SQLITE_CANTOPEN;
    return {code == SQLITE_FULL};
}

struct Stmt {
    sqlite3_stmt* p = nullptr;
    ~Stmt() { sqlite3_finalize(p); }
};

} // namespace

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
    if (fd < 0)
        return std::unexpected(Error{errno == ENOSPC});
    ::fchmod(fd, 0600);
    ::close(fd);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        auto e = failure(db);
        sqlite3_close_v2(db);
        return std::unexpected(e);
    }
    sqlite3_busy_timeout(db, 5000);
    const char* schema =
        "CREATE TABLE IF NOT EXISTS sends(account TEXT NOT NULL, message_id TEXT NOT NULL,"
        " state TEXT NOT NULL, updated INTEGER NOT NULL, PRIMARY KEY(account, message_id));"
        "CREATE INDEX IF NOT EXISTS sends_updated ON sends(updated);";
    if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        auto e = failure(db);
        sqlite3_close_v2(db);
        return std::unexpected(e);
    }
    db_ = db;
    return {};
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
    if (sqlite3_bind_parameter_count(st.p) >= 3)
        sqlite3_bind_int64(st.p, 3, now_());
    if (state)
        sqlite3_bind_text(st.p, 4, state_name(*state), -1, SQLITE_STATIC);
    if (sqlite3_step(st.p) != SQLITE_DONE)
        return std::unexpected(failure(db_));
    return {};
}

std::expected<SendJournal::Claim, SendJournal::Error>
SendJournal::claim(const std::string& account, const std::string& message_id) {
    std::lock_guard lock(mu_);
    if (auto o = open_locked(); !o)
        return std::unexpected(o.error());
    Stmt prune;
    if (sqlite3_prepare_v2(db_, "DELETE FROM sends WHERE updated < ?", -1, &prune.p, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_int64(prune.p, 1, now_() - keep_.count());
        sqlite3_step(prune.p);
    }
    const Key key{account, message_id};
    const auto known = state_locked(key);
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
        held_.insert(key);
        return Claim::Send;
    }
    switch (*known) {
    case State::Handed:
        return Claim::Unsure;
    case State::Accepted:
        held_.insert(key);
        return Claim::FileOnly;
    default:
        return Claim::Done;
    }
}

void SendJournal::release(const std::string& account, const std::string& message_id) {
    std::lock_guard lock(mu_);
    held_.erase({account, message_id});
}

std::expected<void, SendJournal::Error>
SendJournal::mark(const std::string& account, const std::string& message_id, State state) {
    std::lock_guard lock(mu_);
    if (auto o = open_locked(); !o)
        return std::unexpected(o.error());
    return write_locked(
        "UPDATE sends SET updated = ?3, state = ?4 WHERE account = ?1 AND message_id = ?2",
        {account, message_id}, state);
}

void SendJournal::forget(const std::string& account, const std::string& message_id) {
    std::lock_guard lock(mu_);
    if (!open_locked())
        return;
    (void)write_locked("DELETE FROM sends WHERE account = ?1 AND message_id = ?2",
                       {account, message_id}, std::nullopt);
}

std::optional<SendJournal::State> SendJournal::state(const std::string& account,
                                                     const std::string& message_id) {
    std::lock_guard lock(mu_);
    if (!open_locked())
        return std::nullopt;
    return state_locked({account, message_id});
}

std::expected<void, SendJournal::Error> SendJournal::clear() {
    std::lock_guard lock(mu_);
    if (auto o = open_locked(); !o)
        return std::unexpected(o.error());
    if (sqlite3_exec(db_, "PRAGMA secure_delete=ON; DELETE FROM sends;", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
        return std::unexpected(failure(db_));
    // The file shrinks back; a disk too full for that still holds no entry.
    sqlite3_exec(db_, "VACUUM", nullptr, nullptr, nullptr);
    return {};
}

} // namespace sidecar::mail
