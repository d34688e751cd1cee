// Sending and saving drafts through the HTTP routes on the real engine, against Dovecot with its
// submission service relaying to msmtpd on loopback: what the recipient receives, what Sent and
// Drafts hold afterwards, and how large a message may be.
#include "sidecar/compose/mime_check.hpp"
#include "sidecar/fixture/engine_backend.hpp"
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/stalling_proxy.hpp"
#include "sidecar/mail/imap_codec.hpp"
#include "sidecar/mail/send_journal.hpp"
#include "sidecar/http/spooled_body.hpp"
#include "sidecar/store/full_disk.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using sidecar::testing::EngineBackend;
using sidecar::testing::MailServers;
using sidecar::testing::ParsedMessage;

// A scratch folder under the system's temp directory. The process id in its name keeps parallel
// runs apart, while `name` has to keep apart the folders alive in one process: the constructor
// wipes whatever is at the path, so two objects with the same name would share one folder and the
// second would empty the first's.
struct DataDir {
    std::filesystem::path path;
    explicit DataDir(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~DataDir() {
        // The overload with an error code reports a failed removal instead of throwing. An
        // exception leaving a destructor would end the whole test run.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The sign-in body for the login route: the IMAP half comes from the fixture, and the three SMTP
// fields point outgoing mail at the submission service on loopback. Tests copy the result and
// change single fields, such as `smtp_port` or `name`, to get a variant of the same account.
json account(const MailServers& servers, const std::string& email, const std::string& password) {
    json a = sidecar::testing::imap_sign_in(servers, email, password);
    a["smtp_server"] = "127.0.0.1";
    a["smtp_port"] = servers.submission_port();
    a["smtp_starttls"] = true;
    return a;
}

// Signs in and returns the bearer header that the other routes need. No answer or a status other
// than 200 gives empty headers, so callers test `empty()` before they go on.
httplib::Headers sign_in(httplib::Client& cli, const json& body) {
    auto r = cli.Post("/api/sidecar/auth/login", body.dump(), "application/json");
    if (!r || r->status != 200) return {};
    return {{"Authorization", "Bearer " + json::parse(r->body)["token"].get<std::string>()}};
}

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The length macro counts the terminating NUL that sodium writes. For the one byte "x" it
    // gives 5, the text "eA==" takes 4, and the resize drops the NUL so that it does not end up in
    // the JSON.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Bytes of any value, NUL and line breaks included, so content made here comes through whole only
// if nothing on the way treats it as text.
std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    randombytes_buf(out.data(), out.size());
    return out;
}

// Every message file of a user's folder as Dovecot stored it ("" is INBOX).
std::vector<std::string> stored(const MailServers& servers, const std::string& user, const std::string& folder) {
    // Reads the mailbox files directly, past the IMAP server and the back end, so a test can
    // compare what is on disk with what the back end reports. The order is that of the directory,
    // not of arrival, and a folder that does not exist yet gives an empty list.
    std::vector<std::string> out;
    auto base = servers.root() / "mail" / user / "Maildir";
    if (!folder.empty()) base /= "." + folder;
    // A Maildir keeps fresh deliveries in `new` and moves them to `cur` once a mail session has
    // taken note of them, so a message may be in either. Deliveries still being written are in
    // `tmp`, which is not read.
    for (const char* sub : {"new", "cur"}) {
        if (!std::filesystem::is_directory(base / sub)) continue;
        for (const auto& f : std::filesystem::directory_iterator(base / sub)) {
            std::ifstream in(f.path(), std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return out;
}

// The ids of a folder's messages whose subject holds `text`, as the back end's search finds them
// on the server.
std::vector<std::string> found(httplib::Client& cli, const httplib::Headers& h, const std::string& folder,
                               const std::string& text) {
    // The search text is encoded for the URL, but the folder goes in as given, so it has to be a
    // plain word such as "sent". A failed search returns one string with the answer's body in
    // place of ids, so a comparison with expected ids fails and shows the reason.
    auto r = cli.Get(("/api/imap/messages?folder=" + folder + "&query=" + httplib::detail::encode_query_param(text)).c_str(), h);
    std::vector<std::string> ids;
    if (!r || r->status != 200) return {"no answer: " + (r ? r->body : std::string())};
    const auto page = json::parse(r->body);
    for (const auto& m : page["messages"]) ids.push_back(m["id"]);
    return ids;
}

// The mail servers with two users and one message in alice's INBOX. A constructor cannot use
// gtest's fatal assertions, so the outcome of the start is kept in `ok`, which the tests assert
// before they use anything here.
struct Servers {
    MailServers mail;
    bool ok = false;
    Servers() {
        for (const char* user : {"alice@example.org", "bob@example.org"}) mail.add_user(user, std::string("pw-") + user);
        // This message gives alice something outside Drafts. The drafts test looks it up by its
        // subject, "Kept", and passes its id as a draft id.
        mail.seed("alice@example.org", "", "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: Kept\r\n"
                                           "Message-ID: <kept@x>\r\n\r\nkeep me\r\n");
        ok = mail.start().has_value();
    }
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and the test would run on. It belongs at the top of a test,
// before any server is started.
#define NEED_SUBMISSION()                                                                                          \
    if (!MailServers::available()) GTEST_SKIP() << "dovecot is not installed";                                     \
    if (!MailServers::submission_available()) GTEST_SKIP() << "dovecot-submissiond or msmtp-mta is not installed"

// Where most tests here start: the servers, and alice signed in on a back end of a fresh data
// folder of its own.
struct SignedIn {
    // The order of the members matters. They are built from top to bottom, the back end from the
    // data folder and the client from the back end, and destroyed in reverse, so the back end is
    // gone before its folder is removed and the servers stop. The tests also unpack all six by
    // position, so a new or moved member means changing those bindings.
    Servers servers;
    DataDir data;
    EngineBackend be;
    httplib::Client cli;
    json alice_account;
    httplib::Headers alice;
    // A client has to be built even when the back end did not start, hence the stand-by on port 0.
    // It is not used: sign-in is skipped in that case, `alice` stays empty and `ready()` fails.
    explicit SignedIn(const std::string& name)
        : data(name), be(data.path), cli(be.app ? be.client() : httplib::Client("127.0.0.1", 0)),
          alice_account(account(servers.mail, "alice@example.org", "pw-alice@example.org")) {
        if (servers.ok && be.app)
            alice = sign_in(cli, alice_account);
    }
    // Holds the fatal checks that the constructor cannot make. An ASSERT here returns from this
    // function alone, so tests call it inside ASSERT_NO_FATAL_FAILURE to stop as well.
    void ready() const {
        ASSERT_TRUE(servers.ok);
        ASSERT_TRUE(be.app);
        ASSERT_FALSE(alice.empty());
    }
};

TEST(ComposeRoutes, AttachmentsArriveWholeWithTheirNamesAndSentHoldsOneCopy) {
    NEED_SUBMISSION();
    SignedIn s("sidecar-compose-whole");
    ASSERT_NO_FATAL_FAILURE(s.ready());
    auto& [servers, data, be, cli, alice_account, alice] = s;
    // The 15 MiB attachment grows by a third in base64, so the request is a little over 20 MiB.
    // The longer write timeout gives the upload time on a slow machine.
    cli.set_write_timeout(60, 0);

    struct File {
        std::string name, type, bytes;
    };
    // Three ways to damage an attachment: a large binary one, a file name outside ASCII, and a
    // text with a line holding a single dot. Such a line ends the message data in SMTP unless it
    // is escaped or encoded on the way. The text also lacks a final line break, so one that was
    // added would show up as a difference.
    const std::vector<File> files = {
        {"measurements.bin", "application/octet-stream", random_bytes(15u << 20)},
        {"Prüfbericht — Übersicht.pdf", "application/pdf", "%PDF-1.4\n" + random_bytes(4096)},
        {"日本語.txt", "text/plain", "日本語のテキスト\r\n.\r\nend"},
    };
    json attachments = json::array();
    for (const auto& f : files) attachments.push_back({{"filename", f.name}, {"mime_type", f.type}, {"data", base64(f.bytes)}});
    const json mail = {{"to", "bob@example.org"},
                       {"subject", "Measurements of the week"},
                       {"body", "Everything is attached."},
                       {"attachments", attachments}};
    auto sent = cli.Post("/api/imap/send", alice, mail.dump(), "application/json");
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, 200) << sent->body;

    // What the relay delivered, read back as a mail reader would.
    const auto received = stored(servers.mail, "bob@example.org", "");
    ASSERT_EQ(received.size(), 1u);
    // Compares by position, so the attachments must also arrive in the order they were given. The
    // ASSERT on the count protects the indexing below it; when it fails it leaves this lambda and
    // not the test.
    const auto check = [&](const std::string& raw, const char* where) {
        ParsedMessage parsed(raw);
        const auto parts = parsed.attachments();
        ASSERT_EQ(parts.size(), files.size()) << where;
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(parts[i].filename, files[i].name) << where;
            EXPECT_EQ(parts[i].type, files[i].type) << where;
            // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both contents on
            // a mismatch, up to 15 MiB each. The message gives the two sizes instead.
            EXPECT_TRUE(parts[i].bytes == files[i].bytes)
                << where << ": " << files[i].name << " came as " << parts[i].bytes.size() << " bytes of "
                << files[i].bytes.size();
        }
    };
    check(received[0], "received");

    // One copy in Sent, the same message.
    const auto filed = stored(servers.mail, "alice@example.org", "Sent");
    ASSERT_EQ(filed.size(), 1u);
    check(filed[0], "in Sent");
    // The same Message-ID in both places shows that the recipient and Sent hold one message and
    // not two built separately from the same request.
    EXPECT_EQ(ParsedMessage(filed[0]).message_id(), ParsedMessage(received[0]).message_id());
    EXPECT_EQ(found(cli, alice, "sent", "Measurements").size(), 1u);

    // The connection the engine keeps is dropped under it: the copy for Sent is made on a fresh
    // one, still once.
    servers.mail.kick("alice@example.org");
    const json again = {{"to", "bob@example.org"}, {"subject", "Second note"}, {"body", "Short."}};
    auto second = cli.Post("/api/imap/send", alice, again.dump(), "application/json");
    ASSERT_TRUE(second);
    ASSERT_EQ(second->status, 200) << second->body;
    // The counts include the first message, so two means one new copy. Three would mean that the
    // copy was stored again after the dropped connection.
    EXPECT_EQ(stored(servers.mail, "alice@example.org", "Sent").size(), 2u);
    EXPECT_EQ(found(cli, alice, "sent", "Second note").size(), 1u);
    EXPECT_EQ(stored(servers.mail, "bob@example.org", "").size(), 2u);
}

TEST(ComposeRoutes, TheNameGivenAtSignInGoesOutInFromAndASecondSignInKeepsIt) {
    NEED_SUBMISSION();
    SignedIn s("sidecar-compose-name");
    ASSERT_NO_FATAL_FAILURE(s.ready());
    auto& [servers, data, be, cli, alice_account, alice] = s;
    // Sends one mail and returns the From header of the delivered message that has this subject.
    // Bob's mailbox keeps the earlier mails of this test, so each call needs a subject of its own.
    // The lambda returns a string, which rules out ASSERT; a mail that did not arrive gives "not
    // delivered" and fails the caller's comparison.
    const auto send = [&](const httplib::Headers& who, const std::string& subject) {
        const json mail = {{"to", "bob@example.org"}, {"subject", subject}, {"body", "Hello."}};
        auto r = cli.Post("/api/imap/send", who, mail.dump(), "application/json");
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        const auto received = stored(servers.mail, "bob@example.org", "");
        for (const auto& raw : received)
            if (ParsedMessage(raw).subject() == subject) return ParsedMessage(raw).header("From");
        return std::string("not delivered");
    };
    EXPECT_EQ(send(alice, "No name yet"), "alice@example.org");

    struct Case {
        const char* given;
        const char* from; // the From header as it arrived
    };
    // The order matters, since the last case expects the name set by the one before it. The first
    // shows that outer spaces are dropped. The second has a comma, which would split the address
    // in two unless the name is quoted, and quotes, which need a backslash inside a quoted name.
    const Case cases[] = {
        {"  Alice Liddell ", "Alice Liddell <alice@example.org>"},
        {"Liddell, \"Al\"", "\"Liddell, \\\"Al\\\"\" <alice@example.org>"},
        // Signing in again without a name keeps the last one.
        {"", "\"Liddell, \\\"Al\\\"\" <alice@example.org>"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        json body = alice_account;
        body["name"] = c.given;
        const auto signed_in = sign_in(cli, body);
        ASSERT_FALSE(signed_in.empty());
        EXPECT_EQ(send(signed_in, "Named " + std::to_string(++n)), c.from);
    }

    // A line break would start a header of its own: refused, and nothing changes.
    json broken = alice_account;
    broken["name"] = "Alice\r\nBcc: eve@example.org";
    auto refused = cli.Post("/api/sidecar/auth/login", broken.dump(), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 422);
    // The refusal must not repeat the text it was given.
    EXPECT_EQ(refused->body.find("eve@"), std::string::npos);
}

TEST(ComposeRoutes, ASentDraftLeavesDraftsAndAFailedSendKeepsIt) {
    NEED_SUBMISSION();
    SignedIn s("sidecar-compose-drafts");
    ASSERT_NO_FATAL_FAILURE(s.ready());
    auto& [servers, data, be, cli, alice_account, alice] = s;

    // Saves a draft with the default fields, overridden or extended by `extra`, and returns its
    // new id. A failure returns a string starting with "failed: ", which matches no id, so the
    // comparisons below show the answer's body.
    auto save = [&](const json& extra) {
        json draft = {{"to", "bob@example.org"}, {"subject", "Plan"}, {"body", "first words"}};
        draft.update(extra);
        auto r = cli.Post("/api/imap/drafts/save", alice, draft.dump(), "application/json");
        return r && r->status == 200 ? json::parse(r->body).value("draft_id", "") : "failed: " + (r ? r->body : "");
    };
    const std::string first = save(json::object());
    const std::string second = save({{"draft_id", first}, {"body", "more words"}});
    // A message stored in IMAP cannot be edited. Saving over a draft therefore stores a new copy
    // under a new id and removes the old one, and the search has to find the second id alone.
    ASSERT_NE(first, second);
    ASSERT_EQ(found(cli, alice, "drafts", "Plan"), std::vector<std::string>{second});

    // A send that fails leaves the draft where it was: the same account with its outgoing
    // server gone.
    auto dead = alice_account;
    // The IMAP settings stay valid, so signing in still works and the failure comes when the mail
    // is to go out.
    dead["smtp_port"] = sidecar::testing::free_port();
    {
        // A second back end with a data folder of its own keeps the dead port apart from alice's
        // account on the first one. Both work on the same mailbox, so the draft it was asked to
        // send can be checked through the first afterwards.
        DataDir other("sidecar-compose-dead");
        EngineBackend down(other.path);
        ASSERT_TRUE(down.app);
        auto cli_down = down.client();
        const auto broken = sign_in(cli_down, dead);
        ASSERT_FALSE(broken.empty());
        const json mail = {{"to", "bob@example.org"}, {"subject", "Plan"}, {"body", "more words"}, {"draft_id", second}};
        auto failed = cli_down.Post("/api/imap/send", broken, mail.dump(), "application/json");
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->status, 200) << failed->body;
    }
    EXPECT_EQ(found(cli, alice, "drafts", "Plan"), std::vector<std::string>{second});
    EXPECT_TRUE(stored(servers.mail, "bob@example.org", "").empty());

    // A draft id that names a message outside Drafts drops nothing.
    auto inbox = found(cli, alice, "inbox", "Kept");
    ASSERT_EQ(inbox.size(), 1u);
    const json stray = {{"to", "bob@example.org"}, {"subject", "Other"}, {"body", "x"}, {"draft_id", inbox[0]}};
    ASSERT_EQ(cli.Post("/api/imap/send", alice, stray.dump(), "application/json")->status, 200);
    EXPECT_EQ(found(cli, alice, "inbox", "Kept").size(), 1u);

    // Sent with its draft's id: the copy leaves Drafts, the message is in Sent once.
    const json mail = {{"to", "bob@example.org"}, {"subject", "Plan"}, {"body", "more words"}, {"draft_id", second}};
    auto sent = cli.Post("/api/imap/send", alice, mail.dump(), "application/json");
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, 200) << sent->body;
    EXPECT_TRUE(found(cli, alice, "drafts", "Plan").empty());
    // Looks at the files as well as the search, since a draft that was marked deleted but not
    // expunged would still have its file here.
    EXPECT_TRUE(stored(servers.mail, "alice@example.org", "Drafts").empty());
    EXPECT_EQ(found(cli, alice, "sent", "Plan").size(), 1u);
}

TEST(ComposeRoutes, AMessageOverTheLimitIsRefusedWithWhatToDo) {
    NEED_SUBMISSION();
    SignedIn s("sidecar-compose-size");
    ASSERT_NO_FATAL_FAILURE(s.ready());
    auto& [servers, data, be, cli, alice_account, alice] = s;
    cli.set_write_timeout(60, 0);

    // 25 MB of attachments with a page of text fit.
    const std::string text(64u << 10, 't');
    // The attachment is 25 * 1,048,576 = 26,214,400 bytes and becomes 34,952,536 characters of
    // base64. The limit in the routes has to leave room for that growth and for 64 KiB of text on
    // top, although the user is told "25 MB".
    const json fits = {{"to", "bob@example.org"},
                       {"subject", "All of it"},
                       {"body", text},
                       {"attachments", json::array({{{"filename", "a.bin"}, {"mime_type", "application/octet-stream"},
                                                     {"data", base64(random_bytes(25u << 20))}}})}};
    auto r = cli.Post("/api/imap/send", alice, fits.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;

    // Beyond that, the composer is told why, for sending and saving alike; nothing is sent.
    const std::string too_big = base64(random_bytes(31u << 20));
    for (const char* path : {"/api/imap/send", "/api/imap/drafts/save"}) {
        const json over = {{"to", "bob@example.org"},
                           {"subject", "Too much"},
                           {"body", "x"},
                           {"attachments", json::array({{{"filename", "b.bin"}, {"mime_type", "application/octet-stream"},
                                                         {"data", too_big}}})}};
        auto refused = cli.Post(path, alice, over.dump(), "application/json");
        // An answer has to arrive even for a body this large. A server that closed the connection
        // during the upload would leave the result empty and the user without a reason.
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->status, 413) << path;
        EXPECT_EQ(json::parse(refused->body, nullptr, false).value("detail", ""),
                  "This message is larger than 25 MB. Remove an attachment and try again.")
            << path << ": " << refused->body;
    }
    // The one message is the mail that fitted, sent earlier in this test.
    EXPECT_EQ(stored(servers.mail, "bob@example.org", "").size(), 1u);
    EXPECT_TRUE(found(cli, alice, "drafts", "Too much").empty());
}

// What the journal of a back end's data folder says of a message of alice's.
std::optional<sidecar::mail::SendJournal::State> noted(const std::filesystem::path& data,
                                                       const std::string& id) {
    sidecar::mail::SendJournal journal(data / "send-journal.sqlite3");
    // The key has to be the one the back end notes alice's sends under.
    // ARepeatWhileTheFirstStillGoesSendsNothing loops until this returns a state, so with a key
    // that finds no entry it would spin without end.
    return journal.state("other:alice@example.org", id);
}

json send_body(const std::string& subject, const std::string& message_id) {
    json m = {{"to", "bob@example.org"}, {"subject", subject}, {"body", "once only"}};
    // An empty id leaves the field out altogether, which stands for a caller that gives none; an
    // empty string in the field would be a different request.
    if (!message_id.empty())
        m["message_id"] = message_id;
    return m;
}

TEST(ComposeRoutes, ARepeatOfAnAcceptedSendIsAnsweredAndNotSentAgain) {
    NEED_SUBMISSION();
    SignedIn s("sidecar-compose-once");
    ASSERT_NO_FATAL_FAILURE(s.ready());
    auto& [servers, data, be, cli, alice_account, alice] = s;
    const auto post = [&](const json& body) {
        return cli.Post("/api/imap/send", alice, body.dump(), "application/json");
    };

    const std::string id = "<0123456789abcdef0123456789abcdef@example.org>";
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto r = post(send_body("Once", id));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << "attempt " << attempt << ": " << r->body;
    }
    const auto received = stored(servers.mail, "bob@example.org", "");
    ASSERT_EQ(received.size(), 1u);
    // `message_id()` returns the id without its angle brackets, so they are put back for the
    // comparison. The caller's id has to be the one in the delivered mail and not one made on the
    // way.
    EXPECT_EQ("<" + ParsedMessage(received[0]).message_id() + ">", id);
    EXPECT_EQ(stored(servers.mail, "alice@example.org", "Sent").size(), 1u);
    EXPECT_EQ(noted(data.path, id), sidecar::mail::SendJournal::State::Filed);

    // Another message, however alike, is sent; so is one without an id of the caller's.
    ASSERT_EQ(post(send_body("Once", "<fedcba9876543210@example.org>"))->status, 200);
    // Without an id there is nothing to recognise a repeat by, so this mail goes out although its
    // text matches the two before it. That makes one delivery from the three attempts above and
    // two more, three in all.
    ASSERT_EQ(post(send_body("Once", ""))->status, 200);
    EXPECT_EQ(stored(servers.mail, "bob@example.org", "").size(), 3u);
    EXPECT_EQ(stored(servers.mail, "alice@example.org", "Sent").size(), 3u);

    // A malformed id is refused before anything is sent.
    for (const char* bad :
         {"no-brackets@example.org", "<two@at@example.org>", "<spa ce@example.org>"}) {
        // Each id breaks one rule: the first has no angle brackets, the second has two @ signs,
        // the third a space.
        auto r = post(send_body("Bad id", bad));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 422) << bad;
        EXPECT_EQ(json::parse(r->body).value("detail", ""),
                  "The message id must look like <name@example.org>: no spaces, one @, at most 250 "
                  "characters.");
    }
    EXPECT_EQ(stored(servers.mail, "bob@example.org", "").size(), 3u);
}

// The caller gave up waiting and sends again while the first attempt still goes out: the
// repeat sends nothing, and once the first is through, it is told the message went.
TEST(ComposeRoutes, ARepeatWhileTheFirstStillGoesSendsNothing) {
    NEED_SUBMISSION();
    // Set up by hand instead of through SignedIn, because the account has to name the proxy's port
    // before alice signs in.
    Servers servers;
    ASSERT_TRUE(servers.ok);
    // Stands between the back end and the submission service, so the test can slow a send that is
    // under way. Declared before the back end, it outlives it.
    sidecar::testing::StallingProxy relay(servers.mail.submission_port());
    DataDir data("sidecar-compose-inflight");
    EngineBackend be(data.path);
    ASSERT_TRUE(be.app);
    auto cli = be.client();
    auto slow = account(servers.mail, "alice@example.org", "pw-alice@example.org");
    slow["smtp_port"] = relay.port();
    const auto alice = sign_in(cli, slow);
    ASSERT_FALSE(alice.empty());

    const std::string id = "<5eed@example.org>";
    const std::string body = send_body("Slow", id).dump();
    // The first send runs on its own thread with its own client, so `cli` is free to post the
    // repeat meanwhile. A missing answer is returned as -1, which the check for 200 below reports.
    auto first = std::async(std::launch::async, [&] {
        auto c = be.client();
        auto r = c.Post("/api/imap/send", alice, body, "application/json");
        return r ? r->status : -1;
    });
    // Held nearly still once the journal has it, and let go once the repeat is answered.
    while (!noted(data.path, id))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    relay.throttle(1);
    auto repeat = cli.Post("/api/imap/send", alice, body, "application/json");
    // The brake comes off before the repeat is checked. A failed ASSERT leaves the test, and the
    // future's destructor then waits for the first send to end, which would take very long at the
    // throttled speed.
    relay.throttle(0);
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->status, 409) << repeat->body;
    EXPECT_EQ(json::parse(repeat->body).value("detail", ""),
              "This message is still being sent. Wait a moment, then look in Sent.");
    // Waits until the first send is through. The next post relies on that: the same request that
    // got 409 while the mail was under way now gets 200.
    EXPECT_EQ(first.get(), 200);
    auto after = cli.Post("/api/imap/send", alice, body, "application/json");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << after->body;
    EXPECT_EQ(stored(servers.mail, "bob@example.org", "").size(), 1u);
    EXPECT_EQ(stored(servers.mail, "alice@example.org", "Sent").size(), 1u);
}

