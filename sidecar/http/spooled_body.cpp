/*
 * Receives a large request body into a spool file and then parses the JSON out of that file
 * through its descriptor. A route gives spool_body the reader of its request, and passes the
 * resulting file to json_body together with the chooser for strings that go to sinks. When either
 * one fails it has already set the answer on the response, so the caller only has to return.
 */
#include "sidecar/http/spooled_body.hpp"

#include "sidecar/http/server.hpp"

#include <cerrno>

namespace sidecar::http {
namespace {

constexpr const char* kNoRoom =
    "The message could not be kept in the app's data folder while it was handled. Try again.";

bool disk_full(int err) {
    return err == ENOSPC || err == EDQUOT;
}

} // namespace

void end_connection_after(httplib::Response& res) {
    res.set_header("Connection", "close");
}

std::shared_ptr<io::SpoolFile> spool_body(const httplib::ContentReader& content,
                                          httplib::Response& res, std::size_t limit,
                                          const std::string& too_large,
                                          const std::filesystem::path& dir) {
    auto file = io::SpoolFile::create(dir);
    if (!file) {
        end_connection_after(res);
        reply_error(res, disk_full(file.error()) ? 507 : 500,
                    disk_full(file.error()) ? kBodyDiskFull : kNoRoom);
        return nullptr;
    }
    enum class Stop { None, TooLarge, Unwritten } stop = Stop::None;
    int write_errno = 0;
    // The size is checked before each append, so the file never grows past the limit, while a body
    // of exactly that many bytes is taken. Returning false ends the read, and `stop` keeps the
    // reason for the answer below.
    const bool whole = content([&](const char* data, std::size_t n) {
        if ((*file)->size() + n > limit) {
            stop = Stop::TooLarge;
            return false;
        }
        if (!(*file)->append({data, n})) {
            // Copied at once, since any later call may change errno before the answer is chosen.
            write_errno = errno;
            stop = Stop::Unwritten;
            return false;
        }
        return true;
    });
    if (whole)
        return *file;
    end_connection_after(res);
    switch (stop) {
    case Stop::TooLarge:
        reply_error(res, 413, too_large);
        break;
    case Stop::Unwritten:
        reply_error(res, disk_full(write_errno) ? 507 : 500,
                    disk_full(write_errno) ? kBodyDiskFull : kNoRoom);
        break;
    case Stop::None:
        // Cut short or refused below the routes: the server's own answer for it (413, 408 or
        // 400) is written once this handler returns.
        res.status = 400;
        break;
    }
    return nullptr;
}

std::optional<nlohmann::json> json_body(const io::SpoolFile& body, httplib::Response& res,
                                        const JsonSinkChooser& choose) {
    auto parsed = parse_json_fd(body.fd(), choose);
    if (!parsed) {
        // Unreadable is a failure on this side, hence 500; other parse errors are the sender's.
        if (parsed.error() == JsonStreamError::Unreadable)
            reply_error(res, 500, kNoRoom);
        else
            reply_error(res, 422, "The request body is not valid JSON.");
        return std::nullopt;
    }
    if (!parsed->is_object()) {
        reply_error(res, 422, "The request body must be a JSON object.");
        return std::nullopt;
    }
    return std::move(*parsed);
}

} // namespace sidecar::http
