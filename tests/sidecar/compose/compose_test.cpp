/*
 * Tests the path from an OutgoingMessage to finished MIME text, as a message to send and as a
 * draft. Most tests change one thing in a small valid message, compose it and read the result back
 * through ParsedMessage, so they check what a mail reader would see; raw text is searched where
 * the exact bytes matter. Sending demands whole addresses and hides Bcc, while a draft keeps
 * unfinished fields. The helpers for placeholder subjects, HTML to text, message ids and threading
 * are also tested directly.
 */
#include "sidecar/compose/mime_check.hpp"
#include "sidecar/mail/compose.hpp"
#include "sidecar/mail/compose_helpers.hpp"
#include "sidecar/mail/outgoing_checks.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace sidecar::mail;
using sidecar::testing::ParsedMessage;

namespace {

// A message that composes without error, so when a test changes one field, a refusal can be put
// down to that field.
OutgoingMessage simple() {
    OutgoingMessage m;
    m.to = "Bob <bob@example.com>";
    m.subject = "Hello";
    m.body = "Hi Bob";
    return m;
}

// Everything before the first blank line, without the CRLF that ends the last header. Body text
// therefore cannot satisfy or spoil a check on headers.
std::string header_block(const std::string& mime) { return mime.substr(0, mime.find("\r\n\r\n")); }

} // namespace

TEST(Compose, HeadersRecipientsAndNoBcc) {
    OutgoingMessage m = simple();
    m.to = "Bob <bob@example.com>, \"Doe, Jane\" <jane@example.com>";
    m.cc = "carl@example.net";
    // The second entry is Bob from To in other letter case. He must get one copy, so `recipients`
    // holds four addresses, in the order To, Cc, Bcc.
    m.bcc = "Secret Person <hidden@example.net>, BOB@example.com";
    auto c = compose_message("Ana Perez <ana@example.org>", m);
    ASSERT_TRUE(c) << c.error().detail;

    EXPECT_EQ(c->recipients,
              (std::vector<std::string>{"bob@example.com", "jane@example.com", "carl@example.net", "hidden@example.net"}));
    const std::string headers = header_block(c->mime);
    EXPECT_EQ(headers.find("Bcc"), std::string::npos);
    // Searched in the whole message and not just its headers, since a hidden recipient must not
    // show up anywhere the others can read.
    EXPECT_EQ(c->mime.find("hidden@example.net"), std::string::npos);
    EXPECT_EQ(c->mime.find("Secret Person"), std::string::npos);
    EXPECT_NE(headers.find("MIME-Version: 1.0"), std::string::npos);

    ParsedMessage p(c->mime);
    EXPECT_EQ(p.header("From"), "Ana Perez <ana@example.org>");
    EXPECT_EQ(p.addresses("To"), (std::vector<std::pair<std::string, std::string>>{
                                     {"Bob", "bob@example.com"}, {"Doe, Jane", "jane@example.com"}}));
    EXPECT_EQ(p.addresses("Cc"), (std::vector<std::pair<std::string, std::string>>{{"", "carl@example.net"}}));
    EXPECT_FALSE(p.header("Date").empty());
    const std::string id = p.message_id();
    EXPECT_TRUE(id.ends_with("@example.org")) << id;
    // The part before the domain must be longer than 16 characters, which leaves room for enough
    // randomness to keep ids apart.
    EXPECT_GT(id.size(), std::string("@example.org").size() + 16);

    // The same message composed again must get a new id, otherwise mail programs would take the
    // two for one.
    auto again = compose_message("ana@example.org", m);
    ASSERT_TRUE(again);
    EXPECT_NE(ParsedMessage(again->mime).message_id(), id);
}

TEST(Compose, EveryLineEndsWithCrlf) {
    OutgoingMessage m = simple();
    // One line end of each kind: LF, CRLF and a lone CR. All three must come out as CRLF, without
    // the existing CRLF being doubled.
    m.body = "one\ntwo\r\nthree\rfour";
    m.attachments.push_back({"a.txt", "text/plain", "x\ny\n"});
    auto c = compose_message("ana@example.org", m);
    ASSERT_TRUE(c);
    // Checks both directions, an LF without a CR before it and a CR without an LF after it. The
    // bounds tests come first so the first and last byte do not read outside the text.
    for (std::size_t i = 0; i < c->mime.size(); ++i) {
        if (c->mime[i] == '\n') {
            ASSERT_TRUE(i > 0 && c->mime[i - 1] == '\r') << "bare LF at " << i;
        }
        if (c->mime[i] == '\r') {
            ASSERT_TRUE(i + 1 < c->mime.size() && c->mime[i + 1] == '\n') << "bare CR at " << i;
        }
    }
    // There is no line end after "four": in a multipart message the CRLF before a boundary belongs
    // to the boundary.
    EXPECT_EQ(ParsedMessage(c->mime).text_of("text/plain"), "one\r\ntwo\r\nthree\r\nfour");
}

