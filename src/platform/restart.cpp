// Restart arguments, the NUL-separated lists of a command line and the order
// of a restart's steps: the same on every system.
#include "platform/restart.h"

#include <algorithm>
#include <mutex>

#include "common/log.h"
#include "platform/platform.h"
#include "platform/restart_channel.h"

namespace platform {
namespace {

// "--x=v" -> ("x", true); "-x" -> ("x", false).
std::pair<std::string, bool> optionName(const std::string& arg) {
  std::string_view s(arg);
  s.remove_prefix(s.starts_with("--") ? 2 : 1);
  std::size_t eq = s.find('=');
  if (eq == std::string_view::npos) return {std::string(s), false};
  return {std::string(s.substr(0, eq)), true};
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::mutex& restartMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::vector<std::string> splitNulList(std::string_view data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string_view::npos) end = data.size();
    out.emplace_back(data.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> restartArgs(const std::vector<std::string>& args, const std::vector<std::string>& dropped,
                                     const std::vector<std::string>& switches) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--" || a.size() < 2 || a[0] != '-') break;  // options end here
    auto [name, hasValue] = optionName(a);
    // A separate value follows an option that is not a switch.
    const bool takesNext = !hasValue && !contains(switches, name) && i + 1 < args.size();
    const std::size_t width = takesNext ? 2 : 1;
    if (!contains(dropped, name)) out.insert(out.end(), args.begin() + i, args.begin() + i + width);
    i += width;
  }
  out.insert(out.end(), args.begin() + i, args.end());
  return out;
}

void restartWith(const std::string& exe, const std::vector<std::string>& args, const listenerHandover& listener,
                 const restartSettings& settings) {
  // A second restart (the installer's and the variant's at once) waits; the
  // first that succeeds ends the process.
  std::lock_guard lock(restartMu());
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  auto channel = detail::openRestartChannel();
  if (!channel) {
    corvel::log::logf("restart: {}", channel.error().text());
    return;
  }
  if (listener.release) listener.release();
  corvel::Status reported = (*channel)->start(argv);
  if (reported) reported = (*channel)->awaitReport(settings.reportWithin);
  if (reported) flushAndExit(0);

  corvel::log::logf("restart: {}", reported.error().text());
  // Gone before the address is taken back, so that it cannot listen later.
  (*channel)->endCopy();
  if (listener.retake) listener.retake();
}

}  // namespace platform
