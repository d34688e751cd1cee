// Speech in audio: any format GStreamer decodes, to 16 kHz mono, then recognised by the
// offline recogniser, utterance by utterance.
#include "sidecar/analysis/readers.hpp"
#include "sidecar/analysis/text.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifndef CORVELLA_SPEECH_MODEL_DIR
#define CORVELLA_SPEECH_MODEL_DIR "/usr/share/pocketsphinx/model"
#endif

namespace sidecar::analysis {
namespace {

// Must match the rate in decode()'s pipeline text, as it turns sample counts into seconds.
constexpr int kRate = 16000;

// readable is set by the first decoded sample, so a file that breaks off later still yields what
// came before. truncated means the sample cap or the deadline ended the decoding.
struct Decoded {
    std::vector<std::int16_t> samples;
    double seconds = 0; // of the whole recording, when the container says
    bool readable = false;
    bool truncated = false;
};

Decoded decode(std::string_view bytes, std::size_t max_samples, Clock::time_point deadline) {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
    Decoded out;
    GError* err = nullptr;
    // sync=false hands samples over as fast as they are decoded; otherwise the sink would keep to
    // playback speed.
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src format=bytes ! decodebin ! audioconvert ! audioresample ! "
        "audio/x-raw,format=S16LE,rate=16000,channels=1,layout=interleaved ! appsink name=sink sync=false",
        &err);
    if (!pipeline) {
        if (err) g_error_free(err);
        return out;
    }
    // A pipeline can come back together with an error for a recoverable problem, so the error is
    // freed here too.
    if (err) g_error_free(err);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstBus* bus = gst_element_get_bus(pipeline);
    // The bytes outlive the pipeline, which only reads them.
    GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<char*>(bytes.data()),
                                                    bytes.size(), 0, bytes.size(), nullptr, nullptr);
    gst_app_src_set_size(GST_APP_SRC(src), static_cast<gint64>(bytes.size()));
    // Pushing passes ownership of the buffer to the source, so it is not released here.
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    bool asked_duration = false;
    while (true) {
        if (Clock::now() >= deadline) {
            out.truncated = true;
            break;
        }
        // Waits at most 200 ms, so the deadline is looked at again even when nothing arrives. No
        // sample can mean the end, an error or merely a slow decoder, which the checks below tell
        // apart.
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 200 * GST_MSECOND);
        if (!sample) {
            if (gst_app_sink_is_eos(GST_APP_SINK(sink))) break;
            if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
                gst_message_unref(m);
                break;
            }
            continue;
        }
        out.readable = true;
        // Asked once, after the first sample, because the container must have been parsed before
        // its length can be known.
        if (!asked_duration) {
            asked_duration = true;
            gint64 ns = 0;
            if (gst_element_query_duration(pipeline, GST_FORMAT_TIME, &ns) && ns > 0)
                out.seconds = static_cast<double>(ns) / GST_SECOND;
        }
        GstBuffer* b = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
            const auto* s = reinterpret_cast<const std::int16_t*>(map.data);
            const std::size_t n = map.size / 2;
            // With a cap of 1,200,000 samples and 1,199,000 held, a buffer of 4,096 adds 1,000 and
            // marks the result truncated.
            const std::size_t room = max_samples - std::min(max_samples, out.samples.size());
            out.samples.insert(out.samples.end(), s, s + std::min(n, room));
            if (n > room) out.truncated = true;
            gst_buffer_unmap(b, &map);
        }
        gst_sample_unref(sample);
        // Reaching the cap exactly also counts as truncated, even if the recording ends there;
        // read_audio() compares the durations before it warns.
        if (out.samples.size() >= max_samples) {
            out.truncated = true;
            break;
        }
    }
    // Stops the streaming threads before anything is released, as the pipeline reads the caller's
    // bytes directly. Looking up src and sink by name took references of their own, hence their
    // unrefs.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    // A missing or too short duration is raised to the length actually decoded.
    const double got = static_cast<double>(out.samples.size()) / kRate;
    if (out.seconds < got) out.seconds = got;
    return out;
}

