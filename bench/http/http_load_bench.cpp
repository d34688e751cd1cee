// The back end's HTTP layer under load: 200 keep-alive clients listing and opening mail in a
// 10,000-message folder for a while, first alone, then with 64 slow or idle connections held
// open beside them. The back end is the real App (routes, store, gate) in a child process of
// its own, on a fast in-memory mail engine, so the figures are the HTTP layer's and not a mail
// server's. Prints only.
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
};

// `clients` keep-alive clients for `seconds`, each listing a page (50 rows) and opening a
// message of it in turn.
Calls load(int port, const std::string& token, int clients, int seconds) {
    std::vector<Calls> each(clients);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    Clock::time_point end;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            httplib::Client cli("127.0.0.1", port);
            cli.set_keep_alive(true);
            cli.set_read_timeout(60, 0);
            cli.set_default_headers(
                {{"X-Corvella-Key", kAppKey}, {"Authorization", "Bearer " + token}});
            std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 1);
            std::vector<std::string> ids;
            while (!go)
                std::this_thread::yield();
            for (bool open = false; Clock::now() < end; open = !open) {
                std::string path;
                if (open && !ids.empty())
                    path = "/api/imap/messages/" + ids[rng() % ids.size()];
                else
                    path = "/api/imap/messages?max_results=50&page_token=" +
                           std::to_string(rng() % (kMessages / 50) * 50);
                const auto t0 = Clock::now();
                auto r = cli.Get(path);
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (!r || r->status != 200) {
                    ++each[i].errors;
                    continue;
                }
                each[i].ms.push_back(ms);
                if (!open) {
                    ids.clear();
                    auto page = json::parse(r->body, nullptr, false);
                    if (page.is_object() && page["messages"].is_array())
                        for (const auto& m : page["messages"])
                            ids.push_back(m.value("id", ""));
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
        all.errors += c.errors;
    }
    std::sort(all.ms.begin(), all.ms.end());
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

} // namespace

int main(int argc, char** argv) {
    int clients = 200, seconds = 20, hostile = 64, rounds = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::max(1, std::atoi(argv[i + 1]));
        if (a == "--clients")
            clients = v;
        else if (a == "--seconds")
            seconds = v;
        else if (a == "--hostile")
            hostile = v;
        else if (a == "--rounds")
            rounds = v;
    }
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

    (void)load(port, token, clients, 2); // unmeasured: threads, caches and connections made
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
            beside = load(port, token, clients, seconds);
            reopened += peers.reopened();
        };
        if (r % 2 == 1)
            run_beside();
        alone = load(port, token, clients, seconds);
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
