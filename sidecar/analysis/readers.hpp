#pragma once
// What each kind of file holds as text, read on this machine: PDF text (and the printed text of
// scanned pages), office documents, pictures by OCR, speech in audio. Each reader stops at its
// caps and at the deadline, and says in `warnings` what it left out.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar::analysis {

using Clock = std::chrono::steady_clock;

struct Limits {
    int max_pdf_pages = 200;         // pages whose text is read
    int max_scanned_pages = 3;       // pages without a text layer that get OCR
    int max_audio_seconds = 75;      // of speech recognised on this machine
    long max_picture_pixels = 6'000'000;  // larger pictures are scaled down for OCR
    long max_decoded_pixels = 60'000'000; // larger ones are not decoded at all
    std::size_t max_text_bytes = 400'000; // of a transcript
    std::size_t max_zip_entry_bytes = 32u << 20; // an office document's XML, uncompressed
};

// What was read, and what was left out or went wrong on the way.
struct Reading {
    std::string text;
    std::vector<std::string> warnings;
    bool readable = true; // false: the file could not be opened as what it claims to be
    int pages = 0, pages_read = 0;
    int width = 0, height = 0;  // pictures
    std::string format;         // "PNG", "JPEG", ...
    double seconds = 0, seconds_read = 0; // audio
    bool text_by_ocr = false;
};

Reading read_pdf(std::string_view bytes, const Limits& limits, Clock::time_point deadline);
// DOCX, PPTX, XLSX (shared strings), ODT, ODP, ODS: the text of their XML parts in order.
Reading read_office(std::string_view bytes, const Limits& limits);
Reading read_picture(std::string_view bytes, const Limits& limits, Clock::time_point deadline);
Reading read_svg(std::string_view bytes);
Reading read_audio(std::string_view bytes, const Limits& limits, Clock::time_point deadline);

// Whether the office zip is one of the kinds read_office knows.
bool is_office_zip(std::string_view bytes);

// OCR of an 8-bit grey image; the text, and the engine's mean confidence (0 to 100).
struct OcrText {
    std::string text;
    int confidence = 0;
    bool cut_short = false;
};
OcrText ocr_gray(const unsigned char* pixels, int width, int height, int bytes_per_line, Clock::time_point deadline);

} // namespace sidecar::analysis
