#pragma once
// Bodies too large to hold in memory (messages with attachments): written to a spool file as
// they arrive, then read from it as JSON a piece at a time.
#include "sidecar/http/json_stream.hpp"
#include "sidecar/io/spool.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace sidecar::http {

// The answer to a body that did not fit on this device's disk.
inline constexpr const char* kBodyDiskFull =
    "This device's disk is full, so the message could not be taken. Free some space and try "
    "again.";

// The body, in a spool file of `dir`, when it is within `limit`; otherwise the answer is
// written (413 with `too_large`, 507 for a full disk) and null returned.
std::shared_ptr<io::SpoolFile> spool_body(const httplib::ContentReader& content,
                                          httplib::Response& res, std::size_t limit,
                                          const std::string& too_large,
                                          const std::filesystem::path& dir);

// A JSON object from the spool file, with the strings `choose` picks going to their sinks;
// otherwise the 422 is written, as json_body does.
std::optional<nlohmann::json> json_body(const io::SpoolFile& body, httplib::Response& res,
                                        const JsonSinkChooser& choose);

// The answer to a request whose body is left unread: the connection cannot be used again.
void end_connection_after(httplib::Response& res);

} // namespace sidecar::http
