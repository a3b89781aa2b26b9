// The local server's route table: every route on one line, saying who may
// call it, which methods it takes, whether the origin guard and the relay
// cross-origin wrapper apply, and how large a body it reads. The table answers
// what the line forbids (405 with the route's own text, 403, 413 through the
// server's body cap); handlers only do their work.
//
// A request is taken through these steps, in order; on a server with the
// table's settings (serverSettings) steps 1 to 5 run once the headers are in,
// before the body cap and before any body byte is read, and again with the
// body:
//   1. the route: the exact path, else "/", else 404 "404 page not found";
//   2. the origin guard (originGuard): a POST whose Origin is set and is
//      neither the paired server's nor this server's own (originIsOurs) gets
//      403 kForeignOriginText;
//   3. the relay wrapper (relayCORS): withRelayCORS' headers; OPTIONS is
//      answered 204 here;
//   4. the method: outside `methods` gets 405 `wrongMethod`;
//   5. the caller: refused callers get 403 `refused`;
//   6. the body cap (413), on the server;
//   7. the handler.
#pragma once

#include "http/message.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.h"
#include "local/loopback.h"
#include "local/relay_origin.h"

namespace local {

// Who may call a route.
enum class Caller {
  any,
  // The Host header names this computer (hostIsThisComputer: loopback
  // literals and "localhost" with any port, this machine's names and
  // addresses with the port the request came in on), or the Origin is the
  // paired server's: a page whose own name was rebound to one of our
  // addresses (DNS rebinding) sends neither.
  namesThisComputer,
  // A program on this computer that addresses it by a name of this computer
  // (fromThisComputer with the table's names).
  thisComputer,
};

// Methods as a bit set; kAnyMethod lets every method through.
enum Method : unsigned {
  kGet = 1u << 0,
  kHead = 1u << 1,
  kPost = 1u << 2,
  kPut = 1u << 3,
  kPatch = 1u << 4,
  kDelete = 1u << 5,
  kOptions = 1u << 6,
};
inline constexpr unsigned kAnyMethod = 0;

// Body caps.
inline constexpr std::size_t kNoBody = 0;                        // the route reads no body
inline constexpr std::size_t kIgnoredBody = 1024;                // a body taken and not read ("{}")
inline constexpr std::size_t kControlCap = 64 * 1024;            // JSON settings and pairing
inline constexpr std::size_t kRelayCap = std::size_t{64} << 20;  // a page image in base64

// The answer to a caller that does not name this computer on a relay route.
inline constexpr std::string_view kNotThisComputerText =
    "requests to this node must address this computer by its own name";

struct Route {
  std::string_view path;
  unsigned methods = kAnyMethod;
  std::string_view wrongMethod;  // the 405 text
  Caller caller = Caller::any;
  std::string_view refused;  // the 403 text
  // Whether a caller elsewhere is refused before the method is looked at
  // (a route wrapped whole in the this-computer check) or after it.
  bool callerFirst = false;
  bool originGuard = true;
  bool relayCORS = false;
  std::size_t bodyCap = kControlCap;
  corvel::http::Handler handler;  // routes without one are left out
  // When set: a place to take for the request before its body is read,
  // held until the answer is written; none (null) answers 200 with
  // `busyAnswer` (JSON) and the body is never read.
  std::function<std::shared_ptr<void>(const corvel::http::ServerRequest&)> place;
  std::string busyAnswer;
};

class routeTable {
 public:
  routeTable(std::vector<Route> routes, std::shared_ptr<const relayOrigin> relay, hostNames names = machineNames());

  // Answers one request through the steps above.
  void serve(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) const;
  // The table as the server's handler and body cap; both share the table.
  corvel::http::Handler handler() const;
  std::function<std::size_t(const corvel::http::ServerRequest&)> bodyCap() const;
  // ServerSettings::beforeBody: steps 1 to 5 (a refusal is answered there),
  // then the route's place, if it has one.
  std::function<bool(const corvel::http::ServerRequest&, corvel::http::ServerResponse&, std::shared_ptr<void>&)>
  beforeBody() const;
  // The server settings with the table's body caps and places.
  corvel::http::ServerSettings serverSettings(corvel::http::ServerSettings base = {}) const;

  // The route that a path reaches, or null.
  const Route* find(std::string_view path) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace local
