#pragma once
#include "velun/core/app.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvella {

inline constexpr const char* sidecar_log_file = "sidecar.log";
inline constexpr const char* frontend_log_file = "frontend.log";

// "[<seconds since 1970>] <message>"; a clock before 1970 gives 0.
std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view message);

// A log that has reached this size is moved to "<name>.1" (replacing the one there) before
// the next line, so the two together stay within twice this on the user's disk.
inline constexpr std::size_t log_rotate_bytes = 8u << 20;

// Appends one line to a file in the directory; every failure is swallowed.
void append_log_line_in(const std::filesystem::path& dir, std::string_view file_name,
                        std::string_view message, std::size_t rotate_at = log_rotate_bytes);
// Same, in the app's log directory.
void append_log_line(const velun::AppHandle& app, std::string_view file_name, std::string_view message);

struct LogMessageArgs {
    std::string message;
    std::optional<std::string> level, source, context;
};

// The line the front end's log command writes: "[level][source] message context".
std::string format_frontend_log_line(const LogMessageArgs& args);

// Writes the line to standard output and to frontend.log.
void log_message(const velun::AppHandle& app, const LogMessageArgs& args);

} // namespace corvella
