// Correspondents: the people each signed-in account writes to, for the composer's suggestions.
// They live in the back end's database in a table of their own, reached through a connection
// and a lock of their own. The sent-mail walk runs on a mail connection of its own in the
// background, so its answer comes at once and a slow Sent folder holds up no other call.
#include "sidecar/routes/app_internal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sidecar::routes {

using httplib::Request;
using httplib::Response;
using http::reply_error;
using http::reply_json;
using json = nlohmann::json;

namespace {

constexpr int kMaxLimit = 50000;
constexpr std::size_t kMaxIngest = 5000;
constexpr std::size_t kMaxEmail = 320;
constexpr std::size_t kMaxName = 256;
constexpr int kSentPage = 100;

struct Correspondent {
    std::string email, display_name;
    std::int64_t used = 0; // how recently: the row with the smallest goes first past the cap
};

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The code points of UTF-8 text with the bytes that spell each; a byte that starts no valid
// sequence comes as U+FFFD spelled by nothing.
template <class F> void each_code_point(std::string_view s, F&& f) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80                 ? 1
                          : b >= 0xC2 && b <= 0xDF ? 2
                          : b >= 0xE0 && b <= 0xEF ? 3
                          : b >= 0xF0 && b <= 0xF4 ? 4
                                                   : 0;
        char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!ok) {
            f(char32_t{0xFFFD}, std::string_view());
            ++i;
            continue;
        }
        f(cp, s.substr(i, len));
        i += len;
    }
}

// Breaks a name may hold where a blank was meant.
bool is_break(char32_t c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// What a name may hold but never shows as itself: C0 and C1 controls, and the marks that turn the
// direction of the text after them (embeddings, overrides, isolates, LRM, RLM, ALM), with which a
// name can pass for another or reorder the address shown beside it.
bool is_hidden(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

// The name's text alone: breaks become one blank, hidden characters go, blanks run together.
std::string shown_name(std::string_view name) {
    std::string out;
    bool blank = false;
    each_code_point(name, [&](char32_t c, std::string_view bytes) {
        if (c == ' ' || is_break(c)) {
            blank = true;
            return;
        }
        if (is_hidden(c) || bytes.empty())
            return;
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += bytes;
    });
    return out;
}

bool has_hidden(std::string_view text) {
    bool found = false;
    each_code_point(text, [&](char32_t c, std::string_view bytes) {
        found = found || is_hidden(c) || is_break(c) || bytes.empty();
    });
    return found;
}

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// local@domain.tld with no blank, no second at sign and no control character.
bool plausible_address(const std::string& email) {
    if (email.empty() || email.size() > kMaxEmail) return false;
    auto at = email.find('@');
    if (at == 0 || at == std::string::npos || email.find('@', at + 1) != std::string::npos) return false;
    auto dot = email.find('.', at + 2);
    if (dot == std::string::npos || dot + 1 >= email.size()) return false;
    if (has_hidden(email))
        return false;
    return std::ranges::none_of(email, [](unsigned char c) { return c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == ','; });
}

// An address with a hidden character is refused, not cleaned: without it, it is another address.
std::optional<Correspondent> clean(std::string email, std::string name) {
    email = lower(trim(email));
    if (!plausible_address(email)) return std::nullopt;
    name = shown_name(name);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = trim(name.substr(1, name.size() - 2));
    if (name.size() > kMaxName || lower(name) == email)
        name.clear();
    return Correspondent{std::move(email), std::move(name)};
}

// "Ann Lee <ann@x.org>, bo@x.org, "Lee, Cy" <cy@x.org>" into its entries; commas inside quotes
// belong to the name, and so does one before a piece that holds no address.
std::vector<Correspondent> parse_header(const std::string& header) {
    std::vector<Correspondent> out;
    std::vector<std::string> pieces(1);
    bool quoted = false;
    for (char c : header) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) pieces.emplace_back();
        else pieces.back() += c;
    }
    // A piece with no address is the first half of a name with a comma whose quotes were
    // dropped on the way ("Lee, Cy <cy@x.org>").
    std::string carried;
    for (auto& raw : pieces) {
        if (raw.find('@') == std::string::npos) {
            carried += raw + ",";
            continue;
        }
        auto piece = trim(carried + raw);
        carried.clear();
        auto open = piece.rfind('<');
        std::optional<Correspondent> entry;
        if (open != std::string::npos && piece.back() == '>')
            entry = clean(piece.substr(open + 1, piece.size() - open - 2), piece.substr(0, open));
        else
            entry = clean(piece, "");
        if (entry) out.push_back(std::move(*entry));
    }
    return out;
}

