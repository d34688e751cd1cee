#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace corvella {

// Whether the text is exactly one JSON value (RFC 8259) with only JSON white space
// around it, nesting at most 127 levels and every number within double range.
// The error is the reader's description: "<fault> at line L column C".
std::expected<void, std::string> check_json_document(std::string_view text);

} // namespace corvella
