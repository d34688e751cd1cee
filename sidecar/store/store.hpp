#pragma once
// The back end's own records: accounts, mail sessions and the device cookie.
// Secrets are sealed with a key kept in the Secret Service when one answers, else beside the
// database; tokens are kept only as hashes.
#include "keyring/keyring.hpp"
#include "sidecar/mail/mail_service.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace sidecar::store {

struct StoredAccount {
    std::string session_id; // URL-safe, names the mail session to the front end
    mail::AccountConfig config;
    long long created = 0, updated = 0;
};

// A write that did not reach the disk; nothing of it was kept.
struct StoreError {
    enum class Kind { DiskFull, Failed } kind = Kind::Failed;
    std::string message; // a sentence for the user; never holds a secret
};

template <class T> using StoreResult = std::expected<T, StoreError>;

struct StoreOptions {
    // Where the sealing key is kept when it answers; without it, the key file beside the
    // database alone.
    std::shared_ptr<corvella::KeySource> keyring;
};

// The Secret Service's item for the key of the store in `data_dir` (one per data folder).
std::shared_ptr<corvella::KeySource> keyring_for(const std::filesystem::path& data_dir);

class Store {
  public:
    // Opens (creating when missing) the database and key in `data_dir`. A damaged database, journal
    // or key file is kept aside under a new name and what can be read is carried over; each such
    // recovery is written as one line to standard error and kept in notices(). A key file moves
    // into the keyring when that answers and keeps it; a keyring that may hold the key but does
    // not answer stops the start rather than cost the sessions it sealed.
    static std::expected<std::unique_ptr<Store>, std::string>
    open(const std::filesystem::path& data_dir, const StoreOptions& options = {});
    ~Store();

    // Adds the account, or updates the one with the same provider and address; answers its session
    // id.
    StoreResult<std::string> upsert_account(const mail::AccountConfig& config);
    std::optional<StoredAccount> account(const std::string& session_id);
    std::vector<StoredAccount> accounts();
    // False when there was no such account.
    StoreResult<bool> remove_account(const std::string& session_id);

    // A renewed secret (a rotated refresh token) for an account that is still there; a removed
    // one is not brought back.
    StoreResult<void> replace_secret(const std::string& session_id, const std::string& secret);

    // The provider's OpenID ID token of an account signed in through the browser, sealed like
    // the other secrets; an empty token removes it. It proves the inbox's address to the
    // account service.
    StoreResult<void> set_id_token(const std::string& session_id, const std::string& id_token);
    std::optional<std::string> id_token(const std::string& session_id);

    // A new bearer token for the session (the token itself is returned once, never kept).
    StoreResult<std::string> issue_token(const std::string& session_id);
    // The session id a bearer token belongs to, when valid and not expired; each use keeps an
    // idle token alive.
    std::optional<std::string> session_for_token(const std::string& token);
    // Ends one bearer token; its account and the device cookie stay, so a restore brings the
    // session back.
    StoreResult<void> end_token(const std::string& token);
    // How long a token lives unused (default 12 hours); one issued later ends the earlier one
    // of that account.
    void set_token_idle(std::chrono::seconds idle) { token_idle_ = idle.count(); }

    // The device cookie: a random value whose hash is kept; it only brings back the active session.
    StoreResult<std::string> issue_cookie();
    bool cookie_valid(const std::string& cookie);

    std::optional<std::string> active_session();
    StoreResult<void> set_active_session(const std::optional<std::string>& session_id);

    StoreResult<void> purge();
    // Moves what the journal holds into the database file and empties the journal, so a lost
    // journal loses nothing; done at open and at a clean exit.
    void checkpoint();
    const std::filesystem::path& path() const { return db_path_; }
    // What was recovered at open, one line each (no secrets in them).
    const std::vector<std::string>& notices() const { return notices_; }

  private:
    Store() = default;
    std::string seal(const std::string& plain);
    std::optional<std::string> unseal(const std::string& sealed);
    StoredAccount row_to_account(void* stmt);
    std::expected<void, std::string> open_database(const std::filesystem::path& data_dir);
    std::expected<void, std::string> choose_key(const std::filesystem::path& file,
                                                const std::optional<corvella::SecretKey>& on_disk,
                                                const corvella::KeyLookup& ring,
                                                corvella::KeySource* keyring);
    void drop_unsealable(const std::filesystem::path& data_dir,
                         const std::optional<std::filesystem::path>& kept_key);

    std::mutex mu_;
    sqlite3* db_ = nullptr;
    std::filesystem::path db_path_;
    unsigned char key_[32]{};
    // Keys that sealed rows not yet sealed again with key_: they still open them.
    std::vector<corvella::SecretKey> older_keys_;
    long long token_idle_ = 12LL * 3600;
    std::vector<std::string> notices_;
};

// Empties every table of another SQLite file of ours (the header cache), the bytes of its rows
// overwritten and the file shrunk, so connections still open on it see it empty too. A file
// that does not open as a database is removed with its journals. True when nothing of what it
// held can be read any more.
bool wipe_database_file(const std::filesystem::path& file);

// Random bytes as base64url without padding.
std::string random_token(std::size_t bytes);

} // namespace sidecar::store
