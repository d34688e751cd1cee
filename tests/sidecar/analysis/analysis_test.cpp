// The analysis on files made here: the text of documents, pictures read by OCR, a spoken
// sentence, the caps and their warnings, the extractive summary, and what a picture's
// description may say without a vision model.
#include "sidecar/analysis/analyzer.hpp"
#include "sidecar/analysis/text.hpp"
#include "sidecar/fixture/analysis_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using namespace sidecar::analysis;
namespace fx = sidecar::testing;

// Analysis takes a point in time, not a duration, so this is called afresh for each analysis;
// otherwise slow OCR in one case would eat into the time of the next.
Clock::time_point soon(int seconds = 60) {
    return Clock::now() + std::chrono::seconds(seconds);
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
    // which the bytes of UTF-8 text can be where char is signed.
    std::ranges::transform(s, s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The share of `expected`'s words found among the words of `text`, letter case ignored.
double share_found(const std::string& text, const std::string& expected) {
    // A set, so a word repeated in the text counts once as found. Extra words in the text do not
    // lower the share; only missing expected words do.
    std::set<std::string> got;
    for (auto& w : words_of(lower(text)))
        got.insert(w);
    const auto want = words_of(lower(expected));
    const auto found =
        std::ranges::count_if(want, [&](const std::string& w) { return got.contains(w); });
    // With no expected words the share is 0 rather than 0 divided by 0, so a check against a
    // threshold fails instead of comparing with NaN.
    return want.empty() ? 0 : static_cast<double>(found) / static_cast<double>(want.size());
}

// The two sentences have 11 and 9 words, 20 together. The check for "about 2" in the descriptions
// rests on that count, so changing the wording here can break it.
const std::string kLetter1 = "The council will repair the bridge on Mill Street in March.";
const std::string kLetter2 = "Residents may send comments until the end of February.";

TEST(Analysis, DocumentsGiveTheirTextAndAnExtract) {
    struct Case {
        const char* name;
        Input input;
        const char* described_as;
    };
    // The inner lists given to `text_pdf` are pages, so {{1}, {2}} makes two pages and {{1, 2}}
    // makes one. Some inputs have a general type or no file extension and must be told by their
    // content. The slide number of 25 nines is beyond a 64-bit integer, which holds at most 20
    // digits, and both slides must still be read. Keep the Latin-1 case at index 5, since it is
    // fetched by that index after the loop.
    const Case cases[] = {
        {"PDF",
         {fx::text_pdf({{kLetter1}, {kLetter2}}), "application/pdf", "letter.pdf"},
         "PDF document, 2 pages"},
        {"PDF sent as plain bytes",
         {fx::text_pdf({{kLetter1, kLetter2}}), "application/octet-stream", "letter"},
         "PDF document, 1 page"},
        {"DOCX",
         {fx::docx_of({kLetter1, kLetter2}), "application/octet-stream", "letter.docx"},
         "Text document (DOCX)"},
        {"ODT",
         {fx::odt_of({kLetter1, kLetter2}), "application/vnd.oasis.opendocument.text",
          "letter.odt"},
         "Text document (ODT)"},
        {"HTML",
         {"<html><head><script>var hidden = 1;</script></head><body><p>" + kLetter1 + "</p><p>" +
              kLetter2 + "</p></body></html>",
          "text/html", "letter.html"},
         "Web page (HTML)"},
        {"plain text in Latin-1",
         {kLetter1 + "\r\n" + kLetter2 + " Caf\xe9.", "text/plain", "letter.txt"},
         "Text file"},
        {"PPTX whose last slide has a number past any integer",
         {fx::zip_of({{"ppt/slides/slide" + std::string(25, '9') + ".xml",
                       "<p:sld><a:p><a:t>" + kLetter2 + "</a:t></a:p></p:sld>"},
                      {"ppt/slides/slide2.xml", "<p:sld><a:p><a:t>" + kLetter1 + "</a:t></a:p></p:sld>"}}),
          "application/octet-stream", "slides.pptx"},
         "Presentation (PPTX)"},
    };
    for (const auto& c : cases) {
        auto r = analyze_embedded(c.input, Limits{}, soon());
        EXPECT_TRUE(r.supported) << c.name;
        // The expected kind follows from the file name: web pages and plain text are "text", and
        // the other cases are "document".
        EXPECT_EQ(r.kind, c.input.filename.ends_with(".html") || c.input.filename.ends_with(".txt")
                              ? "text"
                              : "document")
            << c.name;
        EXPECT_TRUE(r.description.starts_with(c.described_as)) << c.name << ": " << r.description;
        // Matches a count from 20 to 29, such as 20 for the two sentences alone or 21 with the
        // extra word of the Latin-1 case.
        EXPECT_NE(r.description.find("about 2"), std::string::npos)
            << c.name << ": " << r.description;
        EXPECT_NE(r.transcript.find("repair the bridge on Mill Street"), std::string::npos)
            << c.name << ": " << r.transcript;
        EXPECT_NE(r.transcript.find("end of February"), std::string::npos) << c.name;
        // Only the HTML case contains this word, inside a script, whose source must not pass for
        // text of the page.
        EXPECT_EQ(r.transcript.find("hidden"), std::string::npos) << c.name;
        EXPECT_TRUE(r.summary.starts_with(kExtractLead)) << c.name << ": " << r.summary;
        // `front()` is evaluated only when the expectation fails, and then the list is not empty.
        EXPECT_TRUE(r.warnings.empty()) << c.name << ": " << r.warnings.front();
    }
    auto latin = analyze_embedded(cases[5].input, Limits{}, soon());
    // The single Latin-1 byte e9 must come out as the two-byte UTF-8 é, so the transcript is valid
    // UTF-8 whatever the input's encoding.
    EXPECT_NE(latin.transcript.find("Café."), std::string::npos) << latin.transcript;
}

TEST(Analysis, AScannedPageIsReadByOcrAndLongDocumentsAreCapped) {
    const std::vector<std::string> scanned = {"Invoice number 4471", "Amount due 120 pounds",
                                              "Pay before Friday"};
    auto r = analyze_embedded(
        {fx::text_pdf({{kLetter1}, scanned}, 1), "application/pdf", "scan.pdf"}, Limits{}, soon());
    ASSERT_TRUE(r.supported);
    // OCR may misread a word, so the test asks for a share of the words and not for equal text.
    EXPECT_GT(
        share_found(r.transcript, "Invoice number 4471 Amount due 120 pounds Pay before Friday"),
        0.8)
        << r.transcript;
    EXPECT_NE(r.description.find("scanned"), std::string::npos) << r.description;

    // The number in each page's text is its position counted from 1, so with a cap of 4 the text
    // "Page 4" must be there and "Page 5" must not.
    std::vector<std::vector<std::string>> pages;
    for (int i = 1; i <= 6; ++i)
        pages.push_back({"Page " + std::to_string(i) + " says the bridge opens later."});
    Limits limits;
    limits.max_pdf_pages = 4;
    auto capped =
        analyze_embedded({fx::text_pdf(pages), "application/pdf", "long.pdf"}, limits, soon());
    EXPECT_NE(capped.transcript.find("Page 4"), std::string::npos);
    EXPECT_EQ(capped.transcript.find("Page 5"), std::string::npos);
    ASSERT_EQ(capped.warnings.size(), 1u);
    EXPECT_EQ(capped.warnings[0], "Only the first 4 pages of 6 were read.");

    // Scanned pages past their own cap are said to be left out.
    limits = {};
    // A cap of 0 puts the single scanned page over the limit. The warning counts the pages left
    // out, in the singular for one.
    limits.max_scanned_pages = 0;
    auto unread = analyze_embedded(
        {fx::text_pdf({{kLetter1}, scanned}, 1), "application/pdf", "scan.pdf"}, limits, soon());
    ASSERT_EQ(unread.warnings.size(), 1u);
    EXPECT_NE(unread.warnings[0].find("1 scanned page was not read"), std::string::npos)
        << unread.warnings[0];

    // A drawing's text keeps to the transcript's cap as a document's does.
    limits = {};
    // The loop below writes 400 times 5 bytes, 2000 in all, which is twice this cap. The cap
    // counts bytes, and the warning gives 1000 of them as 1 KB.
    limits.max_text_bytes = 1000;
    std::string drawing = "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>";
    for (int i = 0; i < 400; ++i)
        drawing += "word ";
    auto svg = analyze_embedded({drawing + "</text></svg>", "image/svg+xml", "big.svg"}, limits, soon());
    EXPECT_LE(svg.transcript.size(), 1000u);
    ASSERT_EQ(svg.warnings.size(), 1u);
    EXPECT_EQ(svg.warnings[0], "The text is long; only its first 1 KB were read.");
}

TEST(Analysis, APictureOfTextIsReadAndDescribedWithoutInventingContent) {
    const std::string words = "Your parcel arrives on Tuesday between nine and noon";
    auto r =
        analyze_embedded({fx::text_png({"Your parcel arrives on Tuesday", "between nine and noon"}),
                          "image/png", "notice.png"},
                         Limits{}, soon());
    ASSERT_TRUE(r.supported);
    EXPECT_EQ(r.kind, "picture");
    // The text is drawn on two lines but compared as words, so the line break does not matter. Of
    // the nine words at least eight must be read: 8/9 is 0.89, while 7/9 is 0.78.
    EXPECT_GT(share_found(r.transcript, words), 0.8) << r.transcript;
    // No size was asked for, so 900 is the width `text_png` uses by default; the height is left
    // open.
    EXPECT_TRUE(r.description.starts_with("PNG picture, 900 × ")) << r.description;
    EXPECT_NE(r.description.find("holding printed text of about"), std::string::npos)
        << r.description;
    EXPECT_NE(r.summary.find("Its text reads: "), std::string::npos) << r.summary;

    // A picture without text: its kind and size, that it holds no text, and nothing else.
    auto blank = analyze_embedded({fx::text_png({}, 320, 200), "application/octet-stream", "photo"},
                                  Limits{}, soon());
    ASSERT_TRUE(blank.supported);
    // Compared whole and not by its start, so that any added claim about what the picture shows
    // fails the test.
    EXPECT_EQ(blank.description, "PNG picture, 320 × 200 pixels, with no printed text found in it. "
                                 "What else it shows cannot be told "
                                 "without an AI service for pictures.");
    EXPECT_EQ(blank.transcript, "No printed text was found in this picture.");

    // A large picture is read at a smaller size, and says so.
    Limits small;
    // The picture below has 1400 × 700 = 980,000 pixels, nearly five times this limit, so it must
    // be shrunk before reading. Three of its four words are enough to pass, since 0.75 is above
    // 0.7.
    small.max_picture_pixels = 200'000;
    auto scaled = analyze_embedded(
        {fx::text_png({"Meeting moved to Thursday"}, 1400, 700, 60), "image/png", "big.png"}, small,
        soon());
    EXPECT_GT(share_found(scaled.transcript, "Meeting moved to Thursday"), 0.7)
        << scaled.transcript;
    ASSERT_EQ(scaled.warnings.size(), 1u);
    EXPECT_NE(scaled.warnings[0].find("smaller size"), std::string::npos);
}

TEST(Analysis, SpeechIsTranscribedAndLongRecordingsAreCapped) {
    const std::string sentence = "please call me back tomorrow morning about the meeting";
    const std::string wav = fx::spoken_wav(sentence);
    // An empty result means no speech could be made on this machine, so the test is skipped rather
    // than failed.
    if (wav.empty())
        GTEST_SKIP() << "espeak-ng is not installed";
    auto r = analyze_embedded({wav, "audio/x-wav", "message.wav"}, Limits{}, soon());
    ASSERT_TRUE(r.supported) << r.description;
    EXPECT_EQ(r.kind, "audio");
    // Recognition of synthetic speech is imperfect: six of the nine words are enough (0.67), five
    // are not (0.56).
    EXPECT_GE(share_found(r.transcript, sentence), 0.6) << r.transcript;
    EXPECT_TRUE(r.description.starts_with("Audio recording, ")) << r.description;
    EXPECT_TRUE(r.warnings.empty());

    Limits limits;
    limits.max_audio_seconds = 1;
    auto capped = analyze_embedded({wav, "audio/wav", "message.wav"}, limits, soon());
    ASSERT_EQ(capped.warnings.size(), 1u) << capped.transcript;
    EXPECT_TRUE(capped.warnings[0].starts_with("Only the first 1 second of "))
        << capped.warnings[0];
    // Fewer words than the full transcript shows that the cap limits what is recognised, and not
    // only that a warning is added.
    EXPECT_LT(words_of(capped.transcript).size(), words_of(r.transcript).size());
}

TEST(Analysis, KindsAreToldByTheirBytesAndBrokenFilesSaySo) {
    struct Case {
        const char* name;
        Input input;
        bool supported;
        const char* description_start;
    };
    // The declared type and the name are often wrong here, and the bytes decide: a PNG called
    // notes.txt is a picture, and a PDF header in mid-sentence leaves a text a text. The binary
    // case gives its length, 4 control bytes and 7 letters, because a string built from the
    // literal alone would end at the zero byte. An empty text counts as supported, as there is
    // nothing in it that failed to be read.
    const Case cases[] = {
        {"a PDF that is not one",
         {"%PDF-1.4 nothing else", "application/pdf", "x.pdf"},
         false,
         "This file could not be opened as a PDF document"},
        {"a zip that is no document",
         {fx::zip_of({{"a.txt", "hello"}}), "application/zip", "a.zip"},
         false,
         "Corvella cannot read this kind of file."},
        {"binary bytes",
         {std::string("\x01\x02\0\x03garbage", 11), "application/octet-stream", "x.bin"},
         false,
         "Corvella cannot read this kind of file."},
        {"a picture type that is no picture",
         {"not really", "image/png", "x.png"},
         false,
         "This picture could not be opened"},
        {"a PNG named as text",
         {fx::text_png({}, 50, 40), "text/plain", "notes.txt"},
         true,
         "PNG picture, 50 × 40"},
        {"an empty text", {"", "text/plain", "empty.txt"}, true, "Text file, with no text in it."},
        {"a text that mentions a PDF header",
         {"Files start with %PDF-1.7 as a rule.", "text/plain", "n.txt"},
         true,
         "Text file, about 8 words."},
    };
    for (const auto& c : cases) {
        auto r = analyze_embedded(c.input, Limits{}, soon());
        EXPECT_EQ(r.supported, c.supported) << c.name;
        EXPECT_TRUE(r.description.starts_with(c.description_start))
            << c.name << ": " << r.description;
        // Files that cannot be read, and empty ones, must still get a summary, so a reader is
        // never shown a blank.
        EXPECT_FALSE(r.summary.empty()) << c.name;
    }
}

TEST(Analysis, TheExtractKeepsTheSentencesThatCarryTheText) {
    const std::string text =
        "The library will close for repairs in June. Books can be returned at the town hall. "
        "It was a sunny day. The repairs of the library roof will take four weeks. "
        "Members can borrow books at the town hall while the library is closed. Thank you. "
        "The library reopens in July with a new reading room. We like tea.";
    const auto summary = extractive_summary(text);
    ASSERT_TRUE(summary.starts_with(kExtractLead)) << summary;
    // The lead is not part of the source text, so it is cut off before the sentences are compared.
    const std::string body = summary.substr(kExtractLead.size());
    // The source and the extract go through the same splitter, so a sentence taken over whole
    // compares equal to its original.
    const auto all = sentences_of(text);
    const auto chosen = sentences_of(body);
    ASSERT_GE(chosen.size(), 2u);
    ASSERT_LE(chosen.size(), 5u);
    // Whole sentences of the text, in its order, and not the ones that carry nothing of it.
    std::size_t last = 0;
    for (const auto& s : chosen) {
        auto at = std::ranges::find(all, s);
        ASSERT_NE(at, all.end()) << s;
        const auto pos = static_cast<std::size_t>(at - all.begin());
        // Not strictly greater, because `last` starts at 0 and the first sentence chosen may be
        // the one at index 0.
        EXPECT_GE(pos, last);
        last = pos;
    }
    // These words each occur in one sentence of the source, so finding none of them means that
    // sentence was not chosen.
    EXPECT_EQ(body.find("sunny"), std::string::npos);
    EXPECT_EQ(body.find("tea"), std::string::npos);
    EXPECT_NE(body.find("library"), std::string::npos);

    // Text of spaces alone gives an empty string, without even the lead.
    EXPECT_EQ(extractive_summary("   "), "");
    // The dots in "Dr." and "10.30" must not end a sentence: the first runs to "today." and the
    // second is "He left!".
    EXPECT_EQ(sentences_of("Dr. Smith arrived at 10.30 today. He left!").size(), 2u);
}

} // namespace
