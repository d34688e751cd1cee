// Opening a message reads its structure, its text and its small parts; an attachment's bytes
// come from the server only when it is downloaded. What the reader gets is what reading the
// whole message gives.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/stalling_proxy.hpp"
#include "sidecar/mail/imap_service.hpp"
#include "sidecar/mail/mime_fixtures.hpp"
#include "sidecar/mail/mime_parse.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace sidecar::mail;
using nlohmann::json;
using sidecar::testing::crlf;
using sidecar::testing::MailServers;
using sidecar::testing::StallingProxy;

namespace {

// Standard base64 in lines of 76 characters, as mailers write attachments.
std::string base64_lines(const std::string& in) {
    // Mail wants '+', '/' and '=' padding, unlike the URL-safe form used for ids.
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int column = 0;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, in.size() - i);
        // Up to three bytes fill a 24-bit group from the top, which is then read as four 6-bit
        // letters. For the two bytes "Ma", v is 0x4D6100; its first three groups are 19, 22 and 4,
        // giving T, W and E, and the missing third byte gives '=', so the result is TWE=.
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (n > 1)
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (n > 2)
            v |= static_cast<unsigned char>(in[i + 2]);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += n > 1 ? t[(v >> 6) & 63] : '=';
        out += n > 2 ? t[v & 63] : '=';
        // A full line holds 57 input bytes, and a break is written only if more input follows: 57
        // bytes give one line with no line end, 58 give a break and four more letters.
        if ((column += 4) == 76 && i + 3 < in.size()) {
            out += "\r\n";
            column = 0;
        }
    }
    return out;
}

AccountConfig account(const std::string& user, int port) {
    AccountConfig a;
    a.email = a.username = user;
    a.password = "secret";
    a.provider = "other";
    a.imap.host = "127.0.0.1";
    // Callers pass the server's IMAPS port, or a relay in front of it, and leave the security
    // setting at its default.
    a.imap.port = port;
    a.imap.allow_untrusted_loopback = true;
    return a;
}

// Looks the subject up in the default listing, up to 100 rows, and gives the id that the other
// calls take. A failed listing and an unknown subject both give an empty string, so a caller must
// check for that before using the id.
std::string id_of(MailService& svc, const std::string& subject) {
    ListRequest req;
    req.max_results = 100;
    auto page = svc.list(req);
    if (page)
        for (const auto& m : page->messages)
            if (m["subject"] == subject)
                return m["id"];
    return {};
}

// Written so that a reader that took the wrong part, or no part, shows something else.
const std::string kSingleText = "Subject: Single\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                                "Only text, caf\xc3\xa9.\r\n";
// No multipart surrounds the file: the message's own body is its one part, which IMAP numbers 1.
const std::string kSingleFile =
    "Subject: Single file\r\nMIME-Version: 1.0\r\nContent-Type: application/pdf; "
    "name=scan.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n";
// An empty text part leaves the body to the next one, too large to come along as a small part.
const std::string kEmptyFirstText =
    "Subject: Empty first\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"E\"\r\n\r\n"
    "--E\r\nContent-Type: text/plain\r\n\r\n\r\n"
    "--E\r\nContent-Type: text/plain\r\n\r\nThe second says it." +
    std::string(100 * 1024, '.') +
    "\r\n--E\r\n\r\nA part with no header at all.\r\n"
    "--E\r\nContent-Type: text/plain\r\n\r\nA third text part.\r\n--E--\r\n";

// Some mailers name every part: a large plain text named without a disposition is the body,
// too large to come along as a small part.
const std::string kNamedText =
    "Subject: Named text\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"N\"\r\n\r\n"
    "--N\r\nContent-Type: text/plain; charset=utf-8; name=\"Nachricht.txt\"\r\n\r\nHallo Anna," +
    std::string(100 * 1024, '.') +
    "\r\n--N\r\nContent-Type: application/pdf; name=\"plan.pdf\"\r\n\r\nPDF\r\n--N--\r\n";

} // namespace

