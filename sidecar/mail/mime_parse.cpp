#include "sidecar/mail/mime_parse.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <memory>
#include <mutex>

namespace sidecar::mail {

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

namespace {

struct GObjectDeleter {
    void operator()(void* p) const {
        if (p)
            g_object_unref(p);
    }
};
template <class T> using GPtr = std::unique_ptr<T, GObjectDeleter>;

struct GFreeDeleter {
    void operator()(char* p) const { g_free(p); }
};
using GStr = std::unique_ptr<char, GFreeDeleter>;

std::string str_or_empty(const char* s) {
    return s ? std::string(s) : std::string();
}

bool is_wsp(char c) {
    return c == ' ' || c == '\t';
}

// "Name:" (blanks allowed before the colon, as old mailers wrote it).
bool is_header_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && static_cast<unsigned char>(line[i]) > 32 &&
           static_cast<unsigned char>(line[i]) < 127 && line[i] != ':')
        ++i;
    if (i == 0)
        return false;
    while (i < line.size() && is_wsp(line[i]))
        ++i;
    return i < line.size() && line[i] == ':';
}

// Where the last header line before the blank line that ends the block starts; npos when
// there is no blank line. A line that is no header but has header lines after it there is a
// header wrapped without its indent, not the start of the body.
std::size_t last_header_before_blank(std::string_view raw) {
    std::size_t last = 0, pos = 0;
    while (pos < raw.size()) {
        std::size_t end = raw.find('\n', pos);
        std::string_view line =
            raw.substr(pos, end == std::string_view::npos ? raw.size() - pos : end - pos);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            return last;
        if (is_header_line(line))
            last = pos;
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
    }
    return std::string_view::npos;
}

// A header block the parser would refuse or cut short, made readable: continuation lines
// that belong to no header are left out, a header wrapped without its indent gets one, and
// where a line that is no header ends the block without a blank line, the body starts
// there. nullopt: the block is fine as it is.
std::optional<std::string> repaired_header_block(std::string_view raw) {
    std::string out;
    bool changed = false, seen_header = false;
    std::size_t pos = 0;
    const std::size_t last_header = last_header_before_blank(raw);
    const char* eol = raw.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    while (pos < raw.size()) {
        std::size_t end = raw.find('\n', pos);
        std::size_t next = end == std::string_view::npos ? raw.size() : end + 1;
        std::string_view line = raw.substr(pos, next - pos);
        std::string_view bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r'))
            bare.remove_suffix(1);
        if (bare.empty()) // the blank line: the rest is the body as sent
            break;
        if (is_wsp(bare.front()) && !seen_header) {
            changed = true; // folded onto nothing
            pos = next;
            continue;
        }
        const bool mbox_line = pos == 0 && bare.starts_with("From ");
        if (!is_wsp(bare.front()) && !mbox_line && !is_header_line(bare)) {
            changed = true;
            if (seen_header && last_header != std::string_view::npos && last_header > pos) {
                out.append(" ").append(line);
                pos = next;
                continue;
            }
            out.append(eol);
            break;
        }
        seen_header |= !mbox_line;
        out.append(line);
        pos = next;
    }
    if (!changed)
        return std::nullopt;
    out.append(raw.substr(pos));
    return out;
}

// The text after the header block (the whole text when there is no blank line).
std::string_view raw_body(std::string_view raw) {
    std::size_t a = raw.find("\r\n\r\n"), b = raw.find("\n\n");
    if (a == std::string_view::npos && b == std::string_view::npos)
        return {};
    if (a != std::string_view::npos && (b == std::string_view::npos || a + 1 < b))
        return raw.substr(a + 4);
    return raw.substr(b + 2);
}

