// Load on a running node's local server, over kept-alive connections:
//
//   http_load health --port 9000 [--seconds 10] [--connections 1]
//       GET /health as fast as each connection can: requests per second and
//       mean latency (shows the delay small answers suffer without
//       TCP_NODELAY);
//   http_load pair --port 9000 [--seconds 60] [--connections 1] [--origin URL]
//       wrong confirmation codes on /pair as fast as the node lets them
//       through (the node must be in pairing mode): codes checked (403) and
//       tries refused (429) per second. --origin each: every connection
//       sends an Origin of its own (a page that opens many origins);
//   http_load idle --port 9000 [--connections 512] [--pid P]
//       opens that many connections that send nothing (each waits for its
//       first request), then times one GET /health on a connection of its
//       own; with --pid, the node's address space and resident memory
//       (VmSize, VmRSS of /proc/P/status) before and with the connections
//       open (Linux; a node under Wine is timed only).
//
// Plain sockets on 127.0.0.1; a benchmark, never run by the tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sends one request and reads one answer (headers and a Content-Length
// body); the status, or 0 when the connection failed.
int exchange(int fd, const std::string& request, std::string& buf) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  buf.clear();
  char chunk[4096];
  for (;;) {
    std::size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t want = 0;
      std::size_t cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) want = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= end + 4 + want) {
        int status = std::atoi(buf.c_str() + 9);
        buf.erase(0, end + 4 + want);
        return status;
      }
    }
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

// A field of /proc/<pid>/status in MiB; -1 when unknown.
double statusMiB(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

int idle(int port, int connections, const std::string& pid) {
  auto memory = [&](const char* when) {
    if (pid.empty()) return;
    std::printf("%s: VmSize %.1f MiB, VmRSS %.1f MiB\n", when, statusMiB(pid, "VmSize"), statusMiB(pid, "VmRSS"));
  };
  memory("before");
  std::vector<int> fds;
  for (int c = 0; c < connections; ++c) {
    const int fd = testsupport::connectLoopback(port);
    if (fd >= 0) fds.push_back(fd);
  }
  // Until the node has taken them all (each on its thread).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::printf("%zu idle connections open\n", fds.size());
  memory("with them");
  const std::string request = "GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
  std::string buf;
  const auto start = Clock::now();
  const int fd = testsupport::connectLoopback(port);
  const int status = fd < 0 ? 0 : exchange(fd, request, buf);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("/health beside them: status %d in %.1f ms\n", status, ms);
  if (fd >= 0) ::close(fd);
  for (int f : fds) ::close(f);
  return status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "idle") == 0) {
    return idle(std::atoi(arg(argc, argv, "--port", "9000").c_str()),
                std::atoi(arg(argc, argv, "--connections", "512").c_str()), arg(argc, argv, "--pid", ""));
  }
  if (argc < 2 || (std::strcmp(argv[1], "health") != 0 && std::strcmp(argv[1], "pair") != 0)) {
    std::fprintf(stderr,
                 "usage: %s health|pair|idle --port N [--seconds S] [--connections C] [--origin URL] [--pid P]\n",
                 argv[0]);
    return 2;
  }
  const bool pair = std::strcmp(argv[1], "pair") == 0;
  const int port = std::atoi(arg(argc, argv, "--port", "9000").c_str());
  const double seconds = std::atof(arg(argc, argv, "--seconds", pair ? "60" : "10").c_str());
  const int connections = std::atoi(arg(argc, argv, "--connections", "1").c_str());
  const std::string origin = arg(argc, argv, "--origin", "");

  auto requestFor = [&](int c) {
    if (!pair) return "GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
    const std::string body = R"({"server_url":"http://127.0.0.1:1","token":"t","code":"ZZZZZZ"})";
    const std::string o = origin == "each" ? "http://g" + std::to_string(c) + ".example" : origin;
    return "POST /pair HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nContent-Type: application/json\r\n" +
           (o.empty() ? "" : "Origin: " + o + "\r\n") + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };

  std::atomic<bool> done{false};
  std::vector<std::map<int, long>> counts(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      std::string buf;
      const std::string request = requestFor(c);
      int fd = testsupport::connectLoopback(port);
      while (!done.load()) {
        if (fd < 0) fd = testsupport::connectLoopback(port);
        int status = fd < 0 ? 0 : exchange(fd, request, buf);
        ++counts[static_cast<std::size_t>(c)][status];
        if (status == 0 && fd >= 0) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  done = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::map<int, long> total;
  for (const auto& m : counts) {
    for (const auto& [status, n] : m) total[status] += n;
  }
  long all = 0;
  for (const auto& [status, n] : total) all += n;
  std::printf("%s: %d connection(s), %.1f s, %ld requests, %.1f requests/s", pair ? "pair" : "health", connections,
              elapsed, all, all / elapsed);
  if (!pair && all > 0) std::printf(", mean latency %.3f ms", 1000.0 * elapsed * connections / all);
  std::printf("\n");
  for (const auto& [status, n] : total) {
    std::printf("  status %d: %ld (%.3f/s)\n", status, n, n / elapsed);
  }
  return 0;
}
