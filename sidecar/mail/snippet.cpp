/*
 * Turns the leading bytes of a mail body part into a one-line UTF-8 preview. snippet_from_part
 * runs the stages in a fixed order: transfer decoding, charset conversion, HTML stripping where
 * the part is HTML, then snippet_from_text, which collapses and shortens. The later stages walk
 * the text as UTF-8, which to_utf8 provides by ending in utf8_lossy on every path. Input may stop
 * anywhere, so the decoders drop an incomplete tail instead of showing half of it.
 */
#include "sidecar/mail/snippet.hpp"

#include "sidecar/mail/mime_parse.hpp"
#include "sidecar/mail/utf8.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace sidecar::mail {
namespace {

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // Minus one lets decode_base64 tell a foreign character from "A", whose value is 0.
    return -1;
}

// Characters outside the alphabet (line breaks) are skipped; an unpadded quantum left at the
// end was cut by the partial fetch and is dropped.
std::string decode_base64(std::string_view in) {
    std::string out;
    // Holds up to four 6-bit values, 24 bits in all, which come out as three bytes; n counts the
    // values held.
    std::uint32_t acc = 0;
    int n = 0;
    bool padded = false;
    for (unsigned char c : in) {
        // Padding ends the data, so whatever follows the first "=" is ignored.
        if (c == '=') {
            padded = true;
            break;
        }
        int v = base64_value(c);
        if (v < 0)
            continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        if (++n == 4) {
            out += static_cast<char>((acc >> 16) & 0xFF);
            out += static_cast<char>((acc >> 8) & 0xFF);
            out += static_cast<char>(acc & 0xFF);
            acc = 0;
            n = 0;
        }
    }
    // Two values before the padding carry one byte, three carry two. For "QQ==" acc is 16 * 64 +
    // 16 = 1040; shifted left by 12 and read from bit 16 it gives 65, "A".
    if (padded && n >= 2) {
        acc <<= 6 * (4 - n);
        out += static_cast<char>((acc >> 16) & 0xFF);
        if (n == 3)
            out += static_cast<char>((acc >> 8) & 0xFF);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// An "=" escape or soft break that the partial fetch cut short ends the text.
std::string decode_quoted_printable(std::string_view in) {
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        if (c != '=') {
            out += c;
            ++i;
            continue;
        }
        // Soft break, possibly with transport padding: "=" blanks* (CRLF | LF).
        std::size_t j = i + 1;
        while (j < in.size() && (in[j] == ' ' || in[j] == '\t'))
            ++j;
        // Only blanks follow the "=", so the rest of a soft break may have been cut off; nothing
        // of it is shown.
        if (j == in.size())
            break;
        if (in[j] == '\n') {
            i = j + 1;
            continue;
        }
        if (in[j] == '\r') {
            if (j + 1 == in.size())
                break;
            // A bare CR counts as a line end too, so only a following LF is skipped along with it.
            i = in[j + 1] == '\n' ? j + 2 : j + 1;
            continue;
        }
        // With blanks after the "=" this cannot be an escape. Lower-case digits are accepted as
        // well, and "=C3" gives 12 * 16 + 3 = 195.
        if (j == i + 1 && hex_value(in[i + 1]) >= 0) {
            if (i + 2 == in.size())
                break;
            if (hex_value(in[i + 2]) >= 0) {
                out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
                i += 3;
                continue;
            }
        }
        // Only the "=" is consumed here; the characters after it go through the loop as ordinary
        // text, so "a=z" comes out unchanged.
        out += '='; // not an escape: keep it as written
        ++i;
    }
    return out;
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// Valid UTF-8 out of any bytes: bad sequences become U+FFFD, a sequence cut at the end goes.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        int len = 0;
        std::uint32_t cp = 0, min = 0;
        // The lead byte sets the length, its own payload bits and the smallest value that length
        // may encode. C0 and C1 could only begin overlong forms and F5 upwards would pass
        // U+10FFFF, so they fall to the replacement branch with stray continuation bytes.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
            min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
            min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
            min = 0x10000;
        } else {
            append_utf8(out, kReplacement);
            ++i;
            continue;
        }
        int k = 1;
        for (; k < len && i + k < in.size(); ++k) {
            auto cb = static_cast<unsigned char>(in[i + k]);
            if ((cb & 0xC0) != 0x80)
                break;
            cp = (cp << 6) | (cb & 0x3F);
        }
        // The bytes present fit together but the input ran out, which is a cut rather than an
        // error, so no U+FFFD is written.
        if (k < len && i + k == in.size())
            break; // cut by the partial fetch
        // Refuses broken sequences, overlong forms (E0 80 80 gives 0, below 0x800), values past
        // U+10FFFF and surrogates (ED A0 80 gives D800).
        if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            append_utf8(out, kReplacement);
            // k is at least 1, so the loop moves on, and the byte that broke the sequence is read
            // again as a possible start: E2 82 41 becomes one U+FFFD and then "A".
            i += static_cast<std::size_t>(k);
            continue;
        }
        out.append(in.substr(i, static_cast<std::size_t>(len)));
        i += static_cast<std::size_t>(len);
    }
    return out;
}

