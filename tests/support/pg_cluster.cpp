#include "support/pg_cluster.hpp"

#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#ifndef CORVELLA_PG_CLUSTER_SCRIPT
#error "CORVELLA_PG_CLUSTER_SCRIPT must name tests/support/pg_cluster.py"
#endif
#ifndef CORVELLA_PG_CLUSTER_PYTHON
#define CORVELLA_PG_CLUSTER_PYTHON "python3"
#endif

namespace testsupport {
namespace {

std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs a command; answers its exit status and standard output (standard error passes through
// to the test's log, where a failed start explains itself).
int run_capture(const std::string& cmd, std::string& out) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool pg_required() {
    const char* v = std::getenv("CORVELLA_REQUIRE_POSTGRESQL");
    return v && std::string(v) == "1";
}

} // namespace

PgCluster::~PgCluster() { stop(); }

std::expected<void, std::string> PgCluster::start() {
    std::string out;
    std::string cmd = sh_quote(CORVELLA_PG_CLUSTER_PYTHON) + " " + sh_quote(CORVELLA_PG_CLUSTER_SCRIPT) +
                      " start --owner-pid " + std::to_string(::getpid()) + " 2>&1";
    int rc = run_capture(cmd, out);
    if (rc == 77) {
        std::string why = "PostgreSQL test cluster unavailable: " + out;
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
        if (pg_required())
            return std::unexpected(why + " (CORVELLA_REQUIRE_POSTGRESQL=1)");
        return std::unexpected("skip: " + why);
    }
    // The JSON is the last line; anything before it came from the script's standard error.
    auto at = out.rfind('{');
    if (rc != 0 || at == std::string::npos)
        return std::unexpected("PostgreSQL test cluster did not start: " + out);
    auto info = nlohmann::json::parse(out.substr(at), nullptr, false);
    if (info.is_discarded())
        return std::unexpected("PostgreSQL test cluster: unreadable answer: " + out);
    root_ = info.value("root", "");
    host_ = info.value("host", "127.0.0.1");
    user_ = info.value("user", "postgres");
    password_ = info.value("password", "");
    port_ = info.value("port", 0);
    return {};
}

void PgCluster::stop() {
    if (root_.empty())
        return;
    std::string out;
    run_capture(sh_quote(CORVELLA_PG_CLUSTER_PYTHON) + " " + sh_quote(CORVELLA_PG_CLUSTER_SCRIPT) + " stop " +
                    sh_quote(root_),
                out);
    root_.clear();
}

PgCluster* PgCluster::shared(std::string& why) {
    static std::mutex mu;
    static std::unique_ptr<PgCluster> cluster;
    static std::string failure;
    static bool tried = false;
    std::lock_guard lock(mu);
    if (!tried) {
        tried = true;
        auto c = std::make_unique<PgCluster>();
        if (auto r = c->start(); r)
            cluster = std::move(c);
        else
            failure = r.error();
        // Stopped at exit (the watcher also does it if the program dies first).
        std::atexit([] {
            if (cluster)
                cluster->stop();
        });
    }
    why = failure;
    return cluster.get();
}

std::string PgCluster::uri(const std::string& database) const {
    return "postgresql://" + user_ + ":" + password_ + "@" + host_ + ":" + std::to_string(port_) + "/" +
           database;
}

std::expected<std::string, std::string> PgCluster::fresh_database(const std::string& prefix) {
    std::string name = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(next_db_++);
    PGconn* conn = PQconnectdb(uri().c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string e = PQerrorMessage(conn);
        PQfinish(conn);
        return std::unexpected("cannot reach the test cluster: " + e);
    }
    char* ident = PQescapeIdentifier(conn, name.c_str(), name.size());
    std::string sql = std::string("CREATE DATABASE ") + ident;
    PQfreemem(ident);
    PGresult* res = PQexec(conn, sql.c_str());
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    std::string e = ok ? "" : PQerrorMessage(conn);
    PQclear(res);
    PQfinish(conn);
    if (!ok)
        return std::unexpected("CREATE DATABASE failed: " + e);
    return uri(name);
}

} // namespace testsupport