TEST(ComposeRoutes, ANulIsRefusedWhereItWouldCutTheText) {
    NEED_SUBMISSION();
    SignedIn s("sidecar-compose-nul");
    ASSERT_NO_FATAL_FAILURE(s.ready());
    auto& [servers, data, be, cli, alice_account, alice] = s;

    // Built from a count and a character, because a string made from the literal "\0" would end at
    // the NUL and be empty.
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        json change;
        const char* detail;
    };
    // Each case spoils one field of a mail that is otherwise valid, so the detail in the answer
    // can be traced to that field. In "plan.pdf", NUL, ".exe", code that reads up to the NUL would
    // see a PDF while the full name ends in .exe.
    const Case cases[] = {
        {"subject",
         {{"subject", "Plan" + nul + " B"}},
         "The subject cannot contain a NUL character."},
        {"name in To",
         {{"to", "Bo" + nul + "b <bob@example.org>"}},
         "Recipients cannot contain a NUL character."},
        {"name in Cc",
         {{"cc", "Cy" + nul + " <cy@example.org>"}},
         "Recipients cannot contain a NUL character."},
        {"file name",
         {{"attachments",
           json::array({{{"filename", "plan.pdf" + nul + ".exe"}, {"data", base64("x")}}})}},
         "An attachment's file name cannot contain a NUL character."},
        {"file type",
         {{"attachments", json::array({{{"filename", "plan.pdf"},
                                        {"mime_type", "application/pdf" + nul},
                                        {"data", base64("x")}}})}},
         "An attachment's file type cannot contain a NUL character."},
    };
    for (const auto& tc : cases) {
        for (const char* path : {"/api/imap/send", "/api/imap/drafts/save"}) {
            json m = {{"to", "bob@example.org"}, {"subject", "Plan"}, {"body", "x"}};
            m.update(tc.change);
            auto r = cli.Post(path, alice, m.dump(), "application/json");
            ASSERT_TRUE(r) << tc.name;
            EXPECT_EQ(r->status, 422) << tc.name << " " << path;
            EXPECT_EQ(json::parse(r->body).value("detail", ""), tc.detail)
                << tc.name << " " << path;
        }
    }
    EXPECT_TRUE(stored(servers.mail, "bob@example.org", "").empty());
    EXPECT_TRUE(stored(servers.mail, "alice@example.org", "Drafts").empty());
}