GPtr<GMimeMessage> parse(std::string_view raw) {
    ensure_gmime();
    auto repaired = repaired_header_block(raw);
    if (repaired)
        raw = *repaired;
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

std::string raw_header(GMimeObject* obj, const char* name);

// The parsed list, or the header as sent when it holds no address the parser takes (an
// 8-bit local part, say).
// The parser's own decoding of names joins the words before it decodes them, which cuts a
// name whose first word ends in padding: the names are decoded first.
std::string addresses(GMimeMessage* m, const char* header) {
    const std::string raw = raw_header(GMIME_OBJECT(m), header);
    GPtr<InternetAddressList> list(
        internet_address_list_parse(nullptr, decode_address_header(raw).c_str()));
    if (!list || internet_address_list_length(list.get()) == 0)
        return decode_header_text(raw);
    GStr s(internet_address_list_to_string(list.get(), nullptr, FALSE));
    return str_or_empty(s.get());
}

std::string iso(GDateTime* dt) {
    if (!dt)
        return {};
    GDateTime* utc = g_date_time_to_utc(dt);
    GStr s(g_date_time_format(utc, "%Y-%m-%dT%H:%M:%SZ"));
    g_date_time_unref(utc);
    return str_or_empty(s.get());
}

std::string decoded_content(GMimeObject* obj) {
    if (GMIME_IS_MESSAGE_PART(obj)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
        if (!inner)
            return {};
        GStr s(g_mime_object_to_string(GMIME_OBJECT(inner), nullptr));
        return str_or_empty(s.get());
    }
    if (!GMIME_IS_PART(obj))
        return {};
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj));
    if (!content)
        return {};
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, mem.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// The charset parameter of a Content-Type as sent, for types the parser did not take.
std::string charset_param(std::string_view ct) {
    std::string lower(ct);
    for (auto& c : lower)
        c = static_cast<char>(g_ascii_tolower(c));
    auto at = lower.find("charset=");
    if (at == std::string::npos)
        return {};
    std::string v(ct.substr(at + 8));
    if (!v.empty() && v.front() == '"')
        v = v.substr(1,
                     v.find('"', 1) == std::string::npos ? std::string::npos : v.find('"', 1) - 1);
    auto stop = v.find_first_of("; \t");
    return stop == std::string::npos ? v : v.substr(0, stop);
}

std::string text_of(GMimeObject* obj, std::string_view charset = {}) {
    if (GMIME_IS_TEXT_PART(obj)) {
        GStr s(g_mime_text_part_get_text(GMIME_TEXT_PART(obj)));
        if (s)
            return to_valid_utf8(s.get());
    }
    return to_valid_utf8(decoded_content(obj), charset);
}

std::string ics_property(const std::string& ics, std::string_view name) {
    std::size_t pos = 0;
    while (pos < ics.size()) {
        auto end = ics.find('\n', pos);
        if (end == std::string::npos)
            end = ics.size();
        std::string_view line(ics.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.starts_with(name) && line.size() > name.size() &&
            (line[name.size()] == ':' || line[name.size()] == ';')) {
            auto colon = line.find(':');
            if (colon != std::string_view::npos)
                return std::string(line.substr(colon + 1));
        }
        pos = end + 1;
    }
    return {};
}

std::string raw_header(GMimeObject* obj, const char* name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(obj);
    GMimeHeader* h = list ? g_mime_header_list_get_header(list, name) : nullptr;
    std::string v = h ? str_or_empty(g_mime_header_get_raw_value(h)) : std::string();
    std::string out;
    for (char c : v)
        if (c != '\r' && c != '\n')
            out += c;
    auto b = out.find_first_not_of(" \t");
    auto e = out.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

// The values of a header's parameters as written, in order ("name", "value" unquoted).
std::vector<std::pair<std::string, std::string>> params_of(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && is_wsp(value[i]))
            ++i;
        const std::size_t eq = value.find_first_of("=;", i);
        if (eq == std::string_view::npos || value[eq] == ';') {
            i = eq;
            continue;
        }
        std::string name(value.substr(i, eq - i)), v;
        while (!name.empty() && is_wsp(name.back()))
            name.pop_back();
        i = eq + 1;
        while (i < value.size() && is_wsp(value[i]))
            ++i;
        if (i < value.size() && value[i] == '"') {
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size())
                    ++i;
                v += value[i];
            }
            i = value.find(';', i);
        } else {
            const std::size_t end = value.find(';', i);
            v = std::string(value.substr(i, end == std::string_view::npos ? end : end - i));
            while (!v.empty() && is_wsp(v.back()))
                v.pop_back();
            i = end;
        }
        out.emplace_back(std::move(name), std::move(v));
    }
    return out;
}

// The file name as written in `filename=` (else `name=`), where the parser's own reading of
// encoded-words in it would cut it; nullopt when there is none or it is in the RFC 2231
// form, which the parser reads well.
std::optional<std::string> plain_file_name(GMimeObject* part) {
    for (auto [header, param] : {std::pair{"Content-Disposition", "filename"},
                                 std::pair{"Content-Type", "name"}}) {
        for (const auto& [name, value] : params_of(raw_header(part, header))) {
            if (g_ascii_strcasecmp(name.c_str(), param) == 0)
                return value;
            if (g_ascii_strncasecmp(name.c_str(), param, std::strlen(param)) == 0 &&
                name.size() > std::strlen(param) && name[std::strlen(param)] == '*')
                return std::nullopt;
        }
    }
    return std::nullopt;
}

