/*
 * Builds the text that names this build and writes the start-up lines to the program log.
 * versionString joins the product name, version, system and architecture names, toolchain and
 * revision suffix; banner and logDevices write log lines, and openPath passes a path to the
 * platform layer.
 */
#include "node/version.h"

#include <fmt/format.h>

#include "common/log.h"
#include "node/build_info.h"
#include "node/paths.h"
#include "platform/platform.h"

namespace node {

std::string vcsSuffix(const std::string& revision, bool modified) {
  if (revision.empty()) return "";
  // substr keeps the first 12 characters, or the whole revision when it is shorter;
  // "0123456789abcdef" with modified set gives " 0123456789ab-dirty".
  std::string s = " " + revision.substr(0, 12);
  if (modified) s += "-dirty";
  return s;
}

std::string versionString() {
  const BuildInfo& b = buildInfo();
  return fmt::format("{} {} ({}/{}, {}{})", kProductName, kAgentVersion, platform::osName(), platform::archName(),
                     b.toolchain, vcsSuffix(b.revision, b.modified));
}

void banner(const std::string& executionProvider) {
  corvel::log::line("");
  corvel::log::logf("  {} {}", kProductName, kAgentVersion);
  // An empty provider is shown as "cpu".
  corvel::log::logf("  runtime: {}", executionProvider.empty() ? "cpu" : executionProvider);
  corvel::log::line("");
}

void logDevices(const std::vector<models::AIMachineDevice>& devices) {
  corvel::log::logf("agent: detected {} device(s):", devices.size());
  for (const auto& d : devices) {
    // The memory size is printed only for a GPU that reports more than 0 MB; other devices show
    // just name and provider.
    if (d.Kind == "gpu" && d.VramMb > 0) {
      corvel::log::logf("  - {} [{}, {} MB]", d.Name, d.Provider, d.VramMb);
    } else {
      corvel::log::logf("  - {} [{}]", d.Name, d.Provider);
    }
  }
}

void openPath(const std::string& path) {
  if (path.empty()) return;
  platform::openWithDefaultHandler(path);
}

}  // namespace node
