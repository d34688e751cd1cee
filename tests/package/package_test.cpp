#include "package/context.hpp"
#include "package/frontend_assets.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>

namespace fs = std::filesystem;

TEST(FrontEndPackage, HoldsEveryBuiltFileByteForByte) {
    const auto& assets = corvella::frontend_assets();
    std::set<std::string> built;
    for (const auto& e : fs::recursive_directory_iterator(CORVELLA_FRONTEND_DIST)) {
        if (!e.is_regular_file()) continue;
        std::string key = "/" + fs::relative(e.path(), CORVELLA_FRONTEND_DIST).generic_string();
        built.insert(key);
        auto bytes = assets.get(key);
        ASSERT_TRUE(bytes) << key;
        std::string want = testsupport::read_text(e.path());
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), want) << key;
    }
    std::set<std::string> packed;
    for (const auto& e : assets.entries()) packed.insert(std::string(e.key));
    EXPECT_EQ(packed, built);
    EXPECT_TRUE(built.count("/index.html"));
}

TEST(FrontEndPackage, ServesTheSmallPicturesNoPageRefersTo) {
    const auto& assets = corvella::frontend_assets();
    for (const char* key : {"/app-icon.png", "/logo.svg", "/background.svg"}) {
        auto r = velun::resolve_asset(assets, key);
        ASSERT_TRUE(r) << key;
        EXPECT_EQ(r->key, key);
    }
    auto icon = assets.get("/app-icon.png").value();
    ASSERT_GT(icon.size(), 24u);
    // PNG signature, then the IHDR width and height: 1024 x 1024.
    EXPECT_EQ(std::string(icon.begin() + 1, icon.begin() + 4), "PNG");
    auto be32 = [&](std::size_t at) {
        return (icon[at] << 24) | (icon[at + 1] << 16) | (icon[at + 2] << 8) | icon[at + 3];
    };
    EXPECT_EQ(be32(16), 1024);
    EXPECT_EQ(be32(20), 1024);
}

TEST(FrontEndPackage, RequestsFallBackToThePage) {
    const auto& assets = corvella::frontend_assets();
    auto page = assets.get("/index.html").value();
    for (const char* request : {"", "/", "/no/such/route", "/_nuxt/not-built.js", "/INDEX.HTML"}) {
        auto r = velun::resolve_asset(assets, request);
        ASSERT_TRUE(r) << request;
        EXPECT_EQ(r->key, "/index.html") << request;
        EXPECT_EQ(r->bytes, page);
    }
}

TEST(GeneratedContext, CarriesTheCompiledInConfiguration) {
    auto ctx = corvella::create_generated_context(&corvella::frontend_assets());
    EXPECT_EQ(ctx.config.identifier, "com.corvella.desktop");
    EXPECT_EQ(ctx.config.product_name, "Corvella");
    EXPECT_FALSE(ctx.config.version);
    EXPECT_EQ(ctx.package_info.version.to_string(), "0.1.3");
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const auto& w = ctx.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Corvella");
    EXPECT_EQ(w.width, 1200.0);
    EXPECT_EQ(w.height, 950.0);
    EXPECT_TRUE(w.use_https_scheme);
    EXPECT_EQ(ctx.config.plugins["sql"]["preload"],
              (nlohmann::json{"sqlite:work_timer.db", "sqlite:image_data.db"}));
    EXPECT_EQ(ctx.config.plugins["updater"]["windows"]["installMode"], "passive");
    auto endpoint = ctx.config.plugins["updater"]["endpoints"][0].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_TRUE(endpoint.ends_with("/downloads/updates/{{target}}-{{arch}}.json"));
    EXPECT_EQ(ctx.assets, &corvella::frontend_assets());
    // The window icon is the 32 x 32 picture of the app icon, straight alpha.
    ASSERT_TRUE(ctx.default_window_icon.rgba);
    EXPECT_EQ(ctx.default_window_icon.width, 32u);
    EXPECT_EQ(ctx.default_window_icon.height, 32u);
    EXPECT_EQ(ctx.default_window_icon.rgba[3], 0);                  // transparent corner
    EXPECT_EQ(ctx.default_window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255); // opaque middle
}

// The page may reach the back end and the account service the build names, nothing else.
TEST(GeneratedContext, PagePolicyConnectsToTheBackEndAndTheConfiguredAccountService) {
    auto ctx = corvella::create_generated_context(&corvella::frontend_assets());
    ASSERT_TRUE(ctx.config.csp);
    const std::string& csp = *ctx.config.csp;
    auto start = csp.find("connect-src ");
    ASSERT_NE(start, std::string::npos);
    auto directive = csp.substr(start, csp.find(';', start) - start);
    EXPECT_EQ(directive, std::string("connect-src 'self' http://127.0.0.1:8009 http://localhost:8009 ") +
                             CORVELLA_ACCOUNT_ORIGIN);
    EXPECT_EQ(std::string(CORVELLA_ACCOUNT_ORIGIN).find_first_of(" ;'\""), std::string::npos);
}

#include "package/access_table.hpp"

TEST(AccessTable, HoldsTheResolvedGrantsForTheMainWindow) {
    auto t = corvella::resolved_access_table();
    std::size_t grants = 0;
    for (const auto& [key, list] : t.permitted) {
        grants += list.size();
        for (const auto& g : list) {
            EXPECT_EQ(g.window_pattern, "main") << key;
            EXPECT_TRUE(g.local_only) << key;
        }
    }
    EXPECT_EQ(t.permitted.size(), 108u);
    EXPECT_EQ(grants, 137u);
    EXPECT_TRUE(t.denied.empty());
}

TEST(AccessTable, RefusesAndAllowsAsTheRulesSay) {
    auto t = corvella::resolved_access_table();
    auto allowed = [&](const char* key, const char* window = "main") {
        return velun::check_access(t, key, window, true).has_value();
    };
    EXPECT_TRUE(allowed("plugin:app|version"));
    EXPECT_FALSE(allowed("plugin:app|version", "settings"));
    for (const char* key : {"plugin:resources|close", "plugin:image|new", "plugin:menu|new", "plugin:tray|new",
                            "plugin:webview|print", "plugin:dialog|ask", "plugin:dialog|confirm",
                            "plugin:opener|open_path", "plugin:fs|write_text_file", "plugin:app|name"})
        EXPECT_FALSE(allowed(key)) << key;

    auto fetch = velun::check_access(t, "plugin:http|fetch", "main", true).value();
    EXPECT_TRUE(velun::url_allowed(fetch, "http://127.0.0.1:8009/api/sidecar-id"));
    EXPECT_TRUE(velun::url_allowed(fetch, "https://accounts.example.test/api"));
    EXPECT_FALSE(velun::url_allowed(fetch, "http://example.test/"));
    EXPECT_FALSE(velun::url_allowed(fetch, "http://127.0.0.1:8009@evil.test/"));

    auto open = velun::check_access(t, "plugin:opener|open_url", "main", true).value();
    EXPECT_TRUE(velun::url_allowed(open, "mailto:ann@example.test"));
    EXPECT_TRUE(velun::url_allowed(open, "http://example.test/"));
    EXPECT_FALSE(velun::url_allowed(open, "file:///etc/passwd"));

    auto exec = velun::check_access(t, "plugin:shell|execute", "main", true).value();
    ASSERT_EQ(exec.allow.size(), 1u);
    EXPECT_EQ(exec.allow[0], (nlohmann::json{{"args", true}, {"name", "sidecar_api"}, {"sidecar", true}}));
    EXPECT_TRUE(velun::check_access(t, "plugin:shell|spawn", "main", true).value().allow.empty());
}
