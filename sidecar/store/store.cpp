#include "sidecar/store/store.hpp"
#include "sidecar/store/wal.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace sidecar::store {
namespace {

namespace fs = std::filesystem;

// However often it is used, a token ends this long after it was issued.
constexpr long long kTokenLifetime = 30LL * 24 * 3600;
// A use moves an idle deadline only when it would move by more than this: one write a minute.
constexpr long long kIdleSlack = 60;
constexpr long long kCookieLifetime = 365LL * 24 * 3600;
constexpr const char* kDiskFull =
    "Corvella could not save to disk: no space left. Free some space and try again.";

long long now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string os_error(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

bool no_space(int err) {
    return err == ENOSPC || err == EDQUOT;
}

std::string hash_hex(const std::string& value) {
    unsigned char out[32];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(value.data()),
                       value.size(), nullptr, 0);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, out, sizeof out);
    return hex;
}

// SQLite's own words for a failed write; a full disk is named as such, whether SQLite saw it
// while writing pages or while growing its index file.
StoreError write_error(sqlite3* db, int rc) {
    const int primary = rc & 0xff;
    if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && no_space(sqlite3_system_errno(db))))
        return {StoreError::Kind::DiskFull, kDiskFull};
    return {StoreError::Kind::Failed,
            std::string("Corvella could not save to disk: ") + sqlite3_errstr(rc) +
                ". Check that the data folder is writable and try again."};
}