// The body of a message is read from disk as it arrived; one that cannot be read is refused
// with what is wrong, before any server hears of it, and leaves nothing behind.
TEST(ComposeRoutes, ABodyThatCannotBeReadIsRefusedAndNothingGoesOut) {
    NEED_SUBMISSION();
    SignedIn s("sidecar-compose-unreadable");
    ASSERT_NO_FATAL_FAILURE(s.ready());
    auto& [servers, data, be, cli, alice_account, alice] = s;
    // An object left open on purpose: each case that uses it adds its own ending, and without one
    // it is a body cut off in the middle.
    const std::string head = R"({"to":"bob@example.org","subject":"Plan","body":"x")";
    const std::string not_json = "The request body is not valid JSON.";
    const std::string unreadable = "An attachment could not be read. Attach the file again.";
    const std::string incomplete = "Each attachment needs a file name and its data.";
    struct Case {
        std::string body, detail;
    };
    const Case cases[] = {
        {head, not_json},
        {head + R"(,"attachments":[{"filename":"a","data":"QQ==")", not_json},
        {head + R"(,"subject":"\ud800"})", not_json},
        {R"(["bob@example.org"])", "The request body must be a JSON object."},
        {head + R"(,"attachments":{"filename":"a","data":"QQ=="}})",
         R"(The field "attachments" must be a list.)"},
        {head + R"(,"attachments":[{"filename":"a","data":"QQ"}]})", unreadable},
        {head + R"(,"attachments":[{"filename":"a","data":"Q*=="}]})", unreadable},
        {head + R"(,"attachments":[{"filename":"a","data":"QQ==QUJD"}]})", unreadable},
        {head + R"(,"attachments":[{"filename":"a","data":65}]})", incomplete},
        {head + R"(,"attachments":[{"data":"QQ=="}]})", incomplete},
        {head + R"(,"attachments":[{"filename":"a","data":{"data":"QQ=="}}]})", incomplete},
    };
    for (const auto& tc : cases) {
        for (const char* path : {"/api/imap/send", "/api/imap/drafts/save"}) {
            // The text goes out as written and not through `dump()`, since several of these bodies
            // could not be built as a JSON value.
            auto r = cli.Post(path, alice, tc.body, "application/json");
            ASSERT_TRUE(r) << tc.body;
            EXPECT_EQ(r->status, 422) << tc.body << " " << path;
            EXPECT_EQ(json::parse(r->body).value("detail", ""), tc.detail) << tc.body << " " << path;
        }
    }
    EXPECT_TRUE(stored(servers.mail, "bob@example.org", "").empty());
    EXPECT_TRUE(stored(servers.mail, "alice@example.org", "Drafts").empty());
    // The spooled bodies and attachments had no name and are gone.
    for (const auto& entry : std::filesystem::directory_iterator(data.path))
        EXPECT_EQ(entry.path().filename().string().find(".spool"), std::string::npos) << entry.path();
}

