#pragma once
// Where the account service keeps everything that must outlive a request: accounts, sessions,
// one-time codes, mail-session tokens, attempt counters, the tombstones of deleted accounts, the
// profiles the devices report and the shared feature-request board.
// The service itself keeps nothing between requests, so any number of instances may share one
// store. Each method is one atomic step (one transaction): callers never combine two of them
// where a second instance could slip in between.
//
// Implementations are safe to call from many threads at once. Secrets never reach a store in
// the clear: passwords arrive as Argon2id strings, tokens and codes as SHA-256 hex digests.
// Times are milliseconds since 1970-01-01 UTC, passed in by the caller (the store never reads
// the clock, so tests and every instance agree on "now").
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace account_service {

using Millis = std::int64_t;

// The schema version this program's migrations reach; SQLite and PostgreSQL number them alike.
inline constexpr int kSchemaVersion = 2;

struct StoreError {
    enum class Kind {
        Conflict,    // a unique address is taken
        NotFound,    // the row the step acts on is gone
        Unavailable, // the database cannot be reached or is busy past its wait
        Schema,      // the schema is newer than this program, or not migrated
        Internal,
    };
    Kind kind = Kind::Internal;
    std::string message; // for the operator's log; never holds a secret
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

// Addresses are stored trimmed and in lower case; the service normalises them before calling.
struct AccountRecord {
    std::string account_id;
    std::string email;
    std::string password_hash; // crypto_pwhash_str
    std::string full_name;
    bool email_verified = false;
    std::string primary_mailbox_email;
    std::string primary_mailbox_provider;
    std::optional<std::string> locale;
    std::optional<std::string> timezone;
    bool onboarding_completed = false;
    std::optional<std::string> gender;
    std::optional<std::string> birthday;
    std::string shared_calendar_settings = "{}"; // a JSON object, as text
    std::int64_t saved_inbox_count = 0;
    std::optional<std::string> current_mailbox_id;
    Millis created_at = 0;
    Millis updated_at = 0;
    // Set by revoke-devices; cleared by the next session created for the account.
    std::optional<Millis> devices_revoked_at;
};

// What register and complete-onboarding set besides address and password.
struct ProfileUpdate {
    std::string primary_mailbox_email;
    std::string primary_mailbox_provider;
    std::optional<std::string> locale;
    std::optional<std::string> timezone;
    std::optional<std::string> gender;
    std::optional<std::string> birthday;
    std::int64_t saved_inbox_count = 0;
    std::optional<std::string> current_mailbox_id;
};

struct SessionRecord {
    enum class Ended {
        No,      // live until expires_at
        Revoked, // revoke-devices
        Deleted, // delete-account (the account row is gone, the session row stays)
    };
    std::string session_id;
    std::string account_id;
    std::string token_hash;
    Millis created_at = 0;
    Millis expires_at = 0;
    Ended ended = Ended::No;
};

enum class CodePurpose { VerifyEmail, ResetPassword };

struct CodeRecord {
    std::string lookup_hash; // SHA-256 of the code's lookup part: the row's key
    std::string secret_hash; // SHA-256 of the whole code
    std::string account_id;
    CodePurpose purpose = CodePurpose::VerifyEmail;
    Millis created_at = 0;
    Millis expires_at = 0;
};

struct CodeOutcome {
    // True: the code was live, unused, within its attempts and matched; it is now used up.
    bool consumed = false;
    std::string account_id; // set when consumed
};

struct MailSessionRecord {
    std::string token_hash;
    std::string email; // the address the provider vouched for
    std::string provider;
    Millis created_at = 0;
    Millis expires_at = 0;
};

struct Tombstone {
    std::string account_id;
    std::string email;
    std::string primary_mailbox_email;
    Millis deleted_at = 0;
};

// The latest profile one signed-in device reported; a device is one session of the account.
struct ClientProfileRecord {
    std::string account_id;
    std::string device_id;
    std::string profile_json; // the report as the device sent it, a JSON object as text
    Millis updated_at = 0;
};

struct FeatureRequestRecord {
    std::string feature_id;
    std::string title;
    std::string description;
    std::string account_id; // who asked for it; empty once that account is deleted
    Millis created_at = 0;
};

// A request as one account sees it on the board.
struct FeatureRequestView {
    FeatureRequestRecord request;
    std::int64_t vote_count = 0;
    bool viewer_has_voted = false;
};

class AccountStore {
  public:
    virtual ~AccountStore() = default;

    // ---- schema ----
    // The version the database is at (0 for an empty one).
    virtual StoreResult<int> schema_version() = 0;
    // Applies every migration above the database's version up to kSchemaVersion, each in its
    // own transaction, safe against another instance migrating at the same moment. Fails with
    // Schema when the database is newer than this program.
    virtual StoreResult<int> migrate() = 0;

    // ---- accounts ----
    // Conflict when the address is an account's email already.
    virtual StoreResult<void> create_account(const AccountRecord& account) = 0;
    virtual StoreResult<std::optional<AccountRecord>> find_account_by_id(const std::string& id) = 0;
    virtual StoreResult<std::optional<AccountRecord>> find_account_by_email(
        const std::string& email) = 0;
    // The account whose email is the address, else the oldest whose primary mailbox it is.
    virtual StoreResult<std::optional<AccountRecord>> find_account_for_mailbox(
        const std::string& address) = 0;
    virtual StoreResult<void> mark_email_verified(const std::string& account_id, Millis now) = 0;
    // Conflict when another account has the address.
    virtual StoreResult<void> change_email(const std::string& account_id,
                                           const std::string& new_email, Millis now) = 0;
    // Sets the password and ends every session of the account except `keep_session_id` (empty:
    // all of them), in one step.
    virtual StoreResult<void> change_password(const std::string& account_id,
                                              const std::string& password_hash,
                                              const std::string& keep_session_id, Millis now) = 0;
    // Sets the profile and marks onboarding completed.
    virtual StoreResult<void> complete_onboarding(const std::string& account_id,
                                                  const ProfileUpdate& profile, Millis now) = 0;
    virtual StoreResult<void> set_calendar_settings(const std::string& account_id,
                                                    const std::string& settings_json,
                                                    Millis now) = 0;
    // revoke-devices: every session of the account ends as Revoked and devices_revoked_at is
    // set. NotFound when no account has the address.
    virtual StoreResult<std::int64_t> revoke_devices(const std::string& email, Millis now) = 0;
    // delete-account: a tombstone is written, every session ends as Deleted, the account's
    // codes, device profiles and votes go, its feature requests stay without their author, and
    // the account row goes. NotFound when no account has the address.
    virtual StoreResult<Tombstone> delete_account(const std::string& email, Millis now) = 0;
    // The newest tombstone whose email or primary mailbox is the address.
    virtual StoreResult<std::optional<Tombstone>> find_tombstone(const std::string& address) = 0;

    // ---- sessions ----
    // Also clears the account's devices_revoked_at (the user signed in again).
    virtual StoreResult<void> create_session(const SessionRecord& session) = 0;
    // The session whatever its state (expired or ended ones too, until purged): the caller
    // tells expiry from revocation.
    virtual StoreResult<std::optional<SessionRecord>> find_session(
        const std::string& token_hash) = 0;
    // Logout: the row goes (its token then reads as unknown).
    virtual StoreResult<void> end_session(const std::string& session_id) = 0;
    // Password reset: every session of the account goes.
    virtual StoreResult<void> end_all_sessions(const std::string& account_id) = 0;

    // ---- one-time codes ----
    // Stores the code and drops every other unused code of the same account and purpose.
    virtual StoreResult<void> issue_code(const CodeRecord& code) = 0;
    // Looks the code up by its lookup part; when it is live, unused and has had fewer than
    // `max_attempts` tries, compares `secret_hash` in constant time: a match uses it up, a
    // mismatch counts one try. Unknown, expired, used and exhausted codes are not consumed.
    // One atomic step: two instances never both consume one code nor lose a counted try.
    virtual StoreResult<CodeOutcome> consume_code(CodePurpose purpose,
                                                  const std::string& lookup_hash,
                                                  const std::string& secret_hash, Millis now,
                                                  int max_attempts) = 0;

    // ---- mail-session tokens ----
    virtual StoreResult<void> create_mail_session(const MailSessionRecord& record) = 0;
    // Only a token that has not expired at `now`.
    virtual StoreResult<std::optional<MailSessionRecord>> find_mail_session(
        const std::string& token_hash, Millis now) = 0;

    // ---- attempt counters ----
    // Adds one to the counter `key` in the fixed window of `window_ms` that holds `now` and
    // answers its new value.
    virtual StoreResult<std::int64_t> count_attempt(const std::string& key, Millis window_ms,
                                                    Millis now) = 0;
    // The counter `key` in that window without adding to it (0 when it has none).
    virtual StoreResult<std::int64_t> attempt_count(const std::string& key, Millis window_ms,
                                                    Millis now) = 0;

    // ---- device profiles ----
    // Keeps the profile as the latest of its account and device, replacing an older one.
    virtual StoreResult<void> save_client_profile(const ClientProfileRecord& profile) = 0;
    // The latest profile of each device of the account, the newest first.
    virtual StoreResult<std::vector<ClientProfileRecord>> client_profiles(
        const std::string& account_id) = 0;

    // ---- feature requests ----
    virtual StoreResult<void> create_feature_request(const FeatureRequestRecord& request) = 0;
    // Every request, the most votes first (equal counts: the older first), as the viewer sees it.
    virtual StoreResult<std::vector<FeatureRequestView>> list_feature_requests(
        const std::string& viewer_account_id) = 0;
    // The account's one vote on the request: given when `upvoted`, taken back otherwise (either
    // twice is the same as once). The request as it then stands; NotFound when there is none.
    virtual StoreResult<FeatureRequestView> set_feature_vote(const std::string& feature_id,
                                                             const std::string& account_id,
                                                             bool upvoted, Millis now) = 0;

    // ---- housekeeping ----
    // Drops expired sessions, codes, mail-session tokens and counters of past windows.
    virtual StoreResult<void> purge_expired(Millis now) = 0;
};

// Opens the store a CORVELLA_ACCOUNT_DATABASE value names: "sqlite:<path>", or a PostgreSQL
// conninfo or URI beginning "postgresql://" or "postgres://". Does not migrate.
std::expected<std::unique_ptr<AccountStore>, std::string> open_account_store(
    const std::string& database);

// The two implementations, each in its own source (open_account_store picks one).
std::expected<std::unique_ptr<AccountStore>, std::string> open_sqlite_store(
    const std::string& path);
// Defined only where the build has libpq (CORVELLA_ACCOUNT_HAVE_POSTGRES).
std::expected<std::unique_ptr<AccountStore>, std::string> open_postgres_store(
    const std::string& conninfo);

} // namespace account_service
