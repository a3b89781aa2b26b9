// A desktop session of its own for a whole-program test: a virtual X display
// (Xvfb, local connections only, a private cookie) and a private session bus
// on a socket in a temporary folder. Both programs end with this object, and
// also when the test process itself is killed.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace testsupport {

struct DesktopPrograms {
  std::string xvfb;        // the Xvfb program
  std::string dbusDaemon;  // the dbus-daemon program
  std::string setpriv;     // util-linux's setpriv, which ties each to this process's life
};

class DesktopSession {
 public:
  // Starts both and waits up to `timeout` for each to be ready.
  explicit DesktopSession(const DesktopPrograms& programs, std::chrono::seconds timeout = std::chrono::seconds(30));
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Empty when both are up; else what went wrong, with their output.
  const std::string& error() const { return error_; }
  // ":<number>".
  const std::string& display() const { return display_; }
  const std::string& busAddress() const { return busAddress_; }
  // The environment a program of this session runs with: the display, its
  // cookie, the bus and a runtime folder of its own.
  std::map<std::string, std::optional<std::string>> env() const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> x_;
  std::string display_;
  std::string busAddress_;
  std::string error_;
};

}  // namespace testsupport
