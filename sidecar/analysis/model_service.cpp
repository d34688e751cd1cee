/*
 * Asks a configured model service over HTTP for a summary, a picture description or a transcript.
 * Each request builds its own body, a JSON chat or a multipart form, and hands it to one shared
 * POST helper, which bounds the time and the answer's size and turns failures into a sentence in
 * the error half of the result. The two chat requests then share one step that digs the text out
 * of the answer; the transcript reads its own field. Nothing is retried, and curl's one-time setup
 * is the only state kept between calls.
 */
#include "sidecar/analysis/model_service.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace sidecar::analysis {
namespace {

using json = nlohmann::json;

// 2 MiB, or 2,097,152 bytes, for one answer's body.
constexpr std::size_t kMaxAnswer = 2u << 20;

// Each 3 bytes become 4 characters, and a shorter tail is padded, so the reserved length is exact:
// 5 bytes give (5 + 2) / 3 * 4 = 8.
std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The casts matter: a negative char would spread its sign bits over the other two bytes.
        // "Man" packs to 0x4D616E, whose 6-bit groups 19, 22, 5 and 46 give "TWFu".
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += t[v >> 18], out += t[(v >> 12) & 63], out += t[(v >> 6) & 63], out += t[v & 63];
    }
    // One or two bytes are left here: "M" gives "TQ==" and "Ma" gives "TWE=".
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += t[v >> 18], out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::size_t on_answer(char* data, std::size_t size, std::size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    // Taking fewer bytes than offered makes curl abort the transfer, so an oversized answer ends
    // in post as a failed request rather than as cut JSON.
    if (body->size() + size * n > kMaxAnswer) return 0;
    body->append(data, size * n);
    return size * n;
}

// Trailing slashes go because each path brings its own: a base ending in "/v1/" and one ending in
// "/v1" give the same address.
std::string endpoint(const ModelConfig& c, const char* path) {
    std::string base = c.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + path;
}

// One POST; the answer's JSON, or a sentence saying why there is none.
std::expected<json, std::string> post(const ModelConfig& c, const char* path, const std::string* json_body,
                                      curl_mime* (*form)(CURL*, const void*), const void* form_data,
                                      Clock::time_point deadline) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // The smaller of the configured timeout and the time left, which is negative once the deadline
    // has passed. With 60,000 ms configured and 8,000 left the request gets 8,000; with 300 left
    // it is not sent.
    const long timeout = std::min(c.timeout_ms, left);
    if (timeout < 500) return std::unexpected(std::string("There was no time left to ask the AI service."));
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("The AI service could not be reached."));
    std::string answer;
    curl_slist* headers = nullptr;
    const std::string auth = "Authorization: Bearer " + c.api_key;
    // Without a key no Authorization header is sent, which suits a service that asks for none.
    if (!c.api_key.empty()) headers = curl_slist_append(headers, auth.c_str());
    curl_mime* mime = nullptr;
    const std::string url = endpoint(c, path);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so it ends below as an error status and the content goes nowhere
    // but the configured address.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which do not mix with threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout, 10'000L));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Corvella");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_answer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (json_body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        // Curl keeps this pointer without copying the body, so the caller's string must live until
        // the transfer is over.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    } else {
        // `form` must be set whenever `json_body` is null. It is called here because a mime
        // structure is created for an existing handle.
        mime = form(curl, form_data);
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The status has to be read before this call, which ends the handle. The header list and the
    // form are freed after it, since the handle refers to them until then.
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (mime) curl_mime_free(mime);
    // Transport errors come before the status, which stays 0 when no answer arrived.
    if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(std::string("The AI service did not answer in time."));
    if (rc != CURLE_OK) return std::unexpected(std::string("The AI service could not be reached."));
    if (status == 401 || status == 403)
        return std::unexpected(std::string("The AI service refused the key it was given (HTTP ") +
                               std::to_string(status) + ").");
    if (status != 200)
        return std::unexpected("The AI service answered with an error (HTTP " + std::to_string(status) + ").");
    // With exceptions off, bad JSON yields a discarded value, which is not an object, so one test
    // catches both broken and unexpected answers.
    auto parsed = json::parse(answer, nullptr, false);
    if (!parsed.is_object()) return std::unexpected(std::string("The AI service's answer could not be read."));
    return parsed;
}

// The text of a chat answer, which some services give as a list of parts.
ModelReply chat_text(const std::expected<json, std::string>& answer) {
    if (!answer) return std::unexpected(answer.error());
    const json& a = *answer;
    // Keys are checked before use because indexing a const json with a missing key is undefined.
    if (a.contains("choices") && a["choices"].is_array() && !a["choices"].empty()) {
        const json& m = a["choices"][0].value("message", json::object());
        if (m.contains("content")) {
            std::string text;
            if (m["content"].is_string()) text = m["content"].get<std::string>();
            else if (m["content"].is_array())
                for (const auto& part : m["content"])
                    if (part.is_object() && part.value("text", json()).is_string())
                        text += part["text"].get<std::string>();
            // Trims the ends, and text of nothing but whitespace counts as no text. For "\n Hi.
            // \n" the first kept index is 2 and the last 4, so 3 characters remain.
            auto b = text.find_first_not_of(" \t\r\n");
            if (b != std::string::npos) return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
        }
    }
    return std::unexpected(std::string("The AI service's answer held no text."));
}

