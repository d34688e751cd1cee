#pragma once
// The IMAP engine's class, shared by its sources: imap_service.cpp (connection and session),
// imap_listing.cpp (folders, listing, search and previews), imap_header_cache.cpp (the cache
// of list rows) and imap_actions.cpp (opening messages, flags, moving, drafts, attachments).
#include "sidecar/mail/imap_service.hpp"

#include "sidecar/mail/compose.hpp"
#include "sidecar/mail/imap_codec.hpp"
#include "sidecar/mail/mime_parse.hpp"
#include "sidecar/mail/snippet.hpp"

#include <libetpan/libetpan.h>
#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sidecar::mail::imap_internal {

using nlohmann::json;

inline MailError err(MailError::Kind k, std::string s) {
    return MailError{k, std::move(s)};
}

inline constexpr const char* kBusy =
    "The mail server of this inbox is not answering yet. Try again in a moment.";

inline bool is_stream_error(int rc) {
    return rc == MAILIMAP_ERROR_STREAM;
}

// A write to a socket the server closed raises SIGPIPE; keep it on this thread and swallow it,
// so a dropped connection is an error value and not the end of the process.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        blocked_ = pthread_sigmask(SIG_BLOCK, &block, &old_) == 0;
    }
    ~SigpipeGuard() {
        if (!blocked_)
            return;
        if (!was_pending_) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                timespec zero{0, 0};
                sigtimedwait(&pipe, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t old_{};
    bool blocked_ = false, was_pending_ = false;
};

// The part a list row takes its preview from.
struct TextPart {
    std::vector<std::uint32_t> path; // section numbers: BODY[1.2] is {1, 2}
    SnippetPart decode;
    std::uint32_t size = 0; // encoded bytes as the server counts them
};

// A part of a message as its BODYSTRUCTURE describes it: enough to fetch the parts a reader
// shows and leave the others on the server until they are downloaded.
struct Part {
    std::vector<std::uint32_t> path; // section numbers; empty for the message itself
    std::vector<Part> children;      // a multipart's parts, in order
    bool multipart = false;
    std::string type, subtype; // lower case
    std::string boundary;      // a multipart's
    bool attachment = false;   // Content-Disposition: attachment
    bool shown_inline = false; // Content-Disposition: inline
    bool disposed = false;     // any Content-Disposition at all
    bool named = false;        // a file name in its Content-Type or Content-Disposition
    bool base64 = false;
    std::uint32_t octets = 0; // encoded bytes as the server counts them
    int leaf = -1;            // position among the leaf parts, as ParsedAttachment::index counts
};

// Decoded bytes of a part not fetched, from its encoded size: base64 in lines of 76 characters
// loses its line ends and a quarter; a few bytes of padding stay unknown.
inline std::size_t decoded_size(std::uint32_t octets, bool base64) {
    if (!base64)
        return octets;
    const std::size_t chars = octets / 78 * 76 + std::min<std::size_t>(octets % 78, 76);
    return chars / 4 * 3;
}

// "1.2" for BODY[1.2].
inline std::string section_text(const std::vector<std::uint32_t>& path) {
    std::string out;
    for (auto n : path)
        out += (out.empty() ? "" : ".") + std::to_string(n);
    return out;
}

// An attachment as a listing knows it from the message's structure: enough for a list of
// files and for fetching it by its part, without reading the message.
struct ListedAttachment {
    std::string filename, mime_type; // mime_type lower case
    std::size_t size = 0;            // decoded bytes, estimated from the encoded size
    int index = -1;                  // the leaf part, as ParsedAttachment::index counts
};

struct Row {
    std::uint32_t uid = 0;
    bool seen = false, flagged = false;
    std::uint32_t size = 0;
    int attachments = 0;
    // The attachments counted, when the structure listed them (rows cached before lack them).
    std::optional<std::vector<ListedAttachment>> attachment_list;
    std::string subject, from, to, cc, date;
    std::string body;         // only for full fetches
    std::uint64_t modseq = 0; // MODSEQ when the server reported one
    bool has_flags = false;   // FLAGS came with the row (an unsolicited FETCH may lack them)
    bool structure = false;   // BODYSTRUCTURE was read: `text_part` is known
    std::optional<TextPart> text_part;
    std::optional<std::string> snippet; // nullopt: not fetched yet
    // Items::Outline: the message's parts and its header block.
    std::optional<Part> outline;
    std::optional<std::string> header;
};

// What a FETCH asks for: flags alone, list headers, headers and the whole message, only the
// structure (for cached rows that still lack a preview), or list headers with the message's
// parts and header block (opening it part by part).
enum class Items { Flags, Headers, Full, Structure, Outline };

// A UID set with runs of consecutive UIDs as ranges, so long lists stay short on the wire.
inline mailimap_set* uid_set(std::vector<std::uint32_t> uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    mailimap_set* set = mailimap_set_new_empty();
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1)
            ++j;
        if (i == j)
            mailimap_set_add_single(set, uids[i]);
        else
            mailimap_set_add_interval(set, uids[i], uids[j]);
        i = j + 1;
    }
    return set;
}

