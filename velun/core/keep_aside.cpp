/*
 * Gives the file a second name with a hard link and then removes the first, so its data has a name
 * at each moment.
 */
#include "keep_aside.hpp"

#include "velun/core/text.hpp"

#include <cerrno>
#include <unistd.h>

namespace velun {

std::expected<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& file) {
    // Tries x.corrupt, x.corrupt.1 and so on up to x.corrupt.999.
    for (int i = 0; i < 1000; ++i) {
        std::filesystem::path kept = file;
        kept += i == 0 ? ".corrupt" : ".corrupt." + std::to_string(i);
        // link() never replaces what is there.
        if (::link(file.c_str(), kept.c_str()) != 0) {
            // Only a taken name is worth another try.
            if (errno == EEXIST)
                continue;
            return std::unexpected("cannot keep " + file.string() + " aside: " + os_error_text(errno));
        }
        ::unlink(file.c_str());
        return kept;
    }
    return std::unexpected("cannot keep " + file.string() + " aside: every .corrupt name is taken");
}

} // namespace velun
