// Telling callers on this computer from everyone else.
#pragma once

#include <string>
#include <string_view>

namespace local {

// True when a request's remote address is on this computer: its host part
// (the whole text when it has no port; brackets around an IPv6 host are
// removed with the port) is an IP literal in 127.0.0.0/8, also in the
// IPv4-mapped IPv6 form, or ::1. Host names, "localhost" included, and
// addresses with a zone suffix never count.
bool isLoopbackAddr(std::string_view address);

// True when a request's Host header names this computer: "localhost" (any
// letter case), an IPv4 loopback literal, or a bracketed IPv6 loopback literal,
// each with or without a ":port". A page whose own name was rebound to
// 127.0.0.1 sends its own name here, which does not pass.
bool hostNamesThisComputer(std::string_view host);

// The peer a remote address stands for when counting what it does: an IPv6
// address by its /64 network ("2001:db8:1:2::/64"), since one machine usually
// holds a whole /64; an IPv4 address (also in its IPv4-mapped form) or any
// other text as it is.
std::string peerNetwork(std::string_view address);

}  // namespace local