// A message its data folder's disk cannot hold while it is read is refused as such, nothing goes
// out, and the space is free again for the next one.
// The servers, and alice signed in on a back end whose data folder is a small disk of its own.
struct OnSmallDisk {
    sidecar::testing::SmallDisk disk; // first: the mount is the thread's that makes it
    Servers servers;
    // Optional, because the back end can be built only after its folder exists on the mounted
    // disk. Both come after `disk`, so they are destroyed before it.
    std::optional<EngineBackend> be;
    std::optional<httplib::Client> cli;
    httplib::Headers alice;
    // Stops at the first step that fails and leaves the later members empty. The tests tell the
    // cases apart: a disk that could not be made skips the test through `disk.error`, and anything
    // else fails in `ready()`.
    explicit OnSmallDisk(const std::string& name) : disk(name, "8m") {
        if (!disk.error.empty() || !servers.ok)
            return;
        std::filesystem::create_directories(disk.path / "data");
        be.emplace(disk.path / "data");
        if (!be->app)
            return;
        cli.emplace(be->client());
        cli->set_write_timeout(60, 0);
        alice = sign_in(*cli, account(servers.mail, "alice@example.org", "pw-alice@example.org"));
    }
    void ready() const {
        ASSERT_TRUE(servers.ok);
        // The client is set only once the back end has started, so this covers the back end as
        // well.
        ASSERT_TRUE(cli);
        ASSERT_FALSE(alice.empty());
    }
};

