/*
 * Answers the page's update commands: find a newer release, fetch its archive, and put it in
 * place. Arguments are checked on the caller's thread, then the work runs on a worker that shares
 * the plugin's state. A check stores the release it found under a new number; the later commands
 * look it up by that number, and a download leaves its verified archive there for the install. The
 * table of updates has one lock, and each update has its own, held for a whole download or
 * install. The archive passes the signature and version test both after the download and before
 * unpacking.
 */
#include "updater_plugin.hpp"

#include "velun/plugins/updater/archive.hpp"
#include "velun/plugins/updater/feed.hpp"
#include "velun/plugins/updater/minisign.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace velun::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_feed_bytes = std::size_t(1) << 20;
constexpr std::size_t max_archive_bytes = std::size_t(1) << 30;
// Progress is coalesced so a large download does not flood the page.
constexpr std::size_t progress_step = 64 * 1024;

// Shared by the table and the running workers, so a new check may drop it from the table while a
// worker still uses it.
struct Update {
    int rid = 0;
    Release release;
    std::string current_version;
    std::mutex mutex;                   // one download or install of it at a time
    std::optional<std::string> archive; // verified bytes, once downloaded
};

std::expected<int, std::string> rid_of(const nlohmann::json& args) {
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer())
        return std::unexpected(std::string("the updater needs the update's \"rid\" number"));
    return args["rid"].get<int>();
}

// Three outcomes: an error, nothing when the key is absent or null (no progress events), or the
// name.
std::expected<std::optional<std::string>, std::string> channel_of(const nlohmann::json& args) {
    if (!args.is_object() || !args.contains("channel") || args["channel"].is_null())
        return std::nullopt;
    const auto& c = args["channel"];
    // The type test must come first, since get_ref throws on a value that is not a string.
    bool ok = c.is_string() && !c.get_ref<const std::string&>().empty() &&
              c.get_ref<const std::string&>().size() <= 200 &&
              std::ranges::all_of(c.get_ref<const std::string&>(), [](char ch) {
                  return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' ||
                         ch == ':' || ch == '/' || ch == '.';
              });
    if (!ok)
        return std::unexpected(std::string(
            "the updater's \"channel\" must be an event name of letters, digits and - _ : / ."));
    return c.get<std::string>();
}

} // namespace

struct UpdaterPlugin::State {
    // Set by the constructor and initialize, then read by workers without a lock, so these three
    // must not change once commands run.
    UpdaterOptions options;
    std::vector<std::string> endpoints;
    std::string pubkey;

    // Guards next_rid and updates. It may be taken while an Update's mutex is held, never the
    // other way round, or two workers could block each other.
    std::mutex mutex;
    // Numbers are not reused, so the id of a replaced update is refused instead of meaning the
    // newer one: after two checks that each found a release, only 2 is known.
    int next_rid = 1;
    std::map<int, std::shared_ptr<Update>> updates;

    // Returns a shared copy, which keeps the update alive after the lock is released, even if a
    // check clears the table.
    std::expected<std::shared_ptr<Update>, std::string> find(int rid) {
        std::lock_guard guard(mutex);
        auto it = updates.find(rid);
        if (it == updates.end())
            return std::unexpected("no update with the id " + std::to_string(rid) +
                                   " is known; check for updates again");
        return it->second;
    }

    std::expected<PublicKey, std::string> trusted_key() const {
        if (pubkey.empty())
            return std::unexpected(std::string(
                "the updater is not configured with a public key, so it installs no update"));
        return parse_public_key(pubkey);
    }

    std::string platform() const {
        return options.target + "-" + options.arch.value_or(machine_arch());
    }

    // The bytes are what the trusted key signed, for the offered version (which the
    // check found newer than the running one): no old signed archive is put back.
    std::expected<void, std::string> accept(const Update& update, std::string_view bytes) const;

    Answer check(const AppHandle& app);
    std::expected<void, std::string> download(const AppHandle& app, Update& update,
                                              const std::optional<std::string>& channel);
    std::expected<void, std::string> install(const AppHandle& app, Update& update);
    std::expected<InstallTarget, std::string> install_target(const AppHandle& app) const;
};

std::expected<void, std::string> UpdaterPlugin::State::accept(const Update& update,
                                                              std::string_view bytes) const {
    auto key = trusted_key();
    if (!key)
        return std::unexpected(key.error());
    auto sig = parse_signature(update.release.signature);
    if (!sig)
        return std::unexpected(sig.error());
    // The signature comes first: the trusted comment proves nothing until verify has accepted it.
    if (auto r = verify(*key, *sig, bytes); !r)
        return r;
    auto named = signed_version(sig->trusted_comment);
    if (!named)
        return std::unexpected(std::string(
            "Signature refused: its trusted comment names no version, so it may be an older release"));
    // Compared as versions, not as text, so "v1.2.0" and "1.2.0" agree. One that does not parse is
    // refused.
    auto version = parse_version(*named);
    auto offered = parse_version(update.release.version);
    if (!version || !offered || compare_versions(*version, *offered) != 0)
        return std::unexpected("Signature refused: the archive is signed as version " + *named +
                               ", but the feed offers " + update.release.version);
    return {};
}

