#pragma once
// A note of each message sent under a Message-ID the app chose, in a SQLite file of its own in
// the back end's data folder: written before the relay has the message and advanced as the send
// goes, so a repeat of a send whose answer was lost (a back end killed, a caller that gave up
// waiting) is answered from it and never goes out twice. A message that went out but whose copy
// the mail server did not take waits here, whole, until it can be put in Sent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace sidecar::mail {

class SendJournal {
  public:
    enum class State {
        Pending,  // noted before the hand-over; nothing can have gone out yet
        Handed,   // the relay was about to have the whole message; no answer was read
        Accepted, // the relay took it
        Filed,    // and its copy is in Sent
    };

    // What a request to send a message with a given Message-ID is to do now.
    enum class Claim {
        Send,     // nothing of it went out: send it (its entry is pending, held by this caller)
        FileOnly, // the relay took it before: only file its copy (held by this caller)
        Done,     // it went out: answer success and send nothing
        InFlight, // another request of this process is sending it right now
        Unsure,   // an earlier attempt ended between the hand-over and the relay's answer
    };

    struct Error {
        bool disk_full = false;
    };

    // `now` answers seconds since the epoch; entries untouched for `keep` are dropped.
    explicit SendJournal(std::filesystem::path file,
                         std::chrono::seconds keep = std::chrono::days(30),
                         std::function<std::int64_t()> now = {});
    ~SendJournal();
    SendJournal(const SendJournal&) = delete;
    SendJournal& operator=(const SendJournal&) = delete;

    // Decided under one lock, so two requests for one message never both send it. A claim of
    // Send or FileOnly holds the message until release().
    std::expected<Claim, Error> claim(const std::string& account, const std::string& message_id);
    void release(const std::string& account, const std::string& message_id);
    std::expected<void, Error> mark(const std::string& account, const std::string& message_id,
                                    State state);
    // A send that failed before anything could have gone out: a repeat sends it again.
    void forget(const std::string& account, const std::string& message_id);
    // The message as it went out, for Sent, when the server did not take its copy. It stays,
    // however old, until its entry is marked Filed (or everything is cleared).
    std::expected<void, Error> keep_copy(const std::string& account, const std::string& message_id,
                                         const std::string& mime);
    struct WaitingCopy {
        std::string message_id, mime;
    };
    // The copies of `account` still to be put in Sent, except those of sends under way and
    // those the server refused less than `pause` ago (a full mailbox is not sent a large copy
    // on every call).
    std::vector<WaitingCopy> waiting_copies(const std::string& account,
                                            std::chrono::seconds pause = std::chrono::minutes(1));
    // The server did not take a waiting copy this time either.
    void copy_refused(const std::string& account, const std::string& message_id);
    std::optional<State> state(const std::string& account, const std::string& message_id);
    // Every entry goes, its bytes overwritten (the local data's purge). Sends still running in
    // this process stay held until they end.
    std::expected<void, Error> clear();

  private:
    using Key = std::pair<std::string, std::string>;
    std::expected<void, Error> open_locked();
    std::optional<State> state_locked(const Key& key);
    std::expected<void, Error> write_locked(const char* sql, const Key& key,
                                            std::optional<State> state);

    std::filesystem::path file_;
    std::chrono::seconds keep_;
    std::function<std::int64_t()> now_;
    std::mutex mu_; // guards what follows
    sqlite3* db_ = nullptr;
    std::set<Key> held_; // claimed by requests of this process and not yet released
    // Whether any copy may be waiting, so a call with nothing to file asks nothing of the file.
    std::atomic<bool> maybe_waiting_{true};
};

} // namespace sidecar::mail
