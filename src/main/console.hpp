#pragma once
#include <cstdio>
#include <string_view>

namespace corvella {

// One whole line, flushed at once so lines keep their order when piped.
inline void console_out(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

inline void console_err(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace corvella
