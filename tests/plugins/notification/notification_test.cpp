/*
 * Checks the notification plugin from its commands down to the D-Bus message a desktop would
 * receive. A test starts a private bus, puts a fake notification service on it and builds a
 * headless app whose environment points at that bus; the fake copies each Notify call for the test
 * to inspect. They are set up in that order, so they go away in reverse and the bus outlives its
 * users. Other tests leave out the bus or the service, or let the service stay silent, to check
 * the errors.
 */
#include "velun/plugins/notification/notification_plugin.hpp"

#include "plugins/plugin_call.hpp"
#include "support/temp_dir.hpp"
#include "velun/headless/headless_backend.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace {

using velun::notification::NotificationOptions;
using velun::notification::NotificationPlugin;

// A message bus of the test's own, without service activation, so nothing
// installed on the machine can answer in the fake's place.
class PrivateBus {
  public:
    PrivateBus() {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the daemon reads it.
        std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir_.path.string()
                                         << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        // With --fork the started process exits once the daemon is up, so the pipe carries just
        // the two printed lines: the address, then the pid.
        std::string command = "dbus-daemon --config-file=" + (dir_ / "bus.conf").string() +
                              " --fork --print-address=1 --print-pid=1 2>/dev/null";
        FILE* out = ::popen(command.c_str(), "r");
        if (!out)
            return;
        char line[1024];
        // The line is cut at its newline, which would otherwise become part of the address handed
        // to clients.
        if (std::fgets(line, sizeof line, out))
            address_ = std::string(line).substr(0, std::string(line).find('\n'));
        if (std::fgets(line, sizeof line, out))
            pid_ = std::atoi(line);
        ::pclose(out);
    }
    // The daemon has detached itself, so it has to be stopped by its pid. The check matters: kill
    // with pid 0 would signal the test's own process group.
    ~PrivateBus() {
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
    }
    bool running() const { return !address_.empty() && pid_ > 0; }
    const std::string& address() const { return address_; }

  private:
    // Holds the configuration and the bus socket, so it must exist for as long as the bus is in
    // use.
    testsupport::TempDir dir_;
    std::string address_;
    int pid_ = 0;
};

struct Received {
    std::string app_name, icon, summary, body, desktop_entry;
};

