// The calendar routes with the inbox's own bearer: against a real Radicale for iCloud inboxes,
// and against stand-ins for Google Calendar and Microsoft Graph that check tokens and scopes.
#include "cloud_standins.hpp"
#include "radicale.hpp"
#include "sidecar/fixture/stalling_proxy.hpp"
#include "sidecar/routes/app.hpp"
#include "sidecar/store/store.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>

namespace {

using json = nlohmann::json;
using sidecar::testing::CloudStandIns;
using sidecar::testing::Radicale;
namespace fs = std::filesystem;
using Users = std::map<std::string, std::string>;

// A timed event in a named zone, without a VTIMEZONE of its own. Its UID is what the back end uses
// to recognise the same event on a second import or a removal.
const std::string kInvite =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Organiser//EN\r\nMETHOD:REQUEST\r\n"
    "BEGIN:VEVENT\r\nUID:budget-2026@example.net\r\nDTSTAMP:20261020T120000Z\r\n"
    "DTSTART;TZID=America/New_York:20261102T100000\r\nDTEND;TZID=America/New_York:20261102T110000\r\n"
    "SUMMARY:Budget review\r\nLOCATION:Room 4\r\nORGANIZER;CN=Ann:mailto:ann@example.net\r\n"
    "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:olive@example.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// An event given by date alone and without an end, which has to become an all-day event on each
// kind of server.
const std::string kDayInvite =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Organiser//EN\r\nMETHOD:REQUEST\r\n"
    "BEGIN:VEVENT\r\nUID:offsite@example.net\r\nDTSTAMP:20261020T120000Z\r\n"
    "DTSTART;VALUE=DATE:20261224\r\nSUMMARY:Offsite\r\nORGANIZER:mailto:ann@example.net\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

struct Reply {
    // Stays 0 when no answer came. A body that is not JSON becomes a discarded value instead of an
    // exception.
    int status = 0;
    json body;
};

// The order in each test is add() for the inboxes, then start(), then requests with the tokens
// that add() returned. SetUp() makes only the directory, so the calendar server's address can be
// settled first.
class CalendarRoutes : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("corvella-calendar-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // A test that was skipped never started the back end. Otherwise the client goes first, as
        // its kept-alive connection would delay the stop, and the thread is joined before the app
        // it runs in is destroyed.
        if (app_) {
            cli_.reset();
            app_->stop();
            serving_.join();
            app_.reset();
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The inboxes are in the store before the back end starts, as after a restart.
    std::string add(const std::string& provider, const std::string& email, const std::string& secret,
                    bool oauth) {
        // The store is opened just for this call and closed on return, so the back end has the
        // directory to itself when start() opens it.
        auto store = sidecar::store::Store::open(dir_);
        EXPECT_TRUE(store) << (store ? "" : store.error());
        sidecar::mail::AccountConfig c;
        c.provider = provider;
        c.email = c.username = email;
        // For an OAuth inbox this is what cloud_.grant() returned, kept in the same field as a
        // password; the auth setting below tells the two apart.
        c.password = secret;
        // The calendar tests never read or send mail, so the mail servers' address only has to
        // fill the field; nothing needs to listen there.
        c.imap = {"127.0.0.1", 1, sidecar::mail::ServerEndpoint::Security::ImplicitTls, false};
        c.smtp = c.imap;
        if (oauth)
            c.auth = sidecar::mail::AccountConfig::Auth::XOAuth2;
        auto sid = (*store)->upsert_account(c);
        // This token is the bearer for the routes, and it selects the inbox whose calendar is
        // reached.
        auto token = (*store)->issue_token(*sid);
        return *token;
    }

    // Takes the CalDAV server's base address, which a test with only Google or Microsoft inboxes
    // can leave out. Set api_base_ before the call if the calendar APIs are to be reached through
    // a relay.
    void start(const std::string& caldav_base = "") {
        sidecar::http::Settings hs;
        hs.port = 0;
        sidecar::routes::AppSettings as;
        as.data_dir = dir_;
        std::map<std::string, std::string> env = {{"CORVELLA_OAUTH_LOOPBACK_TEST_SERVERS", "1"}};
        for (std::string p : {"CORVELLA_GOOGLE_", "CORVELLA_MICROSOFT_"}) {
            const std::string who = p == "CORVELLA_GOOGLE_" ? "google" : "microsoft";
            env[p + "CLIENT_ID"] = cloud_.client_id;
            env[p + "CLIENT_SECRET"] = cloud_.client_secret;
            env[p + "AUTH_URL"] = cloud_.base() + "/" + who + "/authorize";
            env[p + "TOKEN_URL"] = cloud_.base() + "/" + who + "/token";
        }
        as.oauth = sidecar::auth::oauth_settings_from([&](const char* n) {
            auto it = env.find(n);
            return it == env.end() ? std::string() : it->second;
        });
        const std::string api = api_base_.empty() ? cloud_.base() : api_base_;
        as.calendar.google_api_base = api + "/google/calendar/v3";
        as.calendar.graph_api_base = api + "/graph/v1.0";
        // Two kinds of Apple inbox, each with a setting of its own; both go to the same server
        // here.
        as.calendar.caldav_base_icloud = as.calendar.caldav_base_apple = caldav_base;
        as.calendar.loopback_test_servers = true;
        as.calendar.timeout_ms = 10000;
        // No mail service factory is given, as these tests use only the calendar and sign-in
        // routes.
        auto made = sidecar::routes::App::create(hs, as, nullptr);
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE((*made)->bind());
        // Set before the thread starts, because the thread serves through app_. The port was
        // chosen by bind(), so it can be read for the client below.
        app_ = std::move(*made);
        serving_ = std::thread([this] { app_->serve(); });
        cli_ = std::make_unique<httplib::Client>("127.0.0.1", app_->port());
        cli_->set_read_timeout(30, 0);
    }

    // Static, so that a test can also use it on requests it makes through cli_ without a bearer.
    static Reply reply(const httplib::Result& r) {
        if (!r)
            return {};
        return {r->status, json::parse(r->body, nullptr, false)};
    }
    static httplib::Headers bearer(const std::string& token) {
        return {{"Authorization", "Bearer " + token}};
    }
    Reply get(const std::string& path, const std::string& token) {
        return reply(cli_->Get(path.c_str(), bearer(token)));
    }
    Reply post(const std::string& path, const std::string& token, const json& body) {
        return reply(cli_->Post(path.c_str(), bearer(token), body.dump(), "application/json"));
    }

    fs::path dir_;
    CloudStandIns cloud_;
    std::string api_base_; // where the calendar APIs are reached, when not at the stand-ins
    std::unique_ptr<sidecar::routes::App> app_;
    std::thread serving_;
    std::unique_ptr<httplib::Client> cli_;
};

// Read in binary, so the CRLF line ends of a stored event arrive unchanged.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(CalendarRoutes, ICloudInboxAddsAnInvitationToRadicaleOnceAndTakesItOut) {
    if (!Radicale::available())
        GTEST_SKIP() << "radicale is not installed";
    Radicale dav(Users{{"olive@example.org", "app-pw-1"}});
    ASSERT_TRUE(dav.running());
    ASSERT_EQ(dav.make_calendar("olive@example.org", "app-pw-1", "work", "Work"), 201);
    const auto olive = add("icloud", "olive@example.org", "app-pw-1", false);
    // The base is known only once Radicale is running, which is why it is handed over here.
    start(dav.base());

    auto list = get("/api/imap/calendar/list", olive);
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.body["calendars"].size(), 1u) << list.body;
    const json work = list.body["calendars"][0];
    EXPECT_EQ(work["name"], "Work");
    // The calendar's id is its full address on the server, with the @ of the user name as %40. The
    // later requests send it back unchanged as calendar_id.
    EXPECT_EQ(work["id"], dav.base() + "olive%40example.org/work/");
    EXPECT_EQ(work["can_edit"], true);
    const std::string cal = work["id"];

