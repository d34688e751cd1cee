/*
 * Turns an attached file into words: a description, a summary and a transcript, with warnings
 * about what was cut or failed. kind_of picks the kind from the bytes first and from the claimed
 * type and name after that; analyze_embedded then reads the file on this machine and writes the
 * result. analyze is the wider entry point: it puts the AI service's transcript, picture
 * description or summary in place of the local one where the model settings allow it, and falls
 * back to local work when the service fails. Such a fallback is marked by lasting = false and a
 * warning.
 */
#include "sidecar/analysis/analyzer.hpp"

#include "sidecar/analysis/text.hpp"

#include <algorithm>
#include <cmath>

namespace sidecar::analysis {
namespace {

using json = nlohmann::json;

// Works byte by byte. The unsigned char parameter is needed because std::tolower is undefined for
// the negative values that bytes of UTF-8 text have where char is signed.
std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// "Text/HTML; charset=utf-8" becomes "text/html". Without a semicolon find returns npos and the
// whole string is taken; an empty type stays empty.
std::string base_type(const std::string& mime) {
    std::string t = lower(mime.substr(0, mime.find(';')));
    std::erase_if(t, [](char c) { return c == ' ' || c == '\t'; });
    return t;
}

// Takes what follows the last dot, in lower case: "Report.tar.GZ" gives "gz". A name without a
// dot, or ending in one, gives an empty string, which matches none of the extensions tested here.
std::string extension(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? "" : lower(name.substr(dot + 1));
}

// The size is tested first because substr throws when its start lies past the end; short and empty
// files therefore just fail to match.
bool starts(std::string_view b, std::string_view magic, std::size_t at = 0) {
    return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
}

bool picture_magic(std::string_view b) {
    return starts(b, "\x89PNG\r\n\x1a\n") || starts(b, "\xff\xd8\xff") || starts(b, "GIF87a") ||
           starts(b, "GIF89a") || starts(b, "BM") || starts(b, "II*\0", 0) || starts(b, "MM\0*") ||
           (starts(b, "RIFF") && starts(b, "WEBP", 8)) ||
           starts(b, std::string_view("\0\0\0\x0cjP  ", 8));
}

// RIFF and FORM are containers for several formats, so the name at byte 8 has to match too. The
// test for 0xff followed by three set bits finds an MPEG frame without a tag: 0xff 0xfb passes, as
// 0xfb & 0xe0 is 0xe0. The casts keep the comparison right where char is signed.
bool audio_magic(std::string_view b) {
    return (starts(b, "RIFF") && starts(b, "WAVE", 8)) || starts(b, "OggS") || starts(b, "fLaC") ||
           starts(b, "ID3") ||
           (b.size() > 2 && static_cast<unsigned char>(b[0]) == 0xff &&
            (static_cast<unsigned char>(b[1]) & 0xe0) == 0xe0 && !starts(b, "\xff\xd8")) ||
           starts(b, "\x1a\x45\xdf\xa3") || (starts(b, "FORM") && starts(b, "AIFF", 8));
}

// Only exactly 1 takes the singular, so zero reads "0 pages".
std::string plural(std::size_t n, const char* one, const char* many) {
    return with_thousands(n) + " " + (n == 1 ? one : many);
}

std::string about_words(std::size_t n) {
    return "about " + plural(n, "word", "words");
}

// Rounds before splitting, so 59.6 becomes 60 and reads "1 minute", never "60 seconds"; 125 reads
// "2 minutes 5 seconds". The value must not be negative, because the casts to an unsigned type
// would turn it into a huge number.
std::string duration_text(double seconds) {
    const long s = std::lround(seconds);
    if (s < 60)
        return plural(static_cast<std::size_t>(s), "second", "seconds");
    std::string out = plural(static_cast<std::size_t>(s / 60), "minute", "minutes");
    if (s % 60)
        out += " " + plural(static_cast<std::size_t>(s % 60), "second", "seconds");
    return out;
}

// Name and claimed type are tried first, format by format, so the earlier format wins when the two
// disagree. The bytes are searched only when neither helps; this works on the packed file because
// a ZIP archive stores its entry names uncompressed.
std::string office_name(const Input& in, std::string_view bytes) {
    const std::string e = extension(in.filename), t = base_type(in.mime_type);
    auto has = [&](std::string_view s) { return bytes.find(s) != std::string_view::npos; };
    if (e == "docx" || t.find("wordprocessingml") != std::string::npos)
        return "Text document (DOCX)";
    if (e == "odt" || t.find("opendocument.text") != std::string::npos)
        return "Text document (ODT)";
    if (e == "pptx" || t.find("presentationml") != std::string::npos)
        return "Presentation (PPTX)";
    if (e == "odp" || t.find("opendocument.presentation") != std::string::npos)
        return "Presentation (ODP)";
    if (e == "xlsx" || t.find("spreadsheetml") != std::string::npos)
        return "Spreadsheet (XLSX)";
    if (e == "ods" || t.find("opendocument.spreadsheet") != std::string::npos)
        return "Spreadsheet (ODS)";
    if (has("word/document.xml"))
        return "Text document (DOCX)";
    if (has("ppt/slides/"))
        return "Presentation (PPTX)";
    return "Office document";
}

// The summary of a text on this machine: its key sentences, or the text itself when short.
std::string embedded_summary(const std::string& text, const std::string& fallback) {
    auto s = extractive_summary(text);
    // An empty extract is replaced, so the summary has words whenever the fallback has.
    return s.empty() ? fallback : s;
}

// The result for a file that could not be read. supported = false is what makes analyze return it
// without asking the AI service, and the reason serves as both description and summary.
Result unsupported(const std::string& mime, std::string why) {
    Result r;
    r.kind = "unsupported";
    r.mime_type = mime;
    r.supported = false;
    r.description = std::move(why);
    r.summary = r.description;
    return r;
}

// A picture's words from this machine: what can be known without seeing it.
void describe_picture(Result& r, const Reading& rd) {
    std::string d = (rd.format.empty() ? std::string("Picture") : rd.format + " picture");
    if (rd.width > 0)
        d += ", " + std::to_string(rd.width) + " × " + std::to_string(rd.height) + " pixels";
    const std::size_t words = word_count(rd.text);
    if (words > 0)
        d += ", holding printed text of " + about_words(words) + ".";
    else
        d += ", with no printed text found in it.";
    d += " What else it shows cannot be told without an AI service for pictures.";
    r.description = d;
    if (words == 0) {
        r.summary = d;
        r.transcript = "No printed text was found in this picture.";
    } else {
        // The transcript keeps the line breaks of the tidied text, while the summary quotes it on
        // a single line.
        const auto flat = tidy_text(rd.text);
        std::string one_line = flat;
        std::ranges::replace(one_line, '\n', ' ');
        // Up to and including 80 words the text is quoted whole; from 81 on, key sentences stand
        // in for it.
        r.summary =
            words <= 80 ? d + " Its text reads: " + one_line : d + " " + extractive_summary(flat);
        r.transcript = flat;
    }
}

} // namespace

// The order of the tests is the rule here: signatures in the bytes come before claims, so a PNG
// named notes.txt is still a picture. Claims decide only for files without a known signature, and
// each early return keeps the broader tests below from seeing the file.
Kind kind_of(const Input& in) {
    const std::string_view b = in.bytes;
    const std::string t = base_type(in.mime_type), e = extension(in.filename);
    const bool claims_pdf = t == "application/pdf" || t == "application/x-pdf" ||
                            t == "application/acrobat" || t == "applications/vnd.pdf" ||
                            t == "text/pdf" || e == "pdf";
    // Some writers put bytes before the header; only a file that says it is a PDF gets that.
    if (starts(b, "%PDF-") ||
        (claims_pdf && b.substr(0, 1024).find("%PDF-") != std::string_view::npos))
        return Kind::Pdf;
    if (picture_magic(b))
        return Kind::Picture;
    if (audio_magic(b))
        return Kind::Audio;
    // A ZIP that is not an office document ends here as Unknown, whatever its name or type says.
    if (starts(b, "PK\x03\x04"))
        return is_office_zip(b) ? Kind::Office : Kind::Unknown;
    // SVG is markup without a fixed signature, so its claim has to do. This must stay above the
    // image/ test, which would otherwise send it to the reader for ordinary pictures.
    if (t == "image/svg+xml" || e == "svg")
        return Kind::Svg;
    if (claims_pdf)
        return Kind::Pdf; // claims to be one: read, and said to be damaged when it is not
    if (t.starts_with("audio/") || e == "wav" || e == "mp3" || e == "ogg" || e == "oga" ||
        e == "opus" || e == "flac" || e == "m4a")
        return Kind::Audio;
    // No picture signature matched, yet the type claims one. The reader gets to try, and
    // analyze_embedded reports the file as unsupported if it fails.
    if (t.starts_with("image/"))
        return Kind::Picture;
    // Text has no NUL in its first bytes.
    const bool binary = b.substr(0, 4096).find('\0') != std::string_view::npos;
    if (binary)
        return Kind::Unknown;
    // Must come before the text/ test, which also matches "text/html" and would leave the tags in
    // the text.
    if (t == "text/html" || t == "application/xhtml+xml" || e == "html" || e == "htm")
        return Kind::Html;
    if (t.starts_with("text/") || t == "application/json" || t == "application/xml" || e == "txt" ||
        e == "md" || e == "csv" || e == "log" || e == "eml")
        return Kind::PlainText;
    return Kind::Unknown;
}

// lasting is not written, so a result that goes through JSON and back loses that mark; a caller
// that needs it must look before converting.
json Result::to_json() const {
    return {{"kind", kind},           {"mimeType", mime_type},
            {"supported", supported}, {"description", description},
            {"summary", summary},     {"transcript", transcript},
            {"warnings", warnings},   {"engine", engine}};
}

// Missing keys get defaults, but a key that holds the wrong type, null included, makes value()
// throw, as does a j that is not an object. Warnings are read more leniently: entries that are not
// strings are skipped.
Result Result::from_json(const json& j) {
    Result r;
    r.kind = j.value("kind", "");
    r.mime_type = j.value("mimeType", "");
    r.supported = j.value("supported", true);
    r.description = j.value("description", "");
    r.summary = j.value("summary", "");
    r.transcript = j.value("transcript", "");
    r.engine = j.value("engine", "embedded");
    if (j.contains("warnings") && j["warnings"].is_array())
        for (const auto& w : j["warnings"])
            if (w.is_string())
                r.warnings.push_back(w.get<std::string>());
    return r;
}

// Pictures, drawings and recordings word their own result and return inside the switch. Documents
// and text only set rd, the kind and the opening words in what, then share the ending below it.
Result analyze_embedded(const Input& in, const Limits& limits, Clock::time_point deadline) {
    const std::string mime = base_type(in.mime_type);
    Result r;
    r.mime_type = mime;
    const Kind kind = kind_of(in);
    Reading rd;
    std::string what;
    // Adds its warning to the reading and not to the result, so it has to run before the warnings
    // are copied over.
    auto within_cap = [&](Reading& read) {
        if (read.text.size() > limits.max_text_bytes) {
            read.text = cut_utf8(read.text, limits.max_text_bytes);
            read.warnings.push_back("The text is long; only its first " +
                                    with_thousands(limits.max_text_bytes / 1000) + " KB were read.");
        }
    };
    switch (kind) {
    case Kind::Pdf: {
        rd = read_pdf(in.bytes, limits, deadline);
        if (!rd.readable)
            return unsupported(
                mime, "This file could not be opened as a PDF document; it may be damaged.");
        r.kind = "document";
        what = "PDF document, " + plural(static_cast<std::size_t>(rd.pages), "page", "pages");
        // The bytes or the name showed a PDF, so a missing or generic type is replaced; a more
        // specific claim is kept as it came.
        if (r.mime_type.empty() || r.mime_type == "application/octet-stream")
            r.mime_type = "application/pdf";
        break;
    }
    case Kind::Office:
        rd = read_office(in.bytes, limits);
        if (!rd.readable)
            return unsupported(mime,
                               "This office document could not be opened; it may be damaged.");
        r.kind = "document";
        what = office_name(in, in.bytes);
        break;
    case Kind::Html:
        rd.text = html_to_text(in.bytes);
        r.kind = "text";
        what = "Web page (HTML)";
        break;
    case Kind::PlainText:
        rd.text = tidy_text(clean_text(in.bytes));
        r.kind = "text";
        what = "Text file";
        break;
    case Kind::Svg:
        rd = read_svg(in.bytes);
        // This case returns by itself and never reaches the cap after the switch, so it applies
        // the cap here, before words are counted.
        within_cap(rd);
        r.kind = "picture";
        r.description = "SVG drawing" +
                        std::string(word_count(rd.text) ? ", holding text of " +
                                                              about_words(word_count(rd.text)) + "."
                                                        : ", with no text in it.") +
                        " What else it shows cannot be told without an AI service for pictures.";
        r.summary = r.description;
        r.transcript = word_count(rd.text) ? rd.text : "No text was found in this drawing.";
        r.warnings = rd.warnings;
        return r;
    case Kind::Picture:
        rd = read_picture(in.bytes, limits, deadline);
        if (!rd.readable)
            return unsupported(
                mime,
                "This picture could not be opened; its kind is not known here or it is damaged.");
        r.kind = "picture";
        describe_picture(r, rd);
        r.warnings = rd.warnings;
        return r;
    case Kind::Audio: {
        rd = read_audio(in.bytes, limits, deadline);
        if (!rd.readable)
            return unsupported(mime, "This recording could not be played here; its format is not "
                                     "known or it is damaged.");
        r.kind = "audio";
        // The count decides between real speech and the fixed sentences, so a silent recording is
        // still a supported result.
        const std::size_t words = word_count(rd.text);
        r.description =
            "Audio recording, " + duration_text(rd.seconds) +
            (words ? ", with " + about_words(words) +
                         " of speech recognised automatically (the transcript may hold mistakes)."
                   : ", with no speech recognised in it.");
        r.transcript = words ? rd.text : "No speech was recognised in this recording.";
        r.summary = words ? embedded_summary(rd.text, r.description) : r.description;
        r.warnings = rd.warnings;
        return r;
    }
    case Kind::Unknown:
        return unsupported(mime, "Corvella cannot read this kind of file.");
    }
    // Cut before counting, so that the word count, transcript and summary all describe the same
    // shortened text.
    within_cap(rd);
    const std::size_t words = word_count(rd.text);
    if (words == 0) {
        r.description =
            what + (kind == Kind::Pdf
                        ? ", with no text that could be read (it may hold only pictures)."
                        : ", with no text in it.");
        r.summary = r.description;
        // Starts with "No ", which analyze looks for so that this sentence is not sent to the AI
        // service as if it were the document's text. Keep that beginning when rewording it.
        r.transcript = "No text could be read from this document.";
    } else {
        r.description = what + ", " + about_words(words) +
                        (rd.text_by_ocr ? " (some read from scanned pages)." : ".");
        r.transcript = rd.text;
        r.summary = embedded_summary(rd.text, r.description);
    }
    r.warnings = rd.warnings;
    return r;
}

// Runs in two stages: get a result, by service transcript or local reading, then improve its
// description or summary with the service. The deadline is one fixed moment passed to each stage,
// so time spent reading here leaves less for the service.
Result analyze(const Input& in, const Limits& limits, const ModelConfig& model,
               Clock::time_point deadline) {
    const Kind kind = kind_of(in);
    const bool speech = kind == Kind::Audio && model.speech();
    // A recording is sent as it is; everything else is read here first.
    Result r;
    if (speech) {
        // An answer without words counts as a failure too, and leads to the local transcript
        // below.
        auto heard =
            model_transcript(model, in.bytes, base_type(in.mime_type), in.filename, deadline);
        if (heard && word_count(*heard) > 0) {
            r.kind = "audio";
            r.mime_type = base_type(in.mime_type);
            r.engine = "model";
            r.transcript = tidy_text(clean_text(*heard));
            r.description = "Audio recording, with " + about_words(word_count(r.transcript)) +
                            " of speech transcribed by the AI service.";
            // A local summary is set first, so the result is complete even if no text model is
            // configured; the last stage may replace it.
            r.summary = embedded_summary(r.transcript, r.description);
        } else {
            r = analyze_embedded(in, limits, deadline);
            // Returns at once after this, so a recording the service could not transcribe is not
            // sent on for a summary either.
            r.lasting = false;
            r.warnings.push_back(
                (heard ? std::string("The AI service heard no speech.") : heard.error()) +
                " The transcript was made on this device instead.");
            return r;
        }
    } else {
        r = analyze_embedded(in, limits, deadline);
    }
    if (!r.supported)
        return r;
    const bool text_bearing = r.kind == "document" || r.kind == "text" || r.kind == "audio";
    // SVG drawings also carry the kind "picture", so the detected kind is checked as well; they
    // keep their local description.
    if (r.kind == "picture" && kind == Kind::Picture && model.vision()) {
        auto seen = model_picture_description(
            model, in.bytes, r.mime_type.empty() ? "image/png" : r.mime_type, deadline);
        if (seen) {
            // Replaces the description and summary only. The transcript still holds the printed
            // text read on this machine.
            r.description = tidy_text(clean_text(*seen));
            r.summary = r.description;
            r.engine = "model";
        } else {
            // The local description is already in place, so the mark and the warning are the only
            // changes; engine keeps its value.
            r.lasting = false;
            r.warnings.push_back(seen.error() +
                                 " The description was made on this device instead.");
        }
    } else if (text_bearing && model.text() && word_count(r.transcript) > 0 &&
               !r.transcript.starts_with("No ")) {
        // A copy is cut for the service, while the result keeps its full transcript.
        std::string text = r.transcript;
        if (text.size() > model.max_text_bytes) {
            text = cut_utf8(text, model.max_text_bytes);
            r.warnings.push_back("The text is long; the AI service summarized its first " +
                                 with_thousands(model.max_text_bytes / 1000) + " KB.");
        }
        auto summary = model_summary(model, text, deadline);
        if (summary) {
            r.summary = tidy_text(clean_text(*summary));
            r.engine = "model";
        } else {
            // engine is left alone: a recording transcribed by the service still says "model"
            // although its summary was made here.
            r.lasting = false;
            r.summary = embedded_summary(r.transcript, r.description);
            r.warnings.push_back(summary.error() + " The summary was made on this device instead.");
        }
    }
    return r;
}

} // namespace sidecar::analysis
