/*
 * Saves a PNG of one window under a time-stamped name. capture_window_screenshot settles the
 * folder, creates it and fixes the path before it asks the backend for the picture; the callback
 * then writes the bytes and hands over the result. The first failure on the way ends the run, with
 * its error text passed to `done`.
 */
#include "screenshot.hpp"

#include "velun/core/text.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace corvella {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view capture_failed = "Could not capture the Corvella window";

// Trimming comes first, so a blank detail gives a plain sentence with a full stop, while "disk
// full\n" ends the text as ": disk full".
std::string capture_failure_text(const std::string& detail) {
    std::string trimmed = velun::trim_unicode(velun::utf8_lossy(detail));
    if (trimmed.empty())
        return std::string(capture_failed) + ".";
    return std::string(capture_failed) + ": " + trimmed;
}

std::string snapshot_failure_text(const velun::SnapshotFailure& failure) {
    switch (failure.stage) {
    case velun::SnapshotStage::NoWindow:
        return failure.text;
    case velun::SnapshotStage::NotStarted:
        return "Could not run window screenshot capture: " + failure.text;
    case velun::SnapshotStage::Capture:
        break;
    }
    return capture_failure_text(failure.text);
}

// Buffered bytes may reach the disk only at fclose, so its result counts as well. errno is saved
// before the close, which may change it, and a close error is taken only when fwrite succeeded:
// the first failure is the one reported.
std::expected<void, std::string> write_file(const fs::path& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return std::unexpected(velun::os_error_text(errno));
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int err = errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok)
        return std::unexpected(velun::os_error_text(err));
    return {};
}

} // namespace

std::string screenshot_file_name(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Finer ticks are cut off, not rounded: 1.2349 s after the epoch gives
    // "Corvella-screenshot-1234.png".
    auto since = now.time_since_epoch();
    unsigned long long ms =
        since.count() < 0
            ? 0
            : static_cast<unsigned long long>(duration_cast<milliseconds>(since).count());
    return "Corvella-screenshot-" + std::to_string(ms) + ".png";
}

std::expected<fs::path, std::string>
screenshot_folder(const velun::AppPaths& paths, const std::optional<std::string>& directory_path) {
    if (directory_path) {
        // A blank path counts as none given and falls through to Downloads.
        std::string trimmed = velun::trim_unicode(*directory_path);
        if (!trimmed.empty())
            return fs::path(trimmed);
    }
    auto downloads = paths.download_dir();
    if (!downloads)
        return std::unexpected("Could not find the Downloads folder: " + downloads.error());
    return *downloads;
}

void capture_window_screenshot(velun::Backend& backend, const velun::AppPaths& paths,
                               const std::string& window_label,
                               std::optional<std::string> directory_path, ScreenshotDone done,
                               const ScreenshotSeams& seams) {
    auto folder = screenshot_folder(paths, directory_path);
    if (!folder)
        return done(std::unexpected(folder.error()));
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec)
        return done(std::unexpected("Could not create screenshot folder " +
                                    velun::utf8_lossy(folder->string()) + ": " +
                                    velun::os_error_text(ec.value())));
    fs::path path = *folder / screenshot_file_name(seams.now());
    ScreenshotResult result{
        velun::utf8_lossy(folder->string()), {}, velun::utf8_lossy(path.string())};
    // The callback may run after this function has returned, so it owns its path, result and
    // `done` and keeps no reference to the parameters. It is mutable because result and `done` are
    // moved or changed inside.
    backend.snapshot_window(
        window_label, seams.limit,
        [path, result = std::move(result),
         done = std::move(done)](velun::SnapshotAnswer shot) mutable {
            if (!shot)
                return done(std::unexpected(snapshot_failure_text(shot.error())));
            if (auto written = write_file(path, shot->png); !written)
                return done(std::unexpected(capture_failure_text(written.error())));
            if (!path.has_filename())
                return done(std::unexpected(std::string(screenshot_name_missing_text)));
            result.file_name = velun::utf8_lossy(path.filename().string());
            done(std::move(result));
        });
}

} // namespace corvella
