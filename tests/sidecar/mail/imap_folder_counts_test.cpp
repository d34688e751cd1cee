// Folder counts for the sidebar against Dovecot: one LIST that answers every folder's counts
// where the server offers it, one STATUS per folder where it does not, both the same. A plain
// relay on loopback sees every command the engine sends.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/mail/imap_service.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace sidecar::mail;
using sidecar::testing::MailServers;

namespace {

std::string plain(const std::string& subject, int day) {
    return "From: Sender <sender@example.org>\r\nTo: fc@example.org\r\nSubject: " + subject +
           "\r\nDate: Mon, " + std::to_string(1 + day % 28) +
           " Nov 2026 10:00:00 +0000\r\nMessage-ID: <fc" + std::to_string(day) +
           "@x>\r\n\r\nhello\r\n";
}

// Relays one client at a time to a server on loopback without TLS, keeping the command names
// the client sends. The first `drops` lines from the server that start with `drop` are left
// out (-1: all of them), or given as `instead` where that is set.
class CommandRelay {
  public:
    CommandRelay(int target_port, std::string drop = "", int drops = -1, std::string instead = "")
        : target_(target_port), drop_(std::move(drop)), instead_(std::move(instead)),
          drops_(drops) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CommandRelay() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

    // Commands sent since the last call, by name (LIST, STATUS, ...).
    std::map<std::string, int> take() {
        std::lock_guard lock(mu_);
        auto out = std::move(seen_);
        seen_.clear();
        return out;
    }
    std::vector<std::string> lists() {
        std::lock_guard lock(mu_);
        return lists_;
    }

  private:
    void serve() {
        while (!stop_) {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                return;
            ++connections_;
            int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(target_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                pump(client, server);
            ::close(server);
            ::close(client);
        }
    }
    void pump(int client, int server) {
        std::string from_client, from_server;
        char buf[65536];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 200) < 0)
                return;
            if (p[0].revents) {
                ssize_t n = ::read(client, buf, sizeof buf);
                if (n <= 0)
                    return;
                from_client.append(buf, static_cast<std::size_t>(n));
                for (std::size_t nl; (nl = from_client.find('\n')) != std::string::npos;) {
                    note(from_client.substr(0, nl));
                    from_client.erase(0, nl + 1);
                }
                if (::write(server, buf, static_cast<std::size_t>(n)) != n)
                    return;
            }
            if (p[1].revents) {
                ssize_t n = ::read(server, buf, sizeof buf);
                if (n <= 0)
                    return;
                from_server.append(buf, static_cast<std::size_t>(n));
                std::string out;
                for (std::size_t nl; (nl = from_server.find('\n')) != std::string::npos;) {
                    std::string line = from_server.substr(0, nl + 1);
                    from_server.erase(0, nl + 1);
                    if (!drop_.empty() && drops_ != 0 && line.rfind(drop_, 0) == 0) {
                        drops_ -= drops_ > 0;
                        out += instead_;
                    } else
                        out += line;
                }
                if (!out.empty() &&
                    ::write(client, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
                    return;
            }
        }
    }
    // A command line: a tag, then its name. Literal payloads that follow are not commands
    // but are counted as lines without a known name; they never are LIST or STATUS here.
    void note(const std::string& line) {
        auto sp = line.find(' ');
        if (sp == std::string::npos)
            return;
        auto end = line.find_first_of(" \r", sp + 1);
        std::string name = line.substr(sp + 1, end == std::string::npos ? end : end - sp - 1);
        for (auto& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::lock_guard lock(mu_);
        ++seen_[name];
        if (name == "LIST")
            lists_.push_back(line);
    }

    int target_, fd_ = -1, port_ = 0;
    std::string drop_, instead_;
    int drops_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, int> seen_;
    std::vector<std::string> lists_;
};

const char* kUser = "fc@example.org";

// Folders of every kind of name: blanks, a quote, modified UTF-7, a level below another.
void seed(MailServers& s) {
    s.add_user(kUser, "secret");
    s.seed(kUser, "", plain("One", 1), true);
    s.seed(kUser, "", plain("Two", 2));
    s.seed(kUser, "", plain("Three", 3));
    s.seed(kUser, "Clients", plain("Client", 4));
    s.seed(kUser, "Two words", plain("Blank", 5), true);
    s.seed(kUser, "Two words", plain("Blank again", 6));
    s.seed(kUser, "Say \"hi\"", plain("Quoted", 7));
    s.seed(kUser, "Caf&AOk-", plain("Accent", 8));
    s.seed(kUser, "Projects/Alpha", plain("Nested", 9));
    s.seed(kUser, "Projects/Alpha", plain("Nested again", 10));
    s.seed(kUser, "Sent", plain("Sent", 11), true);
}

AccountConfig through(int port) {
    AccountConfig a;
    a.email = a.username = kUser;
    a.password = "secret";
    a.imap = {"127.0.0.1", port, ServerEndpoint::Security::None, false};
    return a;
}

using Counts = std::map<std::string, std::pair<int, int>>;

Counts counts_of(MailService& svc) {
    Counts out;
    auto f = svc.folders();
    EXPECT_TRUE(f) << (f ? "" : f.error().detail);
    for (const auto& x : f ? *f : std::vector<FolderInfo>{})
        out[x.name] = {x.total.value_or(-1), x.unread.value_or(-1)};
    return out;
}

// Dovecot's own list, less LIST-STATUS.
const char* kWithoutListStatus =
    "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES "
    "THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN "
    "NAMESPACE UIDPLUS LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES "
    "WITHIN CONTEXT=SEARCH SPECIAL-USE BINARY MOVE SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW "
    "STATUS=SIZE SAVEDATE LITERAL+ NOTIFY";

} // namespace

// The same counts either way, following what another client does between two looks; with
// LIST-STATUS the look is one LIST and no STATUS at all.
TEST(ImapFolderCounts, OneListCountsLikeStatusPerFolderAndFollowsOtherClients) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    MailServers with, without;
    without.set_imap_capability(kWithoutListStatus);
    for (auto* s : {&with, &without}) {
        seed(*s);
        ASSERT_TRUE(s->start());
    }
    CommandRelay relay_with(with.imap_port()), relay_without(without.imap_port());
    auto one = make_imap_service(through(relay_with.port()), {});
    auto per_folder = make_imap_service(through(relay_without.port()), {});

