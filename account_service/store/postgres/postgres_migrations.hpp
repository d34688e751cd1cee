#pragma once
// The PostgreSQL schema, one migration per version (numbered as the SQLite ones are).
#include <span>

namespace account_service::pg {

struct Migration {
    int version;
    const char* sql; // our own statements only, run in the migration's transaction
};

std::span<const Migration> migrations();

} // namespace account_service::pg
