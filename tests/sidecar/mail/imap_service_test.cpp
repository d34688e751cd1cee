/*
 * Runs the IMAP mail service against a real local IMAP server and checks its answers, its error
 * kinds and what the server holds afterwards. The shared fixture seeds a few accounts once, then
 * tests build a service from an account config and call it. Results are checked on a separate
 * libetpan connection, so that the service is not its own witness. Tests that change mail log in
 * as other users than the main account, because its exact counts are asserted in several places.
 * The cache and folder tests compare process-wide counters before and after a call to prove how
 * little was asked of the server.
 */
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/mail/imap_codec.hpp"
#include "sidecar/mail/imap_service.hpp"

#include <libetpan/libetpan.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <unistd.h>
#include <set>
#include <thread>

using namespace sidecar::mail;
using nlohmann::json;
using sidecar::testing::MailServers;

namespace {

// Holds a double quote, a blank and a backslash on purpose. In a quoted IMAP string the quote and
// the backslash must be escaped and the blank must not split the argument, so each login with this
// password also tests the quoting.
const std::string kPass = "pa\"ss wo\\rd";

// Builds a minimal single-part message. The day of the month is 1 + day % 28, which stays between
// 1 and 28 for the non-negative numbers used here: 120 % 28 is 8, so message 120 is dated the 9th.
// Dates therefore wrap around and do not follow the numbering. The number is also appended to the
// Message-ID, because the subject in it is cut at 20 characters.
std::string plain(const std::string& subject, int day, const std::string& body = "hello") {
    char date[64];
    std::snprintf(date, sizeof date, "Mon, %d Nov 2026 10:00:00 +0000", 1 + day % 28);
    return "From: Sender <sender@example.org>\r\nTo: ann@example.org\r\nSubject: " + subject +
           "\r\nDate: " + date + "\r\nMessage-ID: <" + subject.substr(0, 20) + std::to_string(day) +
           "@x>\r\n\r\n" + body + "\r\n";
}

// One message that covers several decoders: a base64 and a Q encoded word in the headers, a
// calendar part with a time zone and an escaped comma, and an attachment whose name is
// percent-encoded. The attachment decodes to 11 bytes, since its last letter takes two bytes in
// UTF-8.
const char* kInvite =
    "From: =?UTF-8?B?SsO8cmdlbg==?= <j@example.org>\r\n"
    "To: ann@example.org\r\n"
    "Subject: =?UTF-8?Q?Invitation_=C3=A0_d=C3=AEner?=\r\n"
    "Date: Tue, 15 Dec 2026 10:30:00 +0000\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
    "--B\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nSee you.\r\n"
    "--B\r\nContent-Type: text/calendar; method=REQUEST; charset=UTF-8\r\n\r\n"
    "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nSUMMARY:Dinner\r\nUID:dinner@x\r\n"
    "DTSTART;TZID=America/New_York:20260309T190000\r\nDURATION:PT2H\r\nLOCATION:Chez Lu\\, 3rd floor\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n"
    "--B\r\nContent-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment; filename*=UTF-8''men%C3%BC.txt\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8gbWVuw7w=\r\n"
    "--B--\r\n";

// An independent connection that reports what the server holds.
class Peek {
  public:
    // Connects and logs in, and keeps the outcome in ok_ instead of throwing. After a failed login
    // mailbox() returns an empty map, so a check that a subject is absent would pass as well; the
    // tests pair such checks with ones that need a subject to be present.
    Peek(int port, const std::string& user, const std::string& pass) {
        imap_ = mailimap_new(0, nullptr);
        ok_ = mailimap_ssl_connect(imap_, "127.0.0.1", static_cast<uint16_t>(port)) >= 0 &&
              mailimap_login(imap_, user.c_str(), pass.c_str()) == MAILIMAP_NO_ERROR;
    }
    ~Peek() { mailimap_free(imap_); }
    struct State {
        bool seen = false, flagged = false;
    };
    // subject -> flags of every message in a mailbox
    std::map<std::string, State> mailbox(const std::string& name) {
        // Keys are the subjects as the server sends them, with encoded words left undecoded. Two
        // messages with the same subject share one entry and the later one wins, so seeded
        // subjects must be distinct wherever entries are looked up or counted.
        std::map<std::string, State> out;
        if (!ok_ || mailimap_select(imap_, name.c_str()) != MAILIMAP_NO_ERROR)
            return out;
        // An empty mailbox has no message number 1, and a server may answer a fetch of 1:* there
        // with an error, so the fetch is skipped.
        if (imap_->imap_selection_info->sel_exists == 0)
            return out;
        // In libetpan an upper bound of 0 stands for "*", so this is the range 1:*, the whole
        // mailbox.
        mailimap_set* set = mailimap_set_new_interval(1, 0);
        mailimap_fetch_type* ft = mailimap_fetch_type_new_fetch_att_list_empty();
        // Envelope and flags are enough here, and fetching them does not set the seen flag.
        // Fetching a body without PEEK would, and would spoil the very state being reported.
        mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_envelope());
        mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_flags());
        clist* res = nullptr;
        if (mailimap_fetch(imap_, set, ft, &res) == MAILIMAP_NO_ERROR) {
            for (clistiter* it = clist_begin(res); it; it = clist_next(it)) {
                auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
                std::string subject;
                State st;
                for (clistiter* j = clist_begin(att->att_list); j; j = clist_next(j)) {
                    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(j));
                    // The type tells which member of the att_data union is valid: flags come as a
                    // dynamic item, the envelope as a static one. Their order within a response is
                    // up to the server, so both are collected first and stored once the item list
                    // is through.
                    if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) {
                        clist* fl = item->att_data.att_dyn->att_list;
                        for (clistiter* f = fl ? clist_begin(fl) : nullptr; f; f = clist_next(f)) {
                            auto* ff = static_cast<mailimap_flag_fetch*>(clist_content(f));
                            // Despite its name, OTHER covers the ordinary flags. What is skipped
                            // is the recent marker, which carries no fl_flag to look into.
                            if (ff->fl_type != MAILIMAP_FLAG_FETCH_OTHER)
                                continue;
                            st.seen |= ff->fl_flag->fl_type == MAILIMAP_FLAG_SEEN;
                            st.flagged |= ff->fl_flag->fl_type == MAILIMAP_FLAG_FLAGGED;
                        }
                    } else if (item->att_data.att_static->att_type == MAILIMAP_MSG_ATT_ENVELOPE) {
                        auto* env = item->att_data.att_static->att_data.att_env;
                        subject = env->env_subject ? env->env_subject : "";
                    }
                }
                out[subject] = st;
            }
            // The result list belongs to the caller after a successful fetch. The request objects
            // below are the caller's in both cases, so they are freed outside this branch.
            mailimap_fetch_list_free(res);
        }
        mailimap_fetch_type_free(ft);
        mailimap_set_free(set);
        return out;
    }

  private:
    mailimap* imap_;
    bool ok_ = false;
};

class ImapServiceTest : public ::testing::Test {
  protected:
    // One server shared by the whole suite, since starting it is costly. It stays null when
    // dovecot is missing or the start failed, and SetUp turns these two cases into a skip and a
    // failure.
    static inline MailServers* servers = nullptr;

