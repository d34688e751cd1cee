// The shell as a release of the end-to-end update test: the same program, but its
// version and update settings come from "release.json" beside it, so one build can
// play an installed copy and the newer release that replaces it. Never shipped.
#include "commands/links.hpp"
#include "main/app_main.hpp"
#include "velun/core/paths.hpp"
#include "velun/gtk/gtk_backend.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

int main() {
    auto file = velun::current_executable().parent_path() / "release.json";
    std::ifstream in(file);
    auto release = nlohmann::json::parse(in, nullptr, false);
    auto version = release.is_object() && release.value("version", "").size()
                       ? velun::SemVer::parse(release.value("version", ""))
                       : std::nullopt;
    if (!version) {
        std::fprintf(stderr, "release_shell: %s holds no version\n", file.c_str());
        return 1;
    }
    return corvella::app_main(
        velun::make_gtk_backend([](const std::string& url) { (void)corvella::open_external_url(url); }),
        [&](velun::Context& context) {
            context.package_info.version = *version;
            context.config.plugins["updater"]["endpoints"] = {release.value("endpoint", "")};
            context.config.plugins["updater"]["pubkey"] = release.value("pubkey", "");
        });
}