// Bytes are counted at a relay between the engine and the server, so the test sees what really
// crossed the connection. Opening must stay small, downloading must move the whole encoded file,
// and the count of whole messages fetched must not change.
TEST(ImapOpenParts, ALargeAttachmentStaysOnTheServerUntilItIsDownloaded) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    // 6 MiB + 1 is 6291457 bytes, one more than a multiple of three, so the encoding ends in two
    // '=' signs. A size worked out from the encoded length alone can then come to 6291459, which
    // is why the size check below allows a difference of 2.
    std::string payload(6 * 1024 * 1024 + 1, '\0');
    // The fixed seed gives the same bytes on every run, and bytes without a pattern let a
    // misplaced or repeated piece show up in the comparison.
    std::mt19937 rng(7);
    for (auto& c : payload)
        c = static_cast<char>(rng());
    const std::string encoded = base64_lines(payload);
    MailServers servers;
    servers.add_user("big@example.org", "secret");
    // The large PDF stands between the text and the small inline image that the HTML names by its
    // content id. Reading the message from the start up to the image would therefore bring the PDF
    // along; only asking for single parts keeps it out.
    servers.seed(
        "big@example.org", "",
        "From: Ann <ann@example.org>\r\nTo: big@example.org\r\nSubject: The report\r\n"
        "Date: Mon, 2 Nov 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n\r\n"
        "--OUT\r\nContent-Type: multipart/alternative; boundary=\"ALT\"\r\n\r\n"
        "--ALT\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe report is attached.\r\n"
        "--ALT\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        "<p>The report is attached. <img src=\"cid:logo@x\"></p>\r\n--ALT--\r\n"
        "--OUT\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
        "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
            encoded +
            "\r\n--OUT\r\nContent-Type: image/gif\r\nContent-ID: <logo@x>\r\n"
            "Content-Disposition: inline\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            "R0lGODlh\r\n--OUT--\r\n");
    ASSERT_TRUE(servers.start());
    StallingProxy relay(servers.imaps_port());
    auto svc = make_imap_service(account("big@example.org", relay.port()), {});
    // The listing is done before the first reading of the relay's counter, so its traffic is not
    // charged to opening the message.
    const std::string id = id_of(*svc, "The report");
    ASSERT_FALSE(id.empty());
    const auto whole_before = whole_messages_fetched();

    // from_server() is a running total, so what one step cost is the difference between two
    // readings.
    const std::size_t before_open = relay.from_server();
    auto m = svc->message(id, std::nullopt);
    ASSERT_TRUE(m) << m.error().detail;
    const std::size_t opened = relay.from_server() - before_open;
    // The encoded file is over 8 MiB. 256 KiB leaves room for the structure, the text, the image
    // and TLS overhead, but not for the file.
    EXPECT_LT(opened, 256u * 1024) << "opening read the attachment";
    EXPECT_EQ((*m)["body_text"], "The report is attached.");
    EXPECT_NE((*m)["body_html"].get<std::string>().find("cid:logo@x"), std::string::npos);
    ASSERT_EQ((*m)["attachments"].size(), 2u);
    // Attachments come in the order of their parts: the PDF first, the image second.
    const json& pdf = (*m)["attachments"][0];
    EXPECT_EQ(pdf["filename"], "report.pdf");
    EXPECT_EQ(pdf["mime_type"], "application/pdf");
    EXPECT_FALSE(pdf["is_inline"].get<bool>());
    // From the encoded size: exact but for the padding base64 leaves unknown.
    EXPECT_NEAR(pdf["size"].get<double>(), static_cast<double>(payload.size()), 2.0);
    const json& logo = (*m)["attachments"][1];
    EXPECT_EQ(logo["content_id"], "logo@x");
    EXPECT_TRUE(logo["is_inline"].get<bool>());
    EXPECT_EQ(logo["size"], 6); // small parts come along, with their exact size
    EXPECT_EQ((*m)["attachment_count"], 2);

    const std::size_t before_download = relay.from_server();
    auto file = svc->attachment_file(id, pdf["attachment_id"], std::nullopt, std::nullopt);
    ASSERT_TRUE(file) << file.error().detail;
    EXPECT_EQ(file->mime_type, "application/pdf");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 6 MiB strings on a mismatch.
    EXPECT_TRUE(file->bytes == payload) << "the download differs from the file sent";
    // At least the encoded length has to cross the relay now, which shows the bytes were not
    // already fetched on opening.
    EXPECT_GE(relay.from_server() - before_download, encoded.size());
    // The PDF was asked for by its attachment id; the image is asked for by index with an empty
    // id, so both ways of naming a part are used.
    auto gif = svc->attachment(id, "", logo["attachment_index"].get<int>(), std::nullopt);
    ASSERT_TRUE(gif);
    EXPECT_EQ(*gif, "GIF89a");
    EXPECT_EQ(whole_messages_fetched(), whole_before);
}