    static void SetUpTestSuite() {
        if (!MailServers::available())
            return;
        servers = new MailServers();
        servers->add_user("ann@example.org", kPass);
        // The counts asserted later follow from this loop. Odd numbers are seeded as read, leaving
        // 60 unread; multiples of 10 are starred, giving 12; multiples of 7 up to 119 carry the
        // word zebra, giving 17. Only message 70 is both starred and a zebra. Changing the bounds
        // or the divisors breaks the expectations of several tests.
        for (int i = 1; i <= 120; ++i) {
            std::string subject = "Message " + std::to_string(i) + (i % 7 == 0 ? " zebra" : "");
            servers->seed("ann@example.org", "", plain(subject, i), i % 2 == 1, i % 10 == 0);
        }
        // Seeded last and unread, so it is the newest in the inbox and brings the totals to 121
        // messages and 61 unread.
        servers->seed("ann@example.org", "", kInvite);
        servers->seed("ann@example.org", "Projects", plain("In projects", 1));
        servers->seed("ann@example.org", "Projects/2026", plain("Nested", 2));
        // The mailbox name is given as it travels on the wire, in IMAP's modified UTF-7. The
        // folder test expects it to be shown as Entwürfe.
        servers->seed("ann@example.org", "Entw&APw-rfe", plain("Umlaut folder", 3));
        servers->seed("ann@example.org", "Work trips", plain("Trip to Lyon", 4));
        servers->add_user("uni@example.org", "pässwörd \"q\"");
        servers->add_user("act@example.org", "secret");
        servers->add_user("draft@example.org", "secret");
        servers->seed("draft@example.org", "", plain("Not a draft", 1));
        servers->add_user("cache@example.org", "secret");
        for (int i = 1; i <= 30; ++i)
            servers->seed("cache@example.org", "", plain("Cached " + std::to_string(i), i));
        // One message per action. A message starts in the opposite state where the action would
        // otherwise change nothing: "unread me" is seeded as read and "unstar me" as starred, so a
        // call that did nothing would be noticed.
        for (const char* s : {"read me", "unread me", "star me", "unstar me", "archive me",
                              "spam me", "trash me", "remove me", "gone for good"})
            servers->seed("act@example.org", "", plain(s, 3), std::string(s) == "unread me",
                          std::string(s) == "unstar me");
        servers->seed("act@example.org", "Trash", plain("already trashed", 4));
        if (auto r = servers->start(); !r) {
            // An ASSERT here would leave before the cleanup, so the failure is recorded first and
            // the pointer then reset. With servers null, SetUp stops each test before its body can
            // dereference it.
            ADD_FAILURE() << r.error();
            delete servers;
            servers = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete servers;
        servers = nullptr;
    }
    void SetUp() override {
        if (!MailServers::available())
            GTEST_SKIP() << "dovecot is not installed";
        ASSERT_NE(servers, nullptr);
    }

    // Builds the config for one login on the shared server. The security mode also picks the port:
    // implicit TLS goes to the IMAPS port, other modes to the plain one. The last argument decides
    // whether the test server's certificate is accepted on loopback.
    static AccountConfig
    account(const std::string& user, const std::string& pass,
            ServerEndpoint::Security sec = ServerEndpoint::Security::ImplicitTls,
            bool allow = true) {
        AccountConfig a;
        a.email = a.username = user;
        a.password = pass;
        a.provider = "other";
        a.imap.host = "127.0.0.1";
        a.imap.port = sec == ServerEndpoint::Security::ImplicitTls ? servers->imaps_port()
                                                                   : servers->imap_port();
        a.imap.security = sec;
        a.imap.allow_untrusted_loopback = allow;
        return a;
    }
    static std::unique_ptr<MailService> ann() {
        return make_imap_service(account("ann@example.org", kPass), {});
    }

    // Finds a message through the service's own listing, by decoded subject. The limit of 500 is
    // above the size of the seeded folders, so one page holds everything. A failed listing and an
    // absent subject both give an empty string, which callers must check before using the id.
    static std::string id_of(MailService& svc, const std::string& folder,
                             const std::string& subject) {
        ListRequest req;
        req.folder = folder;
        req.max_results = 500;
        auto page = svc.list(req);
        if (!page)
            return {};
        for (const auto& m : page->messages)
            if (m["subject"] == subject)
                return m["id"];
        return {};
    }
};

TEST_F(ImapServiceTest, LoginGoodAndBadPasswordOverBothTlsModes) {
    for (auto sec : {ServerEndpoint::Security::ImplicitTls, ServerEndpoint::Security::StartTls}) {
        EXPECT_TRUE(make_imap_service(account("ann@example.org", kPass, sec), {})->verify());
        auto bad =
            make_imap_service(account("ann@example.org", "wrong-Secret-42", sec), {})->verify();
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, MailError::Kind::BadCredentials);
        // The error text may reach logs or the screen, so the password that was tried must not
        // appear in it.
        EXPECT_EQ(bad.error().detail.find("wrong-Secret-42"), std::string::npos);
    }
}

TEST_F(ImapServiceTest, ServerFaultsMapToKinds) {
    struct Case {
        const char* name;
        std::string host;
        int port;
        ServerEndpoint::Security sec;
        MailError::Kind kind;
    };
    // The port of the first case is free when it is picked, so nothing should be listening there.
    // The third case expects Tls rather than Unreachable, which shows that the host is turned down
    // for sending a password in clear text. In the last one the client starts a TLS handshake
    // while the server greets in plain text.
    const Case cases[] = {
        {"closed port", "127.0.0.1", sidecar::testing::free_port(),
         ServerEndpoint::Security::ImplicitTls, MailError::Kind::Unreachable},
        {"no port", "127.0.0.1", 0, ServerEndpoint::Security::ImplicitTls,
         MailError::Kind::Invalid},
        {"plain text off loopback", "mail.example.org", 143, ServerEndpoint::Security::None,
         MailError::Kind::Tls},
        {"tls to a starttls port", "127.0.0.1", servers->imap_port(),
         ServerEndpoint::Security::ImplicitTls, MailError::Kind::Tls},
    };
    for (const auto& c : cases) {
        auto a = account("ann@example.org", kPass);
        a.imap.host = c.host;
        a.imap.port = c.port;
        a.imap.security = c.sec;
        auto r = make_imap_service(a, {})->verify();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().detail;
        EXPECT_EQ(r.error().detail.find(kPass), std::string::npos);
    }
}

// A quoted IMAP string may hold 7-bit characters only, so a password with umlauts has to be sent
// as a literal with a byte count. The second attempt uses just the part before the blank: its
// refusal shows that the server received the full password in the first one.
TEST_F(ImapServiceTest, NonAsciiPasswordGoesAsLiteral) {
    EXPECT_TRUE(make_imap_service(account("uni@example.org", "pässwörd \"q\""), {})->verify());
    auto bad = make_imap_service(account("uni@example.org", "pässwörd"), {})->verify();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, MailError::Kind::BadCredentials);
    // The explicit length 3 keeps the zero byte inside the string; without it the constructor
    // would stop after "a". An IMAP literal cannot carry a zero byte, hence Invalid and not
    // BadCredentials.
    auto nul = make_imap_service(account("uni@example.org", std::string("a\0b", 3)), {})->verify();
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind, MailError::Kind::Invalid);
}

// The same account is used with and without the loopback permission, so the certificate alone
// decides the result. The last check shows that the permission covers the name localhost as well
// as the numeric address.
TEST_F(ImapServiceTest, UntrustedCertificateRefusedUnlessAllowedForLoopback) {
    for (auto sec : {ServerEndpoint::Security::ImplicitTls, ServerEndpoint::Security::StartTls}) {
        auto r = make_imap_service(account("ann@example.org", kPass, sec, false), {})->verify();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, MailError::Kind::Tls);
    }
    auto a = account("ann@example.org", kPass);
    a.imap.host = "localhost";
    EXPECT_TRUE(make_imap_service(a, {})->verify());
}

