// The allowed relay origin: the origin of the paired server, whose web page
// may call the relay endpoints from the owner's browser.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace local {

// The origin of a URL: lower-case scheme, "://", the host as written (with its
// port when one is given; %-escapes of non-ASCII bytes decoded). User information, path, query and fragment are
// dropped. Empty when the text (white space trimmed) does not parse as a URL
// reference or has no scheme or no host, so "host:9000" gives "" (the host is
// read as a scheme). Parsing follows the server's URL rules: control
// characters, malformed %-escapes, characters a host may not hold and
// non-numeric ports make the text unparsable.
std::string originOf(std::string_view address);

// One instance, created at start-up and shared by the supervisor (which
// stores it) and the local HTTP guards (which read it). Each store replaces
// the whole value at once; a reader sees either the old or the new origin.
class relayOrigin {
 public:
  // Stores originOf(serverURL); an empty or unparsable address allows none.
  void setRelayOrigin(std::string_view serverURL);
  // The stored origin; empty until the first store and while unpaired.
  std::string allowedRelayOrigin() const;

 private:
  mutable std::mutex mu_;
  std::string origin_;
};

}  // namespace local