// Each message as the reader gets it, read part by part, against parse_message of the whole.
TEST(ImapOpenParts, ReadPartByPartAMessageReadsAsWhole) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    struct Case {
        const char* name;
        std::string raw;
        std::string body_starts = {}; // checked when given
    };
    const Case cases[] = {
        {"alternative, invitation and files", crlf(sidecar::testing::kFull)},
        {"nested message and continued names", crlf(sidecar::testing::kNested)},
        {"one text part", kSingleText},
        {"one file part", kSingleFile},
        {"an empty first text part", kEmptyFirstText},
        {"plain text named without a disposition", kNamedText, "Hallo Anna,"},
    };
    MailServers servers;
    servers.add_user("parts@example.org", "secret");
    // The order of seeding matters, since the rows are matched to the cases by position further
    // down.
    for (const auto& c : cases)
        servers.seed("parts@example.org", "", c.raw);
    ASSERT_TRUE(servers.start());
    auto svc = make_imap_service(account("parts@example.org", servers.imaps_port()), {});
    ListRequest req;
    auto page = svc->list(req);
    ASSERT_TRUE(page);
    // This must stop the test on a mismatch, because the loop below indexes the rows by the number
    // of cases.
    ASSERT_EQ(page->messages.size(), std::size(cases));
    const auto whole_before = whole_messages_fetched();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Newest first: the last seeded is the first row.
        const std::string id = page->messages[std::size(cases) - 1 - i]["id"];
        auto m = svc->message(id, std::nullopt);
        ASSERT_TRUE(m) << c.name;
        // The reference is parsed locally from the seeded text, without the server.
        auto whole = parse_message(c.raw);
        ASSERT_TRUE(whole);
        EXPECT_EQ((*m)["body_text"], whole->body_text) << c.name;
        // Equality with the whole parse would also hold if both readings missed the body, so a
        // case can pin the start of the text itself. An empty body_starts matches any text.
        EXPECT_TRUE((*m)["body_text"].get<std::string>().starts_with(c.body_starts)) << c.name;
        EXPECT_EQ((*m)["body_html"], whole->body_html) << c.name;
        ASSERT_EQ((*m)["attachments"].size(), whole->attachments.size()) << c.name;
        for (std::size_t k = 0; k < whole->attachments.size(); ++k) {
            const auto& want = whole->attachments[k];
            const json& got = (*m)["attachments"][k];
            EXPECT_EQ(got["filename"], want.filename) << c.name;
            EXPECT_EQ(got["mime_type"], want.mime_type) << c.name;
            EXPECT_EQ(got["size"], want.size) << c.name << " " << want.filename;
            EXPECT_EQ(got["attachment_index"], want.index) << c.name;
            // A part without a content id may lack the key, which then counts as an empty string.
            EXPECT_EQ(got.value("content_id", ""), want.content_id) << c.name;
            EXPECT_EQ(got["is_inline"], want.is_inline) << c.name;
            auto bytes = svc->attachment(id, got["attachment_id"], std::nullopt, std::nullopt);
            ASSERT_TRUE(bytes) << c.name << " " << want.filename;
            // The bytes fetched by attachment id are compared with those cut from the seeded text
            // by index, so an id that led to another part would show here.
            EXPECT_EQ(*bytes, part_bytes(c.raw, want.index)) << c.name << " " << want.filename;
        }
        // A message without invitations may leave the key out; the empty array makes that count as
        // none.
        const json invites = m->value("calendar_invites", json::array());
        ASSERT_EQ(invites.size(), whole->invites.size()) << c.name;
        for (std::size_t k = 0; k < invites.size(); ++k)
            EXPECT_EQ(invites[k]["ics_text"], whole->invites[k].ics_text) << c.name;
    }
    EXPECT_EQ(whole_messages_fetched(), whole_before) << "a message was read whole";
}

