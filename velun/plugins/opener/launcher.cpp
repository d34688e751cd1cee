/*
 * Supplies two desktop actions as callables: one starts a program detached from the shell, the
 * other asks the file manager over D-Bus to show files. Both report failure as text. A successful
 * start says nothing about how the program ends; a successful reveal means the file manager
 * replied to the call.
 */
#include "opener_plugin.hpp"

#include "velun/core/launch.hpp"
#include "velun/core/text.hpp"

#include <gio/gio.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace velun::opener {

Launcher spawn_launcher() {
    return [](const std::vector<std::string>& asked) -> std::expected<void, std::string> {
        if (asked.empty() || asked[0].empty())
            return std::unexpected(std::string("no program to start"));
        const auto argv = with_user_umask(asked);
        // posix_spawnp wants a null-terminated array of mutable pointers; these point into argv,
        // which must stay alive and unchanged until the spawn.
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Our sockets and pipes are none of the browser's business.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // The shell ignores SIGPIPE; the child must not inherit that.
        sigset_t defaults, none;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigemptyset(&none);
        // This setting and the mask below take effect only through the matching flags passed to
        // posix_spawnattr_setflags.
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        // Its own session, so it lives on when the shell's terminal goes.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSID);

        pid_t pid = 0;
        // The error number comes back as the result, not in errno, so rc is what the message is
        // made from.
        int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return std::unexpected("failed to start " + asked[0] + ": " + os_error_text(rc));
        // xdg-open may wait for the program it starts; reap it whenever it ends.
        std::thread([pid] {
            int status = 0;
            // A signal can interrupt the wait, so it is repeated; without a completed wait the
            // ended child would stay a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return {};
    };
}

Revealer file_manager_revealer() {
    return [](const std::vector<std::string>& paths) -> std::expected<void, std::string> {
        GError* error = nullptr;
        auto failure = [&error](std::string what) {
            if (error)
                what += std::string(": ") + error->message;
            g_clear_error(&error);
            return std::unexpected(std::move(what));
        };
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus)
            return failure("no session bus");
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        for (const auto& p : paths) {
            char* uri = g_filename_to_uri(p.c_str(), nullptr, &error);
            if (!uri) {
                // The builder has not been handed over yet, so it must be cleared here; on the
                // normal path g_variant_new uses it up.
                g_variant_builder_clear(&uris);
                g_object_unref(bus);
                return failure("cannot name " + p + " as a file URI");
            }
            g_variant_builder_add(&uris, "s", uri);
            g_free(uri);
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_object_unref(bus);
        if (!reply)
            return failure("the file manager did not show the items");
        g_variant_unref(reply);
        return {};
    };
}

} // namespace velun::opener
