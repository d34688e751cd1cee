// The back end's HTTP layer under load: 200 keep-alive clients listing and opening mail in a
// 10,000-message folder for a while, first alone, then with 64 slow or idle connections held
// open beside them. The back end is the real App (routes, store, gate) in a child process of
// its own, on a fast in-memory mail engine, so the figures are the HTTP layer's and not a mail
// server's.
// With --dovecot, the same clients list, open and star mail in a real 10,000-message folder on a
// Dovecot on loopback, through the sidecar_api executable, next to the same IMAP commands sent
// straight over the bench's own connection. Prints only.
#include "bench/imap/bench_imap.hpp"
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/sidecar_process.hpp"
#include "sidecar/routes/app.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace mail = sidecar::mail;

constexpr int kMessages = 10'000;
const std::string kAppKey(64, 'b');

// A folder of `kMessages` rows made once; a page is a copy of 50 of them, a message its row
// with a body of a few KiB.
class FastMail final : public mail::MailService {
  public:
    explicit FastMail(std::string email) : email_(std::move(email)) {
        for (int i = 0; i < kMessages; ++i) {
            const std::string n = std::to_string(kMessages - i);
            rows_.push_back({{"id", "m" + n},
                             {"threadId", "t" + n},
                             {"subject", "Weekly report " + n + " for the team"},
                             {"from", "Sender " + n + " <sender" + n + "@example.org>"},
                             {"to", email_},
                             {"date", "2026-12-16T10:00:00Z"},
                             {"snippet", "The figures of week " + n + " are in; see the table"},
                             {"labelIds", i % 3 == 0 ? json{"INBOX", "UNREAD"} : json{"INBOX"}},
                             {"sizeEstimate", 5000 + i},
                             {"is_preview", true}});
        }
        std::string para;
        for (int i = 0; i < 40; ++i)
            para += "Line " + std::to_string(i) + " of the report, with the week's figures. ";
        body_text_ = para;
        body_html_ = "<p>" + para + "</p>";
    }
    mail::MailResult<void> verify() override { return {}; }
    mail::MailResult<std::vector<mail::FolderInfo>> folders() override {
        return std::vector<mail::FolderInfo>{{"inbox", "Inbox", kMessages, kMessages / 3}};
    }
    mail::MailResult<mail::MessagePage> list(const mail::ListRequest& r) override {
        mail::MessagePage p;
        int start = 0;
        if (r.page_token)
            start = std::clamp(std::atoi(r.page_token->c_str()), 0, kMessages);
        const int end = std::min(start + r.max_results, kMessages);
        for (int i = start; i < end; ++i)
            p.messages.push_back(rows_[i]);
        if (end < kMessages)
            p.next_page_token = std::to_string(end);
        p.result_size_estimate = kMessages;
        return p;
    }
    mail::MailResult<json> message(const std::string& id,
                                   const std::optional<std::string>&) override {
        const int n = id.size() > 1 && id[0] == 'm' ? std::atoi(id.c_str() + 1) : 0;
        if (n < 1 || n > kMessages)
            return std::unexpected(mail::MailError{mail::MailError::Kind::NotFound, "No such."});
        json m = rows_[kMessages - n];
        m["is_preview"] = false;
        m["body_text"] = body_text_;
        m["body_html"] = body_html_;
        m["attachments"] = json::array();
        return m;
    }
    mail::MailResult<void> act(const std::string&, mail::MessageAction,
                               const std::optional<std::string>&) override {
        return {};
    }
    mail::MailResult<void> remove(const std::string&, const std::optional<std::string>&) override {
        return {};
    }
    mail::MailResult<std::string> attachment(const std::string&, const std::string&,
                                             std::optional<int>,
                                             const std::optional<std::string>&) override {
        return std::unexpected(mail::MailError{mail::MailError::Kind::NotFound, "No such."});
    }
    mail::MailResult<void> send(const mail::OutgoingMessage&) override { return {}; }
    mail::MailResult<std::string> save_draft(const mail::OutgoingMessage&) override {
        return std::string();
    }
    mail::MailResult<json> profile() override {
        return json{{"emailAddress", email_}, {"messagesTotal", kMessages}};
    }

  private:
    std::string email_;
    std::vector<json> rows_;
    std::string body_text_, body_html_;
};