// A list of files (All Files) is made from the listing: each row that counts attachments lists
// them as opening the message gives them, names decoded, with the part to fetch each by, so
// no message need be read for its files.
TEST(ImapOpenParts, TheListingListsTheFilesOpeningTheMessageGives) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    const std::pair<const char*, std::string> cases[] = {
        {"alternative, invitation and files", crlf(sidecar::testing::kFull)},
        {"nested message and continued names", crlf(sidecar::testing::kNested)},
        {"one text part", kSingleText},
        {"one file part", kSingleFile},
        {"plain text named without a disposition", kNamedText},
    };
    MailServers servers;
    servers.add_user("files@example.org", "secret");
    for (const auto& c : cases)
        servers.seed("files@example.org", "", c.second);
    ASSERT_TRUE(servers.start());
    auto svc = make_imap_service(account("files@example.org", servers.imaps_port()), {});
    auto page = svc->list(ListRequest{});
    ASSERT_TRUE(page);
    ASSERT_EQ(page->messages.size(), std::size(cases));
    int listed = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const char* name = cases[i].first;
        // The newest message is listed first, so with five cases the first one seeded is in row 4.
        const json& row = page->messages[std::size(cases) - 1 - i];
        const int count = row["attachment_count"];
        // A row that counts no files must leave the key out altogether, not carry an empty list.
        if (count == 0) {
            EXPECT_FALSE(row.contains("attachments")) << name;
            continue;
        }
        ASSERT_TRUE(row.contains("attachments")) << name;
        ASSERT_EQ(row["attachments"].size(), static_cast<std::size_t>(count)) << name;
        auto opened = svc->message(row["id"], std::nullopt);
        ASSERT_TRUE(opened) << name;
        for (const json& file : row["attachments"]) {
            ++listed;
            // Files are paired by attachment id, not by position. The pointer stays null when
            // opening the message gives no such id, and the assertion then stops the test before
            // it is followed.
            const json* same = nullptr;
            for (const json& a : (*opened)["attachments"])
                if (a["attachment_id"] == file["attachment_id"])
                    same = &a;
            ASSERT_NE(same, nullptr) << name << " " << file.dump();
            EXPECT_EQ(file["filename"], (*same)["filename"]) << name;
            EXPECT_EQ(file["mime_type"], (*same)["mime_type"]) << name;
            EXPECT_EQ(file["attachment_index"], (*same)["attachment_index"]) << name;
            // The listed size only has to be close: for a real size of 1000 bytes the allowance is
            // 3 + 50, so 53 either way, and for 20 bytes it is 4.
            const double size = file["size"], real = (*same)["size"];
            EXPECT_NEAR(size, real, 3 + real / 20) << name << " " << file["filename"];
        }
    }
    // Rows without files skip the comparisons, so this floor keeps the test from passing when the
    // listing reports no files at all.
    EXPECT_GE(listed, 4);
}
