#include "fetch.hpp"

#include <curl/curl.h>

#include <mutex>

namespace velun::updater {

namespace {

struct Transfer {
    const FetchRequest* request;
    CURL* curl;
    std::string body;
    bool started = false;
    bool too_large = false;
};

bool success_status(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
}

void start(Transfer& t) {
    if (t.started)
        return;
    t.started = true;
    if (!t.request->on_start || !success_status(t.curl))
        return;
    curl_off_t length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.request->on_start(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
}

std::size_t on_write(char* data, std::size_t, std::size_t size, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    start(t);
    if (t.body.size() + size > t.request->max_bytes) {
        t.too_large = true;
        return 0; // ends the transfer
    }
    t.body.append(data, size);
    if (t.request->on_chunk && success_status(t.curl))
        t.request->on_chunk(size);
    return size;
}

class CurlFetcher : public Fetcher {
  public:
    explicit CurlFetcher(std::string user_agent) : user_agent_(std::move(user_agent)) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    std::expected<FetchResponse, std::string> get(const FetchRequest& request) override {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 &curl_easy_cleanup);
        if (!curl)
            return std::unexpected(std::string("cannot start an HTTP transfer"));
        CURL* c = curl.get();
        Transfer t{&request, c, {}};
        char error[CURL_ERROR_SIZE] = "";

        curl_slist* headers = nullptr;
        for (const auto& [name, value] : request.headers)
            headers = curl_slist_append(headers, (name + ": " + value).c_str());
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(
            headers, &curl_slist_free_all);

        curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent_.c_str());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // Plain http only reaches loopback (checked by the caller); a redirect
        // may never downgrade to it.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
        if (request.timeout.count() > 0)
            curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
        if (request.stall_timeout.count() > 0) {
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                             static_cast<long>(request.stall_timeout.count()));
        }
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

        CURLcode rc = curl_easy_perform(c);
        if (t.too_large)
            return std::unexpected("the answer of " + request.url + " is larger than " +
                                   std::to_string(request.max_bytes) + " bytes");
        if (rc == CURLE_OPERATION_TIMEDOUT)
            return std::unexpected("timeout: " + request.url + " did not answer in time");
        if (rc != CURLE_OK)
            return std::unexpected("cannot fetch " + request.url + ": " +
                                   (error[0] ? std::string(error) : curl_easy_strerror(rc)));
        start(t); // an empty body never reached the write callback
        FetchResponse response;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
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
