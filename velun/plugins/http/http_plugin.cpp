/*
 * Runs the page's HTTP requests on one worker thread that drives libcurl's multi interface. fetch
 * checks the URL against the call's scopes, queues a Transfer and returns an id; fetch_send and
 * fetch_read_body use that id to collect the head and the body, answering at once or leaving a
 * responder for the worker. Both sides meet in an Exchange guarded by Engine::mutex, while a
 * Transfer belongs to the worker once it leaves the queue. Redirects are followed hop by hop here,
 * so each target passes the scope check before it is contacted. Stored responders are called after
 * the mutex is released.
 */
#include "http_plugin.hpp"

#include "client_config.hpp"

#include "velun/core/acl.hpp"
#include "velun/core/args.hpp"
#include "velun/curl/curl_library.hpp"
#include "velun/plugins/fs/base64.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velun::http {

namespace {

using json = nlohmann::json;
using Failure = std::unexpected<std::string>;

std::string refused_text(std::string_view url) {
    return "url not allowed on the configured scope: " + std::string(url);
}

// The URL as curl reads it, or nothing when curl would not take it.
std::optional<std::string> canonical_url(const curl::Library& lib, const std::string& url,
                                         const char* base = nullptr) {
    // The handle and the text curl allocates are released on the single path out, after the text
    // has been copied into out. With a base set first, a relative url is resolved against it,
    // which follow() relies on for Location values.
    CURLU* u = lib.url();
    if (!u)
        return std::nullopt;
    std::optional<std::string> out;
    bool ok = (!base || lib.url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK) &&
              lib.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* text = nullptr;
    if (ok && lib.url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK)
        out = text;
    lib.free(text);
    lib.url_cleanup(u);
    return out;
}

// Checked as given and as curl will send it, so the two readings cannot differ.
bool allowed(const curl::Library& lib, const CallScopes& scopes, const std::string& url) {
    if (!url_allowed(scopes, url))
        return false;
    // A URL that curl cannot parse is refused, so after a true result canonical_url has a value
    // for the same text.
    auto c = canonical_url(lib, url);
    return c && url_allowed(scopes, *c);
}

// Builds scheme, host and port for comparing two hops. The default port is written out, so an
// https URL without a port equals the same one with :443. Text that does not parse stands for
// itself and matches only an identical text.
std::string origin_of(const std::string& url) {
    auto p = parse_url(url);
    if (!p)
        return url;
    int port = p->port.value_or(p->scheme == "https" ? 443 : 80);
    return p->scheme + "://" + p->host + ":" + std::to_string(port);
}

// Header bytes are Latin-1 as far as the page is concerned.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        // Each byte from 0x80 up becomes two: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
        // The result is valid UTF-8 whatever the server sent, as the JSON head requires.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void drop_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const auto& h) {
        for (auto n : names)
            if (same_name(h.first, n))
                return true;
        return false;
    });
}

bool has_header(const HeaderList& headers, std::string_view name) {
    for (const auto& h : headers)
        if (same_name(h.first, name))
            return true;
    return false;
}

// What the page and the worker share, under Engine::mutex.
struct Exchange {
    std::uint32_t rid = 0;
    // Atomic because the worker reads it without the mutex, in run(), on_body() and done(). The
    // Transfer holds its own reference to the Exchange, so the flag stays readable after cancel()
    // has erased the map entry.
    std::atomic<bool> cancelled{false};
    bool head_ready = false;
    nlohmann::ordered_json head;
    bool body_ready = false;
    std::string body;
    std::optional<std::string> error;
    // Set while a fetch_send or fetch_read_body call is deferred. Whoever takes a responder out
    // under the mutex must answer it, and clearing or erasing it there prevents a second answer.
    std::optional<Responder> send_waiter, body_waiter;
};

// The worker's side of one request: the current hop and how it got there.
struct Transfer {
    HttpPlugin::Engine* engine = nullptr;
    const curl::Library* lib = nullptr;
    std::shared_ptr<Exchange> exchange;
    CallScopes scopes;
    // Changed by follow(): the method, body and headers here are those of the current hop, not
    // always those the page gave.
    ClientConfig config;
    std::string url; // canonical
    unsigned redirects = 0;
    CURL* easy = nullptr;
    curl_slist* header_lines = nullptr;
    // curl writes into this buffer while the handle lives, so both belong to the same object.
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::size_t max_body = 0;
    // the hop being received
    long status = 0;
    std::string reason;
    HeaderList received;
    // start_hop() resets these for each hop except head_published. That one needs no reset, since
    // a hop whose head was published is never followed.
    bool head_done = false, head_published = false, following = false, too_big = false;
    std::string location, body;

