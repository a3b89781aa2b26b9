// The dashboard's address for a browser, and opening it.
#pragma once

#include <chrono>
#include <string>

namespace local {

// "http://<host>:<port>/" for a listen address; wildcard and empty hosts
// become "localhost".
std::string dashboardURL(const std::string& listenAddr);

// Waits `delay` (so a server started just before has bound its port), logs
// "opening the dashboard at <url>" and starts the browser without waiting.
void openDashboard(const std::string& listenAddr,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(400));

}  // namespace local
