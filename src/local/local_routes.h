// Every route of the local server, in one list (local_routes.cpp). Start-up
// gives the handlers; a route whose handler is empty is left out, so tests
// can serve a part of the list.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "http/http_server.h"
#include "local/routes.h"

namespace local {

struct routeHandlers {
  corvel::http::Handler ocr, detect, outline;  // the relay
  corvel::http::Handler health, status;        // plain state
  corvel::http::Handler scheduleAccept, scheduleSet;
  corvel::http::Handler taskSet, taskAccept;
  corvel::http::Handler taskDisable;
  corvel::http::Handler pair;
  corvel::http::Handler dashboard;  // "/": every other path
  corvel::http::Handler theme, themeSync, librarySet, reveal, libraryPick;
  corvel::http::Handler carrier, carrierShare;  // the Comic Vine carrier
  corvel::http::Handler installStatus, uninstall, autostart;
  corvel::http::Handler updateStatus, updateCheck, updateInstall;
  // A place for one relay request (relayGate::place with the caller's
  // address), taken before its body is read; empty: no limit.
  std::function<std::shared_ptr<void>(const corvel::http::ServerRequest&)> relayPlace;
};

std::vector<Route> localRoutes(const routeHandlers& h);

}  // namespace local
