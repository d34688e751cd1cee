/*
 * Runs the peer certificate check on a real self-signed certificate, borrowed from the mail server
 * fixture. The PEM file is read and converted to DER, the form the chain is passed in, while the
 * same PEM text serves as the trust anchor. A table then varies the host, the loopback allowance
 * and the anchors around that one certificate.
 */
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/net/tls_verify.hpp"

#include <gnutls/x509.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using sidecar::net::TlsCheck;
using sidecar::net::verify_peer_chain;
using sidecar::testing::MailServers;

namespace {

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives an empty string when the import fails, which the test checks before it uses the result.
std::string pem_to_der(const std::string& pem) {
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    // The datum borrows pem's buffer without copying, and its pointer type is not const, hence the
    // cast.
    gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                      static_cast<unsigned>(pem.size())};
    std::string der;
    if (gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_PEM) == 0) {
        gnutls_datum_t out{};
        gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out);
        // Copied out first, because the exported buffer belongs to GnuTLS's allocator and is freed
        // on the next line.
        der.assign(reinterpret_cast<char*>(out.data), out.size);
        gnutls_free(out.data);
    }
    gnutls_x509_crt_deinit(crt);
    return der;
}

} // namespace

TEST(TlsVerify, SelfSignedCertificateTable) {
    if (!MailServers::available())
        GTEST_SKIP() << "dovecot is not installed";
    MailServers servers; // only for its certificate
    ASSERT_TRUE(servers.start());
    std::string pem = read(servers.cert_pem());
    std::string der = pem_to_der(pem);
    // An empty certificate would let the rows that expect a refusal pass for the wrong reason.
    ASSERT_FALSE(der.empty());
    struct Case {
        const char* name;
        TlsCheck check;
        bool ok;
    };
    const Case cases[] = {
        {"untrusted", {"127.0.0.1", false, {}}, false},
        {"allowed on loopback ip", {"127.0.0.1", true, {}}, true},
        {"allowed on localhost", {"localhost", true, {}}, true},
        {"allow ignored off loopback", {"mail.example.org", true, {}}, false},
        {"trusted anchor, right ip", {"127.0.0.1", false, {pem}}, true},
        {"trusted anchor, right name", {"localhost", false, {pem}}, true},
        {"trusted anchor, wrong name", {"mail.example.org", false, {pem}}, false},
        {"trusted anchor, wrong ip", {"127.0.0.2", false, {pem}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verify_peer_chain({der}, c.check).has_value(), c.ok) << c.name;
    // The loopback allowance excuses an untrusted certificate, not a missing or unparsable one:
    // the same host and flag pass in the table above.
    EXPECT_FALSE(verify_peer_chain({}, {"127.0.0.1", true, {}}));
    EXPECT_FALSE(verify_peer_chain({"garbage"}, {"127.0.0.1", true, {}}));
}
