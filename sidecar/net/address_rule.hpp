#pragma once
// Which addresses the back end may reach for content a message names (a remote picture, and
// later a link's target): public unicast only, so mail can never make it knock on this
// machine, the local network or anything else behind the user's firewall.
#include <sys/socket.h>

#include <expected>
#include <string>
#include <vector>

namespace sidecar::net {

struct AddressRule {
    // Tests only, never from a request: addresses let through although they are not public
    // ("127.0.0.1": the tests' servers live on loopback).
    std::vector<std::string> also_allowed;
};

// False for loopback, private, shared, link-local, multicast, unspecified, documentation and
// other reserved ranges, IPv4 inside IPv6 by the IPv4 address; true for the rest.
bool is_public_address(const sockaddr* address);
bool allowed(const sockaddr* address, const AddressRule& rule);

// One address a name resolved to, as text ("192.0.2.1", "2001:db8::1").
struct Resolved {
    std::string text;
    int family = 0;
};
enum class ResolveError { NotFound, NotAllowed };
// Every address `host` resolves to, when every one of them is allowed.
std::expected<std::vector<Resolved>, ResolveError> resolve_allowed(const std::string& host,
                                                                   const AddressRule& rule);

} // namespace sidecar::net