TEST(Compose, NonAsciiSubjectAndNamesAreEncodedWords) {
    OutgoingMessage m = simple();
    m.subject = "Grüße – Termin am Montag";
    m.to = "Jörg Müller <joerg@example.de>";
    auto c = compose_message("Zoë <zoe@example.org>", m);
    ASSERT_TRUE(c);
    const std::string headers = header_block(c->mime);
    // The loop variable is unsigned on purpose. Where char is signed, bytes from 0x80 up would be
    // negative and pass the comparison.
    for (unsigned char ch : headers) ASSERT_LT(ch, 0x80) << "raw 8-bit byte in the header block";
    EXPECT_NE(headers.find("Subject: =?"), std::string::npos);

    ParsedMessage p(c->mime);
    EXPECT_EQ(p.subject(), m.subject);
    EXPECT_EQ(p.addresses("To"), (std::vector<std::pair<std::string, std::string>>{{"Jörg Müller", "joerg@example.de"}}));
    EXPECT_EQ(p.addresses("From"), (std::vector<std::pair<std::string, std::string>>{{"Zoë", "zoe@example.org"}}));
}

TEST(Compose, AttachmentsKeepBytesNamesAndTypeParameters) {
    std::string binary;
    // 7 shares no factor with 256, so the values run through all 256 bytes before repeating, NUL,
    // CR and LF included. Any change to line ends or a cut at a NUL would show.
    for (int i = 0; i < 3000; ++i) binary += static_cast<char>((i * 7) & 0xFF);
    const std::string ics = "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    OutgoingMessage m = simple();
    m.subject = "Accepted: Planning";
    m.attachments = {{"Überweisung März.pdf", "application/pdf", binary},
                     {"invite-acceptance.ics", "text/calendar; method=REPLY; charset=UTF-8", ics}};
    auto c = compose_message("ana@example.org", m);
    ASSERT_TRUE(c) << c.error().detail;
    EXPECT_NE(c->mime.find("filename*"), std::string::npos) << "non-ASCII file name not in the percent-encoded parameter form";

    ParsedMessage p(c->mime);
    EXPECT_EQ(p.top_type(), "multipart/mixed");
    auto parts = p.attachments();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].filename, "Überweisung März.pdf");
    EXPECT_EQ(parts[0].type, "application/pdf");
    EXPECT_EQ(parts[0].encoding, "base64");
    EXPECT_EQ(parts[0].bytes, binary);

    EXPECT_EQ(parts[1].filename, "invite-acceptance.ics");
    // The type string given above is taken apart: the bare type here, and `method` and `charset`
    // as parameters. Calendar programs need `method` to recognise a reply.
    EXPECT_EQ(parts[1].type, "text/calendar");
    EXPECT_EQ(parts[1].params.at("method"), "REPLY");
    EXPECT_EQ(parts[1].params.at("charset"), "UTF-8");
    // Text attachments are base64 too, so their line ends arrive exactly as given.
    EXPECT_EQ(parts[1].encoding, "base64");
    EXPECT_EQ(parts[1].bytes, ics);
    EXPECT_EQ(p.text_of("text/plain"), "Hi Bob");
}