    auto first = post("/api/imap/calendar/import", olive, {{"calendar_id", cal}, {"ics_text", kInvite}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body["success"], true);
    EXPECT_EQ(first.body["created"], true);
    EXPECT_EQ(first.body["ical_uid"], "budget-2026@example.net");
    EXPECT_EQ(first.body["event"]["id"], first.body["event_id"]);
    // The event's address is made from the calendar and the percent-encoded UID. The same UID
    // therefore leads to the same file each time, which is how a second import updates the event
    // instead of adding another.
    EXPECT_EQ(first.body["event_id"], cal + "budget-2026%40example.net.ics");
    auto files = dav.events("olive@example.org", "work");
    ASSERT_EQ(files.size(), 1u);
    const std::string stored = read_file(files[0]);
    // The start keeps its zone instead of being turned into UTC. The zone's definition has to be
    // added, since the invitation has none, and METHOD must go, because CalDAV does not allow it
    // in a stored event.
    EXPECT_NE(stored.find("DTSTART;TZID=America/New_York:20261102T100000"), std::string::npos) << stored;
    EXPECT_NE(stored.find("BEGIN:VTIMEZONE"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("METHOD"), std::string::npos) << stored;

    // The same invitation again (an update from the organiser): still one event.
    auto again = post("/api/imap/calendar/import", olive, {{"calendar_id", cal}, {"ics_text", kInvite}});
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body["created"], false);
    EXPECT_EQ(again.body["event_id"], first.body["event_id"]);
    // Counted on the server's side, so a duplicate would show even if the answer claimed an
    // update.
    EXPECT_EQ(dav.events("olive@example.org", "work").size(), 1u);

    auto day = post("/api/imap/calendar/import", olive, {{"calendar_id", cal}, {"ics_text", kDayInvite}});
    ASSERT_EQ(day.status, 200) << day.body;
    ASSERT_EQ(dav.events("olive@example.org", "work").size(), 2u);

    // A cancellation cannot be added; nothing changes.
    std::string cancelled = kInvite;
    // 14 is the length of "METHOD:REQUEST". The UID stays that of an event already stored, so a
    // cancellation let through could have touched it.
    cancelled.replace(cancelled.find("METHOD:REQUEST"), 14, "METHOD:CANCEL");
    auto refused = post("/api/imap/calendar/import", olive, {{"calendar_id", cal}, {"ics_text", cancelled}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_TRUE(refused.body["detail"].is_string());

    // Removed by its UID, then by its event id; a second removal says nothing was there.
    auto gone = post("/api/imap/calendar/cancel", olive, {{"calendar_id", cal}, {"ical_uid", "budget-2026@example.net"}});
    ASSERT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.body["calendar_removed"], true);
    EXPECT_EQ(dav.events("olive@example.org", "work").size(), 1u);
    // The event id from the import is accepted as it was given. This takes out the all-day event,
    // the last one left.
    auto by_id = post("/api/imap/calendar/cancel", olive, {{"calendar_id", cal}, {"event_id", day.body["event_id"]}});
    ASSERT_EQ(by_id.status, 200) << by_id.body;
    EXPECT_EQ(by_id.body["calendar_removed"], true);
    EXPECT_TRUE(dav.events("olive@example.org", "work").empty());
    auto twice = post("/api/imap/calendar/cancel", olive, {{"calendar_id", cal}, {"ical_uid", "budget-2026@example.net"}});
    ASSERT_EQ(twice.status, 200) << twice.body;
    // Removing what is not there is a success with a flag, so the app can repeat a removal without
    // handling an error.
    EXPECT_EQ(twice.body["calendar_removed"], false);
}

TEST_F(CalendarRoutes, EachInboxReachesOnlyItsOwnCalendarAndAWrongPasswordSaysSo) {
    if (!Radicale::available())
        GTEST_SKIP() << "radicale is not installed";
    Radicale dav(Users{{"ann@example.org", "ann-pw"}, {"bob@example.org", "bob-pw"}});
    ASSERT_TRUE(dav.running());
    ASSERT_EQ(dav.make_calendar("ann@example.org", "ann-pw", "home", "Home"), 201);
    ASSERT_EQ(dav.make_calendar("bob@example.org", "bob-pw", "home", "Bob's"), 201);
    const auto ann = add("icloud", "ann@example.org", "ann-pw", false);
    const auto bob = add("icloud", "bob@example.org", "bob-pw", false);
    // The same address as Ann's with an outdated password, under another provider name. It is an
    // inbox of its own, with its own token and the /api/apple route.
    const auto stale = add("apple_mail", "ann@example.org", "old-password", false);
    const auto gmail = add("gmail", "ann@gmail.example", cloud_.grant("ann@gmail.example", "openid"), true);
    start(dav.base());

    const std::string bob_cal = dav.base() + "bob%40example.org/home/";
    // Bob's event is there before Ann tries anything, so the count further down shows whether her
    // requests touched his calendar.
    auto bob_event = post("/api/imap/calendar/import", bob, {{"calendar_id", bob_cal}, {"ics_text", kInvite}});
    ASSERT_EQ(bob_event.status, 200) << bob_event.body;

    auto ann_list = get("/api/imap/calendar/list", ann);
    ASSERT_EQ(ann_list.status, 200);
    ASSERT_EQ(ann_list.body["calendars"].size(), 1u);
    EXPECT_EQ(ann_list.body["calendars"][0]["name"], "Home");

    // Ann's token on Bob's calendar or event: refused, Bob's event stays.
    auto into_bobs = post("/api/imap/calendar/import", ann, {{"calendar_id", bob_cal}, {"ics_text", kDayInvite}});
    EXPECT_EQ(into_bobs.status, 404) << into_bobs.body;
    const std::string ann_cal = ann_list.body["calendars"][0]["id"];
    // The calendar is Ann's own but the event lies in Bob's. An event id has to belong to the
    // calendar named with it, so this is refused as a bad request.
    auto bobs_event = post("/api/imap/calendar/cancel", ann, {{"calendar_id", ann_cal}, {"event_id", bob_event.body["event_id"]}});
    EXPECT_EQ(bobs_event.status, 422) << bobs_event.body;
    EXPECT_EQ(dav.events("bob@example.org", "home").size(), 1u);

    // A bearer unknown to the back end is a 401. That is kept apart from the calendar server
    // refusing the stored password, which is a 502 below.
    EXPECT_EQ(get("/api/imap/calendar/list", "not-a-token").status, 401);
    EXPECT_EQ(get("/api/apple/calendar/list", ann).status, 400); // an iCloud inbox's route is /imap
    auto other_route = get("/api/imap/calendar/list", gmail);
    EXPECT_EQ(other_route.status, 400);
    EXPECT_EQ(other_route.body["detail"], "Calendar import is not available for this account type.");

    auto wrong = get("/api/apple/calendar/list", stale);
    EXPECT_EQ(wrong.status, 502) << wrong.body;
    EXPECT_NE(wrong.body["detail"].get<std::string>().find("did not accept this inbox's password"), std::string::npos);
    // The password that was refused must not come back in the answer.
    EXPECT_EQ(wrong.body.dump().find("old-password"), std::string::npos);

    // The calendar_id is left out, which is refused as invalid input.
    auto missing = post("/api/imap/calendar/import", ann, {{"ics_text", kInvite}});
    EXPECT_EQ(missing.status, 422);
}

TEST_F(CalendarRoutes, GoogleCalendarListImportDeleteAndTheScopeItNeeds) {
    const auto olive = add("gmail", "olive@example.org",
                           cloud_.grant("olive@example.org", std::string("openid email https://mail.google.com/ ") +
                                                                 CloudStandIns::kGoogleCalendarScope),
                           true);
    // Signed in with Google, but for mail alone: the grant lacks the calendar scope, which is what
    // the last part of this test needs.
    const auto mail_only = add("gmail", "mo@example.org", cloud_.grant("mo@example.org", "openid email https://mail.google.com/"), true);
    const auto password = add("gmail", "pw@example.org", "an-app-password", false);
    start();

    auto list = get("/api/gmail/calendar/list", olive);
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.body["calendars"].size(), 3u);
    // The list tells the app which calendar to offer first and which ones it cannot write to: the
    // first is the primary one and the third is read-only.
    EXPECT_EQ(list.body["calendars"][0]["primary"], true);
    EXPECT_EQ(list.body["calendars"][2]["can_edit"], false);

    const std::string cal = "team@group.calendar.google.com";
    auto first = post("/api/gmail/calendar/import", olive, {{"calendar_id", cal}, {"ics_text", kInvite}});
    ASSERT_EQ(first.status, 200) << first.body << " " << (cloud_.refusals().empty() ? "" : cloud_.refusals().back());
    EXPECT_EQ(first.body["created"], true);
    auto events = cloud_.google_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].calendar, cal);
    EXPECT_EQ(events[0].body["iCalUID"], "budget-2026@example.net");
    // Local time and zone name are passed on separately and unconverted, so 10:00 in New York
    // stays 10:00 there.
    EXPECT_EQ(events[0].body["start"], json({{"dateTime", "2026-11-02T10:00:00"}, {"timeZone", "America/New_York"}}));
    EXPECT_EQ(events[0].body["organizer"]["email"], "ann@example.net");
    auto again = post("/api/gmail/calendar/import", olive, {{"calendar_id", cal}, {"ics_text", kInvite}});
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.body["created"], false);
    EXPECT_EQ(again.body["event_id"], first.body["event_id"]);
    auto day = post("/api/gmail/calendar/import", olive, {{"calendar_id", cal}, {"ics_text", kDayInvite}});
    ASSERT_EQ(day.status, 200) << day.body;
    ASSERT_EQ(cloud_.google_events().size(), 2u);
    // A date without a time goes out as "date" instead of "dateTime", which is how Google marks an
    // all-day event.
    EXPECT_EQ(cloud_.google_events()[1].body["start"], json({{"date", "2026-12-24"}}));
    // A calendar the account does not have is a 404, even though the same event could be added
    // elsewhere.
    EXPECT_EQ(post("/api/gmail/calendar/import", olive, {{"calendar_id", "nobody"}, {"ics_text", kInvite}}).status, 404);

    auto by_uid = post("/api/gmail/calendar/cancel", olive, {{"calendar_id", cal}, {"ical_uid", "budget-2026@example.net"}});
    ASSERT_EQ(by_uid.status, 200) << by_uid.body;
    EXPECT_EQ(by_uid.body["calendar_removed"], true);
    auto by_id = post("/api/gmail/calendar/cancel", olive, {{"calendar_id", cal}, {"event_id", day.body["event_id"]}});
    EXPECT_EQ(by_id.body["calendar_removed"], true);
    EXPECT_TRUE(cloud_.google_events().empty());
    auto nothing = post("/api/gmail/calendar/cancel", olive, {{"calendar_id", cal}, {"event_id", day.body["event_id"]}});
    ASSERT_EQ(nothing.status, 200);
    EXPECT_EQ(nothing.body["calendar_removed"], false);

    // Without the calendar scope: every call answers the same detail, told by the token
    // endpoint, or by the API when the token endpoint does not say.
    const json scope_detail = {{"code", "google_calendar_scope_required"},
                               {"message", "Google Calendar access was not granted for this inbox. "
                                           "Connect Google Calendar in Settings and try again."}};
    for (bool told : {true, false}) {
        SCOPED_TRACE(told);
        cloud_.set_scope_in_token_reply(told);
        auto l = get("/api/gmail/calendar/list", mail_only);
        EXPECT_EQ(l.status, 403);
        EXPECT_EQ(l.body["detail"], scope_detail);
        auto i = post("/api/gmail/calendar/import", mail_only, {{"calendar_id", "primary"}, {"ics_text", kInvite}});
        EXPECT_EQ(i.body["detail"], scope_detail);
        // No event has the UID "x", yet the answer is about the scope: the missing consent is
        // reported before anything is looked up.
        auto c = post("/api/gmail/calendar/cancel", mail_only, {{"calendar_id", "primary"}, {"ical_uid", "x"}});
        EXPECT_EQ(c.body["detail"], scope_detail);
    }
    // A Gmail inbox with an app password has no token for the calendar API, so the route does not
    // apply to it and no consent would help.
    EXPECT_EQ(get("/api/gmail/calendar/list", password).status, 400);
    EXPECT_EQ(get("/api/graph/calendar/list", olive).status, 400);
}

