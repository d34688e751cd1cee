// The header cache: list rows per account, folder, UIDVALIDITY and UID in the back end's SQLite
// file, so a listing fetches envelopes only for mail it has not seen; flags are refreshed, with
// CONDSTORE only those that changed.
#include "sidecar/io/damaged.hpp"
#include "sidecar/mail/imap_service_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>

namespace sidecar::mail::imap_internal {

// A cache file that is not a database, or whose schema or size no longer reads, is moved
// aside unchanged (with its journal) under "<name>.damaged-<UTC time>", never over an earlier
// copy, so a fresh cache can be filled from the server.
void ImapService::keep_damaged_cache_aside(const std::filesystem::path& file) {
    if (auto to = io::keep_damaged_database_aside(file))
        std::cerr << "WARNING:  The mail header cache could not be read; it was kept aside as "
                  << to->string() << " and is filled again from the mail servers." << std::endl;
}

void ImapService::open_cache(const std::filesystem::path& file) {
    // One account at a time, so two never both move the same damaged file.
    static std::mutex opening;
    std::lock_guard opening_lock(opening);
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr; // no cache is slower, not wrong
        return;
    }
    sqlite3_busy_timeout(db_, 5000);
    if (const int rc =
            sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) {
        sqlite3_close(db_);
        db_ = nullptr;
        keep_damaged_cache_aside(file);
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
            return;
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    // A lost write only costs a refetch, so no fsync per listing.
    // `snippet` NULL: the row's preview has not been fetched yet.
    static const char* const tables =
        "CREATE TABLE IF NOT EXISTS imap_header_cache("
        " account TEXT NOT NULL, folder TEXT NOT NULL,"
        " uidvalidity INTEGER NOT NULL, uid INTEGER NOT NULL,"
        " seen INTEGER NOT NULL, flagged INTEGER NOT NULL, row TEXT NOT NULL, snippet TEXT,"
        " PRIMARY KEY(account, folder, uidvalidity, uid));"
        "CREATE TABLE IF NOT EXISTS imap_folder_state("
        " account TEXT NOT NULL, folder TEXT NOT NULL,"
        " uidvalidity INTEGER NOT NULL, highestmodseq INTEGER NOT NULL,"
        " PRIMARY KEY(account, folder));";
    bool ok = sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr,
                           nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db_, tables, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok && !has_snippet_column()) {
        // A cache written before previews were kept: its rows get theirs on the next listing.
        // Another process may add the column at the same moment, so look again on failure;
        // a table that still will not take it is only a cache, and is started afresh.
        ok = sqlite3_exec(db_, "ALTER TABLE imap_header_cache ADD COLUMN snippet TEXT", nullptr,
                          nullptr, nullptr) == SQLITE_OK ||
             has_snippet_column();
        if (!ok)
            ok = sqlite3_exec(db_,
                              "DROP TABLE IF EXISTS imap_header_cache;"
                              "DROP TABLE IF EXISTS imap_folder_state;",
                              nullptr, nullptr, nullptr) == SQLITE_OK &&
                 sqlite3_exec(db_, tables, nullptr, nullptr, nullptr) == SQLITE_OK &&
                 has_snippet_column();
    }
    if (!ok) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

bool ImapService::has_snippet_column() {
    Stmt info(db_, "PRAGMA table_info(imap_header_cache)");
    while (info && sqlite3_step(info.s) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info.s, 1));
        if (name && strcmp(name, "snippet") == 0)
            return true;
    }
    return false;
}

std::string ImapService::cache_account() const {
    return account_.username + "@" + account_.imap.host + ":" + std::to_string(account_.imap.port);
}

json ImapService::row_to_cache(const Row& r) {
    json j{{"size", r.size}, {"att", r.attachments}, {"subject", r.subject}, {"from", r.from},
           {"to", r.to},     {"cc", r.cc},           {"date", r.date}};
    if (r.attachment_list) {
        json list = json::array();
        for (const auto& a : *r.attachment_list)
            list.push_back(json::array({a.filename, a.mime_type, a.size, a.index}));
        j["atts"] = std::move(list);
    }
    return j;
}

