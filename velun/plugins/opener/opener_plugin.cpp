/*
 * Answers two page commands: one hands a URL to xdg-open if the call's scopes allow it, the other
 * shows files in the file manager. Arguments are checked before anything is started, so bad input
 * is answered at once. The reveal itself runs in a spawned task that answers through the call's
 * responder. It tries the revealer first and falls back to opening parent folders with the
 * launcher.
 */
#include "opener_plugin.hpp"

#include "velun/core/acl.hpp"
#include "velun/core/args.hpp"

#include <filesystem>
#include <set>

namespace velun::opener {

namespace {

using json = nlohmann::json;

// A non-null "paths" wins, and "path" is then not looked at. One bad entry refuses the whole
// request, so a partly valid list shows nothing.
std::expected<std::vector<std::string>, std::string> reveal_paths(const json& args) {
    constexpr std::string_view command = "reveal_item_in_dir";
    std::vector<std::string> given;
    auto list = args.is_object() ? args.find("paths") : args.end();
    if (list != args.end() && !list->is_null()) {
        if (!list->is_array())
            return std::unexpected(
                invalid_args_text(command, "paths", json_type_mismatch(*list, "a sequence")));
        for (const auto& v : *list) {
            if (!v.is_string())
                return std::unexpected(
                    invalid_args_text(command, "paths", json_type_mismatch(v, "a string")));
            given.push_back(v.get<std::string>());
        }
    } else {
        auto one = optional_text(command, args, "path");
        if (!one)
            return std::unexpected(one.error());
        if (*one)
            given.push_back(**one);
    }
    if (given.empty())
        return std::unexpected(std::string("no path was given to reveal"));

    std::vector<std::string> paths;
    for (const auto& p : given) {
        auto normal = normalize_path(p);
        if (!normal)
            return std::unexpected("cannot reveal " + p + ": the path must be absolute");
        std::error_code ec;
        // symlink_status does not follow the last link, so a dangling link still counts as an item
        // to show.
        if (std::filesystem::symlink_status(*normal, ec).type() ==
            std::filesystem::file_type::not_found)
            return std::unexpected("cannot reveal " + p + ": no such file or folder");
        paths.push_back(*normal);
    }
    return paths;
}

} // namespace

Answer OpenerPlugin::open_url(const Invocation& call) const {
    auto url = required_text("open_url", call.args, "url");
    if (!url)
        return std::unexpected(url.error());
    auto with = optional_text("open_url", call.args, "with");
    if (!with)
        return std::unexpected(with.error());
    // Which program runs is the system's choice, never the page's.
    if (*with && !(*with)->empty())
        return std::unexpected("Not allowed to open url " + *url + " with " + **with);
    if (!url_allowed(call.scopes, *url))
        return std::unexpected("Not allowed to open url " + *url);
    if (auto r = launcher_({"xdg-open", *url}); !r)
        return std::unexpected(r.error());
    return json();
}

Answer OpenerPlugin::reveal(const std::vector<std::string>& paths) const {
    // An error from the revealer is dropped here, since the folders below are a second way to do
    // the job.
    if (revealer_ && revealer_(paths))
        return json();
    // The set opens a shared folder once: /a/x and /a/y lead to a single launch for /a.
    std::set<std::string> folders;
    for (const auto& p : paths)
        folders.insert(std::filesystem::path(p).parent_path().string());
    // The first failed launch ends the loop, but folders opened before it stay open.
    for (const auto& folder : folders)
        if (auto r = launcher_({"xdg-open", folder}); !r)
            return std::unexpected(r.error());
    return json();
}

InvokeResult OpenerPlugin::handle(const AppHandle& app, std::string_view command,
                                  Invocation& call) {
    if (command == "open_url")
        return open_url(call);
    if (command == "reveal_item_in_dir") {
        auto paths = reveal_paths(call.args);
        if (!paths)
            return Answer(std::unexpected(paths.error()));
        // The file manager may take a while to answer over the bus.
        app.spawn([this, paths = std::move(*paths), responder = call.responder] {
            responder.respond(reveal(paths));
        });
        // The task has its own paths and responder because `call` is a reference. It also uses
        // `this`, so the plugin must outlive it.
        return Deferred{};
    }
    return NotHandled{};
}

} // namespace velun::opener