bool is_utf8_name(std::string_view charset) {
    // Comparing without case, "-" and "_" lets "UTF-8", "utf_8" and "Utf8" match alike. ASCII is
    // listed because it is a subset of UTF-8 and needs no conversion.
    std::string c;
    for (char ch : charset)
        if (ch != '-' && ch != '_')
            c += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return c.empty() || c == "utf8" || c == "usascii" || c == "ascii" || c == "unicode11utf8";
}

std::string to_utf8(std::string_view bytes, std::string_view charset) {
    if (is_utf8_name(charset))
        return utf8_lossy(bytes);
    ensure_gmime();
    std::string name(charset);
    iconv_t cd = g_mime_iconv_open("UTF-8", name.c_str());
    // No converter for this name: read the bytes as UTF-8 and mark what does not fit.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return utf8_lossy(bytes);
    std::string out;
    std::array<char, 1024> buf{};
    // iconv takes a non-const pointer although it only reads the input; it advances in and inleft
    // as it goes.
    auto* in = const_cast<char*>(bytes.data());
    std::size_t inleft = bytes.size();
    while (inleft > 0) {
        char* o = buf.data();
        std::size_t oleft = buf.size();
        std::size_t rc = iconv(cd, &in, &inleft, &o, &oleft);
        // Append before looking at the result: iconv may have converted part of the input before
        // it stopped with an error.
        out.append(buf.data(), buf.size() - oleft);
        if (rc != static_cast<std::size_t>(-1))
            continue;
        // The output buffer is full; the next round starts with an empty one and goes on from
        // where in now points.
        if (errno == E2BIG)
            continue;
        // Skip one offending byte and reset the converter's shift state, so that one bad byte
        // costs one U+FFFD and not the rest of the text.
        if (errno == EILSEQ) {
            append_utf8(out, kReplacement);
            ++in;
            --inleft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        break; // EINVAL: a character cut at the end
    }
    g_mime_iconv_close(cd);
    return utf8_lossy(out); // iconv may still pass on what it does not know
}

// Position of `needle` (lower case) in `hay` from `from` on, ignoring ASCII case.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
    // Only the haystack side is lowered, and `from` must not exceed the size of `hay`.
    // html_preview_text passes the position after a ">", which is at most the size.
    auto it = std::search(
        hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), needle.begin(), needle.end(),
        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it == hay.end() ? std::string_view::npos : static_cast<std::size_t>(it - hay.begin());
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Expects a lower-case name. The line break html_preview_text writes for these tags keeps
// "<p>a</p><p>b</p>" from reading as "ab".
bool is_block_tag(const std::string& name) {
    static const char* const blocks[] = {
        "br", "p",  "div", "li", "tr",  "table", "ul", "ol",      "h1",      "h2",     "h3",
        "h4", "h5", "h6",  "hr", "pre", "dt",    "dd", "section", "article", "header", "footer"};
    for (const char* b : blocks)
        if (name == b)
            return true;
    return false;
}

// Entity body (between "&" and ";") to UTF-8; nullopt-like empty pair when unknown.
std::pair<bool, std::string> decode_entity(std::string_view body) {
    if (body.size() > 1 && body[0] == '#') {
        std::uint32_t cp = 0;
        bool hex = body[1] == 'x' || body[1] == 'X';
        std::string_view digits = body.substr(hex ? 2 : 1);
        // Seven digits are enough for U+10FFFF in decimal (1114111) or hex, and the largest value
        // they can form, 0xFFFFFFF, cannot overflow 32 bits.
        if (digits.empty() || digits.size() > 7)
            return {false, {}};
        for (char c : digits) {
            int v = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            if (v < 0)
                return {false, {}};
            cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        }
        // A well-formed reference to an impossible character still counts as decoded, so U+FFFD is
        // shown rather than the raw "&#0;".
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = kReplacement;
        std::string out;
        append_utf8(out, cp);
        return {true, out};
    }
    // Names match with their case, so "&AMP;" stays as written. nbsp later collapses to a plain
    // blank in collapsed_text, while zwnj, zwj and shy are dropped there as invisible.
    static const std::pair<const char*, const char*> named[] = {
        {"amp", "&"},         {"lt", "<"},         {"gt", ">"},          {"quot", "\""},
        {"apos", "'"},        {"nbsp", "\u00A0"},  {"ndash", "\u2013"},  {"mdash", "\u2014"},
        {"hellip", "\u2026"}, {"lsquo", "\u2018"}, {"rsquo", "\u2019"},  {"ldquo", "\u201C"},
        {"rdquo", "\u201D"},  {"bull", "\u2022"},  {"middot", "\u00B7"}, {"copy", "\u00A9"},
        {"reg", "\u00AE"},    {"trade", "\u2122"}, {"euro", "\u20AC"},   {"zwnj", "\u200C"},
        {"zwj", "\u200D"},    {"shy", "\u00AD"}};
    for (auto& [n, v] : named)
        if (body == n)
            return {true, v};
    return {false, {}};
}

// Invisible characters that mailers pad preview text with.
bool is_invisible(std::uint32_t cp) {
    return cp == 0x00AD || cp == 0x034F || (cp >= 0x200B && cp <= 0x200D) || cp == 0x2060 ||
           cp == 0xFEFF;
}

bool is_blank(std::uint32_t cp) {
    return cp <= 0x20 || cp == 0x7F || cp == 0x00A0 || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x3000 || (cp >= 0x2000 && cp <= 0x200A);
}

// Code point at `i` of valid UTF-8, and its length.
std::pair<std::uint32_t, std::size_t> next_cp(std::string_view s, std::size_t i) {
    // Relies on valid UTF-8: the length comes from the lead byte alone and the continuation bytes
    // are not checked. `i` must be below the size.
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The length returned reaches exactly to the end, so a caller that adds it stops there.
    if (i + len > s.size())
        return {kReplacement, s.size() - i};
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, len};
}

} // namespace

