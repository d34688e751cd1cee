/*
 * Keeps the mask in one process-wide atomic, where -1 means not set, and puts a small sh command
 * in front of argv.
 */
#include "velun/core/launch.hpp"

#include <atomic>
#include <cstdio>

namespace velun {
namespace {

std::atomic<int> user_mask{-1};

} // namespace

void set_user_umask(mode_t mask) {
    user_mask = static_cast<int>(mask & 0777);
}

std::vector<std::string> with_user_umask(std::vector<std::string> argv) {
    const int mask = user_mask.load();
    if (mask < 0 || argv.empty())
        return argv;
    char script[64];
    // A mask of 18 prints as 022; argv[0] becomes $0 and the rest "$@".
    std::snprintf(script, sizeof script, "umask %03o && exec \"$0\" \"$@\"", mask);
    std::vector<std::string> out = {"/bin/sh", "-c", script};
    out.insert(out.end(), std::make_move_iterator(argv.begin()),
               std::make_move_iterator(argv.end()));
    return out;
}

} // namespace velun
