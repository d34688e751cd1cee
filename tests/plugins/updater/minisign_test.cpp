/*
 * Checks verify and parse_public_key against minisign documents that KeyPair builds in memory. One
 * test accepts genuine signatures, one runs a table of spoiled signatures and changed files, and
 * one feeds in broken public keys. The tests compare the error text as well as the failure, so a
 * refusal for the wrong reason is caught too. Each test makes fresh random keys, so the documents
 * differ from run to run.
 */
#include "velun/plugins/updater/minisign.hpp"

#include "updater_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace updatertest;
using velun::updater::parse_public_key;
using velun::updater::verify;

const std::string archive = "pretend this is a .tar.gz of the application folder";

TEST(Minisign, AcceptsBothSignatureKindsOfTheTrustedKey) {
    KeyPair key;
    for (bool prehashed : {true, false}) {
        auto sig = key.sign(archive, KeyPair::SignOptions().hashed(prehashed));
        auto r = verify(key.public_document(), sig, archive);
        EXPECT_TRUE(r) << (prehashed ? "ED: " : "Ed: ") << r.error();
    }
}

TEST(Minisign, RefusesEverySignatureThatDoesNotProveTheFile) {
    KeyPair key, other;
    std::string pem = key.public_document();
    // The outer base64 is valid and all four lines are in place, so decoding gets as far as the
    // second line, which is the part that is not base64.
    std::string b64_garbage =
        base64("untrusted comment: x\nnot base64 at all!\ntrusted comment: y\nz\n");
    // In the row without a trusted comment, the 74 bytes are the right length for a signature
    // line: 2 for the algorithm, 8 for the key id and 64 for the signature. What that document
    // lacks is its last two lines.
    struct Case {
        const char* what;
        std::string signature;
        std::string data;
        const char* error;
    } cases[] = {
        {"a changed file", key.sign(archive), archive + " ", "does not match its signature"},
        {"a changed file (unhashed)", key.sign(archive, KeyPair::SignOptions().hashed(false)),
         "x" + archive, "does not match its signature"},
        {"another key", other.sign(archive), archive, "made with the key"},
        {"another key claiming our id", other.sign(archive, KeyPair::SignOptions().claiming(key)),
         archive, "does not match its signature"},
        {"an altered trusted comment",
         key.sign(archive, KeyPair::SignOptions().showing("timestamp:1\tfile:other.tar.gz")),
         archive, "trusted comment does not match"},
        {"an unknown algorithm", key.sign(archive, KeyPair::SignOptions().named("Eq")), archive,
         "unknown algorithm"},
        {"not base64", "%%%", archive, "base64"},
        {"a signature line that is not base64", b64_garbage, archive, "malformed"},
        {"a document without its trusted comment",
         base64("untrusted comment: x\n" + base64(std::string(74, 'E')) + "\n"), archive,
         "not a minisign signature"},
        {"nothing", "", archive, "not a minisign signature"},
    };
    for (const auto& c : cases) {
        auto r = verify(pem, c.signature, c.data);
        ASSERT_FALSE(r) << c.what;
        // The page turns any text with this word into "could not confirm that update".
        EXPECT_TRUE(r.error().starts_with("Signature")) << c.what << ": " << r.error();
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    }
}

TEST(Minisign, ABrokenPublicKeyIsAConfigurationError) {
    KeyPair key;
    // A well-formed key line is 2 + 8 + 32 = 42 bytes. The short row below has 2 + 20 = 22, while
    // the "Xx" row has 2 + 40 = 42, so its length is right and only the algorithm is wrong.
    std::string key_line = base64("Ed" + bytes_of(key.id.data(), 8) + bytes_of(key.pk.data(), 32));
    struct Case {
        const char* what;
        std::string document;
    } cases[] = {
        {"not base64", "@@@"},
        {"no comment line", base64(key_line + "\n")},
        {"a short key",
         base64("untrusted comment: k\n" + base64("Ed" + std::string(20, 'k')) + "\n")},
        {"another algorithm",
         base64("untrusted comment: k\n" + base64("Xx" + std::string(40, 'k')) + "\n")},
    };
    for (const auto& c : cases) {
        auto r = parse_public_key(c.document);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().find("updater is not configured with a valid public key"),
                  std::string::npos)
            << c.what << ": " << r.error();
    }
    // Windows line ends and a missing final line feed are fine.
    auto crlf = parse_public_key(base64("untrusted comment: k\r\n" + key_line));
    ASSERT_TRUE(crlf) << crlf.error();
    EXPECT_EQ(crlf->key, key.pk);
    EXPECT_EQ(crlf->key_id, key.id);
}

} // namespace
