/*
 * Brings a database up to the given list of migrations and records each one in a table inside the
 * same file. The recorded history is read first and compared with the list by version, success
 * flag and checksum; a mismatch ends the run before anything is written. What is left is applied
 * one by one in version order, script and record sharing a transaction. A failure therefore keeps
 * the migrations committed before it, and the next run resumes from there.
 */
#include "migrate.hpp"

#include "database.hpp"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace velun::sql {

using detail::prepare;
using detail::run;

namespace {

// The layout is read by other tools; keep it as it is.
constexpr std::string_view create_table_sql = "CREATE TABLE IF NOT EXISTS _sqlx_migrations (\n"
                                              "    version BIGINT PRIMARY KEY,\n"
                                              "    description TEXT NOT NULL,\n"
                                              "    installed_on TIMESTAMP NOT NULL DEFAULT "
                                              "CURRENT_TIMESTAMP,\n"
                                              "    success BOOLEAN NOT NULL,\n"
                                              "    checksum BLOB NOT NULL,\n"
                                              "    execution_time BIGINT NOT NULL\n"
                                              ")";

struct Applied {
    bool success;
    std::string checksum;
};

std::string text(std::int64_t version) {
    return std::to_string(version);
}

// Asks the schema instead of reading the table, so a new database can be told apart from a read
// that failed.
std::expected<bool, std::string> table_exists(sqlite3* db) {
    auto stmt = prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!stmt)
        return std::unexpected(stmt.error());
    // SQLITE_STATIC fits because the name has static storage and outlives the statement.
    sqlite3_bind_text(stmt->get(), 1, migrations_table.data(),
                      static_cast<int>(migrations_table.size()), SQLITE_STATIC);
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return std::unexpected(std::string(sqlite3_errmsg(db)));
}

std::expected<std::map<std::int64_t, Applied>, std::string> read_applied(sqlite3* db) {
    std::map<std::int64_t, Applied> applied;
    auto exists = table_exists(db);
    if (!exists)
        return std::unexpected(exists.error());
    // No table means no migration has been recorded yet, which is an empty history and not an
    // error.
    if (!*exists)
        return applied;
    auto stmt = prepare(db, "SELECT version, success, checksum FROM _sqlx_migrations "
                            "ORDER BY version");
    if (!stmt)
        return std::unexpected("cannot read `_sqlx_migrations`: " + stmt.error());
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
        auto* s = stmt->get();
        // SQLite returns a null pointer for an empty blob, which becomes an empty string here.
        // Passing the length keeps zero bytes inside the checksum.
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, 2));
        applied[sqlite3_column_int64(s, 0)] = {
            sqlite3_column_int(s, 1) != 0,
            std::string(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 2)))};
    }
    if (rc != SQLITE_DONE)
        return std::unexpected("cannot read `_sqlx_migrations`: " +
                               std::string(sqlite3_errmsg(db)));
    return applied;
}

// Runs every statement of a migration's text, in order.
std::expected<void, std::string> run_script(sqlite3* db, std::string_view sql) {
    while (!sql.empty()) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // SQLite compiles only the first statement and points tail past it. From "CREATE TABLE
        // a(x); INSERT INTO a VALUES(1);" the first round leaves the INSERT, which is compiled
        // once the table exists; compiling both up front would fail.
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail) !=
            SQLITE_OK) {
            sqlite3_finalize(raw);
            return std::unexpected(std::string(sqlite3_errmsg(db)));
        }
        detail::Statement stmt(raw);
        // Moves on before the null check, or text without a statement would loop forever.
        sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
        if (!stmt)
            continue; // only white space or a comment was left
        if (auto r = run(db, stmt.get()); !r)
            return r;
    }
    return {};
}

