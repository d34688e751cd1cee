/*
 * Answers window commands by finding the command name in one static table of callables and running
 * the match against the backend. State queries take a fresh snapshot of a window or of the screens
 * and turn part of it into JSON, while actions forward to the backend and answer null. The handler
 * settles the target label and the arguments first, then runs the callable at once if it is
 * already on the main thread, or posts it there and defers the answer. Backend errors come back as
 * the error side of Answer.
 */
#include "window_plugin.hpp"

#include "velun/core/args.hpp"

#include <functional>
#include <map>

namespace velun::window {

namespace {

using json = nlohmann::json;
// Runs on the main thread with the resolved window label.
using Op = std::function<Answer(Backend&, const std::string& label, const json& args)>;

json position_json(const PhysicalPosition& p) {
    return {{"x", p.x}, {"y", p.y}};
}
json size_json(const PhysicalSize& s) {
    return {{"width", s.width}, {"height", s.height}};
}

// Wraps a picker so that it runs only when the snapshot succeeded. The picker is moved into the
// closure because the resulting Op stays in the static table long after this call returns.
Op query(std::function<Answer(const WindowState&)> pick) {
    return [pick = std::move(pick)](Backend& b, const std::string& label, const json&) -> Answer {
        auto state = b.window_state(label);
        if (!state)
            return std::unexpected(state.error());
        return pick(*state);
    };
}

// The member pointer selects the bool at call time, so one wrapper serves all the yes/no queries.
Op flag(bool WindowState::*member) {
    return query([member](const WindowState& s) -> Answer { return s.*member; });
}

// Ignores the label: screen state is not tied to a window, so these commands do not look the
// target window up.
Op screen(std::function<Answer(const ScreenState&, const json& args)> pick) {
    return [pick = std::move(pick)](Backend& b, const std::string&, const json& args) -> Answer {
        auto s = b.screen_state();
        if (!s)
            return std::unexpected(s.error());
        return pick(*s, args);
    };
}

// Success carries no data, so the answer is JSON null.
Op action(WindowAction a) {
    return [a](Backend& b, const std::string& label, const json&) -> Answer {
        if (auto r = b.window_action(label, a); !r)
            return std::unexpected(r.error());
        return json();
    };
}

// An unknown position is an error rather than null, so callers can't mistake it for a real answer.
Answer position_of(const std::optional<PhysicalPosition>& p) {
    if (!p)
        return std::unexpected(
            std::string("the window position is not known on this display server"));
    return position_json(*p);
}

// Returns the raw JSON number, or an error naming the key. The error texts hard-code
// monitor_from_point, so another command can't share this helper unchanged.
Answer coordinate(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end())
        return std::unexpected(invalid_args_text(
            "monitor_from_point", key,
            std::string("command monitor_from_point missing required key ") + key));
    if (!it->is_number())
        return std::unexpected(
            invalid_args_text("monitor_from_point", key, json_type_mismatch(*it, "a number")));
    return *it;
}

// Built once, on the first call, and constant afterwards. The transparent std::less<> lets find()
// take a string_view without building a std::string.
const std::map<std::string, Op, std::less<>>& ops() {
    static const std::map<std::string, Op, std::less<>> table = {
        {"title", query([](const WindowState& s) -> Answer { return s.title; })},
        {"is_maximized", flag(&WindowState::maximized)},
        {"is_minimized", flag(&WindowState::minimized)},
        {"is_fullscreen", flag(&WindowState::fullscreen)},
        {"is_focused", flag(&WindowState::focused)},
        {"is_visible", flag(&WindowState::visible)},
        {"is_decorated", flag(&WindowState::decorated)},
        {"is_resizable", flag(&WindowState::resizable)},
        {"is_maximizable", flag(&WindowState::maximizable)},
        {"is_minimizable", flag(&WindowState::minimizable)},
        {"is_closable", flag(&WindowState::closable)},
        {"is_always_on_top", flag(&WindowState::always_on_top)},
        {"is_enabled", flag(&WindowState::enabled)},
        {"inner_size",
         query([](const WindowState& s) -> Answer { return size_json(s.inner_size); })},
        {"outer_size",
         query([](const WindowState& s) -> Answer { return size_json(s.outer_size); })},
        {"inner_position",
         query([](const WindowState& s) { return position_of(s.inner_position); })},
        {"outer_position",
         query([](const WindowState& s) { return position_of(s.outer_position); })},
        {"scale_factor", query([](const WindowState& s) -> Answer { return s.scale_factor; })},
        {"theme", query([](const WindowState& s) -> Answer {
             // No theme gives null; otherwise whatever is not Dark reads as "light".
             if (!s.theme)
                 return json();
             return *s.theme == Theme::Dark ? "dark" : "light";
         })},
        {"current_monitor", query([](const WindowState& s) -> Answer {
             return s.monitor ? monitor_json(*s.monitor) : json();
         })},
        {"primary_monitor", screen([](const ScreenState& s, const json&) -> Answer {
             // The primary monitor is an index into the monitor list. With two monitors, an index
             // of 2 is out of range and gives null, just like an unset one.
             if (!s.primary || *s.primary >= s.monitors.size())
                 return json();
             return monitor_json(s.monitors[*s.primary]);
         })},
        {"available_monitors", screen([](const ScreenState& s, const json&) -> Answer {
             // Starting from an explicit array makes an empty monitor list answer [] instead of
             // null.
             json list = json::array();
             for (const auto& m : s.monitors)
                 list.push_back(monitor_json(m));
             return list;
         })},
        {"cursor_position", screen([](const ScreenState& s, const json&) -> Answer {
             if (!s.cursor)
                 return std::unexpected(
                     std::string("the cursor position is not known on this display server"));
             return position_json(*s.cursor);
         })},
        {"monitor_from_point", screen([](const ScreenState& s, const json& args) -> Answer {
             // x is checked before y, so when both are missing the error names x.
             auto x = coordinate(args, "x");
             if (!x)
                 return x;
             auto y = coordinate(args, "y");
             if (!y)
                 return y;
             double px = x->get<double>(), py = y->get<double>();
             // Left and top edges are inside, right and bottom edges outside. With monitors 1920
             // wide at x = 0 and x = 1920, a point at x = 1920 belongs to the second only. Where
             // monitors overlap, the first in the list wins.
             for (const auto& m : s.monitors)
                 if (px >= m.position.x && px < m.position.x + m.size.width && py >= m.position.y &&
                     py < m.position.y + m.size.height)
                     return monitor_json(m);
             return json();
         })},
        {"get_all_windows",
         [](Backend& b, const std::string&, const json&) -> Answer {
             return json(b.window_labels());
         }},
        {"minimize", action(WindowAction::Minimize)},
        {"toggle_maximize", action(WindowAction::ToggleMaximize)},
        {"close", action(WindowAction::Close)},
        {"start_dragging", action(WindowAction::StartDragging)},
        // What a double click on a drag region does: only a window that may
        // change size changes it.
        {"internal_toggle_maximize",
         [](Backend& b, const std::string& label, const json&) -> Answer {
             // The state is read before acting; a window that may not be resized or maximized
             // answers null, as a successful toggle does, not an error.
             auto s = b.window_state(label);
             if (!s)
                 return std::unexpected(s.error());
             if (!s->resizable || !s->maximizable)
                 return json();
             if (auto r = b.window_action(label, WindowAction::ToggleMaximize); !r)
                 return std::unexpected(r.error());
             return json();
         }},
    };
    return table;
}

// These names get an explicit error, while other names absent from the table give NotHandled.
bool unsupported(std::string_view command) {
    return command == "activity_name" || command == "scene_identifier";
}

} // namespace

