/*
 * Reads address headers into mailboxes, supplies a subject for a blank one, and reduces HTML to
 * plain text. Address parsing walks the header once, collecting text into elements split at commas
 * and group marks, then turns the nonempty ones into mailboxes; the first address that fails
 * is_plain_address ends the parse with an Invalid error and no partial list. The HTML side also
 * takes two passes: tags and entities go into a rough buffer, whose spaces and line breaks a
 * second loop tidies. Both scanners move one index by hand, so a new branch must advance it or the
 * loop never ends.
 */
#include "sidecar/mail/compose_helpers.hpp"
#include "sidecar/mail/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>

namespace sidecar::mail {
namespace {

MailError invalid(std::string text) { return MailError{MailError::Kind::Invalid, std::move(text)}; }

bool is_atext(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    // Blank input must return here: substr would throw on a start of npos.
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// Display names: runs of blanks become one space.
std::string collapse_spaces(std::string_view s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\t') {
            // A blank is only noted, and written before the next other character, so leading and
            // trailing blanks vanish: "  A \t B " gives "A B".
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// One list entry while it is being read. Both display and raw are filled because only a later '<'
// tells whether the text was a name or the address itself.
struct Element {
    std::string display;  // words and unquoted quoted-strings
    std::string raw;      // the text outside comments, for a bare address
    std::string angle;    // inside <...>
    bool has_angle = false;
    // "<>" does not count as empty, so it reaches the address check and is refused instead of
    // being skipped like the gap in "a@x,,b@y".
    bool empty() const { return trim(raw).empty() && !has_angle; }
};

} // namespace

bool has_cr_or_lf(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool is_plain_address(std::string_view address) {
    auto at = address.rfind('@');
    // Both sides are nonempty from here on, which the front() and back() calls below need.
    // Splitting at the last '@' leaves an earlier one in the local part, where the character check
    // refuses it.
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
    auto local = address.substr(0, at), domain = address.substr(at + 1);
    if (local.size() > 64 || domain.size() > 253) return false;
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
    for (unsigned char c : local)
        if (!is_atext(c) && c != '.') return false;
    if (domain.front() == '[') { // address literal such as [127.0.0.1]
        // Only the shape is checked: brackets around at least one letter, digit, dot or colon, not
        // whether it is a real IP address.
        if (domain.back() != ']' || domain.size() < 3) return false;
        for (unsigned char c : domain.substr(1, domain.size() - 2))
            if (!(std::isalnum(c) || c == '.' || c == ':')) return false;
        return true;
    }
    std::size_t label = 0;
    // Runs one step past the end so that the last label gets the same checks as those ended by a
    // dot.
    for (std::size_t i = 0; i <= domain.size(); ++i) {
        if (i == domain.size() || domain[i] == '.') {
            // The zero test must come first: with a leading dot, i is 0 and domain[i - 1] would
            // read before the start. It also refuses "a..b" and a trailing dot.
            if (label == 0 || label > 63) return false;
            if (domain[i - 1] == '-' || domain[i - label] == '-') return false;
            label = 0;
            continue;
        }
        unsigned char c = domain[i];
        if (!std::isalnum(c) && c != '-') return false;
        ++label;
    }
    return true;
}

MailResult<std::vector<Mailbox>> parse_mailboxes(std::string_view header) {
    // Checked before any parsing, so no name or address returned can carry a line break into a
    // header.
    if (has_cr_or_lf(header)) return std::unexpected(invalid("An address field must not contain a line break."));
    std::vector<Element> elements(1);
    bool in_group = false;
    std::size_t i = 0;
    while (i < header.size()) {
        char c = header[i];
        // Taken afresh on each turn, because emplace_back may move the elements and leave an older
        // reference dangling.
        Element& cur = elements.back();
        if (c == '"') {
            std::string word;
            ++i;
            bool closed = false;
            while (i < header.size()) {
                if (header[i] == '\\' && i + 1 < header.size()) {
                    word += header[i + 1];
                    i += 2;
                } else if (header[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    word += header[i++];
                }
            }
            if (!closed) return std::unexpected(invalid("An address field has a quotation mark that is not closed."));
            cur.display += word;
            // The quotes go back into raw, so a bare address with a quoted local part fails
            // is_plain_address, which does not accept quotation marks.
            cur.raw += '"' + word + '"';
        } else if (c == '(') {
            int depth = 0;
            // The first turn sees the opening parenthesis and raises depth to 1, hence the test at
            // the end. Nested comments are counted, and a backslash skips the character after it,
            // so "\)" closes nothing.
            do {
                if (header[i] == '\\') ++i;
                else if (header[i] == '(') ++depth;
                else if (header[i] == ')') --depth;
                ++i;
            } while (i < header.size() && depth > 0);
            if (depth > 0) return std::unexpected(invalid("An address field has a parenthesis that is not closed."));
            cur.raw += ' ';
        } else if (c == '<') {
            auto end = header.find('>', i);
            if (end == std::string_view::npos)
                return std::unexpected(invalid("An address field has an angle bracket that is not closed."));
            cur.angle = trim(header.substr(i + 1, end - i - 1));
            // An obsolete source route ("@relay:user@host") is dropped.
            if (!cur.angle.empty() && cur.angle.front() == '@') {
                // "@r1,@r2:u@h" becomes "u@h". Without a colon the text stays as it is and fails
                // the address check.
                auto colon = cur.angle.find(':');
                if (colon != std::string::npos) cur.angle.erase(0, colon + 1);
            }
            cur.has_angle = true;
            i = end + 1;
        } else if (c == ',') {
            elements.emplace_back();
            ++i;
        } else if (c == ':' && !in_group && !cur.has_angle) {
            // "Group name: member, member;" keeps only the members.
            cur = Element{};
            in_group = true;
            ++i;
        } else if (c == ';' && in_group) {
            in_group = false;
            // Text after the group starts a new entry: "Team: a@x, b@y; c@z" yields three
            // mailboxes.
            elements.emplace_back();
            ++i;
        } else {
            cur.display += c;
            cur.raw += c;
            ++i;
        }
    }

    std::vector<Mailbox> out;
    std::size_t number = 0;
    for (const auto& e : elements) {
        if (e.empty()) continue;
        // Counts nonempty entries from 1, for the error text: in "a@x, , bad" the faulty one is
        // number 2.
        ++number;
        Mailbox box;
        if (e.has_angle) {
            box.address = e.angle;
            box.name = collapse_spaces(trim(e.display));
        } else {
            box.address = trim(e.raw);
        }
        if (!is_plain_address(box.address))
            return std::unexpected(
                invalid("Address number " + std::to_string(number) + " is not a valid e-mail address."));
        out.push_back(std::move(box));
    }
    return out;
}

std::string subject_or_placeholder(const std::string& subject) {
    return trim(subject).empty() ? std::string("(No subject)") : subject;
}

namespace {

std::string lower(std::string_view s) {
    // The result has the same length as the input, so html_to_text can use a position found in it
    // as an offset into the original.
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace

std::string html_to_text(std::string_view html) {
    std::string out;
    std::size_t i = 0;
    while (i < html.size()) {
        char c = html[i];
        if (c == '<') {
            if (html.substr(i, 4) == "<!--") {
                auto end = html.find("-->", i + 4);
                // A comment that is never closed swallows the rest of the input.
                i = end == std::string_view::npos ? html.size() : end + 3;
                continue;
            }
            auto end = html.find('>', i);
            if (end == std::string_view::npos) break;
            std::string tag = lower(html.substr(i + 1, end - i - 1));
            std::string name;
            // The name ends at the first character that is not alphanumeric, apart from a leading
            // slash: "br/" gives "br", "/p" stays "/p", and attributes fall away.
            for (std::size_t k = 0; k < tag.size(); ++k) {
                if (std::isalnum(static_cast<unsigned char>(tag[k])) || (k == 0 && tag[k] == '/')) name += tag[k];
                else break;
            }
            i = end + 1;
            if (name == "script" || name == "style" || name == "head") {
                // Their content is not text a reader should see.
                auto close = lower(html.substr(i)).find("</" + name);
                if (close == std::string::npos) break;
                i += close;
                auto gt = html.find('>', i);
                i = gt == std::string_view::npos ? html.size() : gt + 1;
                continue;
            }
            static const std::set<std::string, std::less<>> blocks = {
                "p", "div", "li", "tr", "table", "ul", "ol", "pre", "blockquote",
                "h1", "h2", "h3", "h4", "h5", "h6"};
            const bool closing = !name.empty() && name[0] == '/';
            const bool block = blocks.contains(std::string_view(name).substr(closing ? 1 : 0));
            // A block begins on a line of its own, after text typed before it too.
            if (const auto last = out.find_last_not_of(' ');
                block && !closing && last != std::string::npos && out[last] != '\n')
                out += '\n';
            // Closing a list or table adds no break, since the closing tag of its last item or row
            // has already ended the line. "<p>a</p><p>b</p>" comes out as two lines with no blank
            // one between.
            if (name == "br" || (block && closing && name != "/ul" && name != "/ol" && name != "/table"))
                out += '\n';
            if (name == "li")
                out += "- ";
            continue;
        }
        if (c == '&') {
            auto semi = html.find(';', i);
            // Only a semicolon at most 10 characters on counts as the end of an entity, so a lone
            // ampersand in running text stays as typed.
            if (semi != std::string_view::npos && semi - i <= 10) {
                std::string ent(html.substr(i + 1, semi - i - 1));
                static const std::pair<const char*, const char*> named[] = {
                    {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
                bool done = false;
                for (auto [k, v] : named)
                    if (ent == k) {
                        out += v;
                        done = true;
                    }
                if (!done && ent.size() > 1 && ent[0] == '#') {
                    // "&#65;" is read in base 10 and "&#x41;" in base 16; both give 65, the letter
                    // A. When stoul finds no number it throws, and the text is kept undecoded.
                    bool hex = ent[1] == 'x' || ent[1] == 'X';
                    try {
                        append_utf8(out, static_cast<std::uint32_t>(
                                             std::stoul(ent.substr(hex ? 2 : 1), nullptr, hex ? 16 : 10)));
                        done = true;
                    } catch (...) {
                    }
                }
                if (done) {
                    // Decoded output is not scanned again, so "&amp;lt;" becomes the text "&lt;"
                    // and not "<".
                    i = semi + 1;
                    continue;
                }
            }
        }
        // Source line breaks are layout, not text.
        out += (c == '\t' || c == '\r' || c == '\n') ? ' ' : c;
        ++i;
    }
    // At most one blank line in a row.
    std::string text;
    int newlines = 0;
    for (char c : out) {
        if (c == '\n') {
            while (!text.empty() && text.back() == ' ') text.pop_back();
            // Four breaks in a row leave two, which is one blank line; breaks before the first
            // text are dropped.
            if (++newlines <= 2 && !text.empty()) text += '\n';
            continue;
        }
        // Skipped spaces do not reset the newline count, so lines holding only spaces still count
        // as blank. Runs of spaces shrink to one, inside "pre" too.
        if (c == ' ' && (text.empty() || text.back() == ' ' || text.back() == '\n')) continue;
        newlines = 0;
        text += c;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

} // namespace sidecar::mail
