// The account service under load on PostgreSQL: 200 keep-alive clients, each with accounts of
// its own, log in over and over for 20 s, then ask `me` over and over for 20 s. Run against one
// instance directly, one instance behind the bench's loopback balancer (the floor for the next),
// and two instances behind it (two processes sharing nothing but the database; the service's
// loop does not share a port, so a connection-level relay spreads the clients). Each path also
// has a floor measured in the same run: one Argon2id check of a password on one core for a
// login, the two reads of `me` on the bench's own database connection. Prints only.
#include <httplib.h>
#include <libpq-fe.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "account_service/store/account_store.hpp"
#include "balancer.hpp"
#include "support/pg_cluster.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Chooses the request that load repeats and times, and so which half of Figures is filled: the
// login fields or the me fields. The other half stays at zero.
enum class Mode { Login, Me };

// Settings for one load. main fills them from the command line, then makes copies with another
// mode or a shorter duration for the single runs.
struct Options {
    Mode mode = Mode::Login;
    std::string service;
    int clients = 200;
    int seconds = 20;
    int rounds = 1;
    // Each client owns a block of this many consecutive account indexes, so no two clients sign in
    // to the same account. With the defaults there are 200 * 3 = 600 accounts, and client 2 owns
    // 6, 7 and 8.
    int accounts_per_client = 3;
};

// Binds a loopback socket to port 0, which makes the kernel pick an unused port, and reads the
// choice back with getsockname. The socket is closed before returning because the service has to
// bind that port itself.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Email and password follow from the index alone, so the threads that create the accounts and the
// clients that sign in later agree on them without sharing a table.
std::string email_of(int i) { return "bench" + std::to_string(i) + "@example.test"; }
std::string password_of(int i) { return "bench-password-" + std::to_string(i); }

// One account_service process.
struct Instance {
    pid_t pid = -1;
    int port = 0;
};

// Starts the service binary on a port of its own and returns once it answers HTTP. If the process
// ends early or stays silent for 20 s, the whole bench exits with status 1, so a returned Instance
// has answered at least once.
Instance start_instance(const Options& o, const std::string& database, const fs::path& dir) {
    Instance in;
    in.port = free_port();
    fs::create_directories(dir);
    // This is the whole environment of the service, because execve replaces the inherited one:
    // settings in the shell that runs the bench do not reach it.
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + dir.string(),
        "XDG_DATA_HOME=" + (dir / "data").string(),
        "CORVELLA_ACCOUNT_LISTEN=127.0.0.1:" + std::to_string(in.port),
        "CORVELLA_ACCOUNT_DATABASE=" + database,
        "CORVELLA_ACCOUNT_OUTBOX=" + (dir / "outbox").string(),
        // Each login names a client address of its own (below), as a proxy in front would.
        "CORVELLA_ACCOUNT_TRUST_FORWARDED_FOR=1",
    };
    // The pointer arrays are built before the fork, which leaves the child only the redirection
    // and the exec. They point into env, prog and serve, so those strings must not change or go
    // away before execve; both arrays need the closing null.
    std::vector<char*> envp, argv;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = o.service, serve = "serve";
    argv = {prog.data(), serve.data(), nullptr};
    std::string log = (dir / "service.log").string();
    in.pid = ::fork();
    if (in.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM); // an interrupted bench leaves no instance behind
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execve(prog.c_str(), argv.data(), envp.data());
        // Reached only when execve fails. _Exit skips the exit handlers and stream buffers copied
        // from the parent, and the parent notices the ended child in its waiting loop.
        std::_Exit(127);
    }
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        httplib::Client c("127.0.0.1", in.port);
        c.set_connection_timeout(0, 200'000);
        // A 401 to a request without a token shows that the service is up and handling requests,
        // which an open port alone would not. Any other outcome means another try after a short
        // pause.
        if (auto r = c.Get("/api/app-auth/me"); r && r->status == 401)
            return in;
        int st;
        // WNOHANG makes this a poll: it returns 0 while the child runs and its pid once it has
        // ended, so a failed start is reported at once instead of after the full 20 s.
        if (::waitpid(in.pid, &st, WNOHANG) == in.pid) {
            std::fprintf(stderr, "account_service ended at start; see %s\n", log.c_str());
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "account_service did not answer within 20 s; see %s\n", log.c_str());
    std::exit(1);
}