// Frees the decoder before its configuration, and also cleans up when the configuration was made
// but the decoder was not.
struct Recogniser {
    ps_decoder_t* ps = nullptr;
    cmd_ln_t* config = nullptr;
    ~Recogniser() {
        if (ps) ps_free(ps);
        if (config) cmd_ln_free_r(config);
    }
};

// One recogniser per worker thread: loading its model takes longer than a short recording.
ps_decoder_t* recogniser() {
    thread_local std::unique_ptr<Recogniser> r;
    thread_local bool failed = false;
    // As with a loaded model, a failed load is kept for the thread, so a missing model is not
    // looked for with each recording.
    if (r || failed) return r ? r->ps : nullptr;
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
    auto made = std::make_unique<Recogniser>();
    const std::string dir = CORVELLA_SPEECH_MODEL_DIR;
    made->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (dir + "/en-us/en-us").c_str(), "-lm",
                               (dir + "/en-us/en-us.lm.bin").c_str(), "-dict",
                               (dir + "/en-us/cmudict-en-us.dict").c_str(), "-logfn", "/dev/null", nullptr);
    if (made->config) made->ps = ps_init(made->config);
    if (!made->ps) {
        failed = true;
        return nullptr;
    }
    r = std::move(made);
    return r->ps;
}

// "hello there" -> "Hello there."
std::string as_sentence(std::string words) {
    if (words.empty()) return words;
    // The cast matters because toupper() is undefined for negative values, which bytes above 127
    // can be in a plain char.
    words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
    return words + ".";
}

std::string duration_text(double seconds) {
    // Rounded before splitting, so 59.6 gives "1 minute" and never "60 seconds"; 75 gives "1
    // minute 15 seconds".
    const long s = std::lround(seconds);
    if (s < 60) return std::to_string(s) + (s == 1 ? " second" : " seconds");
    const long m = s / 60, rest = s % 60;
    std::string out = std::to_string(m) + (m == 1 ? " minute" : " minutes");
    if (rest) out += " " + std::to_string(rest) + (rest == 1 ? " second" : " seconds");
    return out;
}


// Stretches of speech: the recording cut in the middle of pauses of half a second or more, and
// stretches over 20 s cut at their quietest moment. Silence alone gives none.
std::vector<std::pair<std::size_t, std::size_t>> speech_stretches(const std::vector<std::int16_t>& s) {
    constexpr std::size_t kFrame = kRate / 50; // 20 ms
    // A partial last frame counts: 1,000 samples make three frames of 320 and one of 40.
    const std::size_t frames = s.size() / kFrame + (s.size() % kFrame ? 1 : 0);
    std::vector<double> energy(frames, 0);
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0;
        const std::size_t end = std::min(s.size(), (f + 1) * kFrame);
        for (std::size_t i = f * kFrame; i < end; ++i) sum += static_cast<double>(s[i]) * s[i];
        // Root mean square over the samples really present, so a short last frame does not seem
        // quieter than it is.
        energy[f] = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(1, end - f * kFrame)));
    }
    std::vector<double> sorted = energy;
    std::ranges::sort(sorted);
    // The 10th and 95th percentiles stand for background and speech level, so a single click or
    // dropout does not set either.
    const double floor = sorted.empty() ? 0 : sorted[sorted.size() / 10];
    const double peak = sorted.empty() ? 0 : sorted[sorted.size() * 95 / 100];
    if (peak < 100) return {}; // nothing louder than hiss
    // Background 40 and peak 3000 give max(100, 150) = 150; a noisier background of 200 raises it
    // to 500.
    const double threshold = std::max(floor * 2.5, peak * 0.05);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    constexpr std::size_t kPause = 25;   // frames: 0.5 s
    constexpr std::size_t kLongest = 1000; // frames: 20 s
    std::size_t begin = 0, quiet = 0;
    bool voiced = false;
    // Emits the stretch from begin to end_frame if anything in it was loud, then resets voiced.
    // After a pause the caller must move begin itself.
    auto close = [&](std::size_t end_frame) {
        if (voiced) {
            // Longer stretches are cut at their quietest frame.
            while (end_frame - begin > kLongest) {
                // The cut is sought between 10 and 20 s after begin, so no piece gets shorter than
                // 10 s except possibly the last.
                std::size_t cut = begin + kLongest / 2;
                for (std::size_t f = begin + kLongest / 2; f < begin + kLongest; ++f)
                    if (energy[f] < energy[cut]) cut = f;
                out.emplace_back(begin * kFrame, cut * kFrame);
                begin = cut;
            }
            // The last frame may be partial, so its end is held to the real number of samples.
            out.emplace_back(begin * kFrame, std::min(s.size(), end_frame * kFrame));
        }
        voiced = false;
    };
    for (std::size_t f = 0; f < frames; ++f) {
        const bool loud = energy[f] >= threshold;
        voiced = voiced || loud;
        quiet = loud ? 0 : quiet + 1;
        // Equality makes a pause cut only once, however long it lasts. If quiet starts at frame
        // 100, the count reaches 25 at frame 124 and the cut falls at 112, leaving some silence on
        // both sides.
        if (quiet == kPause) {
            const std::size_t middle = f - kPause / 2;
            close(middle);
            begin = middle;
        }
    }
    // Closes what follows the last pause; if that was all quiet, nothing is added.
    close(frames);
    return out;
}
} // namespace

