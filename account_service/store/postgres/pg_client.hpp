#pragma once
// A small libpq layer for the account store: a pool of connections shared by the service's
// threads, statements with parameters only (prepared once per connection; no outside text is
// ever part of SQL), transactions retried on serialisation failures and deadlocks, and
// PostgreSQL's errors mapped onto StoreError.
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "account_service/store/account_store.hpp"

namespace account_service::pg {

// One parameter: text (PostgreSQL casts it to the column's type) or SQL NULL.
using Param = std::optional<std::string>;
Param text(std::string s);
Param int8(std::int64_t v);
Param boolean(bool v);
Param maybe(const std::optional<std::string>& v);
Param maybe_int8(const std::optional<std::int64_t>& v);

// A result's rows, read by column index.
class Rows {
  public:
    Rows() = default;
    explicit Rows(PGresult* r) : r_(r) {}
    Rows(Rows&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    Rows& operator=(Rows&& o) noexcept;
    ~Rows();
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    int size() const { return r_ ? PQntuples(r_) : 0; }
    bool empty() const { return size() == 0; }
    std::int64_t affected() const; // rows an INSERT/UPDATE/DELETE touched
    bool null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
    std::string str(int row, int col) const;
    std::optional<std::string> opt_str(int row, int col) const;
    std::int64_t i64(int row, int col) const;
    std::optional<std::int64_t> opt_i64(int row, int col) const;
    bool boolean(int row, int col) const; // "t" / "f"

  private:
    PGresult* r_ = nullptr;
};

// The error of a failed statement: the SQLSTATE (empty when the connection failed) and
// PostgreSQL's primary message (never its DETAIL, which may quote a stored value).
struct PgFailure {
    std::string sqlstate;
    std::string message;
    bool connection_lost = false;
};
StoreError to_store_error(const PgFailure& f);
// Deadlocks and serialisation failures: the transaction may simply be run again.
bool retryable(const PgFailure& f);

// What a transaction's body fails with: PostgreSQL's error, or the store's own answer
// (NotFound, Conflict, ...).
using TxError = std::variant<PgFailure, StoreError>;
template <typename T>
using TxResult = std::expected<T, TxError>;

class Connection {
  public:
    explicit Connection(PGconn* c) : c_(c) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement with parameters ($1, $2, ...). Statements are prepared once per
    // connection under a name of their own and then only executed.
    std::expected<Rows, PgFailure> exec(const std::string& sql, const std::vector<Param>& params = {});
    // A statement without parameters or result, not prepared (BEGIN, COMMIT, ROLLBACK, DDL).
    std::expected<void, PgFailure> command(const char* sql);
    // True when the server ended the connection while it sat in the pool.
    bool stale();
    bool broken() const { return broken_; }

  private:
    PGconn* c_;
    bool broken_ = false;
    std::unordered_map<std::string, std::string> prepared_; // sql -> statement name
    PgFailure failure_of(PGresult* r);
};

class Pool {
  public:
    // `conninfo`: a libpq conninfo text or postgresql:// URI. At most `max_size` connections
    // are open at once; a caller waits at most `wait` for one.
    Pool(std::string conninfo, int max_size, std::chrono::milliseconds wait);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Connects once to find out whether the database is there (for a clear line at start).
    std::expected<void, std::string> check();

    // Runs `body(Connection&)` -> expected<T, PgFailure> on one connection outside a
    // transaction (each statement commits by itself).
    template <typename F>
    auto run(F&& body) -> StoreResult<typename std::invoke_result_t<F, Connection&>::value_type>;
    // Runs `body(Connection&)` -> TxResult<T> inside BEGIN ... COMMIT; runs it again (up to
    // three times) after a deadlock or serialisation failure. A StoreError of the body's own
    // rolls back and is answered as it is.
    template <typename F>
    auto transaction(F&& body)
        -> StoreResult<typename std::invoke_result_t<F, Connection&>::value_type>;

  private:
    std::expected<Connection*, StoreError> acquire();
    void release(Connection* c);
    std::string conninfo_;
    int max_size_;
    std::chrono::milliseconds wait_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Connection*> idle_;
    int open_ = 0;
};

// ---------------------------------------------------------------- templates

template <typename F>
auto Pool::run(F&& body) -> StoreResult<typename std::invoke_result_t<F, Connection&>::value_type> {
    using T = typename std::invoke_result_t<F, Connection&>::value_type;
    auto c = acquire();
    if (!c)
        return std::unexpected(c.error());
    auto r = body(**c);
    release(*c);
    if (!r)
        return std::unexpected(to_store_error(r.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

template <typename F>
auto Pool::transaction(F&& body)
    -> StoreResult<typename std::invoke_result_t<F, Connection&>::value_type> {
    using T = typename std::invoke_result_t<F, Connection&>::value_type;
    PgFailure last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto c = acquire();
        if (!c)
            return std::unexpected(c.error());
        Connection& conn = **c;
        if (auto b = conn.command("BEGIN"); !b) {
            release(&conn);
            return std::unexpected(to_store_error(b.error()));
        }
        auto r = body(conn);
        if (r) {
            auto done = conn.command("COMMIT");
            release(&conn);
            if (!done) {
                if (retryable(done.error())) {
                    last = done.error();
                    continue;
                }
                return std::unexpected(to_store_error(done.error()));
            }
            if constexpr (std::is_void_v<T>)
                return {};
            else
                return std::move(*r);
        }
        if (!conn.broken())
            (void)conn.command("ROLLBACK");
        release(&conn);
        if (auto* own = std::get_if<StoreError>(&r.error()))
            return std::unexpected(*own);
        last = std::get<PgFailure>(r.error());
        if (!retryable(last))
            return std::unexpected(to_store_error(last));
    }
    return std::unexpected(to_store_error(last));
}

} // namespace account_service::pg
