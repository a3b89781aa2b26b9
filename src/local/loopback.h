// Telling callers on this computer from everyone else.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// This computer's own names and addresses, asked for when a Host header is
// not one of the loopback names.
using hostNames = std::function<std::vector<std::string>()>;

// Whether a Host header names this computer: hostNamesThisComputer, or its
// name (letter case ignored, brackets removed) is one of `names` (this
// machine's own host names and addresses) and its port is the one the
// request came in on, `localPort` (no port stands for 80). A `localPort` not
// above 0 (a request made up without a connection) leaves the port
// unchecked, but a port given must still be a number.
bool hostIsThisComputer(std::string_view host, const std::vector<std::string>& names, int localPort = 0);

// Whether a peer address is one of this machine's own addresses (among
// `names`; the IPv4-mapped form counts as its IPv4 address). A connection
// that this computer makes to its own network address comes from that
// address, and no other machine can hold a connection from it.
bool peerIsOwnAddress(std::string_view address, const std::vector<std::string>& names);

// This machine's own names and addresses, as a request reads them: `quick`
// once at construction, then `full` on a thread of the object's own at once
// and every `refresh` (names and addresses change with the network; `full`
// may wait on a name server, which no request should). A request only copies
// a pointer.
class ownNames {
 public:
  using reader = std::function<std::vector<std::string>()>;
  ownNames(reader quick, reader full, std::chrono::milliseconds refresh = std::chrono::minutes(1));
  ~ownNames();
  ownNames(const ownNames&) = delete;
  ownNames& operator=(const ownNames&) = delete;

  std::shared_ptr<const std::vector<std::string>> current() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::condition_variable_any wake_;
  std::jthread refresher_;  // last: it ends before the fields it uses
};

// The process's one ownNames over the platform (the host name and its
// multicast DNS name, the canonical name, the interface addresses), started
// on first use.
const ownNames& machineOwnNames();
// Its current list, as hostNames.
hostNames machineNames();

// The peer a remote address stands for when counting what it does: an IPv6
// address by its /64 network ("2001:db8:1:2::/64"), since one machine usually
// holds a whole /64; an IPv4 address (also in its IPv4-mapped form) or any
// other text as it is.
std::string peerNetwork(std::string_view address);

}  // namespace local
