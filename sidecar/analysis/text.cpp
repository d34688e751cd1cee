#include "sidecar/analysis/text.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace sidecar::analysis {
namespace {

// Length of the valid UTF-8 sequence at `i`, 0 when there is none.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 0x2) return 0;
        cp = (cp << 6) | (c & 0x3f);
    }
    // Overlong forms, surrogates and values past Unicode are no text.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

std::uint32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return cp;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto n = utf8_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Letters and digits of any script; punctuation and spaces of the common blocks are not.
bool word_code_point(std::uint32_t cp) {
    if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
    if (cp <= 0xbf) return cp == 0xaa || cp == 0xb5 || cp == 0xba;
    if (cp == 0xd7 || cp == 0xf7) return false;
    if (cp >= 0x2000 && cp <= 0x2bff) return false; // punctuation, symbols, arrows
    if (cp >= 0x3000 && cp <= 0x303f) return false;
    if (cp >= 0xfe00 && cp <= 0xfe0f) return false;
    if (cp == 0xfeff || (cp >= 0xff01 && cp <= 0xff0f)) return false;
    return true;
}

const std::set<std::string>& stop_words() {
    static const std::set<std::string> words = {
        "a",     "about", "after", "again", "all",   "also",  "am",    "an",    "and",   "any",   "are",
        "as",    "at",    "be",    "been",  "before", "being", "but",  "by",    "can",   "could", "did",
        "do",    "does",  "for",   "from",  "had",   "has",   "have",  "he",    "her",   "here",  "him",
        "his",   "how",   "i",     "if",    "in",    "into",  "is",    "it",    "its",   "just",  "me",
        "more",  "most",  "my",    "no",    "not",   "of",    "on",    "one",   "only",  "or",    "other",
        "our",   "out",   "over",  "she",   "so",    "some",  "such",  "than",  "that",  "the",   "their",
        "them",  "then",  "there", "these", "they",  "this",  "those", "to",    "too",   "up",    "us",
        "very",  "was",   "we",    "were",  "what",  "when",  "where", "which", "while", "who",   "why",
        "will",  "with",  "would", "you",   "your",  "yours", "s",     "t",     "re",    "ll",    "ve",
    };
    return words;
}

std::string lower_ascii(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool block_element(std::string_view name) {
    static const std::set<std::string_view> blocks = {
        "p",   "div",   "br",      "li",     "tr",     "h1",      "h2",     "h3",  "h4",  "h5", "h6",
        "ul",  "ol",    "table",   "section", "article", "header", "footer", "pre", "hr", "dt", "dd",
        "blockquote", "address", "figcaption", "main", "nav", "aside", "caption", "center", "form",
    };
    return blocks.contains(name);
}

void html_text(xmlNode* node, std::string& out, int depth) {
    for (xmlNode* n = node; n; n = n->next) {
        if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
            if (n->content) out += reinterpret_cast<const char*>(n->content);
            continue;
        }
        if (n->type != XML_ELEMENT_NODE) continue;
        const std::string name = lower_ascii(n->name ? reinterpret_cast<const char*>(n->name) : "");
        if (name == "script" || name == "style" || name == "head" || name == "noscript" || name == "template" ||
            name == "title")
            continue;
        const bool block = block_element(name);
        if (block) out += '\n';
        if (name == "td" || name == "th") out += ' ';
        if (depth < 400) html_text(n->children, out, depth + 1);
        if (block) out += '\n';
    }
}

bool abbreviation_before(std::string_view text, std::size_t dot) {
    std::size_t b = dot;
    while (b > 0 && std::isalpha(static_cast<unsigned char>(text[b - 1]))) --b;
    const std::string word = lower_ascii(std::string(text.substr(b, dot - b)));
    static const std::set<std::string> known = {"mr", "mrs", "ms", "dr", "st", "vs", "etc", "eg", "ie", "no",
                                                "fig", "jr", "sr", "prof", "inc", "ltd", "approx"};
    if (known.contains(word)) return true;
    // "e.g." and "i.e.", and single initials as in "J. Smith"
    return word.size() == 1;
}

} // namespace

std::string clean_text(std::string_view bytes) {
    std::string utf8;
    if (valid_utf8(bytes)) {
        utf8.assign(bytes);
    } else {
        utf8.reserve(bytes.size() + bytes.size() / 8);
        for (unsigned char c : bytes) append_utf8(utf8, c);
    }
    if (utf8.starts_with("\xef\xbb\xbf")) utf8.erase(0, 3);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c == '\r') {
            if (i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
            out += '\n';
        } else if (c < 0x20 && c != '\t' && c != '\n') {
            if (c == '\f' || c == '\v') out += '\n';
        } else if (c == 0x7f) {
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string tidy_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int newlines = 0;
    bool space = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A no-break space is a blank too.
        const bool nbsp = c == '\xc2' && i + 1 < text.size() && text[i + 1] == '\xa0';
        if (c == '\n') {
            ++newlines;
            space = false;
        } else if (c == ' ' || c == '\t' || nbsp) {
            if (nbsp) ++i;
            space = true;
        } else {
            if (!out.empty()) {
                if (newlines) out += newlines > 1 ? "\n\n" : "\n";
                else if (space) out += ' ';
            }
            newlines = 0;
            space = false;
            out += c;
        }
    }
    return out;
}