TEST(ComposeRoutes, AMessageTheDiskCannotHoldIsRefusedAndTheSpaceComesBack) {
    NEED_SUBMISSION();
    OnSmallDisk s("sidecar-compose-disk");
    // Has to come before `ready()`: without the disk there is no client, and the test would fail
    // where it should be skipped.
    if (!s.disk.error.empty())
        GTEST_SKIP() << s.disk.error;
    ASSERT_NO_FATAL_FAILURE(s.ready());
    auto& [disk, servers, be, client, alice] = s;
    auto& cli = *client;
    const auto with_attachment = [](std::size_t size) {
        return json{{"to", "bob@example.org"},
                    {"subject", "Survey"},
                    {"body", "Attached."},
                    {"attachments", json::array({{{"filename", "survey.bin"}, {"data", base64(random_bytes(size))}}})}}
            .dump();
    };
    // 12 MiB do not fit on the 8 MiB disk, neither as sent (16 MiB in base64) nor decoded.
    auto refused = cli.Post("/api/imap/send", alice, with_attachment(12u << 20), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 507);
    EXPECT_EQ(json::parse(refused->body).value("detail", ""),
              "This device's disk is full, so the message could not be taken. Free some space and try again.");
    EXPECT_TRUE(stored(servers.mail, "bob@example.org", "").empty());

    // 1 MiB fits on the empty disk with room to spare, but not if the bytes taken in for the
    // refused message still filled it.
    auto sent = cli.Post("/api/imap/send", alice, with_attachment(1u << 20), "application/json");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200) << sent->body;
    EXPECT_EQ(stored(servers.mail, "bob@example.org", "").size(), 1u);
}

