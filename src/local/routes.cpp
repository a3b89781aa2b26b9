#include "local/routes.h"

#include <map>
#include <utility>

#include "local/guards.h"
#include "local/loopback.h"

namespace local {
namespace {

unsigned methodBit(std::string_view m) {
  static const std::pair<std::string_view, unsigned> kBits[] = {
      {"GET", kGet},     {"HEAD", kHead},     {"POST", kPost},       {"PUT", kPut},
      {"PATCH", kPatch}, {"DELETE", kDelete}, {"OPTIONS", kOptions},
  };
  for (const auto& [name, bit] : kBits) {
    if (name == m) return bit;
  }
  return 0;
}

}  // namespace

struct routeTable::State {
  std::map<std::string, Route, std::less<>> routes;
  std::shared_ptr<const relayOrigin> relay;
  hostNames names;

  const Route* find(std::string_view path) const {
    auto it = routes.find(path);
    if (it == routes.end()) it = routes.find(std::string_view("/"));
    return it == routes.end() ? nullptr : &it->second;
  }

  std::string allowed() const { return relay ? relay->allowedRelayOrigin() : std::string(); }

  bool callerPasses(const Route& r, const corvel::http::ServerRequest& req) const {
    switch (r.caller) {
      case Caller::any: return true;
      case Caller::thisComputer: return fromThisComputer(req, names);
      case Caller::namesThisComputer: {
        const std::string origin = req.get_header_value("Origin");
        const std::string paired = allowed();
        if (!origin.empty() && origin == paired) return true;
        if (req.get_header_value_count("Host") != 1) return false;
        const std::string host = req.get_header_value("Host");
        // Loopback names first, so the machine's names and addresses are
        // looked up only for a Host that is not one of them.
        if (hostNamesThisComputer(host)) return true;
        return names && hostIsThisComputer(host, names(), req.local_port);
      }
    }
    return false;
  }

  // Steps 1 to 5 for the route `r` that the path reaches (null: none):
  // true when the request may go on to the handler, else `res` holds the
  // answer. Looks at the request line and headers only, never the body.
  bool admit(const Route* r, const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) const {
    if (r == nullptr) {
      corvel::http::plainError(res, 404, "404 page not found");
      return false;
    }
    if (r->originGuard && req.method == "POST") {
      const std::string origin = req.get_header_value("Origin");
      if (!origin.empty() && !originIsOurs(origin, req.get_header_value("Host"), allowed())) {
        corvel::http::plainError(res, 403, kForeignOriginText);
        return false;
      }
    }
    if (r->relayCORS && answerRelayCORS(req, res, allowed())) return false;
    const bool methodPasses = r->methods == kAnyMethod || (methodBit(req.method) & r->methods) != 0;
    if (!methodPasses && !r->callerFirst) {
      corvel::http::plainError(res, 405, r->wrongMethod);
      return false;
    }
    if (!callerPasses(*r, req)) {
      corvel::http::plainError(res, 403, r->refused.empty() ? kLocalOnlyText : r->refused);
      return false;
    }
    if (!methodPasses) {
      corvel::http::plainError(res, 405, r->wrongMethod);
      return false;
    }
    return true;
  }

  void serve(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) const {
    const Route* r = find(req.path);
    if (admit(r, req, res)) r->handler(req, res);
  }

  // The same steps once the headers are in, before the body cap and before
  // any body byte is read: a refused caller hears why, not that its body is
  // too large. A preflight of a relay route is left to serve(), which
  // answers it with its headers.
  bool admitBeforeBody(const Route* r, const corvel::http::ServerRequest& req,
                       corvel::http::ServerResponse& res) const {
    if (r != nullptr && r->relayCORS && req.method == "OPTIONS") return true;
    return admit(r, req, res);
  }
};

routeTable::routeTable(std::vector<Route> routes, std::shared_ptr<const relayOrigin> relay, hostNames names) {
  auto s = std::make_shared<State>();
  for (auto& r : routes) {
    if (!r.handler) continue;
    std::string path(r.path);
    s->routes.insert_or_assign(std::move(path), std::move(r));
  }
  s->relay = std::move(relay);
  s->names = std::move(names);
  state_ = std::move(s);
}

void routeTable::serve(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) const {
  state_->serve(req, res);
}

corvel::http::Handler routeTable::handler() const {
  return
      [s = state_](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) { s->serve(req, res); };
}

std::function<std::size_t(const corvel::http::ServerRequest&)> routeTable::bodyCap() const {
  return [s = state_](const corvel::http::ServerRequest& req) {
    const Route* r = s->find(req.path);
    return r == nullptr ? kNoBody : r->bodyCap;
  };
}

std::function<bool(const corvel::http::ServerRequest&, corvel::http::ServerResponse&, std::shared_ptr<void>&)>
routeTable::beforeBody() const {
  return [s = state_](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res,
                      std::shared_ptr<void>& hold) {
    const Route* r = s->find(req.path);
    if (!s->admitBeforeBody(r, req, res)) return false;
    if (!r->place) return true;
    hold = r->place(req);
    if (hold) return true;
    corvel::http::writeJson(res, 200, r->busyAnswer);
    return false;
  };
}

corvel::http::ServerSettings routeTable::serverSettings(corvel::http::ServerSettings base) const {
  base.bodyCap = bodyCap();
  base.beforeBody = beforeBody();
  return base;
}

const Route* routeTable::find(std::string_view path) const { return state_->find(path); }

}  // namespace local
