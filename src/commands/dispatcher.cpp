/*
 * Turns a command name and its JSON arguments into an answer for the page. The name is looked up
 * in a compile-time table, and one switch then runs the command: some are done by functions called
 * directly, others by hooks in a CommandBodies set. The hooks come from the caller or from the
 * installed set, which is shared between threads behind a mutex. An answer is either returned at
 * once or promised with Deferred and sent later through the call's responder. A name outside the
 * table gives NotHandled, not an error.
 */
#include "dispatcher.hpp"

#include "commands/desktop.hpp"
#include "commands/secure_store.hpp"
#include "commands/sidecar_identity.hpp"
#include "commands/startup_hint.hpp"
#include "commands/window_look.hpp"
#include "logging/log.hpp"
#include "main/console.hpp"
#include "main/shared_state.hpp"
#include "supervisor/supervisor.hpp"
#include "velun/core/args.hpp"
#include "velun/core/runtime.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace corvella {

namespace {

using nlohmann::json;
using velun::Answer;

struct Entry {
    std::string_view name;
    Command command;
};

// Row order carries two rules, both checked at compile time below: row i holds the command whose
// enum value is i, and names of equal length are neighbours. A new command therefore needs the
// same position here and in the enum, next to the other names of its length.
constexpr Entry command_table[] = {
    {"restart_app", Command::restart_app},
    {"log_message", Command::log_message},
    {"get_username", Command::get_username},
    {"start_sidecar", Command::start_sidecar},
    {"announce_native", Command::announce_native},
    {"shutdown_sidecar", Command::shutdown_sidecar},
    {"get_startup_hint", Command::get_startup_hint},
    {"toggle_fullscreen", Command::toggle_fullscreen},
    {"open_external_url", Command::open_external_url},
    {"read_secure_store", Command::read_secure_store},
    {"is_sidecar_running", Command::is_sidecar_running},
    {"write_secure_store", Command::write_secure_store},
    {"set_caret_browsing", Command::set_caret_browsing},
    {"delete_secure_store", Command::delete_secure_store},
    {"sidecar_request_key", Command::sidecar_request_key},
    {"remember_window_look", Command::remember_window_look},
    {"sync_desktop_app_menu", Command::sync_desktop_app_menu},
    {"sidecar_identity_proof", Command::sidecar_identity_proof},
    {"open_system_preferences", Command::open_system_preferences},
    {"capture_window_screenshot", Command::capture_window_screenshot},
    {"request_dialog_permissions", Command::request_dialog_permissions},
    {"stop_support_screen_recording", Command::stop_support_screen_recording},
    {"start_support_screen_recording", Command::start_support_screen_recording},
    {"get_support_screen_recording_status", Command::get_support_screen_recording_status},
};

// Lengths of restart_app and get_support_screen_recording_status. A longer name would index past
// the span array and fail to compile, but nothing checks the lower bound: lower it along with a
// shorter name, or match_command refuses that name.
constexpr std::size_t shortest = 11, longest = 35;

// A run of table rows. One byte for each field is enough while row numbers and counts stay below
// 256.
struct Span {
    std::uint8_t first = 0, count = 0;
};

// Names of one length sit side by side in the table, so a length selects a span.
constexpr auto spans_by_length = [] {
    std::array<Span, longest + 1> spans{};
    for (std::size_t i = 0; i < std::size(command_table); ++i) {
        auto& s = spans[command_table[i].name.size()];
        // The count, not first, tells whether this length was seen before, because row 0 is a
        // valid start. For length 17 the rows are 7, 8 and 9, so the span ends as first 7, count
        // 3.
        if (s.count == 0)
            s.first = std::uint8_t(i);
        ++s.count;
    }
    return spans;
}();

// The count includes every row of a length, wherever it stands. If a length were split into two
// groups, the run starting at first would reach a name of another length, and the build would stop
// here instead of lookups missing a command.
constexpr bool spans_are_contiguous() {
    for (std::size_t n = 0; n <= longest; ++n)
        for (std::size_t k = 0; k < spans_by_length[n].count; ++k)
            if (command_table[spans_by_length[n].first + k].name.size() != n)
                return false;
    return true;
}
static_assert(spans_are_contiguous());

// command_name uses the enum value as a row number, so a row out of step would put the wrong name
// into error texts.
constexpr bool table_follows_the_enum() {
    for (std::size_t i = 0; i < std::size(command_table); ++i)
        if (static_cast<std::size_t>(command_table[i].command) != i)
            return false;
    return true;
}
static_assert(table_follows_the_enum());

Answer fail(std::string text) {
    return std::unexpected(std::move(text));
}

// Answers a command whose hook is not set; for restart_app the text is "restart_app is not
// available in this build".
Answer unavailable(Command command) {
    return fail(std::string(command_name(command)) + " is not available in this build");
}

// Records go out as built: the page and its tests read their keys in this order.
Answer answer_of(nlohmann::ordered_json value) {
    return Answer(std::move(value));
}

// Shared by the commands that take no arguments and whose hook needs only the app. A hook's error
// text is passed on unchanged, and its value becomes the JSON answer.
template <class Hook>
Answer text_body(const Hook& hook, Command command, const velun::AppHandle& app) {
    if (!hook)
        return unavailable(command);
    auto result = hook(app);
    if (!result)
        return fail(result.error());
    return json(*result);
}

// Every argument is read before anything is logged, so a call with one bad field leaves no partial
// record. The first bad field in this order is the one reported.
Answer run_log_message(const velun::AppHandle& app, const json& args) {
    constexpr std::string_view cmd = "log_message";
    auto message = velun::required_text(cmd, args, "message");
    if (!message)
        return fail(message.error());
    auto level = velun::optional_text(cmd, args, "level");
    if (!level)
        return fail(level.error());
    auto source = velun::optional_text(cmd, args, "source");
    if (!source)
        return fail(source.error());
    auto context = velun::optional_text(cmd, args, "context");
    if (!context)
        return fail(context.error());
    log_message(app, LogMessageArgs{*message, *level, *source, *context});
    return json(nullptr);
}

// At most `limit` code points of valid UTF-8 text, cut on a character boundary.
std::string first_characters(std::string text, std::size_t limit) {
    std::size_t count = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted. With limit 2, "aéb" is
    // the bytes 61 C3 A9 62: 61 and C3 start the two allowed characters, A9 is skipped, and 62
    // starts a third, so the text is cut to 3 bytes, "aé". Text with no more than limit characters
    // comes back whole.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (count++ == limit) {
            text.resize(i);
            break;
        }
    }
    return text;
}