TEST_F(CalendarRoutes, LinkingGoogleCalendarAddsTheScopeToTheSameInbox) {
    const auto olive = add("gmail", "olive@example.org", cloud_.grant("olive@example.org", "openid email https://mail.google.com/"), true);
    start();
    ASSERT_EQ(get("/api/gmail/calendar/list", olive).status, 403);

    // One round of linking, with the browser signed in as browser_user. It returns the poll after
    // the callback, so the caller sees the outcome.
    auto link = [&](const std::string& browser_user) {
        cloud_.set_browser_user(browser_user);
        auto started = post("/api/sidecar/auth/google-calendar/start", olive, json::object());
        EXPECT_EQ(started.status, 200) << started.body;
        EXPECT_EQ(started.body["success"], true);
        const std::string pending = started.body["pending_token"];
        auto waiting = reply(cli_->Get(("/api/sidecar/auth/poll/" + pending).c_str()));
        // While it waits, a link answers in its own shape, with pending and calendar_connected.
        // The poll needs no bearer, only the pending token.
        EXPECT_EQ(waiting.body, json({{"success", true}, {"pending", true}, {"calendar_connected", false}}));
        // The browser: the provider's page, then our callback.
        const std::string url = started.body["auth_url"];
        httplib::Client idp("127.0.0.1", std::stoi(url.substr(17)));
        idp.set_url_encode(false);
        auto r = idp.Get(url.substr(url.find('/', 17)).c_str());
        EXPECT_TRUE(r && r->status == 302);
        const std::string back = r->get_header_value("Location");
        httplib::Client browser("127.0.0.1", app_->port());
        browser.set_url_encode(false);
        browser.set_read_timeout(30, 0);
        // Cuts off scheme, host and port: the client above is already bound to the back end's
        // port.
        auto page = browser.Get(back.substr(back.find("/api/")).c_str());
        EXPECT_TRUE(page && page->status == 200);
        return reply(cli_->Get(("/api/sidecar/auth/poll/" + pending).c_str()));
    };

    // Another Google account chosen in the browser lends this inbox nothing.
    auto wrong = link("someone@example.org");
    EXPECT_EQ(wrong.status, 403) << wrong.body;
    EXPECT_NE(wrong.body["detail"].get<std::string>().find("olive@example.org"), std::string::npos);
    // The refused link left the inbox as it was, still without the scope.
    EXPECT_EQ(get("/api/gmail/calendar/list", olive).status, 403);

    auto done = link("olive@example.org");
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.body, json({{"success", true}, {"pending", false}, {"calendar_connected", true}}));
    auto asked = cloud_.last_authorize();
    EXPECT_EQ(asked["include_granted_scopes"], "true");
    EXPECT_EQ(asked["login_hint"], "olive@example.org");
    EXPECT_NE(asked["scope"].find(CloudStandIns::kGoogleCalendarScope), std::string::npos);
    // The mail scope is asked for again next to the calendar's, so the grant that comes out of the
    // link covers the inbox's mail as well.
    EXPECT_NE(asked["scope"].find("https://mail.google.com/"), std::string::npos);
    // The bearer from before the link still works, so the scope was added to this inbox and no new
    // session was needed.
    auto list = get("/api/gmail/calendar/list", olive);
    EXPECT_EQ(list.status, 200) << list.body;

    // Only a Google inbox links a Google calendar; only with its own token.
    EXPECT_EQ(reply(cli_->Post("/api/sidecar/auth/google-calendar/start", "{}", "application/json")).status, 401);
}

