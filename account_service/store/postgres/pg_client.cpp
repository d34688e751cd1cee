/*
 * Wraps libpq's C handles in owning objects and turns its failures into values. A caller borrows a
 * Connection from the Pool with acquire, runs statements through exec or command, reads the Rows,
 * and hands the connection back with release. A failed statement passes through failure_of, which
 * also marks a lost connection as broken, and release closes such a connection instead of pooling
 * it. The pool's idle list and open count are shared between threads under one mutex.
 */
#include "account_service/store/postgres/pg_client.hpp"

#include <poll.h>

#include <cstdlib>
#include <string_view>

namespace account_service::pg {

// Parameters travel as text, numbers included; an empty optional stands for SQL NULL, which
// differs from an empty string.
Param text(std::string s) { return Param(std::move(s)); }
Param int8(std::int64_t v) { return Param(std::to_string(v)); }
Param boolean(bool v) { return Param(v ? "true" : "false"); }
Param maybe(const std::optional<std::string>& v) { return v; }
Param maybe_int8(const std::optional<std::int64_t>& v) {
    return v ? int8(*v) : Param(std::nullopt);
}

// ---------------------------------------------------------------- Rows

Rows& Rows::operator=(Rows&& o) noexcept {
    // Without this check a self-move would clear the result and lose it.
    if (this != &o) {
        if (r_)
            PQclear(r_);
        r_ = o.r_;
        o.r_ = nullptr;
    }
    return *this;
}

Rows::~Rows() {
    if (r_)
        PQclear(r_);
}

// PQcmdTuples gives the count as text, "3" after an UPDATE of three rows, and an empty string for
// commands that have no count, which reads as 0 here.
std::int64_t Rows::affected() const {
    const char* n = r_ ? PQcmdTuples(r_) : "";
    return *n ? std::strtoll(n, nullptr, 10) : 0;
}

// A NULL column comes out as an empty string here and as 0 from i64; the opt_ forms test for NULL
// first and keep the difference.
std::string Rows::str(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
}

std::optional<std::string> Rows::opt_str(int row, int col) const {
    if (null(row, col))
        return std::nullopt;
    return str(row, col);
}

std::int64_t Rows::i64(int row, int col) const {
    return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10);
}

std::optional<std::int64_t> Rows::opt_i64(int row, int col) const {
    if (null(row, col))
        return std::nullopt;
    return i64(row, col);
}

// Expects PostgreSQL's boolean text, "t" or "f". An INTEGER flag has to be made a boolean in the
// query, because "1" would read as false, as NULL does.
bool Rows::boolean(int row, int col) const { return PQgetvalue(r_, row, col)[0] == 't'; }

// ---------------------------------------------------------------- errors

StoreError to_store_error(const PgFailure& f) {
    using K = StoreError::Kind;
    std::string_view s = f.sqlstate;
    std::string msg = "PostgreSQL: " + f.message;
    // Connection trouble, exhausted resources, server shutdown, serialization failures, deadlocks
    // and lock timeouts may all pass with time, hence Unavailable. The prefix is 57P, not 57:
    // 57P01 (shutdown) matches, while 57014 (a cancelled query) falls through to Internal.
    if (f.connection_lost || s.starts_with("08") || s.starts_with("53") || s.starts_with("57P") ||
        s == "40001" || s == "40P01" || s == "55P03")
        return {K::Unavailable, msg};
    // A unique constraint was violated, for example by a second account with the same email.
    if (s == "23505")
        return {K::Conflict, msg};
    // An undefined table, column or function points to a schema behind the program.
    if (s == "42P01" || s == "42703" || s == "42883")
        return {K::Schema, msg + " (is the database migrated? run: account_service migrate)"};
    return {K::Internal, msg};
}

// After these two the server has undone the transaction, so it must be repeated from its start,
// not from the failed statement. A lost connection does not count: whether its commit took effect
// may be unknown.
bool retryable(const PgFailure& f) { return f.sqlstate == "40001" || f.sqlstate == "40P01"; }

// ---------------------------------------------------------------- Connection

Connection::~Connection() {
    if (c_)
        PQfinish(c_);
}

// Call this before PQclear, as the error fields live inside the result; they are copied out here.
// A null result is accepted.
PgFailure Connection::failure_of(PGresult* r) {
    PgFailure f;
    if (r) {
        if (const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE))
            f.sqlstate = s;
        if (const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY))
            f.message = m;
    }
    if (PQstatus(c_) != CONNECTION_OK) {
        broken_ = true;
        f.connection_lost = true;
        if (f.message.empty()) {
            f.message = PQerrorMessage(c_);
            while (!f.message.empty() && (f.message.back() == '\n' || f.message.back() == ' '))
                f.message.pop_back();
        }
    }
    if (f.message.empty())
        f.message = "the statement failed";
    return f;
}

