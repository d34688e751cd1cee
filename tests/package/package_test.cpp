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
