/*
 * Converts a version between its text form and its numeric parts; parsing gives nullopt for a
 * malformed core.
 */
#include "context.hpp"

#include <charconv>

namespace velun {

std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    // The build part is cut off before the dash is looked for, since it may hold dashes itself:
    // "1.2.3+a-b" has build "a-b" and no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto end = i < 2 ? text.find('.') : text.size();
        if (end == std::string_view::npos || end == 0) return std::nullopt;
        auto piece = text.substr(0, end);
        auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
        if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
        if (piece.size() > 1 && piece[0] == '0') return std::nullopt;
        text = i < 2 ? text.substr(end + 1) : std::string_view();
    }
    return v;
}

} // namespace velun
