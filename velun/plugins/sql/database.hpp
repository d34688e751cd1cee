#pragma once
// Opening database files and small helpers over prepared statements.
#include <sqlite3.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velun::sql {

// Shared so a connection handed to a command stays valid while it is in use.
using Connection = std::shared_ptr<sqlite3>;

// Opens (creating if missing) a database file, or ":memory:". Reads the schema
// so that a file that is not a database fails here; errors name the file.
// `damaged`, when given, learns whether SQLite found the file damaged or not a
// database at all (as opposed to one it could not open or lock).
std::expected<Connection, std::string> open_database(const std::filesystem::path& file,
                                                     bool* damaged = nullptr);

// Whether the last failure on the connection was a damaged file.
bool failed_as_damaged(sqlite3* db);

namespace detail {

struct FinalizeStatement {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

std::expected<Statement, std::string> prepare(sqlite3* db, std::string_view sql);
// Steps a statement that returns no rows worth reading.
std::expected<void, std::string> run(sqlite3* db, sqlite3_stmt* stmt);
// Prepares and runs one statement without parameters.
std::expected<void, std::string> run(sqlite3* db, std::string_view sql);

} // namespace detail

} // namespace velun::sql