Reading read_audio(std::string_view bytes, const Limits& limits, Clock::time_point deadline) {
    Reading r;
    // At least one second is allowed whatever the setting; the default 75 s gives 1,200,000
    // samples.
    const std::size_t max_samples = static_cast<std::size_t>(std::max(1, limits.max_audio_seconds)) * kRate;
    // Decoding is quick; recognition gets what is left of the time.
    auto decoded = decode(bytes, max_samples, deadline);
    if (!decoded.readable) {
        r.readable = false;
        return r;
    }
    r.seconds = decoded.seconds;
    ps_decoder_t* ps = recogniser();
    if (!ps) {
        r.warnings.push_back("Speech recognition is not available on this device.");
        return r;
    }
    std::vector<std::string> utterances;
    std::size_t at = 0;
    bool out_of_time = false;
    // Each stretch of speech is recognised whole: the recogniser then normalises it over its
    // own length, which a stream cut into small pieces does not get right at its start.
    for (const auto& [from, to] : speech_stretches(decoded.samples)) {
        // Checked only between stretches, as one that has begun runs to its end; their 20 s limit
        // keeps the overrun bounded.
        if (Clock::now() >= deadline) {
            out_of_time = true;
            break;
        }
        ps_start_utt(ps);
        ps_process_raw(ps, decoded.samples.data() + from, to - from, FALSE, TRUE);
        ps_end_utt(ps);
        int32 score = 0;
        // A stretch in which no words were found gives a null or empty hypothesis and adds
        // nothing.
        if (const char* hyp = ps_get_hyp(ps, &score); hyp && *hyp) utterances.push_back(as_sentence(hyp));
        // Marks how far recognition got, which is what the warning reports if time runs out before
        // the next stretch.
        at = to;
    }
    // With all stretches done, the silence after the last one counts as read too.
    if (!out_of_time) at = decoded.samples.size();
    r.seconds_read = static_cast<double>(std::min(at, decoded.samples.size())) / kRate;
    std::string text;
    for (const auto& u : utterances) text += (text.empty() ? "" : " ") + u;
    r.text = text;
    // The half second keeps a 75.3 s recording cut at 75 s from causing a warning, while one of
    // 180 s reports "Only the first 1 minute 15 seconds of 3 minutes".
    if (out_of_time || (decoded.truncated && r.seconds > r.seconds_read + 0.5)) {
        std::string why = out_of_time ? " in the time an analysis may take" : "";
        r.warnings.push_back("Only the first " + duration_text(r.seconds_read) + " of " + duration_text(r.seconds) +
                             " were transcribed" + why + ".");
    }
    return r;
}

} // namespace sidecar::analysis
