#include "sidecar/store/store.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace sidecar::store {
namespace {

constexpr long long kTokenLifetime = 30LL * 24 * 3600;
constexpr long long kCookieLifetime = 365LL * 24 * 3600;

long long now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string hash_hex(const std::string& value) {
    unsigned char out[32];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(value.data()), value.size(), nullptr, 0);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, out, sizeof out);
    return hex;
}

struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Stmt() { sqlite3_finalize(s); }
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
    bool row() { return sqlite3_step(s) == SQLITE_ROW; }
    bool run() { return sqlite3_step(s) == SQLITE_DONE; }
    std::string col(int i) {
        auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
    }
    long long coln(int i) { return sqlite3_column_int64(s, i); }
};

nlohmann::json endpoint_json(const mail::ServerEndpoint& e) {
    return {{"host", e.host}, {"port", e.port}, {"security", static_cast<int>(e.security)},
            {"allow_untrusted_loopback", e.allow_untrusted_loopback}};
}

mail::ServerEndpoint endpoint_from(const nlohmann::json& j) {
    mail::ServerEndpoint e;
    e.host = j.value("host", "");
    e.port = j.value("port", 0);
    e.security = static_cast<mail::ServerEndpoint::Security>(j.value("security", 0));
    e.allow_untrusted_loopback = j.value("allow_untrusted_loopback", false);
    return e;
}

// The key file is created 0600 once; a file of the wrong size is refused rather than replaced,
// since replacing it would make every stored secret unreadable.
std::expected<void, std::string> load_key(const std::filesystem::path& file, unsigned char* key) {
    if (!std::filesystem::exists(file)) {
        randombytes_buf(key, 32);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ::write(fd, key, 32) != 32) {
            if (fd >= 0) ::close(fd);
            return std::unexpected("Could not create the key file in the data folder. Check that the folder is writable.");
        }
        ::close(fd);
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(key), 32);
    if (in.gcount() != 32)
        return std::unexpected("The key file in the data folder is damaged. Remove the data folder to start afresh.");
    return {};
}

} // namespace

