#pragma once
// capture_window_screenshot: a PNG picture of the calling window in a folder.
#include "commands/dispatcher.hpp"
#include "velun/core/backend.hpp"
#include "velun/core/paths.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvella {

inline constexpr const char* screenshot_name_missing_text =
    "Could not determine the screenshot file name.";

struct ScreenshotSeams {
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
    // A capture that has not finished by then ends with an error.
    std::chrono::milliseconds limit{10'000};
};

// "Corvella-screenshot-<ms since 1970>.png"; a clock before 1970 gives 0.
std::string screenshot_file_name(std::chrono::system_clock::time_point now);

// The trimmed directoryPath taken verbatim, else the Downloads folder.
std::expected<std::filesystem::path, std::string>
screenshot_folder(const velun::AppPaths& paths, const std::optional<std::string>& directory_path);

// Folder, file name, picture, file; `done` runs once, on the main thread.
void capture_window_screenshot(velun::Backend& backend, const velun::AppPaths& paths,
                               const std::string& window_label,
                               std::optional<std::string> directory_path, ScreenshotDone done,
                               const ScreenshotSeams& seams = {});

} // namespace corvella