// A draft saved while the data folder's disk is full: the answer says why, the copy saved before
// stays as it was, and once there is room the same save replaces it.
TEST(ComposeRoutes, ADraftSavedOnAFullDiskSaysWhyAndTheCopyBeforeStays) {
    NEED_SUBMISSION();
    OnSmallDisk s("sidecar-draft-disk");
    if (!s.disk.error.empty())
        GTEST_SKIP() << s.disk.error;
    ASSERT_NO_FATAL_FAILURE(s.ready());
    auto& [disk, servers, be, client, alice] = s;
    auto& cli = *client;
    auto first = cli.Post("/api/imap/drafts/save", alice,
                          json{{"to", "bob@example.org"}, {"subject", "Minutes"}, {"body", "as first typed"}}.dump(),
                          "application/json");
    ASSERT_TRUE(first && first->status == 200);
    // Keeps the whole content of the stored draft and not just the number of files, so the
    // comparison after the refusal would also notice a copy that was changed or written anew.
    const auto before = stored(servers.mail, "alice@example.org", "Drafts");
    ASSERT_EQ(before.size(), 1u);
    const json second = {{"to", "bob@example.org"}, {"subject", "Minutes"}, {"body", "as typed next"},
                         {"draft_id", json::parse(first->body)["draft_id"]}};

    // Filled only now, because signing in and the first save need room on the disk. The next save
    // is a few dozen bytes of text and is refused all the same, since a request body is spooled to
    // the data folder.
    ASSERT_TRUE(disk.fill());
    auto refused = cli.Post("/api/imap/drafts/save", alice, second.dump(), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 507);
    EXPECT_EQ(json::parse(refused->body).value("detail", ""), sidecar::http::kBodyDiskFull);
    EXPECT_EQ(stored(servers.mail, "alice@example.org", "Drafts"), before);

    disk.free();
    auto saved = cli.Post("/api/imap/drafts/save", alice, second.dump(), "application/json");
    ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "");
    const auto after = stored(servers.mail, "alice@example.org", "Drafts");
    // A single file means that the retry replaced the earlier copy and that the refused save left
    // none behind.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].find("as typed next"), std::string::npos);
}

