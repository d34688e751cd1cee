/*
 * Sorts socket addresses into public and not public, and turns a host name into a list of
 * addresses that pass that test. An IPv4 address is looked up in a table of excluded ranges. An
 * IPv6 address goes through a chain of prefix tests, and where it carries an IPv4 address that is
 * judged, the same table decides. An exception list, compared as text, can let a non-public
 * address through. Nothing here keeps state between calls.
 */
#include "sidecar/net/address_rule.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace sidecar::net {
namespace {

struct Range4 {
    std::uint32_t base;
    int bits;
};

// Packs four octets in host byte order: ip4(10, 0, 0, 0) is 0x0A000000. The casts come before the
// shifts because 224 << 24 does not fit a signed int.
constexpr std::uint32_t ip4(int a, int b, int c, int d) {
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
           (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

// Everything that is not the public internet.
constexpr std::array<Range4, 16> kNotPublic4 = {{
    {ip4(0, 0, 0, 0), 8},       // "this network", the unspecified address
    {ip4(10, 0, 0, 0), 8},      // private
    {ip4(100, 64, 0, 0), 10},   // shared address space (carrier NAT)
    {ip4(127, 0, 0, 0), 8},     // loopback
    {ip4(169, 254, 0, 0), 16},  // link-local
    {ip4(172, 16, 0, 0), 12},   // private
    {ip4(192, 0, 0, 0), 24},    // protocol assignments
    {ip4(192, 0, 2, 0), 24},    // documentation
    {ip4(192, 88, 99, 0), 24},  // 6to4 relay anycast
    {ip4(192, 168, 0, 0), 16},  // private
    {ip4(198, 18, 0, 0), 15},   // benchmarking
    {ip4(198, 51, 100, 0), 24}, // documentation
    {ip4(203, 0, 113, 0), 24},  // documentation
    {ip4(224, 0, 0, 0), 4},     // multicast
    {ip4(240, 0, 0, 0), 4},     // reserved, broadcast
    {ip4(255, 255, 255, 255), 32},
}};

bool in_range(std::uint32_t a, const Range4& r) {
    const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    return (a & mask) == (r.base & mask);
}

bool public4(std::uint32_t a) {
    for (const auto& r : kNotPublic4)
        if (in_range(a, r))
            return false;
    return true;
}

std::uint32_t v4_at(const std::uint8_t* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

// Expects 16 bytes in network order. An address that matches none of the prefixes counts as
// public, so a newly reserved range needs its own test here.
bool public6(const std::uint8_t* b) {
    static constexpr std::uint8_t kZero[16] = {};
    if (std::memcmp(b, kZero, 10) == 0) {
        // ::, ::1, IPv4-compatible (deprecated) and IPv4-mapped (::ffff:a.b.c.d)
        if (b[10] == 0xff && b[11] == 0xff)
            return public4(v4_at(b + 12));
        return false;
    }
    // Bytes 4 to 11 must be zero for the last four to be judged as IPv4; other addresses that
    // start with 64:ff9b are refused outright.
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) // NAT64 64:ff9b::/96
        return std::memcmp(b + 4, kZero, 8) == 0 ? public4(v4_at(b + 12)) : false;
    if (b[0] == 0x20 && b[1] == 0x02) // 6to4: the IPv4 address it carries
        return public4(v4_at(b + 2));
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) // Teredo
        return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) // documentation
        return false;
    if (b[0] == 0x01 && b[1] == 0x00 && std::memcmp(b + 2, kZero, 6) == 0) // discard 100::/64
        return false;
    if ((b[0] & 0xfe) == 0xfc) // unique local fc00::/7
        return false;
    // The mask keeps the top two bits of the second byte, so this matches fe80 to febf and the
    // next test fec0 to feff.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) // link-local fe80::/10
        return false;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) // site-local fec0::/10 (deprecated)
        return false;
    if (b[0] == 0xff) // multicast
        return false;
    return true;
}

// The address as text ("127.0.0.1", "::1"); empty for other families.
std::string text_of(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (address->sa_family == AF_INET)
        raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    else if (address->sa_family == AF_INET6)
        raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return raw && inet_ntop(address->sa_family, raw, text, sizeof text) ? text : "";
}

} // namespace

bool is_public_address(const sockaddr* address) {
    if (!address)
        return false;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return public4(ntohl(in->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        return public6(in6->sin6_addr.s6_addr);
    }
    return false;
}

bool allowed(const sockaddr* address, const AddressRule& rule) {
    if (is_public_address(address))
        return true;
    if (!address || rule.also_allowed.empty())
        return false;
    const std::string text = text_of(address);
    // Entries must be spelled as inet_ntop writes them: "::1" matches, "0:0:0:0:0:0:0:1" does not.
    return !text.empty() && std::ranges::find(rule.also_allowed, text) != rule.also_allowed.end();
}

std::expected<std::vector<Resolved>, ResolveError> resolve_allowed(const std::string& host,
                                                                   const AddressRule& rule) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return std::unexpected(ResolveError::NotFound);
    std::vector<Resolved> out;
    bool refused = false;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        // One refused address rejects the whole name, even beside public ones. The loop breaks
        // instead of returning so that the list is still freed below.
        if (!allowed(a->ai_addr, rule)) {
            refused = true;
            break;
        }
        if (std::string text = text_of(a->ai_addr); !text.empty())
            out.push_back({std::move(text), a->ai_family});
    }
    freeaddrinfo(found);
    if (refused)
        return std::unexpected(ResolveError::NotAllowed);
    if (out.empty())
        return std::unexpected(ResolveError::NotFound);
    return out;
}

} // namespace sidecar::net
