#pragma once
#include <string>
#include <string_view>

namespace velun {

// Removes characters with the Unicode White_Space property from both ends.
std::string trim_unicode(std::string_view text);

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// "<system message> (os error N)" for an errno value.
std::string os_error_text(int errnum);

} // namespace velun