struct Mailbox {
    std::string name;
    std::string id;
};

class ImapService final : public MailService {
  public:
  public:
    ImapService(AccountConfig account, const std::filesystem::path& cache_db,
                ImapTimeouts timeouts);
    ~ImapService() override;
    MailResult<void> verify() override;
    MailResult<std::vector<FolderInfo>> folders() override;
    MailResult<MessagePage> list(const ListRequest& request) override;
    MailResult<json> message(const std::string& id, const std::optional<std::string>&) override;
    MailResult<void> act(const std::string& id, MessageAction action,
                         const std::optional<std::string>&) override;
    MailResult<void> remove(const std::string& id, const std::optional<std::string>&) override;
    MailResult<std::string> attachment(const std::string& message_id,
                                       const std::string& attachment_id, std::optional<int> index,
                                       const std::optional<std::string>&) override;
    MailResult<AttachmentFile> attachment_file(const std::string& message_id,
                                               const std::string& attachment_id,
                                               std::optional<int> index,
                                               const std::optional<std::string>&) override;
    MailResult<void> send(const OutgoingMessage& message) override;
    MailResult<void> file_in_sent(const std::string& mime, const std::string& message_id) override;
    MailResult<std::string> save_draft(const OutgoingMessage& message) override;
    MailResult<json> profile() override;

  private:
    AccountConfig account_;
    // account_tag of this account: in every id it makes, checked in every id it reads.
    std::string tag_;
    ImapTimeouts timeouts_;
    std::string server_name_; // libetpan takes the SNI name as a mutable C string
    // One connection, one call at a time; a caller waits for it only while the server answers
    // (see `run`).
    std::timed_mutex mutex_;
    std::atomic<std::int64_t> heard_ms_{0}; // when the server last sent the holder something
    sqlite3* db_ = nullptr;                 // header cache, may be absent
    mailimap* imap_ = nullptr;
    bool lost_ = false;
    std::string current_;      // selected mailbox name
    std::uint64_t modseq_ = 0; // HIGHESTMODSEQ when `current_` was selected; 0 without CONDSTORE
    std::optional<std::vector<Mailbox>> boxes_;
    // While set, what the server sends is also copied here (the answers libetpan keeps only
    // the last of, such as STATUS).
    std::string* capture_ = nullptr;
    // The server refused its LIST with counts, or answered it in a form we could not read:
    // ask per folder.
    bool list_status_off_ = false;

