/*
 * Turns page commands into Notify calls on the D-Bus session bus. handle answers the permission,
 * listing and channel commands at once with fixed values; for the sending commands it parses every
 * message first, then gives the list to a worker that runs State::send on each and answers through
 * the responder. send gets its connection from State::bus, which keeps one and makes it again once
 * closed. initialize has to run before the first send, because workers read the fields it writes
 * without a lock.
 */
#include "notification_plugin.hpp"

#include <gio/gio.h>

#include <sys/stat.h>

#include <mutex>
#include <vector>

namespace velun::notification {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";

struct Message {
    std::string title;
    std::string body;
    std::string icon;
};

// Copies the text out before freeing the GError, and leaves the caller's pointer null, so clearing
// it again does nothing.
std::string take_error(GError*& error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// Only the title is required, and an empty one passes. A missing or null body or icon stays empty,
// but any other non-text value, such as {"title": "Hi", "body": 5}, fails the whole message.
std::expected<Message, std::string> message_of(const nlohmann::json& args) {
    if (!args.is_object() || !args.contains("title") || !args["title"].is_string())
        return std::unexpected(std::string("a notification needs a \"title\" text"));
    Message m;
    m.title = args["title"].get<std::string>();
    for (auto [key, into] : {std::pair{"body", &m.body}, {"icon", &m.icon}}) {
        if (!args.contains(key) || args[key].is_null())
            continue;
        if (!args[key].is_string())
            return std::unexpected("a notification's \"" + std::string(key) + "\" must be a text");
        *into = args[key].get<std::string>();
    }
    return m;
}

// GVariant takes only valid UTF-8; anything else becomes U+FFFD.
std::string valid_utf8(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return text;
    char* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = fixed;
    g_free(fixed);
    return out;
}

struct Connecting {
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
    bool done = false;
};

// GIO's own connect has no time limit; this one gives up after `timeout`.
std::expected<GDBusConnection*, std::string> connect(const std::string& address,
                                                     std::chrono::milliseconds timeout) {
    // A private context, pushed before the async call starts, makes GIO deliver the callback to
    // the loop below on this thread; no other main loop has to be running.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancel = g_cancellable_new();
    Connecting state;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Connecting*>(data);
            s->connection = g_dbus_connection_new_for_address_finish(result, &s->error);
            s->done = true;
        },
        &state);
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        timer,
        +[](gpointer c) -> gboolean {
            // Cancelling does not end the loop itself: it makes the pending connect complete with
            // an error, and that callback sets done.
            g_cancellable_cancel(G_CANCELLABLE(c));
            return G_SOURCE_REMOVE;
        },
        cancel, nullptr);
    g_source_attach(timer, context);
    // state lives on this stack frame and the callback writes to it, so the loop may end only
    // after the callback has run, even after a timeout.
    while (!state.done)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    bool timed_out = g_cancellable_is_cancelled(cancel);
    g_object_unref(cancel);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!state.connection) {
        std::string why = timed_out ? "no answer in time (timeout)" : take_error(state.error);
        g_clear_error(&state.error);
        return std::unexpected("cannot reach the D-Bus session bus (" + address + "): " + why);
    }
    // Losing the bus must not end the mail client.
    g_dbus_connection_set_exit_on_close(state.connection, FALSE);
    return state.connection;
}

} // namespace