// The back end: runs until `control` reaches its end, then stops and exits. Writes its port
// (0 when it could not start) to `ready`.
[[noreturn]] void run_back_end(const std::filesystem::path& dir, int ready, int control) {
    sidecar::http::Settings hs;
    hs.port = 0;
    hs.app_key = kAppKey;
    sidecar::routes::AppSettings as;
    as.data_dir = dir;
    as.autoconfig_base_url.clear();
    auto app = sidecar::routes::App::create(
        hs, as, [](const mail::AccountConfig& c) { return std::make_unique<FastMail>(c.email); });
    int port = 0;
    if (app && (*app)->bind())
        port = (*app)->port();
    [[maybe_unused]] auto w = ::write(ready, &port, sizeof port);
    if (port == 0)
        ::_exit(1);
    // Its request lines would drown the figures.
    std::fflush(stdout);
    if (std::FILE* null = std::freopen("/dev/null", "w", stdout); !null)
        ::_exit(1);
    std::thread serving([&] { (*app)->serve(); });
    char byte;
    while (::read(control, &byte, 1) > 0) {
    }
    (*app)->stop();
    serving.join();
    ::_exit(0);
}

// KiB of a line of /proc/<pid>/status ("VmHWM" the peak resident size, "VmRSS" now).
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

struct Calls {
    std::vector<double> ms;
    long errors = 0;
    std::size_t fewest = 0; // answers the least served client got: a starved one shows here
    // The same calls by kind: a page listed, a message opened, a flag changed.
    std::vector<double> by_kind[3];
    std::string first_error;
};

enum Kind { kList, kOpen, kFlag };

// Which back end the clients talk to: the app's key they send, and whether it is the Dovecot
// road (pages walked in turn with the server's page tokens, each message opened and starred or
// unstarred) or the in-memory one (a page anywhere, then a message of it).
struct Road {
    std::pair<std::string, std::string> key{"X-Corvella-Key", kAppKey};
    bool dovecot = false;
};

// `clients` keep-alive clients for `seconds`, each with the token of its inbox (`tokens` in
// turn), doing the road's calls in a loop.
Calls load(int port, const std::vector<std::string>& tokens, int clients, int seconds,
           const Road& road = {}) {
    std::vector<Calls> each(clients);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    Clock::time_point end;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            httplib::Client cli("127.0.0.1", port);
            cli.set_keep_alive(true);
            // A POST's head and body go in two writes; a page's fetch sends at once too.
            cli.set_tcp_nodelay(true);
            cli.set_read_timeout(60, 0);
            cli.set_default_headers(
                {road.key, {"Authorization", "Bearer " + tokens[i % tokens.size()]}});
            std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 1);
            std::vector<std::string> ids;
            std::string next_page;
            bool star = true;
            while (!go)
                std::this_thread::yield();
            for (int step = 0; Clock::now() < end; ++step) {
                Kind kind = road.dovecot ? Kind(step % 3) : Kind(step % 2);
                if (ids.empty())
                    kind = kList;
                const std::string id = ids.empty() ? "" : ids[rng() % ids.size()];
                const auto t0 = Clock::now();
                auto r = [&] {
                    if (kind == kList && road.dovecot)
                        return cli.Get("/api/imap/inbox?max_results=50" +
                                       (next_page.empty() ? ""
                                                          : "&page_token=" + httplib::detail::encode_query_param(next_page)));
                    if (kind == kList)
                        return cli.Get("/api/imap/messages?max_results=50&page_token=" +
                                       std::to_string(rng() % (kMessages / 50) * 50));
                    if (kind == kOpen)
                        return cli.Get("/api/imap/messages/" + id + (road.dovecot ? "?folder=inbox" : ""));
                    return cli.Post(star ? "/api/imap/messages/star" : "/api/imap/messages/unstar",
                                    json{{"message_id", id}, {"folder", "inbox"}}.dump(), "application/json");
                }();
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (!r || r->status != 200) {
                    if (each[i].errors++ == 0)
                        each[i].first_error = r ? std::to_string(r->status) + " " + r->body.substr(0, 200)
                                                : httplib::to_string(r.error());
                    continue;
                }
                each[i].ms.push_back(ms);
                each[i].by_kind[kind].push_back(ms);
                if (kind == kFlag)
                    star = !star;
                if (kind == kList) {
                    ids.clear();
                    auto page = json::parse(r->body, nullptr, false);
                    if (page.is_object() && page["messages"].is_array())
                        for (const auto& m : page["messages"])
                            ids.push_back(m.value("id", ""));
                    // The whole folder walked: from the top again.
                    next_page = page.is_object() && page["nextPageToken"].is_string()
                                    ? page["nextPageToken"].get<std::string>()
                                    : std::string();
                }
            }
        });
    end = Clock::now() + std::chrono::seconds(seconds);
    go = true;
    for (auto& t : threads)
        t.join();
    Calls all;
    all.fewest = each.empty() ? 0 : each.front().ms.size();
    for (auto& c : each) {
        all.fewest = std::min(all.fewest, c.ms.size());
        all.ms.insert(all.ms.end(), c.ms.begin(), c.ms.end());
        for (int k = 0; k < 3; ++k)
            all.by_kind[k].insert(all.by_kind[k].end(), c.by_kind[k].begin(), c.by_kind[k].end());
        all.errors += c.errors;
        if (all.first_error.empty())
            all.first_error = c.first_error;
    }
    std::sort(all.ms.begin(), all.ms.end());
    for (auto& k : all.by_kind)
        std::sort(k.begin(), k.end());
    return all;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a); // in progress
    return fd;
}