// Empty text counts as blank too. Only ASCII white space is considered, so a no-break space makes
// the text non-blank.
bool only_blanks(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

Answer run_announce_native(const velun::AppHandle& app, const json& args) {
    constexpr std::string_view cmd = "announce_native";
    auto text = velun::required_text(cmd, args, "text");
    if (!text)
        return fail(text.error());
    auto politeness = velun::optional_text(cmd, args, "politeness");
    if (!politeness)
        return fail(politeness.error());
    // An absent politeness equals no literal and stays Polite. Any other word is refused even when
    // the text is blank, because this check comes before the blank test.
    auto level = velun::Politeness::Polite;
    if (*politeness == "assertive")
        level = velun::Politeness::Assertive;
    else if (*politeness && **politeness != "polite")
        return fail(velun::invalid_args_text(
            cmd, "politeness",
            "unknown variant `" + **politeness + "`, expected `polite` or `assertive`"));
    // A blank notification would still be spoken, as its role alone.
    if (only_blanks(*text))
        return json(nullptr);
    app.announce(first_characters(std::move(*text), announcement_limit), level);
    return json(nullptr);
}

Answer run_set_caret_browsing(const velun::AppHandle& app, const velun::Invocation& call) {
    constexpr std::string_view cmd = "set_caret_browsing";
    // Points into call.args, so it is good only while the call is. Arguments that are not an
    // object are reported as a missing key, while an explicit null is found and then refused as
    // the wrong type.
    const json* enabled = nullptr;
    if (call.args.is_object())
        if (auto it = call.args.find("enabled"); it != call.args.end())
            enabled = &*it;
    if (!enabled)
        return fail(velun::invalid_args_text(
            cmd, "enabled", "command set_caret_browsing missing required key enabled"));
    if (!enabled->is_boolean())
        return fail(
            velun::invalid_args_text(cmd, "enabled", velun::json_type_mismatch(*enabled, "a boolean")));
    if (auto set = app.set_caret_browsing(call.context.window_label, enabled->get<bool>()); !set)
        return fail(set.error());
    return json(nullptr);
}

Answer run_get_startup_hint(const velun::AppHandle& app) {
    // The hint state has to be registered with the app beforehand; without it the call fails with
    // a fixed text instead of answering an empty hint.
    auto state = app.state<StartupHintState>();
    if (!state)
        return fail(hint_state_not_managed_text);
    return answer_of(get_startup_hint(*state));
}

Answer run_read_secure_store(const velun::AppHandle& app, const json& args) {
    auto ns = velun::required_text("read_secure_store", args, "namespace");
    if (!ns)
        return fail(ns.error());
    auto doc = read_secure_store(app, *ns);
    if (!doc)
        return fail(doc.error());
    // Two layers: a failed read was answered above, and a read that succeeded without finding a
    // document answers null.
    return *doc ? json(**doc) : json(nullptr);
}

Answer run_write_secure_store(const velun::AppHandle& app, const json& args) {
    constexpr std::string_view cmd = "write_secure_store";
    auto ns = velun::required_text(cmd, args, "namespace");
    if (!ns)
        return fail(ns.error());
    auto text = velun::required_text(cmd, args, "json");
    if (!text)
        return fail(text.error());
    // Success is answered as true, here and for a delete, where most other commands without a
    // result answer null.
    if (auto written = write_secure_store(app, *ns, *text); !written)
        return fail(written.error());
    return json(true);
}

Answer run_delete_secure_store(const velun::AppHandle& app, const json& args) {
    auto ns = velun::required_text("delete_secure_store", args, "namespace");
    if (!ns)
        return fail(ns.error());
    if (auto deleted = delete_secure_store(app, *ns); !deleted)
        return fail(deleted.error());
    return json(true);
}

// The argument is checked before the hook, so a missing url is reported as such even when no hook
// is set.
Answer run_open_external_url(const CommandBodies& bodies, const json& args) {
    auto url = velun::required_text("open_external_url", args, "url");
    if (!url)
        return fail(url.error());
    if (!bodies.open_external_url)
        return unavailable(Command::open_external_url);
    if (auto opened = bodies.open_external_url(*url); !opened)
        return fail(opened.error());
    return json(nullptr);
}

Answer run_sync_desktop_app_menu(const velun::AppHandle& app, const CommandBodies& bodies,
                                 const json& args) {
    constexpr std::string_view cmd = "sync_desktop_app_menu";
    const json* state = nullptr;
    if (args.is_object())
        if (auto it = args.find("state"); it != args.end())
            state = &*it;
    if (!state)
        return fail(velun::invalid_args_text(
            cmd, "state", "command sync_desktop_app_menu missing required key state"));
    // Only the outer shape is checked: null, text, numbers and booleans are refused, and the hook
    // receives the object or array as it came and must cope with its contents.
    if (!state->is_object() && !state->is_array())
        return fail(velun::invalid_args_text(
            cmd, "state", velun::json_type_mismatch(*state, "struct DesktopMenuState")));
    if (!bodies.sync_desktop_app_menu)
        return unavailable(Command::sync_desktop_app_menu);
    if (auto synced = bodies.sync_desktop_app_menu(app, *state); !synced)
        return fail(synced.error());
    return json(nullptr);
}

Answer run_sidecar_identity_proof(const velun::AppHandle& app, const json& args) {
    auto nonce = velun::required_text("sidecar_identity_proof", args, "nonce");
    if (!nonce)
        return fail(nonce.error());
    auto proof = sidecar_identity_proof(app, *nonce);
    if (!proof)
        return fail(proof.error());
    return json(std::move(*proof));
}

// Argument errors and an unset hook are answered at once; otherwise the answer comes when the hook
// runs the callback. A hook that never runs it leaves the call unanswered.
velun::InvokeResult run_capture(const velun::AppHandle& app, const CommandBodies& bodies,
                                velun::Invocation& call) {
    auto dir = velun::optional_text("capture_window_screenshot", call.args, "directoryPath");
    if (!dir)
        return fail(dir.error());
    if (!bodies.capture_window_screenshot)
        return unavailable(Command::capture_window_screenshot);
    // The callback may run after this function has returned, when the call may be gone, so it
    // holds its own copy of the responder rather than a reference to the call.
    velun::Responder responder = call.responder;
    bodies.capture_window_screenshot(
        app, call.context, std::move(*dir),
        [responder](std::expected<ScreenshotResult, std::string> result) {
            if (result)
                responder.respond(answer_of(screenshot_json(*result)));
            else
                responder.respond(fail(result.error()));
        });
    return velun::Deferred{};
}

velun::InvokeResult run_request_dialog_permissions(const velun::AppHandle& app,
                                                   velun::Invocation& call) {
    // The task owns the call but not the app: a task holding the last handle
    // would tear the runtime down from one of its own workers.
    app.spawn([call = std::move(call)] {
        console_out("[velun] Requesting dialog permissions");
        call.responder.respond(json("Permissions requested"));
    });
    return velun::Deferred{};
}

// The secure store may wait on the keyring (bounded, but seconds): its commands run
// off the main thread, one at a time and in call order, on a queue of their own
// so they hold none of the runtime's workers either.
velun::InvokeResult queued(velun::Invocation& call, std::function<Answer()> body) {
    static velun::Runtime secure_store_queue(1);
    secure_store_queue.spawn([responder = call.responder, body = std::move(body)] {
        // An exception from the body becomes an error answer; if it left the task instead, the
        // page's call would stay without one.
        try {
            responder.respond(body());
        } catch (const std::exception& e) {
            responder.respond(fail(e.what()));
        }
    });
    return velun::Deferred{};
}

// Picks the work for one command. The call is not const because one branch moves it into a task.
// The hooks are borrowed by reference and need to live only until this returns, so work that
// finishes later must not refer to them.
velun::InvokeResult run(Command command, const velun::AppHandle& app, velun::Invocation& call,
                        const CommandBodies& bodies) {
    // Refers into the call. It must not be read after run_request_dialog_permissions has moved the
    // call away.
    const json& args = call.args;
    switch (command) {
    case Command::restart_app:
        return text_body(bodies.restart_app, command, app);
    case Command::log_message:
        return run_log_message(app, args);
    case Command::get_username: {
        auto name = get_username(app.path().env());
        return name ? Answer(json(*name)) : fail(name.error());
    }
    case Command::start_sidecar:
        return text_body(bodies.start_sidecar, command, app);
    case Command::announce_native:
        return run_announce_native(app, args);
    case Command::shutdown_sidecar:
        return text_body(bodies.shutdown_sidecar, command, app);
    case Command::get_startup_hint:
        return run_get_startup_hint(app);
    case Command::toggle_fullscreen: {
        if (!bodies.toggle_fullscreen)
            return unavailable(command);
        if (auto toggled = bodies.toggle_fullscreen(app, call.context); !toggled)
            return fail(toggled.error());
        return Answer(json(nullptr));
    }
    case Command::open_external_url:
        return run_open_external_url(bodies, args);
    case Command::read_secure_store:
        // The lambda copies the app handle and the arguments although args is a reference here,
        // since the body runs on the queue after this call may have ended. The write and delete
        // cases below do the same.
        return queued(call, [app, args] { return run_read_secure_store(app, args); });
    case Command::is_sidecar_running: {
        if (!bodies.is_sidecar_running)
            return unavailable(command);
        auto running = bodies.is_sidecar_running(app);
        return running ? Answer(json(*running)) : fail(running.error());
    }
    case Command::write_secure_store:
        return queued(call, [app, args] { return run_write_secure_store(app, args); });
    case Command::set_caret_browsing:
        return run_set_caret_browsing(app, call);
    case Command::delete_secure_store:
        return queued(call, [app, args] { return run_delete_secure_store(app, args); });
    case Command::sidecar_request_key:
        return Answer(json(sidecar_page_key()));
    case Command::remember_window_look: {
        // The arguments go over whole and unchecked by this switch, so any complaint about them
        // comes from remember_window_look itself.
        auto remembered = remember_window_look(app.path(), args);
        return remembered ? Answer(json(nullptr)) : fail(remembered.error());
    }
    case Command::sync_desktop_app_menu:
        return run_sync_desktop_app_menu(app, bodies, args);
    case Command::sidecar_identity_proof:
        return run_sidecar_identity_proof(app, args);
    case Command::open_system_preferences:
        return fail(system_preferences_text);
    case Command::capture_window_screenshot:
        return run_capture(app, bodies, call);
    case Command::request_dialog_permissions:
        return run_request_dialog_permissions(app, call);
    // Starting and stopping answer the same fixed error, while the status query below still
    // succeeds and reports an inactive recording.
    case Command::stop_support_screen_recording:
    case Command::start_support_screen_recording:
        return fail(support_recording_text);
    case Command::get_support_screen_recording_status:
        return answer_of(support_recording_status());
    }
    // Reached only by a value that matches no case; each case above returns.
    return velun::NotHandled{};
}

std::mutex& bodies_mutex() {
    static std::mutex m;
    return m;
}

// Hold bodies_mutex while reading or assigning through this reference. It starts with a
// default-made set, so the pointer is never null and invoke_handler can use it before
// set_command_bodies has run.
std::shared_ptr<const CommandBodies>& installed_bodies() {
    static std::shared_ptr<const CommandBodies> bodies = std::make_shared<const CommandBodies>();
    return bodies;
}

} // namespace

