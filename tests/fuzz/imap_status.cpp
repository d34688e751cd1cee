// Raw server answers as our code reads them past the IMAP library: untagged STATUS answers
// (alone or after LIST with counts) between other responses and literals, mailbox names in
// modified UTF-7, and outside text written back as a quoted string or literal.
#include "fuzz.hpp"
#include "sidecar/mail/imap_codec.hpp"

#include <charconv>

using namespace sidecar::mail;

namespace {

// Reads back what imap_string wrote: a quoted string or a non-synchronising literal.
std::string unquote(std::string_view s) {
    if (s.starts_with('{')) {
        const auto close = s.find("+}\r\n");
        FUZZ_CHECK(close != std::string_view::npos);
        std::size_t n = 0;
        std::from_chars(s.data() + 1, s.data() + close, n);
        FUZZ_CHECK(s.size() == close + 4 + n);
        return std::string(s.substr(close + 4));
    }
    FUZZ_CHECK(s.size() >= 2 && s.front() == '"' && s.back() == '"');
    std::string out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        FUZZ_CHECK(s[i] != '\r' && s[i] != '\n' && s[i] != '"');
        if (s[i] == '\\')
            ++i;
        out += s[i];
    }
    return out;
}

} // namespace

FUZZ_ENTRY {
    const std::string_view raw = fuzz::bytes(data, size);
    (void)parse_status_answers(raw);
    // Decoded, or the name as the server sent it when it is not modified UTF-7.
    const std::string shown = mailbox_display_name(raw);
    FUZZ_CHECK(shown == raw || fuzz::valid_utf8(shown));
    for (bool literal_plus : {false, true})
        if (auto written = imap_string(raw, literal_plus))
            FUZZ_CHECK(unquote(*written) == raw);
    return 0;
}