TEST(Compose, HtmlBodyGetsAPlainAlternative) {
    OutgoingMessage m = simple();
    m.is_html = true;
    // Style and script contents must vanish from the plain text and entities must be decoded, with
    // the non-breaking space turned into an ordinary one.
    m.body = "<html><head><style>p{color:red}</style></head><body><p>Hello <b>World</b></p>"
             "<script>track()</script><p>Tea &amp; cake&nbsp;at&#32;4 &lt;sharp&gt;</p></body></html>";
    auto c = compose_message("ana@example.org", m);
    ASSERT_TRUE(c);
    ParsedMessage p(c->mime);
    EXPECT_EQ(p.top_type(), "multipart/alternative");
    // The order matters: in multipart/alternative the last part is the preferred one, so HTML
    // follows the plain text.
    EXPECT_EQ(p.child_types(), (std::vector<std::string>{"text/plain", "text/html"}));
    EXPECT_EQ(p.text_of("text/plain"), "Hello World\r\nTea & cake at 4 <sharp>");
    EXPECT_EQ(p.text_of("text/html"), m.body);

    // An attachment wraps the two alternatives in an outer multipart/mixed. Placed beside them
    // inside the alternative, it would count as a third version of the text.
    m.attachments.push_back({"a.bin", "application/octet-stream", "abc"});
    auto mixed = compose_message("ana@example.org", m);
    ASSERT_TRUE(mixed);
    ParsedMessage pm(mixed->mime);
    EXPECT_EQ(pm.top_type(), "multipart/mixed");
    EXPECT_EQ(pm.child_types(), (std::vector<std::string>{"multipart/alternative", "application/octet-stream"}));
}

TEST(Compose, RefusesInjectionAndBadInput) {
    struct Case {
        const char* name;
        std::string from;
        // Applied to a fresh simple() message for each case, so no case inherits the damage of
        // another.
        std::function<void(OutgoingMessage&)> change;
        const char* says; // a piece of the sentence the user hears
    };
    const Case cases[] = {
        {"CR in subject", "ana@example.org", [](auto& m) { m.subject = "Hi\rBcc: evil@x.org"; },
         "subject"},
        {"LF in subject", "ana@example.org", [](auto& m) { m.subject = "Hi\nBcc: evil@x.org"; },
         "subject"},
        {"CRLF in to", "ana@example.org",
         [](auto& m) { m.to = "bob@example.com\r\nBcc: evil@x.org"; }, "line break"},
        {"LF in cc", "ana@example.org", [](auto& m) { m.cc = "c@example.com\nX: y"; },
         "line break"},
        {"CR in bcc", "ana@example.org", [](auto& m) { m.bcc = "c@example.com\rX: y"; },
         "line break"},
        {"CRLF in from", "ana@example.org\r\nBcc: evil@x.org", [](auto&) {}, "sender"},
        {"LF in file name", "ana@example.org",
         [](auto& m) {
             // The file name ends up in a part's header, where a line break would start a header
             // of its own.
             m.attachments.push_back({"a\nContent-Type: text/html", "text/plain", "x"});
         },
         "line break"},
        {"CR in mime type", "ana@example.org",
         [](auto& m) {
             // The MIME type is written into a header as well, so it gets the same line break
             // check as a file name.
             m.attachments.push_back({"a.txt", "text/plain\r\nX-Evil: 1", "x"});
         },
         "line break"},
        {"bad mime type", "ana@example.org",
         [](auto& m) {
             m.attachments.push_back({"a.txt", "not a type", "x"});
         },
         "MIME type"},
        {"no recipient", "ana@example.org", [](auto& m) { m.to = "  "; }, "at least one recipient"},
        {"malformed to", "ana@example.org", [](auto& m) { m.to = "bob@"; }, "In To"},
        {"malformed cc", "ana@example.org", [](auto& m) { m.cc = "a@example.com, not an address"; },
         "In Cc: Address number 2"},
        {"malformed bcc", "ana@example.org", [](auto& m) { m.bcc = "<x@@y>"; }, "In Bcc"},
        {"malformed from", "not-an-address", [](auto&) {}, "sender"},
        // A NUL would cut the text short where it is written.
        {"NUL in subject", "ana@example.org",
         [](auto& m) { m.subject = std::string("Hi\0 evil", 8); }, "subject"},
        {"NUL in a name", "ana@example.org",
         [](auto& m) { m.to = std::string("Bo\0b <bob@example.com>", 23); },
         "Recipients cannot contain a NUL"},
        {"NUL in file name", "ana@example.org",
         [](auto& m) {
             // The length is spelled out because building a std::string from a plain literal stops
             // at the first NUL. "a.pdf", the NUL and ".exe" make 10.
             m.attachments.push_back({std::string("a.pdf\0.exe", 10), "application/pdf", "x"});
         },
         "file name cannot contain a NUL"},
        {"malformed message id", "ana@example.org",
         [](auto& m) { m.message_id = "<a b@example.org>"; }, "<name@domain>"},
    };
    for (const auto& tc : cases) {
        OutgoingMessage m = simple();
        tc.change(m);
        auto c = compose_message(tc.from, m);
        ASSERT_FALSE(c) << tc.name;
        EXPECT_EQ(c.error().kind, MailError::Kind::Invalid) << tc.name;
        EXPECT_NE(c.error().detail.find(tc.says), std::string::npos) << tc.name << ": " << c.error().detail;
        // The refusal may be shown to the user, so it must not carry the rejected text along.
        EXPECT_EQ(c.error().detail.find("evil"), std::string::npos) << tc.name;
    }
}