std::string owner_of(const store::StoredAccount& acc) {
    return lower(acc.config.provider) + ":" + lower(trim(acc.config.email));
}

class Correspondents {
  public:
    // `cap`: rows kept per account; 0 for no cap.
    static std::shared_ptr<Correspondents> open(const std::filesystem::path& db_path,
                                                std::size_t cap = 0) {
        auto made = std::shared_ptr<Correspondents>(new Correspondents());
        made->cap_ = cap;
        if (sqlite3_open_v2(db_path.c_str(), &made->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK)
            return nullptr;
        sqlite3_busy_timeout(made->db_, 5000);
        const char* schema =
            "PRAGMA secure_delete=ON;"
            "CREATE TABLE IF NOT EXISTS correspondents(owner TEXT NOT NULL, email TEXT NOT NULL,"
            " display_name TEXT NOT NULL DEFAULT '', updated INTEGER, PRIMARY KEY(owner, email));"
            // `updated` was kept in seconds before it was kept in milliseconds.
            "UPDATE correspondents SET updated = updated * 1000 WHERE updated < 100000000000;";
        if (sqlite3_exec(made->db_, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return nullptr;
        // A cap lowered since the rows were written holds from now on.
        if (made->cap_ > 0) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(made->db_, "SELECT DISTINCT owner FROM correspondents", -1, &st,
                                   nullptr) != SQLITE_OK)
                return nullptr;
            std::vector<std::string> owners;
            while (sqlite3_step(st) == SQLITE_ROW)
                owners.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            sqlite3_finalize(st);
            for (const auto& owner : owners)
                if (!made->drop_past_cap(owner))
                    return nullptr;
        }
        return made;
    }
    ~Correspondents() { sqlite3_close_v2(db_); }
    Correspondents(const Correspondents&) = delete;
    Correspondents& operator=(const Correspondents&) = delete;

    // The longer display name wins, and the later use; past the cap the least recently used rows
    // go. An entry used at 0 counts as used now, after every row written before. Answers how
    // many entries were written.
    std::expected<int, std::string> upsert(const std::string& owner,
                                           std::vector<Correspondent> entries) {
        std::lock_guard lock(mu_);
        std::int64_t now = now_ms();
        if (sqlite3_stmt* last = nullptr;
            sqlite3_prepare_v2(db_, "SELECT max(updated) FROM correspondents", -1, &last,
                               nullptr) == SQLITE_OK) {
            if (sqlite3_step(last) == SQLITE_ROW)
                now = std::max<std::int64_t>(now, sqlite3_column_int64(last, 0) + 1);
            sqlite3_finalize(last);
        }
        for (auto& e : entries)
            if (e.used == 0)
                e.used = now;
        const char* sql =
            "INSERT INTO correspondents(owner, email, display_name, updated) VALUES(?, ?, ?, ?)"
            " ON CONFLICT(owner, email) DO UPDATE SET"
            " display_name = CASE WHEN length(excluded.display_name) > length(display_name)"
            " THEN excluded.display_name ELSE display_name END,"
            " updated = max(coalesce(updated, 0), excluded.updated)";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return std::unexpected(error());
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        int written = 0;
        for (const auto& e : entries) {
            sqlite3_bind_text(st, 1, owner.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, e.email.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, e.display_name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 4, e.used);
            if (sqlite3_step(st) != SQLITE_DONE) {
                auto why = error();
                sqlite3_finalize(st);
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                return std::unexpected(why);
            }
            sqlite3_reset(st);
            ++written;
        }
        sqlite3_finalize(st);
        if (!drop_past_cap(owner)) {
            auto why = error();
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return std::unexpected(why);
        }
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            auto why = error();
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return std::unexpected(why);
        }
        return written;
    }

