// A URL, parsed once by the rules of the server's URL parser, for every
// check of an address: is it https, is its host a loopback literal, does it
// carry a user name, which origin does it name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel::http {

// An absolute URL with an authority ("scheme://authority/path?query#frag").
struct Url {
  std::string scheme;     // lower case
  std::string authority;  // as written: between "//" and the path
  bool hasUserInfo = false;
  std::string host;      // %-escapes decoded, brackets of an IPv6 literal removed, no port
  std::string hostPort;  // the host as written (escapes decoded, brackets kept) with ":port" when given
  bool hasPort = false;  // a ":" follows the host, even with no digits after it
  std::string port;      // the digits after ":", "" when none
  std::string path;      // as written
  bool hasQuery = false;
  std::string query;  // as written, without "?"
  std::string fragment;  // as written, without "#"

  // Lower-case scheme, "://" and hostPort: "https://example.com:8443".
  std::string origin() const { return scheme + "://" + hostPort; }
  // The host is an IP literal of this computer (127.0.0.0/8, ::1); host
  // names never count.
  bool hostIsLoopbackIP() const;
};

// The scheme a URL reference starts with, lower-cased: letters first, then
// letters, digits, "+", "-" or ".", up to a ":". Empty when there is none.
std::string schemeOf(std::string_view text);

// Parses `text` (no white space trimmed). Nothing when it has no scheme, no
// "//" authority or no host, or when the parser refuses it: control
// characters before the fragment, malformed %-escapes in the user name,
// host, path or fragment, characters a host may not hold, a non-numeric
// port. The query is taken as written.
std::optional<Url> parseUrl(std::string_view text);

// The absolute address that `ref` (a Location header, a link) names when read
// against the absolute address `base`: "../b?x" against "http://h/a/c/d" is
// "http://h/a/b?x". Dot segments of the path are removed; fragments are left
// out (they never go on the wire). Nothing when `base` does not parse.
std::optional<std::string> resolveReference(std::string_view base, std::string_view ref);

}  // namespace corvel::http
