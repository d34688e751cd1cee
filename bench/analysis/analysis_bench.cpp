// Analysis time of a 10-page PDF, a 1-megapixel picture and 30 s of speech through the
// analysis service, cold (first job, engines loading), warm (a new part, engines loaded) and
// kept (the cached result), each against the raw library call on the same input measured in
// the same run: poppler's text extraction, tesseract's recognition, pocketsphinx's decoding.
// Run by hand: build/bench/analysis_bench [runs]
#include "sidecar/analysis/service.hpp"
#include "sidecar/fixture/analysis_files.hpp"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <pocketsphinx.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <sphinxbase/err.h>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

namespace {

using namespace sidecar::analysis;
namespace fx = sidecar::testing;
using Seconds = std::chrono::duration<double>;

// Uses the steady clock, so a change of the system time can't distort a result. Whatever fn
// produces must be kept or dropped inside it, and dropping it there counts too.
double timed(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return Seconds(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy, so sorting leaves the caller's run order alone. An even count gives the upper
// middle value: 1, 2, 3, 4 yields 3. It needs at least one value, which main ensures by making at
// least one run.
double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

std::string ten_page_pdf() {
    std::vector<std::vector<std::string>> pages;
    for (int p = 1; p <= 10; ++p) {
        std::vector<std::string> lines;
        for (int l = 1; l <= 40; ++l)
            lines.push_back("Page " + std::to_string(p) + " line " + std::to_string(l) +
                            ": the council will repair the bridge on Mill Street in March.");
        pages.push_back(lines);
    }
    return fx::text_pdf(pages);
}

std::string megapixel_png() {
    std::vector<std::string> lines;
    for (int l = 1; l <= 16; ++l)
        lines.push_back("Line " + std::to_string(l) + " of the notice: parcel arrives Tuesday");
    return fx::text_png(lines, 1000, 1000, 30);
}

const char* kSpeech = "please call me back tomorrow morning about the meeting. the council will "
                      "repair the bridge in march. "
                      "residents may send comments until the end of february. the library will "
                      "close for repairs in june. "
                      "books can be returned at the town hall. the work takes four weeks and "
                      "traffic goes by station road. "
                      "buses keep their stops and the market stays open on saturday. the new "
                      "reading room opens in july "
                      "with more books for children. thank you for reading this notice.";

// espeak's 22 kHz mono WAV as 16 kHz samples, for the recogniser's own floor.
std::vector<std::int16_t> as_16k(const std::string& wav) {
    // Skips the 44 bytes of a plain PCM WAV header to reach the 16-bit samples.
    const auto* in = reinterpret_cast<const std::int16_t*>(wav.data() + 44);
    const std::size_t n = (wav.size() - 44) / 2, m = n * 16000 / 22050;
    std::vector<std::int16_t> out(m);
    for (std::size_t i = 0; i < m; ++i) {
        // Each output sample is a linear blend of the two input samples around its position. For i
        // = 1 the position is 1.378, so the result is 0.622 of in[1] plus 0.378 of in[2]. Past the
        // last input sample the neighbour counts as silence.
        const double p = static_cast<double>(i) * 22050.0 / 16000.0;
        const auto k = static_cast<std::size_t>(p);
        const double f = p - static_cast<double>(k);
        out[i] = static_cast<std::int16_t>(in[k] * (1 - f) + (k + 1 < n ? in[k + 1] : 0) * f);
    }
    return out;
}

// Opening the document is part of the measured time, as are creating each page and converting its
// text to UTF-8.
double pdf_floor(const std::string& pdf) {
    return timed([&] {
        std::unique_ptr<poppler::document> doc(
            poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
        std::size_t total = 0;
        for (int i = 0; i < doc->pages(); ++i) {
            std::unique_ptr<poppler::page> page(doc->create_page(i));
            total += page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8().size();
        }
        // Using the total shows that the extraction really gave text; a zero would make the ratios
        // meaningless.
        if (total == 0)
            std::puts("no text?");
    });
}

// Expects an api that is already initialised, so this floor holds decoding the PNG and recognising
// it but no model loading.
double ocr_floor(tesseract::TessBaseAPI& api, const std::string& png) {
    return timed([&] {
        omp_set_dynamic(1);
        Pix* pix = pixReadMem(reinterpret_cast<const l_uint8*>(png.data()), png.size());
        api.SetImage(pix);
        // Recognition happens inside this call, since SetImage only hands over the picture. The
        // returned array belongs to the caller, hence the delete[].
        delete[] api.GetUTF8Text();
        // Drops the results and the image but keeps the loaded model, so the same api can serve
        // the next run.
        api.Clear();
        pixDestroy(&pix);
    });
}

// Decodes the whole recording as one utterance: FALSE keeps the search on, and TRUE says that the
// samples are complete. The decoder is reused between runs, so start and end must stay paired.
double speech_floor(ps_decoder_t* ps, const std::vector<std::int16_t>& samples) {
    return timed([&] {
        ps_start_utt(ps);
        ps_process_raw(ps, samples.data(), samples.size(), FALSE, TRUE);
        ps_end_utt(ps);
        // Fetching the hypothesis is timed as well, because a caller wanting the transcript has to
        // pay for it.
        int32 score = 0;
        (void)ps_get_hyp(ps, &score);
    });
}

} // namespace

int main(int argc, char** argv) {
    // No argument means 3 runs. Text that is not a number, zero or a negative number becomes 1, so
    // the medians have a value to work on.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string pdf = ten_page_pdf(), png = megapixel_png(), wav = fx::spoken_wav(kSpeech);
    // Has to come before the header size is subtracted below, as an unsigned size of 0 minus 44
    // would wrap to a huge number.
    if (wav.empty()) {
        std::puts("espeak-ng is needed for the speech input");
        return 1;
    }
    // Two bytes a sample at 22050 samples a second: 1,323,044 bytes of WAV make 661,500 samples,
    // or 30 s.
    const double audio_seconds = static_cast<double>(wav.size() - 44) / 2 / 22050;

    tesseract::TessBaseAPI api;
    api.SetVariable("debug_file", "/dev/null");
    // Timed apart from the floors, so they stay comparable with the warm jobs, and the printed
    // start time helps explain the extra cost of the cold ones.
    double ocr_init = timed([&] { api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY); });
    const std::string dir = CORVELLA_SPEECH_MODEL_DIR;
    err_set_logfp(nullptr);
    ps_decoder_t* ps = nullptr;
    double ps_init_s = timed([&] {
        cmd_ln_t* c = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (dir + "/en-us/en-us").c_str(),
                                  "-lm", (dir + "/en-us/en-us.lm.bin").c_str(), "-dict",
                                  (dir + "/en-us/cmudict-en-us.dict").c_str(), "-logfn",
                                  "/dev/null", nullptr);
        ps = ps_init(c);
    });
    const auto samples = as_16k(wav);

    // One input with its measurements. The four vectors each gain one entry per run, in seconds.
    struct Row {
        const char* name;
        Input input;
        // The closures hold references to main's locals, among them api, ps and samples, so a row
        // must not outlive them.
        std::function<double()> floor;
        std::vector<double> floors, cold, warm, kept;
    };
    std::vector<Row> rows;
    rows.push_back({"10-page PDF",
                    {pdf, "application/pdf", "ten.pdf"},
                    [&] { return pdf_floor(pdf); },
                    {},
                    {},
                    {},
                    {}});
    rows.push_back({"1-megapixel PNG",
                    {png, "image/png", "notice.png"},
                    [&] { return ocr_floor(api, png); },
                    {},
                    {},
                    {},
                    {}});
    rows.push_back({"speech WAV",
                    {wav, "audio/wav", "speech.wav"},
                    [&] { return speech_floor(ps, samples); },
                    {},
                    {},
                    {},
                    {}});

    // The process id in the name keeps two benches running at once out of each other's databases.
    const auto db =
        std::filesystem::temp_directory_path() / ("analysis-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(db);
    for (int run = 0; run < runs; ++run) {
        Settings settings;
        // With a single worker, the warm job runs on the same thread that loaded the engine for
        // the cold one. With more, it could land on a thread that still had to load it.
        settings.workers = 1;
        settings.max_per_minute = 1000;
        // A new service each run: its worker thread loads the engines on its first job.
        auto service = Service::open(settings, db / ("run" + std::to_string(run) + ".sqlite3"));
        for (auto& row : rows) {
            row.floors.push_back(row.floor());
            // The time runs from handing in the job to its result, so it includes queueing and
            // storing done before get() returns. A failure is only printed, and its time still
            // enters the median.
            auto job = [&](const std::string& part) {
                // Only the part differs between jobs. The "#cold" and "#warm" suffixes give the
                // same input two keys, so the second job is not answered from the first one's kept
                // result.
                const PartKey key{"other:bench@example.org", "inbox", "m1", part};
                return timed([&] {
                    auto f = service->analyze(
                        key, [&]() -> std::expected<Input, Failure> { return row.input; });
                    auto out = f->get();
                    if (!out || out->transcript.empty())
                        std::printf("%s: no result\n", row.name);
                });
            };
            row.cold.push_back(job(std::string(row.name) + "#cold"));
            row.warm.push_back(job(std::string(row.name) + "#warm"));
            // Looks up the key of the warm job, so it must follow that job. No input is passed
            // here, which leaves only the lookup to be timed.
            row.kept.push_back(timed([&] {
                if (!service->cached({"other:bench@example.org", "inbox", "m1",
                                      std::string(row.name) + "#warm"}))
                    std::printf("%s: not kept\n", row.name);
            }));
        }
    }
    // Each run's service is destroyed at the end of its loop turn, so none still has a database
    // open in this directory.
    std::filesystem::remove_all(db);

    std::printf("engine start, once per worker thread: tesseract %.3f s, pocketsphinx %.3f s\n",
                ocr_init, ps_init_s);
    std::printf("speech input: %.1f s of audio\n", audio_seconds);
    std::printf("median of %d runs; ratios against the raw library call on the same input\n", runs);
    std::printf("%-16s %9s %9s %7s %9s %7s %10s %9s\n", "input", "floor s", "cold s", "cold x",
                "warm s", "warm x", "kept ms", "kept x");
    for (const auto& r : rows) {
        // Each column gets its own median, so a ratio compares two medians, which may come from
        // different runs.
        const double f = median(r.floors), c = median(r.cold), w = median(r.warm),
                     k = median(r.kept);
        // Kept times are printed in milliseconds, but their ratio uses seconds on both sides:
        // 0.0002 s against a floor of 0.5 s shows as 0.200 and 0.0004.
        std::printf("%-16s %9.3f %9.3f %7.2f %9.3f %7.2f %10.3f %9.4f\n", r.name, f, c, c / f, w,
                    w / f, k * 1000, k / f);
    }
    ps_free(ps);
}
