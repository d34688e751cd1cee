#include "database.hpp"

namespace velun::sql {

namespace detail {

std::expected<Statement, std::string> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::unexpected(std::string(sqlite3_errmsg(db)));
    }
    return Statement(raw);
}

std::expected<void, std::string> run(sqlite3* db, sqlite3_stmt* stmt) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        return std::unexpected(std::string(sqlite3_errmsg(db)));
    return {};
}

std::expected<void, std::string> run(sqlite3* db, std::string_view sql) {
    auto stmt = prepare(db, sql);
    if (!stmt)
        return std::unexpected(stmt.error());
    return run(db, stmt->get());
}

} // namespace detail

bool failed_as_damaged(sqlite3* db) {
    const int code = sqlite3_errcode(db) & 0xff;
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

std::expected<Connection, std::string> open_database(const std::filesystem::path& file,
                                                     bool* damaged) {
    const std::string name = file.string();
    sqlite3* raw = nullptr;
    auto failed = [&](std::string_view why) {
        if (damaged)
            *damaged = raw && failed_as_damaged(raw);
        return std::unexpected(name + ": " + std::string(why));
    };
    // Serialized mode: later commands may use the connection from worker threads.
    int rc = sqlite3_open_v2(name.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    Connection db(raw, [](sqlite3* d) { sqlite3_close_v2(d); });
    if (rc != SQLITE_OK) {
        if (!raw)
            return failed("out of memory");
        return failed(sqlite3_errmsg(raw));
    }
    sqlite3_extended_result_codes(raw, 1);
    // Another running copy of the app may hold a write lock for a moment.
    sqlite3_busy_timeout(raw, 5000);

    // SQLite reads the file lazily; reading the schema makes a foreign or
    // damaged file fail now, with SQLite's own words, without writing to it.
    // A full integrity check would cost time proportional to the file at every start.
    auto check = detail::prepare(raw, "SELECT count(*) FROM sqlite_master");
    if (!check)
        return failed(check.error());
    if (sqlite3_step(check->get()) != SQLITE_ROW)
        return failed(sqlite3_errmsg(raw));
    check->reset();

    if (auto r = detail::run(raw, "PRAGMA foreign_keys = ON"); !r)
        return failed(r.error());
    return db;
}

} // namespace velun::sql
