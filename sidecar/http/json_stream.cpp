/*
 * Parses one JSON document from a file descriptor by recursive descent, holding one buffer of raw
 * input at a time. parse_json_fd runs a Parser: value() picks the reader by the first character,
 * object() and array() call it back for their members and keep path_ in step, and read_string()
 * decodes the text of both keys and values. At each string value the path goes to the chooser, and
 * the text then goes either into the document or to a sink. Parse and read errors are thrown as
 * Failed, which parse_json_fd turns into the returned error.
 */
#include "sidecar/http/json_stream.hpp"

#include "sidecar/mail/utf8.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sidecar::http {
namespace {

using json = nlohmann::json;

// value() calls itself through object() and array(), so this bounds the call stack: the outermost
// value has depth 0, depth 256 is still read and 257 is invalid.
constexpr std::size_t kMaxDepth = 256;

// UTF-8 checked one byte at a time (no overlong forms, surrogates or values past U+10FFFF).
class Utf8Check {
  public:
    bool feed(unsigned char c) {
        if (need_ > 0) {
            if (c < lo_ || c > hi_)
                return false;
            lo_ = 0x80, hi_ = 0xBF;
            --need_;
            return true;
        }
        if (c < 0x80)
            return true;
        // Some lead bytes narrow the range of the second byte: E0 needs A0 or more, so the
        // overlong E0 80 80 fails, and ED stops at 9F, so the surrogate ED A0 80 fails. C0 and C1
        // could only start overlong forms.
        if (c >= 0xC2 && c <= 0xDF)
            need_ = 1;
        else if (c == 0xE0)
            need_ = 2, lo_ = 0xA0;
        else if (c == 0xED)
            need_ = 2, hi_ = 0x9F;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
            need_ = 2;
        else if (c == 0xF0)
            need_ = 3, lo_ = 0x90;
        else if (c >= 0xF1 && c <= 0xF3)
            need_ = 3;
        else if (c == 0xF4)
            need_ = 3, hi_ = 0x8F;
        else
            return false;
        return true;
    }
    bool complete() const { return need_ == 0; }

  private:
    int need_ = 0;
    unsigned char lo_ = 0x80, hi_ = 0xBF;
};

struct Failed {
    JsonStreamError why;
};

class Parser {
  public:
    Parser(int fd, const JsonSinkChooser& choose)
        : fd_(fd), choose_(choose), buf_(std::make_unique<char[]>(kBuf)) {}

    json document() {
        json v = value(0);
        skip_blanks();
        // Only blanks may follow the value, so {} {} is invalid.
        if (peek() != -1)
            invalid();
        return v;
    }

  private:
    static constexpr std::size_t kBuf = 64u << 10;

    [[noreturn]] static void invalid() { throw Failed{JsonStreamError::Invalid}; }

    int peek() {
        if (pos_ == len_ && !fill())
            return -1;
        // Through unsigned char, so byte FF reads as 255 and not as the -1 that means end of file.
        return static_cast<unsigned char>(buf_[pos_]);
    }
    int next() {
        const int c = peek();
        if (c != -1)
            ++pos_;
        return c;
    }
    bool fill() {
        for (;;) {
            const ssize_t n = ::pread(fd_, buf_.get(), kBuf, offset_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw Failed{JsonStreamError::Unreadable};
            offset_ += n;
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            return n > 0;
        }
    }
    void skip_blanks() {
        for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek())
            ++pos_;
    }
    void expect(char c) {
        if (next() != c)
            invalid();
    }

    json value(std::size_t depth) {
        if (depth > kMaxDepth)
            invalid();
        skip_blanks();
        switch (peek()) {
        case '{':
            return object(depth);
        case '[':
            return array(depth);
        case '"': {
            ++pos_;
            // Object keys do not come here, so a sink can be chosen only for values. For
            // {"a":[5,"x"]} the path at "x" is "a", 1.
            std::unique_ptr<JsonStringSink> sink = choose_ ? choose_(path_) : nullptr;
            if (!sink)
                return json(string_text());
            string_into(sink.get());
            // Reached only after the closing quote; a string that turns out invalid destroys its
            // sink without finish().
            return sink->finish();
        }
        case 't':
            return word("true", json(true));
        case 'f':
            return word("false", json(false));
        case 'n':
            return word("null", json(nullptr));
        default:
            return number();
        }
    }

    json word(const char* text, json v) {
        for (const char* p = text; *p; ++p)
            expect(*p);
        return v;
    }

    // Gathers the characters a number may have and leaves the grammar to nlohmann. Whatever starts
    // no other value ends here too, and with nothing gathered is invalid, as with the ] after the
    // comma in [1,].
    json number() {
        std::string text;
        for (int c = peek(); c != -1 && std::strchr("0123456789+-.eE", c); c = peek()) {
            text += static_cast<char>(c);
            ++pos_;
            if (text.size() > 512)
                invalid();
        }
        if (text.empty())
            invalid();
        // The false turns off nlohmann's exceptions, which parse_json_fd does not catch; bad text
        // such as 1-2 or an overflowing 1e999 comes back discarded.
        json v = json::parse(text, nullptr, false);
        if (v.is_discarded() || !v.is_number())
            invalid();
        return v;
    }

