// Pictures: their kind and size, and their printed text by OCR.
#include "sidecar/analysis/readers.hpp"
#include "sidecar/analysis/text.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

namespace sidecar::analysis {
namespace {

// The default case covers TIFF because Leptonica gives each TIFF compression its own code, which
// the macro tests together. An unknown code yields an empty name.
std::string format_name(int format) {
    switch (format) {
    case IFF_BMP: return "BMP";
    case IFF_JFIF_JPEG: return "JPEG";
    case IFF_PNG: return "PNG";
    case IFF_GIF: return "GIF";
    case IFF_JP2: return "JPEG 2000";
    case IFF_WEBP: return "WebP";
    case IFF_PNM: return "PNM";
    default: return L_FORMAT_IS_TIFF(format) ? "TIFF" : "";
    }
}

// One engine per worker thread: loading the language data costs more than reading a page.
tesseract::TessBaseAPI* engine() {
    thread_local std::unique_ptr<tesseract::TessBaseAPI> api;
    thread_local bool failed = false;
    // A failed load is remembered for the thread, so later pictures get null at once instead of
    // trying the language data again.
    if (api || failed) return api.get();
    auto made = std::make_unique<tesseract::TessBaseAPI>();
    made->SetVariable("debug_file", "/dev/null");
    if (made->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
        failed = true;
        return nullptr;
    }
    made->SetPageSegMode(tesseract::PSM_AUTO);
    api = std::move(made);
    return api.get();
}

// A passed deadline gives 0 rather than a negative number, and the cap of ten minutes keeps the
// value within an int.
int millis_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 600'000));
}

OcrText recognise(tesseract::TessBaseAPI& api, Clock::time_point deadline) {
    // The engine asks for threads of its own; on a busy machine they only wait for each other,
    // so the runtime gives it no more than the idle cores.
    omp_set_dynamic(1);
    OcrText out;
    tesseract::ETEXT_DESC monitor;
    // Tesseract takes a deadline of zero as no limit at all, so an expired one becomes 1 ms.
    monitor.set_deadline_msecs(std::max(1, millis_left(deadline)));
    // This applies to the image already set, so callers must call SetImage before recognise.
    api.SetSourceResolution(150);
    const bool done = api.Recognize(&monitor) == 0;
    out.cut_short = !done || monitor.deadline_exceeded();
    // Whatever was recognised is taken even after a cut. The buffer belongs to the caller and
    // comes from new[], hence delete[].
    if (char* t = api.GetUTF8Text()) {
        out.text = tidy_text(clean_text(t));
        delete[] t;
    }
    out.confidence = api.MeanTextConf();
    // Drops the image and its results but keeps the loaded language for the thread's next picture.
    // The confidence must be read before this.
    api.Clear();
    return out;
}

} // namespace

OcrText ocr_gray(const unsigned char* pixels, int width, int height, int bytes_per_line, Clock::time_point deadline) {
    auto* api = engine();
    if (!api || width <= 0 || height <= 0) return {};
    api->SetImage(pixels, width, height, 1, bytes_per_line);
    return recognise(*api, deadline);
}

Reading read_picture(std::string_view bytes, const Limits& limits, Clock::time_point deadline) {
    static std::once_flag once;
    std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
    Reading r;
    const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    // Only the header is parsed here, so the size is known, and can be refused, before memory is
    // spent on the pixels.
    if (pixReadHeaderMem(data, bytes.size(), &format, &w, &h, &bps, &spp, &cmap) != 0 || w <= 0 || h <= 0) {
        r.readable = false;
        return r;
    }
    r.format = format_name(format);
    r.width = w;
    r.height = h;
    const long pixels = static_cast<long>(w) * h;
    if (pixels > limits.max_decoded_pixels) {
        // The picture still counts as readable, with its format and size set; only its text is
        // missing.
        r.warnings.push_back("The picture is too large (" + with_thousands(static_cast<std::size_t>(pixels / 1'000'000)) +
                             " megapixels) to look for text in it.");
        return r;
    }
    Pix* pix = pixReadMem(data, bytes.size());
    if (!pix) {
        r.readable = false;
        return r;
    }
    // Text recognition works on grey; large pictures are read at a size that keeps it quick.
    Pix* grey = pixConvertTo8(pix, 0);
    pixDestroy(&pix);
    if (!grey) {
        r.readable = false;
        return r;
    }
    if (pixels > limits.max_picture_pixels) {
        // The factor applies to both sides, hence the square root: 6000 x 4000 is 24 million
        // pixels, and a limit of 6 million gives 0.5, so 3000 x 2000. If scaling fails, the
        // full-size grey picture is read.
        const float f = static_cast<float>(std::sqrt(static_cast<double>(limits.max_picture_pixels) / pixels));
        if (Pix* smaller = pixScale(grey, f, f)) {
            pixDestroy(&grey);
            grey = smaller;
            r.warnings.push_back("The picture was read at a smaller size; very small print in it may be missed.");
        }
    }
    if (auto* api = engine()) {
        api->SetImage(grey);
        auto ocr = recognise(*api, deadline);
        if (ocr.cut_short)
            r.warnings.push_back("Reading the picture's text took too long; its text may be incomplete.");
        // Guesses from photographs and patterns are no text.
        if (ocr.confidence >= 50) {
            r.text = std::move(ocr.text);
            r.text_by_ocr = true;
        } else if (word_count(ocr.text) >= 3) {
            // Below a confidence of 50 the text itself is dropped. Three words or more earn this
            // warning; one or two are passed over silently.
            r.warnings.push_back("The picture may hold some text, but it could not be read reliably.");
        }
    } else {
        r.warnings.push_back("Text recognition is not available on this device.");
    }
    pixDestroy(&grey);
    return r;
}

} // namespace sidecar::analysis
