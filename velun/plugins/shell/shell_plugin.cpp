/*
 * Answers the page's commands to open a link or run a packaged program. A link is checked by its
 * form and given to the launcher, while a program must pass the call's scopes before its process
 * is started. Opening is answered at once; an executed program is answered later by a watcher that
 * gathers its events and responds after the last one.
 */
#include "shell_plugin.hpp"

#include "velun/core/acl.hpp"
#include "velun/core/text.hpp"

#include <cctype>

namespace velun::shell {

namespace {

std::string refused_program(std::string_view program) {
    return "program not allowed on the configured shell scope: " + std::string(program);
}

// Output kept per stream of an executed program.
constexpr std::size_t max_output = 16 * 1024 * 1024;

// A missing or null "args" gives an empty list, and a single text counts as one argument without
// being split at spaces. One element that is not a text refuses the whole list.
std::expected<std::vector<std::string>, std::string> read_args(const nlohmann::json& args) {
    std::vector<std::string> out;
    if (!args.is_object() || !args.contains("args") || args["args"].is_null()) return out;
    const auto& a = args["args"];
    if (a.is_string()) {
        out.push_back(a.get<std::string>());
        return out;
    }
    if (!a.is_array()) return std::unexpected(std::string("args must be a list of texts"));
    for (const auto& v : a) {
        if (!v.is_string()) return std::unexpected(std::string("args must be a list of texts"));
        out.push_back(v.get<std::string>());
    }
    return out;
}

std::expected<std::string, std::string> program_of(const nlohmann::json& args) {
    if (!args.is_object() || !args.contains("program") || !args["program"].is_string())
        return std::unexpected(std::string("missing program: a text is required"));
    return args["program"].get<std::string>();
}

} // namespace

// Deny entries are matched by name alone and come first, so they win over an allow entry for the
// same program. Allow entries are tried in order; the first that fits both the arguments and the
// sidecar flag decides, even when resolving its path fails.
std::expected<std::filesystem::path, std::string>
allowed_program(const AppHandle& app, const CallScopes& scopes, std::string_view program,
                const std::vector<std::string>& args) {
    auto named = [&](const nlohmann::json& v) {
        return v.is_object() && v.value("name", std::string()) == program;
    };
    for (const auto& d : scopes.deny)
        if (named(d)) return std::unexpected(refused_program(program));
    for (const auto& v : scopes.allow) {
        if (!named(v)) continue;
        // Only "any arguments" is granted here; a scope without it allows none.
        bool any_args = v.contains("args") && v["args"].is_boolean() && v["args"].get<bool>();
        // An entry that does not grant arguments still permits a call that has none.
        if (!any_args && !args.empty()) continue;
        if (!v.value("sidecar", false)) continue; // only packaged programs beside the shell
        auto cmd = Command::sidecar(app, program);
        if (!cmd) return std::unexpected(cmd.error());
        return cmd->program();
    }
    return std::unexpected(refused_program(program));
}

bool openable_link(std::string_view path) {
    auto url = parse_url(path);
    if (!url) return false;
    // std::isalnum needs a value in the unsigned char range, hence the cast; a negative char would
    // be undefined behaviour.
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    if (url->scheme == "http" || url->scheme == "https")
        return url->has_authority && !url->host.empty() && word(url->host[0]);
    if (url->scheme == "mailto")
        return !url->has_authority && !url->rest.empty() && word(url->rest[0]);
    if (url->scheme == "tel") // international numbers begin with "+"
        return !url->has_authority && !url->rest.empty() && (word(url->rest[0]) || url->rest[0] == '+');
    return false;
}

InvokeResult ShellPlugin::handle(const AppHandle& app, std::string_view command, Invocation& call) {
    const auto& args = call.args;
    if (command == "open") {
        if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
            return Answer(std::unexpected(std::string("missing path: a text is required")));
        std::string path = args["path"].get<std::string>();
        // Any "with" other than null is refused, so the page cannot pick the program that opens
        // the link.
        if (args.contains("with") && !args["with"].is_null())
            return Answer(std::unexpected("Not allowed to open " + path + " with a named program"));
        if (!openable_link(path)) return Answer(std::unexpected("Not allowed to open " + path));
        // The link is an element of its own rather than part of a command line.
        auto launched = launcher_({"xdg-open", path});
        if (!launched) return Answer(std::unexpected(launched.error()));
        return Answer(nullptr);
    }
    if (command == "execute" || command == "spawn") {
        auto program = program_of(args);
        if (!program) return Answer(std::unexpected(program.error()));
        auto argv = read_args(args);
        if (!argv) return Answer(std::unexpected(argv.error()));
        // Checked before the two commands part ways, so a spawn outside the scope gets the scope's
        // refusal.
        auto path = allowed_program(app, call.scopes, *program, *argv);
        if (!path) return Answer(std::unexpected(path.error()));
        if (command == "spawn")
            return Answer(std::unexpected(std::string("spawning a long-running program is not offered")));

        // Starts the path the scope check resolved, not the text the page sent.
        Command cmd(*path);
        for (const auto& a : *argv) cmd.arg(a);
        if (auto dir = app.path().executable_dir()) cmd.current_dir(*dir);
        auto spawned = cmd.spawn();
        if (!spawned) return Answer(std::unexpected(spawned.error()));
        { Child done_writing = std::move(spawned->child); } // the program gets no input
        auto shared = std::make_shared<Receiver>(std::move(spawned->events));
        Responder responder = call.responder;
        // The watcher waits for the program's end, which may be far off.
        auto watching = app.spawn_long_lived([shared, responder] {
            std::string out, err;
            nlohmann::ordered_json result;
            // Both keys exist from the start, so the answer holds null for whichever of the two
            // the child did not report.
            result["code"] = nullptr;
            result["signal"] = nullptr;
            while (auto event = shared->recv()) {
                if (auto* o = std::get_if<Stdout>(&*event)) {
                    // The size is tested before appending, so the kept text can pass the limit by
                    // part of a line. Later events are still taken from the queue, because
                    // Terminated comes last.
                    if (out.size() < max_output) out += o->line;
                } else if (auto* e = std::get_if<Stderr>(&*event)) {
                    if (err.size() < max_output) err += e->line;
                } else if (auto* t = std::get_if<Terminated>(&*event)) {
                    if (t->code) result["code"] = *t->code;
                    if (t->signal) result["signal"] = *t->signal;
                }
            }
            result["stdout"] = out;
            result["stderr"] = err;
            responder.respond(Answer(std::move(result)));
        });
        if (!watching)
            return Answer(std::unexpected(watching.error()));
        return Deferred{};
    }
    return NotHandled{};
}

} // namespace velun::shell