// The length test comes first because it also keeps the array index in range. A length inside the
// range that no name has, such as 14, has a span of count 0, so the loop is skipped. Case and
// spacing must match exactly.
std::optional<Command> match_command(std::string_view name) noexcept {
    std::size_t n = name.size();
    if (n < shortest || n > longest)
        return std::nullopt;
    const Span& span = spans_by_length[n];
    for (std::size_t k = 0; k < span.count; ++k) {
        const Entry& e = command_table[span.first + k];
        if (e.name == name)
            return e.command;
    }
    return std::nullopt;
}

// The value must be a real enumerator with a row in the table; the index is not checked at run
// time.
std::string_view command_name(Command command) noexcept {
    return command_table[static_cast<std::size_t>(command)].name;
}

nlohmann::ordered_json screenshot_json(const ScreenshotResult& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["directory"] = result.directory;
    out["fileName"] = result.file_name;
    out["path"] = result.path;
    return out;
}

// Replaces the whole set, so hooks left empty in the new one become unavailable. The new set is
// built before the lock is taken, and a call already running keeps the set it started with.
void set_command_bodies(CommandBodies bodies) {
    auto next = std::make_shared<const CommandBodies>(std::move(bodies));
    std::lock_guard guard(bodies_mutex());
    installed_bodies() = std::move(next);
}

// Runs with the caller's own hooks and touches neither the installed set nor its mutex.
velun::InvokeResult dispatch_command(const velun::AppHandle& app, velun::Invocation& call,
                                     const CommandBodies& bodies) {
    auto command = match_command(call.name);
    if (!command)
        return velun::NotHandled{};
    return run(*command, app, call, bodies);
}

velun::InvokeResult invoke_handler(const velun::AppHandle& app, velun::Invocation& call) {
    auto command = match_command(call.name);
    if (!command)
        return velun::NotHandled{};
    // Only the pointer is copied under the lock; the command runs after it is released. A slow
    // hook thus blocks no other call, and a hook may itself call set_command_bodies without
    // deadlock. The copy keeps this set alive until run returns, even if it is replaced meanwhile.
    std::shared_ptr<const CommandBodies> bodies;
    {
        std::lock_guard guard(bodies_mutex());
        bodies = installed_bodies();
    }
    return run(*command, app, call, *bodies);
}

} // namespace corvella
