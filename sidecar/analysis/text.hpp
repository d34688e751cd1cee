#pragma once
// Text helpers of the analysis: valid UTF-8 from any bytes, the text of HTML and XML, word
// counts, and the extractive summary.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar::analysis {

// The bytes as UTF-8: kept when they are valid UTF-8, else read as Latin-1. NULs and other
// control characters but tab and line breaks go; CR LF becomes LF.
std::string clean_text(std::string_view bytes);

// White space within lines folded to one blank, blank lines folded to one, ends trimmed.
std::string tidy_text(std::string_view text);

// The readable text of an HTML document: no script, style or head; block elements end lines.
// The parser loads nothing from the network.
std::string html_to_text(std::string_view html);

// Words: runs of letters and digits (any script), with inner apostrophes and hyphens.
std::vector<std::string> words_of(std::string_view text);
std::size_t word_count(std::string_view text);

// Sentences (or lines that stand alone, such as headings), in order, each trimmed.
std::vector<std::string> sentences_of(std::string_view text);

// What every extractive summary starts with, so no one takes it for a written one.
inline constexpr std::string_view kExtractLead = "Extract (key sentences picked from the text, not rewritten): ";

// The few sentences that together carry most of the text's vocabulary, in their order, after
// kExtractLead; empty when the text has no words. `max_sentences` bounds the choice.
std::string extractive_summary(std::string_view text, std::size_t max_sentences = 5);

// At most `max_bytes` of UTF-8, cut at a character boundary (and at a word when one is near).
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

// "1,234"
std::string with_thousands(std::size_t n);

} // namespace sidecar::analysis