TEST_F(CalendarRoutes, GraphCalendarListImportDeleteAndTheConsentItNeeds) {
    const auto olive = add("outlook_graph", "olive@example.org",
                           cloud_.grant("olive@example.org", std::string("https://outlook.office.com/IMAP.AccessAsUser.All ") +
                                                                 CloudStandIns::kGraphCalendarScope),
                           true);
    // Only the mail scope was granted, for the refusal at the end of the test.
    const auto mail_only = add("outlook_graph", "mo@example.org", cloud_.grant("mo@example.org", "https://outlook.office.com/IMAP.AccessAsUser.All"), true);
    start();

    auto list = get("/api/graph/calendar/list", olive);
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.body["calendars"].size(), 2u);
    // The whole entry is compared, so a field added to the list has to be added here too. Graph
    // gives one name, which fills both name and summary.
    EXPECT_EQ(list.body["calendars"][0], json({{"id", "AAMkCal1="}, {"name", "Calendar"}, {"summary", "Calendar"}, {"primary", true}, {"can_edit", true}}));

    auto first = post("/api/graph/calendar/import", olive, {{"calendar_id", "AAMkCal1="}, {"ics_text", kInvite}});
    ASSERT_EQ(first.status, 200) << first.body << " " << (cloud_.refusals().empty() ? "" : cloud_.refusals().back());
    EXPECT_EQ(first.body["created"], true);
    auto events = cloud_.graph_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].body["subject"], "Budget review");
    // As with Google, the local time and the zone name go out side by side, with no conversion.
    EXPECT_EQ(events[0].body["start"], json({{"dateTime", "2026-11-02T10:00:00"}, {"timeZone", "America/New_York"}}));
    EXPECT_EQ(events[0].body["location"]["displayName"], "Room 4");
    EXPECT_FALSE(events[0].body.contains("attendees")); // Outlook would invite them from this inbox
    auto again = post("/api/graph/calendar/import", olive, {{"calendar_id", "AAMkCal1="}, {"ics_text", kInvite}});
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body["created"], false);
    EXPECT_EQ(cloud_.graph_events().size(), 1u);
    auto day = post("/api/graph/calendar/import", olive, {{"calendar_id", "AAMkCal1="}, {"ics_text", kDayInvite}});
    ASSERT_EQ(day.status, 200) << day.body;
    // Graph has no date-only form for the start, so an all-day event is marked by this flag.
    EXPECT_EQ(cloud_.graph_events()[1].body["isAllDay"], true);

    auto gone = post("/api/graph/calendar/cancel", olive, {{"calendar_id", "AAMkCal1="}, {"ical_uid", "budget-2026@example.net"}});
    ASSERT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.body["calendar_removed"], true);
    auto by_id = post("/api/graph/calendar/cancel", olive, {{"calendar_id", "AAMkCal1="}, {"event_id", day.body["event_id"]}});
    EXPECT_EQ(by_id.body["calendar_removed"], true);
    EXPECT_TRUE(cloud_.graph_events().empty());

    auto refused = get("/api/graph/calendar/list", mail_only);
    EXPECT_EQ(refused.status, 403);
    // The code differs from Google's, so the app can tell which consent to ask for.
    EXPECT_EQ(refused.body["detail"]["code"], "microsoft_calendar_scope_required");
}

