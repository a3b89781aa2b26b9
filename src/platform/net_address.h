// IP addresses as text, and the addresses of this machine's network
// interfaces.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using ipv4Bytes = std::array<std::uint8_t, 4>;
using ipv6Bytes = std::array<std::uint8_t, 16>;

// Strict IP literals: dotted IPv4 with four decimal parts and no short
// forms ("127.1" is refused), IPv6 without a zone ("fe80::1%eth0" is
// refused). Nothing else is accepted, no surrounding blanks either.
std::optional<ipv4Bytes> parseIPv4(const std::string& text);
std::optional<ipv6Bytes> parseIPv6(const std::string& text);

// The usual text forms: "10.0.0.1", "fe80::1" (shortest form, lower case).
std::string formatIPv4(const ipv4Bytes& a);
std::string formatIPv6(const ipv6Bytes& a);

// The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::optional<ipv4Bytes> mappedIPv4(const ipv6Bytes& a);

// Loopback addresses: 127.0.0.0/8, ::1, and 127.0.0.0/8 in its IPv4-mapped
// form.
bool isLoopback(const ipv4Bytes& a);
bool isLoopback(const ipv6Bytes& a);

// A strict IP literal (as parseIPv4/parseIPv6 read it) that is a loopback
// address.
bool isLoopbackLiteral(const std::string& text);

// The address of every network interface, as text ("192.168.1.5",
// "fe80::1"; no zone), in the order the system lists them.
std::vector<std::string> interfaceAddresses();

// This machine's host name as the system reports it (gethostname), that
// name with ".local" (its multicast DNS name) and the address of every
// network interface. Empty entries are left out. Quick: no name lookup.
std::vector<std::string> machineNamesAndAddresses();

// The host name's canonical name as the system's resolver gives it (its
// fully qualified name, "nodebox.home.example"), when it differs from the
// host name; none when it does not or the lookup fails. The lookup may wait
// on a name server: call it where a wait does no harm.
std::optional<std::string> canonicalHostName();

}  // namespace platform