std::string html_preview_text(std::string_view html) {
    std::string out;
    int quoted = 0; // depth of <blockquote>
    std::size_t i = 0;
    // Text passes through this gate, so anything inside a blockquote is parsed as usual but left
    // out.
    auto emit = [&](std::string_view s) {
        if (quoted == 0)
            out.append(s);
    };
    while (i < html.size()) {
        char c = html[i];
        if (c == '<') {
            // Tested before the general tag case, which also accepts "<!" and would end the
            // comment at the first ">" inside it.
            if (html.substr(i, 4) == "<!--") {
                auto end = html.find("-->", i + 4);
                if (end == std::string_view::npos)
                    break;
                i = end + 3;
                continue;
            }
            char n = i + 1 < html.size() ? html[i + 1] : '\0';
            bool tag =
                std::isalpha(static_cast<unsigned char>(n)) || n == '/' || n == '!' || n == '?';
            if (i + 1 == html.size())
                break; // cut right after "<"
            // A "<" not followed by a letter, "/", "!" or "?" is text, as in "a < b".
            if (!tag) {
                emit("<");
                ++i;
                continue;
            }
            auto end = html.find('>', i);
            if (end == std::string_view::npos)
                break; // tag cut at the end
            std::string_view inner = html.substr(i + 1, end - i - 1);
            bool closing = !inner.empty() && inner[0] == '/';
            if (closing)
                inner.remove_prefix(1);
            std::size_t k = 0;
            // The name stops at the first other character, so "<br/>" and "<p class=x>" give "br"
            // and "p". A doctype gives an empty name and leaves no text.
            while (k < inner.size() &&
                   (std::isalnum(static_cast<unsigned char>(inner[k])) || inner[k] == '-'))
                ++k;
            std::string name = lower_ascii(inner.substr(0, k));
            i = end + 1;
            if (!closing &&
                (name == "script" || name == "style" || name == "title" || name == "head")) {
                // The contents may hold "<" or ">" of their own, so they are not parsed; the
                // search goes straight to the closing tag.
                auto close = find_ci(html, "</" + name, i);
                if (close == std::string_view::npos) {
                    if (name == "head")
                        continue; // an unclosed head: read on
                    // The input ends inside the script, style or title, so nothing readable is
                    // left.
                    break;
                }
                auto close_end = html.find('>', close);
                if (close_end == std::string_view::npos)
                    break;
                i = close_end + 1;
                continue;
            }
            if (name == "blockquote") {
                // Clamped at zero: a stray closing tag would otherwise make the depth negative and
                // silence the text after it.
                quoted = closing ? std::max(0, quoted - 1) : quoted + 1;
                // Written past emit on purpose of depth: the text before and after a quotation
                // stays on separate lines even though the quotation itself is left out.
                out += '\n';
                continue;
            }
            if (is_block_tag(name))
                emit("\n");
            else if (name == "td" || name == "th")
                emit(" ");
            continue;
        }
        if (c == '&') {
            std::size_t semi = std::string_view::npos;
            std::size_t k = i + 1;
            // The ";" must come within ten bytes of the "&", which bounds the look-ahead and
            // leaves room for a body of nine characters; "#x10FFFF" needs eight.
            for (; k < html.size() && k - i <= 10; ++k) {
                char e = html[k];
                if (e == ';') {
                    semi = k;
                    break;
                }
                if (!std::isalnum(static_cast<unsigned char>(e)) && e != '#')
                    break;
            }
            if (semi == std::string_view::npos && k == html.size())
                break; // entity cut at the end
            if (semi != std::string_view::npos) {
                auto [ok, text] = decode_entity(html.substr(i + 1, semi - i - 1));
                if (ok) {
                    emit(text);
                    i = semi + 1;
                    continue;
                }
            }
            // Not a known entity: the "&" is kept and the rest is read as text, so "&foo;" comes
            // out as written.
            emit("&");
            ++i;
            continue;
        }
        // Copying byte by byte keeps multi-byte characters whole, as none of their bytes can equal
        // "<" or "&".
        emit(html.substr(i, 1));
        ++i;
    }
    return out;
}

