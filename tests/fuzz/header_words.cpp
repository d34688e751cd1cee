// Header text as old and new mailers write it: encoded-words decoded, addresses kept
// parseable, dates read, and whatever the bytes, valid UTF-8 out. The first line is the
// charset the message declares.
#include "fuzz.hpp"
#include "sidecar/mail/mime_parse.hpp"

using namespace sidecar::mail;

FUZZ_ENTRY {
    fuzz::Reader in{fuzz::bytes(data, size)};
    const std::string_view charset = in.line();
    const std::string_view text = in.rest;
    const std::string utf8 = to_valid_utf8(text, charset);
    FUZZ_CHECK(fuzz::valid_utf8(utf8));
    if (fuzz::valid_utf8(text))
        FUZZ_CHECK(utf8 == text);
    FUZZ_CHECK(fuzz::valid_utf8(decode_header_text(text, charset)));
    FUZZ_CHECK(fuzz::valid_utf8(decode_address_header(text)));
    const std::string iso = date_to_iso(text);
    // "YYYY-MM-DDTHH:MM:SSZ" or nothing.
    FUZZ_CHECK(iso.empty() || (iso.size() == 20 && iso[4] == '-' && iso[10] == 'T' && iso[19] == 'Z'));
    return 0;
}
