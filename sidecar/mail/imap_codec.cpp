#include "sidecar/mail/imap_codec.hpp"
#include "sidecar/mail/utf8.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace sidecar::mail {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kMaxIdLength = 1024;

int digit_of(char c) {
    auto pos = kAlphabet.find(c);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 0xffffffffULL)
        return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

bool safe_folder_text(std::string_view id) {
    if (id.empty() || id.size() > 512)
        return false;
    for (char c : id)
        if (digit_of(c) < 0)
            return false;
    return true;
}

} // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int s = 18; s >= 0; s -= 6)
            out += kAlphabet[(v >> s) & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        unsigned v = at(i) << 16 | at(i + 1) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    if (text.size() % 4 == 1 || text.size() > 4 * kMaxIdLength)
        return std::nullopt;
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int d = digit_of(c);
        if (d < 0)
            return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // Leftover bits must be zero, so every value has one spelling only.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

std::string account_tag(std::string_view provider, std::string_view address) {
    auto lower_trimmed = [](std::string_view s) {
        auto a = s.find_first_not_of(" \t\r\n");
        auto b = s.find_last_not_of(" \t\r\n");
        std::string out(a == std::string_view::npos ? std::string_view() : s.substr(a, b - a + 1));
        std::ranges::transform(out, out.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return out;
    };
    const std::string key = lower_trimmed(provider) + ":" + lower_trimmed(address);
    std::array<unsigned char, 32> digest{};
    gnutls_hash_fast(GNUTLS_DIG_SHA256, key.data(), key.size(), digest.data());
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 6));
}

// "tag/folder/uidvalidity/uid", or without "tag/" for an id made before ids carried one.
// Folder ids hold no "/", so the number of slashes tells the two forms apart.
std::string encode_message_id(const MessageRef& ref) {
    return base64url_encode((ref.account.empty() ? "" : ref.account + "/") + ref.folder_id + "/" +
                            std::to_string(ref.uidvalidity) + "/" + std::to_string(ref.uid));
}

std::optional<MessageRef> decode_message_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdLength)
        return std::nullopt;
    auto raw = base64url_decode(id);
    if (!raw)
        return std::nullopt;
    MessageRef ref;
    std::string_view rest(*raw);
    if (std::ranges::count(rest, '/') == 3) {
        auto tag = rest.substr(0, rest.find('/'));
        if (tag.size() != kAccountTagLength ||
            !std::ranges::all_of(tag, [](char c) { return digit_of(c) >= 0; }))
            return std::nullopt;
        ref.account = std::string(tag);
        rest.remove_prefix(tag.size() + 1);
    }
    auto b = rest.rfind('/');
    if (b == std::string_view::npos || b == 0)
        return std::nullopt;
    auto a = rest.rfind('/', b - 1);
    if (a == std::string_view::npos)
        return std::nullopt;
    ref.folder_id = std::string(rest.substr(0, a));
    auto v = parse_u32(rest.substr(a + 1, b - a - 1));
    auto u = parse_u32(rest.substr(b + 1));
    if (!v || !u || !is_valid_folder_id(ref.folder_id))
        return std::nullopt;
    ref.uidvalidity = *v;
    ref.uid = *u;
    return ref;
}

std::string encode_page_token(const PageToken& token) {
    return base64url_encode(std::to_string(token.uidvalidity) + ":" +
                            std::to_string(token.before_uid));
}

std::optional<PageToken> decode_page_token(std::string_view token) {
    if (token.empty() || token.size() > 64)
        return std::nullopt;
    auto raw = base64url_decode(token);
    if (!raw)
        return std::nullopt;
    auto c = raw->find(':');
    if (c == std::string::npos)
        return std::nullopt;
    auto v = parse_u32(std::string_view(*raw).substr(0, c));
    auto u = parse_u32(std::string_view(*raw).substr(c + 1));
    if (!v || !u)
        return std::nullopt;
    return PageToken{*v, *u};
}

