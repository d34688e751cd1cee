/*
 * Holds the SQL text that builds the PostgreSQL schema in numbered steps and hands it out as a
 * read-only span; nothing here talks to a database. PostgresStore::migrate() looks in the span for
 * the entry one above the version recorded in schema_migrations and runs its text in that step's
 * transaction, so a database at version 1 gets kVersion2 alone. The table schema_migrations itself
 * is created by migrate(). A text that has been applied is not run again, so an edit to it reaches
 * new databases but not existing ones; a schema change needs a further entry.
 */
#include "account_service/store/postgres/postgres_migrations.hpp"

#include <iterator>

#include "account_service/store/account_store.hpp"

namespace account_service::pg {
namespace {

// Times are milliseconds since 1970 (bigint), as the store's callers pass them. Session rows
// carry no foreign key: a deleted account's sessions stay, marked, so that its devices hear why.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE accounts (
    account_id text PRIMARY KEY,
    email text NOT NULL UNIQUE,
    password_hash text NOT NULL,
    full_name text NOT NULL DEFAULT '',
    email_verified boolean NOT NULL DEFAULT false,
    primary_mailbox_email text NOT NULL DEFAULT '',
    primary_mailbox_provider text NOT NULL DEFAULT '',
    locale text,
    timezone text,
    onboarding_completed boolean NOT NULL DEFAULT false,
    gender text,
    birthday text,
    shared_calendar_settings text NOT NULL DEFAULT '{}',
    saved_inbox_count bigint NOT NULL DEFAULT 0,
    current_mailbox_id text,
    created_at bigint NOT NULL,
    updated_at bigint NOT NULL,
    devices_revoked_at bigint
);
CREATE INDEX accounts_by_primary_mailbox ON accounts (primary_mailbox_email, created_at);

CREATE TABLE sessions (
    session_id text PRIMARY KEY,
    account_id text NOT NULL,
    token_hash text NOT NULL UNIQUE,
    created_at bigint NOT NULL,
    expires_at bigint NOT NULL,
    ended smallint NOT NULL DEFAULT 0 -- 0 live, 1 revoked, 2 account deleted
);
CREATE INDEX sessions_by_account ON sessions (account_id);
CREATE INDEX sessions_by_expiry ON sessions (expires_at);

CREATE TABLE codes (
    lookup_hash text PRIMARY KEY,
    secret_hash text NOT NULL,
    account_id text NOT NULL,
    purpose smallint NOT NULL, -- 0 verify e-mail, 1 reset password
    created_at bigint NOT NULL,
    expires_at bigint NOT NULL,
    attempts integer NOT NULL DEFAULT 0,
    used_at bigint
);
CREATE INDEX codes_by_account ON codes (account_id, purpose);
CREATE INDEX codes_by_expiry ON codes (expires_at);

CREATE TABLE mail_sessions (
    token_hash text PRIMARY KEY,
    email text NOT NULL,
    provider text NOT NULL,
    created_at bigint NOT NULL,
    expires_at bigint NOT NULL
);
CREATE INDEX mail_sessions_by_expiry ON mail_sessions (expires_at);

CREATE TABLE attempt_counters (
    counter_key text NOT NULL,
    window_start bigint NOT NULL,
    count bigint NOT NULL,
    expires_at bigint NOT NULL,
    PRIMARY KEY (counter_key, window_start)
);
CREATE INDEX attempt_counters_by_expiry ON attempt_counters (expires_at);

CREATE TABLE tombstones (
    account_id text PRIMARY KEY,
    email text NOT NULL,
    primary_mailbox_email text NOT NULL DEFAULT '',
    deleted_at bigint NOT NULL
);
CREATE INDEX tombstones_by_email ON tombstones (email);
CREATE INDEX tombstones_by_primary_mailbox ON tombstones (primary_mailbox_email);
)sql";

// The devices' latest profiles and the feature-request board. A vote's row is the account's one
// vote on the request; the count is the number of rows.
constexpr const char* kVersion2 = R"sql(
CREATE TABLE client_profiles (
    account_id text NOT NULL,
    device_id text NOT NULL,
    profile text NOT NULL,
    updated_at bigint NOT NULL,
    PRIMARY KEY (account_id, device_id)
);

CREATE TABLE feature_requests (
    feature_id text PRIMARY KEY,
    title text NOT NULL,
    description text NOT NULL DEFAULT '',
    account_id text NOT NULL DEFAULT '',
    created_at bigint NOT NULL
);
CREATE INDEX feature_requests_by_account ON feature_requests (account_id);

CREATE TABLE feature_votes (
    feature_id text NOT NULL REFERENCES feature_requests (feature_id) ON DELETE CASCADE,
    account_id text NOT NULL,
    created_at bigint NOT NULL,
    PRIMARY KEY (feature_id, account_id)
);
CREATE INDEX feature_votes_by_account ON feature_votes (account_id);
)sql";

// migrate() finds an entry by its number, so the numbers must run from 1 without a gap: at version
// 1 it looks for 2 and ends with an Internal error if there is none. The static_assert below
// compares the count of entries with kSchemaVersion, not their numbers, so entries numbered 1 and
// 3 would still compile.
constexpr Migration kMigrations[] = {
    {1, kVersion1},
    {2, kVersion2},
};
// A new version needs its PostgreSQL migration here too (the SQLite one is in migrations.hpp).
static_assert(std::size(kMigrations) == kSchemaVersion, "one PostgreSQL migration per schema version");

} // namespace

// The span points into the constexpr array above, which lives as long as the program, so a caller
// may keep it and has nothing to free. Its order is that of the array, though migrate() goes by
// the version numbers.
std::span<const Migration> migrations() { return kMigrations; }

} // namespace account_service::pg