// One pass over the bytes, so the ampersand of an inserted entity is never escaped again: "a<b &
// c" becomes "a&lt;b &amp; c". Multi-byte UTF-8 characters pass unchanged, since none of their
// bytes equals an ASCII character.
std::string escape_body(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Shared by the plugin and its running workers, so it lives until the last of them lets go. The
// mutex guards only connection.
struct NotificationPlugin::State {
    NotificationOptions options;
    std::string app_name = "Corvella";
    std::string desktop_entry;
    EnvReader env;

    std::mutex mutex;
    GDBusConnection* connection = nullptr;

    ~State() {
        if (connection)
            g_object_unref(connection);
    }

    // The first source that yields an address wins, and an empty variable counts as unset. With
    // XDG_RUNTIME_DIR=/run/user/1000 the last choice is unix:path=/run/user/1000/bus, but only if
    // a socket exists there.
    std::expected<std::string, std::string> bus_address() const {
        if (options.bus_address)
            return *options.bus_address;
        if (auto address = env ? env("DBUS_SESSION_BUS_ADDRESS") : std::nullopt;
            address && !address->empty())
            return *address;
        if (auto runtime = env ? env("XDG_RUNTIME_DIR") : std::nullopt;
            runtime && !runtime->empty()) {
            std::string socket = *runtime + "/bus";
            struct stat st {};
            if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                return "unix:path=" + socket;
        }
        return std::unexpected(
            std::string("desktop notifications are unavailable: there is no D-Bus session bus "
                        "(DBUS_SESSION_BUS_ADDRESS is not set)"));
    }

    // The shared connection, made again when the bus went away.
    std::expected<GDBusConnection*, std::string> bus() {
        // The lock is held while connecting, so simultaneous senders wait for one attempt and
        // share its connection instead of opening several. A failed attempt stores nothing, and
        // the next caller tries again.
        std::lock_guard guard(mutex);
        if (connection && g_dbus_connection_is_closed(connection)) {
            g_object_unref(connection);
            connection = nullptr;
        }
        if (!connection) {
            auto address = bus_address();
            if (!address)
                return std::unexpected(address.error());
            auto made = connect(*address, options.timeout);
            if (!made)
                return std::unexpected("desktop notifications are unavailable: " + made.error());
            connection = *made;
        }
        // An extra reference that the caller must release: it keeps the connection valid for that
        // call even if another thread finds it closed and drops the stored one.
        return G_DBUS_CONNECTION(g_object_ref(connection));
    }

    std::expected<void, std::string> send(const Message& m) {
        auto bus_connection = bus();
        if (!bus_connection)
            return std::unexpected(bus_connection.error());
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        if (!desktop_entry.empty())
            g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                                  g_variant_new_string(desktop_entry.c_str()));
        // 1 is normal urgency in the notification standard; the hint must be a byte.
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
        std::string summary = valid_utf8(m.title);
        std::string body = escape_body(valid_utf8(m.body));
        std::string icon = valid_utf8(m.icon);
        // 0 replaces no earlier notification, the null pointer gives an empty action list, and -1
        // leaves the expiry to the service. Building params uses up hints, and the call takes the
        // floating params, so neither is freed here.
        GVariant* params = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, icon.c_str(),
                                         summary.c_str(), body.c_str(), nullptr, &hints, -1);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            *bus_connection, service, object_path, service, "Notify", params, G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, static_cast<int>(options.timeout.count()), nullptr, &error);
        g_object_unref(*bus_connection);
        if (!reply) {
            if (error)
                g_dbus_error_strip_remote_error(error);
            return std::unexpected("cannot show the notification: " + take_error(error));
        }
        g_variant_unref(reply);
        return {};
    }
};

NotificationPlugin::NotificationPlugin(NotificationOptions options)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
}

NotificationPlugin::~NotificationPlugin() = default;

std::expected<void, std::string> NotificationPlugin::initialize(const AppHandle& app,
                                                                const nlohmann::json&) {
    if (!app.context().config.product_name.empty())
        state_->app_name = app.context().config.product_name;
    state_->desktop_entry = app.context().config.identifier;
    state_->env = app.path().env();
    return {};
}

InvokeResult NotificationPlugin::handle(const AppHandle& app, std::string_view command,
                                        Invocation& call) {
    // Nothing is scheduled, grouped or tracked here: the page asks only to send.
    if (command == "is_permission_granted")
        return Answer(true);
    if (command == "request_permission" || command == "permission_state" ||
        command == "check_permissions")
        return Answer("granted");
    if (command == "get_active" || command == "get_pending" || command == "list_channels")
        return Answer(nlohmann::json::array());
    if (command == "cancel" || command == "remove_active" || command == "create_channel" ||
        command == "delete_channel" || command == "register_action_types" ||
        command == "register_listener")
        return Answer(nullptr);

    // Every entry is parsed before anything is sent, so one malformed entry in a batch means no
    // notification at all.
    std::vector<Message> messages;
    if (command == "notify" || command == "show") {
        auto m = message_of(call.args);
        if (!m)
            return Answer(std::unexpected(m.error()));
        messages.push_back(std::move(*m));
    } else if (command == "batch") {
        const auto& list = call.args.is_object()
                               ? call.args.value("notifications", nlohmann::json())
                               : nlohmann::json();
        // A missing list arrives here as null and is refused; an empty list passes, sends nothing
        // and is answered with null.
        if (!list.is_array())
            return Answer(std::unexpected(std::string("a batch needs a \"notifications\" list")));
        for (const auto& entry : list) {
            auto m = message_of(entry);
            if (!m)
                return Answer(std::unexpected(m.error()));
            messages.push_back(std::move(*m));
        }
    } else {
        return NotHandled{};
    }
    // The worker keeps its own hold on state, so it can finish after the plugin is gone. Messages
    // go out in order and the first failure ends the run: if the second of three fails, the first
    // is already sent, the third never is, and the page gets one error.
    app.spawn([state = state_, responder = call.responder, messages = std::move(messages)] {
        for (const auto& m : messages)
            if (auto r = state->send(m); !r) {
                responder.respond(std::unexpected(r.error()));
                return;
            }
        responder.respond(nullptr);
    });
    return Deferred{};
}

} // namespace velun::notification
