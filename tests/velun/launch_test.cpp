// A program the user asked for gets the umask the user had, whatever the shell's own is.
#include "velun/core/launch.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace {

std::string run_and_read(const std::vector<std::string>& argv, const std::filesystem::path& out) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return "not started";
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Launch, TheUsersUmaskAndTheArgumentsAsGiven) {
    const auto out =
        std::filesystem::temp_directory_path() / ("launch-" + std::to_string(::getpid()));
    const mode_t before = ::umask(077);
    // Unset: the program runs as the shell does.
    EXPECT_EQ(velun::with_user_umask({"a", "b"}), (std::vector<std::string>{"a", "b"}));

    velun::set_user_umask(022);
    // An argument that looks like shell text stays one argument.
    const std::string odd = "x; touch " + out.string() + ".owned $(id)";
    const auto argv = velun::with_user_umask(
        {"sh", "-c", "umask > \"$1\"; printf '%s' \"$2\" >> \"$1\"", "sh", out.string(), odd});
    EXPECT_EQ(run_and_read(argv, out), "0022\n" + odd);
    EXPECT_FALSE(std::filesystem::exists(out.string() + ".owned"));
    std::filesystem::remove(out);
    ::umask(before);
}

} // namespace