// The system message of both chat requests; the transcript request carries no prompt.
constexpr const char* kListener =
    "You help a person who cannot see the screen and listens to it with a screen reader. Answer in plain "
    "sentences without lists, headings or markup. Never guess at what is not there.";

} // namespace

// Changes with the address or any of the three models, but not with the key, timeout or upload
// limit. Going through endpoint makes a trailing slash irrelevant.
std::string ModelConfig::fingerprint() const {
    if (base_url.empty()) return "embedded";
    return endpoint(*this, "") + "|" + text_model + "|" + vision_model + "|" + speech_model;
}

ModelReply model_summary(const ModelConfig& c, const std::string& text, Clock::time_point deadline) {
    const json body = {
        {"model", c.text_model},
        {"messages",
         json::array({{{"role", "system"}, {"content", kListener}},
                      {{"role", "user"},
                       {"content", "Summarize this text in three to five sentences: what it is, its main points, "
                                   "and anything the reader is asked to do, with dates and amounts.\n\n" +
                                       text}}})}};
    // By default dump throws on invalid UTF-8; here bad bytes become the replacement character, so
    // odd text cannot stop the request.
    const std::string s = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return chat_text(post(c, "/chat/completions", &s, nullptr, nullptr, deadline));
}

ModelReply model_picture_description(const ModelConfig& c, const std::string& bytes, const std::string& mime_type,
                                     Clock::time_point deadline) {
    // The limit applies to the raw bytes. The picture travels inside the JSON as base64, a third
    // larger: 3,000,000 bytes become 4,000,000 characters.
    if (bytes.size() > c.max_upload_bytes) return std::unexpected(std::string("The picture is too large to send."));
    const json body = {
        {"model", c.vision_model},
        {"messages",
         json::array(
             {{{"role", "system"}, {"content", kListener}},
              {{"role", "user"},
               {"content", json::array({{{"type", "text"},
                                         {"text", "Describe this picture in two to four sentences: what it shows "
                                                  "and what it is for, and read out any text that matters."}},
                                        {{"type", "image_url"},
                                         {"image_url",
                                          {{"url", "data:" + mime_type + ";base64," + base64(bytes)}}}}})}}})}};
    const std::string s = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return chat_text(post(c, "/chat/completions", &s, nullptr, nullptr, deadline));
}

ModelReply model_transcript(const ModelConfig& c, const std::string& bytes, const std::string& mime_type,
                            const std::string& filename, Clock::time_point deadline) {
    if (bytes.size() > c.max_upload_bytes)
        return std::unexpected(std::string("The recording is too large to send."));
    // The sender's file name, reduced to what any form parser takes as it is.
    std::string name;
    // "my talk (1).mp3" becomes "mytalk1.mp3".
    for (char ch : filename)
        if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_') name += ch;
    name = name.substr(0, 100);
    // Holds pointers to this function's locals and arguments, which is enough because post
    // finishes the transfer before it returns.
    struct Form {
        const ModelConfig* c;
        const std::string *bytes, *mime, *name;
    } form{&c, &bytes, &mime_type, &name};
    // It captures nothing, so it converts to the plain function pointer post takes; its inputs
    // come through `data` instead.
    auto build = [](CURL* curl, const void* data) {
        const auto* f = static_cast<const Form*>(data);
        curl_mime* m = curl_mime_init(curl);
        curl_mimepart* part = curl_mime_addpart(m);
        curl_mime_name(part, "model");
        curl_mime_data(part, f->c->speech_model.c_str(), CURL_ZERO_TERMINATED);
        part = curl_mime_addpart(m);
        curl_mime_name(part, "response_format");
        curl_mime_data(part, "json", CURL_ZERO_TERMINATED);
        part = curl_mime_addpart(m);
        curl_mime_name(part, "file");
        // Curl copies the data of a part, so the recording is in memory twice while it is sent.
        curl_mime_data(part, f->bytes->data(), f->bytes->size());
        // The file name marks the part as an upload. One left empty by the filter above, such as a
        // name made wholly of symbols, becomes "audio".
        curl_mime_filename(part, f->name->empty() ? "audio" : f->name->c_str());
        curl_mime_type(part, f->mime->empty() ? "application/octet-stream" : f->mime->c_str());
        return m;
    };
    auto answer = post(c, "/audio/transcriptions", nullptr, build, &form, deadline);
    if (!answer) return std::unexpected(answer.error());
    // Returned as it came, untrimmed; unlike in chat_text, an empty string counts as an answer.
    if (answer->contains("text") && (*answer)["text"].is_string()) return (*answer)["text"].get<std::string>();
    return std::unexpected(std::string("The AI service's answer held no text."));
}

} // namespace sidecar::analysis