    // The last plain first page, and what it was read from, while its folder stays selected.
    struct WarmPage {
        std::string box, folder_id;
        int size = 0;
        std::uint32_t validity = 0, exists = 0;
        std::uint64_t modseq = 0;        // the page's flags are current up to here; 0: no CONDSTORE
        std::vector<std::uint32_t> uids; // what the newest-UID search returned
        std::vector<Row> rows;           // the page, newest first
        int estimate = 0;
        std::optional<std::string> next_token;
    };
    // Outlives other commands on the same selection: whatever they announced shows in the
    // count, and mail that came in with an expunge is above the page (see `warm_page`).
    std::optional<WarmPage> warm_;

    // --- what a message sent or saved answers (imap_actions.cpp) ---
    struct Answering {
        Threading threading;
        std::optional<MessageRef> original; // the message it answers, when it could be read
        OutgoingMessage::Answer answer = OutgoingMessage::Answer::None;
    };
    std::optional<ParsedMessage> header_of(const std::string& id);
    Answering answering(const OutgoingMessage& message);
    void mark_answered(const Answering& a);

    // --- connection and session (imap_service.cpp) ---
    MailError note(int rc, const char* what);
    void drop();
    static std::int64_t now_ms();
    static void heard_from_server(mailstream*, int log_type, const char*, size_t, void* self);

    // Runs `f` on a logged-in connection; once more on a fresh one when the server dropped us.
    // A call that finds the connection taken waits while the server keeps answering the call
    // ahead; once that server has been silent for `busy_wait` it gives up: the call ahead may
    // be held up to its time-outs, and the callers behind it (and the HTTP workers they
    // occupy) must not queue that long.
    template <class F> auto run(F&& f) -> decltype(f()) {
        std::unique_lock lock(mutex_, std::defer_lock);
        const std::int64_t asked = now_ms();
        const std::int64_t step = std::min<std::int64_t>(100, timeouts_.busy_wait.count());
        while (!lock.try_lock_for(std::chrono::milliseconds(step))) {
            const std::int64_t now = now_ms();
            if (now - heard_ms_ >= timeouts_.busy_wait.count() ||
                now - asked >= std::chrono::milliseconds(timeouts_.queue_limit).count())
                return std::unexpected(err(MailError::Kind::Busy, kBusy));
        }
        heard_ms_ = now_ms(); // the server's silence is measured from here
        SigpipeGuard no_sigpipe;
        for (int attempt = 0;; ++attempt) {
            bool fresh = imap_ == nullptr;
            if (!imap_) {
                // A connect is silent until the greeting and has its own limit: callers
                // behind it wait that out before the silence counts.
                heard_ms_ = now_ms() + std::chrono::milliseconds(timeouts_.connect).count();
                if (auto c = connect(); !c) {
                    lost_ = true; // a half-made connection: close it without a goodbye
                    drop();
                    return std::unexpected(c.error());
                }
            }
            lost_ = false;
            auto r = f();
            if (r || !lost_)
                return r;
            drop();
            if (fresh || attempt > 0)
                return r;
        }
    }

    MailResult<void> connect();
    void refresh_capabilities();
    bool has(const char* capability);
    MailResult<void> check_certificate();

    // --- folders, listing, search and previews (imap_listing.cpp) ---
    MailResult<std::vector<Mailbox>> list_mailboxes();
    std::vector<Mailbox> mailboxes_from(clist* listed);
    MailResult<std::optional<std::map<std::string, MailboxCounts>>> list_with_counts();
    MailResult<std::vector<std::pair<Mailbox, std::optional<std::pair<int, int>>>>> folder_counts();
    MailResult<std::string> mailbox_for(const std::string& folder_id);
    MailResult<std::string> select_folder(const std::string& folder_id, bool news_in = false);
    std::uint32_t selected_exists() const;
    MailResult<std::optional<MessagePage>> warm_page(WarmPage& w, bool& news_in);
    std::uint32_t uidvalidity() const;
    std::optional<std::pair<int, int>> status(const std::string& name);
    MailResult<std::vector<std::uint32_t>> search(int flag_type,
                                                  const std::vector<std::string>& words);
    MailResult<std::vector<std::uint32_t>> uid_search(const std::string& line);
    MailResult<std::vector<std::uint32_t>> newest_uids(std::uint32_t exists, int n);
    MailResult<std::map<std::uint32_t, Row>> fetch_rows(const std::vector<std::uint32_t>& uids,
                                                        bool full, bool headers = true);
    MailResult<std::map<std::uint32_t, Row>> fetch_set(mailimap_set* set, Items items,
                                                       std::uint64_t changed_since);
    MailResult<std::map<std::uint32_t, std::string>>
    fetch_partial(const std::vector<std::uint32_t>& uids, const std::vector<std::uint32_t>& path);
    MailResult<std::map<std::uint32_t, Row>> fetch_outline(std::uint32_t uid);
    MailResult<std::map<std::string, std::string>>
    fetch_sections(std::uint32_t uid, const std::vector<std::string>& sections);
    MailResult<std::vector<std::uint32_t>> fill_snippets(std::map<std::uint32_t, Row>& rows);
    json row_json(const Row& row, const std::string& folder_id, std::uint32_t validity) const;