// Asks the endpoints in order. A failure moves on to the next, while the first usable answer ends
// the search, "nothing newer" included: if the first address times out and the second answers 204,
// the result is null and a third is not asked.
Answer UpdaterPlugin::State::check(const AppHandle& app) {
    const SemVer& current = app.package_info().version;
    if (endpoints.empty())
        return std::unexpected(std::string("the updater is not configured with an update address"));
    std::string errors;
    for (const auto& endpoint : endpoints) {
        auto attempt = [&]() -> std::expected<std::optional<Release>, std::string> {
            std::string url =
                expand_endpoint(endpoint, options.target, options.arch.value_or(machine_arch()),
                                current.to_string());
            if (auto r = check_update_url(url); !r)
                return std::unexpected(r.error());
            FetchRequest request;
            request.url = url;
            request.headers = {{"Accept", "application/json"}};
            request.max_bytes = max_feed_bytes;
            auto response = options.fetcher->get(request);
            if (!response)
                return std::unexpected(response.error());
            // Must stand before the range test: 204 counts as a success there, and its empty body
            // would then fail as JSON.
            if (response->status == 204)
                return std::nullopt;
            if (response->status < 200 || response->status >= 300)
                return std::unexpected("the update server answered " + url + " with status " +
                                       std::to_string(response->status));
            // With exceptions off, a syntax error gives a discarded value, so a broken feed only
            // costs this endpoint its turn.
            auto feed = nlohmann::json::parse(response->body, nullptr, false);
            if (feed.is_discarded())
                return std::unexpected("the update feed at " + url + " is not JSON");
            auto release = read_feed(feed, current, platform());
            // Tested here so that a refused download address falls through to the next endpoint.
            if (release && *release)
                if (auto r = check_update_url((*release)->url); !r)
                    return std::unexpected(r.error());
            return release;
        }();
        if (!attempt) {
            errors += (errors.empty() ? "" : "; ") + attempt.error();
            continue;
        }
        if (!*attempt)
            return nullptr;
        auto update = std::make_shared<Update>();
        update->release = std::move(**attempt);
        update->current_version = current.to_string();
        nlohmann::json answer = {{"version", update->release.version},
                                 {"currentVersion", update->current_version}};
        if (update->release.date)
            answer["date"] = *update->release.date;
        if (update->release.notes)
            answer["body"] = *update->release.notes;
        {
            std::lock_guard guard(mutex);
            // The page keeps one update at a time; a new check replaces the old ones.
            updates.clear();
            update->rid = next_rid++;
            updates[update->rid] = update;
        }
        answer["rid"] = update->rid;
        return answer;
    }
    return std::unexpected(errors);
}

