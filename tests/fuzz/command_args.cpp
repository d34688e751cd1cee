// The shell's own commands with whatever arguments a page may send: every call is answered
// with a result or a failure text, and what reaches the desktop is checked first. The
// first line is the command's name, the rest its arguments as the bridge's JSON.
#include "fuzz.hpp"
#include "commands/dispatcher.hpp"
#include "commands/links.hpp"
#include "commands/protection.hpp"
#include "main/shared_state.hpp"
#include "menu/menu_bar.hpp"
#include "menu/menu_sync.hpp"
#include "support/temp_dir.hpp"
#include "velun/headless/headless_backend.hpp"

#include <chrono>
#include <future>
#include <optional>

namespace {

struct Shell {
    testsupport::TempDir tmp;
    std::optional<velun::App> app;
    corvella::CommandBodies bodies;

    Shell() {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1); // no keyring: the key file below
        velun::Builder b;
        b.backend(std::make_unique<velun::HeadlessBackend>());
        b.env(testsupport::env_of({{"HOME", tmp.path.string()},
                                   {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                   {"XDG_DATA_HOME", (tmp / "data").string()}}));
        velun::Context ctx;
        ctx.config.identifier = "com.corvella.desktop";
        app.emplace(b.build(std::move(ctx)).value());
        auto h = app->handle();
        h.manage(corvella::SecureStoreKeys{
            nullptr, std::make_shared<corvella::KeyFileSource>(tmp / "data/secure-store.key")});
        h.manage(corvella::StartupHintState{});
        FUZZ_CHECK(h.set_menu(corvella::menu::build_desktop_menu(h).value()).has_value());
        // The desktop's opener is not started: only what it would be given is checked.
        bodies.open_external_url = [](const std::string& url) {
            return corvella::open_external_url(url, [](const std::vector<std::string>& argv) {
                FUZZ_CHECK(argv.size() == 2 && argv[0] == "xdg-open");
                FUZZ_CHECK(argv[1].starts_with("http://") || argv[1].starts_with("https://"));
                return std::expected<void, std::string>();
            });
        };
        bodies.sync_desktop_app_menu = corvella::menu::sync_desktop_app_menu;
    }
};

} // namespace

FUZZ_ENTRY {
    static Shell shell;
    fuzz::Reader in{fuzz::bytes(data, size)};
    velun::Invocation call;
    call.name = std::string(in.line());
    call.args = nlohmann::json::parse(in.rest, nullptr, false);
    if (call.args.is_discarded())
        return 0;
    call.context = {"main", "velun://localhost/"};
    auto answered = std::make_shared<std::promise<velun::Answer>>();
    call.responder =
        velun::Responder([answered](velun::Answer a) { answered->set_value(std::move(a)); });
    auto result = corvella::dispatch_command(shell.app->handle(), call, shell.bodies);
    if (std::holds_alternative<velun::NotHandled>(result)) {
        FUZZ_CHECK(!corvella::match_command(call.name));
        return 0;
    }
    velun::Answer answer = std::holds_alternative<velun::Answer>(result)
                               ? std::get<velun::Answer>(result)
                               : [&] {
                                     auto later = answered->get_future();
                                     FUZZ_CHECK(later.wait_for(std::chrono::seconds(20)) ==
                                                std::future_status::ready);
                                     return later.get();
                                 }();
    FUZZ_CHECK(answer || !answer.error().empty());
    return 0;
}
