/*
 * Decides whether a server's certificate chain is acceptable for a host name, using GnuTLS. The
 * chain is first parsed, then the leaf is matched against the name, then the chain is verified
 * against the system's trust anchors plus those the caller adds. A loopback host the caller has
 * opted in for leaves after parsing.
 */
#include "sidecar/net/tls_verify.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <mutex>

namespace sidecar::net {
namespace {

struct CrtList {
    std::vector<gnutls_x509_crt_t> crts;
    ~CrtList() {
        for (auto c : crts)
            gnutls_x509_crt_deinit(c);
    }
};

void ensure_init() {
    static std::once_flag once;
    std::call_once(once, [] { gnutls_global_init(); });
}

} // namespace

bool is_loopback_host(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost";
}

std::expected<void, std::string> verify_peer_chain(const std::vector<std::string>& chain_der,
                                                   const TlsCheck& check) {
    ensure_init();
    if (chain_der.empty())
        return std::unexpected(std::string("The server sent no certificate."));
    CrtList list;
    for (const auto& der : chain_der) {
        gnutls_x509_crt_t crt;
        if (gnutls_x509_crt_init(&crt) < 0)
            return std::unexpected(std::string("The server certificate could not be checked."));
        // Stored before the import, so that CrtList frees it when the import fails.
        list.crts.push_back(crt);
        gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                         static_cast<unsigned>(der.size())};
        if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) < 0)
            return std::unexpected(std::string("The server certificate could not be read."));
    }
    bool loopback_ok = check.allow_untrusted_loopback && is_loopback_host(check.host);
    if (loopback_ok)
        return {}; // the user accepted this loopback server's own certificate

    // The chain verification below is given no host name, so a valid chain for another server
    // would pass without this test.
    if (!gnutls_x509_crt_check_hostname(list.crts[0], check.host.c_str()))
        return std::unexpected(
            std::string("The server certificate is not valid for this server name."));

    gnutls_x509_trust_list_t trust;
    if (gnutls_x509_trust_list_init(&trust, 0) < 0)
        return std::unexpected(std::string("The server certificate could not be checked."));
    // The 1 also frees the anchors the list holds.
    std::unique_ptr<gnutls_x509_trust_list_st, void (*)(gnutls_x509_trust_list_t)> guard(
        trust, [](gnutls_x509_trust_list_t t) { gnutls_x509_trust_list_deinit(t, 1); });
    gnutls_x509_trust_list_add_system_trust(trust, 0, 0);
    for (const auto& pem : check.extra_ca_pem) {
        gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                         static_cast<unsigned>(pem.size())};
        gnutls_x509_trust_list_add_trust_mem(trust, &d, nullptr, GNUTLS_X509_FMT_PEM, 0, 0);
    }
    unsigned status = 0;
    int rc = gnutls_x509_trust_list_verify_crt(
        trust, list.crts.data(), static_cast<unsigned>(list.crts.size()), 0, &status, nullptr);
    // `rc` says whether the check could run, `status` what it found; a chain that fails
    // verification can still come with rc 0.
    if (rc < 0 || status != 0)
        return std::unexpected(std::string("The server certificate is not trusted."));
    return {};
}

} // namespace sidecar::net
