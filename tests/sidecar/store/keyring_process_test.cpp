// The sidecar_api executable on a session bus of the test's own: with a real keyring daemon the
// key file beside the database moves into it and the saved sessions still open after restarts;
// on a bus without a Secret Service the key file is used as before.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/sidecar_process.hpp"
#include "sidecar/store/store.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using sidecar::store::Store;
using testsupport::on_bus;
using testsupport::PrivateBus;
using testsupport::TempDir;

// An inbox sealed with the key file, as every earlier version kept it.
void seed(const fs::path& dir) {
    auto st = Store::open(dir);
    ASSERT_TRUE(st) << st.error();
    sidecar::mail::AccountConfig c;
    c.email = c.username = "ann@example.org";
    c.password = "pw-ann";
    c.provider = "other";
    ASSERT_TRUE((*st)->upsert_account(c));
}

// Starts and stops the back end on the bus; answers its error output.
std::string run_once(const fs::path& dir, const PrivateBus& bus) {
    const int port = sidecar::testing::free_port();
    auto env = sidecar::testing::sidecar_env(dir, port);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address);
    auto child = sidecar::testing::spawn_sidecar(SIDECAR_API_PATH, env);
    const std::string out = sidecar::testing::read_until(child.out, "Application startup complete");
    EXPECT_NE(out.find("Application startup complete"), std::string::npos) << out;
    EXPECT_EQ(::write(child.in, "sidecar shutdown\n", 17), 17);
    EXPECT_EQ(sidecar::testing::wait_exit(child.pid), 0);
    std::string err = sidecar::testing::read_until(child.err, "");
    ::close(child.in), ::close(child.out), ::close(child.err);
    return err;
}

// What a store opened on the bus with the back end's keyring finds.
std::string opened_on(const PrivateBus& bus, const fs::path& dir) {
    return on_bus(bus, [dir] {
        auto st = Store::open(dir, {sidecar::store::keyring_for(dir)});
        if (!st)
            return "error " + st.error();
        std::string out;
        for (const auto& a : (*st)->accounts())
            out += a.config.email + " " + (a.config.password == "pw-ann" ? "opens" : "locked");
        return out + (fs::exists(dir / "secret.key") ? ", key file" : ", no key file");
    });
}

} // namespace

TEST(StoreKeyringProcess, TheKeyMovesIntoARealKeyringAndTheSessionsStillOpen) {
    if (!fs::exists(testsupport::keyring_daemon))
        GTEST_SKIP() << "gnome-keyring is not installed (tools/install_deps.sh installs it)";
    PrivateBus bus;
    TempDir home, data;
    bus.serve_keyring(home);
    seed(data.path);
    ASSERT_TRUE(fs::exists(data / "secret.key"));

    // The first start moves the key; the second finds it in the keyring alone.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const std::string err = run_once(data.path, bus);
        EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(data / "secret.key"));
    }
    EXPECT_EQ(opened_on(bus, data.path), "ann@example.org opens, no key file");
}

TEST(StoreKeyringProcess, WithoutASecretServiceTheKeyFileIsUsedAsBefore) {
    PrivateBus bus; // nothing on it offers the Secret Service
    TempDir data;
    seed(data.path);
    const std::string key = testsupport::read_text(data / "secret.key");
    const std::string err = run_once(data.path, bus);
    EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
    EXPECT_EQ(testsupport::read_text(data / "secret.key"), key);
    EXPECT_EQ(opened_on(bus, data.path), "ann@example.org opens, key file");
}
