/*
 * Runs analyses of message parts on worker threads and keeps lasting results in an SQLite table. A
 * request joins the job already running for its part or queues a new one; the worker then fetches
 * the bytes, analyses them, stores the result and fulfils the shared future. The cache is a
 * separate lookup that analyze() does not make itself. mu_ guards the queue, the running jobs and
 * the rate window, db_mu_ the connection and the generation counters, and neither is taken while
 * the other is held.
 */
#include "sidecar/analysis/service.hpp"

#include <sqlite3.h>

#include <cstdlib>

namespace sidecar::analysis {
namespace {

using json = nlohmann::json;

// Owner "a" with folder "bc" starts "1:a2:bc", while "ab" with "c" starts "2:ab1:c". The part
// needs no length because it is the whole remainder.
std::string joined(const PartKey& k) {
    // Lengths first, so no field can pass for a neighbour.
    return std::to_string(k.owner.size()) + ":" + k.owner + std::to_string(k.folder.size()) + ":" +
           k.folder + std::to_string(k.message_id.size()) + ":" + k.message_id + k.part;
}

// Finalises its statement when it leaves scope. A failed prepare leaves st null, which ok()
// reports and sqlite3_finalize accepts.
struct Stmt {
    sqlite3_stmt* st = nullptr;
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st, nullptr); }
    ~Stmt() { sqlite3_finalize(st); }
    Stmt& text(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may be gone before
        // the statement is stepped.
        sqlite3_bind_text(st, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& num(int i, long long v) {
        sqlite3_bind_int64(st, i, v);
        return *this;
    }
    bool ok() const { return st != nullptr; }
};

// Wall-clock time, since rows outlive the process and a steady clock's values mean nothing after a
// restart.
long long now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::shared_ptr<Service> Service::open(Settings settings, const std::filesystem::path& database) {
    std::shared_ptr<Service> s(new Service(std::move(settings)));
    s->path_ = database;
    const int n = std::clamp(s->settings_.workers, 1, 16);
    // The threads hold a plain pointer: a shared_ptr would keep the service alive for ever, and
    // the destructor joins them before the object goes. Even a setting of 0 workers gives one
    // thread.
    for (int i = 0; i < n; ++i)
        s->threads_.emplace_back([raw = s.get()] { raw->work(); });
    return s;
}

// Opened on first use, not at start: back ends started together on a new folder are then
// not kept waiting on one more connection while their stores set the file up.
sqlite3* Service::database() {
    // A failed open is remembered too, so the service then runs without a cache instead of trying
    // again on each call.
    if (tried_)
        return db_;
    tried_ = true;
    if (path_.empty() ||
        sqlite3_open_v2(path_.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it has to be closed.
        if (db_)
            sqlite3_close_v2(db_);
        db_ = nullptr;
        return nullptr;
    }
    sqlite3_busy_timeout(db_, 5000);
    // secure_delete overwrites removed rows in the file, so forgotten results do not linger there.
    // The primary key is what lets keep() replace a part's earlier row.
    const char* schema =
        "PRAGMA secure_delete=ON;"
        "CREATE TABLE IF NOT EXISTS analysis_results(owner TEXT NOT NULL, folder TEXT NOT NULL,"
        " message_id TEXT NOT NULL, part TEXT NOT NULL, engine TEXT NOT NULL, result TEXT NOT NULL,"
        " created INTEGER NOT NULL, PRIMARY KEY(owner, folder, message_id, part));";
    if (sqlite3_exec(db_, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        tried_ = false; // a busy file may take it next time
        return nullptr;
    }
    if (keep_) {
        // Owners are collected first and deleted once the SELECT is finalised, so the table does
        // not change under a running query.
        std::vector<std::string> gone;
        {
            Stmt q(db_, "SELECT DISTINCT owner FROM analysis_results");
            while (q.ok() && sqlite3_step(q.st) == SQLITE_ROW) {
                std::string o = reinterpret_cast<const char*>(sqlite3_column_text(q.st, 0));
                if (!keep_->contains(o))
                    gone.push_back(std::move(o));
            }
        }
        for (const auto& o : gone) {
            Stmt del(db_, "DELETE FROM analysis_results WHERE owner=?1");
            if (del.ok())
                sqlite3_step(del.text(1, o).st);
        }
        keep_.reset();
    }
    return db_;
}

Service::~Service() {
    {
        // Dropping queued jobs destroys their promises, so anyone still waiting on such a future
        // gets a broken_promise error. Jobs already running are waited for, and the database
        // closes only after the joins because keep() uses it.
        std::lock_guard lock(mu_);
        stopping_ = true;
        queue_.clear(); // their callers are gone with the server
    }
    wake_.notify_all();
    for (auto& t : threads_)
        t.join();
    if (db_)
        sqlite3_close_v2(db_);
}

void Service::work() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with mu_ released: jobs can then overlap, and each one takes mu_ itself to remove
        // its running_ entry.
        job();
    }
}

std::optional<Result> Service::cached(const PartKey& key) {
    std::lock_guard lock(db_mu_);
    if (!database())
        return std::nullopt;
    Stmt q(db_, "SELECT engine, result FROM analysis_results WHERE owner=?1 AND folder=?2 AND "
                "message_id=?3 AND part=?4");
    if (!q.ok())
        return std::nullopt;
    q.text(1, key.owner).text(2, key.folder).text(3, key.message_id).text(4, key.part);
    if (sqlite3_step(q.st) != SQLITE_ROW)
        return std::nullopt;
    const std::string engine = reinterpret_cast<const char*>(sqlite3_column_text(q.st, 0));
    // A row made with another configuration is passed over, not deleted; the next lasting result
    // for the part replaces it.
    if (engine != settings_.model.fingerprint())
        return std::nullopt;
    auto j =
        json::parse(reinterpret_cast<const char*>(sqlite3_column_text(q.st, 1)), nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    return Result::from_json(j);
}

// Needs mu_ held. The window slides: with 60 a minute, the 61st start is admitted once the oldest
// is a minute old. A limit of zero or less refuses all, and a failed job does not give its place
// back.
bool Service::admit() {
    const auto now = std::chrono::steady_clock::now();
    while (!started_.empty() && now - started_.front() >= std::chrono::minutes(1))
        started_.pop_front();
    if (started_.size() >= static_cast<std::size_t>(std::max(0, settings_.max_per_minute)))
        return false;
    started_.push_back(now);
    return true;
}

std::pair<std::uint64_t, std::uint64_t> Service::generation_of(const std::string& owner) {
    std::lock_guard lock(db_mu_);
    auto it = generations_.find(owner);
    return {all_generation_, it == generations_.end() ? 0 : it->second};
}

std::optional<std::shared_future<Outcome>> Service::analyze(const PartKey& key, Fetch fetch) {
    const std::string id = joined(key);
    // Read before the job is queued, so a forget() at any time from here until the result is
    // stored makes keep() drop it.
    const auto generation = generation_of(key.owner);
    std::lock_guard lock(mu_);
    // Checked before admit(), so joining a running job costs nothing of the minute's allowance.
    if (auto it = running_.find(id); it != running_.end())
        return it->second;
    if (!admit())
        return std::nullopt;
    // std::function needs a copyable callable and a promise can only be moved, so the job shares
    // it by pointer.
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::shared_future<Outcome> future = promise->get_future().share();
    running_[id] = future;
    queue_.push_back([this, key, id, promise, generation, fetch = std::move(fetch)] {
        // The budget starts when a worker takes the job, so time spent in the queue does not
        // count, but the fetch does.
        const auto deadline = Clock::now() + settings_.job_budget;
        Outcome out;
        try {
            auto input = fetch();
            if (!input) {
                out = std::unexpected(input.error());
            } else {
                Result r = analysis::analyze(*input, settings_.limits, settings_.model, deadline);
                if (r.lasting)
                    keep(key, r, generation);
                out = std::move(r);
            }
        } catch (const std::exception&) {
            out = std::unexpected(Failure{500, "The analysis failed on this device."});
        }
        {
            // The entry goes after the row is stored and before the future is ready, so a caller
            // woken by the result who asks again does not join this finished job.
            std::lock_guard done(mu_);
            running_.erase(id);
        }
        promise->set_value(std::move(out));
    });
    wake_.notify_one();
    return future;
}

void Service::keep(const PartKey& key, const Result& r,
                   std::pair<std::uint64_t, std::uint64_t> generation) {
    // One lock spans the check and the insert: a forget() comes either before, and the counters
    // differ, or after, and deletes the row.
    std::lock_guard lock(db_mu_);
    // Signed out while the job ran: the result is not kept for an account that is gone.
    auto it = generations_.find(key.owner);
    if (std::pair(all_generation_, it == generations_.end() ? std::uint64_t{0} : it->second) !=
        generation)
        return;
    if (!database())
        return;
    Stmt put(db_, "INSERT OR REPLACE INTO analysis_results(owner, folder, message_id, part, "
                  "engine, result, created)"
                  " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!put.ok())
        return;
    put.text(1, key.owner).text(2, key.folder).text(3, key.message_id).text(4, key.part);
    // Invalid UTF-8 in a result is replaced; by default dump() would throw.
    put.text(5, settings_.model.fingerprint())
        .text(6, r.to_json().dump(-1, ' ', false, json::error_handler_t::replace));
    put.num(7, now_s());
    sqlite3_step(put.st);
    // created has whole seconds, so rowid decides between rows of the same second. Reading a row
    // does not renew its age.
    Stmt trim(db_,
              "DELETE FROM analysis_results WHERE rowid NOT IN "
              "(SELECT rowid FROM analysis_results ORDER BY created DESC, rowid DESC LIMIT ?1)");
    if (trim.ok()) {
        trim.num(1, static_cast<long long>(settings_.cache_rows));
        sqlite3_step(trim.st);
    }
}

bool Service::forget(const std::string& owner) {
    std::lock_guard lock(db_mu_);
    // Raised even when the database cannot be opened, so a running job still cannot store its
    // result later.
    ++generations_[owner];
    if (!database())
        return true;
    Stmt del(db_, "DELETE FROM analysis_results WHERE owner=?1");
    return del.ok() && sqlite3_step(del.text(1, owner).st) == SQLITE_DONE;
}

bool Service::forget_all() {
    std::lock_guard lock(db_mu_);
    ++all_generation_;
    if (!database())
        return true;
    return sqlite3_exec(db_, "DELETE FROM analysis_results", nullptr, nullptr, nullptr) ==
           SQLITE_OK;
}

void Service::keep_only(const std::set<std::string>& owners) {
    std::lock_guard lock(db_mu_);
    // An empty set removes the results of every owner. Reopening below is what runs the pruning in
    // database().
    keep_ = owners;
    // Already open: pruned now; else when it opens.
    if (tried_ && db_) {
        tried_ = false;
        sqlite3_close_v2(db_);
        db_ = nullptr;
        database();
    }
}

} // namespace sidecar::analysis
