// All Inboxes' first page: three inboxes of 10,000 messages each asked at once, their pages
// merged newest first, cold and warm, next to the slowest single inbox's first page alone.
// Prints only.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/mail/imap_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace sidecar::mail;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kInboxes = 3;
constexpr int kPage = 25;

double ms(const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string message(int inbox, int i) {
    char date[64];
    std::snprintf(date, sizeof date, "Mon, %d Nov 2026 %02d:%02d:%02d +0000", 1 + i % 28, i / 60 % 24,
                  i % 60, inbox * 7 % 60);
    return "From: Sender " + std::to_string(i % 97) + " <s" + std::to_string(i % 97) +
           "@example.org>\r\nTo: user" + std::to_string(inbox) + "@example.org\r\nSubject: Inbox " +
           std::to_string(inbox) + " message " + std::to_string(i) + "\r\nDate: " + date +
           "\r\nMessage-ID: <a" + std::to_string(inbox) + "-" + std::to_string(i) +
           "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
           "A short body.\r\n";
}

// Every inbox's first page at once, then one list of them newest first, as the store merges.
std::size_t all_inboxes_page(std::vector<std::unique_ptr<MailService>>& services) {
    std::vector<MailResult<MessagePage>> pages(services.size());
    std::vector<std::thread> asked;
    for (std::size_t i = 0; i < services.size(); ++i)
        asked.emplace_back([&, i] {
            ListRequest req;
            req.max_results = kPage;
            pages[i] = services[i]->list(req);
        });
    for (auto& t : asked)
        t.join();
    std::vector<std::pair<std::string, std::string>> rows; // timestamp, id
    for (const auto& p : pages)
        if (p)
            for (const auto& m : p->messages)
                rows.emplace_back(m.value("timestamp", ""), m.value("id", ""));
    std::sort(rows.begin(), rows.end(), std::greater<>());
    rows.resize(std::min<std::size_t>(rows.size(), kPage));
    return rows.size();
}

} // namespace

int main(int argc, char** argv) {
    int runs = 7, count = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--messages")
            count = std::max(50, std::atoi(argv[i + 1]));
    }
    if (!sidecar::testing::MailServers::available()) {
        std::fprintf(stderr, "dovecot is not installed\n");
        return 1;
    }
    sidecar::testing::MailServers servers;
    std::vector<AccountConfig> accounts;
    double seed_ms = ms([&] {
        for (int n = 0; n < kInboxes; ++n) {
            AccountConfig a;
            a.email = a.username = "user" + std::to_string(n) + "@example.org";
            a.password = "bench-pass";
            a.provider = "other";
            servers.add_user(a.email, a.password);
            for (int i = 1; i <= count; ++i)
                servers.seed(a.email, "", message(n, i), i % 3 == 0);
            accounts.push_back(a);
        }
    });
    if (auto r = servers.start(); !r) {
        std::fprintf(stderr, "could not start dovecot: %s\n", r.error().c_str());
        return 1;
    }
    for (auto& a : accounts) {
        a.imap.host = "127.0.0.1";
        a.imap.port = servers.imaps_port();
        a.imap.allow_untrusted_loopback = true;
        // One unmeasured listing lets Dovecot build its index, as it would have for a real user.
        ListRequest req;
        if (auto p = make_imap_service(a, {})->list(req); !p) {
            std::fprintf(stderr, "listing failed: %s\n", p.error().detail.c_str());
            return 1;
        }
    }
    auto dir = servers.root() / "bench-cache";
    std::filesystem::create_directories(dir);

    std::vector<double> all_cold, all_warm, single_cold, single_warm;
    std::size_t shown = 0;
    for (int r = 0; r < runs; ++r) {
        auto fresh = [&](const std::string& tag) {
            std::vector<std::unique_ptr<MailService>> out;
            for (int n = 0; n < kInboxes; ++n)
                out.push_back(make_imap_service(
                    accounts[n], dir / ("cache-" + tag + std::to_string(r) + "-" + std::to_string(n) + ".sqlite3")));
            return out;
        };
        // Cold: new engines, empty caches (connect, TLS, login, envelopes), all at once.
        auto together = fresh("all");
        all_cold.push_back(ms([&] { shown = all_inboxes_page(together); }));
        all_warm.push_back(ms([&] { shown = all_inboxes_page(together); }));
        // Each inbox alone, the slowest kept: the floor All Inboxes cannot beat.
        auto alone = fresh("one");
        double cold = 0, warm = 0;
        for (auto& svc : alone) {
            ListRequest req;
            req.max_results = kPage;
            cold = std::max(cold, ms([&] { (void)svc->list(req); }));
            warm = std::max(warm, ms([&] { (void)svc->list(req); }));
        }
        single_cold.push_back(cold);
        single_warm.push_back(warm);
    }

    std::printf("%d inboxes of %d messages (seeded in %.0f ms), page of %d (%zu shown), median of %d runs\n\n",
                kInboxes, count, seed_ms, kPage, shown, runs);
    std::printf("%-26s %14s %18s %8s\n", "first page", "all inboxes ms", "slowest single ms", "ratio");
    auto line = [](const char* what, double all, double one) {
        std::printf("%-26s %14.2f %18.2f %7.2fx\n", what, all, one, one > 0 ? all / one : 0);
    };
    line("cold (new connections)", median(all_cold), median(single_cold));
    line("warm (caches filled)", median(all_warm), median(single_warm));
    return 0;
}