// org.freedesktop.Notifications on the private bus, served from its own thread.
class FakeNotificationService {
  public:
    // Returns only after run() has set ready_, that is, after the name was requested. A test can
    // therefore call the service at once, and context_ and loop_ are set before the destructor
    // reads them from another thread.
    FakeNotificationService(const std::string& address, bool answer) : answer_(answer) {
        auto started = ready_.get_future();
        thread_ = std::thread([this, address] { run(address); });
        started.wait();
    }
    ~FakeNotificationService() {
        // Posts the quit to the service's own context instead of calling it here. If the thread
        // has reported ready but not yet entered g_main_loop_run, a direct quit would be lost and
        // the join would hang, while a posted one waits in the queue.
        g_main_context_invoke(
            context_,
            +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    // Copies under the lock, because the service thread may be adding to the list.
    std::vector<Received> received() const {
        std::lock_guard guard(mutex_);
        return received_;
    }

  private:
    // The argument types must agree with the format string in on_call: s, u, three s, as, a{sv},
    // i.
    static constexpr const char* xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

    void run(const std::string& address) {
        context_ = g_main_context_new();
        // GDBus delivers method calls to the context that is the thread's default when the object
        // is registered, so this has to come first. It makes on_call run on this thread, inside
        // the loop below.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        // Connects by address rather than through g_bus_get, which would hand out a connection
        // shared across the process.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            &FakeNotificationService::on_call, nullptr, nullptr, {}};
        if (bus) {
            // Registered before the name is requested, so a call sent to the name cannot arrive
            // before the object exists.
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
            // Allow and take over replacement: an earlier fake may not be gone yet.
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 3u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (owned)
                g_variant_unref(owned);
        }
        // Reached without a connection too; otherwise the constructor would wait forever.
        ready_.set_value();
        g_main_loop_run(loop_);
        // The loop has ended, so on_call adds no more. Each held call still needs one reply, and
        // returning the error also releases the invocation.
        for (auto* held : unanswered_)
            g_dbus_method_invocation_return_dbus_error(held, "org.example.Stopped", "stopped");
        if (bus) {
            // The bus drops a name when its owner disconnects, which frees it for a later fake.
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(info);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeNotificationService*>(self_ptr);
        const char *app, *icon, *summary, *body;
        guint32 replaces;
        GVariantIter* actions;
        GVariant* hints;
        gint32 expire;
        // The &s strings point into params and are not freed, while the array iterator and the
        // @a{sv} dictionary belong to this function and are released below.
        g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                      &actions, &hints, &expire);
        Received r{app, icon, summary, body, {}};
        const char* entry = nullptr;
        // entry points into hints, so it is copied before hints is released. Without the hint,
        // desktop_entry stays empty.
        if (g_variant_lookup(hints, "desktop-entry", "&s", &entry))
            r.desktop_entry = entry;
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        {
            // Recorded before the reply goes out, so once the plugin's call has succeeded,
            // received() already holds it and tests need not wait.
            std::lock_guard guard(self->mutex_);
            self->received_.push_back(r);
        }
        if (self->answer_)
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
        else
            self->unanswered_.push_back(invocation);
    }

    bool answer_;
    std::promise<void> ready_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    // Used on the service thread only, by on_call and then by run(), so it needs no lock.
    std::vector<GDBusMethodInvocation*> unanswered_;
};

using Env = std::map<std::string, std::string>;

// An app with the plugin and an environment made of just the given map, so a test neither depends
// on the real session bus nor changes the process's variables.
struct Shell {
    explicit Shell(std::map<std::string, std::string> env, NotificationOptions options = {}) {
        auto owned = std::make_unique<NotificationPlugin>(options);
        // Taken before the plugin is moved into the builder, as owned is null afterwards.
        plugin = owned.get();
        velun::Context context;
        context.config.identifier = "com.corvella.desktop";
        context.config.product_name = "Corvella";
        velun::Builder builder;
        builder.backend(std::make_unique<velun::HeadlessBackend>())
            .env(testsupport::env_of(std::move(env)))
            .plugin(std::move(owned));
        auto built = builder.build(std::move(context));
        EXPECT_TRUE(built) << built.error();
        app.emplace(std::move(*built));
    }
    // Arguments default to an empty object, not to JSON null.
    velun::Answer call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
        return plugintest::call(*plugin, app->handle(), command, std::move(args));
    }
    std::optional<velun::App> app;
    NotificationPlugin* plugin;
};

bool have_dbus_daemon() {
    return std::system("command -v dbus-daemon >/dev/null 2>&1") == 0;
}

// A macro and not a function, because GTEST_SKIP and ASSERT_TRUE return from the function they
// stand in, and because the bus has to live in the test's own scope until its end. Use it as the
// first statement, so that the fake and the app are destroyed before the bus.
#define REQUIRE_PRIVATE_BUS(bus)                                                                   \
    if (!have_dbus_daemon())                                                                       \
        GTEST_SKIP() << "dbus-daemon is not installed";                                            \
    PrivateBus bus;                                                                                \
    ASSERT_TRUE(bus.running()) << "dbus-daemon did not start"

TEST(Notification, SendsTheTitleAsIsAndTheBodyWithMarkupCharactersEscaped) {
    REQUIRE_PRIVATE_BUS(bus);
    FakeNotificationService fake(bus.address(), true);
    Shell shell(Env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});

    auto answer = shell.call("notify", {{"title", "New message from Ann <ann@x.org>"},
                                        {"body", "Q&A: <b>tips</b> > tricks"}});
    ASSERT_TRUE(answer) << answer.error();

    auto got = fake.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].summary, "New message from Ann <ann@x.org>");
    // The & of an inserted entity must not be escaped again: "<b>" becomes "&lt;b&gt;" and not
    // "&amp;lt;b&amp;gt;".
    EXPECT_EQ(got[0].body, "Q&amp;A: &lt;b&gt;tips&lt;/b&gt; &gt; tricks");
    // The names come from the configuration Shell sets: the product name as application name, the
    // identifier as desktop entry.
    EXPECT_EQ(got[0].app_name, "Corvella");
    EXPECT_EQ(got[0].desktop_entry, "com.corvella.desktop");
}

