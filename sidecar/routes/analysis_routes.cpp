// AI help in the reader: an attachment, or the visual sections of an image-heavy message, in
// words. The work runs on the analysis's own threads; a request waits for it within the page's
// time-out and otherwise leaves it to finish into the cache.
#include "sidecar/routes/app_internal.hpp"

#include <algorithm>
#include <cctype>

namespace sidecar::routes {

namespace {

using httplib::Request;
using httplib::Response;
using http::reply_error;
using http::reply_json;
using json = nlohmann::json;

constexpr const char* kAiOff = "AI help is turned off on this device, so attachments and pictures are not analyzed.";
constexpr const char* kTooMany = "Too many analyses were started in the last minute. Wait a minute and try again.";
// Goes out with a 504 once the wait is over. The job stays with the service, so sending the same
// request again finds the cached result or joins the running job.
constexpr const char* kStillWorking =
    "The analysis is taking longer than expected. Try again in a moment: its result will be ready then.";
constexpr const char* kNoPart = "Name the attachment with \"attachment_id\" or \"attachment_index\".";

// The unsigned char parameter matters: tolower is undefined for the negative values a plain char
// can hold for bytes above 127.
std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The attachment's part of a cache key: its id, else its position.
std::string attachment_part(const std::string& id, const std::optional<int>& index) {
    // The two prefixes keep an id and a position apart: id "3" gives "attachment:3", position 3
    // gives "attachment#3". With an empty id the index is dereferenced unchecked, so callers must
    // first refuse a request that has neither.
    if (!id.empty()) return "attachment:" + id;
    return "attachment#" + std::to_string(*index);
}

// A failed download as the download route would answer it.
analysis::Failure mail_failure(const mail::MailError& e) {
    if (e.kind == mail::MailError::Kind::NotFound)
        return {404, e.detail == kNoMessage ? kNoMessage : "Attachment not found"};
    // A scratch response lets reply_mail_error choose the status and wording, which are then read
    // back out of it. The parse is told not to throw: a body that is not JSON gives a non-object,
    // and so an empty message.
    Response r;
    reply_mail_error(r, e);
    auto j = json::parse(r.body, nullptr, false);
    return {r.status, j.is_object() ? j.value("detail", "") : ""};
}

// Fetches an attachment with the account's own engine, on the analysis's thread.
analysis::Fetch attachment_fetch(const AppContext& ctx, const store::StoredAccount& acc, std::string message_id,
                                 std::string attachment_id, std::optional<int> index, std::optional<std::string> folder,
                                 std::string filename, std::string declared_type) {
    // Everything is captured by copy, the context and the account included, because the job may
    // still run after the request that started it has returned.
    return [=]() -> std::expected<analysis::Input, analysis::Failure> {
        // Stays empty unless the callback runs, which tells "no engine" apart from a fetched file
        // and from a failed fetch. Whatever is written to the scratch response is dropped.
        std::optional<std::expected<analysis::Input, analysis::Failure>> out;
        Response unused;
        ctx.with(acc, unused, [&](mail::MailService& svc) {
            auto file = svc.attachment_file(message_id, attachment_id, index, folder);
            if (!file) {
                out = std::unexpected(mail_failure(file.error()));
                return;
            }
            std::string type = file->mime_type;
            // The client's declared type counts only when the mail service has none or the generic
            // one: "application/octet-stream" with a declared "application/pdf" goes on as
            // "application/pdf", but "image/png" stays.
            if (type.empty() || type == "application/octet-stream") type = declared_type;
            out = analysis::Input{std::move(file->bytes), type, filename};
        });
        if (!out) return std::unexpected(analysis::Failure{503, kNoEngine});
        return *out;
    };
}

// The fields both routes share. Callers add the mimeType and the naming fields themselves; no name
// occurs in both sets, so update() overwrites nothing.
json result_fields(const analysis::Result& r, bool cache_hit) {
    return {{"cacheHit", cache_hit},       {"supported", r.supported},   {"kind", r.kind},
            {"description", r.description}, {"summary", r.summary},     {"transcript", r.transcript},
            {"warnings", r.warnings},      {"engine", r.engine}};
}

// Where a part's answer comes from: the cache, a job (new or already running), or nowhere
// because the minute's allowance is used up.
struct Pending {
    std::optional<analysis::Result> cached;
    std::optional<std::shared_future<analysis::Outcome>> job;
};

// The cache is asked first, so a hit starts no job. If neither member is set on return, the
// analysis was refused, and callers must test for that before they wait.
Pending start(analysis::Service& service, const analysis::PartKey& key, analysis::Fetch fetch) {
    Pending p;
    p.cached = service.cached(key);
    if (!p.cached) p.job = service.analyze(key, std::move(fetch));
    return p;
}

// The optional number field `name`; a value that is not a whole number is refused.
bool optional_index(const json& body, const char* name, Response& res, std::optional<int>& out) {
    if (!body.contains(name) || body[name].is_null()) return true;
    auto i = http::int_field(body, name, res, 0);
    if (!i) return false;
    if (*i < 0 || *i > 100000) {
        reply_error(res, 422, std::string("The field \"") + name + "\" must be a whole number from 0.");
        return false;
    }
    out = static_cast<int>(*i);
    return true;
}

// A missing field and one of the wrong type both read as empty, so one odd entry in a list does
// not refuse the whole request.
std::string text_of(const json& j, const char* name) {
    return j.contains(name) && j[name].is_string() ? trim(j[name].get<std::string>()) : std::string();
}

// The last part of a web address's path, for a name to show ("banner.png").
std::string name_from_url(const std::string& url) {
    // The query and fragment are cut before the last slash is looked for, since they may hold
    // slashes too: "img/banner.png?next=/home" must give "banner.png", not "home". A path that
    // ends in a slash gives an empty name.
    std::string path = url.substr(0, url.find_first_of("?#"));
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.size() > 200 ? name.substr(0, 200) : name;
}

} // namespace

// Names the mailbox rather than the session, ignoring case and outer spaces. The start-up
// clean-up, the cache keys and AppContext::forget must all use this same form, or stored results
// no longer match their account.
std::string analysis_owner(const store::StoredAccount& acc) {
    return lower(acc.config.provider) + ":" + lower(trim(acc.config.email));
}

void install_analysis_routes(const AppContext& ctx) {
    auto& s = ctx.server();
    {
        // At start-up the service is told which mailboxes are still saved. Two sessions of the
        // same mailbox fall together into one entry of the set.
        std::set<std::string> owners;
        for (const auto& a : ctx.store().accounts()) owners.insert(analysis_owner(a));
        ctx.analysis().keep_only(owners);
    }

    // The context is captured by value because the one passed in is a local of App::install, gone
    // by the time a request arrives.
    s.Post("/api/attachments/analyze", [ctx](const Request& req, Response& res) {
        auto acc = ctx.authed(req, res);
        if (!acc) return;
        auto body = http::json_body(req, res, ctx.small_body());
        if (!body) return;
        auto id = http::text_field(*body, "message_id", res, true);
        if (!id) return;
        auto att = http::text_field(*body, "attachment_id", res, false);
        if (!att) return;
        auto folder = http::text_field(*body, "folder", res, false);
        if (!folder) return;
        auto filename = http::text_field(*body, "filename", res, false);
        if (!filename) return;
        auto declared = http::text_field(*body, "mime_type", res, false);
        if (!declared) return;
        std::optional<int> index;
        if (!optional_index(*body, "attachment_index", res, index)) return;
        // An id of nothing but spaces counts as missing. This check is what lets attachment_part
        // use the index when the id is empty.
        if (trim(*att).empty() && !index) return reply_error(res, 422, kNoPart);
        auto& service = ctx.analysis();
        // Stands before the cache lookup, so turning AI help off also withholds results that are
        // already cached.
        if (!service.settings().enabled) return reply_error(res, 403, kAiOff);

        const std::string f = trim(*folder);
        // Built from trimmed texts, so stray spaces make no second entry. The file name and
        // declared type are not part of it: requests that differ only in those share one result.
        // The same attachment asked for by id and by position has two keys.
        const analysis::PartKey key{analysis_owner(*acc), f, trim(*id), attachment_part(trim(*att), index)};
        auto pending = start(service, key,
                             attachment_fetch(ctx, *acc, trim(*id), trim(*att), index,
                                              f.empty() ? std::nullopt : std::optional(f), trim(*filename),
                                              trim(*declared)));
        json reply = {{"filename", trim(*filename)}};
        if (pending.cached) {
            reply["mimeType"] = pending.cached->mime_type;
            reply.update(result_fields(*pending.cached, true));
            return reply_json(res, 200, reply);
        }
        if (!pending.job) return reply_error(res, 429, kTooMany);
        // Giving up lets go of this request's share of the future only. The wait also ensures that
        // get() below returns at once.
        if (pending.job->wait_for(service.settings().attachment_wait) != std::future_status::ready)
            return reply_error(res, 504, kStillWorking);
        // A reference into the future's shared state, which `pending` keeps alive until the
        // handler returns.
        const auto& outcome = pending.job->get();
        if (!outcome) return reply_error(res, outcome.error().status, outcome.error().message);
        reply["mimeType"] = outcome->mime_type;
        reply.update(result_fields(*outcome, false));
        reply_json(res, 200, reply);
    });

    // Works in two passes: the first starts a job for each usable source, the second collects
    // them, so the jobs can overlap. One source's trouble becomes a warning beside the others'
    // results. An empty list is answered with 200 and no items.
    s.Post("/api/messages/analyze-visuals", [ctx](const Request& req, Response& res) {
        auto acc = ctx.authed(req, res);
        if (!acc) return;
        auto body = http::json_body(req, res, ctx.small_body());
        if (!body) return;
        auto id = http::text_field(*body, "message_id", res, true);
        if (!id) return;
        auto folder = http::text_field(*body, "folder", res, false);
        if (!folder) return;
        if (!body->contains("sources") || !(*body)["sources"].is_array())
            return reply_error(res, 422, "The field \"sources\" must be a list.");
        auto& service = ctx.analysis();
        if (!service.settings().enabled) return reply_error(res, 403, kAiOff);

        const std::string f = trim(*folder);
        const json& sources = (*body)["sources"];
        const std::size_t max_sources = service.settings().max_sources;
        // Web pictures: public addresses only, checked again at every redirect.
        net::RemotePictureRules web = ctx.settings().remote_pictures;
        // `web` is a copy of the reader's picture rules: the address rule carries over, while
        // size, time and redirects are set here without touching the app's settings.
        web.max_bytes = service.settings().max_web_picture_bytes;
        web.timeout_ms = 10'000;
        web.max_redirects = 3;

        struct Source {
            // The index in the request, not in `started`, which gets shorter when sources are
            // skipped. If the first of two is refused, the second sits at started[0] but is still
            // reported as "Visual section 2".
            std::size_t position;
            json item; // sourceId, sourceType, filename, mimeType so far
            Pending pending;
        };
        std::vector<Source> started;
        json warnings = json::array();
        bool limited = false;
        auto section = [](std::size_t i) { return "Visual section " + std::to_string(i + 1); };
        for (std::size_t i = 0; i < sources.size(); ++i) {
            // Counts entries of the request, unusable ones included. With a maximum of 5 and 8
            // sources, the loop stops at index 5 with one warning for the last three.
            if (i >= max_sources) {
                warnings.push_back("Only the first " + std::to_string(max_sources) +
                                   " visual sections were analyzed.");
                break;
            }
            const json& src = sources[i];
            if (!src.is_object()) {
                warnings.push_back(section(i) + " could not be read from the request.");
                continue;
            }
            const std::string type = text_of(src, "sourceType");
            json item = {{"sourceId", text_of(src, "sourceId")}, {"sourceType", type}};
            analysis::PartKey key{analysis_owner(*acc), f, trim(*id), ""};
            analysis::Fetch fetch;
            if (type == "external_url") {
                const std::string url = text_of(src, "url");
                if (url.empty()) {
                    warnings.push_back(section(i) + " has no web address.");
                    continue;
                }
                item["filename"] = name_from_url(url);
                // The whole address, query included, is the part. The key also holds the message
                // id, so the same picture in another message has a key of its own.
                key.part = "url:" + url;
                fetch = [url, web, name = name_from_url(url)]() -> std::expected<analysis::Input, analysis::Failure> {
                    auto picture = net::fetch_remote_picture(url, web);
                    if (!picture) return std::unexpected(analysis::Failure{picture.error().status, picture.error().message});
                    return analysis::Input{std::move(picture->bytes), picture->content_type, name};
                };
            } else if (type == "attachment") {
                const std::string att = text_of(src, "attachment_id");
                std::optional<int> index;
                // Unlike optional_index, a bad position is ignored here instead of answered with
                // 422; the source is skipped only if it has no id either. The range is checked as
                // long long, before the value is narrowed to int.
                if (src.contains("attachment_index") && src["attachment_index"].is_number_integer() &&
                    src["attachment_index"].get<long long>() >= 0 && src["attachment_index"].get<long long>() <= 100000)
                    index = src["attachment_index"].get<int>();
                if (att.empty() && !index) {
                    warnings.push_back(section(i) + " names no attachment.");
                    continue;
                }
                item["filename"] = text_of(src, "filename");
                key.part = attachment_part(att, index);
                fetch = attachment_fetch(ctx, *acc, trim(*id), att, index,
                                         f.empty() ? std::nullopt : std::optional(f), text_of(src, "filename"),
                                         text_of(src, "mime_type"));
            } else {
                warnings.push_back(section(i) + " is of a kind Corvella does not know.");
                continue;
            }
            auto pending = start(service, key, std::move(fetch));
            if (!pending.cached && !pending.job) {
                limited = true;
                warnings.push_back(section(i) + " was not analyzed: too many analyses were started in the last minute.");
                // Goes on rather than stopping, since a later section may be in the cache and need
                // no new analysis.
                continue;
            }
            started.push_back({i, std::move(item), std::move(pending)});
        }
        // Only when nothing at all could be started. If one section got through, the reply is a
        // 200 and the refused ones appear as warnings; if all were merely malformed, it is a 200
        // with no items.
        if (started.empty() && limited) return reply_error(res, 429, kTooMany);

        // One deadline for all jobs together: with a wait of 30 seconds, three slow jobs hold the
        // request for 30, not 90. Once it has passed, wait_until no longer blocks but still
        // reports finished jobs as ready.
        const auto deadline = std::chrono::steady_clock::now() + service.settings().visuals_wait;
        json items = json::array();
        for (auto& src : started) {
            json item = std::move(src.item);
            if (src.pending.cached) {
                item["mimeType"] = src.pending.cached->mime_type;
                item.update(result_fields(*src.pending.cached, true));
                items.push_back(std::move(item));
                continue;
            }
            if (src.pending.job->wait_until(deadline) != std::future_status::ready) {
                warnings.push_back(section(src.position) + " is still being analyzed; try again in a moment.");
                continue;
            }
            const auto& outcome = src.pending.job->get();
            if (!outcome) {
                warnings.push_back(section(src.position) + " could not be analyzed: " + outcome.error().message);
                continue;
            }
            item["mimeType"] = outcome->mime_type;
            item.update(result_fields(*outcome, false));
            items.push_back(std::move(item));
        }
        reply_json(res, 200, {{"items", items}, {"warnings", warnings}});
    });
}

} // namespace sidecar::routes
