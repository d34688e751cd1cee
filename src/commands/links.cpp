/*
 * Hands a web address to the desktop's opener as a separate process. open_external_url() checks
 * the text and passes an argument list to the launcher, which spawns the program and leaves a
 * background thread to collect its exit status.
 */
#include "links.hpp"

#include "velun/core/launch.hpp"
#include "velun/core/text.hpp"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace corvella {

std::expected<void, std::string> launch_detached(const std::vector<std::string>& asked) {
    const auto argv = velun::with_user_umask(asked);
    // These pointers refer into argv, which must stay alive and unchanged until the spawn returns.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // The error number is the return value; errno is not consulted.
    int err = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (err != 0)
        return std::unexpected(velun::os_error_text(err));
    // Reaped aside so the opener never lingers as a zombie.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

std::expected<void, std::string> open_external_url(const std::string& url, const Launcher& launch) {
    std::string trimmed = velun::trim_unicode(url);
    if (trimmed.empty())
        return std::unexpected(std::string(missing_url_text));
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://"))
        return std::unexpected(std::string(unsupported_url_text));
    // The address is one argument, and after the scheme check it cannot begin with a dash and be
    // read as an option.
    return launch({"xdg-open", trimmed});
}

} // namespace corvella