// Each kind of calendar server failing with a 500 of its own, through a relay in front of it:
// listing and adding say so and add nothing; once the server is back the same invitation is
// added, once.
TEST_F(CalendarRoutes, AServerAnswering500IsSaidAndTheNextTryAddsTheEventOnce) {
    if (!Radicale::available())
        GTEST_SKIP() << "radicale is not installed";
    Radicale dav(Users{{"olive@example.org", "app-pw-1"}});
    ASSERT_TRUE(dav.running());
    ASSERT_EQ(dav.make_calendar("olive@example.org", "app-pw-1", "work", "Work"), 201);
    using Proxy = sidecar::testing::StallingProxy;
    // Cuts the fixed start off the base address; stoi() then reads the digits and stops at
    // whatever follows them.
    const auto port_of = [](const std::string& base) {
        return std::stoi(base.substr(std::string("http://127.0.0.1:").size()));
    };
    Proxy dav_front(port_of(dav.base())), cloud_front(port_of(cloud_.base()));
    // The back end is given the relay's address as its CalDAV base, so the calendar id in the
    // table below starts with it as well.
    const std::string dav_base = "http://127.0.0.1:" + std::to_string(dav_front.port()) + "/";
    api_base_ = "http://127.0.0.1:" + std::to_string(cloud_front.port());
    // All scopes of both providers in one string, so the two cloud inboxes can share it and no
    // case fails for lack of consent.
    const std::string scopes = std::string("openid email https://mail.google.com/ https://outlook.office.com/IMAP.AccessAsUser.All ") +
                               CloudStandIns::kGoogleCalendarScope + " " + CloudStandIns::kGraphCalendarScope;
    struct Case {
        const char* name;
        std::string prefix, token, calendar;
        // Counts at the server itself, past the relay, so it gives the true number even while the
        // relay answers 500.
        std::function<std::size_t()> events;
        Proxy* front;
    };
    // The table calls add(), so it has to be built before start(), while the store is not yet in
    // use by the back end.
    const Case cases[] = {
        {"CalDAV", "/api/imap", add("icloud", "olive@example.org", "app-pw-1", false),
         dav_base + "olive%40example.org/work/", [&] { return dav.events("olive@example.org", "work").size(); }, &dav_front},
        {"Google Calendar", "/api/gmail", add("gmail", "gina@example.org", cloud_.grant("gina@example.org", scopes), true),
         "primary", [&] { return cloud_.google_events().size(); }, &cloud_front},
        {"Outlook calendar", "/api/graph", add("outlook_graph", "greg@example.org", cloud_.grant("greg@example.org", scopes), true),
         "AAMkCal1=", [&] { return cloud_.graph_events().size(); }, &cloud_front},
    };
    start(dav_base);
    // Content-Length matches the 21 characters of the body. The body is HTML, not the JSON a
    // calendar API would send, so the back end has to go by the status.
    const std::string failing = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: 21\r\n"
                                "Connection: close\r\n\r\n<h1>Server Error</h1>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.front->answer_with(failing);
        const json invite = {{"calendar_id", c.calendar}, {"ics_text", kInvite}};
        // Both requests are made before the loop body runs, so the import is tried even though the
        // listing has already failed.
        for (const auto& r : {get(c.prefix + "/calendar/list", c.token), post(c.prefix + "/calendar/import", c.token, invite)}) {
            // The other server's 500 becomes a 502 with a detail of the back end's own, since the
            // fault lies behind it.
            EXPECT_EQ(r.status, 502) << r.body;
            ASSERT_TRUE(r.body["detail"].is_string()) << r.body;
            EXPECT_NE(r.body["detail"].get<std::string>().find("Try again later."), std::string::npos) << r.body;
        }
        EXPECT_EQ(c.events(), 0u);

        // An empty answer turns the failure off, and the relay passes requests on to the server
        // again.
        c.front->answer_with("");
        auto added = post(c.prefix + "/calendar/import", c.token, invite);
        ASSERT_EQ(added.status, 200) << added.body;
        // "created" shows that the failed try left no event behind. The import after it shows that
        // the retry did not lose track of the UID.
        EXPECT_EQ(added.body["created"], true);
        auto again = post(c.prefix + "/calendar/import", c.token, invite);
        ASSERT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(again.body["created"], false);
        EXPECT_EQ(c.events(), 1u);
    }
}

} // namespace

