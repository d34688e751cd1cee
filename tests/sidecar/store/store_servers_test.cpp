// How an account's servers are reached, as its record keeps it: each mode comes back as it was
// saved, a record of an earlier build reads as it meant, and one that does not say reads as
// plain, which the mail engines refuse off loopback and SMTP refuses everywhere.
#include "sidecar/store/store.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using Sec = sidecar::mail::ServerEndpoint::Security;

// Writes the smtp part of the one account's record as `smtp` (JSON) and reads the account back.
Sec smtp_mode_read_from(const testsupport::TempDir& dir, const std::string& smtp) {
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((dir.path / "sidecar.sqlite3").c_str(), &db), SQLITE_OK);
        const std::string sql = "UPDATE accounts SET servers = json_set(servers, '$.smtp', json('" + smtp + "'))";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    auto st = sidecar::store::Store::open(dir.path);
    EXPECT_TRUE(st);
    auto all = (*st)->accounts();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Sec::ImplicitTls : all[0].config.smtp.security;
}

TEST(StoreServers, EachModeIsKeptByNameAndOnlyAKnownOneIsTaken) {
    testsupport::TempDir dir;
    for (Sec mode : {Sec::ImplicitTls, Sec::StartTls, Sec::None}) {
        auto st = sidecar::store::Store::open(dir.path);
        ASSERT_TRUE(st) << st.error();
        sidecar::mail::AccountConfig c;
        c.email = c.username = "ana@example.org";
        c.provider = "other";
        c.password = "pw";
        c.imap = {"imap.example.org", 993, Sec::ImplicitTls, false};
        c.smtp = {"smtp.example.org", 2525, mode, false};
        ASSERT_TRUE((*st)->upsert_account(c));
        auto back = (*st)->accounts();
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].config.smtp.security, mode);
        EXPECT_EQ(back[0].config.smtp.port, 2525);
        EXPECT_EQ(back[0].config.imap.security, Sec::ImplicitTls);
    }
    const std::pair<std::string, Sec> records[] = {
        {R"({"host":"smtp.example.org","port":465,"security":"implicit_tls"})", Sec::ImplicitTls},
        {R"({"host":"smtp.example.org","port":587,"security":"starttls"})", Sec::StartTls},
        // Earlier builds kept the mode's number.
        {R"({"host":"smtp.example.org","port":465,"security":0})", Sec::ImplicitTls},
        {R"({"host":"smtp.example.org","port":587,"security":1})", Sec::StartTls},
        // Not said, or said in a way this build does not know: no guess from the port.
        {R"({"host":"smtp.example.org","port":465})", Sec::None},
        {R"({"host":"smtp.example.org","port":465,"security":7})", Sec::None},
        {R"({"host":"smtp.example.org","port":465,"security":"tls-ish"})", Sec::None},
        {R"({"host":"smtp.example.org","port":465,"security":true})", Sec::None},
    };
    for (const auto& [record, mode] : records)
        EXPECT_EQ(smtp_mode_read_from(dir, record), mode) << record;
}

} // namespace
