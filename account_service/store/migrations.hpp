/*
 * Holds SQL text only; nothing here runs it. The bookkeeping table has to exist before a version
 * can be looked up or recorded, so its statement comes first, then the entries of the list in
 * order, entry n-1 being migration n: a database at version 1 needs just kMigrations[1]. An entry
 * is a string of several statements, so it has to go through a call that accepts more than one,
 * such as PQexec, not through a prepared statement.
 */
#pragma once
// The schema's migrations, numbered from 1, in SQL that SQLite and PostgreSQL both take (BIGINT
// times in milliseconds, INTEGER 0/1 flags, TEXT everything else). Migration n brings a database
// from version n-1 to n; the bookkeeping table `schema_migrations` holds one row per version.
#include <array>

namespace account_service {

// IF NOT EXISTS lets this run on an empty database and again on a migrated one. The primary key
// refuses a second row for the same version, so one migration cannot be recorded twice.
inline constexpr const char* kSchemaMigrationsTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)";

// These tables are created without IF NOT EXISTS, so running an entry twice fails instead of
// passing unnoticed. A database already past an entry does not see later edits to it: a schema
// change belongs in a new entry. No foreign keys are declared, which lets session rows and
// tombstones outlive their account row. The pair keys keep one profile per account and device, and
// one vote per request and account.
inline constexpr std::array<const char*, 2> kMigrations = {
    // 1: everything the service keeps.
    "CREATE TABLE accounts ("
    " account_id TEXT PRIMARY KEY,"
    " email TEXT NOT NULL UNIQUE,"
    " password_hash TEXT NOT NULL,"
    " full_name TEXT NOT NULL DEFAULT '',"
    " email_verified INTEGER NOT NULL DEFAULT 0,"
    " primary_mailbox_email TEXT NOT NULL DEFAULT '',"
    " primary_mailbox_provider TEXT NOT NULL DEFAULT '',"
    " locale TEXT,"
    " timezone TEXT,"
    " onboarding_completed INTEGER NOT NULL DEFAULT 0,"
    " gender TEXT,"
    " birthday TEXT,"
    " shared_calendar_settings TEXT NOT NULL DEFAULT '{}',"
    " saved_inbox_count BIGINT NOT NULL DEFAULT 0,"
    " current_mailbox_id TEXT,"
    " created_at BIGINT NOT NULL,"
    " updated_at BIGINT NOT NULL,"
    " devices_revoked_at BIGINT);"
    "CREATE INDEX accounts_primary_mailbox ON accounts (primary_mailbox_email);"
    "CREATE TABLE sessions ("
    " session_id TEXT PRIMARY KEY,"
    " account_id TEXT NOT NULL,"
    " token_hash TEXT NOT NULL UNIQUE,"
    " created_at BIGINT NOT NULL,"
    " expires_at BIGINT NOT NULL,"
    " ended TEXT NOT NULL DEFAULT 'no');" // 'no', 'revoked', 'deleted'
    "CREATE INDEX sessions_account ON sessions (account_id);"
    "CREATE TABLE codes ("
    " lookup_hash TEXT PRIMARY KEY,"
    " secret_hash TEXT NOT NULL,"
    " account_id TEXT NOT NULL,"
    " purpose TEXT NOT NULL," // 'verify', 'reset'
    " created_at BIGINT NOT NULL,"
    " expires_at BIGINT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " used INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX codes_account ON codes (account_id, purpose);"
    "CREATE TABLE mail_sessions ("
    " token_hash TEXT PRIMARY KEY,"
    " email TEXT NOT NULL,"
    " provider TEXT NOT NULL,"
    " created_at BIGINT NOT NULL,"
    " expires_at BIGINT NOT NULL);"
    "CREATE TABLE attempt_counters ("
    " counter_key TEXT NOT NULL,"
    " window_start BIGINT NOT NULL,"
    " hits BIGINT NOT NULL,"
    " PRIMARY KEY (counter_key, window_start));"
    "CREATE TABLE tombstones ("
    " account_id TEXT NOT NULL,"
    " email TEXT NOT NULL,"
    " primary_mailbox_email TEXT NOT NULL,"
    " deleted_at BIGINT NOT NULL);"
    "CREATE INDEX tombstones_email ON tombstones (email);"
    "CREATE INDEX tombstones_mailbox ON tombstones (primary_mailbox_email);",
    // 2: the devices' profiles and the feature-request board.
    "CREATE TABLE client_profiles ("
    " account_id TEXT NOT NULL,"
    " device_id TEXT NOT NULL,"
    " profile TEXT NOT NULL,"
    " updated_at BIGINT NOT NULL,"
    " PRIMARY KEY (account_id, device_id));"
    "CREATE TABLE feature_requests ("
    " feature_id TEXT PRIMARY KEY,"
    " title TEXT NOT NULL,"
    " description TEXT NOT NULL DEFAULT '',"
    " account_id TEXT NOT NULL DEFAULT '',"
    " created_at BIGINT NOT NULL);"
    "CREATE INDEX feature_requests_account ON feature_requests (account_id);"
    "CREATE TABLE feature_votes ("
    " feature_id TEXT NOT NULL,"
    " account_id TEXT NOT NULL,"
    " created_at BIGINT NOT NULL,"
    " PRIMARY KEY (feature_id, account_id));"
    "CREATE INDEX feature_votes_account ON feature_votes (account_id);",
};

// Growing the list to three entries stops the build here until the literal is changed too, the
// moment to raise kSchemaVersion with it.
static_assert(kMigrations.size() == 2, "kSchemaVersion in account_store.hpp follows this list");

} // namespace account_service