TEST(Notification, ShowAndBatchSendLikeNotify) {
    REQUIRE_PRIVATE_BUS(bus);
    FakeNotificationService fake(bus.address(), true);
    Shell shell(Env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});

    ASSERT_TRUE(shell.call("show", {{"title", "one"}}));
    ASSERT_TRUE(shell.call(
        "batch", {{"notifications", {{{"title", "two"}, {"body", "b"}}, {{"title", "three"}}}}}));

    std::vector<std::string> titles;
    for (auto& r : fake.received())
        titles.push_back(r.summary);
    // Compares the whole list, so it also checks that a batch goes out in the order given and that
    // nothing is sent twice.
    EXPECT_EQ(titles, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(Notification, BadArgumentsAreRefusedBeforeAnythingIsSent) {
    REQUIRE_PRIVATE_BUS(bus);
    FakeNotificationService fake(bus.address(), true);
    Shell shell(Env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});

    // The last batch has a valid entry before the one without a title. As the fake must stay
    // empty, the whole batch has to be checked before its first entry is sent.
    struct Case {
        const char* command;
        nlohmann::json args;
        const char* error;
    } cases[] = {
        {"notify", nlohmann::json::object(), "\"title\""},
        {"notify", {{"title", 5}}, "\"title\""},
        {"show", {{"title", "t"}, {"body", {1, 2}}}, "\"body\""},
        {"batch", {{"notifications", "t"}}, "\"notifications\""},
        {"batch", {{"notifications", {{{"title", "ok"}}, {{"body", "no title"}}}}}, "\"title\""},
    };
    for (const auto& c : cases) {
        auto answer = shell.call(c.command, c.args);
        ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
        EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
    EXPECT_TRUE(fake.received().empty());
}

TEST(Notification, NoSessionBusGivesAClearError) {
    // The cases are an address that cannot be connected to, no variable at all, and a runtime
    // directory that does not exist, which must give the same error as no variable.
    struct Case {
        std::map<std::string, std::string> env;
        const char* error;
    } cases[] = {
        {{{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}, "D-Bus session bus"},
        {{}, "DBUS_SESSION_BUS_ADDRESS is not set"},
        {{{"XDG_RUNTIME_DIR", "/nonexistent-corvella"}}, "DBUS_SESSION_BUS_ADDRESS is not set"},
    };
    for (const auto& c : cases) {
        // A new app for each case, since the environment is given when the app is built.
        Shell shell(c.env);
        auto answer = shell.call("notify", {{"title", "t"}});
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().find("desktop notifications are unavailable"), std::string::npos)
            << answer.error();
        EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
}

TEST(Notification, ABusWithoutANotificationServiceGivesAnError) {
    REQUIRE_PRIVATE_BUS(bus);
    Shell shell(Env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    // The bus runs but has no fake on it, and its configuration names no service directories, so
    // nothing can be started to own the name. The error has to name the service that is absent.
    auto answer = shell.call("notify", {{"title", "t"}});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("org.freedesktop.Notifications"), std::string::npos)
        << answer.error();
}

TEST(Notification, AServiceThatNeverAnswersEndsInAnErrorAndTheNextCallStillWorks) {
    REQUIRE_PRIVATE_BUS(bus);
    NotificationOptions quick;
    // Keeps the test short: the call gives up after 300 ms instead of the default timeout.
    quick.timeout = std::chrono::milliseconds(300);
    {
        // With answer false the fake takes the call and keeps it, so only the plugin's own timeout
        // can end the wait.
        FakeNotificationService stuck(bus.address(), false);
        Shell shell(Env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, quick);
        auto answer = shell.call("notify", {{"title", "t"}});
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().find("cannot show the notification"), std::string::npos)
            << answer.error();
    }
    // The block above has closed the silent fake, so this one can take the name on the same bus.
    // The second call goes through a new app with default options.
    FakeNotificationService fake(bus.address(), true);
    Shell shell(Env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    EXPECT_TRUE(shell.call("notify", {{"title", "again"}}));
}

TEST(Notification, PermissionAndBookkeepingCommandsAnswerWhatThePageExpects) {
    // No bus can be reached at this address, so these commands have to answer without one.
    Shell shell(Env{{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    struct Case {
        const char* command;
        nlohmann::json answer;
    } cases[] = {
        // The page asks "granted?" as a boolean and requests as a state text.
        {"is_permission_granted", true},
        {"request_permission", "granted"},
        {"permission_state", "granted"},
        {"check_permissions", "granted"},
        {"get_active", nlohmann::json::array()},
        {"get_pending", nlohmann::json::array()},
        {"list_channels", nlohmann::json::array()},
        {"cancel", nullptr},
        {"remove_active", nullptr},
        {"create_channel", nullptr},
        {"delete_channel", nullptr},
        {"register_action_types", nullptr},
        {"register_listener", nullptr},
    };
    for (const auto& c : cases) {
        auto answer = shell.call(c.command);
        ASSERT_TRUE(answer) << c.command << ": " << answer.error();
        // Compares JSON values, so the type counts: true is not "granted", and nullptr stands for
        // a successful answer of null.
        EXPECT_EQ(*answer, c.answer) << c.command;
    }
    EXPECT_FALSE(shell.call("unknown_command"));
}

} // namespace
