/*
 * Checks a text against the JSON grammar in one forward pass and turns the first fault into a
 * message with its line and column. It is a recursive descent parser around a single byte
 * position: the method for a grammar element moves the position past what it accepts, and a fault
 * ends the pass and travels up through the callers. No value is built or kept. Line and column are
 * worked out after a failure by rescanning the text up to the fault, so accepted text costs no
 * line counting.
 */
#include "json_check.hpp"

#include <charconv>
#include <cstdint>

namespace corvella {

namespace {

// Counts open arrays and objects together: the 128th nested bracket is refused. The limit also
// bounds the recursion, and so the stack a deeply nested text can use.
constexpr int max_depth = 127;

struct Fault {
    // Points to a string literal, so it stays valid after the Checker is gone.
    const char* what;
    std::size_t end; // bytes consumed up to and including the offending one
    // Set when the text ran out; there is no offending byte then, and end is the size of the text.
    bool eof = false;
};

// Holds a view, not a copy, so the text must outlive it. A method that reads an element leaves i_
// just past it on success; after a fault i_ is not used again.
class Checker {
  public:
    explicit Checker(std::string_view s) : s_(s) {}

    std::expected<void, Fault> document() {
        skip_ws();
        if (auto r = value(0); !r)
            return r;
        skip_ws();
        // One value must fill the document: "1 2" fails here, at the 2.
        if (i_ < s_.size())
            return fail_here("trailing characters");
        return {};
    }

  private:
    std::string_view s_;
    std::size_t i_ = 0;

    bool at_end() const { return i_ >= s_.size(); }
    // Has no bounds check; callers test at_end() first or already know that a byte is there.
    char peek() const { return s_[i_]; }
    std::unexpected<Fault> fail_here(const char* what) const {
        return std::unexpected(Fault{what, i_ + 1});
    }
    std::unexpected<Fault> fail_eof(const char* what) const {
        return std::unexpected(Fault{what, s_.size(), true});
    }

    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++i_;
    }

    // Picks the reader from the first byte alone. depth is the number of arrays and objects
    // already open; a container gets it one higher and checks it against max_depth.
    std::expected<void, Fault> value(int depth) {
        if (at_end())
            return fail_eof("EOF while parsing a value");
        switch (peek()) {
        case 'n':
            return literal("null");
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case '"':
            return string();
        case '[':
            return array(depth + 1);
        case '{':
            return object(depth + 1);
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
                return number();
            return fail_here("expected value");
        }
    }

    // A text that stops inside the word is an end-of-text fault ("nul"); a wrong byte is reported
    // where it stands ("nulx" at the x). What follows the word is left to the caller.
    std::expected<void, Fault> literal(std::string_view word) {
        for (char c : word) {
            if (at_end())
                return fail_eof("EOF while parsing a value");
            if (peek() != c)
                return fail_here("expected ident");
            ++i_;
        }
        return {};
    }

    static bool is_hex(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // Reads the four digits after "\u"; i_ is on the first digit.
    std::expected<std::uint32_t, Fault> hex4() {
        std::uint32_t unit = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end())
                return fail_eof("EOF while parsing a string");
            char c = peek();
            if (!is_hex(c))
                return fail_here("invalid escape");
            // Setting bit 0x20 folds A-F to a-f, so both cases share one formula: 'F' becomes 'f',
            // which gives 5 + 10 = 15.
            unit = unit * 16 + std::uint32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            ++i_;
        }
        return unit;
    }