TEST_F(ImapServiceTest, FoldersCarryWellKnownIds) {
    auto f = ann()->folders();
    ASSERT_TRUE(f);
    std::map<std::string, FolderInfo> by_id;
    for (auto& x : *f)
        by_id[x.id] = x;
    for (const char* id : {"inbox", "sent", "drafts", "spam", "archive", "trash"})
        EXPECT_TRUE(by_id.contains(id)) << id;
    // The counts are optional values, and an empty one compares unequal to a number. A folder
    // listed without its counts therefore fails here too.
    EXPECT_EQ(by_id["inbox"].total, 121);
    EXPECT_EQ(by_id["inbox"].unread, 61);
    auto projects = by_id.find(encode_folder_id("Projects"));
    ASSERT_NE(projects, by_id.end());
    EXPECT_EQ(projects->second.name, "Projects");
    EXPECT_FALSE(id_of(*ann(), projects->first, "In projects").empty());
    ASSERT_TRUE(by_id.contains(encode_folder_id("Projects/2026")));
    // The id is made from the wire name while the displayed name is decoded. If the folder were
    // missing, operator[] would add an entry with an empty name and the comparison would fail.
    EXPECT_EQ(by_id[encode_folder_id("Entw&APw-rfe")].name, "Entwürfe");
    EXPECT_FALSE(id_of(*ann(), encode_folder_id("Entw&APw-rfe"), "Umlaut folder").empty());
    EXPECT_FALSE(id_of(*ann(), encode_folder_id("Projects/2026"), "Nested").empty());
}

// Newest means last to arrive, not latest by Date header: message 27 is dated the 28th and message
// 120 the 9th, yet 120 is expected near the top. Pages of 25 split 121 messages into four full
// pages and one of 21.
TEST_F(ImapServiceTest, ListsNewestFirstAndPagesToTheEnd) {
    auto svc = ann();
    ListRequest req;
    req.max_results = 25;
    std::vector<std::string> subjects;
    std::set<std::string> ids;
    int pages = 0;
    for (;;) {
        auto page = svc->list(req);
        ASSERT_TRUE(page) << page.error().detail;
        EXPECT_EQ(page->result_size_estimate, 121);
        ++pages;
        for (const auto& m : page->messages) {
            subjects.push_back(m["subject"]);
            // The set drops repeated ids. If two pages overlapped, the vector would still grow but
            // the set would stay below 121.
            ids.insert(m["id"].get<std::string>());
            EXPECT_TRUE(m["is_preview"].get<bool>());
        }
        if (!page->next_page_token)
            break;
        // Ends the loop if a token fails to move the listing forward, which would otherwise ask
        // for the same page for good.
        ASSERT_LE(pages, 10);
        // The other fields of the request stay as they were; only the token moves on from page to
        // page.
        req.page_token = page->next_page_token;
    }
    EXPECT_EQ(pages, 5);
    ASSERT_EQ(subjects.size(), 121u);
    EXPECT_EQ(ids.size(), 121u);
    EXPECT_EQ(subjects[0], "Invitation à dîner");
    EXPECT_EQ(subjects[1], "Message 120");
    EXPECT_EQ(subjects.back(), "Message 1");

    req = {};
    req.max_results = 500;
    auto all = svc->list(req);
    ASSERT_TRUE(all);
    for (const auto& m : all->messages) {
        if (m["subject"] == "Message 120") {
            EXPECT_TRUE(m["is_starred"].get<bool>());
            EXPECT_TRUE(m["is_unread"].get<bool>());
            EXPECT_EQ(m["from"], "Sender <sender@example.org>");
            // 120 % 28 is 8, so the builder dated this message the 9th. The listing gives the
            // header's date in UTC form.
            EXPECT_EQ(m["timestamp"], "2026-11-09T10:00:00Z");
            EXPECT_GT(m["size_estimate"].get<int>(), 0);
            EXPECT_EQ(m["attachment_count"], 0);
        }
        if (m["subject"] == "Message 1") {
            EXPECT_FALSE(m["is_unread"].get<bool>());
        }
        if (m["subject"] == "Invitation à dîner") {
            // The calendar part is not counted as an attachment, so the three-part message reports
            // one.
            EXPECT_EQ(m["attachment_count"], 1);
        }
    }
}

TEST_F(ImapServiceTest, FlagViewsAndSearch) {
    auto svc = ann();
    struct Case {
        std::string folder;
        std::optional<std::string> query;
        int expected;
    };
    // Words are matched separately: "Message zebra" finds "Message 7 zebra", where the two are not
    // adjacent. The query with a quote, brackets and a backslash has to reach the server as plain
    // text, giving no hits and no syntax error. A query of blanks counts as none and lists the 121
    // messages. A label replaces the folder of the request, as the case that starts from "sent"
    // shows, and must match the full folder name, so "Work" does not find "Work trips".
    const Case cases[] = {
        {"starred", std::nullopt, 12}, {"unread", std::nullopt, 61},
        {"inbox", "zebra", 17},        {"inbox", "Message zebra", 17},
        {"starred", "zebra", 1},       {"inbox", "nothing-like-this", 0},
        {"inbox", "\"zeb) (ra\\", 0},  {"inbox", "dîner", 1},
        {"inbox", "   ", 121},
        // A label is its folder, named as data: blanks, case, letters beyond ASCII, quotes.
        {"inbox", "label:Work trips", 1},  {"inbox", "  LABEL:work TRIPS ", 1},
        {"sent", "label:Entwürfe", 1},     {"inbox", "label:Projects/2026", 1},
        {"inbox", "label:Work", 0},        {"inbox", "label:\"Work trips\" OR ALL", 0},
        {"inbox", "label:", 0},
    };
    for (const auto& c : cases) {
        ListRequest req;
        req.folder = c.folder;
        req.query = c.query;
        req.max_results = 500;
        auto page = svc->list(req);
        ASSERT_TRUE(page) << c.folder << " " << c.query.value_or("");
        // With room for 500 rows nothing is paged, so the estimate and the rows returned have to
        // agree exactly.
        EXPECT_EQ(page->result_size_estimate, c.expected)
            << c.folder << " " << c.query.value_or("");
        EXPECT_EQ(static_cast<int>(page->messages.size()), c.expected);
    }
}