std::string encode_folder_id(std::string_view mailbox_name) {
    return "f-" + base64url_encode(mailbox_name);
}

std::optional<std::string> decode_folder_id(std::string_view id) {
    if (!id.starts_with("f-") || !safe_folder_text(id))
        return std::nullopt;
    auto name = base64url_decode(id.substr(2));
    if (!name || name->empty())
        return std::nullopt;
    for (unsigned char c : *name)
        if (c < 0x20 || c == 0x7f)
            return std::nullopt; // no CR/LF/NUL reach the server
    return name;
}

bool is_valid_folder_id(std::string_view id) {
    static constexpr std::array<std::string_view, 6> known{"inbox", "sent",    "drafts",
                                                           "spam",  "archive", "trash"};
    for (auto k : known)
        if (id == k)
            return true;
    return decode_folder_id(id).has_value();
}

std::string mailbox_display_name(std::string_view in) {
    static constexpr std::string_view b64 =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    std::string out;
    auto put = [&out](char32_t cp) { append_utf8(out, static_cast<std::uint32_t>(cp)); };
    for (std::size_t i = 0; i < in.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c >= 0x80)
            return std::string(in);
        if (c != '&') {
            out += static_cast<char>(c);
            continue;
        }
        auto end = in.find('-', i + 1);
        if (end == std::string_view::npos)
            return std::string(in);
        if (end == i + 1) { // "&-" is a plain ampersand
            out += '&';
            i = end;
            continue;
        }
        std::uint32_t acc = 0;
        int bits = 0;
        char16_t high = 0;
        for (std::size_t k = i + 1; k < end; ++k) {
            auto d = b64.find(in[k]);
            if (d == std::string_view::npos)
                return std::string(in);
            acc = (acc << 6) | static_cast<std::uint32_t>(d);
            bits += 6;
            if (bits >= 16) {
                bits -= 16;
                auto unit = static_cast<char16_t>((acc >> bits) & 0xFFFF);
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (high)
                        return std::string(in);
                    high = unit;
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    if (!high)
                        return std::string(in);
                    put(0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00));
                    high = 0;
                } else {
                    if (high)
                        return std::string(in);
                    put(unit);
                }
            }
        }
        if (high || (bits > 0 && (acc & ((1u << bits) - 1)) != 0))
            return std::string(in);
        i = end;
    }
    return out;
}

std::optional<std::string> imap_string(std::string_view text, bool literal_plus) {
    bool quotable = text.size() <= 1000;
    for (unsigned char c : text) {
        if (c == 0)
            return std::nullopt;
        if (c < 0x20 || c > 0x7e)
            quotable = false;
    }
    if (quotable) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + "\"";
    }
    if (!literal_plus)
        return std::nullopt;
    return "{" + std::to_string(text.size()) + "+}\r\n" + std::string(text);
}

