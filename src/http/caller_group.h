// Which callers count as one when the server and the relay bound what a
// single caller may hold.
#pragma once

#include <string>
#include <string_view>

namespace corvel::http {

// The group a peer address belongs to: an IPv4 address stands for itself
// ("192.168.1.20", also in its IPv4-mapped IPv6 form); an IPv6 address
// stands for its /64 network ("2001:db8:1:2::/64"), since one host
// commonly holds many addresses there (privacy addresses) and hands them
// out freely. Any other text (a host name, an empty peer) is its own group.
std::string callerGroup(std::string_view address);

}  // namespace corvel::http
