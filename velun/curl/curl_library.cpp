/*
 * Loads the curl library at run time and fills a table of function pointers, which library() opens
 * once and shares with its callers.
 */
#include "curl_library.hpp"

#include <dlfcn.h>

namespace velun::curl {

std::expected<Library, std::string> open_library(const char* soname) {
    const std::string failed = "the HTTP client could not be loaded: ";
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() clears its message when read, so it is called once and kept.
        const char* why = dlerror();
        return std::unexpected(failed + (why ? why : soname));
    }
    Library lib;
    const char* missing = nullptr;
// Expands once per listed function. After the first missing symbol the rest are skipped, so the
// error names that one.
#define VELUN_CURL_BIND(name)                                                                      \
    if (!missing) {                                                                                \
        lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, "curl_" #name));             \
        if (!lib.name)                                                                             \
            missing = "curl_" #name;                                                               \
    }
    VELUN_CURL_FUNCTIONS(VELUN_CURL_BIND)
#undef VELUN_CURL_BIND
    if (missing) {
        dlclose(handle);
        return std::unexpected(failed + soname + " has no " + missing);
    }
    // Kept open for the life of the process: transfers and curl's own state outlive any caller.
    if (CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        return std::unexpected("the HTTP client could not be started: " +
                               std::string(lib.easy_strerror(rc)));
    return lib;
}

std::expected<const Library*, std::string> library() {
    // Initialised once, even with several threads calling; a failure is kept too, so later calls
    // return the same error without another load.
    static const std::expected<Library, std::string> opened = open_library(CORVELLA_CURL_SONAME);
    if (!opened)
        return std::unexpected(opened.error());
    // Points into the static, so callers must not free it.
    return &*opened;
}

} // namespace velun::curl