struct Stmt {
    sqlite3* db = nullptr;
    sqlite3_stmt* s = nullptr;
    int prepared = SQLITE_OK;
    Stmt(sqlite3* d, const char* sql) : db(d) {
        prepared = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    }
    ~Stmt() { sqlite3_finalize(s); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt& text(int i, const std::string& v) {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& blob(int i, const std::string& v) {
        sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& num(int i, long long v) {
        sqlite3_bind_int64(s, i, v);
        return *this;
    }
    bool row() { return s && sqlite3_step(s) == SQLITE_ROW; }
    // A statement that writes: its result checked.
    StoreResult<void> run() {
        const int rc = s ? sqlite3_step(s) : (prepared == SQLITE_OK ? SQLITE_ERROR : prepared);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW)
            return {};
        return std::unexpected(write_error(db, rc));
    }
    std::string col(int i) {
        auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
                 : std::string();
    }
    long long coln(int i) { return sqlite3_column_int64(s, i); }
};

StoreResult<void> exec(sqlite3* db, const char* sql) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        return {};
    return std::unexpected(write_error(db, rc));
}

// All or nothing: rolled back unless committed. SQLite may already have rolled back after a
// full disk; then there is nothing left to undo.
class Transaction {
  public:
    explicit Transaction(sqlite3* db) : db_(db) {}
    ~Transaction() {
        if (open_ && !sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    StoreResult<void> begin() {
        auto r = exec(db_, "BEGIN IMMEDIATE");
        open_ = r.has_value();
        return r;
    }
    StoreResult<void> commit() {
        auto r = exec(db_, "COMMIT");
        if (r)
            open_ = false;
        return r;
    }

  private:
    sqlite3* db_;
    bool open_ = false;
};

// How a server is reached, by name in the record: TLS from the first byte, STARTTLS, or plain
// (loopback test servers only).
using Security = mail::ServerEndpoint::Security;
constexpr std::pair<Security, const char*> kSecurityNames[] = {
    {Security::ImplicitTls, "implicit_tls"}, {Security::StartTls, "starttls"}, {Security::None, "none"}};

nlohmann::json endpoint_json(const mail::ServerEndpoint& e) {
    const char* security = "none";
    for (const auto& [value, name] : kSecurityNames)
        if (value == e.security)
            security = name;
    return {{"host", e.host},
            {"port", e.port},
            {"security", security},
            {"allow_untrusted_loopback", e.allow_untrusted_loopback}};
}

// A record that does not say how, or says it in a way this build does not know, reads as
// plain: the mail engines refuse that for every server but a loopback one, so nothing goes
// out unencrypted on a guess. Records of earlier builds hold the number of the mode.
Security security_from(const nlohmann::json& j) {
    const auto it = j.find("security");
    if (it == j.end())
        return Security::None;
    if (it->is_string()) {
        for (const auto& [value, name] : kSecurityNames)
            if (*it == name)
                return value;
        return Security::None;
    }
    if (it->is_number_integer()) {
        const auto n = it->get<long long>();
        if (n == 0)
            return Security::ImplicitTls;
        if (n == 1)
            return Security::StartTls;
    }
    return Security::None;
}

mail::ServerEndpoint endpoint_from(const nlohmann::json& j) {
    mail::ServerEndpoint e;
    e.host = j.value("host", "");
    e.port = j.value("port", 0);
    e.security = security_from(j);
    e.allow_untrusted_loopback = j.value("allow_untrusted_loopback", false);
    return e;
}

// Our tables with every column we read; the schema check and the carrying over of a damaged
// database's rows both go by this list.
struct Table {
    const char* name;
    const char* columns;
    int count;
};
constexpr Table kTables[] = {
    {"accounts", "session_id, provider, email, username, servers, secret, created, updated", 8},
    {"sessions", "token_hash, session_id, created, expires", 4},
    {"cookies", "cookie_hash, created, expires", 3},
    {"meta", "key, value", 2},
    {"id_tokens", "session_id, sealed, updated", 3},
};

constexpr const char* kSchema = R"(
    PRAGMA journal_mode=WAL;
    CREATE TABLE IF NOT EXISTS accounts(session_id TEXT PRIMARY KEY, provider TEXT NOT NULL, email TEXT NOT NULL,
        username TEXT NOT NULL, servers TEXT NOT NULL, secret BLOB NOT NULL, created INTEGER, updated INTEGER,
        UNIQUE(provider, email));
    CREATE TABLE IF NOT EXISTS sessions(token_hash TEXT PRIMARY KEY, session_id TEXT NOT NULL, created INTEGER, expires INTEGER);
    CREATE TABLE IF NOT EXISTS cookies(cookie_hash TEXT PRIMARY KEY, created INTEGER, expires INTEGER);
    CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);
    CREATE TABLE IF NOT EXISTS id_tokens(session_id TEXT PRIMARY KEY, sealed BLOB NOT NULL, updated INTEGER);
)";

std::string utc_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

void sync_folder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Renames without ever replacing: false with EEXIST when `to` is taken.
bool rename_new(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

// A free name beside `file`: "<name>.<tag>-<UTC time>", then "-2", "-3", ... when taken.
fs::path aside_name(const fs::path& file, const std::string& tag, int attempt) {
    fs::path out = file;
    out += "." + tag + "-" + utc_stamp();
    if (attempt > 0)
        out += "-" + std::to_string(attempt + 1);
    return out;
}

// Moves an unreadable file out of the way under a new name; an earlier copy is never replaced.
std::expected<fs::path, std::string> keep_aside(const fs::path& file, const std::string& tag) {
    for (int i = 0; i < 100; ++i) {
        fs::path to = aside_name(file, tag, i);
        if (rename_new(file, to)) {
            sync_folder(file.parent_path());
            return to;
        }
        if (errno != EEXIST)
            return std::unexpected(os_error(errno));
    }
    return std::unexpected("every name beside it is taken");
}

std::expected<void, std::string> write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::unexpected(n < 0 ? os_error(errno) : "short write");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::string key_write_error(int err) {
    if (no_space(err))
        return kDiskFull;
    return "Could not create the key file in the data folder: " + os_error(err) +
           ". Check that the folder is writable.";
}

// Reads up to `cap` bytes; the count tells a short file from a whole key.
std::expected<std::size_t, int> read_key_file(const fs::path& file, unsigned char* buf,
                                              std::size_t cap) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno);
    std::size_t total = 0;
    while (total < cap) {
        ssize_t n = ::read(fd, buf + total, cap - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
}

// A new key reaches its name whole or not at all: written to a private temporary file, synced,
// renamed (never over an existing file) and the folder synced.
std::expected<void, std::string> create_key(const fs::path& file, unsigned char* key) {
    randombytes_buf(key, 32);
    std::string tmp = file.string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data()); // 0600
    if (fd < 0)
        return std::unexpected(key_write_error(errno));
    ::fchmod(fd, 0600);
    auto wrote = write_all(fd, key, 32);
    int err = wrote ? (::fsync(fd) == 0 ? 0 : errno) : errno;
    ::close(fd);
    if (!wrote || err != 0) {
        ::unlink(tmp.c_str());
        return std::unexpected(key_write_error(err ? err : EIO));
    }
    if (!rename_new(tmp, file)) {
        err = errno;
        ::unlink(tmp.c_str());
        if (err != EEXIST)
            return std::unexpected(key_write_error(err));
        // Another back end on this folder made one a moment ago: use that one.
        unsigned char other[33];
        auto n = read_key_file(file, other, sizeof other);
        if (!n || *n != 32) {
            sodium_memzero(other, sizeof other);
            return std::unexpected("The key file in the data folder changed while it was being "
                                   "made. Start Corvella again.");
        }
        std::memcpy(key, other, 32);
        sodium_memzero(other, sizeof other);
        return {};
    }
    sync_folder(file.parent_path());
    return {};
}

// What the key file holds. A file that reads but is not a key is kept aside (its path answered);
// one that cannot be read at all stops the start, so a passing fault never costs the saved
// sessions.
struct FileKey {
    std::optional<corvella::SecretKey> key;
    std::optional<fs::path> aside;
};

std::expected<FileKey, std::string> read_key(const fs::path& file) {
    unsigned char buf[33];
    auto n = read_key_file(file, buf, sizeof buf);
    FileKey out;
    // Longer files were always read by their first 32 bytes; they stay readable.
    if (n && *n >= 32) {
        out.key.emplace();
        std::memcpy(out.key->data(), buf, 32);
        sodium_memzero(buf, sizeof buf);
        return out;
    }
    sodium_memzero(buf, sizeof buf);
    if (!n && n.error() != ENOENT)
        return std::unexpected("The key file in the data folder could not be read: " +
                               os_error(n.error()) + ". Check its owner and permissions.");
    if (n) {
        auto kept = keep_aside(file, "damaged");
        if (!kept)
            return std::unexpected(
                "The key file in the data folder is damaged and could not be moved aside: " +
                kept.error());
        out.aside = *kept;
    }
    return out;
}

// Kept where the keyring keeps it, and read back from there unchanged.
bool keep_verified(corvella::KeySource& keyring, const corvella::SecretKey& key) {
    auto kept = keyring.keep(key);
    if (!kept || !(*kept == key))
        return false;
    auto back = keyring.read_back();
    return back.kind == corvella::KeyLookup::Kind::Found && back.key == key;
}

enum class Health { Ok, Damaged, Failed };

Health health_of(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? Health::Damaged : Health::Failed;
}

// Reads the whole file (it is small) and each of our tables' columns, writing nothing.
std::pair<Health, int> check_database(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &s, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(s);
        return {health_of(rc), rc};
    }
    bool ok = true;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        if (!text || std::strcmp(text, "ok") != 0)
            ok = false;
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE)
        return {health_of(rc), rc};
    if (!ok)
        return {Health::Damaged, SQLITE_CORRUPT};
    // A sound file that is not ours, or an older shape of it, is no store to write into.
    for (const auto& t : kTables) {
        Stmt exists(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
        exists.text(1, t.name);
        if (!exists.row())
            continue;
        std::string sql = std::string("SELECT ") + t.columns + " FROM " + t.name + " LIMIT 0";
        Stmt shape(db, sql.c_str());
        if (shape.prepared != SQLITE_OK)
            return {Health::Damaged, shape.prepared};
    }
    return {Health::Ok, SQLITE_OK};
}

