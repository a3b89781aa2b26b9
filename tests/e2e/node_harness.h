// The built node program run for a whole-program test: its own home,
// configuration folder and port, and small helpers to call its local routes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "common/json.h"
#include "platform/restart.h"
#include "support/fake_lumora.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace e2e {

using namespace std::chrono_literals;
namespace http = corvel::http;

inline const std::string kBinary = CORVEL_BINARY;

struct Node {
  testsupport::TempDir home, cfg;
  int port = testsupport::freePort();
  std::string binary = kBinary;  // the program to run (a copy, for install layouts)
  std::unique_ptr<testsupport::ChildProcess> proc;
  std::vector<std::string> wrapper;  // a command the binary is run through (its arguments follow)
  // false: started without --service, so it shows its tray.
  bool service = true;
  // How a path of this machine is named to the program (a Windows path for
  // a program run under Wine); empty: as it is.
  std::function<std::string(const std::string&)> hostPath;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::string url(const std::string& path) const { return "http://" + addr() + path; }
  std::string cfgPath() const { return cfg.str("node.config"); }

  // `env` changes the environment further (std::nullopt removes a variable).
  void start(std::vector<std::string> extra = {}, std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {binary, "--addr", addr(), "--config", hostPath ? hostPath(cfgPath()) : cfgPath()});
    if (service) argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(wrapper.size()) + 1, "--service");
    argv.insert(argv.end(), extra.begin(), extra.end());
    env.insert_or_assign("HOME", home.str());
    env.insert_or_assign("XDG_DATA_HOME", std::nullopt);
    // Claimed work runs at normal priority unless the test says otherwise:
    // at the default (nice 19) a unit gets next to no processor on a busy
    // machine, and a test would wait minutes for its result. A test of the
    // priority itself removes the variable (node::kWorkPriorityEnv).
    env.try_emplace("CORVEL_WORK_PRIORITY", "normal");
    proc = std::make_unique<testsupport::ChildProcess>(argv, std::move(env));
    ASSERT_TRUE(proc->waitForStderr("listening on", 30s)) << proc->err();
    // The line is logged once the socket is bound; serving starts just after.
    ASSERT_TRUE(testsupport::waitForListener(port, 30s)) << proc->err();
  }

  http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = method;
    r.url = url(path);
    r.body = body;
    r.headers = std::move(headers);
    r.timeout = 60s;  // generous: the machine may be busy with model runs of other tests
    auto res = http::send(std::move(r));
    EXPECT_TRUE(res) << (res ? "" : res.error().text());
    return res ? *res : http::Response{};
  }

  corvel::json::Value status(std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = call("GET", "/status", "", std::move(headers));
    auto doc = corvel::json::parse(r.body);
    EXPECT_TRUE(doc) << r.body;
    return doc ? *doc : corvel::json::Value{};
  }

  // Waits until /status shows `conn`.
  corvel::json::Value waitConn(const std::string& conn, std::chrono::seconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    corvel::json::Value s;
    do {
      s = status();
      if (s.is_object() && s.value("conn", "") == conn) return s;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "conn never became " << conn << ": " << s.dump();
    return s;
  }
};

// How often `needle` occurs in `haystack` (a log, say).
inline int countOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The NUL-separated entries of /proc/<pid>/<file> ("cmdline", "environ").
inline std::vector<std::string> procList(pid_t pid, const char* file) {
  return platform::splitNulList(testsupport::readAll(std::filesystem::path("/proc") / std::to_string(pid) / file));
}

// A process other than `notPid` whose command line names `cfgPath`: a copy of
// the node that another one started.
inline std::optional<pid_t> findNode(const std::string& cfgPath, pid_t notPid) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == notPid) continue;
    for (const std::string& a : procList(pid, "cmdline")) {
      if (a == cfgPath) return pid;
    }
  }
  return std::nullopt;
}

// Waits until findNode finds a copy.
inline std::optional<pid_t> waitForNode(const std::string& cfgPath, pid_t notPid, std::chrono::seconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<pid_t> pid;
  while (!(pid = findNode(cfgPath, notPid)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  return pid;
}

// Ends a process when the test ends.
struct Reaper {
  pid_t pid;
  ~Reaper() { ::kill(pid, SIGKILL); }
};

// A heartbeat answer that lists one CPU node serving "ocr" and "embed", with
// catalog rows for the four OCR model files (no address, no digest: the
// files are in the models folder already).
inline std::string ocrHeartbeatAnswer() { return testsupport::FakeLumora::ocrHeartbeatAnswer(); }

// A posted page's lines joined with "|", in capitals: the recogniser may
// read a capital in a line of capitals as a small letter ("WAIt"), and letter
// case is not what the whole-program tests look at. "" without regions.
inline std::string unitText(const corvel::json::Value& result) {
  std::string text;
  if (!result.is_object() || !result.contains("regions") || !result["regions"].is_array()) return text;
  for (const auto& r : result["regions"]) {
    for (unsigned char c : r.value("text", std::string())) text += static_cast<char>(std::toupper(c));
    text += "|";
  }
  return text;
}

#ifdef CORVEL_ORT_WEB_DIST
// The web runtime files of the OCR bundle, copied from the package the
// bootstrap fetched, so that the default engine builds without a download.
inline void placeWebRuntime(const std::filesystem::path& models) {
  std::filesystem::create_directories(models / "wasm");
  for (const char* f : {"ort-wasm-simd-threaded.jsep.wasm", "ort-wasm-simd-threaded.jsep.mjs",
                        "ort-wasm-simd-threaded.wasm", "ort-wasm-simd-threaded.mjs"}) {
    std::filesystem::copy_file(std::filesystem::path(CORVEL_ORT_WEB_DIST) / f, models / "wasm" / f);
  }
}
#endif

}  // namespace e2e
