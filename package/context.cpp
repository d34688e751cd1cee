#include "context.hpp"

#include "access_table.hpp"

extern "C" const std::uint8_t corvella_window_icon_rgba[];

namespace corvella {

static velun::WindowConfig main_window() {
    velun::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = "Corvella";
    w.width = 1200.0;
    w.height = 950.0;
    // Both only take effect on macOS; other platforms keep the system title bar.
    w.hidden_title = true;
    w.title_bar_style = velun::TitleBarStyle::Overlay;
    w.use_https_scheme = true;
    return w;
}

// Scripts and styles only from the package (its few inline ones by hash, added
// when the page is served); connections only to the back end and the account
// service the build was pointed at (CORVELLA_ACCOUNT_API_BASE); pictures also from blob:, data: and https: (the reader decides when a
// remote one may load); sound and video from blob: too, the composer's previews of
// attached and recorded files.
constexpr const char* content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' blob: data: https:; media-src 'self' blob:; font-src 'self' data:; "
    "connect-src 'self' http://127.0.0.1:8009 http://localhost:8009 " CORVELLA_ACCOUNT_ORIGIN "; "
    "object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";

velun::Context create_generated_context(const velun::Assets* frontend) {
    velun::Context ctx;
    auto& c = ctx.config;
    c.identifier = app_identifier;
    c.product_name = "Corvella";
    c.main_binary_name = "Corvella";
    c.windows.push_back(main_window());
    c.capabilities = {"main-capability", "migrated-capability"};
    c.csp = content_security_policy;
    c.build.dev_url = "http://127.0.0.1:3140/?velun-dev=1&build=20260305-sidecar-auth";
    c.build.frontend_dist = "../.output/public";
    c.bundle.icon = "icons/icon.ico";
    c.bundle.external_bin = "bin/api/sidecar_api";
    c.plugins["sql"] = {{"preload", {"sqlite:work_timer.db", "sqlite:image_data.db"}}};
    c.plugins["updater"] = {{"endpoints", {CORVELLA_UPDATER_ENDPOINT}},
                            {"pubkey", CORVELLA_UPDATER_PUBKEY},
                            {"windows", {{"installMode", "passive"}}}};

    auto& p = ctx.package_info;
    p.name = "Corvella";
    p.version = *velun::SemVer::parse(CORVELLA_VERSION);
    p.authors = "you";
    p.description = "A desktop mail client shell that starts a separate back-end server.";
    p.crate_name = "app";

    ctx.access = resolved_access_table();
    ctx.default_window_icon = {corvella_window_icon_rgba, 32, 32};
    ctx.assets = frontend;
    return ctx;
}

} // namespace corvella