std::expected<void, std::string> record(sqlite3* db, const Migration& m, std::int64_t nanos) {
    // TRUE can be written outright, because the row is committed only together with the script
    // that ran.
    auto stmt = prepare(db, "INSERT INTO _sqlx_migrations "
                            "(version, description, success, checksum, execution_time) "
                            "VALUES (?1, ?2, TRUE, ?3, ?4)");
    if (!stmt)
        return std::unexpected(stmt.error());
    auto sum = migration_checksum(m.sql);
    auto* s = stmt->get();
    sqlite3_bind_int64(s, 1, m.version);
    sqlite3_bind_text(s, 2, m.description.data(), static_cast<int>(m.description.size()),
                      SQLITE_STATIC);
    // `sum` is destroyed before the statement, so SQLite takes its own copy; the description
    // belongs to the caller and outlives both.
    sqlite3_bind_blob(s, 3, sum.data(), static_cast<int>(sum.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, nanos);
    return run(db, s);
}

std::expected<void, std::string> apply_one(sqlite3* db, const Migration& m) {
    // Callers pass the message as a string of its own, so the ROLLBACK cannot overwrite it.
    auto failed = [&](const std::string& why) {
        // Some errors end the transaction by themselves.
        if (!sqlite3_get_autocommit(db))
            (void)run(db, "ROLLBACK");
        return std::unexpected("error while applying migration " + text(m.version) + ": " + why);
    };
    // IMMEDIATE takes the write lock now, not at the first write, so waiting for another writer
    // happens before the script has begun.
    if (auto r = run(db, "BEGIN IMMEDIATE"); !r)
        return failed(r.error());
    // Created with the first migration, so a refused or failed run leaves the file as it was.
    if (auto r = run(db, create_table_sql); !r)
        return failed(r.error());
    // Only the script is timed, not the wait for the lock or the bookkeeping.
    auto start = std::chrono::steady_clock::now();
    if (auto r = run_script(db, m.sql); !r)
        return failed(r.error());
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    if (auto r = record(db, m, static_cast<std::int64_t>(nanos)); !r)
        return failed(r.error());
    if (auto r = run(db, "COMMIT"); !r)
        return failed(r.error());
    return {};
}

} // namespace

Checksum migration_checksum(std::string_view sql) {
    Checksum sum{};
    GChecksum* hash = g_checksum_new(G_CHECKSUM_SHA384);
    g_checksum_update(hash, reinterpret_cast<const guchar*>(sql.data()),
                      static_cast<gssize>(sql.size()));
    // Goes in as the room in the array, 48 bytes, which is exactly a SHA-384 digest.
    gsize size = sum.size();
    g_checksum_get_digest(hash, sum.data(), &size);
    g_checksum_free(hash);
    return sum;
}

std::expected<void, std::string> apply_migrations(sqlite3* db,
                                                  const std::vector<Migration>& migrations) {
    // Holds pointers into the caller's list, which must not change during the call.
    std::vector<const Migration*> forward;
    for (const auto& m : migrations)
        if (m.kind != MigrationKind::Down)
            forward.push_back(&m);
    std::ranges::sort(forward, {}, &Migration::version);
    // Equal versions are neighbours after the sort, so one pass finds them.
    auto dup = std::ranges::adjacent_find(forward, {}, &Migration::version);
    if (dup != forward.end())
        return std::unexpected("migration " + text((*dup)->version) + " is listed twice");

    auto applied = read_applied(db);
    if (!applied)
        return std::unexpected(applied.error());

    // Every check comes before any change, so a refused database is left untouched.
    for (const auto& [version, row] : *applied)
        if (!row.success)
            return std::unexpected("migration " + text(version) +
                                   " is partially applied; fix and remove row from "
                                   "`_sqlx_migrations` table");
    for (const auto& [version, row] : *applied) {
        bool known = std::ranges::any_of(
            forward, [v = version](const Migration* m) { return m->version == v; });
        if (!known)
            return std::unexpected("migration " + text(version) +
                                   " was previously applied but is missing in the resolved "
                                   "migrations");
    }
    // With 1 and 3 recorded and 1, 2 and 3 listed, 2 becomes pending and runs although 3 came
    // before it.
    std::vector<const Migration*> pending;
    for (const Migration* m : forward) {
        auto it = applied->find(m->version);
        if (it == applied->end()) {
            pending.push_back(m);
            continue;
        }
        // The text must match byte for byte; even an added space gives another checksum. A changed
        // description is not noticed.
        auto sum = migration_checksum(m->sql);
        if (it->second.checksum !=
            std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()))
            return std::unexpected("migration " + text(m->version) +
                                   " was previously applied but has been modified");
    }
    for (const Migration* m : pending)
        if (auto r = apply_one(db, *m); !r)
            return r;
    return {};
}

} // namespace velun::sql