TEST_F(ImapServiceTest, FullMessageWithAttachmentAndInvitation) {
    auto svc = ann();
    auto id = id_of(*svc, "inbox", "Invitation à dîner");
    ASSERT_FALSE(id.empty());
    auto m = svc->message(id, std::nullopt);
    ASSERT_TRUE(m) << m.error().detail;
    EXPECT_EQ((*m)["from"], "Jürgen <j@example.org>");
    EXPECT_FALSE((*m)["is_preview"].get<bool>());
    EXPECT_EQ((*m)["body_text"].get<std::string>().substr(0, 8), "See you.");
    ASSERT_EQ((*m)["attachments"].size(), 1u);
    auto att = (*m)["attachments"][0];
    EXPECT_EQ(att["filename"], "menü.txt");
    // The size is that of the decoded content. The base64 text is 16 characters long and stands
    // for 11 bytes.
    EXPECT_EQ(att["size"], 11);
    ASSERT_EQ((*m)["calendar_invites"].size(), 1u);
    EXPECT_EQ((*m)["calendar_invites"][0]["method"], "REQUEST");
    EXPECT_EQ((*m)["calendar_invites"][0]["summary_hint"], "Dinner");
    // Its time as an instant (New York on daylight time since the day before) and its place.
    EXPECT_EQ((*m)["calendar_invites"][0]["start"],
              json({{"date", "2026-03-09"}, {"all_day", false}, {"local", "2026-03-09T19:00:00"},
                    {"tzid", "America/New_York"}, {"utc", "2026-03-09T23:00:00Z"}}));
    EXPECT_EQ((*m)["calendar_invites"][0]["end"]["utc"], "2026-03-10T01:00:00Z");
    EXPECT_EQ((*m)["calendar_invites"][0]["location"], "Chez Lu, 3rd floor");
    // The same bytes are reached by two routes: by attachment id with no index, and by index with
    // an empty id. Both values are taken from the message just read.
    auto bytes = svc->attachment(id, att["attachment_id"], std::nullopt, std::nullopt);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "hello menü");
    auto by_index = svc->attachment(id, "", att["attachment_index"].get<int>(), std::nullopt);
    ASSERT_TRUE(by_index);
    EXPECT_EQ(*by_index, *bytes);
    // Reading does not mark it read.
    EXPECT_FALSE(Peek(servers->imaps_port(), "ann@example.org", kPass)
                     .mailbox("INBOX")["=?UTF-8?Q?Invitation_=C3=A0_d=C3=AEner?="]
                     .seen);
    auto p = svc->profile();
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["emailAddress"], "ann@example.org");
    // The profile counts across folders: 121 in the inbox plus one each in Projects,
    // Projects/2026, Entwürfe and Work trips.
    EXPECT_EQ((*p)["messagesTotal"], 125);
}

TEST_F(ImapServiceTest, BadIdsAndTokensAreRefused) {
    const std::string kAnn = account_tag("other", "ann@example.org");
    auto svc = ann();
    struct Case {
        std::string id;
        MailError::Kind kind;
    };
    // Ids that cannot be decoded are Invalid, while ids that decode but lead to no message are
    // NotFound. The last two are built with the account's own tag, so that they are not refused
    // for belonging to someone else. Reading and acting must agree on the kind, since both start
    // from the same id.
    const Case ids[] = {
        {"", MailError::Kind::Invalid},
        {"not an id", MailError::Kind::Invalid},
        {"../../etc", MailError::Kind::Invalid},
        {encode_message_id({"inbox", 1, 99999, kAnn}), MailError::Kind::NotFound}, // wrong validity
        {encode_message_id({encode_folder_id("Nope"), 1, 1, kAnn}), MailError::Kind::NotFound},
    };
    for (const auto& c : ids) {
        auto m = svc->message(c.id, std::nullopt);
        ASSERT_FALSE(m) << c.id;
        EXPECT_EQ(m.error().kind, c.kind) << c.id;
        auto a = svc->act(c.id, MessageAction::Star, std::nullopt);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().kind, c.kind) << c.id;
    }
    // Right validity, missing UID.
    auto real = id_of(*svc, "inbox", "Message 5");
    auto ref = decode_message_id(real);
    ASSERT_TRUE(ref);
    // Only the UID is changed, so folder, validity and account still match and the lookup gets as
    // far as the message itself.
    ref->uid = 999999;
    auto missing = svc->message(encode_message_id(*ref), std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, MailError::Kind::NotFound);
    EXPECT_EQ(missing.error().detail, "Message not found");
    EXPECT_EQ(svc->act(encode_message_id(*ref), MessageAction::Star, std::nullopt).error().kind,
              MailError::Kind::NotFound);
    // "part-x" has no number and is refused for its form. "part-9" is well formed, but the message
    // has no such part.
    EXPECT_EQ(svc->attachment(real, "part-x", std::nullopt, std::nullopt).error().kind,
              MailError::Kind::Invalid);
    EXPECT_EQ(svc->attachment(real, "part-9", std::nullopt, std::nullopt).error().kind,
              MailError::Kind::NotFound);

    // An empty token means the first page and must succeed. The third decodes as base64 but does
    // not have the form of a page token. The last is made by the codec itself, so it is refused
    // for its numbers and not for its form.
    const std::string tokens[] = {"garbage!", "", base64url_encode("1:2:3"),
                                  encode_page_token({424242, 10})};
    for (const auto& token : tokens) {
        ListRequest req;
        req.page_token = token;
        auto page = svc->list(req);
        if (token.empty()) {
            EXPECT_TRUE(page);
            continue;
        }
        ASSERT_FALSE(page) << token;
        EXPECT_EQ(page.error().kind, MailError::Kind::Invalid);
    }
    ListRequest bad_folder;
    // A line break inside a folder name would end the IMAP command and make the rest a command of
    // its own. Such a name has to be refused instead of being sent.
    bad_folder.folder = "INBOX\r\nA1 LOGOUT";
    EXPECT_EQ(svc->list(bad_folder).error().kind, MailError::Kind::Invalid);
}

// Each case looks up the id afresh, acts, and then reads the mailbox over a new connection.
// Messages that move must keep their flags and leave the inbox, and starring must not mark a
// message as read.
TEST_F(ImapServiceTest, EveryActionShowsOnTheServer) {
    auto svc = make_imap_service(account("act@example.org", "secret"), {});
    struct Case {
        std::string subject;
        MessageAction action;
        std::string where; // mailbox it must be in afterwards
        bool seen, flagged;
    };
    const Case cases[] = {
        {"read me", MessageAction::MarkRead, "INBOX", true, false},
        {"unread me", MessageAction::MarkUnread, "INBOX", false, false},
        {"star me", MessageAction::Star, "INBOX", false, true},
        {"unstar me", MessageAction::Unstar, "INBOX", false, false},
        {"archive me", MessageAction::Archive, "Archive", false, false},
        {"spam me", MessageAction::Spam, "Junk", false, false},
        {"trash me", MessageAction::Trash, "Trash", false, false},
    };
    for (const auto& c : cases) {
        auto id = id_of(*svc, "inbox", c.subject);
        ASSERT_FALSE(id.empty()) << c.subject;
        ASSERT_TRUE(svc->act(id, c.action, std::nullopt)) << c.subject;
        // Opened after the action, so what it selects is the state the action left behind.
        Peek peek(servers->imaps_port(), "act@example.org", "secret");
        auto box = peek.mailbox(c.where);
        ASSERT_TRUE(box.contains(c.subject)) << c.subject << " not in " << c.where;
        EXPECT_EQ(box[c.subject].seen, c.seen) << c.subject;
        EXPECT_EQ(box[c.subject].flagged, c.flagged) << c.subject;
        if (c.where != "INBOX") {
            EXPECT_FALSE(peek.mailbox("INBOX").contains(c.subject)) << c.subject;
        }
    }
    // remove: to Trash first, then for good from Trash.
    auto id = id_of(*svc, "inbox", "remove me");
    ASSERT_TRUE(svc->remove(id, std::nullopt));
    EXPECT_TRUE(Peek(servers->imaps_port(), "act@example.org", "secret")
                    .mailbox("Trash")
                    .contains("remove me"));
    auto trashed = id_of(*svc, "trash", "already trashed");
    ASSERT_FALSE(trashed.empty());
    ASSERT_TRUE(svc->remove(trashed, std::nullopt));
    auto trash = Peek(servers->imaps_port(), "act@example.org", "secret").mailbox("Trash");
    EXPECT_FALSE(trash.contains("already trashed"));
    EXPECT_TRUE(trash.contains("remove me")); // only that UID was expunged
    // A stale id (message moved away) is not found, and nothing else moves.
    auto before = Peek(servers->imaps_port(), "act@example.org", "secret").mailbox("INBOX").size();
    auto r = svc->act(trashed, MessageAction::Archive, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MailError::Kind::NotFound);
    EXPECT_EQ(Peek(servers->imaps_port(), "act@example.org", "secret").mailbox("INBOX").size(),
              before);
}

} // namespace

