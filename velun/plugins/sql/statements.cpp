/*
 * Runs one SQL statement on an SQLite connection with JSON values bound to its parameters, and
 * turns the outcome into JSON. Both entry points lock the connection, compile the text with
 * prepare_one and fill its parameters with bind_values. execute_statement then runs it and answers
 * two counters, while select_rows steps through the rows and converts each cell with column_value.
 * The lock stays held until the result is built, because error texts, change counts and the last
 * insert id belong to the connection and another thread's statement would overwrite them.
 */
#include "statements.hpp"

#include "database.hpp"

#include <cmath>
#include <limits>

namespace velun::sql {

namespace {

// Holds the connection's own mutex, so the counts read after a statement are its own.
class DbLock {
  public:
    explicit DbLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
    ~DbLock() { sqlite3_mutex_leave(mutex_); }
    DbLock(const DbLock&) = delete;
    DbLock& operator=(const DbLock&) = delete;

  private:
    sqlite3_mutex* mutex_;
};

// Query need not end in a zero byte, so its length is passed along. The error text is copied into
// a string because SQLite may reuse that buffer on the next call.
std::expected<detail::Statement, std::string> prepare_one(sqlite3* db, std::string_view query) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, query.data(), static_cast<int>(query.size()), &raw, &tail) !=
        SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::unexpected(std::string(sqlite3_errmsg(db)));
    }
    detail::Statement stmt(raw);
    // SQLite reports success with a null statement for text that is empty or only a comment.
    if (!stmt)
        return std::unexpected(std::string("the query holds no statement"));
    // A second statement would run without the caller's values; refuse it.
    std::string_view rest = query.substr(static_cast<std::size_t>(tail - query.data()));
    // Compiling the tail, without running it, tells harmless leftovers from a real statement:
    // "SELECT 1; -- done" leaves nothing to compile and passes, "SELECT 1; DELETE FROM t" does
    // not. A tail that fails to compile is refused too.
    sqlite3_stmt* next = nullptr;
    int rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
    bool more = next != nullptr;
    sqlite3_finalize(next);
    if (rc != SQLITE_OK || more)
        return std::unexpected(std::string("the query holds more than one statement"));
    return stmt;
}

// Values match parameters by position, and the counts must agree: "VALUES (?, ?)" with three
// values is refused before anything is bound. Null counts as an empty list.
std::expected<void, std::string> bind_values(sqlite3* db, sqlite3_stmt* stmt,
                                             const nlohmann::json& values) {
    if (!values.is_null() && !values.is_array())
        return std::unexpected(std::string("\"values\" must be a list"));
    std::size_t given = values.is_array() ? values.size() : 0;
    auto wanted = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt));
    if (given != wanted)
        return std::unexpected("the query takes " + std::to_string(wanted) + " values but " +
                               std::to_string(given) + " were given");
    for (std::size_t i = 0; i < given; ++i) {
        const auto& v = values[i];
        int at = static_cast<int>(i + 1);
        int rc;
        if (v.is_null())
            rc = sqlite3_bind_null(stmt, at);
        else if (v.is_boolean())
            rc = sqlite3_bind_int64(stmt, at, v.get<bool>() ? 1 : 0);
        else if (v.is_number_unsigned()) {
            // Tested before the signed case, because is_number_integer also holds for unsigned
            // numbers. 9223372036854775807 still fits; one more would wrap to a negative number.
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max()))
                return std::unexpected("value " + std::to_string(at) +
                                       " is too large for a database integer");
            rc = sqlite3_bind_int64(stmt, at, static_cast<sqlite3_int64>(u));
        } else if (v.is_number_integer())
            rc = sqlite3_bind_int64(stmt, at, v.get<std::int64_t>());
        else if (v.is_number_float())
            rc = sqlite3_bind_double(stmt, at, v.get<double>());
        else if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            // SQLITE_TRANSIENT makes SQLite take its own copy during the call, so the JSON string
            // need not outlive it. The explicit size keeps zero bytes inside the text.
            rc = sqlite3_bind_text64(stmt, at, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else
            return std::unexpected("value " + std::to_string(at) +
                                   " is not null, a boolean, a number or a text");
        if (rc != SQLITE_OK)
            return std::unexpected(std::string(sqlite3_errmsg(db)));
    }
    return {};
}

nlohmann::json column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: {
        double d = sqlite3_column_double(stmt, i);
        // JSON has no infinity, so a value such as 9e999 is answered as null.
        return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
    }
    case SQLITE_TEXT: {
        // The text is fetched before its size, since fetching may convert it and change the byte
        // count.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
        // An empty blob gives a null pointer and size 0, so the loop never reads it.
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
        auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        nlohmann::json bytes = nlohmann::json::array();
        for (std::size_t k = 0; k < n; ++k)
            bytes.push_back(p[k]);
        return bytes;
    }
    default:
        return nullptr;
    }
}

} // namespace

std::expected<nlohmann::json, std::string> execute_statement(sqlite3* db, std::string_view query,
                                                             const nlohmann::json& values) {
    // Declared before the statement, so it is destroyed after it and finalizing also happens under
    // the lock.
    DbLock lock(db);
    auto stmt = prepare_one(db, query);
    if (!stmt)
        return std::unexpected(stmt.error());
    if (auto r = bind_values(db, stmt->get(), values); !r)
        return std::unexpected(r.error());
    // The running total tells whether this statement changed rows: after a 3-row INSERT, a CREATE
    // TABLE leaves the total as it was, so 0 is answered and not the old 3.
    auto before = sqlite3_total_changes64(db);
    if (auto r = detail::run(db, stmt->get()); !r)
        return std::unexpected(r.error());
    // The per-statement count is left over from an earlier one after DDL; only
    // trust it when this statement changed something.
    auto affected = sqlite3_total_changes64(db) == before ? 0 : sqlite3_changes64(db);
    return nlohmann::json::array({static_cast<std::int64_t>(affected),
                                  static_cast<std::int64_t>(sqlite3_last_insert_rowid(db))});
}

std::expected<nlohmann::json, std::string> select_rows(sqlite3* db, std::string_view query,
                                                       const nlohmann::json& values) {
    DbLock lock(db);
    auto stmt = prepare_one(db, query);
    if (!stmt)
        return std::unexpected(stmt.error());
    if (auto r = bind_values(db, stmt->get(), values); !r)
        return std::unexpected(r.error());
    auto* s = stmt->get();
    int count = sqlite3_column_count(s);
    nlohmann::json columns = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(s, i);
        columns.push_back(name ? name : "");
    }
    nlohmann::json rows = nlohmann::json::array();
    int rc;
    // A statement without result columns is still executed here and gives empty lists.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        nlohmann::json row = nlohmann::json::array();
        for (int i = 0; i < count; ++i)
            row.push_back(column_value(s, i));
        rows.push_back(std::move(row));
    }
    // An error after some rows discards those rows and answers only the error.
    if (rc != SQLITE_DONE)
        return std::unexpected(std::string(sqlite3_errmsg(db)));
    return nlohmann::json{{"columns", std::move(columns)}, {"rows", std::move(rows)}};
}

} // namespace velun::sql
