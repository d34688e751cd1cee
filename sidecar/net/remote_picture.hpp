#pragma once
// One picture that a message names on the web, fetched for the reader when the user asks to
// see remote pictures: only from public addresses, a few redirects each checked again, within
// a size and a time, and only when the answer is a picture.
#include "sidecar/net/address_rule.hpp"

#include <cstddef>
#include <expected>
#include <string>

namespace sidecar::net {

struct RemotePictureRules {
    AddressRule addresses;
    std::size_t max_bytes = 5 * 1024 * 1024;
    long timeout_ms = 10'000; // for the whole fetch, redirects included
    int max_redirects = 3;
};

struct RemotePicture {
    std::string bytes;
    std::string content_type; // "image/...", lower case, without parameters
};

// Why a picture is not given: the HTTP status the route answers and a sentence for the user
// (which never repeats the address).
struct PictureRefusal {
    int status = 502;
    std::string message;
};

// No cookie, no referrer, no proxy from the environment; the connection goes only to an
// address checked against `rules.addresses`, so a second DNS answer cannot move it.
std::expected<RemotePicture, PictureRefusal> fetch_remote_picture(const std::string& url,
                                                                  const RemotePictureRules& rules);

} // namespace sidecar::net