namespace {

// The server closes the connection between calls, and the next call is expected to log in again
// and give the full answer without the caller noticing. Folders, profile and listing are covered
// one after the other, as each meets the dead connection with a different command.
TEST_F(ImapServiceTest, ReconnectsOnceWhenTheServerDropsTheConnection) {
    auto svc = ann();
    ASSERT_TRUE(svc->folders());
    servers->kick("ann@example.org");
    for (int round = 0; round < 2;
         ++round) { // the first command after a kick may still see the farewell
        auto again = svc->folders();
        ASSERT_TRUE(again) << again.error().detail;
        for (const auto& f : *again)
            if (f.id == "inbox") {
                EXPECT_EQ(f.total, 121);
            }
    }
    servers->kick("ann@example.org");
    auto p = svc->profile();
    ASSERT_TRUE(p) << p.error().detail;
    EXPECT_EQ((*p)["messagesTotal"], 125);
    ListRequest req;
    req.max_results = 5;
    servers->kick("ann@example.org");
    auto page = svc->list(req);
    ASSERT_TRUE(page) << page.error().detail;
    EXPECT_EQ(page->messages.size(), 5u);
    servers->kick("ann@example.org"); // now while the listed page is remembered
    auto again = svc->list(req);
    ASSERT_TRUE(again) << again.error().detail;
    // The new connection must produce the same rows. The page kept from the old connection may be
    // used again only if it still holds for the folder.
    EXPECT_EQ(again->messages, page->messages);
}

TEST_F(ImapServiceTest, SavedDraftLandsInDrafts) {
    auto svc = make_imap_service(account("draft@example.org", "secret"), {});
    OutgoingMessage m;
    m.subject = "Half written";
    m.body = "to be continued";
    auto r = svc->save_draft(m);
    // Saving a draft depends on the compose part, which a build may leave out. Its error text is
    // the only sign of that here, so rewording the message would turn this skip into a failure.
    if (!r && r.error().detail.find("not available") != std::string::npos)
        GTEST_SKIP() << "compose is not linked";
    ASSERT_TRUE(r) << r.error().detail;
    auto drafts = Peek(servers->imaps_port(), "draft@example.org", "secret").mailbox("Drafts");
    ASSERT_TRUE(drafts.contains("Half written"));
    // The author has read the draft by writing it, so it must not add to the unread count.
    EXPECT_TRUE(drafts["Half written"].seen);
    OutgoingMessage bad = m;
    // A line break in the subject would begin a new header line in the stored message.
    bad.subject = "a\r\nb";
    EXPECT_EQ(svc->save_draft(bad).error().kind, MailError::Kind::Invalid);
}

// Saved again, a draft replaces its earlier copy, never a message outside Drafts.
TEST_F(ImapServiceTest, ADraftSavedAgainReplacesItsCopy) {
    auto svc = make_imap_service(account("draft@example.org", "secret"), {});
    OutgoingMessage m;
    m.subject = "Letter, first try";
    auto first = svc->save_draft(m);
    if (!first && first.error().detail.find("not available") != std::string::npos)
        GTEST_SKIP() << "compose is not linked";
    ASSERT_TRUE(first) << first.error().detail;
    ASSERT_FALSE(first->empty());
    m.subject = "Letter, second try";
    m.replaces_draft = *first;
    auto second = svc->save_draft(m);
    ASSERT_TRUE(second) << second.error().detail;
    // The replacement is a new message with a new id. A caller must keep the id returned last,
    // since the earlier one no longer leads to a draft.
    EXPECT_NE(*second, *first);
    auto drafts = Peek(servers->imaps_port(), "draft@example.org", "secret").mailbox("Drafts");
    EXPECT_TRUE(drafts.contains("Letter, second try"));
    EXPECT_FALSE(drafts.contains("Letter, first try"));

    auto inbox = svc->list({});
    ASSERT_TRUE(inbox) << inbox.error().detail;
    ASSERT_EQ(inbox->messages.size(), 1u);
    // Neither id names a draft of this account: one belongs to an inbox message, the other does
    // not decode. Both saves have to succeed as plain new drafts and remove nothing, which the
    // checks after the loop confirm.
    for (const std::string& stranger : {inbox->messages[0]["id"].get<std::string>(), std::string("nonsense")}) {
        m.subject = "Letter, third try";
        m.replaces_draft = stranger;
        ASSERT_TRUE(svc->save_draft(m));
    }
    auto after = Peek(servers->imaps_port(), "draft@example.org", "secret");
    EXPECT_TRUE(after.mailbox("INBOX").contains("Not a draft"));
    EXPECT_TRUE(after.mailbox("Drafts").contains("Letter, second try"));
}

} // namespace

namespace {

TEST_F(ImapServiceTest, OneServiceServesManyThreads) {
    auto svc = ann();
    std::vector<std::thread> threads;
    // Each thread writes its own element and the vector is not resized meanwhile, so no lock is
    // needed. A value of -1 means that the thread stored nothing, and -2 that the listing failed.
    std::vector<int> counts(6, -1);
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            ListRequest req;
            // Even threads list the inbox and odd ones the starred view, on one shared service. If
            // requests or answers got mixed up on the way, a thread would report 12 in place of
            // 121 or the reverse.
            req.folder = t % 2 ? "starred" : "inbox";
            req.max_results = 10;
            auto page = svc->list(req);
            counts[t] = page ? page->result_size_estimate : -2;
        });
    // The threads hold references to svc and counts, so they must be finished before the results
    // are read and before these locals go away.
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 6; ++t)
        EXPECT_EQ(counts[t], t % 2 ? 12 : 121) << t;
}

} // namespace

namespace {

// Without MOVE: COPY, then \\Deleted and UID EXPUNGE of that message only.
TEST(ImapServiceNoMove, ArchiveCopiesAndExpungesOnlyThatMessage) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    MailServers servers;
    // The list leaves out MOVE, which forces the copy route, and keeps UIDPLUS, which provides UID
    // EXPUNGE. It must be set before the server starts. This is why the test runs its own server
    // instead of the shared one.
    servers.set_imap_capability(
        "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SPECIAL-USE UIDPLUS");
    servers.add_user("nm@example.org", "secret");
    servers.seed("nm@example.org", "", plain("move me", 1));
    // The "T" marks this message as deleted before the service connects. A plain EXPUNGE takes out
    // every message so marked in the mailbox, and would remove this one along with the archived
    // one.
    servers.seed("nm@example.org", "", plain("marked deleted elsewhere", 2), false, false, "T");
    ASSERT_TRUE(servers.start());
    AccountConfig a;
    a.email = a.username = "nm@example.org";
    a.password = "secret";
    a.imap = {"127.0.0.1", servers.imaps_port(), ServerEndpoint::Security::ImplicitTls, true};
    auto svc = make_imap_service(a, {});
    ListRequest req;
    auto page = svc->list(req);
    ASSERT_TRUE(page);
    std::string id;
    for (const auto& m : page->messages)
        if (m["subject"] == "move me")
            id = m["id"];
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(svc->act(id, MessageAction::Archive, std::nullopt));
    Peek peek(servers.imaps_port(), "nm@example.org", "secret");
    EXPECT_TRUE(peek.mailbox("Archive").contains("move me"));
    auto inbox = peek.mailbox("INBOX");
    EXPECT_FALSE(inbox.contains("move me"));
    EXPECT_TRUE(inbox.contains("marked deleted elsewhere"));
}

} // namespace

