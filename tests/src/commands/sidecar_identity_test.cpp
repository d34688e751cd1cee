// The shell's half of the back end's identity check: the same secret, whichever side makes it.
#include "commands_app.hpp"
#include "sidecar/auth/identity_key.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using commands_test::CommandsApp;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// 43 characters, all of them letters, digits, '-' or '_', so it lies well inside the allowed 22 to
// 128. The refusal cases below build on it, and each then breaks just one rule.
const std::string nonce = "Zk3q_8Yv-1pLr0aT5mWcXe2uBnHsJgDoVf9iKtQy4R6";

// Must be the folder the command itself uses: otherwise each side would make its own key and the
// proofs would differ.
fs::path runtime_dir(const CommandsApp& t) { return t.tmp / "data/com.corvella.desktop/sidecar-runtime"; }

} // namespace

TEST(SidecarIdentityProof, TheShellMakesTheSecretWhenItComesFirstAndTheBackEndReadsTheSame) {
    CommandsApp t;
    auto answer = t.call("sidecar_identity_proof", {{"nonce", nonce}});
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->is_string()) << answer->dump();

    // These checks have to come before load_or_create_identity_key below, which would make a
    // missing key itself and so hide that the command had not. The 0777 mask drops the file type
    // bits and leaves only the permissions: the owner alone may enter the folder or read and write
    // the key.
    struct stat st{};
    ASSERT_EQ(::stat(runtime_dir(t).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((runtime_dir(t) / sidecar::auth::identity_key_file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The back end, started later, finds that key and proves the same.
    auto key = sidecar::auth::load_or_create_identity_key(runtime_dir(t));
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(answer->get<std::string>(), sidecar::auth::identity_proof(*key, nonce));
    // Asking again gives the same proof, so the command reuses the stored key and the result
    // depends on nothing but key and nonce.
    EXPECT_EQ(t.call("sidecar_identity_proof", {{"nonce", nonce}}), answer);
}

TEST(SidecarIdentityProof, TheShellReadsTheSecretTheBackEndMadeFirst) {
    CommandsApp t;
    auto key = sidecar::auth::load_or_create_identity_key(runtime_dir(t));
    ASSERT_TRUE(key) << key.error();
    auto answer = t.call("sidecar_identity_proof", {{"nonce", nonce}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json(sidecar::auth::identity_proof(*key, nonce)));
}

TEST(SidecarIdentityProof, ArgumentsAreCheckedBeforeAnythingIsRead) {
    const std::string bad = "The identity challenge must be 22 to 128 letters, digits, '-' or '_'.";
    // With "=" added the nonce has 44 characters and with "../../" in front 49, both allowed
    // lengths, so only the character check can refuse them. The 129 letters are the reverse: good
    // characters, one too many.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "invalid args `nonce` for command `sidecar_identity_proof`: command "
                         "sidecar_identity_proof missing required key nonce"},
        {{{"nonce", 7}}, "invalid args `nonce` for command `sidecar_identity_proof`: invalid type: "
                         "integer `7`, expected a string"},
        {{{"nonce", "short"}}, bad},
        {{{"nonce", nonce + "="}}, bad},
        {{{"nonce", "../../" + nonce}}, bad},
        {{{"nonce", std::string(129, 'a')}}, bad},
    };
    CommandsApp t;
    for (const auto& [args, error] : cases) {
        auto answer = t.call("sidecar_identity_proof", args);
        ASSERT_FALSE(answer) << args.dump();
        EXPECT_EQ(answer.error(), error) << args.dump();
    }
    // A valid call creates this folder, so its absence after every refusal shows that no key was
    // looked for or made.
    EXPECT_FALSE(fs::exists(runtime_dir(t)));
}

TEST(SidecarIdentityProof, WithoutADataFolderItFailsWithTheReason) {
    CommandsApp t({}, false);
    auto answer = t.call("sidecar_identity_proof", {{"nonce", nonce}});
    ASSERT_FALSE(answer);
    // rfind with position 0 can match only at the very start, so this tests a prefix and leaves
    // the rest of the message free.
    EXPECT_EQ(answer.error().rfind("Could not resolve app data directory", 0), 0u) << answer.error();
}
