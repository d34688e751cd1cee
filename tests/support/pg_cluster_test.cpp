// The test cluster itself: it starts, takes only its own password on loopback, gives each test a
// database of its own, and leaves nothing behind when stopped.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <string>

#include "support/pg_cluster.hpp"

namespace {

std::string query_one(const std::string& uri, const char* sql, std::string* error = nullptr) {
    PGconn* c = PQconnectdb(uri.c_str());
    std::string out;
    if (PQstatus(c) != CONNECTION_OK) {
        if (error)
            *error = PQerrorMessage(c);
    } else {
        PGresult* r = PQexec(c, sql);
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
            out = PQgetvalue(r, 0, 0);
        PQclear(r);
    }
    PQfinish(c);
    return out;
}

TEST(PgCluster, StartsOnLoopbackWithItsOwnPasswordAndStopsClean) {
    testsupport::PgCluster cluster;
    auto started = cluster.start();
    if (!started && started.error().starts_with("skip: "))
        GTEST_SKIP() << started.error().substr(6);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(query_one(cluster.uri(), "SELECT inet_server_addr()::text"), "127.0.0.1/32");
    EXPECT_EQ(query_one(cluster.uri(), "SHOW server_version_num").substr(0, 2), "15");

    std::string uri = cluster.uri();
    std::string wrong = uri;
    auto at = wrong.find('@');
    auto colon = wrong.rfind(':', at);
    wrong.replace(colon + 1, at - colon - 1, "not-the-password");
    std::string error;
    EXPECT_EQ(query_one(wrong, "SELECT 1", &error), "");
    EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;

    auto a = cluster.fresh_database("fixture");
    auto b = cluster.fresh_database("fixture");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(query_one(*a, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");

    std::filesystem::path root = cluster.root();
    cluster.stop();
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_EQ(query_one(uri, "SELECT 1", &error), "");
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
}

} // namespace