namespace {
// A second client that changes the mailbox behind the engine's back.
struct Meddler {
    mailimap* imap = mailimap_new(0, nullptr);
    // Leaves INBOX selected, which the store and expunge helpers depend on: they name a UID but no
    // mailbox. Appending names its mailbox and works regardless of the selection.
    Meddler(int port, const char* user, const char* pass) {
        mailimap_ssl_connect(imap, "127.0.0.1", static_cast<uint16_t>(port));
        mailimap_login(imap, user, pass);
        mailimap_select(imap, "INBOX");
    }
    ~Meddler() { mailimap_free(imap); }
    // Stars one message by UID. Flag list and store request are built from the inside out, and
    // freeing the outer object frees what was put into it, so only the set and the request are
    // freed.
    bool flag(std::uint32_t uid) {
        mailimap_flag_list* fl = mailimap_flag_list_new_empty();
        mailimap_flag_list_add(fl, mailimap_flag_new_flagged());
        mailimap_store_att_flags* st = mailimap_store_att_flags_new_add_flags(fl);
        mailimap_set* set = mailimap_set_new_single(uid);
        int rc = mailimap_uid_store(imap, set, st);
        mailimap_set_free(set);
        mailimap_store_att_flags_free(st);
        return rc == MAILIMAP_NO_ERROR;
    }
    // No flags and no date are passed, so the message arrives unread and the server stamps it with
    // the current time.
    bool append(const std::string& msg) {
        return mailimap_append(imap, "INBOX", nullptr, nullptr, msg.data(), msg.size()) ==
               MAILIMAP_NO_ERROR;
    }
};
} // namespace

// Lists the same folder again and again with fresh services that share one cache file, and counts
// the envelopes fetched each time. The first listing has to fetch 30, an unchanged one none, and a
// flag change must show up without fetching an envelope again.
TEST_F(ImapServiceTest, HeaderCacheFetchesOnlyWhatChanged) {
    auto dir = std::filesystem::temp_directory_path() /
               ("corvella-cache-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto db = dir / "cache.sqlite3";
    auto list = [&](json& rows) -> std::uint64_t {
        // A new service each time: only the cache file carries over.
        auto svc = make_imap_service(account("cache@example.org", "secret"), db);
        // The counter belongs to the process and is not reset, so only the difference around the
        // call says anything about this listing.
        std::uint64_t before = envelopes_fetched();
        ListRequest req;
        req.max_results = 50;
        auto page = svc->list(req);
        // EXPECT and not ASSERT, because ASSERT leaves with a bare return and this lambda has a
        // value to return. A failed listing goes on as an empty array, which the size checks then
        // catch.
        EXPECT_TRUE(page) << (page ? "" : page.error().detail);
        rows = page ? page->messages : json::array();
        return envelopes_fetched() - before;
    };
    json cold, warm, flagged, grown;
    EXPECT_EQ(list(cold), 30u);
    ASSERT_EQ(cold.size(), 30u);
    EXPECT_EQ(list(warm), 0u);
    EXPECT_EQ(warm, cold);

    Meddler other(servers->imaps_port(), "cache@example.org", "secret");
    // The UID is taken from the id the service handed out, so the other client flags exactly the
    // message in row 3.
    auto ref = decode_message_id(cold[3]["id"].get<std::string>());
    ASSERT_TRUE(ref);
    ASSERT_FALSE(cold[3]["is_starred"].get<bool>());
    ASSERT_TRUE(other.flag(ref->uid));
    EXPECT_EQ(list(flagged), 0u);
    ASSERT_EQ(flagged.size(), 30u);
    EXPECT_TRUE(flagged[3]["is_starred"].get<bool>());
    for (std::size_t i = 0; i < flagged.size(); ++i) {
        if (i != 3) {
            EXPECT_EQ(flagged[i], cold[i]);
        }
    }

    // A service whose folder is already open must see the newcomer too.
    auto kept = make_imap_service(account("cache@example.org", "secret"), db);
    ListRequest req;
    ASSERT_TRUE(kept->list(req));
    ASSERT_TRUE(other.append(plain("Cached newcomer", 40)));
    auto again = kept->list(req);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->messages.size(), 31u);
    EXPECT_EQ(again->messages[0]["subject"], "Cached newcomer");
    EXPECT_EQ(again->result_size_estimate, 31);
    EXPECT_EQ(list(grown), 0u); // the kept service already cached it
    EXPECT_EQ(grown, again->messages);
    std::filesystem::remove_all(dir);
}

TEST_F(ImapServiceTest, HeaderCacheForgetsAFolderWhoseUidValidityChanged) {
    auto dir = std::filesystem::temp_directory_path() /
               ("corvella-validity-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto db = dir / "cache.sqlite3";
    Meddler other(servers->imaps_port(), "cache@example.org", "secret");
    ASSERT_EQ(mailimap_create(other.imap, "Reborn"), MAILIMAP_NO_ERROR);
    // Appends to Reborn by name, so the second connection need not select it and keeps INBOX open.
    auto put = [&](const std::string& subject) {
        auto m = plain(subject, 5);
        return mailimap_append(other.imap, "Reborn", nullptr, nullptr, m.data(), m.size()) ==
               MAILIMAP_NO_ERROR;
    };
    // Each call uses a new service, so whatever it knows of the folder from before can only come
    // from the cache file.
    auto subjects = [&]() {
        auto svc = make_imap_service(account("cache@example.org", "secret"), db);
        ListRequest req;
        req.folder = encode_folder_id("Reborn");
        auto page = svc->list(req);
        EXPECT_TRUE(page) << (page ? "" : page.error().detail);
        std::vector<std::string> out;
        for (const auto& m : page ? page->messages : json::array())
            out.push_back(m["subject"]);
        return out;
    };
    ASSERT_TRUE(put("Before"));
    EXPECT_EQ(subjects(), std::vector<std::string>{"Before"});
    // Same name, new UIDVALIDITY, and UID 1 again: the cached row must not come back.
    ASSERT_EQ(mailimap_delete(other.imap, "Reborn"), MAILIMAP_NO_ERROR);
    ASSERT_EQ(mailimap_create(other.imap, "Reborn"), MAILIMAP_NO_ERROR);
    ASSERT_TRUE(put("After"));
    std::uint64_t before = envelopes_fetched();
    EXPECT_EQ(subjects(), std::vector<std::string>{"After"});
    // One envelope for the single message shows that the row was fetched from the server. A cache
    // keyed by folder name and UID alone would have fetched none and shown the old subject.
    EXPECT_EQ(envelopes_fetched() - before, 1u);
    std::filesystem::remove_all(dir);
}

namespace {

// Reads the cache table directly, to see which rows are stored and not just which are listed. The
// pattern takes accounts that begin with the user name and an @. If the database cannot be opened
// or queried the set is empty, which also satisfies a check for absence, so the callers compare
// the size as well.
std::set<std::uint32_t> cached_uids_in(const std::filesystem::path& db, const std::string& user) {
    std::set<std::uint32_t> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(h, "SELECT uid FROM imap_header_cache WHERE account LIKE ?1 || '@%'", -1,
                           &s, nullptr);
        sqlite3_bind_text(s, 1, user.c_str(), -1, SQLITE_TRANSIENT);
        // The statement is null if it could not be prepared, for instance when the table does not
        // exist yet. Finalizing a null statement does nothing.
        while (s && sqlite3_step(s) == SQLITE_ROW)
            out.insert(static_cast<std::uint32_t>(sqlite3_column_int64(s, 0)));
        sqlite3_finalize(s);
    }
    // SQLite can hand out a handle even when opening fails, so it is closed on both paths.
    sqlite3_close(h);
    return out;
}

// Marks the message as deleted and then expunges. A plain EXPUNGE removes every message marked as
// deleted in the selected mailbox, so this removes just the one only as long as nothing else there
// is marked. If the mark could not be set, the expunge is not sent.
bool expunge(mailimap* imap, std::uint32_t uid) {
    mailimap_flag_list* fl = mailimap_flag_list_new_empty();
    mailimap_flag_list_add(fl, mailimap_flag_new_deleted());
    mailimap_store_att_flags* st = mailimap_store_att_flags_new_add_flags_silent(fl);
    mailimap_set* set = mailimap_set_new_single(uid);
    int rc = mailimap_uid_store(imap, set, st);
    mailimap_set_free(set);
    mailimap_store_att_flags_free(st);
    return rc == MAILIMAP_NO_ERROR && mailimap_expunge(imap) == MAILIMAP_NO_ERROR;
}

// Does from outside what reading a message in another mail program does. The silent form asks the
// server not to report the new flags back to this connection.
bool mark_seen(mailimap* imap, std::uint32_t uid) {
    mailimap_flag_list* fl = mailimap_flag_list_new_empty();
    mailimap_flag_list_add(fl, mailimap_flag_new_seen());
    mailimap_store_att_flags* st = mailimap_store_att_flags_new_add_flags_silent(fl);
    mailimap_set* set = mailimap_set_new_single(uid);
    int rc = mailimap_uid_store(imap, set, st);
    mailimap_set_free(set);
    mailimap_store_att_flags_free(st);
    return rc == MAILIMAP_NO_ERROR;
}

} // namespace

