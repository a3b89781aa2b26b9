#include "support/desktop_session.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>
#include <vector>

namespace testsupport {
namespace {

// The first line `p` writes to standard output, once it is complete; nothing
// when `p` ends first or `timeout` passes.
std::optional<std::string> firstLine(ChildProcess& p, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string out = p.out();
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    if (p.wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits until the display server `p` takes connections on its socket.
bool displayUp(ChildProcess& p, const std::string& socketPath, std::chrono::seconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(addr.sun_path)) return false;
  socketPath.copy(addr.sun_path, socketPath.size());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (up) return true;
    if (p.wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void put16(std::string& out, std::size_t n) {
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
}

void putField(std::string& out, const std::string& field) {
  put16(out, field.size());
  out += field;
}

// An X authority file with one cookie that serves any display of this
// machine: family "wild", no address and no display number.
std::string xauthority(const std::string& cookie) {
  std::string out;
  put16(out, 0xffff);
  putField(out, "");
  putField(out, "");
  putField(out, "MIT-MAGIC-COOKIE-1");
  putField(out, cookie);
  return out;
}

std::string randomCookie() {
  std::random_device rd;
  std::string cookie;
  for (int i = 0; i < 16; ++i) cookie += static_cast<char>(rd() & 0xff);
  return cookie;
}

// A session bus that only listens on a socket in `dir` and starts no
// services of its own.
std::string busConfig(const std::string& dir) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" +
         dir + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

DesktopSession::DesktopSession(const DesktopPrograms& programs, std::chrono::seconds timeout) {
  namespace fs = std::filesystem;
  const fs::path busDir = dir_.path() / "bus";
  const fs::path runtimeDir = dir_.path() / "runtime";
  fs::create_directories(busDir);
  fs::create_directories(runtimeDir);
  fs::permissions(runtimeDir, fs::perms::owner_all, fs::perm_options::replace);
  writeAll(dir_.path() / "bus.conf", busConfig(busDir.string()));
  writeAll(dir_.path() / "xauthority", xauthority(randomCookie()));
  ::chmod(dir_.str("xauthority").c_str(), 0600);

  // setpriv: the child gets SIGKILL when this process ends, however it ends.
  const std::vector<std::string> tied = {programs.setpriv, "--pdeathsig", "KILL", "--"};
  std::vector<std::string> bus = tied;
  bus.insert(bus.end(),
             {programs.dbusDaemon, "--config-file=" + dir_.str("bus.conf"), "--nofork", "--print-address=1"});
  bus_ = std::make_unique<ChildProcess>(bus);
  if (auto line = firstLine(*bus_, timeout)) {
    busAddress_ = *line;
  } else {
    error_ = "the session bus did not start: " + bus_->err();
    return;
  }

  // A display number of our own choice: the server's own pick of a free
  // number (-displayfd) takes no lock file, so it does not see the displays
  // of other network namespaces (their sockets are apart, their lock files
  // and keymap files are not). With a number given, a number that is taken
  // fails at once, and another is tried.
  std::random_device rd;
  for (int attempt = 0; attempt < 10 && display_.empty(); ++attempt) {
    const std::string number = std::to_string(1000 + rd() % 30000);
    std::vector<std::string> x = tied;
    x.insert(x.end(), {programs.xvfb, ":" + number, "-nolisten", "tcp", "-noreset", "-auth", dir_.str("xauthority"),
                       "-screen", "0", "800x600x24"});
    x_ = std::make_unique<ChildProcess>(x);
    if (displayUp(*x_, "/tmp/.X11-unix/X" + number, timeout)) {
      display_ = ":" + number;
    } else {
      error_ = "the virtual display did not start: " + x_->err();
      x_.reset();
    }
  }
  if (!display_.empty()) error_.clear();
}

DesktopSession::~DesktopSession() {
  // Asked to end first, so the display removes its socket and lock file;
  // killed when that takes too long.
  for (auto* p : {&x_, &bus_}) {
    if (*p && !(*p)->wait(std::chrono::milliseconds(0))) {
      ::kill((*p)->pid(), SIGTERM);
      (*p)->wait(std::chrono::seconds(10));
    }
    p->reset();
  }
}

std::map<std::string, std::optional<std::string>> DesktopSession::env() const {
  return {
      {"DISPLAY", display_},
      {"XAUTHORITY", dir_.str("xauthority")},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
      {"XDG_RUNTIME_DIR", dir_.str("runtime")},
  };
}

}  // namespace testsupport
