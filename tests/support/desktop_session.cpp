#include "support/desktop_session.h"

#include <signal.h>
#include <sys/stat.h>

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
  bus.insert(bus.end(), {programs.dbusDaemon, "--config-file=" + dir_.str("bus.conf"), "--nofork", "--print-address=1"});
  bus_ = std::make_unique<ChildProcess>(bus);
  if (auto line = firstLine(*bus_, timeout)) {
    busAddress_ = *line;
  } else {
    error_ = "the session bus did not start: " + bus_->err();
    return;
  }

  // The display number is the first free one, written once the server
  // takes connections.
  std::vector<std::string> x = tied;
  x.insert(x.end(), {programs.xvfb, "-displayfd", "1", "-nolisten", "tcp", "-auth", dir_.str("xauthority"), "-screen",
                     "0", "800x600x24"});
  x_ = std::make_unique<ChildProcess>(x);
  if (auto line = firstLine(*x_, timeout); line && !line->empty()) {
    display_ = ":" + *line;
  } else {
    error_ = "the virtual display did not start: " + x_->err();
  }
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
