#pragma once
// The analysis as the routes use it: results kept in the back end's SQLite file per account,
// folder, message and part; the work done on worker threads of its own, one job per part at a
// time (a second request for the same part waits for the first's result); and the allowance of
// analyses per minute.
#include "sidecar/analysis/analyzer.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace sidecar::analysis {

struct Settings {
    bool enabled = true;     // AI help on this device; off: every analysis is refused
    int max_per_minute = 60; // analyses started (not cached answers), over every account
    int workers = 2;         // threads doing the work
    Limits limits;
    ModelConfig model;
    std::chrono::milliseconds job_budget{30'000}; // the work on one part, its download included
    std::size_t cache_rows = 5000;                // past it the oldest results go
    // How long a request waits for its jobs: within the page's time-outs (45 s for an
    // attachment, 90 s for a message's visual sections); a job still running then finishes
    // into the cache.
    std::chrono::milliseconds attachment_wait{40'000};
    std::chrono::milliseconds visuals_wait{80'000};
    std::size_t max_sources = 20;                  // visual sections of one message
    std::size_t max_web_picture_bytes = 10u << 20; // a web picture of a message
};

// Names one part of one message of one account. `part` is "attachment:<id>" or
// "attachment#<index>" for an attachment, "url:<address>" for a web picture.
struct PartKey {
    std::string owner; // "<provider>:<address>", the inbox's id as the front end knows it
    std::string folder, message_id, part;
};

struct Failure {
    int status = 502;
    std::string message;
};
using Outcome = std::expected<Result, Failure>;
using Fetch = std::function<std::expected<Input, Failure>()>;

class Service {
  public:
    // The cache lives in a table of `database`, opened on first use; when that cannot be
    // opened, results are not kept but analyses still run.
    static std::shared_ptr<Service> open(Settings settings, const std::filesystem::path& database);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const Settings& settings() const { return settings_; }

    // The kept result of a part, when it was made with the engines configured now.
    std::optional<Result> cached(const PartKey& key);

    // The result of the part: the job running for it already, or a new one (which takes one of
    // the minute's analyses; none left: nullopt). `fetch` gets the bytes, on a worker thread.
    std::optional<std::shared_future<Outcome>> analyze(const PartKey& key, Fetch fetch);

    // The results of one account (on signing out), or of all (the purge of local data). A job
    // running meanwhile keeps nothing. False when the rows could not be removed.
    bool forget(const std::string& owner);
    bool forget_all();
    // Results of accounts no longer signed in go (at start).
    void keep_only(const std::set<std::string>& owners);

  private:
    explicit Service(Settings settings) : settings_(std::move(settings)) {}
    bool admit();
    void work();
    void keep(const PartKey& key, const Result& r,
              std::pair<std::uint64_t, std::uint64_t> generation);
    std::pair<std::uint64_t, std::uint64_t> generation_of(const std::string& owner);

    Settings settings_;
    sqlite3* database(); // under db_mu_
    std::mutex db_mu_;
    std::filesystem::path path_;
    bool tried_ = false;
    sqlite3* db_ = nullptr;
    std::optional<std::set<std::string>> keep_;        // owners whose results stay, once it opens
    std::map<std::string, std::uint64_t> generations_; // raised by forget; under db_mu_
    std::uint64_t all_generation_ = 0;                 // raised by forget_all; under db_mu_

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::map<std::string, std::shared_future<Outcome>> running_;
    std::deque<std::chrono::steady_clock::time_point> started_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace sidecar::analysis