// Each SQL text is prepared once per connection and found again by that text, so values belong in
// params: SQL with values pasted in would add a new statement each time.
std::expected<Rows, PgFailure> Connection::exec(const std::string& sql, const std::vector<Param>& params) {
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
        // A failed prepare is not recorded, so the map's size, and with it the name, is simply
        // used again by the next attempt.
        std::string name = "s" + std::to_string(prepared_.size());
        PGresult* p = PQprepare(c_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr);
        if (PQresultStatus(p) != PGRES_COMMAND_OK) {
            auto f = failure_of(p);
            PQclear(p);
            return std::unexpected(f);
        }
        PQclear(p);
        it = prepared_.emplace(sql, std::move(name)).first;
    }
    std::vector<const char*> values;
    values.reserve(params.size());
    // The reference matters: the pointers borrow the strings in params, and those of a loop copy
    // would dangle.
    for (const auto& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    // The last 0 asks for results as text, the form Rows parses.
    PGresult* r = PQexecPrepared(c_, it->second.c_str(), static_cast<int>(values.size()), values.data(),
                                 nullptr, nullptr, 0);
    auto st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
        auto f = failure_of(r);
        PQclear(r);
        return std::unexpected(f);
    }
    return Rows(r);
}

// PQexec takes several statements in one string but no parameters, and returns only the last
// result.
std::expected<void, PgFailure> Connection::command(const char* sql) {
    PGresult* r = PQexec(c_, sql);
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        auto f = failure_of(r);
        PQclear(r);
        return std::unexpected(f);
    }
    PQclear(r);
    return {};
}

bool Connection::stale() {
    // An idle connection has nothing to read (we never LISTEN). Anything waiting means the
    // server ended it while it sat in the pool (a FATAL message, then the close, as on a restart
    // or pg_terminate_backend): found without a round trip.
    if (PQstatus(c_) != CONNECTION_OK || PQtransactionStatus(c_) != PQTRANS_IDLE)
        return true;
    // The zero timeout makes this return at once. A poll error (-1) also counts as stale, which
    // costs just a reconnect.
    pollfd p{PQsocket(c_), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

// ---------------------------------------------------------------- Pool

namespace {

void quiet(void*, const char*) {}

PGconn* connect(const std::string& conninfo) {
    // Our defaults come first: what the operator's conninfo says wins over them.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"10", "account_service", conninfo.c_str(), nullptr};
    // The 1 makes libpq expand dbname as a whole conninfo or URI: connect_timeout=3 in it replaces
    // the 10. A failed attempt still returns a handle that needs PQfinish; null means out of
    // memory.
    PGconn* c = PQconnectdbParams(keys, values, 1);
    // Notices would go to stderr as libpq prints them; failures reach the caller as values.
    if (c)
        PQsetNoticeProcessor(c, quiet, nullptr);
    return c;
}

std::string connect_error(PGconn* c) {
    std::string m = c ? PQerrorMessage(c) : "out of memory";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' '))
        m.pop_back();
    // libpq may put several lines (one per address tried): keep them on one.
    for (auto& ch : m)
        if (ch == '\n')
            ch = ' ';
    return m;
}

} // namespace

Pool::Pool(std::string conninfo, int max_size, std::chrono::milliseconds wait)
    : conninfo_(std::move(conninfo)), max_size_(max_size), wait_(wait) {}

// Closes idle connections only, so borrowed ones must be released before the pool goes.
Pool::~Pool() {
    for (auto* c : idle_)
        delete c;
}

std::expected<void, std::string> Pool::check() {
    PGconn* c = connect(conninfo_);
    if (!c || PQstatus(c) != CONNECTION_OK) {
        std::string e = connect_error(c);
        if (c)
            PQfinish(c);
        return std::unexpected("cannot connect to PostgreSQL: " + e);
    }
    std::lock_guard lock(mu_);
    // The probe connection is kept for the first caller instead of being closed.
    idle_.push_back(new Connection(c));
    ++open_;
    return {};
}

// The caller must release the connection exactly once; a forgotten one occupies its slot for good.
std::expected<Connection*, StoreError> Pool::acquire() {
    std::unique_lock lock(mu_);
    for (;;) {
        while (!idle_.empty()) {
            Connection* c = idle_.back();
            idle_.pop_back();
            if (!c->stale())
                return c;
            delete c;
            --open_;
        }
        if (open_ < max_size_)
            break;
        if (!cv_.wait_for(lock, wait_, [&] { return !idle_.empty() || open_ < max_size_; }))
            return std::unexpected(StoreError{StoreError::Kind::Unavailable,
                                              "PostgreSQL: every pooled connection stayed busy"});
    }
    // The slot is claimed before unlocking, so a slow connect blocks no other thread and the limit
    // holds: with 3 of 4 open, the first of two callers connects and the second waits.
    ++open_;
    lock.unlock();
    PGconn* c = connect(conninfo_);
    if (!c || PQstatus(c) != CONNECTION_OK) {
        std::string e = connect_error(c);
        if (c)
            PQfinish(c);
        lock.lock();
        // Gives the claimed slot back and wakes a waiter that can now try it.
        --open_;
        cv_.notify_one();
        return std::unexpected(StoreError{StoreError::Kind::Unavailable, "cannot connect to PostgreSQL: " + e});
    }
    return new Connection(c);
}

// Either branch frees something a waiter can use, an idle connection or a slot. One returned in
// mid-transaction goes back to the idle list, and stale() rejects it at the next acquire.
void Pool::release(Connection* c) {
    std::lock_guard lock(mu_);
    if (c->broken()) {
        delete c;
        --open_;
    } else {
        idle_.push_back(c);
    }
    cv_.notify_one();
}

} // namespace account_service::pg
