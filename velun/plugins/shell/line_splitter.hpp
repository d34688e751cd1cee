#pragma once
// Cuts a child's output stream into lines as the bytes arrive.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velun::shell {

// A back end that never ends a line must not make us hold its output without limit.
inline constexpr std::size_t max_line_bytes = 64 * 1024;

class LineSplitter {
  public:
    using Emit = std::function<void(std::string line)>;

    explicit LineSplitter(std::size_t max_line = max_line_bytes) : max_(max_line ? max_line : 1) {}

    // A line runs up to and including the next LF; when the bytes at hand hold
    // none, up to and including the next CR. Lines are decoded lossily as UTF-8.
    void feed(std::string_view bytes, const Emit& emit);
    // End of stream: what is left forms the last line.
    void finish(const Emit& emit);

  private:
    std::string pending_;
    std::size_t max_;
};

} // namespace velun::shell
