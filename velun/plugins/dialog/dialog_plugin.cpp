/*
 * Turns a page's JSON arguments into a dialog request, shows the dialog on the main thread and
 * answers the page from the dialog's callback. Arguments are checked in full before anything is
 * shown, so a bad one is answered at once with an error, while a good one yields Deferred and the
 * responder is used by the callback. The two request builders keep no state and never touch the
 * backend; only the handler does.
 */
#include "dialog_plugin.hpp"

#include "velun/core/args.hpp"

namespace velun::dialog {

namespace {

using json = nlohmann::json;

// Three outcomes: an error for a value of the wrong type, an empty optional for a missing or null
// key, otherwise the value. Callers can thus pick their own default with value_or.
std::expected<std::optional<bool>, std::string>
optional_bool(std::string_view command, const json& args, std::string_view key) {
    auto it = args.find(std::string(key));
    if (it == args.end() || it->is_null())
        return std::optional<bool>();
    if (!it->is_boolean())
        return std::unexpected(
            invalid_args_text(command, key, json_type_mismatch(*it, "a boolean")));
    return std::optional<bool>(it->get<bool>());
}

// Stops at the first bad filter and names the "filters" argument in the error, so a caller gets
// either the whole list or none of it.
std::expected<std::vector<FileFilter>, std::string> filters_arg(std::string_view command,
                                                                const json& args) {
    std::vector<FileFilter> filters;
    auto it = args.find("filters");
    if (it == args.end() || it->is_null())
        return filters;
    auto bad = [&](const std::string& detail) {
        return std::unexpected(invalid_args_text(command, "filters", detail));
    };
    if (!it->is_array())
        return bad(json_type_mismatch(*it, "a sequence of filters"));
    for (const auto& f : *it) {
        if (!f.is_object())
            return bad(json_type_mismatch(f, "a filter {name, extensions}"));
        FileFilter filter;
        auto name = f.find("name");
        // The name may be left out, but a null name is refused, unlike a null at the top level of
        // the arguments.
        if (name != f.end() && !name->is_string())
            return bad(json_type_mismatch(*name, "a filter name"));
        if (name != f.end())
            filter.name = name->get<std::string>();
        auto exts = f.find("extensions");
        if (exts == f.end() || !exts->is_array())
            return bad("a filter needs a list of extensions");
        for (const auto& e : *exts) {
            if (!e.is_string())
                return bad(json_type_mismatch(e, "an extension"));
            std::string ext = e.get<std::string>();
            // Only one dot is dropped: "tar.gz" stays as it is, and "." becomes empty and is
            // refused by the next check.
            if (ext.starts_with('.'))
                ext.erase(0, 1); // ".pdf" means "pdf"
            // The explicit length of 2 keeps the NUL in the set of refused characters; built from
            // the literal alone, the string would end after the slash.
            if (ext.empty() || ext.find_first_of(std::string("/\0", 2)) != std::string::npos)
                return bad("invalid extension " + e.dump());
            filter.extensions.push_back(std::move(ext));
        }
        if (filter.extensions.empty())
            return bad("a filter needs at least one extension");
        // A filter with the extensions ["pdf", "txt"] and no name is called "pdf".
        if (filter.name.empty())
            filter.name = filter.extensions.front();
        filters.push_back(std::move(filter));
    }
    return filters;
}

} // namespace

std::expected<FileDialogRequest, std::string> file_request(FileDialogRequest::Mode mode,
                                                           const json& raw) {
    const bool save = mode == FileDialogRequest::Mode::Save;
    const std::string_view command = save ? "save" : "open";
    // Arguments that are not an object, such as null, count as empty, so a chooser can be opened
    // without any.
    const json args = raw.is_object() ? raw : json::object();
    FileDialogRequest request;
    request.mode = mode;
    auto title = optional_text(command, args, "title");
    if (!title)
        return std::unexpected(title.error());
    request.title = title->value_or("");
    auto path = optional_text(command, args, "defaultPath");
    if (!path)
        return std::unexpected(path.error());
    // A NUL would cut the path short wherever it is later used as a C string.
    if (*path && (*path)->find('\0') != std::string::npos)
        return std::unexpected(
            invalid_args_text(command, "defaultPath", "paths must not contain NUL characters"));
    // An empty path counts as not given.
    if (*path && !(*path)->empty())
        request.default_path = **path;
    auto filters = filters_arg(command, args);
    if (!filters)
        return std::unexpected(filters.error());
    request.filters = std::move(*filters);
    auto create = optional_bool(command, args, "canCreateDirectories");
    if (!create)
        return std::unexpected(create.error());
    // The default follows the mode: true for save, false for open. An explicit value wins in both.
    request.can_create_directories = create->value_or(save);
    // Save ignores these two keys, even when they have the wrong type.
    if (!save) {
        auto directory = optional_bool(command, args, "directory");
        if (!directory)
            return std::unexpected(directory.error());
        auto multiple = optional_bool(command, args, "multiple");
        if (!multiple)
            return std::unexpected(multiple.error());
        request.directory = directory->value_or(false);
        request.multiple = multiple->value_or(false);
    }
    return request;
}

std::expected<MessageDialogRequest, std::string> message_request(const json& raw) {
    // With no object there is no message either, so the caller gets the error for that required
    // key.
    const json args = raw.is_object() ? raw : json::object();
    MessageDialogRequest request;
    auto message = required_text("message", args, "message");
    if (!message)
        return std::unexpected(message.error());
    request.message = *message;
    auto title = optional_text("message", args, "title");
    if (!title)
        return std::unexpected(title.error());
    request.title = title->value_or("");
    auto ok = optional_text("message", args, "okLabel");
    if (!ok)
        return std::unexpected(ok.error());
    request.ok_label = ok->value_or("");
    auto kind = optional_text("message", args, "kind");
    if (!kind)
        return std::unexpected(kind.error());
    std::string k = kind->value_or("info");
    // The match is exact and case matters: "Info" is refused. A missing kind has already become
    // "info".
    if (k == "info")
        request.kind = MessageKind::Info;
    else if (k == "warning")
        request.kind = MessageKind::Warning;
    else if (k == "error")
        request.kind = MessageKind::Error;
    else
        return std::unexpected(invalid_args_text(
            "message", "kind",
            "unknown kind " + json(k).dump() + ", expected \"info\", \"warning\" or \"error\""));
    return request;
}

// Each branch only prepares a closure; the choice of thread is made once, at the end, for both
// kinds of dialog.
InvokeResult DialogPlugin::handle(const AppHandle&, std::string_view command, Invocation& call) {
    std::function<void()> show;
    // The label and the responder are copied because the closures can run after this method has
    // returned, when the call may be gone.
    const std::string label = call.context.window_label;
    Responder responder = call.responder;
    if (command == "open" || command == "save") {
        auto mode =
            command == "save" ? FileDialogRequest::Mode::Save : FileDialogRequest::Mode::Open;
        auto request = file_request(mode, call.args);
        if (!request)
            return Answer(std::unexpected(request.error()));
        // Kept apart from the request, which is moved away to the backend before the answer
        // arrives and this value is needed.
        bool many = request->multiple;
        // The closure is mutable so that it can move its request out, and therefore it must run
        // only once.
        show = [this, label, responder, many, request = std::move(*request)]() mutable {
            backend_.show_file_dialog(
                label, std::move(request), [responder, many](FileDialogAnswer answer) {
                    if (!answer)
                        return responder.respond(std::unexpected(answer.error()));
                    // No list and an empty list both mean cancelled and answer null. Otherwise a
                    // choice of "/a" answers ["/a"] when several were allowed and plain "/a" when
                    // not.
                    if (!*answer || (*answer)->empty())
                        return responder.respond(json());
                    responder.respond(many ? json(**answer) : json((*answer)->front()));
                });
        };
    } else if (command == "message") {
        auto request = message_request(call.args);
        if (!request)
            return Answer(std::unexpected(request.error()));
        show = [this, label, responder, request = std::move(*request)]() mutable {
            backend_.show_message_dialog(
                label, std::move(request), [responder](std::expected<void, std::string> shown) {
                    if (!shown)
                        return responder.respond(std::unexpected(shown.error()));
                    responder.respond(json(true));
                });
        };
    } else {
        return NotHandled{};
    }
    // On the main thread the dialog is started directly; from another thread it is posted to the
    // loop. Deferred is returned either way, so the answer has to come through the responder.
    if (backend_.on_main_thread())
        show();
    else
        backend_.post(std::move(show));
    return Deferred{};
}

} // namespace velun::dialog
