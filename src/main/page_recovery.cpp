/*
 * Answers the end of a window's web process by reloading the page, or by putting up a fixed page
 * once the guard refuses. The guard is the only state kept from one event to the next, so the
 * caller must pass the same one each time. Either way the outcome is announced, then written to
 * the console and the log.
 */
#include "main/page_recovery.hpp"

#include "logging/log.hpp"
#include "main/console.hpp"

namespace corvella {

bool ReloadGuard::take(Clock::time_point now) {
    // With 3 in 60 seconds, reloads at 0, 10 and 20 leave none for 30; at 60 the first has aged
    // out and one fits again.
    while (!taken_.empty() && now - taken_.front() >= within_)
        taken_.pop_front();
    // A refusal is not recorded, so it does not lengthen the wait.
    if (int(taken_.size()) >= most_)
        return false;
    taken_.push_back(now);
    return true;
}

std::string page_stopped_html(int reloads) {
    // The ending that got no reload counts too: 3 reloads give "4 times".
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "style-src 'unsafe-inline'\">"
           "<title>Corvella's window stopped</title>"
           "<style>:root{color-scheme:light dark}body{font:1.125rem/1.6 sans-serif;"
           "max-width:36rem;margin:4rem auto;padding:0 1.5rem}h1{font-size:1.5rem}</style>"
           "</head><body><main><h1>Corvella's window stopped</h1>"
           "<p>Corvella's window stopped " +
           std::to_string(reloads + 1) +
           " times within a minute, so it was not reloaded again.</p>"
           "<p>Your mail is safe. Close Corvella and open it again.</p></main></body></html>";
}

void recover_page(const velun::AppHandle& app, const velun::RunEvent& event, ReloadGuard& guard,
                  ReloadGuard::Clock::time_point now) {
    if (event.kind != velun::RunEventKind::PageEnded)
        return;
    // The reason only: nothing of the page it held.
    std::string line = "lifecycle window " + event.window + ": web process " + event.reason;
    // Asking the guard already spends a reload, so ask once per event.
    if (guard.take(now)) {
        line += "; page reloaded";
        app.reload_page(event.window);
        app.announce(std::string(page_reloaded_notice), velun::Politeness::Assertive);
    } else {
        line += "; not reloaded after " + std::to_string(guard.most()) + " reloads within a minute";
        app.show_page_html(event.window, page_stopped_html(guard.most()));
        app.announce(std::string(page_stopped_notice), velun::Politeness::Assertive);
    }
    console_err("[velun] " + line);
    append_log_line(app, sidecar_log_file, line);
}

} // namespace corvella