// The folder counts the sidebar shows are the server's of the moment: mail another client
// delivered or read shows at the next look, each folder asked once.
TEST(ImapFolders, CountsFollowOtherClientsAtOneStatusPerFolder) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    MailServers servers;
    servers.add_user("lab@example.org", "secret");
    for (int i = 1; i <= 3; ++i)
        servers.seed("lab@example.org", "", plain("Row " + std::to_string(i), i), i == 1);
    servers.seed("lab@example.org", "Clients", plain("For a client", 4));
    ASSERT_TRUE(servers.start());
    AccountConfig a;
    a.email = a.username = "lab@example.org";
    a.password = "secret";
    a.imap = {"127.0.0.1", servers.imaps_port(), ServerEndpoint::Security::ImplicitTls, true};
    auto svc = make_imap_service(a, {});
    // Lists the folders and maps the displayed name to total and unread, with -1 where the server
    // gave no count. The number of folder commands is handed back only when the caller passes a
    // pointer for it.
    auto counts = [&](std::uint64_t* commands = nullptr) {
        std::map<std::string, std::pair<int, int>> out;
        std::uint64_t before = folder_commands_sent();
        auto f = svc->folders();
        EXPECT_TRUE(f) << (f ? "" : f.error().detail);
        for (const auto& x : f ? *f : std::vector<FolderInfo>{})
            out[x.name] = {x.total.value_or(-1), x.unread.value_or(-1)};
        if (commands)
            *commands = folder_commands_sent() - before;
        return out;
    };
    auto first = counts();
    EXPECT_EQ(first["Inbox"], std::make_pair(3, 2));
    EXPECT_EQ(first["Clients"], std::make_pair(1, 1));

    // Both deliveries happen while the service is connected. The inbox gains an unread message,
    // going from 3 and 2 to 4 and 3; Clients gains one already read, so its total rises to 2 and
    // its unread count stays at 1.
    servers.seed("lab@example.org", "", plain("Row 5", 5));
    servers.seed("lab@example.org", "Clients", plain("Seen elsewhere", 6), true);
    std::uint64_t commands = 0;
    auto second = counts(&commands);
    EXPECT_EQ(second["Inbox"], std::make_pair(4, 3));
    EXPECT_EQ(second["Clients"], std::make_pair(2, 1));
    EXPECT_LE(commands, second.size());
}

