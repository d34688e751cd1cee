/*
 * Connects page commands to the directory lookup and the text functions on paths. Each command
 * reads its arguments through helpers that refuse wrong types, and the first failure becomes the
 * answer. Paths holding NUL are refused before the text functions see them. The commands here
 * answer directly and hold no state, though resolve depends on the process's current folder.
 */
#include "path_plugin.hpp"

#include "base_dirs.hpp"
#include "path_ops.hpp"

#include "velun/core/args.hpp"

namespace velun::path {

namespace {

using json = nlohmann::json;

constexpr const char* nul_text = "paths must not contain NUL characters";

// Text from JSON may contain NUL, at which a C string would end, so the path used by the system
// could differ from the one checked.
std::expected<std::string, std::string> path_arg(std::string_view command, const json& args,
                                                 std::string_view key = "path") {
    auto text = required_text(command, args, key);
    if (text && text->find('\0') != std::string::npos)
        return std::unexpected(std::string(nul_text));
    return text;
}

// A missing key and a wrong type give different messages, and null counts as a wrong type. An
// empty list is accepted: join then gives "." and resolve gives the current folder.
std::expected<std::vector<std::string>, std::string> paths_arg(std::string_view command,
                                                               const json& args) {
    auto it = args.is_object() ? args.find("paths") : args.end();
    if (it == args.end())
        return std::unexpected(invalid_args_text(
            command, "paths", "command " + std::string(command) + " missing required key paths"));
    if (!it->is_array())
        return std::unexpected(
            invalid_args_text(command, "paths", json_type_mismatch(*it, "a sequence")));
    std::vector<std::string> parts;
    for (const auto& v : *it) {
        if (!v.is_string())
            return std::unexpected(
                invalid_args_text(command, "paths", json_type_mismatch(v, "a string")));
        parts.push_back(v.get<std::string>());
        // Tested on the stored copy. A failure returns at once, so the partly filled list is
        // dropped.
        if (parts.back().find('\0') != std::string::npos)
            return std::unexpected(std::string(nul_text));
    }
    return parts;
}

// The return type of `f` decides the JSON type of the answer: is_absolute yields a boolean, the
// other users of this helper yield text.
template <class F> Answer with_path(std::string_view command, const json& args, F f) {
    auto p = path_arg(command, args);
    if (!p)
        return std::unexpected(p.error());
    return json(f(*p));
}

} // namespace

InvokeResult PathPlugin::handle(const AppHandle& app, std::string_view command, Invocation& call) {
    const json& args = call.args;
    if (command == "resolve_directory") {
        auto dir = required_text(command, args, "directory");
        if (!dir)
            return Answer(std::unexpected(dir.error()));
        auto rel = optional_text(command, args, "path");
        if (!rel)
            return Answer(std::unexpected(rel.error()));
        // The view points into the string held by `rel`, which stays alive until after this call.
        // A missing path becomes nullopt and asks for the directory itself.
        auto resolved = resolve_directory(
            app.path(), *dir, *rel ? std::optional<std::string_view>(**rel) : std::nullopt);
        if (!resolved)
            return Answer(std::unexpected(resolved.error()));
        return Answer(resolved->string());
    }
    if (command == "normalize")
        return with_path(command, args, [](auto& p) { return normalize(p); });
    if (command == "dirname")
        return with_path(command, args, [](auto& p) { return dirname(p); });
    if (command == "extname")
        return with_path(command, args, [](auto& p) { return extname(p); });
    if (command == "is_absolute")
        return with_path(command, args, [](auto& p) { return is_absolute(p); });
    if (command == "basename") {
        auto p = path_arg(command, args);
        if (!p)
            return Answer(std::unexpected(p.error()));
        auto ext = optional_text(command, args, "ext");
        if (!ext)
            return Answer(std::unexpected(ext.error()));
        // A missing "ext" becomes "", which basename takes as nothing to remove.
        return Answer(basename(*p, ext->value_or("")));
    }
    if (command == "join" || command == "resolve") {
        auto parts = paths_arg(command, args);
        if (!parts)
            return Answer(std::unexpected(parts.error()));
        // join answers before the current folder is asked for, so it still works when that folder
        // has been deleted.
        if (command == "join")
            return Answer(join(*parts));
        // The error_code form reports a failure as an answer, where the plain form would throw out
        // of the handler.
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (ec)
            return Answer(std::unexpected("the current folder is unknown: " + ec.message()));
        return Answer(resolve(*parts, cwd.string()));
    }
    // Reached for a command name that matches none of the branches above.
    return NotHandled{};
}

} // namespace velun::path