// The caller holds update.mutex. update.archive is written only at the end, so after a failure it
// still holds what it held before.
std::expected<void, std::string>
UpdaterPlugin::State::download(const AppHandle& app, Update& update,
                               const std::optional<std::string>& channel) {
    auto key = trusted_key();
    if (!key)
        return std::unexpected(key.error());
    if (auto r = check_update_url(update.release.url); !r)
        return r;

    auto emit = [&](const nlohmann::json& payload) {
        if (channel)
            (void)app.emit(*channel, payload);
    };
    std::size_t pending = 0;
    auto flush = [&] {
        if (pending > 0)
            emit({{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});
        pending = 0;
    };
    FetchRequest request;
    request.url = update.release.url;
    request.max_bytes = max_archive_bytes;
    // No limit on the whole transfer, as a large archive can outlast the 30-second default; the
    // stall limit stays at 60 seconds.
    request.timeout = std::chrono::seconds(0);
    request.on_start = [&](std::optional<std::uint64_t> length) {
        // Started as an object so that an unknown length sends {} and not null.
        nlohmann::json data = nlohmann::json::object();
        if (length)
            data["contentLength"] = *length;
        emit({{"event", "Started"}, {"data", data}});
    };
    // Chunks of 16384 bytes make one event per four, with chunkLength 65536. Of 100000 bytes the
    // last 34464 stay pending until the flush after the transfer.
    request.on_chunk = [&](std::size_t size) {
        pending += size;
        if (pending >= progress_step)
            flush();
    };
    // The callbacks refer to locals of this function, so the fetcher must not call them once it
    // has returned.
    auto response = options.fetcher->get(request);
    if (!response)
        return std::unexpected(response.error());
    if (response->status < 200 || response->status >= 300)
        return std::unexpected("the update server answered " + update.release.url +
                               " with status " + std::to_string(response->status));
    flush();
    // Marks the end of the transfer, not of the check: a refusal by accept reaches the page as the
    // command's error.
    emit({{"event", "Finished"}});

    if (auto r = accept(update, response->body); !r)
        return r;
    update.archive = std::move(response->body);
    return {};
}

std::expected<InstallTarget, std::string>
UpdaterPlugin::State::install_target(const AppHandle& app) const {
    InstallTarget target;
    if (options.install_dir) {
        target.app_dir = *options.install_dir;
    } else {
        auto dir = app.path().executable_dir();
        if (!dir)
            return std::unexpected("cannot install the update: " + dir.error());
        target.app_dir = *dir;
    }
    target.executable_name =
        options.executable_name.value_or(current_executable().filename().string());
    return target;
}

// The caller holds update.mutex. An early return leaves update.archive set, so install can be
// tried again without a new download.
std::expected<void, std::string> UpdaterPlugin::State::install(const AppHandle& app,
                                                               Update& update) {
    if (auto key = trusted_key(); !key)
        return std::unexpected(key.error());
    if (!update.archive)
        return std::unexpected(std::string("the update has not been downloaded yet"));
    // Checked again right before use: only verified bytes are ever unpacked.
    if (auto r = accept(update, *update.archive); !r)
        return r;
    auto target = install_target(app);
    if (!target)
        return std::unexpected(target.error());
    if (auto r = install_archive(*update.archive, *target); !r)
        return r;
    update.archive.reset();
    {
        std::lock_guard guard(mutex);
        // If a check has replaced the table meanwhile, the id is absent and erase does nothing.
        updates.erase(update.rid);
    }
    if (options.restart_after_install)
        app.request_restart();
    return {};
}

UpdaterPlugin::UpdaterPlugin(UpdaterOptions options) : state_(std::make_shared<State>()) {
    if (!options.fetcher)
        options.fetcher = make_curl_fetcher("Corvella-updater");
    state_->options = std::move(options);
}

UpdaterPlugin::~UpdaterPlugin() = default;

// Missing settings are no error here: they leave endpoints or pubkey empty, and check or download
// then answers with one.
std::expected<void, std::string> UpdaterPlugin::initialize(const AppHandle&,
                                                           const nlohmann::json& settings) {
    if (!settings.is_object())
        return {};
    if (auto it = settings.find("endpoints"); it != settings.end()) {
        if (!it->is_array() ||
            !std::ranges::all_of(*it, [](const nlohmann::json& e) { return e.is_string(); }))
            return std::unexpected(
                std::string("the setting \"endpoints\" must be a list of addresses"));
        // The whole list was checked above, so a bad entry leaves none of it added.
        for (const auto& e : *it)
            state_->endpoints.push_back(e.get<std::string>());
    }
    if (auto it = settings.find("pubkey"); it != settings.end()) {
        if (!it->is_string())
            return std::unexpected(std::string("the setting \"pubkey\" must be a text"));
        state_->pubkey = it->get<std::string>();
    }
    return {};
}

InvokeResult UpdaterPlugin::handle(const AppHandle& app, std::string_view command,
                                   Invocation& call) {
    // Workers capture this copy instead of the plugin, so the state outlives a plugin destroyed
    // while they run.
    auto state = state_;
    auto answer_later = [&](std::function<Answer()> work) -> InvokeResult {
        app.spawn([responder = call.responder, work = std::move(work)] {
            // An exception from the work would otherwise leave the page without an answer; here it
            // becomes an error answer.
            try {
                responder.respond(work());
            } catch (const std::exception& e) {
                responder.respond(std::unexpected(std::string(e.what())));
            }
        });
        return Deferred{};
    };
    auto to_answer = [](std::expected<void, std::string> r) -> Answer {
        if (!r)
            return std::unexpected(r.error());
        return nullptr;
    };

    if (command == "check")
        return answer_later([state, app] { return state->check(app); });

    // download_and_install sets both flags and so runs both steps under one lock.
    bool download = command == "download" || command == "download_and_install";
    bool install = command == "install" || command == "download_and_install";
    if (!download && !install)
        return NotHandled{};
    // Bad arguments are answered at once, without a worker. The channel is checked for install
    // too, though that sends no progress.
    auto rid = rid_of(call.args);
    if (!rid)
        return Answer(std::unexpected(rid.error()));
    auto channel = channel_of(call.args);
    if (!channel)
        return Answer(std::unexpected(channel.error()));
    return answer_later(
        [state, app, rid = *rid, channel = *channel, download, install, to_answer]() -> Answer {
            auto update = state->find(rid);
            if (!update)
                return std::unexpected(update.error());
            // A second command for the same update is refused at once instead of waiting out a
            // long download. Declared after update, the lock is released before the update can be
            // freed.
            std::unique_lock lock((*update)->mutex, std::try_to_lock);
            if (!lock)
                return std::unexpected(
                    std::string("the update is already being downloaded or installed"));
            if (install) {
                // Before a long download, not after it.
                auto key = state->trusted_key();
                if (!key)
                    return std::unexpected(key.error());
                auto target = state->install_target(app);
                if (!target)
                    return std::unexpected(target.error());
                if (auto r = check_install_writable(fs::absolute(target->app_dir)); !r)
                    return std::unexpected(r.error());
            }
            // The download must come first, as install needs update.archive; if it fails, nothing
            // is installed.
            if (download)
                if (auto r = state->download(app, **update, channel); !r)
                    return std::unexpected(r.error());
            if (install)
                return to_answer(state->install(app, **update));
            return nullptr;
        });
}

} // namespace velun::updater