    // One UTF-8 sequence starting at i_ (a byte >= 0x80).
    std::expected<void, Fault> utf8_sequence() {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
        unsigned char c = b(0);
        std::size_t len;
        std::uint32_t cp, min;
        if ((c & 0xE0) == 0xC0)
            len = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0)
            len = 3, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0)
            len = 4, cp = c & 0x07, min = 0x10000;
        else
            return fail_here("invalid unicode code point");
        // Must come before the following bytes are read, since b() has no bounds test. A sequence
        // cut off by the end of the text is therefore an end-of-text fault.
        if (i_ + len > s_.size())
            return fail_eof("EOF while parsing a string");
        for (std::size_t k = 1; k < len; ++k) {
            if ((b(k) & 0xC0) != 0x80)
                return std::unexpected(Fault{"invalid unicode code point", i_ + k + 1});
            cp = (cp << 6) | (b(k) & 0x3F);
        }
        // min rejects overlong forms: C0 80 decodes to 0, below the 0x80 where two-byte sequences
        // begin. The other tests reject values past the Unicode range and the surrogates, which
        // UTF-8 may not encode.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::unexpected(Fault{"invalid unicode code point", i_ + len});
        i_ += len;
        return {};
    }

    std::expected<void, Fault> string() {
        ++i_; // opening quote
        while (true) {
            if (at_end())
                return fail_eof("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++i_;
                return {};
            }
            if (c < 0x20)
                return fail_here(
                    "control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                if (auto r = utf8_sequence(); !r)
                    return r;
                continue;
            }
            ++i_;
            // A plain ASCII byte is finished here; after a backslash the code below checks the
            // escape.
            if (c != '\\')
                continue;
            if (at_end())
                return fail_eof("EOF while parsing a string");
            char e = peek();
            if (e == 'u') {
                ++i_;
                auto unit = hex4();
                if (!unit)
                    return std::unexpected(unit.error());
                // i_ is already past the four digits, so the fault ends on the last of them.
                if (*unit >= 0xDC00 && *unit <= 0xDFFF)
                    return std::unexpected(Fault{"lone trailing surrogate in hex escape", i_});
                if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                    // A leading surrogate needs a trailing one right after it, such as D83D then
                    // DE00. If the text ends here or after one more backslash, a pair could still
                    // have followed, so it counts as cut off rather than wrong.
                    std::string_view rest = s_.substr(i_);
                    if (rest.empty() || rest == "\\")
                        return fail_eof("EOF while parsing a string");
                    if (!rest.starts_with("\\u"))
                        return std::unexpected(Fault{"lone leading surrogate in hex escape", i_});
                    i_ += 2;
                    auto low = hex4();
                    if (!low)
                        return std::unexpected(low.error());
                    if (*low < 0xDC00 || *low > 0xDFFF)
                        return std::unexpected(Fault{"lone leading surrogate in hex escape", i_});
                }
                continue;
            }
            if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
                return fail_here("invalid escape");
            ++i_;
        }
    }

    bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

    // Requires at least one digit after the point or the exponent mark: "1." is an end-of-text
    // fault, "1.e5" an invalid number at the e.
    std::expected<void, Fault> digits_after() {
        if (at_end())
            return fail_eof("EOF while parsing a value");
        if (!digit())
            return fail_here("invalid number");
        while (digit())
            ++i_;
        return {};
    }

    std::expected<void, Fault> number() {
        std::size_t start = i_;
        if (peek() == '-')
            ++i_;
        if (at_end())
            return fail_eof("EOF while parsing a value");
        if (peek() == '0') {
            ++i_;
            // A leading zero stands alone: "01" fails at the 1.
            if (digit())
                return fail_here("invalid number");
        } else if (digit()) {
            while (digit())
                ++i_;
        } else {
            return fail_here("invalid number");
        }
        if (!at_end() && peek() == '.') {
            ++i_;
            if (auto r = digits_after(); !r)
                return r;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++i_;
            if (auto r = digits_after(); !r)
                return r;
        }
        // Tested last, so too_large() sees only text that already fits the number grammar.
        if (too_large(s_.substr(start, i_ - start)))
            return std::unexpected(Fault{"number out of range", i_});
        return {};
    }

    // True when the number's magnitude is beyond the largest double; values too
    // small to represent become zero and are fine.
    static bool too_large(std::string_view n) {
        double v;
        auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
        // Overflow and underflow give the same error code, so the decimal magnitude worked out
        // below tells them apart.
        if (ec != std::errc::result_out_of_range)
            return false;
        // Decimal magnitude: digits before the point from the first non-zero one, plus the
        // exponent.
        std::int64_t mag = 0;
        bool seen = false, fraction = false;
        std::size_t k = n.front() == '-' ? 1 : 0;
        for (; k < n.size() && n[k] != 'e' && n[k] != 'E'; ++k) {
            if (n[k] == '.') {
                fraction = true;
                continue;
            }
            // Zeros ahead of the first significant digit add nothing before the point, but after
            // it each one lowers the magnitude by one.
            if (!seen && n[k] == '0') {
                if (fraction)
                    --mag;
                continue;
            }
            seen = true;
            if (!fraction)
                ++mag;
        }
        if (k < n.size()) {
            ++k;
            // The grammar check guarantees a digit after the exponent mark and its sign, so n[k]
            // exists here.
            bool negative = n[k] == '-';
            if (n[k] == '+' || n[k] == '-')
                ++k;
            std::int64_t e = 0;
            // The cap keeps a long exponent from overflowing: the largest intermediate value is
            // about ten times the cap, which fits in 64 bits.
            for (; k < n.size(); ++k)
                e = std::min<std::int64_t>(e * 10 + (n[k] - '0'), 1'000'000'000);
            mag += negative ? -e : e;
        }
        // The sign is enough, because out-of-range numbers lie far from 1. 1e400 gives 1 + 400 =
        // 401, too large; 0.001e-400 gives -2 - 400 = -402, too small and accepted.
        return mag > 0;
    }

    std::expected<void, Fault> array(int depth) {
        if (depth > max_depth)
            return fail_here("recursion limit exceeded");
        ++i_;
        skip_ws();
        if (at_end())
            return fail_eof("EOF while parsing a list");
        if (peek() == ']') {
            ++i_;
            return {};
        }
        while (true) {
            if (auto r = value(depth); !r)
                return r;
            skip_ws();
            if (at_end())
                return fail_eof("EOF while parsing a list");
            if (peek() == ']') {
                ++i_;
                return {};
            }
            if (peek() != ',')
                return fail_here("expected `,` or `]`");
            ++i_;
            skip_ws();
            // At the end of the text nothing is reported here; value() does it at the top of the
            // loop.
            if (!at_end() && peek() == ']')
                return fail_here("trailing comma");
        }
    }

    // Keys are checked as strings but not remembered, so duplicate keys pass.
    std::expected<void, Fault> object(int depth) {
        if (depth > max_depth)
            return fail_here("recursion limit exceeded");
        ++i_;
        skip_ws();
        if (at_end())
            return fail_eof("EOF while parsing an object");
        if (peek() == '}') {
            ++i_;
            return {};
        }
        while (true) {
            if (peek() != '"')
                return fail_here("key must be a string");
            if (auto r = string(); !r)
                return r;
            skip_ws();
            if (at_end())
                return fail_eof("EOF while parsing an object");
            if (peek() != ':')
                return fail_here("expected `:`");
            ++i_;
            skip_ws();
            if (auto r = value(depth); !r)
                return r;
            skip_ws();
            if (at_end())
                return fail_eof("EOF while parsing an object");
            if (peek() == '}') {
                ++i_;
                return {};
            }
            if (peek() != ',')
                return fail_here("expected `,` or `}`");
            ++i_;
            skip_ws();
            // Needed because the top of the loop peeks for the key's quote without a bounds test.
            if (at_end())
                return fail_eof("EOF while parsing a value");
            if (peek() == '}')
                return fail_here("trailing comma");
        }
    }
};

} // namespace

std::expected<void, std::string> check_json_document(std::string_view text) {
    auto r = Checker(text).document();
    if (r)
        return {};
    // The column counts the bytes of the fault's line up to and including the offending one.
    // A fault at a byte counts the line feeds before that byte; one at the end counts them all.
    std::size_t end = r.error().end;
    std::size_t before = r.error().eof ? end : end - 1;
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < before; ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    std::size_t column = end - line_start;
    return std::unexpected(std::string(r.error().what) + " at line " + std::to_string(line) +
                           " column " + std::to_string(column));
}

} // namespace corvella