struct Walk {
    ParsedMessage* out = nullptr;
    int target = -1;
    std::optional<std::string> found;
    int next_index = 0;
};

void visit(GMimeObject* /*parent*/, GMimeObject* part, gpointer user) {
    auto* w = static_cast<Walk*>(user);
    if (GMIME_IS_MULTIPART(part))
        return;
    int index = w->next_index++;
    if (!w->out) {
        if (index == w->target)
            w->found = decoded_content(part);
        return;
    }
    ParsedMessage& m = *w->out;
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    GStr mime(ct ? g_mime_content_type_get_mime_type(ct) : nullptr);
    std::string mime_type = mime ? mime.get() : "application/octet-stream";
    for (auto& c : mime_type)
        c = static_cast<char>(g_ascii_tolower(c));
    // A type without a subtype ("text") or otherwise not a type at all reads as text/plain,
    // as a missing one does.
    const std::string raw_type = raw_header(part, "Content-Type");
    std::string charset;
    if (!raw_type.empty() &&
        raw_type.substr(0, raw_type.find(';')).find('/') == std::string::npos) {
        mime_type = "text/plain";
        charset = charset_param(raw_type);
    }
    GMimeContentDisposition* disp = g_mime_object_get_content_disposition(part);
    bool is_attachment = disp && g_mime_content_disposition_is_attachment(disp);
    const char* disp_name = disp ? g_mime_content_disposition_get_disposition(disp) : nullptr;
    bool shown_inline = disp_name && g_ascii_strcasecmp(disp_name, "inline") == 0;
    std::string filename;
    if (GMIME_IS_PART(part))
        filename = str_or_empty(g_mime_part_get_filename(GMIME_PART(part)));
    if (auto sent = plain_file_name(part); sent && sent->find("=?") != std::string::npos)
        filename = decode_header_text(*sent);

    if (mime_type == "text/calendar") {
        ParsedInvite inv;
        inv.ics_text = text_of(part, charset);
        inv.method = str_or_empty(ct ? g_mime_content_type_get_parameter(ct, "method") : nullptr);
        if (inv.method.empty())
            inv.method = ics_property(inv.ics_text, "METHOD");
        inv.summary_hint = ics_property(inv.ics_text, "SUMMARY");
        m.invites.push_back(std::move(inv));
        if (!is_attachment)
            return;
    }
    // A text part shown inline is body text, even when it carries a file name; so is plain
    // text named without any disposition (some mailers name every part).
    if (!is_attachment && (filename.empty() || shown_inline || (!disp && mime_type == "text/plain"))) {
        if (mime_type == "text/plain" && m.body_text.empty()) {
            m.body_text = text_of(part, charset);
            return;
        }
        if (mime_type == "text/html" && m.body_html.empty()) {
            m.body_html = text_of(part, charset);
            return;
        }
    }
    ParsedAttachment a;
    a.index = index;
    a.filename = to_valid_utf8(filename);
    a.mime_type = mime_type;
    a.content_id = str_or_empty(g_mime_object_get_content_id(part));
    a.is_inline = !is_attachment && (disp != nullptr || !a.content_id.empty());
    std::string bytes = decoded_content(part);
    a.size = bytes.size();
    if (index == w->target)
        a.bytes = std::move(bytes);
    m.attachments.push_back(std::move(a));
}

} // namespace

