#pragma once
// A throw-away PostgreSQL cluster on loopback for C++ tests, started by pg_cluster.py (the
// same fixture the Python tests and the benchmarks use) and stopped when it goes away.
#include <expected>
#include <string>

namespace testsupport {

class PgCluster {
  public:
    PgCluster() = default;
    ~PgCluster(); // stops the server and removes its folder
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // Starts it. The error begins with "skip: " when PostgreSQL is not installed here (tests
    // skip with it, unless CORVELLA_REQUIRE_POSTGRESQL=1, as in CI, makes that a failure).
    std::expected<void, std::string> start();
    void stop();

    // One cluster for the whole test program, started on first use; nullptr with `why`
    // filled when it cannot start.
    static PgCluster* shared(std::string& why);

    // conninfo URI of a database (with this cluster's password).
    std::string uri(const std::string& database = "postgres") const;
    // Creates an empty database with a name of its own; answers its URI.
    std::expected<std::string, std::string> fresh_database(const std::string& prefix = "t");

    int port() const { return port_; }
    const std::string& root() const { return root_; }

  private:
    std::string root_, host_, user_, password_;
    int port_ = 0;
    unsigned next_db_ = 0;
};

// In a test body: the shared cluster, or GTEST_SKIP / FAIL with the reason.
#define CORVELLA_PG_CLUSTER_OR_SKIP(var)                                                        \
    std::string var##_why;                                                                     \
    ::testsupport::PgCluster* var = ::testsupport::PgCluster::shared(var##_why);               \
    if (!var) {                                                                                \
        if (var##_why.starts_with("skip: "))                                                   \
            GTEST_SKIP() << var##_why.substr(6);                                               \
        FAIL() << var##_why;                                                                   \
    }

} // namespace testsupport