std::string random_token(std::size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string out(sodium_base64_encoded_len(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::expected<std::unique_ptr<Store>, std::string> Store::open(const std::filesystem::path& data_dir) {
    if (sodium_init() < 0) return std::unexpected("The cryptography library could not start.");
    std::unique_ptr<Store> st(new Store());
    if (auto k = load_key(data_dir / "secret.key", st->key_); !k) return std::unexpected(k.error());
    st->db_path_ = data_dir / "sidecar.sqlite3";
    if (sqlite3_open_v2(st->db_path_.c_str(), &st->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        return std::unexpected("Could not open the database in the data folder. Check that the folder is writable.");
    ::chmod(st->db_path_.c_str(), 0600);
    const char* schema = R"(
        PRAGMA journal_mode=WAL;
        PRAGMA secure_delete=ON;
        CREATE TABLE IF NOT EXISTS accounts(session_id TEXT PRIMARY KEY, provider TEXT NOT NULL, email TEXT NOT NULL,
            username TEXT NOT NULL, servers TEXT NOT NULL, secret BLOB NOT NULL, created INTEGER, updated INTEGER,
            UNIQUE(provider, email));
        CREATE TABLE IF NOT EXISTS sessions(token_hash TEXT PRIMARY KEY, session_id TEXT NOT NULL, created INTEGER, expires INTEGER);
        CREATE TABLE IF NOT EXISTS cookies(cookie_hash TEXT PRIMARY KEY, created INTEGER, expires INTEGER);
        CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);
    )";
    if (sqlite3_exec(st->db_, schema, nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected("The database in the data folder could not be prepared. Remove the data folder to start afresh.");
    return st;
}

Store::~Store() {
    sodium_memzero(key_, sizeof key_);
    if (db_) sqlite3_close(db_);
}

std::string Store::seal(const std::string& plain) {
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* n = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(n, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(n + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), n, key_);
    return out;
}

std::optional<std::string> Store::unseal(const std::string& sealed) {
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    std::string out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    auto* n = reinterpret_cast<const unsigned char*>(sealed.data());
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), n + crypto_secretbox_NONCEBYTES,
                                   sealed.size() - crypto_secretbox_NONCEBYTES, n, key_) != 0)
        return std::nullopt;
    return out;
}

std::string Store::upsert_account(const mail::AccountConfig& c) {
    std::lock_guard lock(mu_);
    std::string sid;
    {
        Stmt q(db_, "SELECT session_id FROM accounts WHERE provider=?1 AND email=?2");
        q.text(1, c.provider).text(2, c.email);
        if (q.row()) sid = q.col(0);
    }
    nlohmann::json servers = {{"imap", endpoint_json(c.imap)}, {"smtp", endpoint_json(c.smtp)}};
    long long t = now_s();
    if (sid.empty()) {
        sid = random_token(16);
        Stmt q(db_, "INSERT INTO accounts VALUES(?1,?2,?3,?4,?5,?6,?7,?7)");
        q.text(1, sid).text(2, c.provider).text(3, c.email).text(4, c.username).text(5, servers.dump()).blob(6, seal(c.password)).num(7, t);
        q.run();
    } else {
        Stmt q(db_, "UPDATE accounts SET username=?2, servers=?3, secret=?4, updated=?5 WHERE session_id=?1");
        q.text(1, sid).text(2, c.username).text(3, servers.dump()).blob(4, seal(c.password)).num(5, t);
        q.run();
    }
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
    }
    a.config.password = unseal(q.col(5)).value_or("");
    a.created = q.coln(6);
    a.updated = q.coln(7);
    return a;
}

std::optional<StoredAccount> Store::account(const std::string& session_id) {
    std::lock_guard lock(mu_);
    Stmt q(db_, "SELECT * FROM accounts WHERE session_id=?1");
    q.text(1, session_id);
    if (!q.row()) return std::nullopt;
    return row_to_account(&q);
}

std::vector<StoredAccount> Store::accounts() {
    std::lock_guard lock(mu_);
    std::vector<StoredAccount> out;
    Stmt q(db_, "SELECT * FROM accounts ORDER BY created, rowid");
    while (q.row()) out.push_back(row_to_account(&q));
    return out;
}

bool Store::remove_account(const std::string& session_id) {
    std::lock_guard lock(mu_);
    Stmt(db_, "DELETE FROM sessions WHERE session_id=?1").text(1, session_id).run();
    Stmt q(db_, "DELETE FROM accounts WHERE session_id=?1");
    q.text(1, session_id).run();
    bool removed = sqlite3_changes(db_) > 0;
    Stmt(db_, "DELETE FROM meta WHERE key='active' AND value=?1").text(1, session_id).run();
    return removed;
}

std::string Store::issue_token(const std::string& session_id) {
    std::string token = random_token(32);
    std::lock_guard lock(mu_);
    long long t = now_s();
    Stmt(db_, "DELETE FROM sessions WHERE expires < ?1").num(1, t).run();
    Stmt(db_, "INSERT INTO sessions VALUES(?1,?2,?3,?4)").text(1, hash_hex(token)).text(2, session_id).num(3, t).num(4, t + kTokenLifetime).run();
    return token;
}

std::optional<std::string> Store::session_for_token(const std::string& token) {
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(mu_);
    Stmt q(db_, "SELECT s.session_id FROM sessions s JOIN accounts a ON a.session_id=s.session_id "
                "WHERE s.token_hash=?1 AND s.expires >= ?2");
    q.text(1, hash_hex(token)).num(2, now_s());
    if (!q.row()) return std::nullopt;
    return q.col(0);
}

std::string Store::issue_cookie() {
    std::string cookie = random_token(32);
    std::lock_guard lock(mu_);
    long long t = now_s();
    Stmt(db_, "INSERT INTO cookies VALUES(?1,?2,?3)").text(1, hash_hex(cookie)).num(2, t).num(3, t + kCookieLifetime).run();
    return cookie;
}

bool Store::cookie_valid(const std::string& cookie) {
    if (cookie.empty()) return false;
    std::lock_guard lock(mu_);
    Stmt q(db_, "SELECT 1 FROM cookies WHERE cookie_hash=?1 AND expires >= ?2");
    q.text(1, hash_hex(cookie)).num(2, now_s());
    return q.row();
}

std::optional<std::string> Store::active_session() {
    std::lock_guard lock(mu_);
    Stmt q(db_, "SELECT m.value FROM meta m JOIN accounts a ON a.session_id=m.value WHERE m.key='active'");
    if (!q.row()) return std::nullopt;
    return q.col(0);
}

void Store::set_active_session(const std::optional<std::string>& session_id) {
    std::lock_guard lock(mu_);
    if (session_id)
        Stmt(db_, "INSERT OR REPLACE INTO meta VALUES('active', ?1)").text(1, *session_id).run();
    else
        Stmt(db_, "DELETE FROM meta WHERE key='active'").run();
}

void Store::purge() {
    std::lock_guard lock(mu_);
    sqlite3_exec(db_, "DELETE FROM sessions; DELETE FROM cookies; DELETE FROM accounts; DELETE FROM meta; VACUUM;",
                 nullptr, nullptr, nullptr);
}

} // namespace sidecar::store
