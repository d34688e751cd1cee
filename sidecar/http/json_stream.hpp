#pragma once
// JSON read from a file a piece at a time, so that chosen string values (a message's
// attachments) go to a sink of their own instead of being held whole in memory.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sidecar::http {

// A step from the top of the document to a value: an object's key or an array's index.
using JsonStep = std::variant<std::string, std::size_t>;

class JsonStringSink {
  public:
    virtual ~JsonStringSink() = default;
    // The string's text, decoded from its escapes, a piece at a time.
    virtual void write(std::string_view text) = 0;
    // What stands in the document for the string.
    virtual nlohmann::json finish() = 0;
};

// The sink for the string at `path`, or null to keep it in the document.
using JsonSinkChooser =
    std::function<std::unique_ptr<JsonStringSink>(const std::vector<JsonStep>& path)>;

enum class JsonStreamError { Invalid, Unreadable };

// The document in `fd` from its start to its end (read with pread, so the file's offset is left
// alone). Strings must be valid UTF-8, as for nlohmann's own parser; a key repeated in an
// object keeps its last value.
std::expected<nlohmann::json, JsonStreamError> parse_json_fd(int fd, const JsonSinkChooser& choose);

} // namespace sidecar::http