// Asks the process to end and waits until it has, so no zombie is left and the port and files are
// released before the bench goes on. Resetting pid makes a second call do nothing.
void stop_instance(Instance& in) {
    if (in.pid > 0) {
        ::kill(in.pid, SIGTERM);
        ::waitpid(in.pid, nullptr, 0);
        in.pid = -1;
    }
}

// What one client thread collects. Each thread writes only to its own Samples, so recording takes
// no lock; load merges them after the threads are joined.
struct Samples {
    std::vector<double> login_ms, me_ms;
    std::int64_t errors = 0;
    std::map<std::string, int> error_kinds;
};

// Returns the sample at rank p after sorting v in place, so the caller's order is lost. With 10
// samples, p = 0.50 gives index 5, the sixth smallest, and p = 0.99 gives index 9, the largest.
// The clamp keeps p = 1 inside the vector, and no samples give 0.
double pct(std::vector<double>& v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

// The result of one load or one floor, in the same shape so that print can set either against the
// other. Rates and percentiles cover successful requests only; failures are counted apart.
struct Figures {
    double seconds = 0;
    double login_rps = 0, me_rps = 0, all_rps = 0;
    double login_p99 = 0, me_p99 = 0, login_p50 = 0, me_p50 = 0;
    std::int64_t errors = 0;
    std::map<std::string, int> error_kinds;
};

// Runs one load against a port: each client thread gets ready, waits for go, then sends its next
// request as soon as the last is answered, until stop. The threads use this function's locals by
// reference, so all of them must be joined before it returns.
Figures load(const Options& o, int port) {
    std::atomic<bool> stop{false}, go{false};
    std::atomic<int> ready{0};
    // Sized up front because each thread keeps a reference to its element; growing the vector
    // later would leave those references dangling.
    std::vector<Samples> per(static_cast<size_t>(o.clients));
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int i = 0; i < o.clients; ++i)
        threads.emplace_back([&, i] {
            Samples& s = per[static_cast<size_t>(i)];
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(true);
            c.set_tcp_nodelay(true);
            // 200 logins queue for a few Argon2id checks at a time: long waits are the load.
            c.set_read_timeout(300, 0);
            int n = 0;
            auto fail = [&](const std::string& what) {
                ++s.errors;
                ++s.error_kinds[what];
            };
            if (o.mode == Mode::Me) {
                // One session per client, made before the clock starts; then only `me`.
                int account = i * o.accounts_per_client;
                auto r = c.Post("/api/app-auth/login",
                                json{{"email", email_of(account)}, {"password", password_of(account)}}.dump(),
                                "application/json");
                // A client that cannot sign in still reports itself ready. Otherwise the wait
                // before go would last its full 120 s for this one client. It then sends nothing,
                // and the load runs with one client fewer.
                if (!r || r->status != 200) {
                    fail("login before me");
                    ready++;
                    return;
                }
                httplib::Headers h = {
                    {"Authorization", "Bearer " + json::parse(r->body, nullptr, false).value("token", "")}};
                ready++;
                while (!go)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // A connection of its own from here: the sign-in's may have sat idle past the
                // service's keep-alive while the other clients signed in, and a request sent as
                // the service closes it is lost on the way, a race of the client's.
                httplib::Client me("127.0.0.1", port);
                me.set_keep_alive(true);
                me.set_tcp_nodelay(true);
                me.set_read_timeout(300, 0);
                while (!stop) {
                    auto m0 = Clock::now();
                    auto m = me.Get("/api/app-auth/me", h);
                    auto m1 = Clock::now();
                    // A failed request is counted by status or transport error and leaves no
                    // timing, so quick failures cannot improve the percentiles.
                    if (!m || m->status != 200) {
                        fail(m ? "me " + std::to_string(m->status) : "me " + httplib::to_string(m.error()));
                        continue;
                    }
                    s.me_ms.push_back(std::chrono::duration<double, std::milli>(m1 - m0).count());
                }
                return;
            }
            ready++;
            while (!go)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (!stop) {
                // The service keeps its sign-in limits per address and per client: logins turn
                // over the client's accounts and each comes from an address of its own.
                int account = i * o.accounts_per_client + n % o.accounts_per_client;
                const std::string body =
                    json{{"email", email_of(account)}, {"password", password_of(account)}}.dump();
                // The address is built from the client index and the login count: client 7 at n =
                // 251 sends 10.7.1.2. The last part runs from 1 to 250, and a client's addresses
                // repeat after 250 * 250 = 62500 logins. The index is a valid second part up to
                // 255.
                httplib::Headers from = {{"X-Forwarded-For", "10." + std::to_string(i) + "." +
                                                                 std::to_string((n / 250) % 250) + "." +
                                                                 std::to_string(n % 250 + 1)}};
                // Counted before the request is sent, so a failed login also moves on to the next
                // account and address.
                ++n;
                auto t0 = Clock::now();
                auto r = c.Post("/api/app-auth/login", from, body, "application/json");
                auto t1 = Clock::now();
                if (!r || r->status != 200) {
                    fail(r ? "login " + std::to_string(r->status) : "login " + httplib::to_string(r.error()));
                    continue;
                }
                s.login_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
        });
    // Waits for the clients to be ready, but for 120 s at most. After that the load starts anyway,
    // and a client still signing in joins when it is done.
    while (ready < o.clients && Clock::now() - start < std::chrono::seconds(120))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The clock is restarted here so that the preparation, above all the sign-ins before a me
    // load, stays out of the rates.
    start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    stop = true;
    for (auto& t : threads)
        t.join();
    Figures f;
    // Taken after the joins, because requests under way at stop are still finished and recorded.
    // Dividing by the nominal time would overstate the rate: 4000 logins in 20 s plus a 5 s tail
    // are 160 per second, not 200.
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Samples all;
    for (auto& s : per) {
        all.login_ms.insert(all.login_ms.end(), s.login_ms.begin(), s.login_ms.end());
        all.me_ms.insert(all.me_ms.end(), s.me_ms.begin(), s.me_ms.end());
        f.errors += s.errors;
        for (auto& [k, n] : s.error_kinds)
            f.error_kinds[k] += n;
    }
    f.login_rps = static_cast<double>(all.login_ms.size()) / f.seconds;
    f.me_rps = static_cast<double>(all.me_ms.size()) / f.seconds;
    f.all_rps = f.login_rps + f.me_rps;
    f.login_p50 = pct(all.login_ms, 0.50);
    f.login_p99 = pct(all.login_ms, 0.99);
    f.me_p50 = pct(all.me_ms, 0.50);
    f.me_p99 = pct(all.me_ms, 0.99);
    return f;
}

// The work under a path, without the service: `n` times `work`, one after the other on this
// thread; as Figures of that path.
Figures floor_of(Mode mode, int n, const std::function<bool()>& work) {
    std::vector<double> ms;
    Figures f;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        if (!work()) {
            ++f.errors;
            ++f.error_kinds["floor"];
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Only the fields of the given mode are set, the same ones print reads for that path when it
    // works out the ratio.
    const double rps = static_cast<double>(ms.size()) / f.seconds;
    (mode == Mode::Login ? f.login_rps : f.me_rps) = rps;
    (mode == Mode::Login ? f.login_p50 : f.me_p50) = pct(ms, 0.50);
    (mode == Mode::Login ? f.login_p99 : f.me_p99) = pct(ms, 0.99);
    return f;
}

// Prints one table row, with its error kinds on lines below. The path text selects the fields:
// "login" takes the login half, anything else the me half.
void print(const char* path, const char* name, const Figures& f, const Figures* floor) {
    const bool login = std::string(path) == "login";
    const double rps = login ? f.login_rps : f.me_rps;
    const double p50 = login ? f.login_p50 : f.me_p50, p99 = login ? f.login_p99 : f.me_p99;
    // The ratio is this row's rate over that of the row passed as floor. A base of 0, from no
    // floor or one without successes, prints a dash instead of dividing by it. The number is cut
    // to four characters, not rounded: 0.999 shows as 0.99x.
    const double base = floor ? (login ? floor->login_rps : floor->me_rps) : 0;
    std::printf("| %-5s | %-32s | %8.1f | %9.2f | %9.2f | %6lld | %s |\n", path, name, rps, p50, p99,
                static_cast<long long>(f.errors),
                base > 0 ? (std::to_string(rps / base).substr(0, 4) + "x").c_str() : "—");
    for (auto& [k, n] : f.error_kinds)
        std::printf("    error %s: %d\n", k.c_str(), n);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the value after a flag and moves i past it, so the loop does not read the value as
        // a flag. If nothing follows, the result is an empty string.
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--service")
            o.service = next();
        else if (a == "--clients")
            o.clients = std::stoi(next());
        else if (a == "--seconds")
            o.seconds = std::stoi(next());

        else if (a == "--accounts-per-client")
            o.accounts_per_client = std::stoi(next());
        else if (a == "--rounds")
            o.rounds = std::stoi(next());
        else {
            std::fprintf(stderr, "usage: account_bench --service PATH [--clients 200] [--seconds 20] "
                                 "[--rounds 1] [--accounts-per-client 3]\n");
            return 2;
        }
    }
    if (o.service.empty()) {
        std::fprintf(stderr, "account_bench: --service PATH (the account_service binary) is needed\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Line buffering makes each row appear when it is done, even when the output goes to a pipe or
    // a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // libsodium has to be initialised before the threads below hash with it. A result of 1 means
    // it already was, so only a negative one is a failure.
    if (sodium_init() < 0)
        return 1;

    testsupport::PgCluster cluster;
    if (auto r = cluster.start(); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    auto database = cluster.fresh_database("bench");
    if (!database) {
        std::fprintf(stderr, "%s\n", database.error().c_str());
        return 1;
    }
    // The process id in the name keeps benches running at the same time out of each other's
    // directories.
    fs::path dir = fs::path(cluster.root()).parent_path() / ("corvella-account-bench-" + std::to_string(::getpid()));

    // The accounts go straight into the store: verified, with the service's own kind of hash.
    std::string first_hash; // account 0's, for the login's floor
    // The schema must be in place before the accounts are inserted. The store is declared after
    // the cluster, so it is destroyed first, while the cluster object still exists.
    auto store = account_service::open_postgres_store(*database);
    if (!store || !(*store)->migrate()) {
        std::fprintf(stderr, "cannot prepare the bench database\n");
        return 1;
    }
    {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const int total = o.clients * o.accounts_per_client;
        std::atomic<int> next{0}, bad{0};
        std::mutex first_mu;
        std::vector<std::thread> makers;
        for (int t = 0; t < 8; ++t)
            makers.emplace_back([&] {
                // The shared counter hands each index to exactly one of the eight threads, and a
                // thread ends when it draws one at or past total. They share one store, so
                // create_account has to allow concurrent calls.
                for (int i; (i = next++) < total;) {
                    std::string pw = password_of(i), hash(crypto_pwhash_STRBYTES, '\0');
                    if (crypto_pwhash_str(hash.data(), pw.data(), pw.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
                        ++bad;
                        continue;
                    }
                    // The buffer has the fixed maximum size, while the hash is zero-terminated
                    // text that may be shorter. Cutting at the first zero keeps the padding out of
                    // the stored record.
                    hash.resize(std::strlen(hash.c_str()));
                    if (i == 0) {
                        std::lock_guard hold(first_mu);
                        first_hash = hash;
                    }
                    account_service::AccountRecord a;
                    a.account_id = "bench-" + std::to_string(i);
                    a.email = email_of(i);
                    a.password_hash = hash;
                    a.full_name = "Bench " + std::to_string(i);
                    a.email_verified = true;
                    a.primary_mailbox_email = a.email;
                    a.primary_mailbox_provider = "gmail";
                    a.created_at = a.updated_at = now;
                    if (!(*store)->create_account(a))
                        ++bad;
                }
            });
        for (auto& t : makers)
            t.join();
        // Both bad and first_hash are read only after the joins. A missing account ends the run
        // here, since it would otherwise turn up later as login errors under load.
        if (bad) {
            std::fprintf(stderr, "could not create %d bench accounts\n", bad.load());
            return 1;
        }
    }
    // Every load starts with the sign-in counters empty (they outlive a 20 s load).
    auto fresh_counters = [&] {
        PGconn* c = PQconnectdb(database->c_str());
        PQclear(PQexec(c, "DELETE FROM attempt_counters"));
        PQfinish(c);
    };

    std::printf("account_bench: %d clients, %d s per load, %u CPUs\n", o.clients, o.seconds,
                std::thread::hardware_concurrency());
    std::printf("| path  | %-32s | %8s | %9s | %9s | %6s | ratio |\n", "load", "req/s", "p50 ms", "p99 ms",
                "errors");
    for (int round = 0; round < o.rounds; ++round) {
        // Both instances use the same database, so the accounts created once serve both, while
        // home, outbox and log are separate. Both run for the whole round: b is up but gets no
        // clients in the loads that go to a alone.
        Instance a = start_instance(o, *database, dir / "a"), b = start_instance(o, *database, dir / "b");
        for (Mode mode : {Mode::Login, Mode::Me}) {
            Options m = o;
            m.mode = mode;
            const char* path = mode == Mode::Login ? "login" : "me";
            // Warm-up, unmeasured: each instance serves every client once.
            Options warm = m;
            warm.seconds = 2;
            fresh_counters();
            (void)load(warm, a.port);
            (void)load(warm, b.port);
            // The floor: a login is an Argon2id check; `me` two indexed reads.
            Figures floor;
            if (mode == Mode::Login) {
                const std::string pw = password_of(0);
                // The password has to be that of account 0, whose hash was kept above. The 40
                // checks run one after the other, so the rate is that of a single core.
                floor = floor_of(mode, 40, [&] {
                    return crypto_pwhash_str_verify(first_hash.c_str(), pw.data(), pw.size()) == 0;
                });
            } else {
                httplib::Client c("127.0.0.1", a.port);
                auto r = c.Post("/api/app-auth/login", json{{"email", email_of(1)}, {"password", password_of(1)}}.dump(),
                                "application/json");
                // The session is looked up by the SHA-256 of its token in hex, so the token from a
                // real sign-in is hashed here first. The hex buffer takes two characters per byte
                // and the final zero: 2 * 32 + 1 = 65.
                const std::string token = r ? json::parse(r->body, nullptr, false).value("token", "") : "";
                unsigned char digest[crypto_hash_sha256_BYTES];
                crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
                char hex[2 * sizeof digest + 1];
                sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
                floor = floor_of(mode, 4000, [&] {
                    auto found = (*store)->find_session(hex);
                    // Both levels of found are tested before the record inside is read. A pass
                    // counts only if the session and the account it names are both found, so a
                    // missing row shows as an error and not as a fast read.
                    return found && *found && (*store)->find_account_by_id((**found).account_id) &&
                           !token.empty();
                });
            }
            print(path, mode == Mode::Login ? "floor: one Argon2id check, one core" : "floor: its two reads, one connection",
                  floor, nullptr);
            // Clears what the warm-up and the floor's own sign-in have counted, so the measured
            // load starts from zero.
            fresh_counters();
            Figures direct = load(m, a.port);
            print(path, "one instance, direct", direct, &floor);
            // Declared outside the blocks because the figures are needed after each relay is gone.
            // Each row is compared with the one before it: direct with the floor, the relay with
            // direct, two instances with one, so the last ratio shows what the second instance
            // adds.
            Figures one, two;
            {
                bench::Balancer lb({a.port});
                fresh_counters();
                one = load(m, lb.port());
            }
            print(path, "one instance, behind the relay", one, &direct);
            {
                // In a me load each client opens a second connection after signing in, and the
                // relay may give it to the other instance. The session is still found there
                // because it is kept in the shared database.
                bench::Balancer lb({a.port, b.port});
                fresh_counters();
                two = load(m, lb.port());
            }
            print(path, "two instances, behind the relay", two, &one);
        }
        stop_instance(a);
        stop_instance(b);
    }
    // With an error code remove_all does not throw, so a failed cleanup does not spoil a finished
    // run.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