// Rows of a damaged database that still read, table by table, up to the first that does not.
struct Salvage {
    struct Rows {
        const Table* table;
        std::vector<std::vector<sqlite3_value*>> rows;
    };
    std::vector<Rows> tables;
    ~Salvage() {
        for (auto& t : tables)
            for (auto& r : t.rows)
                for (auto* v : r)
                    sqlite3_value_free(v);
    }
};

void salvage(sqlite3* db, Salvage& out);

// The rows of a database held in memory (what a damaged journal still gave), never written.
void salvage_image(std::string& image, Salvage& out) {
    sqlite3* mem = nullptr;
    if (sqlite3_open_v2(":memory:", &mem, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        !image.empty() &&
        sqlite3_deserialize(mem, "main", reinterpret_cast<unsigned char*>(image.data()),
                            sqlite3_int64(image.size()), sqlite3_int64(image.size()),
                            SQLITE_DESERIALIZE_READONLY) == SQLITE_OK)
        salvage(mem, out);
    sqlite3_close(mem);
}

void salvage(sqlite3* db, Salvage& out) {
    // Lets SQLite read a file shorter than its header says; query_only still forbids any write.
    sqlite3_exec(db, "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr);
    for (const auto& t : kTables) {
        Salvage::Rows rows{&t, {}};
        std::string sql = std::string("SELECT ") + t.columns + " FROM " + t.name;
        Stmt q(db, sql.c_str());
        while (q.row()) {
            std::vector<sqlite3_value*> row;
            for (int i = 0; i < t.count; ++i)
                row.push_back(sqlite3_value_dup(sqlite3_column_value(q.s, i)));
            rows.rows.push_back(std::move(row));
        }
        out.tables.push_back(std::move(rows));
    }
}

std::string open_error(sqlite3* db, int rc) {
    if ((rc & 0xff) == SQLITE_FULL || no_space(sqlite3_system_errno(db)))
        return kDiskFull;
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)
        return std::string("Could not open the database in the data folder: ") +
               sqlite3_errstr(rc) + ". Quit any other Corvella back end and try again.";
    return std::string("Could not open the database in the data folder: ") + sqlite3_errstr(rc) +
           ". Check that the folder is writable.";
}

void notice(std::vector<std::string>& notices, std::string line) {
    std::cerr << line << std::endl;
    notices.push_back(std::move(line));
}

} // namespace

