/*
 * Buffers raw bytes across feed calls and emits them as decoded lines, with finish flushing the
 * unfinished remainder, so it has to follow the last feed.
 */
#include "line_splitter.hpp"

#include "velun/core/text.hpp"

namespace velun::shell {

namespace {

// Where to cut an over-long run so that a UTF-8 sequence is not split in two.
std::size_t cut_point(std::string_view rest, std::size_t max) {
    // Looks back over at most three bytes for the start of a sequence. With max 8 and 0xE2 at
    // index 7, k is 1 and len 3, so the cut falls at 7 and the character stays whole.
    for (std::size_t k = 1; k <= 3 && k < max; ++k) {
        auto c = static_cast<unsigned char>(rest[max - k]);
        if ((c & 0xC0) == 0x80)
            continue;
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return len > k ? max - k : max;
    }
    return max;
}

} // namespace

void LineSplitter::feed(std::string_view bytes, const Emit& emit) {
    pending_.append(bytes);
    std::size_t start = 0;
    while (start < pending_.size()) {
        std::string_view rest(pending_.data() + start, pending_.size() - start);
        std::size_t end;
        // LF is sought through all the pending bytes first, so "a\rb\n" stays one line.
        if (auto lf = rest.find('\n'); lf != std::string_view::npos)
            end = lf + 1;
        else if (auto cr = rest.find('\r'); cr != std::string_view::npos)
            end = cr + 1;
        else if (rest.size() >= max_)
            end = rest.size();
        else
            break;
        if (end >= max_)
            end = cut_point(rest, max_);
        emit(utf8_lossy(rest.substr(0, end)));
        start += end;
    }
    pending_.erase(0, start);
}

void LineSplitter::finish(const Emit& emit) {
    if (!pending_.empty())
        emit(utf8_lossy(pending_));
    pending_.clear();
}

} // namespace velun::shell