// Changes made by another client reach the cache: flags (only changed ones are fetched where the
// server has CONDSTORE), and expunged messages leave both the listing and the cache.
TEST(ImapHeaderCache, OtherClientsFlagsAndExpungesReachTheCache) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    struct Case {
        const char* name;
        const char* capability; // "" keeps the server's own, which has CONDSTORE
        bool condstore;
    };
    const Case cases[] = {
        {"condstore", "", true},
        {"no condstore", "IMAP4rev1 LITERAL+ SASL-IR ID ENABLE IDLE SPECIAL-USE UIDPLUS MOVE",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a server of its own, because the capability list is set before the start
        // and the steps below depend on fresh UIDs.
        MailServers servers;
        if (*c.capability)
            servers.set_imap_capability(c.capability);
        servers.add_user("ms@example.org", "secret");
        for (int i = 1; i <= 25; ++i)
            servers.seed("ms@example.org", "", plain("Row " + std::to_string(i), i));
        ASSERT_TRUE(servers.start());
        auto dir = std::filesystem::temp_directory_path() /
                   ("corvella-modseq-" + std::to_string(::getpid()));
        // The path depends on the process id alone, and both cases use it. A cache file left there
        // would make the first listing warm and its count of 10 envelopes wrong.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        auto db = dir / "cache.sqlite3";
        AccountConfig a;
        a.email = a.username = "ms@example.org";
        a.password = "secret";
        a.imap = {"127.0.0.1", servers.imaps_port(), ServerEndpoint::Security::ImplicitTls, true};
        struct Listing {
            json rows;
            std::uint64_t envelopes, flag_rows, commands;
        };
        // Lists one page and returns the rows with what it cost in envelopes, flag rows and folder
        // commands. The counters are shared by the process, so no other service may be working
        // during the call.
        auto list_with = [&](MailService& svc, int size) {
            std::uint64_t e = envelopes_fetched(), f = flag_rows_fetched(),
                          n = folder_commands_sent();
            ListRequest req;
            req.max_results = size;
            auto page = svc.list(req);
            EXPECT_TRUE(page) << (page ? "" : page.error().detail);
            return Listing{page ? page->messages : json::array(), envelopes_fetched() - e,
                           flag_rows_fetched() - f, folder_commands_sent() - n};
        };
        // A new service each time: only the cache file carries over.
        auto list = [&](int size = 10) {
            auto svc = make_imap_service(a, db);
            return list_with(*svc, size);
        };
        // Dereferences the decoded id without a check, so it is meant for rows that come from a
        // successful listing.
        auto uid_of = [](const json& row) {
            return decode_message_id(row["id"].get<std::string>())->uid;
        };

        auto cold = list();
        ASSERT_EQ(cold.rows.size(), 10u);
        // Only the page asked for is fetched, 10 envelopes out of 25 messages.
        EXPECT_EQ(cold.envelopes, 10u);
        auto warm = list();
        EXPECT_EQ(warm.rows, cold.rows);
        EXPECT_EQ(warm.envelopes, 0u);
        // With CONDSTORE the server can be asked for flags changed since the last look, and there
        // are none. Without it the flags of the whole page have to be read again to find that out.
        EXPECT_EQ(warm.flag_rows, c.condstore ? 0u : 10u);

        auto kept = make_imap_service(a, db); // keeps its folder selected, as the back end does
        ASSERT_EQ(list_with(*kept, 10).rows, cold.rows);
        // Nothing changed: a single FETCH refreshes the page and brings the server's news.
        auto quiet = list_with(*kept, 10);
        EXPECT_EQ(quiet.rows, cold.rows);
        EXPECT_EQ(quiet.commands, 1u);

        Meddler other(servers.imaps_port(), "ms@example.org", "secret");
        // Two different flags on two different rows. With CONDSTORE just these two flag rows
        // should be fetched afterwards.
        ASSERT_TRUE(other.flag(uid_of(cold.rows[3])));
        ASSERT_TRUE(mark_seen(other.imap, uid_of(cold.rows[5])));
        auto changed = list();
        ASSERT_EQ(changed.rows.size(), 10u);
        EXPECT_EQ(changed.envelopes, 0u);
        EXPECT_EQ(changed.flag_rows, c.condstore ? 2u : 10u);
        EXPECT_TRUE(changed.rows[3]["is_starred"].get<bool>());
        EXPECT_FALSE(changed.rows[5]["is_unread"].get<bool>());
        for (std::size_t i : {0u, 1u, 2u, 4u, 6u, 9u})
            EXPECT_EQ(changed.rows[i], cold.rows[i]) << i;
        auto kept_view = list_with(*kept, 10);
        EXPECT_EQ(kept_view.rows, changed.rows);
        EXPECT_EQ(kept_view.envelopes, 0u);
        EXPECT_EQ(kept_view.commands, 1u); // flags alone do not move the page
        EXPECT_EQ(kept_view.flag_rows, c.condstore ? 2u : 11u); // the page and the one after

        // Page through everything once so rows beyond the first page are cached too.
        {
            auto svc = make_imap_service(a, db);
            ListRequest req;
            req.max_results = 10;
            for (int pages = 0; pages < 5; ++pages) {
                auto page = svc->list(req);
                ASSERT_TRUE(page);
                if (!page->next_page_token)
                    break;
                req.page_token = page->next_page_token;
            }
        }
        // A page size of 10 gives three pages for 25 messages, below the loop's limit of five. The
        // full count here is what gives the later checks on removed rows their meaning.
        ASSERT_EQ(cached_uids_in(db, "ms").size(), 25u);

        // One expunged inside the first page, one far down the folder.
        const std::uint32_t near = uid_of(cold.rows[2]), far = 3;
        ASSERT_TRUE(expunge(other.imap, near));
        ASSERT_TRUE(expunge(other.imap, far));
        auto after = list_with(*kept, 10);
        ASSERT_EQ(after.rows.size(), 10u);
        EXPECT_EQ(after.envelopes, 0u); // the row that moved up was cached by the paging above
        for (const auto& r : after.rows)
            EXPECT_NE(uid_of(r), near);
        // Row 2 is gone, so the former row 3 takes its place. It is compared with the listing made
        // after the flag changes, because that row was starred in between.
        EXPECT_EQ(after.rows[2], changed.rows[3]); // the rest moved up by one
        EXPECT_FALSE(cached_uids_in(db, "ms").contains(near));
        // Every UID is asked for when paging on: the far one leaves the cache then.
        ListRequest next;
        next.max_results = 10;
        auto first = make_imap_service(a, db)->list(next);
        ASSERT_TRUE(first && first->next_page_token);
        next.page_token = first->next_page_token;
        auto second = make_imap_service(a, db)->list(next);
        ASSERT_TRUE(second);
        auto cached = cached_uids_in(db, "ms");
        EXPECT_FALSE(cached.contains(far));
        EXPECT_FALSE(cached.contains(near));
        // 25 cached rows less the two expunged ones. The exact number also shows that no other row
        // was dropped along with them.
        EXPECT_EQ(cached.size(), 23u);

        // New mail on the kept connection comes in at the top; so does mail that arrives
        // together with an expunge, which leaves the count as it was.
        ASSERT_TRUE(other.append(plain("Newcomer", 26)));
        // The new message takes row 0 and the others shift down by one, which pushes the last row
        // of the earlier page off this one.
        auto grown = list_with(*kept, 10);
        ASSERT_EQ(grown.rows.size(), 10u);
        EXPECT_EQ(grown.rows[0]["subject"], "Newcomer");
        for (std::size_t i = 1; i < 10; ++i)
            EXPECT_EQ(grown.rows[i], after.rows[i - 1]) << i;
        EXPECT_EQ(list_with(*kept, 10).commands, 1u); // quiet again
        // Removing this message and adding another takes the folder from 24 to 23 and back to 24.
        // A check that only compares the number of messages would take the remembered page for
        // current and still show the removed row.
        const std::uint32_t gone = uid_of(grown.rows[4]);
        ASSERT_TRUE(expunge(other.imap, gone));
        ASSERT_TRUE(other.append(plain("Swapped in", 27)));
        auto swapped = list_with(*kept, 10);
        ASSERT_EQ(swapped.rows.size(), 10u);
        EXPECT_EQ(swapped.rows[0]["subject"], "Swapped in");
        for (const auto& r : swapped.rows)
            EXPECT_NE(uid_of(r), gone);

        // The page outlives other commands on the connection: the engine's own star shows after
        // one FETCH, and an expunge that another command announced is still seen, whether the
        // mail making up the count was announced with it or comes with the listing's FETCH.
        ASSERT_TRUE(kept->act(swapped.rows[1]["id"], MessageAction::Star, std::nullopt));
        auto starred = list_with(*kept, 10);
        EXPECT_EQ(starred.commands, 1u);
        EXPECT_TRUE(starred.rows[1]["is_starred"].get<bool>());
        for (bool mail_first : {true, false}) {
            SCOPED_TRACE(mail_first ? "mail before the read" : "mail after the read");
            // Lists once more so that the remembered page is current at the start of each round,
            // and the removal below is the only change it has to learn about.
            auto before = list_with(*kept, 10);
            const std::uint32_t dropped = uid_of(before.rows[3]);
            const std::string subject = mail_first ? "Before a read" : "After a read";
            ASSERT_TRUE(expunge(other.imap, dropped));
            if (mail_first) {
                ASSERT_TRUE(other.append(plain(subject, 28)));
            }
            ASSERT_TRUE(kept->message(before.rows[0]["id"], std::nullopt)); // its NOOP hears them
            if (!mail_first) {
                ASSERT_TRUE(other.append(plain(subject, 29)));
            }
            // In the first round both the removal and the new mail were announced during the read;
            // in the second just the removal was, and the count is made up again by mail arriving
            // later. Both must end with the new subject on top. The builder dates these messages
            // the 1st and the 2nd, so their place again comes from arrival and not from the
            // header.
            auto behind = list_with(*kept, 10);
            ASSERT_EQ(behind.rows.size(), 10u);
            EXPECT_EQ(behind.rows[0]["subject"], subject);
            for (const auto& r : behind.rows)
                EXPECT_NE(uid_of(r), dropped);
        }
        std::filesystem::remove_all(dir);
    }
}