    ~Transfer() { release(); }
    // The easy handle goes first because it still refers to the header list. The handle must
    // already be out of the multi handle, which finish(), follow() and the end of run() see to.
    // Clearing the pointers makes a second call harmless.
    void release() {
        if (easy)
            lib->easy_cleanup(easy);
        if (header_lines)
            lib->slist_free_all(header_lines);
        easy = nullptr;
        header_lines = nullptr;
    }
};

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

// The page-side methods and the worker's run() share one object. Fields down to stop are for
// exchange between them; transfers is touched by the worker alone and so needs no lock.
struct HttpPlugin::Engine {
    HttpLimits limits;
    std::string user_agent = "Corvella";
    std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<Exchange>> exchanges;
    std::uint32_t next_rid = 1;
    std::vector<std::unique_ptr<Transfer>> starting;
    std::vector<std::uint32_t> cancelling;
    bool stop = false;

    // Set once by start(), on the first request.
    std::once_flag started;
    std::optional<std::string> start_error;
    const curl::Library* lib = nullptr;
    CURLM* multi = nullptr;
    CURLSH* cookies = nullptr;
    std::thread worker;

    // worker only
    std::map<std::uint32_t, std::unique_ptr<Transfer>> transfers;

    explicit Engine(HttpLimits l) : limits(l) {}

    ~Engine() {
        // Without a worker there is no thread to stop and no request in progress.
        if (!worker.joinable())
            return;
        {
            std::lock_guard guard(mutex);
            stop = true;
        }
        wake();
        // run() removes and frees its remaining transfers before it returns. Only after the join
        // can the multi handle go, and the cookie share last, since a share cannot be freed while
        // easy handles use it.
        worker.join();
        lib->multi_cleanup(multi);
        lib->share_cleanup(cookies);
    }

    // libcurl and the worker come with the first request, not with the plugin.
    std::expected<void, std::string> start() {
        // Concurrent first calls wait for one attempt. A failure is remembered in start_error and
        // returned to each later fetch; there is no second attempt.
        std::call_once(started, [this] {
            auto opened = curl::library();
            if (!opened) {
                start_error = "error sending request: " + opened.error();
                return;
            }
            lib = *opened;
            multi = lib->multi_init();
            cookies = lib->share_init();
            if (!multi || !cookies) {
                start_error = "error sending request: the HTTP client could not start";
                return;
            }
            // Every transfer runs on the worker, so the shared jar needs no locks.
            lib->share_setopt(cookies, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
            // The thread comes last, because run() uses lib and multi from its first round.
            worker = std::thread([this] { run(); });
        });
        if (start_error)
            return Failure(*start_error);
        return {};
    }

    // Needs lib and multi, so start() must have succeeded. cancel() meets this because it wakes
    // only after finding an id, and ids are handed out only by a fetch that got past start().
    void wake() { lib->multi_wakeup(multi); }

    // ---- page side ----

    Answer fetch(Invocation& call) {
        auto config = parse_client_config(call.args);
        if (!config)
            return Failure(config.error());
        // This first check needs no curl, so a URL refused here does not load the library or start
        // the worker. The fuller check has to wait until lib is set.
        if (!url_allowed(call.scopes, config->url))
            return Failure(refused_text(config->url));
        if (auto r = start(); !r)
            return Failure(r.error());
        if (!allowed(*lib, call.scopes, config->url))
            return Failure(refused_text(config->url));
        auto t = std::make_unique<Transfer>();
        t->exchange = std::make_shared<Exchange>();
        // A copy, because redirects are checked on the worker after this call has returned.
        t->scopes = call.scopes;
        // allowed() has just shown that curl accepts this URL, so the optional holds a value.
        t->url = *canonical_url(*lib, config->url);
        t->config = std::move(*config);
        t->max_body = limits.max_body;
        t->engine = this;
        t->lib = lib;
        std::uint32_t rid;
        {
            std::lock_guard guard(mutex);
            // The id is saved in a local because t is empty after the move. Registering the
            // exchange and queueing the transfer under one lock means the worker cannot report on
            // an id the page side does not know.
            rid = next_rid++;
            t->exchange->rid = rid;
            exchanges[rid] = t->exchange;
            starting.push_back(std::move(t));
        }
        wake();
        return json(rid);
    }

    std::expected<std::uint32_t, std::string> rid_of(std::string_view command, const json& args) {
        auto it = args.is_object() ? args.find("rid") : args.end();
        if (!args.is_object() || it == args.end())
            return Failure(invalid_args_text(
                command, "rid", "command " + std::string(command) + " missing required key rid"));
        // Accepts integers from 0 to 4294967295. 4294967296, -1 and 3.0 are refused; without the
        // range test a large number would be cut down to some other request's id.
        if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
            it->get<std::int64_t>() > UINT32_MAX)
            return Failure(
                invalid_args_text(command, "rid", json_type_mismatch(*it, "a request id")));
        return it->get<std::uint32_t>();
    }

