// The running back end answers a challenge with the proof of the secret in its data folder, and
// nothing else of its identity reply changes.
#include "sidecar/auth/identity_key.hpp"
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/sidecar_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// sidecar_api on its own port and data folder; stopped through its standard input.
struct BackEnd {
    // Must stay declared before child: members are initialised in this order, and the child's
    // environment needs the port.
    int port = sidecar::testing::free_port();
    sidecar::testing::SidecarChild child;
    std::string output;

    // Returns after waiting for the startup line, but does not check that it came. A constructor
    // cannot use ASSERT_, so a test has to look at output itself.
    explicit BackEnd(const fs::path& data)
        : child(sidecar::testing::spawn_sidecar(SIDECAR_API_PATH, sidecar::testing::sidecar_env(data, port),
                                                /*pipe_err=*/false)) {
        read_until("Application startup complete");
    }
    // Asks for the stop, then reads up to the closing line before it shuts the output pipe, since
    // a child still logging into a closed pipe could be killed by the write. Waiting for the exit
    // last leaves no zombie process.
    ~BackEnd() {
        (void)!::write(child.in, "sidecar shutdown\n", 17);
        ::close(child.in);
        read_until("Application shutdown complete");
        ::close(child.out);
        sidecar::testing::wait_exit(child.pid);
    }
    // Adds to output, so text from earlier reads stays there for later searches.
    void read_until(const std::string& needle) { sidecar::testing::read_into(child.out, output, needle); }
};

// The JSON library keeps object keys sorted, so the result can be compared with an alphabetical
// list.
std::vector<std::string> keys_of(const json& j) {
    std::vector<std::string> out;
    for (const auto& [k, _] : j.items()) out.push_back(k);
    return out;
}

// Makes a key when the folder has none, which lets a test play the shell. EXPECT_ is used because
// ASSERT_ does not compile in a function that returns a value.
sidecar::auth::IdentityKey key_in(const fs::path& data) {
    auto key = sidecar::auth::load_or_create_identity_key(data);
    EXPECT_TRUE(key) << key.error();
    return key ? *key : sidecar::auth::IdentityKey{};
}

} // namespace

TEST(IdentityRoute, AChallengeIsAnsweredWithTheProofOfTheSecretInTheDataFolder) {
    testsupport::TempDir tmp;
    const fs::path data = tmp / "sidecar-runtime";
    BackEnd backend(data);
    ASSERT_NE(backend.output.find("Application startup complete"), std::string::npos) << backend.output;

    // Made at start, private to the user.
    struct stat st{};
    // Looks with stat and not through key_in, which would make a missing key itself and hide that
    // the back end had not.
    ASSERT_EQ(::stat((data / sidecar::auth::identity_key_file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    httplib::Client cli("127.0.0.1", backend.port);

    cli.set_default_headers({sidecar::testing::app_key_header()});
    auto plain = cli.Get("/api/sidecar-id");
    ASSERT_TRUE(plain);
    const auto id = json::parse(plain->body);
    const std::vector<std::string> public_fields = {"admin_backend_url", "env_sources", "marker", "packaged",
                                                    "pid",               "port",        "runtime_env", "service"};
    // The exact list also shows that no proof is sent when no challenge was given.
    EXPECT_EQ(keys_of(id), public_fields) << plain->body;

    // 43 characters with both "-" and "_" in them, within the allowed alphabet and length, so it
    // needs no escaping in the URL.
    const std::string challenge = "q3Jx9_bR-2mZkW7vT0aLcE5hYfN8sUpD1gHiOjK4lMn";
    auto asked = cli.Get("/api/sidecar-id?challenge=" + challenge);
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->status, 200) << asked->body;
    auto answered = json::parse(asked->body);
    ASSERT_TRUE(answered.contains("proof")) << asked->body;
    EXPECT_EQ(answered["proof"], sidecar::auth::identity_proof(key_in(data), challenge));
    // With the proof and pid taken out, what is left must equal the plain reply field by field.
    answered.erase("proof");
    answered.erase("pid");
    auto without_pid = id;
    without_pid.erase("pid");
    EXPECT_EQ(answered, without_pid);

    // A key the shell made after ours vanished is the one the next answer proves.
    fs::remove(data / sidecar::auth::identity_key_file);
    // The file has just been removed, so this call makes a new key while the back end runs. The
    // next proof matches only if the back end reads the file again and does not answer from a key
    // held since its start.
    const auto remade = key_in(data);
    auto again = cli.Get("/api/sidecar-id?challenge=" + challenge);
    ASSERT_TRUE(again);
    // value() gives empty text when there is no proof, so the check fails with a message and does
    // not throw.
    EXPECT_EQ(json::parse(again->body).value("proof", ""), sidecar::auth::identity_proof(remade, challenge));

    // The log line of the request holds no query, so neither challenge nor proof reaches it.
    const std::string proof = sidecar::auth::identity_proof(remade, challenge);
    // One line for each of the three requests above. They must be read before the searches below,
    // or the challenge could seem absent only because the log had not arrived yet.
    backend.read_until("GET /api/sidecar-id 200\nGET /api/sidecar-id 200\nGET /api/sidecar-id 200\n");
    EXPECT_EQ(backend.output.find(challenge), std::string::npos) << backend.output;
    EXPECT_EQ(backend.output.find(proof), std::string::npos) << backend.output;
}

TEST(IdentityRoute, ABadChallengeIsRefusedWithoutAProof) {
    testsupport::TempDir tmp;
    BackEnd backend(tmp / "sidecar-runtime");
    httplib::Client cli("127.0.0.1", backend.port);
    cli.set_default_headers({sidecar::testing::app_key_header()});
    // An empty challenge counts as a bad one, not as a plain request. The escapes decode to "+/",
    // "=" and a zero byte after 30 good letters, so the length is fine and only the character can
    // be refused.
    for (const std::string& query : std::vector<std::string>{"challenge=", "challenge=short", "challenge=" + std::string(129, 'a'),
                                    "challenge=" + std::string(30, 'a') + "%2B%2F", "challenge=" + std::string(30, 'a') + "%3D",
                                    "challenge=" + std::string(30, 'a') + "%00"}) {
        auto r = cli.Get("/api/sidecar-id?" + query);
        ASSERT_TRUE(r) << query;
        EXPECT_EQ(r->status, 422) << query;
        // With exceptions off, a body that is not JSON becomes a discarded value, which fails the
        // comparison and gets the raw body printed.
        const auto body = json::parse(r->body, nullptr, false);
        EXPECT_EQ(body, json({{"detail", "The identity challenge must be 22 to 128 letters, digits, '-' or '_'."}}))
            << query << ": " << r->body;
    }
}