std::expected<ParsedMessage, std::string> parse_message(std::string_view raw, int keep_bytes_of) {
    ParsedMessage out;
    auto msg = parse(raw);
    if (!msg) {
        out.body_text = to_valid_utf8(raw);
        return out;
    }
    GMimeMessage* m = msg.get();
    out.subject = decode_header_text(raw_header(GMIME_OBJECT(m), "Subject"));
    out.from = addresses(m, "From");
    out.to = addresses(m, "To");
    out.cc = addresses(m, "Cc");
    out.bcc = addresses(m, "Bcc");
    out.reply_to = addresses(m, "Reply-To");
    out.message_id = str_or_empty(g_mime_message_get_message_id(m));
    out.date = str_or_empty(g_mime_object_get_header(GMIME_OBJECT(m), "Date"));
    out.in_reply_to = raw_header(GMIME_OBJECT(m), "In-Reply-To");
    out.references = raw_header(GMIME_OBJECT(m), "References");
    out.answers = raw_header(GMIME_OBJECT(m), kAnswersHeader);
    out.timestamp = iso(g_mime_message_get_date(m));
    Walk w;
    w.out = &out;
    w.target = keep_bytes_of;
    g_mime_message_foreach(m, visit, &w);
    out.leaves = w.next_index;
    if (out.body_text.empty() && out.body_html.empty() && out.attachments.empty() &&
        out.invites.empty()) {
        auto repaired = repaired_header_block(raw);
        out.body_text = to_valid_utf8(raw_body(repaired ? std::string_view(*repaired) : raw));
        if (out.body_text.find_first_not_of(" \t\r\n") == std::string::npos)
            out.body_text.clear();
    }
    for (std::string* s : {&out.subject, &out.from, &out.to, &out.cc, &out.bcc, &out.reply_to,
                           &out.message_id, &out.date, &out.in_reply_to, &out.references,
                           &out.answers, &out.body_text, &out.body_html})
        *s = to_valid_utf8(*s);
    return out;
}

std::optional<std::string> part_bytes(std::string_view raw, int index) {
    if (index < 0)
        return std::nullopt;
    auto msg = parse(raw);
    if (!msg)
        return std::nullopt;
    Walk w;
    w.target = index;
    g_mime_message_foreach(msg.get(), visit, &w);
    return w.found;
}

