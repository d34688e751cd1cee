#include "log.hpp"

#include "velun/core/text.hpp"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace corvella {

std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view message) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (secs < 0) secs = 0;
    std::string line = "[" + std::to_string(secs) + "] ";
    line.append(message);
    line.push_back('\n');
    return line;
}

namespace {

int open_log(const std::filesystem::path& file) {
    // O_APPEND keeps lines whole when the forwarder and the main thread write at once. The
    // lines hold what the user does with their mail: for their eyes only.
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Moves a log that the next line would take past its size to "<name>.1". One writer at a time
// looks and moves, by the name, so two that meet at the limit never move it twice (the second
// would throw the first's older lines away); a line written meanwhile through a descriptor of
// the moved file lands in "<name>.1", whole.
void rotate_if_full(const std::filesystem::path& file, std::size_t line_size, std::size_t rotate_at) {
    static std::mutex moving;
    std::lock_guard hold(moving);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || st.st_size == 0 || std::size_t(st.st_size) + line_size <= rotate_at)
        return;
    std::filesystem::path older = file;
    older += ".1";
    ::rename(file.c_str(), older.c_str());
}

} // namespace

void append_log_line_in(const std::filesystem::path& dir, std::string_view file_name,
                        std::string_view message, std::size_t rotate_at) {
    std::error_code ec;
    if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
    if (ec) return;
    std::string line = format_log_line(std::chrono::system_clock::now(), message);
    const auto file = dir / file_name;
    rotate_if_full(file, line.size(), rotate_at);
    int fd = open_log(file);
    if (fd < 0) return;
    std::size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n <= 0) break;
        off += std::size_t(n);
    }
    ::close(fd);
}

void append_log_line(const velun::AppHandle& app, std::string_view file_name, std::string_view message) {
    auto dir = app.path().log_dir();
    if (!dir) return;
    append_log_line_in(*dir, file_name, message);
}

std::string format_frontend_log_line(const LogMessageArgs& args) {
    std::string level = velun::trim_unicode(args.level.value_or("info"));
    std::string source = velun::trim_unicode(args.source.value_or("frontend"));
    std::string message = velun::trim_unicode(args.message);
    std::string line = "[" + level + "][" + source + "] " + message;
    if (args.context) {
        std::string context = velun::trim_unicode(*args.context);
        if (!context.empty()) line += " " + context;
    }
    return line;
}

void log_message(const velun::AppHandle& app, const LogMessageArgs& args) {
    std::string line = format_frontend_log_line(args);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    append_log_line(app, frontend_log_file, line);
}

} // namespace corvella
