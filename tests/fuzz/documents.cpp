// Attachments as the analysis reads them on this machine: PDF, office documents, SVG, HTML and
// plain text, with small caps (two PDF pages, no text recognition, a picture's header only).
// Whatever the bytes, the analysis gives an answer in valid UTF-8 within its caps. The first
// byte picks the type the message declares; speech, which takes a media pipeline per file, is
// left out.
#include "fuzz.hpp"
#include "sidecar/analysis/analyzer.hpp"
#include "sidecar/analysis/text.hpp"

using namespace sidecar::analysis;

namespace {

constexpr const char* kTypes[] = {
    "application/pdf", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "image/svg+xml",   "text/html",
    "text/plain",      "application/octet-stream",
    "image/png",       "application/vnd.oasis.opendocument.text",
};

} // namespace

FUZZ_ENTRY {
    fuzz::Reader in{fuzz::bytes(data, size)};
    const char* type = kTypes[in.byte() % std::size(kTypes)];
    Input file{std::string(in.rest), type, ""};
    if (kind_of(file) == Kind::Audio)
        return 0;
    Limits caps;
    caps.max_pdf_pages = 2;
    caps.max_scanned_pages = 0;
    caps.max_decoded_pixels = 0;
    caps.max_text_bytes = 4000;
    caps.max_zip_entry_bytes = 1u << 20;
    const Result r = analyze_embedded(file, caps, Clock::now() + std::chrono::seconds(5));
    for (const std::string* s : {&r.description, &r.summary, &r.transcript})
        FUZZ_CHECK(fuzz::valid_utf8(*s));
    FUZZ_CHECK(r.transcript.size() <= caps.max_text_bytes + 100);
    const std::string cut = cut_utf8(in.rest, size % 64);
    FUZZ_CHECK(cut.size() <= size % 64 && in.rest.starts_with(cut));
    return 0;
}
