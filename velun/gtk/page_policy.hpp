#pragma once
// What the web view lets a page of ours do: the content-security policy it is
// served with, and where the view may go. No GTK here, so both can be tested alone.
#include <span>
#include <string>
#include <string_view>

namespace velun {

// `base` with the package's inline-script hashes added to its script-src and the
// inline-style hashes to its style-src (a directive that is missing is added, as
// 'self' plus the hashes). An empty base gives no policy at all.
std::string page_policy(std::string_view base, std::span<const std::string_view> script_hashes,
                        std::span<const std::string_view> style_hashes);

enum class NavigationVerdict {
    Allow,       // a page of our own, in the same view
    OpenOutside, // a web or mail link the user chose: the system's opener, not the view
    Refuse,
};

struct NavigationRequest {
    std::string_view uri;
    bool user_gesture = false; // the user clicked or pressed a key for it
    bool new_window = false;   // the page asked for a window of its own
};

// The view never leaves `origin` (for example "velun://localhost"): nothing else
// loads in it, and nothing opens a second view.
NavigationVerdict navigation_verdict(std::string_view origin, const NavigationRequest& request);

// A page's request for a window of its own (a link with a target, window.open): a web
// address goes to the browser, anything else is refused. There is never a second view.
NavigationVerdict new_window_verdict(std::string_view uri);

// What a page asks of the capture devices (getUserMedia), with the address of the
// document the view shows.
struct MediaRequest {
    std::string_view page_uri;
    bool audio = false;
    bool video = false;
    bool display = false; // the screen or a window of it
};

// The microphone alone, and only for a page of our own: never the camera or the screen.
bool user_media_allowed(std::string_view origin, const MediaRequest& request);

} // namespace velun
