// The sidebar's folder counts for 30 folders: one LIST that answers every folder's counts
// (LIST-STATUS) against one STATUS per folder, on two Dovecots seeded alike, one of them not
// offering LIST-STATUS. Prints only.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/mail/imap_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace sidecar::mail;
using Clock = std::chrono::steady_clock;

namespace {

double ms(const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string message(int i) {
    return "From: Sender <s@example.org>\r\nTo: bench@example.org\r\nSubject: Label bench " +
           std::to_string(i) + "\r\nDate: Mon, 2 Nov 2026 10:00:00 +0000\r\nMessage-ID: <l" +
           std::to_string(i) + "@example.org>\r\n\r\nbody\r\n";
}

// Dovecot's own list, less LIST-STATUS.
const char* kWithoutListStatus =
    "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES "
    "THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN "
    "NAMESPACE UIDPLUS LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES "
    "WITHIN CONTEXT=SEARCH SPECIAL-USE BINARY MOVE SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW "
    "STATUS=SIZE SAVEDATE LITERAL+ NOTIFY";

} // namespace

int main(int argc, char** argv) {
    int runs = 15, per_folder = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--messages")
            per_folder = std::max(0, std::atoi(argv[i + 1]));
    }
    if (!sidecar::testing::MailServers::available()) {
        std::fprintf(stderr, "dovecot is not installed\n");
        return 1;
    }
    const std::string user = "bench@example.org", pass = "bench-pass";
    // INBOX and the five special folders the fixture makes, and 24 of the user's own.
    const int own = 24;
    sidecar::testing::MailServers with, without;
    without.set_imap_capability(kWithoutListStatus);
    struct Side {
        const char* name;
        sidecar::testing::MailServers* servers;
        std::vector<double> connected, cold;
        std::size_t folders = 0;
    };
    Side sides[] = {{"LIST-STATUS (one LIST)", &with, {}, {}, 0},
                    {"STATUS per folder", &without, {}, {}, 0}};
    for (auto& s : sides) {
        s.servers->add_user(user, pass);
        int n = 0;
        for (int i = 0; i < per_folder; ++i)
            s.servers->seed(user, "", message(++n), i % 2 == 0);
        for (int f = 1; f <= own; ++f)
            for (int i = 0; i < per_folder; ++i)
                s.servers->seed(user, "Projects/Folder " + std::to_string(f), message(++n),
                                i % 3 == 0);
        if (auto r = s.servers->start(); !r) {
            std::fprintf(stderr, "could not start dovecot: %s\n", r.error().c_str());
            return 1;
        }
    }
    for (auto& s : sides) {
        AccountConfig account;
        account.email = account.username = user;
        account.password = pass;
        account.provider = "other";
        account.imap.host = "127.0.0.1";
        account.imap.port = s.servers->imaps_port();
        account.imap.allow_untrusted_loopback = true;
        // One unmeasured look lets Dovecot build its indexes.
        auto svc = make_imap_service(account, {});
        auto first = svc->folders();
        if (!first) {
            std::fprintf(stderr, "folders failed: %s\n", first.error().detail.c_str());
            return 1;
        }
        s.folders = first->size();
        for (int r = 0; r < runs; ++r) {
            s.connected.push_back(ms([&] { (void)svc->folders(); }));
            auto fresh = make_imap_service(account, {});
            s.cold.push_back(ms([&] { (void)fresh->folders(); }));
        }
    }
    std::printf("%zu folders (%d messages each), median of %d runs\n\n", sides[0].folders,
                per_folder, runs);
    std::printf("%-26s %16s %20s\n", "labels", "connected ms", "new connection ms");
    for (const auto& s : sides)
        std::printf("%-26s %16.2f %20.2f\n", s.name, median(s.connected), median(s.cold));
    std::printf("%-26s %15.2fx %19.2fx\n", "per folder / one LIST",
                median(sides[1].connected) / std::max(median(sides[0].connected), 1e-9),
                median(sides[1].cold) / std::max(median(sides[0].cold), 1e-9));
    return 0;
}
