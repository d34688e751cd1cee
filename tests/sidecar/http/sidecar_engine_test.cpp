// The HTTP routes on the real IMAP engine against Dovecot on loopback.
#include "sidecar/mail/imap_service.hpp"
#include "sidecar/routes/app.hpp"
#include "sidecar/fixture/engine_backend.hpp"
#include "sidecar/fixture/mail_servers.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using sidecar::testing::MailServers;

// Builds a small message with CRLF line ends and one blank line between header and body. The day
// goes into both the Date and the Message-ID, so day 3 gives the id s3@x; seed a mailbox with
// different days to keep the ids apart.
std::string plain(const std::string& subject, int day) {
    return "From: Sender <sender@example.org>\r\nTo: eve@example.org\r\nSubject: " + subject + "\r\nDate: Mon, " +
           std::to_string(day) + " Nov 2026 10:00:00 +0000\r\nMessage-ID: <s" + std::to_string(day) +
           "@x>\r\n\r\nbody of " + subject + "\r\n";
}

// Walks one mailbox through the whole chain, where every step feeds on an earlier one: the token
// from sign-in authorises the listing, the id from the listing is opened and starred, and the
// starred listing proves that the flag reached the server.
TEST(SidecarEngine, SignInListOpenAndStarThroughHttp) {
    if (!MailServers::available()) GTEST_SKIP() << "dovecot is not installed";
    MailServers servers;
    servers.add_user("eve@example.org", "eve-secret");
    // Five messages, Note 1 to Note 5, are in place before the server starts. The counts further
    // down (five at sign-in, a next page after two) depend on this number.
    for (int i = 1; i <= 5; ++i) servers.seed("eve@example.org", "", plain("Note " + std::to_string(i), i));
    ASSERT_TRUE(servers.start());

    // The process id keeps runs in parallel out of each other's folder. Removing the folder first
    // clears what an earlier process with the same id may have left.
    auto dir = std::filesystem::temp_directory_path() / ("sidecar-engine-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    sidecar::http::Settings hs;
    // Port 0 lets the system pick a free port, so nothing here may assume a number; the client
    // asks port() once bind() has succeeded.
    hs.port = 0;
    sidecar::routes::AppSettings as;
    as.allow_untrusted_loopback = true; // the test servers' own certificates
    as.data_dir = dir;
    // The factory holds dir by reference, so dir has to be declared before app and outlive it.
    // Every account it is called for shares the one cache file in that folder.
    auto app = sidecar::routes::App::create(hs, as, [&](const sidecar::mail::AccountConfig& a) {
        return sidecar::mail::make_imap_service(a, dir / "mail-cache.sqlite3");
    });
    ASSERT_TRUE(app);
    // Binding happens on this thread so that port() is known when the client is built. serve()
    // then gets a thread of its own, which ends after the stop() at the bottom.
    ASSERT_TRUE((*app)->bind());
    std::thread serving([&] { (*app)->serve(); });
    httplib::Client cli("127.0.0.1", (*app)->port());
    // A sign-in reply waits for the back end's own round trips to the IMAP server, so the client
    // is given a full minute.
    cli.set_read_timeout(60, 0);

    json login = {{"email", "eve@example.org"}, {"provider", "other"}, {"imap_server", "127.0.0.1"},
                  {"imap_port", servers.imaps_port()}, {"allow_untrusted_loopback", true}};
    // The failing attempt and the good one share the same JSON apart from the password, so the 401
    // can only be about the password and not about the server fields.
    login["password"] = "wrong";
    auto bad = cli.Post("/api/sidecar/auth/login", login.dump(), "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 401);
    EXPECT_TRUE(json::parse(bad->body)["detail"].is_string());
    // The rejected password must not come back in the reply. The search is for the bare word, so
    // an error text that used the word itself would fail here as well.
    EXPECT_EQ(bad->body.find("wrong"), std::string::npos);

    login["password"] = "eve-secret";
    auto ok = cli.Post("/api/sidecar/auth/login", login.dump(), "application/json");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status, 200) << ok->body;
    auto signed_in = json::parse(ok->body);
    EXPECT_EQ(signed_in["mailbox"]["messages"].size(), 5u);
    const httplib::Headers h = {{"Authorization", "Bearer " + signed_in["token"].get<std::string>()}};

    // With five messages and a page size of two there has to be a second page, hence a string
    // token and not null.
    auto first = json::parse(cli.Get("/api/imap/inbox?max_results=2", h)->body);
    ASSERT_EQ(first["messages"].size(), 2u);
    ASSERT_TRUE(first["nextPageToken"].is_string());
    const std::string id = first["messages"][0]["id"];

    // The id is put into the path as it came, so the ids the engine hands out must work in a URL
    // without escaping.
    auto full = cli.Get(("/api/imap/messages/" + id + "?folder=inbox").c_str(), h);
    ASSERT_EQ(full->status, 200) << full->body;
    // Looks for the common part of the body text and leaves out the number, because the test makes
    // no assumption about which note is listed first.
    EXPECT_NE(json::parse(full->body)["body_text"].get<std::string>().find("body of Note"), std::string::npos);

    auto star = cli.Post("/api/imap/messages/star", h, json({{"message_id", id}, {"folder", "inbox"}}).dump(), "application/json");
    ASSERT_EQ(star->status, 200) << star->body;
    // The star is checked through a separate listing and not through the reply to the action.
    // Exactly one hit with the same subject shows that the right message, and no other, was
    // flagged.
    auto starred = json::parse(cli.Get("/api/imap/starred", h)->body);
    ASSERT_EQ(starred["messages"].size(), 1u);
    EXPECT_EQ(starred["messages"][0]["subject"], first["messages"][0]["subject"]);

    // Against the real server just an error status and a JSON detail are required; the exact code
    // for an unknown id is pinned by the tests with the in-memory engine.
    auto missing = cli.Get("/api/sidecar/mailbox/messages/doesnotexist?folder=inbox", h);
    EXPECT_GE(missing->status, 400);
    EXPECT_TRUE(json::parse(missing->body)["detail"].is_string());

    (*app)->stop();
    // The thread must have left serve() before app goes out of scope, and a std::thread that is
    // still joinable when destroyed ends the process.
    serving.join();
    std::filesystem::remove_all(dir);
}

// Extends the fixture's IMAP sign-in body with the SMTP fields when a submission server is
// running. A submission port of 0 means there is none, and the body then stays IMAP only.
json account(const MailServers& servers, const std::string& email, const std::string& password) {
    json a = sidecar::testing::imap_sign_in(servers, email, password);
    if (servers.submission_port() != 0) {
        a["smtp_server"] = "127.0.0.1";
        a["smtp_port"] = servers.submission_port();
        a["smtp_starttls"] = true;
    }
    return a;
}

using Backend = sidecar::testing::EngineBackend;

// A fresh data folder, removed even when an assertion ends the test early.
struct DataDir {
    std::filesystem::path path;
    // The folder is emptied before use, so a database left behind by a crashed run cannot supply
    // accounts or sessions to this one.
    explicit DataDir(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~DataDir() {
        // The error_code overload keeps remove_all from throwing; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Takes the parsed reply of a sign-in, switch or restore, which carry the token under the same
// key. Check the status before calling: on a const JSON object the key has to exist.
httplib::Headers bearer(const json& signed_in) {
    return {{"Authorization", "Bearer " + signed_in["token"].get<std::string>()}};
}

// Follows one attachment from the sender's request through SMTP delivery to the recipient's
// download, byte for byte, then checks who may fetch it. The draft at the end uses the sender's
// token again, after the second account has signed in.
TEST(SidecarEngine, SendWithAttachmentReachesTheRecipientAndDraftLandsInDrafts) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    if (!MailServers::submission_available()) GTEST_SKIP() << "dovecot-submissiond or msmtp-mta is not installed";
    MailServers servers;
    servers.add_user("alice@example.org", "alice-secret");
    servers.add_user("bob@example.org", "bob-secret");
    ASSERT_TRUE(servers.start());
    DataDir data("sidecar-send");
    const auto& dir = data.path;
    {
        // The inner block ends the back end before the data folder is removed and before the mail
        // servers go away, since it uses both.
        Backend be(dir);
        ASSERT_TRUE(be.app);
        auto cli = be.client();
        auto a = cli.Post("/api/sidecar/auth/login",
                          account(servers, "alice@example.org", "alice-secret").dump(),
                          "application/json");
        ASSERT_TRUE(a);
        ASSERT_EQ(a->status, 200) << a->body;
        const auto alice = bearer(json::parse(a->body));

        // Bytes that survive only a faithful transfer encoding: NUL, CR, LF, high bytes.
        std::string bytes;
        // 37 and 256 share no factor, so 256 steps in a row give every byte value once: 0, 37, 74
        // and so on, with i = 7 wrapping from 259 to 3. 3000 steps make eleven full rounds and
        // part of a twelfth.
        for (int i = 0; i < 3000; ++i)
            bytes.push_back(static_cast<char>((i * 37) % 256));
        // A line holding just a dot is what ends a message in SMTP, so raw, unencoded content
        // would be cut off here. With these 8 bytes the attachment is 3008 bytes long.
        bytes += "\r\n.\r\nend";
        // The length macro counts the closing NUL too. 3008 bytes make 1003 groups of four
        // characters, 4012 in all, so the buffer is 4013 long.
        std::string b64(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
        sodium_bin2base64(b64.data(), b64.size(),
                          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        // Cuts the buffer back to the text itself, 4012 characters. Otherwise the NUL would travel
        // inside the JSON string as part of the base64 data.
        b64.resize(std::strlen(b64.c_str()));
        // The MIME type is sent with a capital letter on purpose, as the checks below expect it
        // back in lower case. json::array makes sure that the single attachment stays an element
        // of a list.
        json mail = {{"to", "bob@example.org"},
                     {"subject", "Quarterly figures"},
                     {"body", "The figures are attached."},
                     {"attachments", json::array({{{"filename", "figures.bin"},
                                                   {"mime_type", "application/x-Figures"},
                                                   {"data", b64}}})}};
        auto sent = cli.Post("/api/imap/send", alice, mail.dump(), "application/json");
        ASSERT_TRUE(sent);
        ASSERT_EQ(sent->status, 200) << sent->body;

        // Delivery is synchronous, so the recipient's inbox holds it now.
        auto b =
            cli.Post("/api/sidecar/auth/login",
                     account(servers, "bob@example.org", "bob-secret").dump(), "application/json");
        ASSERT_EQ(b->status, 200) << b->body;
        const auto bob = bearer(json::parse(b->body));
        auto inbox = json::parse(cli.Get("/api/imap/inbox", bob)->body);
        ASSERT_EQ(inbox["messages"].size(), 1u) << inbox.dump();
        EXPECT_EQ(inbox["messages"][0]["subject"], "Quarterly figures");
        const std::string id = inbox["messages"][0]["id"];
        auto full = cli.Get(("/api/imap/messages/" + id + "?folder=inbox").c_str(), bob);
        ASSERT_EQ(full->status, 200) << full->body;
        auto message = json::parse(full->body);
        // An exact comparison: a line break left over from the transfer at the end of the text
        // would fail it.
        EXPECT_EQ(message["body_text"], "The figures are attached.");
        ASSERT_EQ(message["attachments"].size(), 1u) << message.dump();
        const auto& att = message["attachments"][0];
        EXPECT_EQ(att["filename"], "figures.bin");
        EXPECT_EQ(att["mime_type"], "application/x-figures");
        // This first download names the part by id and by index together; the helper further down
        // sends the index alone, so that both ways are covered.
        auto got = cli.Post("/api/attachments/download", bob,
                            json({{"message_id", id},
                                  {"attachment_id", att["attachment_id"]},
                                  {"attachment_index", att["attachment_index"]},
                                  {"folder", "inbox"}})
                                .dump(),
                            "application/json");
        ASSERT_EQ(got->status, 200) << got->body;
        // Compared inside EXPECT_TRUE so that a failure prints two sizes and not thousands of
        // binary bytes.
        EXPECT_TRUE(got->body == bytes)
            << "got " << got->body.size() << " bytes, sent " << bytes.size();
        EXPECT_EQ(got->get_header_value("Content-Type"), "application/x-figures");

        // A row names its inbox: its own inbox by address or session answers, another's
        // inbox under this bearer does not, and a part that is not there is not found.
        const auto signed_in = json::parse(b->body);
        // The address form of an inbox is the provider, a colon and the email. The provider is
        // taken from the sign-in reply and not written out, so the test follows whatever name the
        // back end settled on.
        const std::string bob_inbox = signed_in["provider"].get<std::string>() + ":bob@example.org";
        // update() lets the caller's keys win over the defaults, so passing attachment_index 99
        // replaces the real index while message and folder stay the same.
        auto download = [&](const json& extra) {
            json req = {{"message_id", id}, {"attachment_index", att["attachment_index"]}, {"folder", "inbox"}};
            req.update(extra);
            return cli.Post("/api/attachments/download", bob, req.dump(), "application/json");
        };
        for (const json& own : {json({{"mailbox_account_id", bob_inbox}}),
                                json({{"mailbox_account_id", signed_in["session_id"]}})}) {
            auto mine = download(own);
            ASSERT_EQ(mine->status, 200) << own.dump() << mine->body;
            EXPECT_TRUE(mine->body == bytes) << own.dump();
        }
        // The other inbox is signed in on this same back end, so the 403 is about whose token was
        // sent and not about an unknown account. The refusal must not give away the file name
        // either.
        auto other = download({{"mailbox_account_id", signed_in["provider"].get<std::string>() + ":alice@example.org"}});
        EXPECT_EQ(other->status, 403) << other->body;
        EXPECT_EQ(other->body.find("figures"), std::string::npos);
        auto missing = download({{"attachment_index", 99}, {"mailbox_account_id", bob_inbox}});
        EXPECT_EQ(missing->status, 404);
        EXPECT_EQ(json::parse(missing->body)["detail"], "Attachment not found");

        json draft = {{"to", "bob@example.org"},
                      {"subject", "Unfinished thought"},
                      {"body", "to be continued"}};
        auto saved = cli.Post("/api/imap/drafts/save", alice, draft.dump(), "application/json");
        ASSERT_EQ(saved->status, 200) << saved->body;
        auto drafts = json::parse(cli.Get("/api/imap/drafts", alice)->body);
        // Exactly one draft also shows that the message sent earlier left no copy in this folder.
        ASSERT_EQ(drafts["messages"].size(), 1u) << drafts.dump();
        EXPECT_EQ(drafts["messages"][0]["subject"], "Unfinished thought");
    }
}

// Every message file in a user's INBOX, as delivered.
std::vector<std::string> delivered(const MailServers& servers, const std::string& user) {
    std::vector<std::string> out;
    // In a Maildir, new holds mail no client has picked up yet and cur the rest, so both are read.
    // The result follows directory order, which is unspecified.
    for (const char* sub : {"new", "cur"}) {
        const auto dir = servers.root() / "mail" / user / "Maildir" / sub;
        // A mailbox may not have these folders yet, for instance before its first mail. That
        // counts as no messages and not as an error.
        if (!std::filesystem::is_directory(dir))
            continue;
        for (const auto& f : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(f.path(), std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return out;
}

// The header block of a message, unfolded, one "name: value" per entry, names lower-cased.
std::vector<std::string> header_lines(const std::string& raw) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        // A last line without a newline runs to the end of the text; pos then becomes size + 1 and
        // the loop stops.
        auto end = raw.find('\n', pos);
        if (end == std::string::npos)
            end = raw.size();
        std::string line = raw.substr(pos, end - pos);
        pos = end + 1;
        // Dropping a trailing CR makes the function work for files stored with CRLF as well as
        // with plain LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The first empty line closes the header block, so text in the body that looks like a
        // header is never picked up.
        if (line.empty())
            break;
        // A line that starts with a blank or tab continues the header before it and is joined with
        // that blank kept: To: a, followed by an indented b becomes to: a, b. Without this,
        // searches would miss addresses on folded lines.
        if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
            out.back() += line;
            continue;
        }
        // Only the name is lower-cased; Subject: Hi becomes subject: Hi. A line without a colon is
        // lower-cased whole, because substr with npos takes everything and the second part comes
        // out empty.
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::ranges::transform(name, name.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        out.push_back(name + line.substr(colon == std::string::npos ? line.size() : colon));
    }
    return out;
}

TEST(SidecarEngine, SendToManyRecipientsReachesEachAndHidesBcc) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    if (!MailServers::submission_available())
        GTEST_SKIP() << "dovecot-submissiond or msmtp-mta is not installed";
    MailServers servers;
    // The first entry is the sender and the other five are recipients; the loops below rely on
    // that position.
    const std::vector<std::string> people = {"alice@example.org", "jane@example.org",
                                             "bob@example.org",   "carl@example.org",
                                             "dora@example.org",  "hidden@example.org"};
    for (const auto& p : people)
        servers.add_user(p, "pw-" + p);
    ASSERT_TRUE(servers.start());
    DataDir data("sidecar-many");
    Backend be(data.path);
    ASSERT_TRUE(be.app);
    auto cli = be.client();
    auto a = cli.Post("/api/sidecar/auth/login",
                      account(servers, "alice@example.org", "pw-alice@example.org").dump(),
                      "application/json");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200) << a->body;

    // Commas inside quoted display names must not split an address.
    json mail = {{"to", "\"Doe, Jane\" <jane@example.org>, bob@example.org"},
                 {"cc", "\"Carl, the Third\" <carl@example.org>"},
                 {"bcc", "dora@example.org, \"Hidden, Person\" <hidden@example.org>"},
                 {"subject", "Seating plan"},
                 {"body", "Tables are assigned."}};
    auto sent =
        cli.Post("/api/imap/send", bearer(json::parse(a->body)), mail.dump(), "application/json");
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, 200) << sent->body;

    // Reads the delivered files straight from disk and not through the back end, so the headers
    // are judged as the mail server stored them.
    for (const auto& p : std::vector<std::string>(people.begin() + 1, people.end())) {
        auto got = delivered(servers, p);
        ASSERT_EQ(got.size(), 1u) << p << " received " << got.size() << " copies";
        const auto headers = header_lines(got[0]);
        // Joins the values of all headers with this name and gives an empty string when there is
        // none, which is what the bcc check expects. The colon in the prefix keeps a longer name
        // from matching.
        auto header = [&](const std::string& name) {
            std::string all;
            for (const auto& h : headers)
                if (h.rfind(name + ":", 0) == 0)
                    all += h.substr(name.size() + 1);
            return all;
        };
        EXPECT_NE(header("subject").find("Seating plan"), std::string::npos) << p;
        EXPECT_NE(header("to").find("\"Doe, Jane\" <jane@example.org>"), std::string::npos)
            << header("to");
        EXPECT_NE(header("to").find("bob@example.org"), std::string::npos) << header("to");
        EXPECT_NE(header("cc").find("carl@example.org"), std::string::npos) << header("cc");
        EXPECT_EQ(header("bcc"), "") << p;
        // Neither blind recipient may show anywhere in what others receive.
        for (const auto& h : headers) {
            if (h.rfind("delivered-to:", 0) == 0 || h.rfind("received:", 0) == 0 ||
                h.rfind("return-path:", 0) == 0)
                continue; // written by the delivering server for this mailbox alone
            // This also holds for the copies of the two blind recipients themselves, so neither of
            // them learns of the other.
            EXPECT_EQ(h.find("dora@"), std::string::npos) << p << ": " << h;
            EXPECT_EQ(h.find("hidden@"), std::string::npos) << p << ": " << h;
        }
    }
    // The sender's inbox stays empty: no bounce came back and the sender was not made a recipient.
    EXPECT_TRUE(delivered(servers, "alice@example.org").empty());
}

// Sorts the subjects so that callers can compare them without depending on listing order. On
// failure it returns the error body, or a note that no reply came, as the single entry, and the
// failed comparison then prints the reason.
std::vector<std::string> subjects(httplib::Client& cli, const httplib::Headers& h) {
    auto r = cli.Get("/api/imap/inbox", h);
    std::vector<std::string> out;
    if (!r || r->status != 200)
        return {r ? r->body : "no reply"};
    const auto page = json::parse(r->body);
    for (const auto& m : page["messages"])
        out.push_back(m["subject"]);
    std::ranges::sort(out);
    return out;
}

TEST(SidecarEngine, TwoAccountsSwitchAndRestoreAfterRestartOnTheSameDataFolder) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    MailServers servers;
    servers.add_user("ann@example.org", "ann-secret");
    servers.add_user("ben@example.org", "ben-secret");
    for (int i = 1; i <= 3; ++i)
        servers.seed("ann@example.org", "", plain("Ann " + std::to_string(i), i));
    // Days 11 and 12 keep these Message-IDs apart from the first account's, which use days 1 to 3.
    for (int i = 1; i <= 2; ++i)
        servers.seed("ben@example.org", "", plain("Ben " + std::to_string(i), i + 10));
    ASSERT_TRUE(servers.start());
    const std::vector<std::string> ann_inbox = {"Ann 1", "Ann 2", "Ann 3"},
                                   ben_inbox = {"Ben 1", "Ben 2"};
    DataDir data("sidecar-accounts");
    const auto& dir = data.path;
    // Declared outside the blocks because the cookie and the two session ids are what the second
    // block compares with after the restart.
    std::string cookie, ann_sid, ben_sid;
    {
        Backend be(dir);
        ASSERT_TRUE(be.app);
        auto cli = be.client();
        auto a =
            cli.Post("/api/sidecar/auth/login",
                     account(servers, "ann@example.org", "ann-secret").dump(), "application/json");
        ASSERT_EQ(a->status, 200) << a->body;
        auto set = a->get_header_value("Set-Cookie");
        // Keeps the name=value part before the first semicolon. The attributes after it are meant
        // for the client and are not sent back.
        cookie = set.substr(0, set.find(';'));
        ASSERT_FALSE(cookie.empty());
        auto ann = json::parse(a->body);
        ann_sid = ann["session_id"];

        auto b =
            cli.Post("/api/sidecar/auth/login", {{"Cookie", cookie}},
                     account(servers, "ben@example.org", "ben-secret").dump(), "application/json");
        ASSERT_EQ(b->status, 200) << b->body;
        auto ben = json::parse(b->body);
        ben_sid = ben["session_id"];
        ASSERT_NE(ann_sid, ben_sid);

        // Both sessions work side by side, each on its own mailbox.
        EXPECT_EQ(subjects(cli, bearer(ann)), ann_inbox);
        EXPECT_EQ(subjects(cli, bearer(ben)), ben_inbox);
        auto list = json::parse(cli.Get("/api/sidecar/auth/accounts", bearer(ben))->body);
        ASSERT_EQ(list["accounts"].size(), 2u) << list.dump();
        EXPECT_EQ(list["active_session_id"], ben_sid);

        // Ben's token does not open Ann's inbox; her own does.
        EXPECT_EQ(cli.Post(("/api/sidecar/auth/switch/" + ann_sid).c_str(),
                           {{"Authorization", "Bearer " + ben["token"].get<std::string>()},
                            {"Cookie", cookie}},
                           "{}", "application/json")
                      ->status,
                  403);
        // The same switch as above, now with the target inbox's own token. The reply brings a new
        // token, so the checks after it use switched and not ann.
        auto sw = cli.Post(
            ("/api/sidecar/auth/switch/" + ann_sid).c_str(),
            {{"Authorization", "Bearer " + ann["token"].get<std::string>()}, {"Cookie", cookie}},
            "{}", "application/json");
        ASSERT_EQ(sw->status, 200) << sw->body;
        auto switched = json::parse(sw->body);
        EXPECT_EQ(switched["user_email"], "ann@example.org");
        EXPECT_EQ(subjects(cli, bearer(switched)), ann_inbox);
        list = json::parse(cli.Get("/api/sidecar/auth/accounts", bearer(switched))->body);
        EXPECT_EQ(list["active_session_id"], ann_sid);
    }
    {
        // A new server object on the same data folder: only the cookie carries over.
        Backend be(dir);
        ASSERT_TRUE(be.app);
        auto cli = be.client();
        auto none = cli.Post("/api/sidecar/auth/restore", "{}", "application/json");
        EXPECT_EQ(none->status, 401);
        // Without a named session the restore follows the active inbox as it was left: the one
        // switched to last, not the one that signed in last.
        auto r =
            cli.Post("/api/sidecar/auth/restore", {{"Cookie", cookie}}, "{}", "application/json");
        ASSERT_EQ(r->status, 200) << r->body;
        auto restored = json::parse(r->body);
        EXPECT_EQ(restored["user_email"], "ann@example.org");
        EXPECT_EQ(restored["session_id"], ann_sid);
        EXPECT_EQ(subjects(cli, bearer(restored)), ann_inbox);

        // The other account comes back too, from the saved credentials: its own restore gives
        // it a token without moving the active inbox, and that token switches to it.
        auto back = cli.Post("/api/sidecar/auth/restore", {{"Cookie", cookie}},
                             json{{"session_id", ben_sid}}.dump(), "application/json");
        ASSERT_EQ(back->status, 200) << back->body;
        EXPECT_EQ(json::parse(back->body)["user_email"], "ben@example.org");
        EXPECT_EQ(json::parse(cli.Get("/api/sidecar/auth/accounts", bearer(restored))->body)["active_session_id"],
                  ann_sid);
        auto sw = cli.Post(("/api/sidecar/auth/switch/" + ben_sid).c_str(),
                           {{"Authorization", "Bearer " + json::parse(back->body)["token"].get<std::string>()},
                            {"Cookie", cookie}},
                           "{}", "application/json");
        ASSERT_EQ(sw->status, 200) << sw->body;
        // Listing this inbox on the new server object needs a fresh IMAP login, so the saved
        // password must have been readable again.
        EXPECT_EQ(subjects(cli, bearer(json::parse(sw->body))), ben_inbox);
    }
}

} // namespace

// The sidebar's labels: the server's special folders as "system", its own as "user", each with
// the counts of the moment, another client's reading included.
TEST(SidecarEngine, LabelsNameTheServersOwnFoldersUserAndFollowOtherClients) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    MailServers servers;
    servers.add_user("lb@example.org", "lb-secret");
    servers.seed("lb@example.org", "", plain("Inbox mail", 1));
    // Of the two messages in this folder one is seeded as already read, which gives the total of 2
    // and the unread count of 1 expected below.
    servers.seed("lb@example.org", "Clients", plain("Client mail", 2));
    servers.seed("lb@example.org", "Clients", plain("Client mail read", 3), true);
    // A folder name with a blank in it has to be quoted on the IMAP wire and must still come back
    // as the plain name.
    servers.seed("lb@example.org", "Two words", plain("Blank mail", 4));
    ASSERT_TRUE(servers.start());
    DataDir data("sidecar-labels");
    Backend be(data.path);
    ASSERT_TRUE(be.app);
    auto cli = be.client();
    auto in = cli.Post("/api/sidecar/auth/login",
                       sidecar::testing::imap_sign_in(servers, "lb@example.org", "lb-secret").dump(),
                       "application/json");
    ASSERT_TRUE(in);
    ASSERT_EQ(in->status, 200) << in->body;
    const auto h = bearer(json::parse(in->body));
    // Maps each label by its name. EXPECT is used because ASSERT needs a function that returns
    // void; when the request fails, the empty object yields an empty map.
    auto labels = [&] {
        std::map<std::string, json> out;
        auto r = cli.Get("/api/imap/labels", h);
        EXPECT_TRUE(r && r->status == 200);
        json body = r && r->status == 200 ? json::parse(r->body) : json::object();
        for (const auto& l : body["labels"])
            out[l["name"].get<std::string>()] = l;
        return out;
    };
    // Looking up a label that is not there inserts a null value, so a missing folder fails the
    // comparison instead of stopping the program.
    auto first = labels();
    for (const char* name : {"Inbox", "Sent", "Drafts", "Junk", "Trash", "Archive"})
        EXPECT_EQ(first[name]["type"], "system") << name;
    EXPECT_EQ(first["Clients"]["type"], "user");
    EXPECT_EQ(first["Clients"]["messagesTotal"], 2);
    EXPECT_EQ(first["Clients"]["messagesUnread"], 1);
    EXPECT_EQ(first["Two words"]["type"], "user");
    EXPECT_EQ(first["Two words"]["messagesUnread"], 1);
    EXPECT_EQ(first["Inbox"]["messagesUnread"], 1);

    // Another client reads the Clients mail, and new mail comes in.
    sidecar::mail::AccountConfig other;
    other.email = other.username = "lb@example.org";
    other.password = "lb-secret";
    other.imap = {"127.0.0.1", servers.imaps_port(),
                  sidecar::mail::ServerEndpoint::Security::ImplicitTls, true};
    // A second engine beside the back end, made without the back end's cache file. What it changes
    // can reach the back end only through the mail server.
    auto elsewhere = sidecar::mail::make_imap_service(other, {});
    sidecar::mail::ListRequest clients;
    // The folder is addressed by the label's id and not by its display name, so the id must be
    // usable for listing as it stands.
    clients.folder = first["Clients"]["id"];
    auto page = elsewhere->list(clients);
    ASSERT_TRUE(page);
    for (const auto& m : page->messages) {
        if (m["is_unread"] == true) {
            ASSERT_TRUE(elsewhere->act(m["id"], sidecar::mail::MessageAction::MarkRead,
                                       clients.folder));
        }
    }
    servers.seed("lb@example.org", "", plain("Inbox mail again", 5));
    // Same token and same back end, with no new sign-in: the unread count in the one folder has to
    // fall from 1 to 0 and the inbox has to rise from 1 to 2, so counts kept from the first call
    // would fail.
    auto second = labels();
    EXPECT_EQ(second["Clients"]["messagesUnread"], 0);
    EXPECT_EQ(second["Inbox"]["messagesTotal"], 2);
    EXPECT_EQ(second["Inbox"]["messagesUnread"], 2);
}
