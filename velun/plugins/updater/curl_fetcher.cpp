/*
 * Downloads one address into memory with libcurl. Each get makes its own handle and a Transfer on
 * the stack, which libcurl hands back to on_write for every piece of the body; start reports the
 * beginning once, and on_chunk follows with piece sizes. The body is capped at max_bytes. An HTTP
 * error status is not a failure here: it comes back in the response for the caller to judge, but
 * the progress callbacks stay silent for it.
 */
#include "fetch.hpp"

#include "velun/curl/curl_library.hpp"

namespace velun::updater {

namespace {

// The state shared between get and on_write. The pointers are borrowed and stay valid because
// easy_perform returns before get's locals go away.
struct Transfer {
    const curl::Library* lib;
    const FetchRequest* request;
    CURL* curl;
    std::string body;
    bool started = false;
    bool too_large = false;
};

bool success_status(const Transfer& t) {
    long status = 0;
    t.lib->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
}

void start(Transfer& t) {
    if (t.started)
        return;
    // Set before the status test, so an answer with an error status also counts as started and is
    // not looked at again.
    t.started = true;
    if (!t.request->on_start || !success_status(t))
        return;
    // libcurl reports -1 when the server names no length; that becomes nullopt, so 0 keeps its
    // meaning of an empty body.
    curl_off_t length = -1;
    t.lib->easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.request->on_start(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
}

std::size_t on_write(char* data, std::size_t, std::size_t size, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    start(t);
    // Tested before the append, so body never exceeds the limit; a body of exactly max_bytes
    // passes.
    if (t.body.size() + size > t.request->max_bytes) {
        t.too_large = true;
        // Any count other than size makes libcurl stop with a write error, and too_large tells get
        // the real cause.
        return 0; // ends the transfer
    }
    t.body.append(data, size);
    if (t.request->on_chunk && success_status(t))
        t.request->on_chunk(size);
    return size;
}

class CurlFetcher : public Fetcher {
  public:
    explicit CurlFetcher(std::string user_agent) : user_agent_(std::move(user_agent)) {}

    std::expected<FetchResponse, std::string> get(const FetchRequest& request) override {
        auto opened = curl::library();
        if (!opened)
            return std::unexpected("cannot fetch " + request.url + ": " + opened.error());
        const curl::Library& lib = **opened;
        std::unique_ptr<CURL, decltype(lib.easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
        if (!curl)
            return std::unexpected(std::string("cannot start an HTTP transfer"));
        CURL* c = curl.get();
        Transfer t{&lib, &request, c, {}};
        char error[CURL_ERROR_SIZE] = "";

        curl_slist* headers = nullptr;
        for (const auto& [name, value] : request.headers)
            headers = lib.slist_append(headers, (name + ": " + value).c_str());
        // libcurl keeps a pointer to this list and does not copy it, so the list has to live until
        // the transfer is over.
        std::unique_ptr<curl_slist, decltype(lib.slist_free_all)> header_list(headers,
                                                                              lib.slist_free_all);

        lib.easy_setopt(c, CURLOPT_URL, request.url.c_str());
        lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        lib.easy_setopt(c, CURLOPT_USERAGENT, user_agent_.c_str());
        lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        // Keeps libcurl from using signals for its timeouts, which would not suit a program with
        // several threads.
        lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // Plain http only reaches loopback (checked by the caller); a redirect
        // may never downgrade to it.
        lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
        lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        lib.easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        // A configured proxy would look for a loopback address on its own machine, so these hosts
        // are reached directly.
        lib.easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
        lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
        if (request.timeout.count() > 0)
            lib.easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
        // Ends a transfer that stays below 1 byte per second for this many seconds. A slow
        // download that keeps moving goes on, unless the total timeout above is set and runs out.
        if (request.stall_timeout.count() > 0) {
            lib.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
            lib.easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                            static_cast<long>(request.stall_timeout.count()));
        }
        lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
        lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);

        CURLcode rc = lib.easy_perform(c);
        // Comes before the look at rc, which in this case holds just the general write error.
        if (t.too_large)
            return std::unexpected("the answer of " + request.url + " is larger than " +
                                   std::to_string(request.max_bytes) + " bytes");
        if (rc == CURLE_OPERATION_TIMEDOUT)
            return std::unexpected("timeout: " + request.url + " did not answer in time");
        if (rc != CURLE_OK)
            return std::unexpected("cannot fetch " + request.url + ": " +
                                   (error[0] ? std::string(error) : lib.easy_strerror(rc)));
        start(t); // an empty body never reached the write callback
        FetchResponse response;
        lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
        response.body = std::move(t.body);
        return response;
    }

  private:
    std::string user_agent_;
};

} // namespace

std::shared_ptr<Fetcher> make_curl_fetcher(std::string user_agent) {
    return std::make_shared<CurlFetcher>(std::move(user_agent));
}

} // namespace velun::updater