    json object(std::size_t depth) {
        ++pos_;
        json out = json::object();
        skip_blanks();
        if (peek() == '}') {
            ++pos_;
            return out;
        }
        for (;;) {
            skip_blanks();
            expect('"');
            std::string key = string_text();
            skip_blanks();
            expect(':');
            // Pushed before the value is read, since the chooser looks at the path from inside
            // value(), and popped after, so siblings do not see it.
            path_.emplace_back(key);
            json v = value(depth + 1);
            path_.pop_back();
            out[key] = std::move(v);
            skip_blanks();
            const int c = next();
            if (c == '}')
                return out;
            if (c != ',')
                invalid();
        }
    }

    json array(std::size_t depth) {
        ++pos_;
        json out = json::array();
        skip_blanks();
        if (peek() == ']') {
            ++pos_;
            return out;
        }
        for (std::size_t i = 0;; ++i) {
            path_.emplace_back(i);
            out.push_back(value(depth + 1));
            path_.pop_back();
            skip_blanks();
            const int c = next();
            if (c == ']')
                return out;
            if (c != ',')
                invalid();
        }
    }

    std::string string_text() {
        std::string out;
        read_string([&](std::string_view piece) { out.append(piece); });
        return out;
    }

    void string_into(JsonStringSink* sink) {
        std::string piece;
        read_string([&](std::string_view text) {
            piece.append(text);
            // Short runs and escapes are collected so the sink is not called for every few bytes.
            // A piece can exceed 16 KiB by up to a full buffer, and may end in the middle of a
            // UTF-8 character.
            if (piece.size() >= (16u << 10)) {
                sink->write(piece);
                piece.clear();
            }
        });
        // An empty string gets no write, only the finish() in value().
        if (!piece.empty())
            sink->write(piece);
    }

    unsigned hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = next();
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                invalid();
        }
        return v;
    }

    // After the opening quote, up to and past the closing one; `put` gets the text in pieces.
    template <class Put> void read_string(Put&& put) {
        // Kept across refills, so a character split between two buffers is still checked whole.
        Utf8Check utf8;
        std::string escaped;
        for (;;) {
            if (pos_ == len_ && !fill())
                invalid();
            // The run of plain characters in the buffer goes out in one piece.
            std::size_t run = pos_;
            while (run < len_) {
                const auto c = static_cast<unsigned char>(buf_[run]);
                if (c == '"' || c == '\\' || c < 0x20)
                    break;
                if (!utf8.feed(c))
                    invalid();
                ++run;
            }
            if (run > pos_)
                put(std::string_view(buf_.get() + pos_, run - pos_));
            pos_ = run;
            if (pos_ == len_)
                continue;
            const auto c = static_cast<unsigned char>(buf_[pos_++]);
            // A quote or backslash in the middle of a multi-byte character cuts it short, and JSON
            // wants control characters escaped.
            if (c < 0x20 || !utf8.complete())
                invalid();
            if (c == '"')
                return;
            escaped.clear();
            switch (next()) {
            case '"':
                escaped = "\"";
                break;
            case '\\':
                escaped = "\\";
                break;
            case '/':
                escaped = "/";
                break;
            case 'b':
                escaped = "\b";
                break;
            case 'f':
                escaped = "\f";
                break;
            case 'n':
                escaped = "\n";
                break;
            case 'r':
                escaped = "\r";
                break;
            case 't':
                escaped = "\t";
                break;
            case 'u': {
                unsigned cp = hex4();
                // A low surrogate is valid only after a high one, which reads its partner itself
                // below.
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    invalid();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    expect('\\');
                    expect('u');
                    const unsigned low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF)
                        invalid();
                    // Each half carries ten bits: D83D then DE00 gives 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                // A NUL stays one, for the checks after to see; nothing else here is invalid.
                if (cp == 0)
                    escaped.push_back('\0');
                else
                    mail::append_utf8(escaped, cp);
                break;
            }
            default:
                invalid();
            }
            put(escaped);
        }
    }

    int fd_;
    const JsonSinkChooser& choose_;
    std::unique_ptr<char[]> buf_;
    std::size_t pos_ = 0, len_ = 0;
    off_t offset_ = 0;
    std::vector<JsonStep> path_;
};

} // namespace

std::expected<json, JsonStreamError> parse_json_fd(int fd, const JsonSinkChooser& choose) {
    // Only Failed is caught; an exception from a sink or the chooser goes on to the caller.
    try {
        Parser p(fd, choose);
        return p.document();
    } catch (const Failed& f) {
        return std::unexpected(f.why);
    }
}

} // namespace sidecar::http