TEST(ComposeRoutes, ADraftIsSavedAsTypedAndReplacesOnlyAnotherCopy) {
    NEED_SUBMISSION();
    SignedIn s("sidecar-compose-as-typed");
    ASSERT_NO_FATAL_FAILURE(s.ready());
    auto& [servers, data, be, cli, alice_account, alice] = s;
    auto save = [&](const json& draft) {
        auto r = cli.Post("/api/imap/drafts/save", alice, draft.dump(), "application/json");
        return r && r->status == 200 ? json::parse(r->body).value("draft_id", "")
                                     : "failed: " + (r ? r->body : "");
    };
    // The id the next copy saved to Drafts gets: the UID after the last one's.
    auto next_id = [](const std::string& last) {
        // A failed save returns text that is no id. Returning another string that is no id lets
        // the comparison fail with a readable value instead of using an empty result.
        auto ref = sidecar::mail::decode_message_id(last);
        if (!ref)
            return std::string("not an id");
        // Holds as long as nothing else is stored in Drafts between two saves, since the server
        // gives the next UID to whichever message comes next.
        ++ref->uid;
        return sidecar::mail::encode_message_id(*ref);
    };

    const std::string first =
        save({{"to", "Bob <bob@example.org>, ann@"}, {"subject", "Unfinished"}, {"body", "a"}});
    ASSERT_FALSE(first.starts_with("failed")) << first;
    std::vector<std::string> drafts = stored(servers.mail, "alice@example.org", "Drafts");
    ASSERT_EQ(drafts.size(), 1u);
    const std::string typed = "To: Bob <bob@example.org>, ann@";
    const auto at = drafts[0].find(typed);
    ASSERT_NE(at, std::string::npos) << drafts[0];
    // The line has to end right after the typed text. The unfinished "ann@" is therefore kept as
    // it is, with nothing added to it, dropped from it or folded onto a second line.
    EXPECT_EQ(drafts[0].find_first_of("\r\n", at), at + typed.size()) << drafts[0];

    // One save after the other, each with the draft id it names.
    struct Case {
        const char* name;
        std::string draft_id; // of the copy this save replaces
        std::string gets;     // the id of the copy it saves
        std::vector<std::string> kept;
    };
    // Both ids are worked out before their copies exist, which lets the first case name the very
    // copy that its own save is about to create.
    const std::string second = next_id(first), third = next_id(second);
    // If the first draft has UID n, the first case names n+1 and is stored as n+1: it must not
    // delete itself, and n stays because it was not named. The second case names n and is stored
    // as n+2, so n goes and n+1 and n+2 remain.
    const Case cases[] = {
        {"names the new copy itself", second, second, {first, second}},
        {"names another copy", first, third, {second, third}},
    };
    for (const auto& tc : cases) {
        const std::string saved = save(
            {{"to", "bob@"}, {"subject", "Unfinished"}, {"body", "b"}, {"draft_id", tc.draft_id}});
        // Fatal, because the next case counts on this copy having the predicted id.
        ASSERT_EQ(saved, tc.gets) << tc.name;
        auto kept = found(cli, alice, "drafts", "Unfinished");
        // The test does not depend on the order of the search results, so both lists are sorted
        // before they are compared.
        std::ranges::sort(kept);
        auto want = tc.kept;
        std::ranges::sort(want);
        EXPECT_EQ(kept, want) << tc.name;
    }
}

} // namespace
