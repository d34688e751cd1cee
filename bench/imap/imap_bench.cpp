// First page of a 10,000-message folder through the engine, cold and warm, and opening a
// message, next to the same UID FETCH sent directly over one connection. Prints only.
#include "bench/imap/bench_imap.hpp"
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/mail/imap_codec.hpp"
#include "sidecar/mail/imap_service.hpp"

#include <libetpan/libetpan.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    const std::string user = "bench@example.org", pass = "bench-pass";
    servers.add_user(user, pass);
    double seed_ms = ms([&] {
        for (int i = 1; i <= count; ++i)
            servers.seed(user, "", bench::bench_message(i), i % 3 == 0, i % 17 == 0);
    });
    if (auto r = servers.start(); !r) {
        std::fprintf(stderr, "could not start dovecot: %s\n", r.error().c_str());
        return 1;
    }
    AccountConfig account;
    account.email = account.username = user;
    account.password = pass;
    account.provider = "other";
    account.imap.host = "127.0.0.1";
    account.imap.port = servers.imaps_port();
    account.imap.allow_untrusted_loopback = true;

    auto dir = servers.root() / "bench-cache";
    std::filesystem::create_directories(dir);

    // One unmeasured listing lets Dovecot build its index, as it would have for a real user.
    {
        ListRequest req;
        auto svc = make_imap_service(account, {});
        if (auto p = svc->list(req); !p) {
            std::fprintf(stderr, "listing failed: %s\n", p.error().detail.c_str());
            return 1;
        }
    }

    std::vector<double> cold, cold_connected, warm, open, raw_list, raw_open;
    std::vector<std::uint32_t> page_uids;
    std::string first_id;
    std::size_t with_preview = 0;
    for (int r = 0; r < runs; ++r) {
        auto db = dir / ("cache-" + std::to_string(r) + ".sqlite3");
        ListRequest req;
        req.max_results = 50;
        // Cold: a new service and an empty cache (connects, logs in, fetches envelopes).
        auto svc = make_imap_service(account, db);
        cold.push_back(ms([&] { (void)svc->list(req); }));
        // Cold cache on a connection already open.
        auto db2 = dir / ("cache-c" + std::to_string(r) + ".sqlite3");
        auto svc2 = make_imap_service(account, db2);
        (void)svc2->verify();
        cold_connected.push_back(ms([&] { (void)svc2->list(req); }));
        // Warm: same service, cache filled.
        MailResult<MessagePage> page;
        warm.push_back(ms([&] { page = svc->list(req); }));
        if (!page || page->messages.empty()) {
            std::fprintf(stderr, "listing failed\n");
            return 1;
        }
        first_id = page->messages[0]["id"].get<std::string>();
        open.push_back(ms([&] { (void)svc->message(first_id, std::nullopt); }));
        with_preview = 0;
        for (const auto& m : page->messages)
            with_preview += !m["snippet"].get<std::string>().empty();
        if (page_uids.empty())
            for (const auto& m : page->messages)
                if (auto ref = decode_message_id(m["id"].get<std::string>()))
                    page_uids.push_back(ref->uid);
    }

    mailimap* imap = mailimap_new(0, nullptr);
    if (mailimap_ssl_connect(imap, "127.0.0.1", static_cast<uint16_t>(servers.imaps_port())) < 0 ||
        mailimap_login(imap, user.c_str(), pass.c_str()) != MAILIMAP_NO_ERROR ||
        mailimap_select(imap, "INBOX") != MAILIMAP_NO_ERROR) {
        std::fprintf(stderr, "raw connection failed\n");
        return 1;
    }
    for (int r = 0; r < runs; ++r) {
        raw_list.push_back(ms([&] { bench::raw_fetch(imap, page_uids, false); }));
        raw_open.push_back(ms([&] { bench::raw_fetch(imap, {page_uids.front()}, true); }));
    }
    mailimap_logout(imap);
    mailimap_free(imap);

    double floor_list = median(raw_list), floor_open = median(raw_open);
    std::printf("folder: %d messages (seeded in %.0f ms), page of %zu, median of %d runs\n\n",
                count, seed_ms, page_uids.size(), runs);
    std::printf("%-44s %10s %10s %8s\n", "work", "engine ms", "raw ms", "ratio");
    auto line = [](const char* what, double engine, double raw) {
        std::printf("%-44s %10.2f %10.2f %7.2fx\n", what, engine, raw, raw > 0 ? engine / raw : 0);
    };
    line("first page, cold (new connection, no cache)", median(cold), floor_list);
    line("first page, cold cache, connected", median(cold_connected), floor_list);
    line("first page, warm (cache filled)", median(warm), floor_list);
    line("open a message", median(open), floor_open);
    std::printf("\nrows of the warm page with a preview: %zu of %zu\n", with_preview, page_uids.size());
    std::printf("raw = the same UID FETCH sent directly over one logged-in, selected connection.\n");
    return 0;
}
