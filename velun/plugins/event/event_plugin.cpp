/*
 * Checks the arguments of the event commands and hands emits on to the app for delivery. Listening
 * and unlistening change nothing here: valid arguments are simply answered with null. All four
 * commands put the event name through the same check, so a name that cannot be listened to cannot
 * be emitted either.
 */
#include "event_plugin.hpp"

#include "velun/core/args.hpp"

#include <cctype>
#include <cstdint>

namespace velun::event {

namespace {

using json = nlohmann::json;

// Gives back the name only when it is present and well formed; either failure comes back as the
// error text to answer with.
std::expected<std::string, std::string> event_arg(std::string_view command, const json& args) {
    auto name = required_text(command, args, "event");
    if (!name)
        return name;
    if (auto ok = check_event_name(*name); !ok)
        return std::unexpected(ok.error());
    return name;
}

// A missing payload becomes null, so listeners cannot tell it from an explicit null.
json payload_of(const json& args) {
    auto it = args.is_object() ? args.find("payload") : args.end();
    return it == args.end() ? json() : *it;
}

} // namespace

std::expected<void, std::string> check_event_name(std::string_view name) {
    if (name.empty())
        return std::unexpected(std::string("the event name must not be empty"));
    // The unsigned type matters: std::isalnum is undefined for negative values, which bytes above
    // 127 can be as plain char. "disk:done/1" passes, "my event" and "a.b" do not.
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')
            continue;
        // The rejected name may hold broken UTF-8, on which dump would throw by default; the
        // replace handler keeps this an ordinary error.
        std::string shown = json(name).dump(-1, ' ', false, json::error_handler_t::replace);
        return std::unexpected("invalid event name " + shown +
                               ": only letters, digits, '-', '/', ':' and '_' are allowed");
    }
    return {};
}

InvokeResult EventPlugin::handle(const AppHandle& app, std::string_view command, Invocation& call) {
    const json& args = call.args;
    if (command == "listen") {
        // The bridge keeps the handler and its id; the answer carries none.
        if (auto name = event_arg(command, args); !name)
            return Answer(std::unexpected(name.error()));
        return Answer(json());
    }
    if (command == "unlisten") {
        if (auto name = event_arg(command, args); !name)
            return Answer(std::unexpected(name.error()));
        auto id = args.find("eventId");
        // The test for a missing key comes first because the end iterator must not be
        // dereferenced. Zero is accepted as an id.
        if (id == args.end() || !id->is_number_integer() || id->get<std::int64_t>() < 0)
            return Answer(std::unexpected(
                invalid_args_text(command, "eventId",
                                  id == args.end() ? "command unlisten missing required key eventId"
                                                   : json_type_mismatch(*id, "a listener id"))));
        return Answer(json());
    }
    if (command == "emit") {
        auto name = event_arg(command, args);
        if (!name)
            return Answer(std::unexpected(name.error()));
        if (auto r = app.emit(*name, payload_of(args)); !r)
            return Answer(std::unexpected(r.error()));
        return Answer(json());
    }
    if (command == "emit_to") {
        auto target = required_text(command, args, "target");
        if (!target)
            return Answer(std::unexpected(target.error()));
        auto name = event_arg(command, args);
        if (!name)
            return Answer(std::unexpected(name.error()));
        // Both arguments are checked before the window, so a bad event name is reported even when
        // the target does not exist.
        if (!app.has_window(*target))
            return Answer(std::unexpected(Backend::no_window_text(*target)));
        if (auto r = app.emit_to(*target, *name, payload_of(args)); !r)
            return Answer(std::unexpected(r.error()));
        return Answer(json());
    }
    return NotHandled{};
}

} // namespace velun::event