json monitor_json(const MonitorInfo& m) {
    // An empty name is sent as null, so the key is present either way.
    return {{"name", m.name.empty() ? json() : json(m.name)},
            {"position", position_json(m.position)},
            {"size", size_json(m.size)},
            {"workArea",
             {{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
            {"scaleFactor", m.scale_factor}};
}

InvokeResult WindowPlugin::handle(const AppHandle&, std::string_view command, Invocation& call) {
    if (unsupported(command))
        return Answer(std::unexpected(std::string(command) + " is not supported on this platform"));
    auto it = ops().find(command);
    if (it == ops().end())
        return NotHandled{};
    // Checked for every command in the table, so a bad label fails even a command that ignores it.
    auto label = optional_text(command, call.args, "label");
    if (!label)
        return Answer(std::unexpected(label.error()));
    // Without a label, the command applies to the window that made the call.
    std::string target = label->value_or(call.context.window_label);
    // Arguments that are not an object become an empty one, so monitor_from_point then reports a
    // missing x.
    const json args = call.args.is_object() ? call.args : json::object();
    if (backend_.on_main_thread())
        return it->second(backend_, target, args);
    // Windows are only touched on the main thread.
    backend_.post([this, op = it->second, target, args, responder = call.responder] {
        // Runs after handle() may have returned, so the callable, label and arguments are captured
        // by copy. The plugin itself is captured by pointer and must still exist when this runs.
        responder.respond(op(backend_, target, args));
    });
    // Tells the caller that the answer will arrive through the responder.
    return Deferred{};
}

} // namespace velun::window