    static std::string unknown(std::uint32_t rid) {
        return "no request has the id " + std::to_string(rid);
    }

    InvokeResult send(Invocation& call) {
        auto rid = rid_of("fetch_send", call.args);
        if (!rid)
            return Answer(Failure(rid.error()));
        std::lock_guard guard(mutex);
        auto it = exchanges.find(*rid);
        if (it == exchanges.end())
            return Answer(Failure(unknown(*rid)));
        Exchange& x = *it->second;
        // The head is tested before the error, so a request that broke off during its body still
        // delivers its head here and its error through read_body(). The entry stays, because the
        // body has yet to be fetched.
        if (x.head_ready)
            return Answer(x.head);
        if (x.error) {
            auto error = *x.error;
            // The error is copied out first, since erasing the entry may destroy the Exchange that
            // x refers to.
            exchanges.erase(it);
            return Answer(Failure(error));
        }
        x.send_waiter = call.responder;
        return Deferred{};
    }

    InvokeResult read_body(Invocation& call) {
        auto rid = rid_of("fetch_read_body", call.args);
        if (!rid)
            return Answer(Failure(rid.error()));
        std::lock_guard guard(mutex);
        auto it = exchanges.find(*rid);
        if (it == exchanges.end())
            return Answer(Failure(unknown(*rid)));
        Exchange& x = *it->second;
        if (x.body_ready || x.error) {
            // Body and error are each delivered once: the entry goes with the answer, and a
            // further call hears that the id is unknown.
            Answer a = x.error ? Answer(Failure(*x.error)) : Answer(base64_encode(x.body));
            exchanges.erase(it);
            return a;
        }
        x.body_waiter = call.responder;
        return Deferred{};
    }

    Answer cancel(std::string_view command, Invocation& call) {
        auto rid = rid_of(command, call.args);
        if (!rid)
            return Failure(rid.error());
        std::vector<Responder> waiting;
        {
            std::lock_guard guard(mutex);
            auto it = exchanges.find(*rid);
            // Cancelling what has finished is not an error, as with an abort after the fact.
            if (it == exchanges.end())
                return nullptr;
            Exchange& x = *it->second;
            // Stops the transfer at three points: run() skips it if it has not started, on_body()
            // refuses more data, and done() ends it without an answer. The queued id lets the
            // worker remove it even when no data arrives.
            x.cancelled = true;
            for (auto* w : {&x.send_waiter, &x.body_waiter})
                if (*w)
                    waiting.push_back(**w);
            exchanges.erase(it);
            cancelling.push_back(*rid);
        }
        wake();
        // The copies are answered outside the lock, so a responder that leads back into the engine
        // cannot deadlock on the mutex.
        for (auto& r : waiting)
            r.respond(Failure(std::string(cancelled_text)));
        return nullptr;
    }

    // ---- worker side ----

