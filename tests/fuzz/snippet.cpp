// A list row's preview from the first bytes of a part, cut anywhere: valid UTF-8 and never
// longer than asked. The first byte picks the transfer encoding, HTML or not, and the length;
// the first line names the charset.
#include "fuzz.hpp"
#include "sidecar/mail/snippet.hpp"

using namespace sidecar::mail;

FUZZ_ENTRY {
    fuzz::Reader in{fuzz::bytes(data, size)};
    const std::uint8_t how = in.byte();
    SnippetPart part;
    part.encoding = static_cast<TransferEncoding>(how % 3);
    part.html = how & 4;
    const std::size_t max_chars = how >> 3; // 0 to 31
    part.charset = std::string(in.line());
    const std::string snippet = snippet_from_part(in.rest, part, max_chars);
    FUZZ_CHECK(fuzz::valid_utf8(snippet));
    FUZZ_CHECK(fuzz::code_points(snippet) <= max_chars);
    if (fuzz::valid_utf8(in.rest)) {
        const std::string text = snippet_from_text(in.rest, max_chars);
        FUZZ_CHECK(fuzz::valid_utf8(text) && fuzz::code_points(text) <= max_chars);
        FUZZ_CHECK(fuzz::valid_utf8(html_preview_text(in.rest)));
    }
    return 0;
}
