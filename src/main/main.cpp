#include "commands/links.hpp"
#include "main/app_main.hpp"
#include "velun/gtk/gtk_backend.hpp"

int main() {
    // A page's request for a window of its own leaves through the same opener as
    // open_external_url, with its checks.
    return corvella::app_main(velun::make_gtk_backend(
        [](const std::string& url) { (void)corvella::open_external_url(url); }));
}