std::optional<Row> ImapService::row_from_cache(std::uint32_t uid, bool seen, bool flagged,
                                               const char* text) {
    auto j = json::parse(text ? text : "", nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    Row r;
    r.uid = uid;
    r.seen = seen;
    r.flagged = flagged;
    r.size = j.value("size", 0u);
    r.attachments = j.value("att", 0);
    r.subject = j.value("subject", "");
    r.from = j.value("from", "");
    r.to = j.value("to", "");
    r.cc = j.value("cc", "");
    r.date = j.value("date", "");
    if (auto list = j.find("atts"); list != j.end() && list->is_array()) {
        std::vector<ListedAttachment> listed;
        for (const auto& a : *list) {
            if (!a.is_array() || a.size() != 4 || !a[0].is_string() || !a[1].is_string() ||
                !a[2].is_number_unsigned() || !a[3].is_number_integer())
                return r; // not ours: the message lists them when it is opened
            listed.push_back({a[0].get<std::string>(), a[1].get<std::string>(), a[2].get<std::size_t>(),
                              a[3].get<int>()});
        }
        r.attachment_list = std::move(listed);
    }
    return r;
}

void ImapService::bind_folder(sqlite3_stmt* st, const std::string& acct, const std::string& box) {
    sqlite3_bind_text(st, 1, acct.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, box.c_str(), -1, SQLITE_TRANSIENT);
}

// The HIGHESTMODSEQ up to which every cached row of the folder has current flags; 0 if unknown.
std::uint64_t ImapService::stored_modseq(const std::string& acct, const std::string& box,
                                         std::uint32_t validity) {
    Stmt sel(db_, "SELECT highestmodseq FROM imap_folder_state WHERE account=? AND folder=? "
                  "AND uidvalidity=?");
    if (!sel)
        return 0;
    bind_folder(sel.s, acct, box);
    sqlite3_bind_int64(sel.s, 3, validity);
    if (sqlite3_step(sel.s) != SQLITE_ROW)
        return 0;
    return static_cast<std::uint64_t>(sqlite3_column_int64(sel.s, 0));
}

void ImapService::store_modseq(const std::string& acct, const std::string& box,
                               std::uint32_t validity, std::uint64_t modseq) {
    Stmt put(db_, "INSERT OR REPLACE INTO imap_folder_state VALUES(?,?,?,?)");
    if (!put)
        return;
    bind_folder(put.s, acct, box);
    sqlite3_bind_int64(put.s, 3, validity);
    sqlite3_bind_int64(put.s, 4, static_cast<sqlite3_int64>(modseq));
    sqlite3_step(put.s);
}

std::vector<std::uint32_t> ImapService::cached_uids(const std::string& acct, const std::string& box,
                                                    std::uint32_t validity, std::uint32_t from) {
    std::vector<std::uint32_t> out;
    Stmt sel(db_, "SELECT uid FROM imap_header_cache WHERE account=? AND folder=? AND "
                  "uidvalidity=? AND uid>=?");
    if (!sel)
        return out;
    bind_folder(sel.s, acct, box);
    sqlite3_bind_int64(sel.s, 3, validity);
    sqlite3_bind_int64(sel.s, 4, from);
    while (sqlite3_step(sel.s) == SQLITE_ROW)
        out.push_back(static_cast<std::uint32_t>(sqlite3_column_int64(sel.s, 0)));
    return out;
}

// The server listed every UID from `from` up: cached rows in that range it did not list
// were expunged.
void ImapService::prune_cache(const std::string& box, std::uint32_t validity, std::uint32_t from,
                              const std::vector<std::uint32_t>& listed) {
    if (!db_ || validity == 0)
        return;
    const std::string acct = cache_account();
    std::set<std::uint32_t> present(listed.begin(), listed.end());
    Stmt del(db_, "DELETE FROM imap_header_cache WHERE account=? AND folder=? AND "
                  "uidvalidity=? AND uid=?");
    if (!del)
        return;
    std::optional<Transaction> tx;
    for (auto u : cached_uids(acct, box, validity, from)) {
        if (present.contains(u))
            continue;
        if (!tx)
            tx.emplace(db_);
        sqlite3_reset(del.s);
        bind_folder(del.s, acct, box);
        sqlite3_bind_int64(del.s, 3, validity);
        sqlite3_bind_int64(del.s, 4, u);
        sqlite3_step(del.s);
    }
    if (tx)
        tx->commit();
}

// Rows for a page: cached envelopes with fresh flags, envelopes fetched only for new UIDs.
// With CONDSTORE, flags come only for messages changed since the last listing.
// `mark`: set to the MODSEQ up to which the returned flags are current (0 without CONDSTORE).
MailResult<std::map<std::uint32_t, Row>>
ImapService::cached_rows(const std::string& box, std::uint32_t validity,
                         const std::vector<std::uint32_t>& uids, std::uint64_t& mark) {
    mark = 0;
    if (!db_ || validity == 0) {
        mark = modseq_; // every row is fetched after the SELECT
        auto rows = fetch_rows(uids, false);
        if (!rows)
            return rows;
        if (auto filled = fill_snippets(*rows); !filled)
            return std::unexpected(filled.error());
        return rows;
    }
    std::string acct = cache_account();
    for (const char* sql : {"DELETE FROM imap_header_cache WHERE account=? AND folder=? AND "
                            "uidvalidity<>?",
                            "DELETE FROM imap_folder_state WHERE account=? AND folder=? AND "
                            "uidvalidity<>?"}) {
        Stmt del(db_, sql);
        if (del) {
            bind_folder(del.s, acct, box);
            sqlite3_bind_int64(del.s, 3, validity);
            sqlite3_step(del.s);
        }
    }
    // Taken before any flag fetch: a change racing with it is fetched again next time.
    const std::uint64_t server_modseq = modseq_;
    const std::uint64_t since = server_modseq > 0 ? stored_modseq(acct, box, validity) : 0;

    std::map<std::uint32_t, std::pair<bool, bool>> changed; // uid -> seen, flagged
    std::uint64_t seen_modseq = since;
    if (server_modseq > 0) {
        // Without a stored mark, refresh every cached row once so the mark covers them all.
        MailResult<std::map<std::uint32_t, Row>> flags =
            since > 0 ? fetch_set(mailimap_set_new_interval(1, 0), Items::Flags, since)
                      : fetch_flag_rows(cached_uids(acct, box, validity, 1));
        if (!flags)
            return std::unexpected(flags.error());
        for (auto& [u, f] : *flags) {
            if (!f.has_flags)
                continue;
            changed[u] = {f.seen, f.flagged};
            seen_modseq = std::max(seen_modseq, f.modseq);
        }
        if (!changed.empty())
            store_flags(acct, box, validity, changed);
    }

    std::map<std::uint32_t, Row> cached;
    {
        Stmt sel(db_, "SELECT seen, flagged, row, snippet FROM imap_header_cache WHERE "
                      "account=? AND folder=? AND uidvalidity=? AND uid=?");
        for (auto u : uids) {
            if (!sel)
                break;
            sqlite3_reset(sel.s);
            bind_folder(sel.s, acct, box);
            sqlite3_bind_int64(sel.s, 3, validity);
            sqlite3_bind_int64(sel.s, 4, u);
            if (sqlite3_step(sel.s) == SQLITE_ROW) {
                auto r = row_from_cache(
                    u, sqlite3_column_int(sel.s, 0) != 0, sqlite3_column_int(sel.s, 1) != 0,
                    reinterpret_cast<const char*>(sqlite3_column_text(sel.s, 2)));
                if (r) {
                    if (sqlite3_column_type(sel.s, 3) != SQLITE_NULL)
                        r->snippet = reinterpret_cast<const char*>(sqlite3_column_text(sel.s, 3));
                    cached.emplace(u, std::move(*r));
                }
            }
        }
    }
    std::vector<std::uint32_t> fresh, known;
    for (auto u : uids)
        (cached.count(u) ? known : fresh).push_back(u);
    std::map<std::uint32_t, Row> out;
    std::set<std::uint32_t> dirty; // written back: new rows and changed flags
    if (server_modseq > 0) {
        for (auto u : known)
            out.emplace(u, std::move(cached.at(u)));
    } else if (!known.empty()) {
        // Flags may have changed elsewhere; one light FETCH covers the cached part of the page.
        auto flags = fetch_rows(known, false, false);
        if (!flags)
            return std::unexpected(flags.error());
        for (auto& [u, f] : *flags) {
            auto it = cached.find(u);
            if (it == cached.end())
                continue;
            if (it->second.seen != f.seen || it->second.flagged != f.flagged)
                dirty.insert(u);
            it->second.seen = f.seen;
            it->second.flagged = f.flagged;
            out.emplace(u, std::move(it->second));
        }
    }
    auto rows = fetch_rows(fresh, false);
    if (!rows)
        return std::unexpected(rows.error());
    for (auto& [u, r] : *rows) {
        dirty.insert(u);
        out.emplace(u, std::move(r));
    }
    auto filled = fill_snippets(out);
    if (!filled)
        return std::unexpected(filled.error());
    dirty.insert(filled->begin(), filled->end());
    if (!dirty.empty()) {
        Stmt put(db_, "INSERT OR REPLACE INTO imap_header_cache(account, folder, uidvalidity, "
                      "uid, seen, flagged, row, snippet) VALUES(?,?,?,?,?,?,?,?)");
        if (put) {
            Transaction tx(db_);
            for (auto u : dirty) {
                const Row& r = out.at(u);
                std::string text =
                    row_to_cache(r).dump(-1, ' ', false, json::error_handler_t::replace);
                sqlite3_reset(put.s);
                bind_folder(put.s, acct, box);
                sqlite3_bind_int64(put.s, 3, validity);
                sqlite3_bind_int64(put.s, 4, u);
                sqlite3_bind_int(put.s, 5, r.seen ? 1 : 0);
                sqlite3_bind_int(put.s, 6, r.flagged ? 1 : 0);
                sqlite3_bind_text(put.s, 7, text.c_str(), -1, SQLITE_TRANSIENT);
                if (r.snippet)
                    sqlite3_bind_text(put.s, 8, r.snippet->c_str(), -1, SQLITE_TRANSIENT);
                else
                    sqlite3_bind_null(put.s, 8);
                sqlite3_step(put.s);
            }
            tx.commit();
        }
    }
    // New rows were fetched after `server_modseq` was read, so they are current up to it too.
    if (server_modseq > 0) {
        mark = std::max(seen_modseq, server_modseq);
        store_modseq(acct, box, validity, mark);
    }
    return out;
}

void ImapService::store_flags(const std::string& acct, const std::string& box,
                              std::uint32_t validity,
                              const std::map<std::uint32_t, std::pair<bool, bool>>& changed) {
    Stmt upd(db_, "UPDATE imap_header_cache SET seen=?, flagged=? WHERE account=? AND "
                  "folder=? AND uidvalidity=? AND uid=?");
    if (!upd)
        return;
    Transaction tx(db_);
    for (auto& [u, f] : changed) {
        sqlite3_reset(upd.s);
        sqlite3_bind_int(upd.s, 1, f.first ? 1 : 0);
        sqlite3_bind_int(upd.s, 2, f.second ? 1 : 0);
        sqlite3_bind_text(upd.s, 3, acct.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(upd.s, 4, box.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(upd.s, 5, validity);
        sqlite3_bind_int64(upd.s, 6, u);
        sqlite3_step(upd.s);
    }
    tx.commit();
}

MailResult<std::map<std::uint32_t, Row>>
ImapService::fetch_flag_rows(const std::vector<std::uint32_t>& uids) {
    if (uids.empty())
        return std::map<std::uint32_t, Row>{};
    return fetch_set(uid_set(uids), Items::Flags, 0);
}

} // namespace sidecar::mail::imap_internal