std::string random_token(std::size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string out(sodium_base64_encoded_len(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                    '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                      raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool wipe_database_file(const std::filesystem::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec))
        return !ec;
    auto remove_all = [&] {
        bool gone = true;
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            fs::path f = file;
            f += suffix;
            fs::remove(f, ec);
            gone = gone && !ec;
        }
        return gone;
    };
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return remove_all();
    }
    sqlite3_busy_timeout(db, 5000);
    std::vector<std::string> tables;
    bool ok = exec(db, "PRAGMA secure_delete=ON").has_value();
    {
        Stmt q(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
        ok = ok && q.prepared == SQLITE_OK;
        while (ok && q.row())
            tables.push_back(q.col(0));
    }
    {
        Transaction tx(db);
        ok = ok && tx.begin().has_value();
        for (const auto& t : tables) {
            std::string quoted = "\"";
            for (char c : t)
                quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            ok = ok && exec(db, ("DELETE FROM " + quoted + "\"").c_str()).has_value();
        }
        ok = ok && tx.commit().has_value();
    }
    if (ok) {
        sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    const int health = ok ? SQLITE_OK : sqlite3_errcode(db) & 0xff;
    sqlite3_close(db);
    // Not a database (or a damaged one): nothing reads it, so it goes.
    if (health == SQLITE_NOTADB || health == SQLITE_CORRUPT)
        return remove_all();
    return ok;
}

std::shared_ptr<corvella::KeySource> keyring_for(const std::filesystem::path& data_dir) {
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
    if (folder.empty())
        folder = data_dir;
    return corvella::make_secret_service_key_source(
        {"com.corvella.desktop.sidecar-store-key",
         {{"purpose", "sidecar-store"}, {"folder", folder.string()}},
         "Corvella mail sessions key",
         "key of the saved mail sessions"},
        std::chrono::seconds(5));
}

std::expected<std::unique_ptr<Store>, std::string>
Store::open(const std::filesystem::path& data_dir, const StoreOptions& options) {
    if (sodium_init() < 0)
        return std::unexpected("The cryptography library could not start.");
    std::unique_ptr<Store> st(new Store());
    const fs::path key_file = data_dir / "secret.key";
    auto on_disk = read_key(key_file);
    if (!on_disk)
        return std::unexpected(on_disk.error());
    const auto ring =
        options.keyring ? options.keyring->find() : corvella::KeyLookup::no_service("none asked");
    if (auto db = st->open_database(data_dir); !db)
        return std::unexpected(db.error());
    if (auto key = st->choose_key(key_file, on_disk->key, ring, options.keyring.get()); !key)
        return std::unexpected(key.error());
    st->drop_unsealable(data_dir, on_disk->aside);
    st->checkpoint();
    return st;
}

void Store::checkpoint() {
    std::lock_guard lock(mu_);
    if (db_)
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// The key every row is sealed with from now on, and where it is kept:
// - the keyring's, when it has one (rows another key sealed are sealed again with it);
// - else the key file's, moved into the keyring when that answers "none here" and keeps it;
// - else a new key, in the keyring when it answers, else in the key file.
// A keyring that failed, or that is missing while the key was moved into it, may hold the key of
// rows no other key opens: then nothing is made, moved or dropped, and the start stops.
std::expected<void, std::string>
Store::choose_key(const fs::path& file, const std::optional<corvella::SecretKey>& on_disk,
                  const corvella::KeyLookup& ring, corvella::KeySource* keyring) {
    using Kind = corvella::KeyLookup::Kind;
    bool in_ring = ring.kind == Kind::Found;
    if (in_ring) {
        std::memcpy(key_, ring.key.data(), sizeof key_);
        if (on_disk && !(*on_disk == ring.key))
            older_keys_.push_back(*on_disk);
    } else if (on_disk) {
        std::memcpy(key_, on_disk->data(), sizeof key_);
    }
    const bool known = in_ring || on_disk;
    const bool moved_before = [&] {
        Stmt q(db_, "SELECT value FROM meta WHERE key='key_place'");
        return q.row() && q.col(0) == "keyring";
    }();
    if (ring.kind == Kind::Failed || (ring.kind == Kind::NoService && moved_before)) {
        Stmt q(db_, "SELECT secret FROM accounts");
        while (q.row())
            if (!known || !unseal(q.col(0)))
                return std::unexpected(
                    "The key of the saved mail sessions is kept in the keyring, which did not "
                    "answer (" +
                    ring.why +
                    "). Unlock the keyring, or start Corvella where it runs, and try "
                    "again.");
    }
    if (!known) {
        corvella::SecretKey made = corvella::SecretKey::generate();
        in_ring = ring.kind == Kind::NoSuchKey && keyring && keep_verified(*keyring, made);
        if (in_ring)
            std::memcpy(key_, made.data(), sizeof key_);
        else if (auto created = create_key(file, key_); !created)
            return std::unexpected(created.error());
    } else if (!in_ring && ring.kind == Kind::NoSuchKey && keyring) {
        corvella::SecretKey current;
        std::memcpy(current.data(), key_, sizeof key_);
        in_ring = keep_verified(*keyring, current);
    }

    // Rows an older key sealed are sealed again with this one, so that key is no longer needed.
    bool resealed = true;
    if (!older_keys_.empty()) {
        Transaction tx(db_);
        auto wrote = tx.begin();
        for (auto [select, update] :
             {std::pair{"SELECT session_id, secret FROM accounts",
                        "UPDATE accounts SET secret=?2 WHERE session_id=?1"},
              std::pair{"SELECT session_id, sealed FROM id_tokens",
                        "UPDATE id_tokens SET sealed=?2 WHERE session_id=?1"}}) {
            std::vector<std::pair<std::string, std::string>> rows;
            {
                Stmt q(db_, select);
                while (q.row())
                    rows.emplace_back(q.col(0), q.col(1));
            }
            for (auto& [sid, secret] : rows) {
                auto plain = unseal(secret);
                if (!wrote || !plain)
                    continue;
                wrote = Stmt(db_, update).text(1, sid).blob(2, seal(*plain)).run();
                sodium_memzero(plain->data(), plain->size());
            }
        }
        if (wrote)
            wrote = tx.commit();
        resealed = wrote.has_value();
        if (resealed)
            older_keys_.clear();
    }
    if (!in_ring)
        return {};
    // The file goes only once the database says where its key is, and nothing needs the file.
    if (resealed &&
        (moved_before ||
         Stmt(db_, "INSERT OR REPLACE INTO meta VALUES('key_place', 'keyring')").run()) &&
        on_disk && ::unlink(file.c_str()) == 0)
        sync_folder(file.parent_path());
    return {};
}

std::expected<void, std::string> Store::open_database(const std::filesystem::path& data_dir) {
    db_path_ = data_dir / "sidecar.sqlite3";
    auto open_file = [this]() -> std::expected<void, std::string> {
        int rc = sqlite3_open_v2(db_path_.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            std::string why = open_error(db_, rc);
            sqlite3_close(db_);
            db_ = nullptr;
            return std::unexpected(why);
        }
        sqlite3_extended_result_codes(db_, 1);
        // Another back end on this folder may hold a write for a moment.
        sqlite3_busy_timeout(db_, 5000);
        return {};
    };
    Salvage saved;
    std::optional<fs::path> aside;
    // The damaged file goes aside with its journals, and a fresh one takes its place.
    auto set_aside = [&]() -> std::expected<void, std::string> {
        auto kept = keep_aside(db_path_, "damaged");
        if (!kept)
            return std::unexpected(
                "The database in the data folder is damaged and could not be moved aside: " +
                kept.error());
        aside = *kept;
        // Its journals belong to the damaged file; a fresh database must not replay them.
        for (const char* suffix : {"-wal", "-journal"}) {
            fs::path from = db_path_, to = *aside;
            from += suffix;
            to += suffix;
            if (fs::exists(from))
                rename_new(from, to);
        }
        fs::path shm = db_path_;
        shm += "-shm";
        ::unlink(shm.c_str());
        return open_file();
    };

    // The journal before SQLite sees it: SQLite would read a damaged one up to the damage only,
    // drop the commits after it and soon write over them.
    auto journal = wal::inspect(db_path_);
    if (journal.state == wal::Reading::State::Damaged) {
        salvage_image(journal.image, saved);
        sodium_memzero(journal.image.data(), journal.image.size());
        if (!fs::exists(db_path_))
            std::ofstream(db_path_).flush(); // kept aside with its journal, as a pair
        if (auto r = set_aside(); !r)
            return r;
    } else {
        if (auto r = open_file(); !r)
            return r;
        // Looked at before anything is written: a damaged file is left exactly as it was found,
        // not even checkpointed into on close.
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_exec(db_, "PRAGMA query_only=ON", nullptr, nullptr, nullptr);
        auto [health, why] = check_database(db_);
        if (health == Health::Failed) {
            std::string text = open_error(db_, why);
            sqlite3_close(db_);
            db_ = nullptr;
            return std::unexpected(text);
        }
        if (health == Health::Damaged) {
            salvage(db_, saved);
            sqlite3_close(db_);
            db_ = nullptr;
            if (auto r = set_aside(); !r)
                return r;
        } else {
            sqlite3_exec(db_, "PRAGMA query_only=OFF", nullptr, nullptr, nullptr);
            sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
        }
    }
    ::chmod(db_path_.c_str(), 0600);
    // Turning a new file to WAL takes a lock SQLite does not wait for: back ends started together
    // on one new folder wait their turn here rather than give up.
    auto schema = exec(db_, kSchema);
    for (int tries = 0; !schema && tries < 50; ++tries) {
        const int code = sqlite3_errcode(db_) & 0xff;
        if (code != SQLITE_BUSY && code != SQLITE_LOCKED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        schema = exec(db_, kSchema);
    }
    if (auto& r = schema; !r) {
        if (r.error().kind == StoreError::Kind::DiskFull)
            return std::unexpected(r.error().message);
        return std::unexpected(
            std::string("The database in the data folder could not be prepared: ") +
            sqlite3_errmsg(db_) + ". Check that the folder is writable.");
    }
    exec(db_, "PRAGMA secure_delete=ON");
    if (journal.state == wal::Reading::State::Missing) {
        fs::path wal = db_path_;
        wal += "-wal";
        notice(notices_, "WARNING:  The journal of the saved mail sessions, " + wal.string() +
                             ", was missing; what was saved since the back end last started is "
                             "lost. Sign in again to any inbox that is missing.");
    }
    if (!aside)
        return {};

    long long recovered = 0;
    {
        Transaction tx(db_);
        bool ok = tx.begin().has_value();
        for (const auto& t : saved.tables) {
            if (!ok)
                break;
            std::string sql = std::string("INSERT OR IGNORE INTO ") + t.table->name + "(" +
                              t.table->columns + ") VALUES(";
            for (int i = 1; i <= t.table->count; ++i)
                sql += (i > 1 ? ",?" : "?") + std::to_string(i);
            sql += ")";
            for (const auto& row : t.rows) {
                Stmt ins(db_, sql.c_str());
                for (int i = 0; i < t.table->count; ++i)
                    sqlite3_bind_value(ins.s, i + 1, row[static_cast<std::size_t>(i)]);
                // A row the damage made unfit (a missing key column) is left out, not the rest.
                if (ins.run() && std::strcmp(t.table->name, "accounts") == 0)
                    recovered += sqlite3_changes(db_);
            }
        }
        if (!ok || !tx.commit())
            recovered = 0;
    }
    if (recovered == 0)
        notice(notices_,
               "WARNING:  The saved mail sessions could not be read; they were kept aside as " +
                   aside->string() + ". Sign in again.");
    else
        notice(notices_,
               "WARNING:  The saved mail sessions were damaged; they were kept aside as " +
                   aside->string() + ", and " + std::to_string(recovered) +
                   " of the inboxes in them could be read back. Sign in again to any inbox that is "
                   "missing.");
    return {};
}

// Accounts whose secret does not open with this key (a lost or replaced key, a damaged row)
// cannot sign in; they are copied aside with the rest of the database and then removed, so
// the other accounts keep working and a restored key could still open the copy.
void Store::drop_unsealable(const std::filesystem::path&,
                            const std::optional<std::filesystem::path>& kept_key) {
    std::vector<std::string> lost;
    {
        Stmt q(db_, "SELECT session_id, secret FROM accounts");
        while (q.row())
            if (!unseal(q.col(1)))
                lost.push_back(q.col(0));
    }
    const std::string key_part =
        kept_key ? "The key of the saved mail sessions could not be read; it was kept aside as " +
                       kept_key->string()
                 : "";
    if (lost.empty()) {
        if (kept_key)
            notice(notices_, "WARNING:  " + key_part + ". Sign in again.");
        return;
    }
    std::optional<fs::path> copy;
    std::string copy_failure;
    for (int i = 0; i < 100 && !copy && copy_failure.empty(); ++i) {
        fs::path to = aside_name(db_path_, "old-key", i);
        if (fs::exists(to))
            continue;
        Stmt v(db_, "VACUUM INTO ?1");
        v.text(1, to.string());
        if (auto r = v.run(); r) {
            ::chmod(to.c_str(), 0600);
            copy = to;
        } else {
            copy_failure = r.error().message;
        }
    }
    StoreResult<void> dropped;
    {
        Transaction tx(db_);
        dropped = tx.begin();
        for (const auto& sid : lost) {
            if (!dropped)
                break;
            dropped = Stmt(db_, "DELETE FROM sessions WHERE session_id=?1").text(1, sid).run();
            if (dropped)
                dropped = Stmt(db_, "DELETE FROM id_tokens WHERE session_id=?1").text(1, sid).run();
            if (dropped)
                dropped = Stmt(db_, "DELETE FROM accounts WHERE session_id=?1").text(1, sid).run();
            if (dropped)
                dropped = Stmt(db_, "DELETE FROM meta WHERE key='active' AND value=?1")
                              .text(1, sid)
                              .run();
        }
        if (dropped)
            dropped = tx.commit();
    }
    const bool one = lost.size() == 1;
    const std::string sessions =
        std::to_string(lost.size()) + (one ? " mail session" : " mail sessions");
    std::string line = "WARNING:  ";
    if (kept_key)
        line += key_part + ", and the " + sessions + " it sealed " +
                (copy ? "as " + copy->string() : "could not be copied (" + copy_failure + ")") +
                ".";
    else
        line +=
            std::to_string(lost.size()) + (one ? " saved mail session" : " saved mail sessions") +
            " could not be unlocked with this device's key; " +
            (copy ? std::string(one ? "it was" : "they were") + " kept aside as " + copy->string()
                  : "no copy could be made (" + copy_failure + ")") +
            ".";
    if (!dropped)
        line += " They could not be removed yet: " + dropped.error().message;
    notice(notices_, line + " Sign in again.");
}

Store::~Store() {
    sodium_memzero(key_, sizeof key_);
    if (db_)
        sqlite3_close(db_);
}

std::string Store::seal(const std::string& plain) {
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* n = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(n, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(n + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), n,
                          key_);
    return out;
}

std::optional<std::string> Store::unseal(const std::string& sealed) {
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return std::nullopt;
    std::string out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    auto* n = reinterpret_cast<const unsigned char*>(sealed.data());
    auto opens = [&](const unsigned char* key) {
        return crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()),
                                          n + crypto_secretbox_NONCEBYTES,
                                          sealed.size() - crypto_secretbox_NONCEBYTES, n, key) == 0;
    };
    if (opens(key_))
        return out;
    for (const auto& older : older_keys_)
        if (opens(older.data()))
            return out;
    return std::nullopt;
}

StoreResult<std::string> Store::upsert_account(const mail::AccountConfig& c) {
    std::lock_guard lock(mu_);
    Transaction tx(db_);
    if (auto r = tx.begin(); !r)
        return std::unexpected(r.error());
    std::string sid;
    {
        Stmt q(db_, "SELECT session_id FROM accounts WHERE provider=?1 AND email=?2");
        q.text(1, c.provider).text(2, c.email);
        if (q.row())
            sid = q.col(0);
    }
    nlohmann::json servers = {{"imap", endpoint_json(c.imap)}, {"smtp", endpoint_json(c.smtp)}};
    // The sealed secret of such an account is its refresh token; rows without the key are
    // password accounts, as every row written before it was.
    if (c.auth == mail::AccountConfig::Auth::XOAuth2)
        servers["auth"] = "xoauth2";
    // Kept beside the servers: a row written before names were asked for simply has none.
    if (!c.name.empty())
        servers["name"] = c.name;
    long long t = now_s();
    StoreResult<void> wrote;
    if (sid.empty()) {
        sid = random_token(16);
        Stmt q(db_, "INSERT INTO accounts VALUES(?1,?2,?3,?4,?5,?6,?7,?7)");
        q.text(1, sid)
            .text(2, c.provider)
            .text(3, c.email)
            .text(4, c.username)
            .text(5, servers.dump())
            .blob(6, seal(c.password))
            .num(7, t);
        wrote = q.run();
    } else {
        Stmt q(db_, "UPDATE accounts SET username=?2, servers=?3, secret=?4, updated=?5 WHERE "
                    "session_id=?1");
        q.text(1, sid)
            .text(2, c.username)
            .text(3, servers.dump())
            .blob(4, seal(c.password))
            .num(5, t);
        wrote = q.run();
    }
    if (!wrote)
        return std::unexpected(wrote.error());
    if (auto r = tx.commit(); !r)
        return std::unexpected(r.error());
    return sid;
}

StoredAccount Store::row_to_account(void* p) {
    auto& q = *static_cast<Stmt*>(p);
    StoredAccount a;
    a.session_id = q.col(0);
    a.config.provider = q.col(1);
    a.config.email = q.col(2);
    a.config.username = q.col(3);
    auto servers = nlohmann::json::parse(q.col(4), nullptr, false);
    if (servers.is_object()) {
        a.config.imap = endpoint_from(servers.value("imap", nlohmann::json::object()));
        a.config.smtp = endpoint_from(servers.value("smtp", nlohmann::json::object()));
        if (servers.value("auth", nlohmann::json()) == "xoauth2")
            a.config.auth = mail::AccountConfig::Auth::XOAuth2;
        if (auto name = servers.value("name", nlohmann::json()); name.is_string())
            a.config.name = name.get<std::string>();
    }
    a.config.password = unseal(q.col(5)).value_or("");
    a.created = q.coln(6);
    a.updated = q.coln(7);
    return a;
}

std::optional<StoredAccount> Store::account(const std::string& session_id) {
    std::lock_guard lock(mu_);
    Stmt q(db_, "SELECT session_id, provider, email, username, servers, secret, created, updated "
                "FROM accounts WHERE session_id=?1");
    q.text(1, session_id);
    if (!q.row())
        return std::nullopt;
    return row_to_account(&q);
}

std::vector<StoredAccount> Store::accounts() {
    std::lock_guard lock(mu_);
    std::vector<StoredAccount> out;
    Stmt q(db_, "SELECT session_id, provider, email, username, servers, secret, created, updated "
                "FROM accounts ORDER BY created, rowid");
    while (q.row())
        out.push_back(row_to_account(&q));
    return out;
}

StoreResult<bool> Store::remove_account(const std::string& session_id) {
    std::lock_guard lock(mu_);
    Transaction tx(db_);
    if (auto r = tx.begin(); !r)
        return std::unexpected(r.error());
    if (auto r = Stmt(db_, "DELETE FROM sessions WHERE session_id=?1").text(1, session_id).run();
        !r)
        return std::unexpected(r.error());
    if (auto r = Stmt(db_, "DELETE FROM id_tokens WHERE session_id=?1").text(1, session_id).run();
        !r)
        return std::unexpected(r.error());
    if (auto r = Stmt(db_, "DELETE FROM accounts WHERE session_id=?1").text(1, session_id).run();
        !r)
        return std::unexpected(r.error());
    bool removed = sqlite3_changes(db_) > 0;
    if (auto r =
            Stmt(db_, "DELETE FROM meta WHERE key='active' AND value=?1").text(1, session_id).run();
        !r)
        return std::unexpected(r.error());
    if (auto r = tx.commit(); !r)
        return std::unexpected(r.error());
    return removed;
}

StoreResult<void> Store::replace_secret(const std::string& session_id, const std::string& secret) {
    std::lock_guard lock(mu_);
    return Stmt(db_, "UPDATE accounts SET secret=?2, updated=?3 WHERE session_id=?1")
        .text(1, session_id)
        .blob(2, seal(secret))
        .num(3, now_s())
        .run();
}

StoreResult<void> Store::set_id_token(const std::string& session_id, const std::string& id_token) {
    std::lock_guard lock(mu_);
    if (id_token.empty())
        return Stmt(db_, "DELETE FROM id_tokens WHERE session_id=?1").text(1, session_id).run();
    // Only for an account that is still there: a sign-out meanwhile leaves nothing behind.
    return Stmt(db_, "INSERT OR REPLACE INTO id_tokens SELECT session_id, ?2, ?3 FROM accounts "
                     "WHERE session_id=?1")
        .text(1, session_id)
        .blob(2, seal(id_token))
        .num(3, now_s())
        .run();
}

std::optional<std::string> Store::id_token(const std::string& session_id) {
    std::lock_guard lock(mu_);
    Stmt q(db_, "SELECT sealed FROM id_tokens WHERE session_id=?1");
    q.text(1, session_id);
    if (!q.row())
        return std::nullopt;
    auto plain = unseal(q.col(0));
    if (!plain || plain->empty())
        return std::nullopt;
    return plain;
}

StoreResult<std::string> Store::issue_token(const std::string& session_id) {
    std::string token = random_token(32);
    std::lock_guard lock(mu_);
    long long t = now_s();
    Transaction tx(db_);
    if (auto r = tx.begin(); !r)
        return std::unexpected(r.error());
    if (auto r = Stmt(db_, "DELETE FROM sessions WHERE expires < ?1").num(1, t).run(); !r)
        return std::unexpected(r.error());
    // One live token per account on this device: a new one ends the earlier.
    if (auto r = Stmt(db_, "DELETE FROM sessions WHERE session_id=?1").text(1, session_id).run(); !r)
        return std::unexpected(r.error());
    // `expires` is the idle deadline; `created` bounds the token's whole life.
    if (auto r = Stmt(db_, "INSERT INTO sessions VALUES(?1,?2,?3,?4)")
                     .text(1, hash_hex(token))
                     .text(2, session_id)
                     .num(3, t)
                     .num(4, t + std::min(token_idle_, kTokenLifetime))
                     .run();
        !r)
        return std::unexpected(r.error());
    if (auto r = tx.commit(); !r)
        return std::unexpected(r.error());
    return token;
}

StoreResult<void> Store::end_token(const std::string& token) {
    if (token.empty())
        return {};
    std::lock_guard lock(mu_);
    return Stmt(db_, "DELETE FROM sessions WHERE token_hash=?1").text(1, hash_hex(token)).run();
}

std::optional<std::string> Store::session_for_token(const std::string& token) {
    if (token.empty())
        return std::nullopt;
    std::lock_guard lock(mu_);
    const long long t = now_s();
    const std::string hash = hash_hex(token);
    Stmt q(db_, "SELECT s.session_id, s.created, s.expires FROM sessions s "
                "JOIN accounts a ON a.session_id=s.session_id "
                "WHERE s.token_hash=?1 AND s.expires >= ?2 AND s.created + ?3 >= ?2");
    q.text(1, hash).num(2, t).num(3, kTokenLifetime);
    if (!q.row())
        return std::nullopt;
    std::string sid = q.col(0);
    const long long created = std::stoll(q.col(1)), expires = std::stoll(q.col(2));
    const long long next = std::min(t + token_idle_, created + kTokenLifetime);
    // A use keeps the token alive; a failed write only means it ends a little sooner.
    if (next - expires > kIdleSlack)
        (void)Stmt(db_, "UPDATE sessions SET expires=?2 WHERE token_hash=?1")
            .text(1, hash)
            .num(2, next)
            .run();
    return sid;
}

StoreResult<std::string> Store::issue_cookie() {
    std::string cookie = random_token(32);
    std::lock_guard lock(mu_);
    long long t = now_s();
    if (auto r = Stmt(db_, "INSERT INTO cookies VALUES(?1,?2,?3)")
                     .text(1, hash_hex(cookie))
                     .num(2, t)
                     .num(3, t + kCookieLifetime)
                     .run();
        !r)
        return std::unexpected(r.error());
    return cookie;
}

bool Store::cookie_valid(const std::string& cookie) {
    if (cookie.empty())
        return false;
    std::lock_guard lock(mu_);
    Stmt q(db_, "SELECT 1 FROM cookies WHERE cookie_hash=?1 AND expires >= ?2");
    q.text(1, hash_hex(cookie)).num(2, now_s());
    return q.row();
}

std::optional<std::string> Store::active_session() {
    std::lock_guard lock(mu_);
    Stmt q(
        db_,
        "SELECT m.value FROM meta m JOIN accounts a ON a.session_id=m.value WHERE m.key='active'");
    if (!q.row())
        return std::nullopt;
    return q.col(0);
}

StoreResult<void> Store::set_active_session(const std::optional<std::string>& session_id) {
    std::lock_guard lock(mu_);
    {
        // Unchanged needs no write, so opening the active inbox still works on a full disk.
        Stmt q(db_, "SELECT value FROM meta WHERE key='active'");
        const bool found = q.row();
        if (found ? session_id && q.col(0) == *session_id : !session_id)
            return {};
    }
    if (session_id)
        return Stmt(db_, "INSERT OR REPLACE INTO meta VALUES('active', ?1)")
            .text(1, *session_id)
            .run();
    return Stmt(db_, "DELETE FROM meta WHERE key='active'").run();
}

StoreResult<void> Store::purge() {
    std::lock_guard lock(mu_);
    {
        Transaction tx(db_);
        if (auto r = tx.begin(); !r)
            return r;
        for (const char* sql : {"DELETE FROM sessions", "DELETE FROM cookies", "DELETE FROM id_tokens",
                                "DELETE FROM accounts", "DELETE FROM meta"})
            if (auto r = exec(db_, sql); !r)
                return r;
        if (auto r = tx.commit(); !r)
            return r;
    }
    // The rows are gone and their pages zeroed (secure_delete); shrinking the file and the
    // journal needs room on the disk and may wait for a fuller one.
    sqlite3_exec(db_, "VACUUM; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    return {};
}

} // namespace sidecar::store