std::string html_to_text(std::string_view html) {
    const std::string clean = clean_text(html);
    if (clean.empty()) return {};
    htmlDocPtr doc = htmlReadMemory(clean.data(), static_cast<int>(std::min<std::size_t>(clean.size(), 1u << 30)),
                                    nullptr, "UTF-8",
                                    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                        HTML_PARSE_NONET | HTML_PARSE_NOBLANKS);
    if (!doc) return {};
    std::string out;
    html_text(xmlDocGetRootElement(doc), out, 0);
    xmlFreeDoc(doc);
    return tidy_text(out);
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        while (!word.empty() && (word.back() == '\'' || word.back() == '-')) word.pop_back();
        if (!word.empty()) out.push_back(std::move(word));
        word.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_length(text, i);
        if (n == 0) {
            flush();
            ++i;
            continue;
        }
        const auto cp = code_point(text, i, n);
        if (word_code_point(cp)) {
            word.append(text.substr(i, n));
        } else if ((cp == '\'' || cp == '-' || cp == 0x2019) && !word.empty()) {
            word += cp == 0x2019 ? '\'' : static_cast<char>(cp);
        } else {
            flush();
        }
        i += n;
    }
    flush();
    return out;
}

std::size_t word_count(std::string_view text) { return words_of(text).size(); }

std::vector<std::string> sentences_of(std::string_view text) {
    std::vector<std::string> out;
    auto push = [&](std::string s) {
        s = tidy_text(s);
        if (!s.empty() && !words_of(s).empty()) out.push_back(std::move(s));
    };
    // Paragraphs end at blank lines; inside one, a line break is a blank.
    std::string para;
    auto flush_paragraph = [&] {
        std::size_t start = 0;
        for (std::size_t i = 0; i < para.size(); ++i) {
            const char c = para[i];
            if (c != '.' && c != '!' && c != '?') continue;
            std::size_t j = i + 1;
            while (j < para.size() && (para[j] == '.' || para[j] == '!' || para[j] == '?' || para[j] == '"' ||
                                       para[j] == '\'' || para[j] == ')'))
                ++j;
            if (j < para.size() && para[j] != ' ') continue;
            if (c == '.' && j == i + 1 && abbreviation_before(para, i)) continue;
            push(para.substr(start, j - start));
            start = j;
            i = j;
        }
        push(para.substr(start));
        para.clear();
    };
    const std::string tidy = tidy_text(text);
    for (std::size_t i = 0; i < tidy.size(); ++i) {
        if (tidy[i] == '\n' && i + 1 < tidy.size() && tidy[i + 1] == '\n') {
            flush_paragraph();
            ++i;
        } else {
            para += tidy[i] == '\n' ? ' ' : tidy[i];
        }
    }
    flush_paragraph();
    return out;
}

std::string extractive_summary(std::string_view text, std::size_t max_sentences) {
    const auto sentences = sentences_of(text);
    if (sentences.empty() || max_sentences == 0) return {};
    std::vector<std::set<std::string>> vocab(sentences.size());
    std::map<std::string, double> weight;
    for (std::size_t i = 0; i < sentences.size(); ++i)
        for (auto& w : words_of(sentences[i])) {
            auto lw = lower_ascii(w);
            if (stop_words().contains(lw)) continue;
            weight[lw] += 1;
            vocab[i].insert(std::move(lw));
        }
    std::vector<std::size_t> chosen;
    if (sentences.size() <= 3) {
        for (std::size_t i = 0; i < sentences.size() && i < max_sentences; ++i) chosen.push_back(i);
    } else {
        const std::size_t want =
            std::clamp<std::size_t>((sentences.size() + 3) / 6, 2, std::min<std::size_t>(max_sentences, sentences.size()));
        std::set<std::string> covered;
        std::vector<bool> taken(sentences.size(), false);
        while (chosen.size() < want) {
            double best = 0;
            std::size_t at = sentences.size();
            for (std::size_t i = 0; i < sentences.size(); ++i) {
                if (taken[i]) continue;
                double gain = 0;
                for (const auto& w : vocab[i])
                    if (!covered.contains(w)) gain += weight[w];
                // Long sentences carry more words; they should earn their length.
                gain /= std::sqrt(std::max<double>(5.0, static_cast<double>(vocab[i].size())));
                if (gain > best) best = gain, at = i;
            }
            if (at == sentences.size()) break;
            taken[at] = true;
            chosen.push_back(at);
            covered.insert(vocab[at].begin(), vocab[at].end());
        }
        std::ranges::sort(chosen);
    }
    if (chosen.empty()) return {};
    std::string out(kExtractLead);
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        if (k) out += ' ';
        const auto& s = sentences[chosen[k]];
        out += s.size() > 600 ? cut_utf8(s, 600) + "…" : s;
    }
    return out;
}

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    const auto blank = text.substr(0, end).find_last_of(" \n\t");
    if (blank != std::string_view::npos && blank + 80 > end) end = blank;
    return std::string(text.substr(0, end));
}

std::string with_thousands(std::size_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

} // namespace sidecar::analysis