// `count` hostile connections without the app's key, kept open the whole time (one opened
// again whenever the back end closes one): a third send a head a byte at a time, a third a
// whole head and then a 38 MB body a little at a time, a third connect and say nothing.
class Hostile {
  public:
    Hostile(int port, int count) : port_(port), peers_(count) {
        thread_ = std::thread([this] { run(); });
    }
    ~Hostile() {
        done_ = true;
        thread_.join();
        for (auto& p : peers_)
            ::close(p.fd);
    }
    long reopened() const { return reopened_; }

  private:
    struct Peer {
        int fd = -1;
        std::string bytes;       // what it writes, a little every 100 ms
        std::size_t sent = 0;    // of them
        std::size_t at_once = 0; // how many go in one piece first
        std::size_t step = 1;    // then how many each time
    };
    void open(std::size_t i) {
        Peer& p = peers_[i];
        if (p.fd >= 0) {
            ::close(p.fd);
            ++reopened_;
        }
        p.fd = connect_to(port_);
        p.sent = 0;
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        switch (i % 3) {
        case 0: // a head a byte at a time
            p.bytes = "GET /api/imap/messages?max_results=50 HTTP/1.1\r\n" + host +
                      "X-Slow: " + std::string(4096, 's');
            p.at_once = 0;
            p.step = 1;
            break;
        case 1: // a whole head, then its body a little at a time
            p.bytes = "POST /api/imap/send HTTP/1.1\r\n" + host +
                      "Content-Type: application/json\r\nContent-Length: 38000000\r\n\r\n";
            p.at_once = p.bytes.size();
            p.bytes += R"({"body":")" + std::string(1u << 16, 'a');
            p.step = 1024;
            break;
        default: // nothing at all
            p.bytes.clear();
        }
    }
    void run() {
        for (std::size_t i = 0; i < peers_.size(); ++i)
            open(i);
        while (!done_) {
            for (std::size_t i = 0; i < peers_.size(); ++i) {
                Peer& p = peers_[i];
                // Closed by the back end (an answer to a stranger ends its connection too).
                pollfd pf{p.fd, POLLIN, 0};
                if (::poll(&pf, 1, 0) > 0) {
                    char buf[4096];
                    if (::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
                        open(i);
                        continue;
                    }
                }
                if (p.sent == p.bytes.size())
                    continue;
                const std::size_t n = std::min(p.sent < p.at_once ? p.at_once - p.sent : p.step,
                                               p.bytes.size() - p.sent);
                const ssize_t sent =
                    ::send(p.fd, p.bytes.data() + p.sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0)
                    p.sent += static_cast<std::size_t>(sent);
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    int port_;
    std::vector<Peer> peers_;
    std::atomic<bool> done_{false};
    std::atomic<long> reopened_{0};
    std::thread thread_;
};

void print_row(const char* name, const Calls& c, int seconds, double floor_p99) {
    const double p99 = percentile(c.ms, 0.99);
    std::printf("| %s | %zu | %.0f | %ld | %zu | %.2f | %.2f | %.2f | %.2fx |\n", name, c.ms.size(),
                static_cast<double>(c.ms.size()) / seconds, c.errors, c.fewest,
                percentile(c.ms, 0.5), p99, c.ms.empty() ? 0.0 : c.ms.back(),
                floor_p99 > 0 ? p99 / floor_p99 : 0.0);
}

// ---- the Dovecot road

// One raw call on the bench's own connection: a page's envelopes, a whole message, a flag set
// or cleared; its time in ms, or a negative number when the server refused it.
double raw_call(mailimap* imap, Kind kind, std::uint32_t uid, bool star) {
    const auto t0 = Clock::now();
    bool ok = false;
    if (kind == kList) {
        std::vector<std::uint32_t> page;
        for (std::uint32_t u = uid; u < uid + 50; ++u)
            page.push_back(u);
        ok = bench::raw_fetch(imap, page, false);
    } else if (kind == kOpen) {
        ok = bench::raw_fetch(imap, {uid}, true);
    } else {
        mailimap_flag_list* flags = mailimap_flag_list_new_empty();
        mailimap_flag_list_add(flags, mailimap_flag_new_flagged());
        mailimap_store_att_flags* att = star ? mailimap_store_att_flags_new_add_flags_silent(flags)
                                             : mailimap_store_att_flags_new_remove_flags_silent(flags);
        mailimap_set* set = mailimap_set_new_single(uid);
        ok = mailimap_uid_store(imap, set, att) == MAILIMAP_NO_ERROR;
        mailimap_store_att_flags_free(att);
        mailimap_set_free(set);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return ok ? ms : -1;
}

void print_kind(const char* name, const std::vector<double>& got, int seconds, const std::vector<double>& floor) {
    const double p50 = percentile(got, 0.5), p99 = percentile(got, 0.99);
    const double f50 = percentile(floor, 0.5), f99 = percentile(floor, 0.99);
    std::printf("| %s | %.0f | %.2f | %.2f | %.2f | %.3f | %.3f | %.0fx | %.0fx |\n", name,
                static_cast<double>(got.size()) / seconds, p50, p99, got.empty() ? 0.0 : got.back(), f50, f99,
                f50 > 0 ? p50 / f50 : 0.0, f99 > 0 ? p99 / f99 : 0.0);
}

int run_dovecot(int clients, int seconds, int accounts, int messages, int rounds) {
    if (!sidecar::testing::MailServers::available()) {
        std::fprintf(stderr, "dovecot is not installed\n");
        return 1;
    }
    sidecar::testing::MailServers servers;
    const std::string pass = "bench-pass";
    const auto user = [](int k) { return "bench" + std::to_string(k) + "@example.org"; };
    for (int k = 0; k < accounts; ++k)
        servers.add_user(user(k), pass);
    for (int i = 1; i <= messages; ++i)
        servers.seed(user(0), "", bench::bench_message(i), i % 3 == 0, i % 17 == 0);
    // Every inbox is the one folder: the others' mail folders are the first one's. One
    // account has one connection to its server, and so the clients are spread over several.
    const auto maildir = [&](int k) { return servers.root() / "mail" / user(k) / "Maildir"; };
    for (int k = 1; k < accounts; ++k) {
        std::filesystem::remove_all(maildir(k));
        std::filesystem::create_directory_symlink(maildir(0), maildir(k));
    }
    if (auto r = servers.start(); !r) {
        std::fprintf(stderr, "could not start dovecot: %s\n", r.error().c_str());
        return 1;
    }

    // The floor: the same work sent straight over one logged-in, selected connection.
    mailimap* imap = mailimap_new(0, nullptr);
    if (mailimap_ssl_connect(imap, "127.0.0.1", static_cast<uint16_t>(servers.imaps_port())) < 0 ||
        mailimap_login(imap, user(0).c_str(), pass.c_str()) != MAILIMAP_NO_ERROR ||
        mailimap_select(imap, "INBOX") != MAILIMAP_NO_ERROR) {
        std::fprintf(stderr, "the raw connection failed\n");
        return 1;
    }
    std::vector<double> floor[3];
    std::mt19937 rng(1);
    const auto floor_start = Clock::now();
    for (int n = 0; n < 3000; ++n) {
        const Kind kind = Kind(n % 3);
        const auto uid = static_cast<std::uint32_t>(1 + rng() % (messages - 50));
        const double ms = raw_call(imap, kind, uid, n % 6 == 2);
        if (ms < 0) {
            std::fprintf(stderr, "the raw call failed\n");
            return 1;
        }
        if (n >= 300) // the first ones unmeasured, while Dovecot builds its index
            floor[kind].push_back(ms);
    }
    // The mix of the three, one after the other on the one connection: what it carries.
    const double floor_rate = 3000 / std::chrono::duration<double>(Clock::now() - floor_start).count();
    mailimap_logout(imap);
    mailimap_free(imap);
    for (auto& f : floor)
        std::sort(f.begin(), f.end());

    const auto data = servers.root() / "back-end";
    sidecar::testing::SidecarBackend be(SIDECAR_API_PATH, data);
    if (!be.ready()) {
        std::fprintf(stderr, "sidecar_api did not start\n");
        return 1;
    }
    // Its request lines and notes are read as they come, or its pipes would fill and stop it.
    std::vector<std::thread> drains;
    for (int fd : {be.child.out, be.child.err})
        drains.emplace_back([fd] {
            char buf[65536];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        });
    std::vector<std::string> tokens;
    {
        httplib::Client cli("127.0.0.1", be.port);
        cli.set_default_headers({sidecar::testing::app_key_header()});
        cli.set_read_timeout(60, 0);
        for (int k = 0; k < accounts; ++k) {
            const json login = {{"email", user(k)},        {"password", pass},
                                {"provider", "other"},     {"imap_server", "127.0.0.1"},
                                {"imap_port", servers.imaps_port()}, {"allow_untrusted_loopback", true}};
            auto r = cli.Post("/api/sidecar/auth/login", login.dump(), "application/json");
            const json reply = r ? json::parse(r->body, nullptr, false) : json();
            if (!reply.is_object() || !reply.contains("token")) {
                std::fprintf(stderr, "sign-in failed: %s\n", r ? r->body.c_str() : "no answer");
                return 1;
            }
            tokens.push_back(reply["token"]);
        }
    }
    Road road;
    road.key = sidecar::testing::app_key_header();
    road.dovecot = true;
    (void)load(be.port, tokens, clients, 2, road); // unmeasured: connections and threads made
    const long rss_idle = status_kib(be.child.pid, "VmRSS");
    std::printf("Dovecot: %d messages in one folder, %d inboxes on it, %d clients, %d s per round, "
                "%d round(s); back end pid %d\n",
                messages, accounts, clients, seconds, rounds, be.child.pid);
    std::printf("| call | calls/s | p50 ms | p99 ms | max ms | floor p50 ms | floor p99 ms | p50 ratio | p99 ratio |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
    long errors = 0;
    std::string first_error;
    for (int r = 0; r < rounds; ++r) {
        Calls c = load(be.port, tokens, clients, seconds, road);
        errors += c.errors;
        if (first_error.empty())
            first_error = c.first_error;
        print_kind("list a page of 50", c.by_kind[kList], seconds, floor[kList]);
        print_kind("open a message", c.by_kind[kOpen], seconds, floor[kOpen]);
        print_kind("star or unstar it", c.by_kind[kFlag], seconds, floor[kFlag]);
        std::printf("| all | %.0f | %.2f | %.2f | %.2f | — | — | — | — |\n",
                    static_cast<double>(c.ms.size()) / seconds, percentile(c.ms, 0.5), percentile(c.ms, 0.99),
                    c.ms.empty() ? 0.0 : c.ms.back());
        const double rate = static_cast<double>(c.ms.size()) / seconds;
        std::printf("calls/s: %.0f on %d connections to the server; the same mix one call after the other on "
                    "the bench's one connection: %.0f; ratio %.2fx. Fewest answered to one client: %zu\n",
                    rate, accounts, floor_rate, rate / floor_rate, c.fewest);
    }
    std::printf("errors: %ld%s%s\n", errors, first_error.empty() ? "" : "; the first: ", first_error.c_str());
    std::printf("back end RSS: after warm-up %.1f MiB, peak %.1f MiB\n", rss_idle / 1024.0,
                status_kib(be.child.pid, "VmHWM") / 1024.0);
    const int stopped = be.stop();
    for (auto& t : drains)
        t.join();
    return errors == 0 && stopped == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    int clients = 200, seconds = 20, hostile = 64, rounds = 1, accounts = 8, messages = kMessages;
    bool dovecot = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--dovecot")
            dovecot = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--dovecot") {
            --i;
            continue;
        }
        const int v = std::max(1, std::atoi(argv[i + 1]));
        if (a == "--clients")
            clients = v;
        else if (a == "--seconds")
            seconds = v;
        else if (a == "--hostile")
            hostile = v;
        else if (a == "--rounds")
            rounds = v;
        else if (a == "--accounts")
            accounts = v;
        else if (a == "--messages")
            messages = std::max(100, v);
    }
    if (dovecot)
        return run_dovecot(clients, seconds, accounts, messages, rounds);
    const auto dir = std::filesystem::temp_directory_path() /
                     ("corvella-http-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int ready[2], control[2];
    if (::pipe(ready) != 0 || ::pipe(control) != 0)
        return 1;
    const pid_t back_end = ::fork();
    if (back_end == 0) {
        ::close(ready[0]);
        ::close(control[1]);
        run_back_end(dir, ready[1], control[0]);
    }
    ::close(ready[1]);
    ::close(control[0]);
    int port = 0;
    if (::read(ready[0], &port, sizeof port) != sizeof port || port == 0) {
        std::fprintf(stderr, "the back end did not start\n");
        return 1;
    }

    httplib::Client cli("127.0.0.1", port);
    cli.set_default_headers({{"X-Corvella-Key", kAppKey}});
    auto signed_in = cli.Post("/api/sidecar/auth/login",
                              json{{"email", "bench@example.org"},
                                   {"password", "bench-pass"},
                                   {"provider", "other"},
                                   {"imap_server", "imap.example.org"}}
                                  .dump(),
                              "application/json");
    const json reply = signed_in ? json::parse(signed_in->body, nullptr, false) : json();
    if (!reply.is_object() || !reply.contains("token")) {
        std::fprintf(stderr, "sign-in failed: %s\n", signed_in ? signed_in->body.c_str() : "");
        return 1;
    }
    const std::string token = reply["token"];

    const std::vector<std::string> tokens{token};
    (void)load(port, tokens, clients, 2); // unmeasured: threads, caches and connections made
    const long rss_idle = status_kib(back_end, "VmRSS");
    std::printf("%d clients, %d s per run, %d hostile connections, %d round(s); back end pid %d\n",
                clients, seconds, hostile, rounds, back_end);
    std::printf(
        "| load | calls | calls/s | errors | fewest per client | p50 ms | p99 ms | max ms | "
        "p99 ratio |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    long reopened = 0;
    // Every other round runs the hostile load first, so neither gains from coming second.
    for (int r = 0; r < rounds; ++r) {
        Calls alone, beside;
        const auto run_beside = [&] {
            Hostile peers(port, hostile);
            std::this_thread::sleep_for(1s); // all of them open
            beside = load(port, tokens, clients, seconds);
            reopened += peers.reopened();
        };
        if (r % 2 == 1)
            run_beside();
        alone = load(port, tokens, clients, seconds);
        if (r % 2 == 0)
            run_beside();
        const double floor = percentile(alone.ms, 0.99);
        print_row("alone (floor)", alone, seconds, floor);
        print_row("beside the hostile connections", beside, seconds, floor);
    }
    std::this_thread::sleep_for(3s); // the last drains and idle connections end
    std::printf("hostile connections opened again after the back end closed them: %ld\n", reopened);
    std::printf("back end RSS: after warm-up %.1f MiB, peak %.1f MiB, final %.1f MiB\n",
                rss_idle / 1024.0, status_kib(back_end, "VmHWM") / 1024.0,
                status_kib(back_end, "VmRSS") / 1024.0);

    ::close(control[1]);
    int status = 0;
    ::waitpid(back_end, &status, 0);
    std::filesystem::remove_all(dir);
    return 0;
}
