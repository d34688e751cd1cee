/*
 * Keeps the window's background colour and dark flag as a small JSON record in the config
 * directory. What the page sends and what the file holds pass through the same check, so a record
 * edited by hand meets the rules a call must meet. Saving reads the stored look first and writes
 * only on a difference; starting reads it too, with a fixed look to fall back on.
 */
#include "window_look.hpp"

#include "private_files.hpp"
#include "velun/core/args.hpp"
#include "velun/core/text.hpp"

#include <algorithm>
#include <cctype>

namespace corvella {

namespace {

constexpr std::string_view cmd = "remember_window_look";

bool is_hex_colour(const std::string& text) {
    // The length test comes first, so an empty text never reaches text[0] or begin() + 1.
    return text.size() == 7 && text[0] == '#' &&
           std::all_of(text.begin() + 1, text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::optional<velun::WindowLook> look_of(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto background = value.find("background");
    auto dark = value.find("dark");
    if (background == value.end() || !background->is_string() || dark == value.end() ||
        !dark->is_boolean())
        return std::nullopt;
    std::string colour = background->get<std::string>();
    if (!is_hex_colour(colour)) return std::nullopt;
    // Lower case is the one stored form: "#0B0F14" becomes "#0b0f14", so the comparison before a
    // save sees no change between the two.
    std::ranges::transform(colour, colour.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return velun::WindowLook{colour, dark->get<bool>()};
}

} // namespace

std::expected<void, std::string> remember_window_look(const velun::AppPaths& paths,
                                                      const nlohmann::json& args) {
    auto look = look_of(args);
    if (!look)
        return std::unexpected(velun::invalid_args_text(
            cmd, "background", "expected {\"background\": \"#rrggbb\", \"dark\": true or false}"));
    auto dir = paths.config_dir();
    if (!dir) return std::unexpected(dir.error());
    auto stored = stored_window_look(paths);
    // A record that is absent or fails the check counts as different and is replaced.
    if (stored && stored->background == look->background && stored->dark == look->dark) return {};
    if (auto made = files::make_private_dirs(*dir); !made)
        return std::unexpected("could not create " + dir->string() + ": " + velun::os_error_text(made.error()));
    nlohmann::ordered_json record = {{"background", look->background}, {"dark", look->dark}};
    auto file = *dir / window_look_file_name;
    if (auto written = files::replace_atomically(file, record.dump()); !written)
        return std::unexpected("could not write " + file.string() + ": " +
                               velun::os_error_text(written.error()));
    return {};
}

std::optional<velun::WindowLook> stored_window_look(const velun::AppPaths& paths) {
    auto dir = paths.config_dir();
    if (!dir) return std::nullopt;
    auto text = files::read_whole(*dir / window_look_file_name);
    if (!text || text->size() > 4096) return std::nullopt;
    // With exceptions off, broken JSON parses to a discarded value, which is not an object and so
    // gives nothing.
    return look_of(nlohmann::json::parse(*text, nullptr, false));
}

velun::WindowLook window_look_at_start(const velun::AppPaths& paths) {
    return stored_window_look(paths).value_or(first_start_window_look);
}

} // namespace corvella