TEST(Compose, DraftsNeedNoRecipientAndGetAPlaceholderSubject) {
    // Neither a recipient nor a subject is set, the state of a message someone has just begun.
    OutgoingMessage m;
    m.body = "half written";
    auto d = compose_draft("ana@example.org", m);
    ASSERT_TRUE(d) << d.error().detail;
    EXPECT_TRUE(d->recipients.empty());
    ParsedMessage p(d->mime);
    EXPECT_EQ(p.subject(), "(No subject)");
    // A single-part body keeps the message's final line end.
    EXPECT_EQ(p.text_of("text/plain"), "half written\r\n");
    // The very message that passed as a draft fails here, so the recipient check belongs to
    // sending alone.
    EXPECT_FALSE(compose_message("ana@example.org", m)) << "a message to send still needs a recipient";

    m.subject = "Line\nbreak";
    ASSERT_FALSE(compose_draft("ana@example.org", m)) << "drafts are headers too";
}

TEST(Compose, PlaceholderSubjectForDrafts) {
    // A subject of blanks counts as empty. Any other is returned untouched, as " x " shows by
    // keeping its blanks.
    const std::pair<std::string, std::string> cases[] = {
        {"", "(No subject)"}, {"   ", "(No subject)"}, {"Re: plan", "Re: plan"}, {" x ", " x "}};
    for (const auto& [in, out] : cases) EXPECT_EQ(subject_or_placeholder(in), out) << '"' << in << '"';
}