namespace {

// A cursor over one response of a server's raw text; literals are read where the grammar
// allows a string.
struct Reader {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const { return pos >= text.size(); }
    char peek() const { return at_end() ? '\0' : text[pos]; }
    bool eat(char c) {
        if (peek() != c)
            return false;
        ++pos;
        return true;
    }
    bool spaces() {
        std::size_t from = pos;
        while (peek() == ' ')
            ++pos;
        return pos > from;
    }
    bool at_line_end() const { return peek() == '\r' || peek() == '\n' || at_end(); }
    std::string_view atom() {
        std::size_t from = pos;
        while (!at_end()) {
            char c = text[pos];
            if (c == ' ' || c == '(' || c == ')' || c == '{' || c == '"' || c == '\r' ||
                c == '\n' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                break;
            ++pos;
        }
        return text.substr(from, pos - from);
    }
    std::optional<std::uint64_t> number() {
        std::size_t from = pos;
        std::uint64_t v = 0;
        while (peek() >= '0' && peek() <= '9') { // beyond 64 bits it stays at the top
            auto d = static_cast<unsigned>(text[pos++] - '0');
            v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
        }
        if (pos == from)
            return std::nullopt;
        return v;
    }
    // "{" N ["+"] "}" CRLF, then N bytes; pos is just past "{".
    std::optional<std::string> literal_body() {
        auto n = number();
        if (!n)
            return std::nullopt;
        eat('+');
        if (!eat('}'))
            return std::nullopt;
        eat('\r');
        if (!eat('\n') || *n > text.size() - pos)
            return std::nullopt;
        std::string out(text.substr(pos, static_cast<std::size_t>(*n)));
        pos += static_cast<std::size_t>(*n);
        return out;
    }
    std::optional<std::string> quoted_body() {
        std::string out;
        while (!at_end()) {
            char c = text[pos++];
            if (c == '"')
                return out;
            if (c == '\r' || c == '\n')
                return std::nullopt;
            if (c == '\\') {
                if (at_end())
                    return std::nullopt;
                c = text[pos++];
            }
            out += c;
        }
        return std::nullopt;
    }
    std::optional<std::string> astring() {
        if (eat('"'))
            return quoted_body();
        if (eat('{'))
            return literal_body();
        auto a = atom();
        if (a.empty())
            return std::nullopt;
        return std::string(a);
    }
};

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Where the response starting at `from` ends: past the line end that follows its last
// literal.
std::size_t response_end(std::string_view text, std::size_t from) {
    std::size_t pos = from;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            return text.size();
        std::size_t end = nl > pos && text[nl - 1] == '\r' ? nl - 1 : nl;
        // A line ending in {N} or {N+} goes on after N bytes.
        std::size_t close = end;
        if (close == pos || text[close - 1] != '}')
            return nl + 1;
        std::size_t open = text.rfind('{', close - 1);
        if (open == std::string_view::npos || open < pos)
            return nl + 1;
        Reader r{text.substr(0, close), open + 1};
        auto n = r.number();
        r.eat('+');
        if (!n || r.pos != close - 1 || *n > text.size() - (nl + 1))
            return nl + 1;
        pos = nl + 1 + static_cast<std::size_t>(*n);
    }
    return text.size();
}

std::optional<std::pair<std::string, MailboxCounts>> status_answer(std::string_view one) {
    Reader r{one};
    if (!r.eat('*') || !r.spaces() || !iequals(r.atom(), "STATUS") || !r.spaces())
        return std::nullopt;
    auto name = r.astring();
    if (!name)
        return std::nullopt;
    r.spaces();
    if (!r.eat('('))
        return std::nullopt;
    MailboxCounts counts;
    r.spaces();
    while (!r.eat(')')) {
        auto att = r.atom();
        if (att.empty() || !r.spaces())
            return std::nullopt;
        auto value = r.number();
        if (!value)
            return std::nullopt;
        auto fits = [&]() -> std::optional<std::uint32_t> {
            if (*value > 0xffffffffULL)
                return std::nullopt;
            return static_cast<std::uint32_t>(*value);
        };
        if (iequals(att, "MESSAGES"))
            counts.messages = fits();
        else if (iequals(att, "UNSEEN"))
            counts.unseen = fits();
        r.spaces();
    }
    r.spaces();
    if (!r.at_line_end())
        return std::nullopt;
    if (iequals(*name, "INBOX"))
        *name = "INBOX";
    return std::pair{std::move(*name), counts};
}

} // namespace

std::map<std::string, MailboxCounts> parse_status_answers(std::string_view response) {
    std::map<std::string, MailboxCounts> out;
    for (std::size_t pos = 0; pos < response.size();) {
        std::size_t end = response_end(response, pos);
        if (auto a = status_answer(response.substr(pos, end - pos)))
            out[a->first] = a->second;
        pos = end;
    }
    return out;
}

} // namespace sidecar::mail