    struct Listed {
        std::vector<Correspondent> entries; // the first `limit` by address
        int total = 0;                      // every row of the owner
    };
    Listed list(const std::string& owner, int limit) {
        std::lock_guard lock(mu_);
        Listed out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(
                db_,
                "SELECT email, display_name, count(*) OVER () FROM correspondents WHERE owner = ?"
                " ORDER BY email LIMIT ?",
                -1, &st, nullptr) != SQLITE_OK)
            return out;
        sqlite3_bind_text(st, 1, owner.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, limit);
        while (sqlite3_step(st) == SQLITE_ROW) {
            out.entries.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                   reinterpret_cast<const char*>(sqlite3_column_text(st, 1))});
            out.total = sqlite3_column_int(st, 2);
        }
        sqlite3_finalize(st);
        return out;
    }

    // Rows of accounts that are no longer signed in on this device go.
    void keep_only(const std::set<std::string>& owners) {
        std::lock_guard lock(mu_);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT DISTINCT owner FROM correspondents", -1, &st, nullptr) != SQLITE_OK) return;
        std::vector<std::string> gone;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string owner = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            if (!owners.contains(owner)) gone.push_back(std::move(owner));
        }
        sqlite3_finalize(st);
        for (const auto& owner : gone) {
            if (sqlite3_prepare_v2(db_, "DELETE FROM correspondents WHERE owner = ?", -1, &st, nullptr) != SQLITE_OK) return;
            sqlite3_bind_text(st, 1, owner.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_finalize(st);
        }
    }

    // Every row of `owner`, or every row when it is empty.
    bool remove(const std::string& owner) {
        std::lock_guard lock(mu_);
        sqlite3_stmt* st = nullptr;
        const char* sql = owner.empty() ? "DELETE FROM correspondents" : "DELETE FROM correspondents WHERE owner = ?";
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return false;
        if (!owner.empty()) sqlite3_bind_text(st, 1, owner.c_str(), -1, SQLITE_TRANSIENT);
        const bool done = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        return done;
    }

    // False when a walk of this owner's sent mail already runs: the caller joins it.
    bool begin_walk(const std::string& owner) {
        std::lock_guard lock(mu_);
        return walking_.insert(owner).second;
    }
    void end_walk(const std::string& owner) {
        std::lock_guard lock(mu_);
        walking_.erase(owner);
    }
    bool walking(const std::string& owner) {
        std::lock_guard lock(mu_);
        return walking_.contains(owner);
    }

  private:
    Correspondents() = default;
    std::string error() const { return std::string("The contacts could not be saved: ") + sqlite3_errmsg(db_); }

    // The owner's rows past the cap, least recently used first (the first written among equals).
    bool drop_past_cap(const std::string& owner) {
        if (cap_ == 0)
            return true;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_,
                               "DELETE FROM correspondents WHERE rowid IN (SELECT rowid FROM "
                               "correspondents WHERE owner = ?"
                               " ORDER BY coalesce(updated, 0) DESC, rowid DESC LIMIT -1 OFFSET ?)",
                               -1, &st, nullptr) != SQLITE_OK)
            return false;
        sqlite3_bind_text(st, 1, owner.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(cap_));
        const bool done = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        return done;
    }

    std::mutex mu_;
    sqlite3* db_ = nullptr;
    std::size_t cap_ = 0;
    std::set<std::string> walking_;
};

std::set<std::string> signed_in_owners(const AppContext& ctx) {
    std::set<std::string> owners;
    for (const auto& acc : ctx.store().accounts()) owners.insert(owner_of(acc));
    return owners;
}

int query_int(const Request& req, const char* name, int fallback) {
    if (!req.has_param(name)) return fallback;
    const auto v = req.get_param_value(name);
    if (v.empty() || v.size() > 6 || !std::ranges::all_of(v, [](unsigned char c) { return std::isdigit(c); })) return -1;
    return std::stoi(v);
}

// Walks the Sent folder page by page, newest first, keeping each page's recipients as it goes.
// Newer mail makes a more recent use: the newest message counts as used when the walk began, each
// older one a millisecond before the one after it.
void walk_sent(std::unique_ptr<mail::MailService> service, std::shared_ptr<Correspondents> book, std::string owner,
               int max_messages) {
    const std::int64_t began = now_ms();
    int seen = 0;
    std::optional<std::string> token;
    while (seen < max_messages) {
        mail::ListRequest request;
        request.folder = "sent";
        request.max_results = std::min(kSentPage, max_messages - seen);
        request.page_token = token;
        auto page = service->list(request);
        if (!page) break;
        std::vector<Correspondent> found;
        std::int64_t used = began - seen;
        for (const auto& row : page->messages) {
            for (const char* field : {"to", "cc"}) {
                if (!row.contains(field) || !row[field].is_string()) continue;
                for (auto& entry : parse_header(row[field].get<std::string>())) {
                    entry.used = used;
                    found.push_back(std::move(entry));
                }
            }
            --used;
        }
        seen += static_cast<int>(page->messages.size());
        if (!found.empty() && !book->upsert(owner, found)) break;
        if (!page->next_page_token || page->messages.empty()) break;
        token = page->next_page_token;
    }
    book->end_walk(owner);
}

} // namespace