namespace {

// The text as one line of single blanks, quoted reply lines left out, at most `max_chars`
// characters.
std::string collapsed_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    bool pending_space = false;
    std::size_t line = 0;
    while (line < text.size() && chars < max_chars) {
        // CRLF yields an extra empty line, which does no harm because blanks are merged below.
        // Neither byte occurs inside a multi-byte character, so each line is still valid UTF-8.
        auto end = text.find_first_of("\r\n", line);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view l = text.substr(line, end - line);
        line = end + 1;
        auto first = l.find_first_not_of(" \t");
        if (first != std::string_view::npos && l[first] == '>')
            continue; // a quoted reply line
        // A line break counts as a blank, except before the first visible character.
        pending_space = pending_space || !out.empty();
        for (std::size_t i = 0; i < l.size() && chars < max_chars;) {
            auto [cp, len] = next_cp(l, i);
            if (is_blank(cp)) {
                pending_space = !out.empty();
            } else if (!is_invisible(cp)) {
                // The blank is written only once a visible character follows, so blanks neither
                // lead nor double. It counts towards the limit like any other character.
                if (pending_space) {
                    out += ' ';
                    ++chars;
                    pending_space = false;
                    if (chars == max_chars)
                        break;
                }
                out.append(l.substr(i, len));
                ++chars;
            }
            i += len;
        }
    }
    // Needed when the limit was reached on the blank itself, before the character it was written
    // for.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Byte offset of the n-th character of UTF-8 text (its size when it has fewer).
std::size_t byte_of_char(std::string_view s, std::size_t n) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Continuation bytes are not counted: in "éa" character 1 begins at byte 2.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
            continue;
        if (n-- == 0)
            return i;
    }
    return s.size();
}

} // namespace

// A preview that goes on past the limit ends at a word's end with an ellipsis, never in
// the middle of a word: a listener hears a whole last word and that more follows.
std::string snippet_from_text(std::string_view text, std::size_t max_chars) {
    // Also keeps max_chars - 1 below from wrapping round.
    if (max_chars == 0)
        return {};
    // Two more than the limit: a blank on the limit is only kept before a further character.
    std::string out = collapsed_text(text, max_chars + 2);
    // The text fits. With a limit of 7, "one two three" is collapsed to "one two t", so it is seen
    // to go on; one character fewer would lose the "t" and look like a text that fits.
    if (byte_of_char(out, max_chars) == out.size())
        return out;
    std::size_t keep = byte_of_char(out, max_chars - 1); // room for the ellipsis
    // More than max_chars characters are present, so out[keep] exists. With a limit of 8, "one two
    // three" has its blank at byte 7 and gives "one two…".
    bool at_word_end = out[keep] == ' ';
    out.resize(keep);
    // The cut fell inside a word, so go back to the blank before it: with a limit of 7, "one tw"
    // shrinks to "one" and gives "one…". Without any blank the cut word stays, since otherwise
    // only the ellipsis would remain.
    if (!at_word_end) {
        auto blank = out.rfind(' ');
        if (blank != std::string::npos && blank > 0)
            out.resize(blank);
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out + "\u2026";
}

std::string snippet_from_part(std::string_view bytes, const SnippetPart& part,
                              std::size_t max_chars) {
    std::string decoded;
    switch (part.encoding) {
    case TransferEncoding::Base64:
        decoded = decode_base64(bytes);
        break;
    case TransferEncoding::QuotedPrintable:
        decoded = decode_quoted_printable(bytes);
        break;
    case TransferEncoding::Identity:
        decoded.assign(bytes);
        break;
    }
    // Must come before the HTML step, which looks for "<" and "&" as single bytes; in a charset
    // such as UTF-16 they take two.
    std::string text = to_utf8(decoded, part.charset);
    if (part.html)
        text = html_preview_text(text);
    return snippet_from_text(text, max_chars);
}

} // namespace sidecar::mail
