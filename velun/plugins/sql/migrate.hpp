#pragma once
// Versioned schema migrations with a bookkeeping table that other tools read.
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velun::sql {

enum class MigrationKind { Up, Down, Simple };

struct Migration {
    std::int64_t version;
    std::string description;
    std::string sql;
    MigrationKind kind;
};

inline constexpr std::string_view migrations_table = "_sqlx_migrations";

using Checksum = std::array<unsigned char, 48>;

// SHA-384 of the statement text bytes, as recorded in the bookkeeping table.
Checksum migration_checksum(std::string_view sql);

// Applies, in version order, every forward migration the database has not
// recorded yet; each in its own transaction with its bookkeeping row. Refuses
// a database whose recorded history does not match the list.
std::expected<void, std::string> apply_migrations(sqlite3* db,
                                                  const std::vector<Migration>& migrations);

} // namespace velun::sql
