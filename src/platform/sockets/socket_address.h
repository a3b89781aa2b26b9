// Socket addresses as both systems' socket interfaces (BSD sockets and
// Winsock 2) spell them: the listen addresses of a host and port, and an
// address as text. Shared by linux/socket_linux.cpp and
// windows/socket_windows.cpp; not for other callers.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace platform::sockets {

// One address a listener may bind, in the order to try.
struct Candidate {
  sockaddr_storage sa{};
  socklen_t len = 0;
  bool wildcardV6 = false;  // "::" taking IPv4 too (dual-stack)
};

// The addresses to bind for `host` and `port` of the listen address `addr`
// (its text only names it in errors): an empty host is every interface,
// dual-stack first; an IP literal is itself; "localhost" is 127.0.0.1; any
// other name is looked up, its first IPv4 address preferred (as Go does).
// On Windows, Winsock must have been started.
corvel::Result<std::vector<Candidate>> resolveListen(std::string_view addr, const std::string& host, int port);

// An IPv4 or IPv6 address as text and its port; false for other families.
bool addressOf(const sockaddr_storage& sa, std::string& ip, int& port);

}  // namespace platform::sockets
