/*
 * Plain data describing the application: its configuration, windows, package details, icon, access
 * table and front-end files, gathered in one context that the backend and the app handle read.
 * Strings and lists are owned by value, while the icon pixels and the assets are held by bare
 * pointer.
 */
#pragma once
// The compiled-in application context: built once at start, read-only after.
#include "acl.hpp"
#include "assets.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velun {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
    std::string to_string() const;
    static std::optional<SemVer> parse(std::string_view text);
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

// The colours a window is painted in before its page paints: the look the user chose last.
struct WindowLook {
    std::string background; // "#rrggbb"
    bool dark = false;
};

struct WindowConfig {
    // Backend calls pick a window by this label, and eval takes an empty one to mean every window,
    // so a window needs a non-empty label to be scripted alone.
    std::string label = "main";
    std::string url = "index.html";
    std::string title;
    double width = 800.0, height = 600.0;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, visible = true, focus = true, center = false;
    bool maximized = false, fullscreen = false, transparent = false;
    bool hidden_title = false;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    bool use_https_scheme = false;
    bool drag_drop_enabled = true;
    std::optional<WindowLook> look; // none: the system's colours
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct BundleConfig {
    std::string icon;
    std::string external_bin;
    std::optional<std::string> publisher;
    std::optional<std::string> copyright;
};

struct BuildConfig {
    std::string dev_url;
    std::string frontend_dist;
};

struct AppConfig {
    std::string identifier;
    std::string product_name;
    std::string main_binary_name;
    // Kept as unparsed text and optional, unlike the version in PackageInfo, which is already
    // split into numbers.
    std::optional<std::string> version;
    std::vector<WindowConfig> windows;
    BuildConfig build;
    BundleConfig bundle;
    std::vector<std::string> capabilities;
    std::optional<std::string> csp;
    // Plugin name -> its settings object.
    nlohmann::json plugins = nlohmann::json::object();
};

struct Icon {
    // Not owned: the pixels must outlive every copy of this struct. The default is null with zero
    // width and height, meaning no picture.
    const std::uint8_t* rgba = nullptr;
    std::uint32_t width = 0, height = 0;
};

struct Context {
    AppConfig config;
    PackageInfo package_info;
    Icon default_window_icon;
    AccessTable access;
    // Not owned and null until set, so the assets must outlive the context and its copies.
    const Assets* assets = nullptr;
};

} // namespace velun