    void run() {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> fresh;
            std::vector<std::uint32_t> gone;
            {
                std::lock_guard guard(mutex);
                if (stop)
                    break;
                // Both queues are taken in one locked step. A request queued and cancelled before
                // this point therefore shows up in both: the loop below skips it, and finish()
                // finds nothing to remove.
                fresh.swap(starting);
                gone.swap(cancelling);
            }
            for (auto& t : fresh) {
                std::uint32_t rid = t->exchange->rid;
                if (t->exchange->cancelled)
                    continue;
                Transfer& ref = *t;
                // Stored before start_hop() so that fail() can find and erase it. ref stays valid
                // across the move because the map owns the same heap object; after fail() it is
                // gone.
                transfers[rid] = std::move(t);
                if (auto r = start_hop(ref); !r)
                    fail(ref, r.error());
            }
            for (auto rid : gone)
                finish(rid);
            int running = 0;
            lib->multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = lib->multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                Transfer* t = nullptr;
                lib->easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
                // The result is passed by value before done() runs, because removing the handle
                // from the multi handle invalidates msg.
                if (t)
                    done(*t, msg->data.result);
            }
            // Sleeps until there is socket activity, a curl timer, a wake() or one second has
            // passed. curl remembers a wakeup sent before the poll begins, so work queued after
            // the swap above is still picked up promptly.
            lib->multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // Stopping: whatever is still waiting hears that it was cancelled.
        std::vector<Responder> waiting;
        {
            std::lock_guard guard(mutex);
            for (auto& [rid, x] : exchanges)
                for (auto* w : {&x->send_waiter, &x->body_waiter})
                    if (*w)
                        waiting.push_back(**w);
            exchanges.clear();
            starting.clear();
        }
        // Handles leave the multi handle before clearing the map frees them through ~Transfer.
        for (auto& [rid, t] : transfers)
            lib->multi_remove_handle(multi, t->easy);
        transfers.clear();
        for (auto& r : waiting)
            r.respond(Failure(std::string(cancelled_text)));
    }

    // Ends the worker's side of a request and destroys its Transfer, so callers must not touch
    // their reference afterwards. An id that is already gone is ignored, which happens when a
    // cancel arrives after completion.
    void finish(std::uint32_t rid) {
        auto it = transfers.find(rid);
        if (it == transfers.end())
            return;
        if (it->second->easy)
            lib->multi_remove_handle(multi, it->second->easy);
        transfers.erase(it);
    }

    // Builds a fresh easy handle for t.url and adds it to the multi handle. It serves the first
    // request and each redirect alike, so whatever belonged to the previous hop is cleared first.
    std::expected<void, std::string> start_hop(Transfer& t) {
        t.release();
        t.status = 0;
        t.reason.clear();
        t.received.clear();
        t.head_done = t.following = t.too_big = false;
        t.location.clear();
        t.body.clear();
        t.error_buffer[0] = 0;

        CURL* e = t.easy = lib->easy_init();
        if (!e)
            return Failure(
                std::string("error sending request: the HTTP client could not start a transfer"));
        const ClientConfig& c = t.config;
        // Lets run() get from a finished handle back to its Transfer. The pointer stays good
        // because the Transfer lives on the heap and does not move.
        lib->easy_setopt(e, CURLOPT_PRIVATE, &t);
        lib->easy_setopt(e, CURLOPT_URL, t.url.c_str());
        lib->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        lib->easy_setopt(e, CURLOPT_FOLLOWLOCATION,
                         0L); // each hop is checked against the scope here
        // Keeps curl from using signals for timeouts, which is not workable off the main thread.
        lib->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        lib->easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
        lib->easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        // Without this, a proxy's reply to CONNECT would reach on_header() and look like the
        // response head.
        lib->easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        lib->easy_setopt(e, CURLOPT_SHARE, cookies);
        lib->easy_setopt(e, CURLOPT_COOKIEFILE, "");
        lib->easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
        if (c.connect_timeout_ms > 0)
            lib->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, c.connect_timeout_ms);
        lib->easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        lib->easy_setopt(e, CURLOPT_HEADERDATA, &t);
        lib->easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        lib->easy_setopt(e, CURLOPT_WRITEDATA, &t);

        if (c.method == "GET") {
            lib->easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (c.method == "HEAD") {
            lib->easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            // PUT, DELETE and the rest replace only the method word. The body, if there is one,
            // goes through the POST options below; without one nothing is sent.
            if (c.method != "POST")
                lib->easy_setopt(e, CURLOPT_CUSTOMREQUEST, c.method.c_str());
            if (c.body || c.method == "POST") {
                static const char empty[] = "";
                // curl keeps this pointer without copying, so config.body must not change until
                // the handle is released. The size is given separately, so bodies containing NUL
                // bytes are sent whole.
                lib->easy_setopt(e, CURLOPT_POSTFIELDS, c.body ? c.body->data() : empty);
                lib->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(c.body ? c.body->size() : 0));
            }
        }

        auto add = [&](const std::string& line) {
            t.header_lines = lib->slist_append(t.header_lines, line.c_str());
        };
        // "name;" is curl's notation for a header with an empty value; "name:" would tell it to
        // leave the header out.
        for (const auto& [name, value] : c.headers)
            add(value.empty() ? name + ";" : name + ": " + value);
        add("Expect:"); // no 100-continue round trip
        if (!has_header(c.headers, "Content-Type"))
            add("Content-Type:"); // curl would invent a form type
        if (!has_header(c.headers, "User-Agent"))
            lib->easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
        // The list is not copied either; header_lines holds it until release().
        lib->easy_setopt(e, CURLOPT_HTTPHEADER, t.header_lines);

        if (lib->multi_add_handle(multi, e) != CURLM_OK)
            return Failure(
                std::string("error sending request: the HTTP client could not start a transfer"));
        return {};
    }

    // Called by curl with one header line at a time, on the worker inside multi_perform. Returning
    // the full length means the line was accepted, including lines that are ignored.
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        std::size_t len = size * n;
        std::string_view line(data, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        // One transfer may bring several heads, such as a 100 before the 200, so each status line
        // starts the collection afresh.
        if (line.starts_with("HTTP/")) {
            t.received.clear();
            t.head_done = false;
            auto sp = line.find(' ');
            std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
            // For "HTTP/1.1 404 Not Found" the rest is "404 Not Found": 3 characters give the
            // status, and the text from index 4 is the reason. HTTP/2 has no reason, which leaves
            // it empty.
            t.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
            t.reason = rest.size() > 4 ? latin1_to_utf8(rest.substr(4)) : "";
            return len;
        }
        if (t.head_done)
            return len; // trailers
        if (line.empty()) {
            if (t.status >= 100 && t.status < 200)
                return len; // an interim answer; the real one follows
            t.head_done = true;
            t.engine->on_head(t);
            return len;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !t.received.empty()) {
            auto more = line.find_first_not_of(" \t");
            t.received.back().second += " " + latin1_to_utf8(line.substr(more));
            return len;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return len;
        std::string_view value = line.substr(colon + 1);
        auto start = value.find_first_not_of(" \t");
        value = start == std::string_view::npos ? "" : value.substr(start);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        t.received.emplace_back(latin1_to_utf8(line.substr(0, colon)), latin1_to_utf8(value));
        return len;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        std::size_t len = size * n;
        // Any result other than len makes curl end the transfer with a write error. done() looks
        // at these flags before the code, so that error is not reported as a network failure.
        if (t.following || t.exchange->cancelled)
            return 0; // stops this hop
        // Checked before appending, so the buffer never exceeds the limit; a body of exactly
        // max_body bytes passes. curl hands over decoded data, so the limit counts decompressed
        // bytes.
        if (t.body.size() + len > t.max_body) {
            t.too_big = true;
            return 0;
        }
        t.body.append(data, len);
        return len;
    }

    // The final response's head is in: the page may read it.
    void on_head(Transfer& t) {
        // With a limit of 0, or without a Location, the redirect itself becomes the page's
        // response. If Location is repeated, the last one counts.
        if (is_redirect(t.status) && t.config.max_redirections > 0) {
            for (const auto& [name, value] : t.received)
                if (same_name(name, "Location"))
                    t.location = value;
            if (!t.location.empty()) {
                t.following = true;
                return;
            }
        }
        // Cookies are left out of what the page sees; curl still stores them in the shared jar.
        json headers = json::array();
        for (const auto& [name, value] : t.received)
            if (!same_name(name, "Set-Cookie") && !same_name(name, "Set-Cookie2"))
                headers.push_back(json::array({name, value}));
        nlohmann::ordered_json head = {{"status", t.status},
                                       {"statusText", t.reason},
                                       {"headers", std::move(headers)},
                                       {"url", t.url},
                                       {"rid", t.exchange->rid}};
        t.head_published = true;
        std::optional<Responder> waiter;
        {
            std::lock_guard guard(mutex);
            Exchange& x = *t.exchange;
            // A copy stays in the exchange for a fetch_send that comes later, while the waiter
            // gets the original.
            x.head = head;
            x.head_ready = true;
            // If cancel() got in first, it has already answered the waiter, so none is taken here.
            if (!x.cancelled)
                std::swap(waiter, x.send_waiter);
        }
        if (waiter)
            waiter->respond(std::move(head));
    }

    // Ends the request with an error for whoever waits, or for the next call.
    void fail(Transfer& t, std::string error) {
        std::vector<Responder> waiting;
        {
            std::lock_guard guard(mutex);
            Exchange& x = *t.exchange;
            // A cancelled request has had its answer already, and its entry has left the map.
            if (!x.cancelled) {
                for (auto* w : {&x.send_waiter, &x.body_waiter})
                    if (*w)
                        waiting.push_back(**w), w->reset();
                // With nobody waiting, the error is kept for the next fetch_send or
                // fetch_read_body. Otherwise it has been delivered and the id is retired.
                if (waiting.empty())
                    x.error = error;
                else
                    exchanges.erase(x.rid);
            }
        }
        for (auto& r : waiting)
            r.respond(Failure(error));
        finish(t.exchange->rid);
    }

    // Called once per finished hop, and the order of tests matters: a cancelled, redirected or
    // oversized hop usually ends with a write error that on_body() caused, so those cases come
    // before the check of code.
    void done(Transfer& t, CURLcode code) {
        if (t.exchange->cancelled)
            return finish(t.exchange->rid);
        if (t.following)
            return follow(t);
        if (t.too_big)
            return fail(t, "the response body is larger than the limit of " +
                               std::to_string(t.max_body) + " bytes");
        // The buffer often has more detail than the general text for the code, but curl may leave
        // it empty.
        if (code != CURLE_OK)
            return fail(t, "error sending request: " + std::string(t.error_buffer[0]
                                                                       ? t.error_buffer
                                                                       : lib->easy_strerror(code)));
        if (!t.head_published)
            return fail(t, std::string("error sending request: the server sent no response"));
        std::optional<Responder> waiter;
        std::string body = std::move(t.body);
        {
            std::lock_guard guard(mutex);
            Exchange& x = *t.exchange;
            // A waiting call gets the body directly and the entry is dropped. Otherwise the body
            // is stored for read_body(), and waiter stays empty, so the moved-from string is not
            // used below.
            if (x.body_waiter) {
                std::swap(waiter, x.body_waiter);
                exchanges.erase(x.rid);
            } else {
                x.body = std::move(body);
                x.body_ready = true;
            }
        }
        if (waiter)
            waiter->respond(base64_encode(body));
        finish(t.exchange->rid);
    }

    void follow(Transfer& t) {
        ClientConfig& c = t.config;
        // With a limit of 20, redirects 0 to 19 pass and the 21st redirect response fails the
        // request.
        if (t.redirects >= c.max_redirections)
            return fail(t, "error sending request: too many redirects (at most " +
                               std::to_string(c.max_redirections) + " are followed)");
        // Resolves a relative Location against the current hop, so "/b" stays on the same host.
        auto next = canonical_url(*lib, t.location, t.url.c_str());
        if (!next)
            return fail(t, "error sending request: the redirect location is not a valid URL");
        if (!allowed(*lib, t.scopes, *next))
            return fail(t, refused_text(*next));
        // 303 turns everything but HEAD into GET, while 301 and 302 do so only for POST. 307 and
        // 308 keep method and body, as does a PUT answered with 301. Headers describing the body
        // go with it.
        if ((t.status == 303 && c.method != "HEAD") ||
            ((t.status == 301 || t.status == 302) && c.method == "POST")) {
            c.method = "GET";
            c.body.reset();
            drop_headers(c.headers, {"Content-Type", "Content-Encoding", "Content-Language",
                                     "Content-Location"});
        }
        // Credentials meant for one origin do not travel to another.
        if (origin_of(*next) != origin_of(t.url))
            drop_headers(c.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
        ++t.redirects;
        // Must come before start_hop(), whose release() frees this handle. t.url changes only now
        // because the origin comparison and the base above needed the old one.
        lib->multi_remove_handle(multi, t.easy);
        t.url = *next;
        if (auto r = start_hop(t); !r)
            fail(t, r.error());
    }
};

HttpPlugin::HttpPlugin(HttpLimits limits) : engine_(std::make_unique<Engine>(limits)) {}

// Destroying engine_ runs ~Engine, which answers deferred calls as cancelled and joins the worker.
HttpPlugin::~HttpPlugin() = default;

std::expected<void, std::string> HttpPlugin::initialize(const AppHandle& app,
                                                        const nlohmann::json&) {
    const auto& info = app.package_info();
    // Must run before the first fetch, since the worker reads user_agent without the lock. A
    // package without a name leaves the default in place.
    if (!info.name.empty())
        engine_->user_agent = info.name + "/" + info.version.to_string();
    return {};
}

InvokeResult HttpPlugin::handle(const AppHandle&, std::string_view command, Invocation& call) {
    if (command == "fetch")
        return engine_->fetch(call);
    if (command == "fetch_send")
        return engine_->send(call);
    if (command == "fetch_read_body")
        return engine_->read_body(call);
    // Both names do the same: cancelling ends the whole request, whether its head or its body is
    // pending.
    if (command == "fetch_cancel" || command == "fetch_cancel_body")
        return engine_->cancel(command, call);
    return NotHandled{};
}

} // namespace velun::http
