#include "platform/restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.h"
#include "common/log.h"
#include "platform/platform.h"

namespace platform {

namespace {

// The command line of a process is at most a few hundred KiB (ARG_MAX); more
// is not a command line.
constexpr std::size_t kMaxCmdline = std::size_t{4} << 20;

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

corvel::Result<std::vector<std::string>> currentArgs() {
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return corvel::fail(corvel::pathError("open", "/proc/self/cmdline", errno));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return corvel::fail(corvel::pathError("read", "/proc/self/cmdline", err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxCmdline) {
      ::close(fd);
      return corvel::fail("read /proc/self/cmdline: command line too long");
    }
  }
  ::close(fd);
  std::vector<std::string> args = splitNulList(data);
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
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

void restartWith(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = spawnDetached(argv, SpawnOptions{.hideConsole = true, .extraEnv = {std::string(restartMarker)}});
  if (!pid) {
    corvel::log::logf("restart: {}", pid.error().text());
    return;
  }
  flushAndExit(0);
}

void restartSelf(const std::vector<std::string>& args) {
  std::string exe = executablePath();
  if (exe.empty()) {
    corvel::log::logf("restart: {}", corvel::pathError("readlink", "/proc/self/exe", errno).text());
    return;
  }
  restartWith(exe, args);
}

}  // namespace platform