TEST(Compose, HtmlToTextCases) {
    // Block elements start a new line but do not pile up: two empty divs between "a" and "b" leave
    // one blank line. Line breaks in the source count as spaces. An unknown entity, or one without
    // its semicolon, stays as written. A script is skipped up to its end tag, so the "<b" inside
    // it is not taken for markup.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a<br>b<br/>c", "a\nb\nc"},
        {"<ul><li>one</li><li>two</li></ul>", "- one\n- two"},
        {"<p>x</p>\n\n\n<p>y</p>", "x\ny"},
        {"<div>a</div><div></div><div></div><div>b</div>", "a\n\nb"},
        {"<!-- hidden --><span>shown</span>", "shown"},
        {"&#233;t&#xE9; &unknown; &amp", "été &unknown; &amp"},
        {"<SCRIPT type=x>if (a<b) go()</SCRIPT>ok", "ok"},
        {"line\nwrapped   in source", "line wrapped in source"},
        // Blocks after text typed before them, as the composer writes a line and a paste.
        {"Typed first<div>Pasted line one<br>Pasted line two</div>", "Typed first\nPasted line one\nPasted line two"},
        {"intro<ul><li>one</li></ul>after", "intro\n- one\nafter"},
        {"a<h5>T</h5>b<blockquote>q</blockquote>", "a\nT\nb\nq"},
        {"x<table><tr><td>1</td></tr></table>", "x\n1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(html_to_text(in), out) << in;
}

namespace {

// A header's text as a reader shows it: unfolded, encoded words decoded.
std::string typed(const std::string& mime, const char* field) {
    // The CRLF put in front lets the first header match the same pattern as the others, and the
    // field name cannot match in the middle of a line. The +2 keeps the last header's own CRLF,
    // which ends its value below.
    const std::string head = "\r\n" + mime.substr(0, mime.find("\r\n\r\n") + 2);
    const std::string start = std::string("\r\n") + field + ": ";
    auto at = head.find(start);
    if (at == std::string::npos)
        return "(none)";
    std::string value;
    for (auto i = at + start.size(); i < head.size(); ++i) {
        if (head.compare(i, 2, "\r\n") == 0) {
            // A CRLF followed by a blank continues the value. The extra step here and the loop's
            // own step pass over CR and LF, so the next character copied is that blank. Any other
            // CRLF ends the field.
            if (i + 2 < head.size() && (head[i + 2] == ' ' || head[i + 2] == '\t')) {
                ++i; // a fold: the blank after it stays
                continue;
            }
            break;
        }
        value += head[i];
    }
    // GMime returns a newly allocated string, so it is copied into `out` before being freed.
    gchar* decoded = g_mime_utils_header_decode_text(nullptr, value.c_str());
    std::string out = decoded;
    g_free(decoded);
    return out;
}

} // namespace

TEST(Compose, ADraftKeepsItsFieldsAsTyped) {
    std::string many;
    // Twelve addresses of about 29 characters make a list far longer than one header line, and the
    // unfinished "last@" keeps it from being parsed as a whole.
    for (int i = 0; i < 12; ++i)
        many += "person.number." + std::to_string(i) + "@example.org, ";
    many += "last@";
    struct Case {
        const char* name;
        // A pointer to member, so that one loop can fill To, Cc or Bcc as the table says.
        std::string OutgoingMessage::*field;
        const char* header;
        std::string text;
    };
    const Case cases[] = {
        {"unfinished address", &OutgoingMessage::to, "To", "bob@"},
        {"a finished and an unfinished one", &OutgoingMessage::to, "To",
         "Bob <bob@example.com>, ann@"},
        {"unfinished with a non-ASCII name", &OutgoingMessage::cc, "Cc", "Jörg Müller <joerg@"},
        {"a long unfinished list", &OutgoingMessage::to, "To", many},
        {"a draft's Bcc", &OutgoingMessage::bcc, "Bcc", "Secret Person <hidden@example.net>"},
        {"an unfinished Bcc", &OutgoingMessage::bcc, "Bcc", "hidden@"},
    };
    for (const auto& tc : cases) {
        OutgoingMessage m;
        m.subject = "Plan";
        m.body = "half written";
        m.*tc.field = tc.text;
        auto d = compose_draft("ana@example.org", m);
        ASSERT_TRUE(d) << tc.name << ": " << d.error().detail;
        // Unfolding and decoding must give back exactly what was typed. This covers Bcc too, which
        // a draft keeps because it would otherwise be lost when the draft is opened again.
        EXPECT_EQ(typed(d->mime, tc.header), tc.text) << tc.name;
        const std::string head = header_block(d->mime);
        std::size_t b = 0;
        while (b < head.size()) {
            // The block has no CRLF after its last line, so find returns npos there and min brings
            // it back to the end. `b` then moves past the size and the loop stops. The limit of 78
            // is the line length recommended for mail, without the CRLF.
            const std::size_t e = std::min(head.find("\r\n", b), head.size());
            EXPECT_LE(e - b, 78u) << tc.name << ": a header line is not folded";
            b = e + 2;
        }
        for (unsigned char ch : head)
            ASSERT_LT(ch, 0x80) << tc.name << ": raw 8-bit byte in the header block";
    }
    // A message to send still needs every address whole.
    OutgoingMessage m;
    // The same text was accepted as a draft in the first case above.
    m.to = "bob@";
    EXPECT_FALSE(compose_message("ana@example.org", m));
}

TEST(Compose, TheCallersMessageIdIsTheHeader) {
    OutgoingMessage m = simple();
    m.message_id = "<0123abcdef.x@corvella.invalid>";
    auto c = compose_message("ana@example.org", m);
    ASSERT_TRUE(c) << c.error().detail;
    // `message_id` keeps the angle brackets just as the caller gave them, while the parser's value
    // below comes without them.
    EXPECT_EQ(c->message_id, m.message_id);
    EXPECT_EQ(ParsedMessage(c->mime).message_id(), "0123abcdef.x@corvella.invalid");
}

TEST(Compose, MessageIdForm) {
    // 1 + 236 + 12 + 1 bytes. This one is accepted and the next longer one refused, which fixes
    // the limit at exactly 250.
    const std::string longest = "<" + std::string(236, 'a') + "@example.org>"; // 250 bytes
    // A valid id has one pair of angle brackets around one @ with something on both sides. Blanks,
    // control characters, quotes, backslashes and non-ASCII bytes are refused, so an accepted id
    // can go into a header as it is.
    const std::pair<std::string, bool> cases[] = {
        {"<a@b>", true},
        {"<0123456789abcdef0123456789abcdef@example.org>", true},
        {"<x.y+z@corvella.invalid>", true},
        {longest, true},
        {"<" + std::string(237, 'a') + "@example.org>", false},
        {"a@b", false},
        {"<a@b", false},
        {"<<a@b>>", false},
        {"<a@b@c>", false},
        {"<@b>", false},
        {"<a@>", false},
        {"<ab>", false},
        {"<a b@c>", false},
        {"<a@b>\r\nBcc: x@y", false},
        {"<a@b\r\n>", false},
        {std::string("<a\0@b>", 6), false},
        {"<\xc3\xa4@b>", false},
        {"<a\"b@c>", false},
        {"<a\\b@c>", false},
        {"", false},
    };
    for (const auto& [id, ok] : cases)
        EXPECT_EQ(valid_message_id(id), ok) << id;
}

TEST(Compose, ARepliesThreadingFromItsOriginal) {
    struct Case {
        const char* name;
        std::string message_id, references, in_reply_to;
        std::string expected_parent, expected_references;
    };
    // Thirty ids, r0 to r29, more than a reply passes on.
    std::string long_chain;
    for (int i = 0; i < 30; ++i)
        long_chain += "<r" + std::to_string(i) + "@x> ";
    // What is expected to remain: r0, which started the thread, and the 18 from r12 to r29. With
    // the new parent that makes 20 ids; r1 to r11 are dropped from the middle.
    std::string kept = "<r0@x>";
    for (int i = 12; i < 30; ++i)
        kept += " <r" + std::to_string(i) + "@x>";
    // Without References, the original's In-Reply-To stands in for the chain. Without a usable
    // Message-ID there is no parent to name, so both results are empty even if older references
    // exist.
    const Case cases[] = {
        {"first reply", "<a@x>", "", "", "<a@x>", "<a@x>"},
        {"references kept in order", "<c@x>", "<a@x>\t<b@x>", "<b@x>", "<c@x>", "<a@x> <b@x> <c@x>"},
        {"only In-Reply-To", "<b@x>", "", "<a@x>", "<b@x>", "<a@x> <b@x>"},
        {"the first and the latest of a long chain", "<new@x>", long_chain, "", "<new@x>", kept + " <new@x>"},
        {"odd ids left out", "<c@x>", "<a b@x> <ok@x> <\x01@x>", "", "<c@x>", "<ok@x> <c@x>"},
        {"no usable Message-ID", "<a b>", "<a@x>", "", "", ""},
        {"none at all", "", "<a@x>", "", "", ""},
    };
    for (const auto& c : cases) {
        const Threading t = reply_threading(c.message_id, c.references, c.in_reply_to);
        EXPECT_EQ(t.in_reply_to, c.expected_parent) << c.name;
        EXPECT_EQ(t.references, c.expected_references) << c.name;
    }
    // A line break a server's copy may hold never reaches the headers.
    EXPECT_EQ(kept_threading("<a@x>\r\nBcc: x@y", "<a@x>").references, "<a@x>");

    // The original was itself an answer to plan-1, so the reply names plan-2 as its parent and
    // lists both, oldest first.
    Threading t = reply_threading("<plan-2@example.org>", "<plan-1@example.org>", "");
    t.answers = "reply m1";
    auto sent = compose_message("ana@example.org", simple(), t);
    ASSERT_TRUE(sent) << sent.error().detail;
    const std::string headers = header_block(sent->mime);
    EXPECT_NE(headers.find("In-Reply-To: <plan-2@example.org>"), std::string::npos) << headers;
    EXPECT_NE(headers.find("References: <plan-1@example.org> <plan-2@example.org>"), std::string::npos)
        << headers;
    EXPECT_EQ(headers.find("X-Corvella-Answers"), std::string::npos) << "only a draft notes it";
    // The same threading given to a draft also writes `answers` into a header, so that which
    // message is being answered is not lost while the draft is stored.
    auto draft = compose_draft("ana@example.org", simple(), t);
    ASSERT_TRUE(draft);
    EXPECT_NE(header_block(draft->mime).find("X-Corvella-Answers: reply m1"), std::string::npos);
}