    // --- the header cache (imap_header_cache.cpp) ---
    static void keep_damaged_cache_aside(const std::filesystem::path& file);
    void open_cache(const std::filesystem::path& file);
    bool has_snippet_column();
    std::string cache_account() const;

    // One write transaction that is rolled back unless committed, so no early return or
    // exception leaves the cache file locked for every other connection.
    class Transaction {
      public:
        explicit Transaction(sqlite3* db)
            : db_(db), open_(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {}
        ~Transaction() {
            if (open_)
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void commit() {
            if (open_ && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
                open_ = false;
        }

      private:
        sqlite3* db_;
        bool open_;
    };

    struct Stmt {
        sqlite3_stmt* s = nullptr;
        Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
        ~Stmt() { sqlite3_finalize(s); }
        explicit operator bool() const { return s != nullptr; }
    };

    static json row_to_cache(const Row& r);
    static std::optional<Row> row_from_cache(std::uint32_t uid, bool seen, bool flagged,
                                             const char* text);
    void bind_folder(sqlite3_stmt* st, const std::string& acct, const std::string& box);
    std::uint64_t stored_modseq(const std::string& acct, const std::string& box,
                                std::uint32_t validity);
    void store_modseq(const std::string& acct, const std::string& box, std::uint32_t validity,
                      std::uint64_t modseq);
    std::vector<std::uint32_t> cached_uids(const std::string& acct, const std::string& box,
                                           std::uint32_t validity, std::uint32_t from);
    void prune_cache(const std::string& box, std::uint32_t validity, std::uint32_t from,
                     const std::vector<std::uint32_t>& listed);
    MailResult<std::map<std::uint32_t, Row>> cached_rows(const std::string& box,
                                                         std::uint32_t validity,
                                                         const std::vector<std::uint32_t>& uids,
                                                         std::uint64_t& mark);
    void store_flags(const std::string& acct, const std::string& box, std::uint32_t validity,
                     const std::map<std::uint32_t, std::pair<bool, bool>>& changed);
    MailResult<std::map<std::uint32_t, Row>>
    fetch_flag_rows(const std::vector<std::uint32_t>& uids);

    // --- opening and acting on messages (imap_actions.cpp) ---
    MailResult<MessageRef> own_ref(const std::string& id) const;
    MailResult<void> locate(const MessageRef& ref);
    MailResult<std::pair<Row, ParsedMessage>> read_parts(const MessageRef& ref, int want);
    MailResult<void> exists(std::uint32_t uid);
    MailResult<void> store_flag(std::uint32_t uid, mailimap_flag* flag, bool add);
    MailResult<void> delete_uid(std::uint32_t uid);
    void drop_replaced_draft(const std::string& id, const std::string& drafts_box);
    MailResult<void> file_sent_copy(const std::string& mime, const std::string& message_id);
    MailResult<void> move_to(const MessageRef& ref, const std::string& target_id);
};

} // namespace sidecar::mail::imap_internal