// A connection of its own: sign-out and the purge are rare, and the table's writes are whole
// statements, so the routes' connection sees the rows gone at once.
bool forget_correspondents(const AppContext& ctx, const store::StoredAccount* account) {
    const std::string owner = account ? owner_of(*account) : std::string();
    // The same address may still be signed in under another session.
    if (account && signed_in_owners(ctx).contains(owner)) return true;
    auto book = Correspondents::open(ctx.store().path());
    return book && book->remove(owner);
}

void install_contacts_routes(const AppContext& ctx) {
    auto book = Correspondents::open(ctx.store().path(), ctx.settings().contacts_max_per_account);
    auto& s = ctx.server();
    if (!book) {
        auto unavailable = [](const Request&, Response& res) {
            reply_error(res, 503, "The contact suggestions are not available right now.");
        };
        s.Post("/api/contacts/correspondents/ingest", unavailable);
        s.Post("/api/contacts/correspondents/sync-sent", unavailable);
        s.Get("/api/contacts/correspondents/export", unavailable);
        return;
    }
    book->keep_only(signed_in_owners(ctx));

    s.Post("/api/contacts/correspondents/ingest", [ctx, book](const Request& req, Response& res) {
        auto acc = ctx.authed(req, res);
        if (!acc) return;
        auto body = http::json_body(req, res, ctx.small_body());
        if (!body) return;
        const auto it = body->find("addresses");
        if (it == body->end() || !it->is_array()) return reply_error(res, 422, "The field \"addresses\" must be a list.");
        if (it->size() > kMaxIngest)
            return reply_error(res, 413, "Send at most " + std::to_string(kMaxIngest) + " addresses at once.");
        std::vector<Correspondent> entries;
        for (const auto& item : *it) {
            if (!item.is_object() || !item.contains("email") || !item["email"].is_string()) continue;
            const auto name = item.contains("display_name") && item["display_name"].is_string()
                                  ? item["display_name"].get<std::string>()
                                  : std::string();
            if (auto entry = clean(item["email"].get<std::string>(), name)) entries.push_back(std::move(*entry));
        }
        book->keep_only(signed_in_owners(ctx));
        auto written = book->upsert(owner_of(*acc), entries);
        if (!written) return reply_error(res, 500, written.error());
        reply_json(res, 200, {{"upserted", *written}});
    });

    s.Post("/api/contacts/correspondents/sync-sent", [ctx, book](const Request& req, Response& res) {
        auto acc = ctx.authed(req, res);
        if (!acc) return;
        const int max_messages = query_int(req, "max_messages", kMaxLimit);
        if (max_messages < 1 || max_messages > kMaxLimit)
            return reply_error(res, 422, "The field \"max_messages\" must be a whole number from 1 to 50000.");
        const auto owner = owner_of(*acc);
        if (!book->begin_walk(owner)) return reply_json(res, 202, {{"started", false}, {"running", true}});
        auto service = ctx.make_service(acc->config);
        if (!service) {
            book->end_walk(owner);
            return reply_error(res, 503, kNoEngine);
        }
        std::thread(walk_sent, std::move(service), book, owner, max_messages).detach();
        reply_json(res, 202, {{"started", true}, {"running", true}});
    });

    s.Get("/api/contacts/correspondents/export", [ctx, book](const Request& req, Response& res) {
        auto acc = ctx.authed(req, res);
        if (!acc) return;
        const int limit = query_int(req, "limit", kMaxLimit);
        if (limit < 1 || limit > kMaxLimit)
            return reply_error(res, 422, "The field \"limit\" must be a whole number from 1 to 50000.");
        book->keep_only(signed_in_owners(ctx));
        const auto owner = owner_of(*acc);
        json contacts = json::array();
        const auto listed = book->list(owner, limit);
        // Rows written before names were cleaned are cleaned on the way out.
        for (const auto& e : listed.entries)
            if (auto entry = clean(e.email, e.display_name))
                contacts.push_back(
                    {{"email", entry->email}, {"display_name", entry->display_name}});
        // Cut by the limit: the reply says so, with how many there are.
        reply_json(res, 200,
                   {{"contacts", std::move(contacts)},
                    {"syncing", book->walking(owner)},
                    {"truncated", listed.total > static_cast<int>(listed.entries.size())},
                    {"total", listed.total}});
    });
}

} // namespace sidecar::routes
