#pragma once
// The shell's answer when a window's page loses its web process: a log line, a spoken
// notice, and the page loaded again, so the start-up road brings the session back. A page
// that keeps ending is not reloaded for ever: past a few reloads in a minute the window
// shows a page of the shell's own that says so.
#include "velun/core/app.hpp"

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

namespace corvella {

inline constexpr std::string_view page_reloaded_notice =
    "Corvella's window stopped and was reloaded. Your mail is safe.";
inline constexpr std::string_view page_stopped_notice =
    "Corvella's window stopped again and was not reloaded. Your mail is safe. "
    "Close Corvella and open it again.";

// At most `most` reloads within `within`; the oldest fall out of the window as time passes.
class ReloadGuard {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ReloadGuard(int most = 3, std::chrono::seconds within = std::chrono::seconds(60))
        : most_(most), within_(within) {}
    // True, and counted, when one more reload fits.
    bool take(Clock::time_point now);
    int most() const { return most_; }

  private:
    int most_;
    std::chrono::seconds within_;
    std::deque<Clock::time_point> taken_;
};

// The page the window shows once reloads have stopped; no script, nothing of the app.
std::string page_stopped_html(int reloads);

// For a RunEventKind::PageEnded event: logs, speaks, and reloads or shows the stopped page.
void recover_page(const velun::AppHandle& app, const velun::RunEvent& event, ReloadGuard& guard,
                  ReloadGuard::Clock::time_point now);

} // namespace corvella