namespace {

// Windows-1252 from 0x80 to 0x9F; 0 where it defines nothing.
constexpr std::array<std::uint16_t, 32> kCp1252 = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp, min;
    if (b < 0x80)
        return 1;
    if (b >= 0xC2 && b <= 0xDF)
        len = 2, cp = b & 0x1F, min = 0x80;
    else if (b >= 0xE0 && b <= 0xEF)
        len = 3, cp = b & 0x0F, min = 0x800;
    else if (b >= 0xF0 && b <= 0xF4)
        len = 4, cp = b & 0x07, min = 0x10000;
    else
        return 0;
    if (i + len > s.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto n = utf8_sequence(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// The whole text in `charset`, or nullopt when it is not that (or the charset is unknown).
std::optional<std::string> strict_convert(std::string_view bytes, const std::string& charset) {
    iconv_t cd = g_mime_iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string out;
    std::array<char, 1024> buf{};
    auto* in = const_cast<char*>(bytes.data());
    std::size_t inleft = bytes.size();
    bool ok = true;
    while (inleft > 0) {
        char* o = buf.data();
        std::size_t oleft = buf.size();
        std::size_t rc = iconv(cd, &in, &inleft, &o, &oleft);
        out.append(buf.data(), buf.size() - oleft);
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            ok = false;
            break;
        }
    }
    g_mime_iconv_close(cd);
    if (!ok || !is_valid_utf8(out))
        return std::nullopt;
    return out;
}

void append_code_point(std::string& out, std::uint32_t cp) {
    char buf[6];
    int n = g_unichar_to_utf8(static_cast<gunichar>(cp), buf);
    out.append(buf, static_cast<std::size_t>(n));
}

} // namespace

std::string to_valid_utf8(std::string_view bytes, std::string_view charset_hint) {
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    if (!charset_hint.empty()) {
        ensure_gmime();
        if (auto s = strict_convert(bytes, std::string(charset_hint)))
            return *s;
    }
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size();) {
        if (auto n = utf8_sequence(bytes, i); n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        auto b = static_cast<unsigned char>(bytes[i++]);
        std::uint32_t cp = b >= 0xA0 ? b : kCp1252[b - 0x80];
        append_code_point(out, cp == 0 ? 0xFFFD : cp);
    }
    return out;
}

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One encoded-word ("=?charset?B?text?=" or "?Q?") at the start of a header text.
struct EncodedWord {
    std::size_t length = 0; // of the word as written
    std::string charset;    // an RFC 2231 language ("utf-8*en") left out
    std::string bytes;      // the word's text decoded, still in `charset`
};

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(g_ascii_tolower(c));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// One word's text alone: its padding ends this word, not the words after it.
std::optional<std::string> decode_b(std::string_view text) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t pad = 0;
    for (char c : text) {
        if (c == '=') {
            ++pad;
            continue;
        }
        const std::size_t v = kAlphabet.find(c);
        if (v == std::string_view::npos || pad > 0)
            return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (pad > 2 || bits >= 6)
        return std::nullopt;
    return out;
}

std::optional<std::string> decode_q(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            out += ' ';
        } else if (text[i] == '=') {
            const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
            const int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
            if (lo < 0)
                return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<EncodedWord> encoded_word_at(std::string_view s) {
    if (!s.starts_with("=?"))
        return std::nullopt;
    const std::size_t q = s.find('?', 2);
    if (q == std::string_view::npos || q == 2 || q + 2 >= s.size() || s[q + 2] != '?')
        return std::nullopt;
    const char encoding = static_cast<char>(g_ascii_toupper(s[q + 1]));
    const std::size_t end = s.find("?=", q + 3);
    if ((encoding != 'B' && encoding != 'Q') || end == std::string_view::npos)
        return std::nullopt;
    const std::string_view charset = s.substr(2, q - 2), text = s.substr(q + 3, end - q - 3);
    if (std::ranges::any_of(charset, is_blank) || std::ranges::any_of(text, is_blank))
        return std::nullopt;
    auto bytes = encoding == 'B' ? decode_b(text) : decode_q(text);
    if (!bytes)
        return std::nullopt; // kept as the text it is
    return EncodedWord{end + 2, std::string(charset.substr(0, charset.find('*'))),
                       std::move(*bytes)};
}

// Words of one charset side by side are converted together: a character may be split
// between them. ISO-2022-JP is 7-bit, so the declared charset goes first.
std::string words_to_utf8(const std::vector<EncodedWord>& run) {
    std::string out;
    for (std::size_t i = 0; i < run.size();) {
        std::string bytes;
        std::size_t k = i;
        for (; k < run.size() &&
               g_ascii_strcasecmp(run[k].charset.c_str(), run[i].charset.c_str()) == 0;
             ++k)
            bytes += run[k].bytes;
        auto text = strict_convert(bytes, run[i].charset);
        out += text ? *text : to_valid_utf8(bytes);
        i = k;
    }
    for (auto& c : out)
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    return out;
}

// Encoded-words decoded: each run of them with only blanks between becomes its text (the
// blanks dropped), each decoded alone. The text between runs is read as `charset_hint`.
// `as_phrase`: a run outside a quoted string becomes one, and inside one it is escaped, so a
// comma or "<" in a decoded name stays part of the name.
std::string decode_words(std::string_view text, std::string_view charset_hint, bool as_phrase) {
    ensure_gmime();
    std::string out, plain;
    bool quoted = false;
    auto flush = [&] {
        out += to_valid_utf8(plain, charset_hint);
        plain.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        auto word = encoded_word_at(text.substr(i));
        if (!word) {
            const char c = text[i];
            if (as_phrase && quoted && c == '\\' && i + 1 < text.size()) {
                plain.append(text.substr(i, 2));
                i += 2;
                continue;
            }
            if (as_phrase && c == '"')
                quoted = !quoted;
            if (c != '\r' && c != '\n')
                plain += c;
            ++i;
            continue;
        }
        std::vector<EncodedWord> run;
        std::size_t next = i + word->length;
        run.push_back(std::move(*word));
        for (;;) {
            std::size_t k = next;
            while (k < text.size() && is_blank(text[k]))
                ++k;
            auto more = k < text.size() ? encoded_word_at(text.substr(k)) : std::nullopt;
            if (!more)
                break;
            next = k + more->length;
            run.push_back(std::move(*more));
        }
        flush();
        std::string decoded = words_to_utf8(run);
        if (as_phrase) {
            std::string escaped;
            for (char c : decoded) {
                if (c == '"' || c == '\\')
                    escaped += '\\';
                escaped += c;
            }
            decoded = quoted ? escaped : "\"" + escaped + "\"";
        }
        out += decoded;
        i = next;
    }
    flush();
    return out;
}

} // namespace

std::string decode_header_text(std::string_view text, std::string_view charset_hint) {
    return decode_words(text, charset_hint, false);
}

std::string decode_address_header(std::string_view text) {
    return decode_words(text, {}, true);
}

std::string date_to_iso(std::string_view date_header) {
    ensure_gmime();
    std::string s(date_header);
    GDateTime* dt = g_mime_utils_header_decode_date(s.c_str());
    if (!dt)
        return {};
    std::string r = iso(dt);
    g_date_time_unref(dt);
    return r;
}

} // namespace sidecar::mail
