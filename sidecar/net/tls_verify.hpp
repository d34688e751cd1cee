#pragma once
// Checking a server's certificate chain and host name ourselves (libetpan does not).
#include <expected>
#include <string>
#include <vector>

namespace sidecar::net {

struct TlsCheck {
    std::string host;
    bool allow_untrusted_loopback = false; // honoured only for 127.0.0.1, ::1, localhost
    std::vector<std::string> extra_ca_pem; // extra trust anchors (tests, pinned servers)
};

bool is_loopback_host(const std::string& host);

// `chain_der`: the peer's chain, leaf first, each certificate DER-encoded.
// The error is a plain sentence without server-sent text.
std::expected<void, std::string> verify_peer_chain(const std::vector<std::string>& chain_der,
                                                   const TlsCheck& check);

} // namespace sidecar::net
