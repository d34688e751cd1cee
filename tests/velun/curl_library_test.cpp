/*
 * Checks that libcurl is opened at run time, on first need, and that a failure to open it is
 * reported as text. The first test watches the process's loaded libraries while the HTTP and
 * updater plugins are created and used. The others call the loader directly, for the build's own
 * library and for names that cannot serve. A library stays loaded for the whole process, so the
 * order matters when the tests share one.
 */
#include "plugins/http/plugin_call.hpp"

#include "velun/curl/curl_library.hpp"
#include "velun/plugins/http/http_plugin.hpp"
#include "velun/plugins/updater/updater_plugin.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

bool curl_is_loaded() {
    // RTLD_NOLOAD loads nothing; it gives a handle only if the library is already in the process.
    // Such a handle adds a reference, which dlclose gives back.
    void* h = dlopen(CORVELLA_CURL_SONAME, RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

// First in the file: the tests below open the library (CTest runs each in its own process).
TEST(CurlLibrary, ThePluginsOpenItWithTheirFirstRequestNotBefore) {
    // If the library were already loaded, the later checks would prove nothing.
    ASSERT_FALSE(curl_is_loaded());
    velun::updater::UpdaterPlugin updater;
    nettest::TestApp<velun::http::HttpPlugin> http{std::make_unique<velun::http::HttpPlugin>()};
    ASSERT_TRUE(http.app) << http.app.error();
    EXPECT_FALSE(curl_is_loaded());

    velun::CallScopes scopes;
    // Permits any port on the loopback address, and no other host.
    scopes.allow.push_back({{"url", "http://127.0.0.1:*"}});
    // Refused before anything needs the client.
    auto refused = nettest::call(*http.plugin, http.handle(), "fetch",
                                 {{"clientConfig", {{"url", "https://example.invalid/"}}}}, scopes);
    // The host is outside the scope, so the call ends at the permission check.
    EXPECT_FALSE(refused);
    EXPECT_FALSE(curl_is_loaded());

    auto rid = nettest::call(*http.plugin, http.handle(), "fetch",
                             {{"clientConfig", {{"url", "http://127.0.0.1:9/"}}}}, scopes);
    // Port 9 is within the scope. The fetch only has to return an id here; no server needs to
    // answer, and the request is cancelled below.
    ASSERT_TRUE(rid) << rid.error();
    EXPECT_TRUE(curl_is_loaded());
    EXPECT_TRUE(
        nettest::call(*http.plugin, http.handle(), "fetch_cancel", {{"rid", *rid}}, scopes));
}

TEST(CurlLibrary, TheBuildsOwnOpensOnceWithEveryFunction) {
    auto first = velun::curl::library();
    ASSERT_TRUE(first) << first.error();
    auto again = velun::curl::library();
    ASSERT_TRUE(again);
    // Compares pointers: both calls must give the same table of functions.
    EXPECT_EQ(*first, *again);

    const velun::curl::Library& lib = **first;
    CURLU* u = lib.url();
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(lib.url_set(u, CURLUPART_URL, "HTTP://Example.COM/a/../b", 0), CURLUE_OK);
    char* text = nullptr;
    ASSERT_EQ(lib.url_get(u, CURLUPART_URL, &text, 0), CURLUE_OK);
    // Parsing puts the scheme in lower case and resolves "/a/../b" to "/b", but keeps the letter
    // case of the host.
    EXPECT_STREQ(text, "http://Example.COM/b");
    // The text was allocated by libcurl, so it goes back through libcurl's own free.
    lib.free(text);
    lib.url_cleanup(u);
}

TEST(CurlLibrary, WhatCannotBeOpenedIsNamedInTheError) {
    struct Case {
        const char* soname;
        // Fragments rather than the whole message, because the dynamic loader words part of it.
        std::vector<std::string> said;
    };
    for (const auto& c : std::vector<Case>{
             {"libcorvella-absent.so.1",
              {"the HTTP client could not be loaded: ", "libcorvella-absent.so.1"}},
             // Opens, but is no libcurl.
             {"libc.so.6",
              {"the HTTP client could not be loaded: libc.so.6 has no curl_global_init"}},
         }) {
        auto opened = velun::curl::open_library(c.soname);
        ASSERT_FALSE(opened) << c.soname;
        for (const auto& part : c.said)
            EXPECT_NE(opened.error().find(part), std::string::npos) << opened.error();
    }
}

} // namespace