    Counts expected = {{"Inbox", {3, 2}},      {"Clients", {1, 1}}, {"Two words", {2, 1}},
                       {"Say \"hi\"", {1, 1}}, {"Café", {1, 1}},    {"Projects/Alpha", {2, 2}},
                       {"Sent", {1, 0}},       {"Drafts", {0, 0}},  {"Trash", {0, 0}},
                       {"Junk", {0, 0}},       {"Archive", {0, 0}}};
    relay_with.take();
    relay_without.take();
    auto a = counts_of(*one);
    auto b = counts_of(*per_folder);
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
    auto sent_with = relay_with.take();
    auto sent_without = relay_without.take();
    EXPECT_EQ(sent_with["STATUS"], 0);
    EXPECT_EQ(sent_with["LIST"], 1);
    ASSERT_FALSE(relay_with.lists().empty());
    EXPECT_NE(relay_with.lists().back().find("RETURN (SPECIAL-USE STATUS (MESSAGES UNSEEN))"),
              std::string::npos)
        << relay_with.lists().back();
    EXPECT_EQ(sent_without["STATUS"], static_cast<int>(expected.size()));
    for (const auto& l : relay_without.lists())
        EXPECT_EQ(l.find("RETURN"), std::string::npos) << l;

    // Another client reads a message in the Inbox and mail comes into a folder.
    for (auto* s : {&with, &without}) {
        AccountConfig other = through(s->imaps_port());
        other.imap.security = ServerEndpoint::Security::ImplicitTls;
        other.imap.allow_untrusted_loopback = true;
        auto elsewhere = make_imap_service(other, {});
        auto page = elsewhere->list(ListRequest{});
        ASSERT_TRUE(page) << page.error().detail;
        std::string unread_id;
        for (const auto& m : page->messages)
            if (m["is_unread"] == true)
                unread_id = m["id"];
        ASSERT_FALSE(unread_id.empty());
        ASSERT_TRUE(elsewhere->act(unread_id, MessageAction::MarkRead, "inbox"));
        s->seed(kUser, "Two words", plain("Arrived", 12));
    }
    expected["Inbox"] = {3, 1};
    expected["Two words"] = {3, 2};
    EXPECT_EQ(counts_of(*one), expected);
    EXPECT_EQ(counts_of(*per_folder), expected);
    sent_with = relay_with.take();
    EXPECT_EQ(sent_with["STATUS"], 0);
    EXPECT_EQ(sent_with["LIST"], 1);
}

// A folder the LIST answers without its counts is counted by a STATUS of its own; a server
// that answers that STATUS without its counts leaves the folder uncounted, the rest counted.
TEST(ImapFolderCounts, AFolderListedWithoutCountsIsAskedOnItsOwn) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    MailServers servers;
    seed(servers);
    ASSERT_TRUE(servers.start());
    struct Case {
        const char* name;
        int drops;
        std::pair<int, int> clients;
    };
    for (const Case& c : {Case{"the LIST's answer left out", 1, {1, 1}},
                          Case{"every answer left out", -1, {-1, -1}}}) {
        SCOPED_TRACE(c.name);
        CommandRelay relay(servers.imap_port(), "* STATUS Clients ", c.drops);
        auto svc = make_imap_service(through(relay.port()), {});
        relay.take();
        auto counts = counts_of(*svc);
        EXPECT_EQ(counts["Clients"], c.clients);
        EXPECT_EQ(counts["Inbox"], std::make_pair(3, 2));
        EXPECT_EQ(counts["Two words"], std::make_pair(2, 1));
        auto sent = relay.take();
        EXPECT_EQ(sent["LIST"], 1);
        EXPECT_EQ(sent["STATUS"], 1);
    }
}

// A LIST with counts answered in a form the engine cannot read costs that connection, not the
// call: the counts come one STATUS per folder on a new one, and so from then on.
TEST(ImapFolderCounts, AnUnreadableListWithCountsFallsBackToStatusPerFolder) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    MailServers servers;
    seed(servers);
    ASSERT_TRUE(servers.start());
    CommandRelay relay(servers.imap_port(), "* LIST ", 1, "* LIST (\\HasNoChildren \"/\" (\r\n");
    auto svc = make_imap_service(through(relay.port()), {});
    for (int look = 0; look < 2; ++look) {
        SCOPED_TRACE(look);
        auto counts = counts_of(*svc);
        EXPECT_EQ(counts["Clients"], std::make_pair(1, 1));
        EXPECT_EQ(counts["Inbox"], std::make_pair(3, 2));
        EXPECT_EQ(counts.size(), 11u);
        auto sent = relay.take();
        EXPECT_EQ(sent["STATUS"], 11);
        EXPECT_EQ(sent["LIST"], look == 0 ? 2 : 0);
        EXPECT_EQ(relay.connections(), 2);
    }
}
