// The guards of the local HTTP server: who may use which route.
//
// The route table (routes.h) applies them from each route's line: the origin
// guard, the relay cross-origin answer and the caller checks. Handlers that
// need a check of their own call requireLoopback or fromThisComputer.
#pragma once

#include "http/message.h"

#include <memory>
#include <string_view>

#include "http/http_server.h"
#include "local/loopback.h"
#include "local/relay_origin.h"

namespace local {

// The answer to a POST that a page of another site sent from the owner's
// browser.
inline constexpr std::string_view kForeignOriginText = "this can only be changed from Corvel's own page";
// The answer of requireLoopback to a caller elsewhere.
inline constexpr std::string_view kLocalOnlyText = "local only";

// Whether a request's Origin header names the paired server (equal byte for
// byte to relay.allowedRelayOrigin(), when that is not empty) or this very
// server: the origin's host with its port, as a URL parser reads it, equals
// the request's Host header byte for byte (no case folding, no default ports,
// the scheme not compared). An Origin that does not parse, or has no host
// ("null"), is foreign.
bool originIsOurs(std::string_view origin, std::string_view host, const relayOrigin& relay);
// The same with the relay origin as read once by the caller.
bool originIsOurs(std::string_view origin, std::string_view host, const std::string& allowedRelayOrigin);

// The relay cross-origin answer of one route: lets the paired server's page
// call it from the browser. When the Origin equals the relay origin the
// answer carries Access-Control-Allow-Origin (that origin), -Allow-Methods
// "POST, OPTIONS", -Allow-Headers "Content-Type" and -Max-Age "600"; every
// answer carries "Vary: Origin". OPTIONS is answered 204 without a body
// whatever the origin, and true is returned: the route's handler does not run.
bool answerRelayCORS(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res, const std::string& allowedRelayOrigin);

// Whether the request comes from a program on this computer and addresses it
// by a name of this computer: the peer address is a loopback address
// (isLoopbackAddr) or one of this machine's own addresses (peerIsOwnAddress,
// over `names`), and the one Host header names this computer
// (hostIsThisComputer: a loopback name, or one of `names` with the port the
// request came in on). A page whose own name has been rebound to 127.0.0.1
// reaches us from a loopback address but sends its own name as Host, so it
// fails here. For handlers that answer strangers with a text of their own.
bool fromThisComputer(const corvel::http::ServerRequest& req, const hostNames& names);
// The same with this machine's names (machineNames).
bool fromThisComputer(const corvel::http::ServerRequest& req);

// True when fromThisComputer(req); otherwise answers 403 kLocalOnlyText in
// the plain-text error form and returns false, and the handler returns at once.
bool requireLoopback(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res);

}  // namespace local
