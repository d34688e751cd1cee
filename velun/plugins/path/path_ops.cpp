/*
 * Works on paths purely as text. normalize splits at slashes and keeps a stack of parts, which
 * ".." pops; join and resolve first build one string and then pass it through normalize. dirname,
 * basename and extname cut the text without folding it, so "." and ".." count as ordinary parts
 * there.
 */
#include "path_ops.hpp"

namespace velun::path {

namespace {

// "/a//b" gives "", "a", "" and "b", and callers must skip the empty pieces. The parts are views
// into `path`, which has to outlive them.
std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        auto j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

std::string_view without_trailing_slashes(std::string_view path) {
    // The size test keeps the root: "//" shrinks to "/" and not to "".
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

} // namespace

bool is_absolute(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

// "/../a//b/../c/" keeps a and c: the first ".." is dropped at the root and the second pops b. The
// result is "/a/c/".
std::string normalize(std::string_view path) {
    if (path.empty())
        return ".";
    bool absolute = is_absolute(path);
    bool trailing = path.back() == '/';
    std::vector<std::string_view> kept;
    for (std::string_view part : split(path)) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!absolute)
                kept.push_back(part); // above the root there is nothing to go to
            continue;
        }
        kept.push_back(part);
    }
    std::string out;
    for (std::string_view part : kept) {
        if (!out.empty())
            out += '/';
        out += part;
    }
    if (out.empty() && !absolute)
        out.push_back('.');
    // For "/" the text is still empty here, so the root gets one slash and not two. "a/../" has
    // become "." and ends as "./".
    if (!out.empty() && trailing)
        out += '/';
    if (!absolute)
        return out;
    out.insert(out.begin(), '/');
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty())
            continue;
        if (!joined.empty())
            joined += '/';
        joined += part;
    }
    return joined.empty() ? "." : normalize(joined);
}

// For {"/x", "/a", "b", "../c"} the text grows from "../c" to "b/../c" and "/a/b/../c", where the
// loop stops before "/x". The result is "/a/c".
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
    std::string combined;
    bool absolute = false;
    for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
        if (it->empty())
            continue;
        combined = combined.empty() ? *it : *it + '/' + combined;
        absolute = is_absolute(*it);
    }
    if (!absolute)
        combined = combined.empty() ? std::string(cwd) : std::string(cwd) + '/' + combined;
    return std::string(without_trailing_slashes(normalize(combined)));
}

std::string dirname(std::string_view path) {
    if (path.empty())
        return ".";
    path = without_trailing_slashes(path);
    if (path == "/")
        return "/";
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    // The slash is included in the cut so that "/a" leaves "/" and not "". Repeated slashes go
    // too: "a//b" gives "a".
    std::string_view parent = without_trailing_slashes(path.substr(0, slash + 1));
    return std::string(parent);
}

std::string basename(std::string_view path, std::string_view ext) {
    path = without_trailing_slashes(path);
    if (path == "/")
        return "";
    if (auto slash = path.rfind('/'); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    // The strict size test keeps a name that equals the extension: ".txt" with ext ".txt" stays
    // ".txt".
    if (!ext.empty() && path.size() > ext.size() && path.ends_with(ext))
        path.remove_suffix(ext.size());
    return std::string(path);
}

std::string extname(std::string_view path) {
    std::string base = basename(path);
    auto dot = base.rfind('.');
    // For "..." the search finds no other character and returns npos, which is also greater than
    // `dot`. A name such as "a." passes and gives ".".
    if (dot == std::string::npos || base.find_first_not_of('.') > dot)
        return "";
    return base.substr(dot);
}

} // namespace velun::path
