#pragma once
// Preview lines for list rows, made from the first bytes of a message's text part.
#include <cstddef>
#include <string>
#include <string_view>

namespace sidecar::mail {

enum class TransferEncoding { Identity, Base64, QuotedPrintable };

// How to read the bytes of one body part, as its BODYSTRUCTURE describes it.
struct SnippetPart {
    TransferEncoding encoding = TransferEncoding::Identity;
    std::string charset; // as declared; empty reads as UTF-8
    bool html = false;
};

inline constexpr std::size_t kSnippetChars = 200;

// `bytes` may be only the start of the part, cut anywhere: a base64 quantum, QP escape, HTML
// tag or entity, or multi-byte character left incomplete at the end is dropped, never shown.
// An unknown charset is read as UTF-8, with U+FFFD for bytes that are not.
std::string snippet_from_part(std::string_view bytes, const SnippetPart& part,
                              std::size_t max_chars = kSnippetChars);

// UTF-8 text to a preview: lines quoted with ">" left out, white space collapsed to single
// blanks, at most `max_chars` characters; one cut short ends at a word's end with "…".
std::string snippet_from_text(std::string_view text, std::size_t max_chars = kSnippetChars);

// The readable text of HTML for a preview: tags, scripts, styles and quoted blocks left out,
// entities decoded, a tag or entity cut at the end dropped.
std::string html_preview_text(std::string_view html);

} // namespace sidecar::mail
