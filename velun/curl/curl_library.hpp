#pragma once
// libcurl, opened the first time a transfer needs it instead of by the loader at start: the
// HTTP plugin and the updater are its only users, and neither runs before the page does.
// Only the header is compiled against; every call goes through the table below.
#include <curl/curl.h>

#include <expected>
#include <string>

namespace velun::curl {

#define VELUN_CURL_FUNCTIONS(X)                                                                    \
    X(global_init)                                                                                 \
    X(easy_init)                                                                                   \
    X(easy_cleanup)                                                                                \
    X(easy_setopt)                                                                                 \
    X(easy_getinfo)                                                                                \
    X(easy_perform)                                                                                \
    X(easy_strerror)                                                                               \
    X(slist_append)                                                                                \
    X(slist_free_all)                                                                              \
    X(multi_init)                                                                                  \
    X(multi_cleanup)                                                                               \
    X(multi_add_handle)                                                                            \
    X(multi_remove_handle)                                                                         \
    X(multi_perform)                                                                               \
    X(multi_poll)                                                                                  \
    X(multi_wakeup)                                                                                \
    X(multi_info_read)                                                                             \
    X(share_init)                                                                                  \
    X(share_setopt)                                                                                \
    X(share_cleanup)                                                                               \
    X(url)                                                                                         \
    X(url_set)                                                                                     \
    X(url_get)                                                                                     \
    X(url_cleanup)                                                                                 \
    X(free)

// curl_<name> as `name`, e.g. lib.easy_init() for curl_easy_init().
struct Library {
#define VELUN_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    VELUN_CURL_FUNCTIONS(VELUN_CURL_MEMBER)
#undef VELUN_CURL_MEMBER
};

// The libcurl this build was made against, opened and globally initialised once; every later
// call gives the same table, or the same error.
std::expected<const Library*, std::string> library();

// Opens the library of that name and looks every function up (what library() does with the
// build's own). The error says which library or function is missing.
std::expected<Library, std::string> open_library(const char* soname);

} // namespace velun::curl
