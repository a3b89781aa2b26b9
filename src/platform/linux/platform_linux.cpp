// Linux implementation of the operating-system facilities.
#include <limits.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/log.h"
#include "platform/platform.h"

namespace platform {

const char* osName() { return "linux"; }

const char* archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
#error "unsupported processor architecture"
#endif
}

std::string executablePath() {
  // readlink neither terminates the text nor reports truncation, so a result that fills the whole
  // buffer may be cut short; the buffer doubles from PATH_MAX until the result fits. An empty
  // string means the link could not be read.
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // possibly cut short: try again with more room
  }
}

std::string getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The final argument 1 overwrites an existing value; a failure is ignored.
void setenv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::string localAppDataDir() {
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (std::string xdg = getenv("XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/') return xdg;
  // Used when XDG_DATA_HOME is unset or relative; with neither variable set, the result is an
  // empty string.
  if (std::string home = getenv("HOME"); !home.empty()) return home + "/.local/share";
  return "";
}

std::string tempDir() {
  std::string dir = getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

void openWithDefaultHandler(const std::string& target) {
  if (target.empty()) return;
  (void)spawnDetached({"xdg-open", target}, SpawnOptions{.hideConsole = true});
}

void flushAndExit(int code) {
  corvel::log::flush();
  ::_exit(code);
}

void releaseFreedMemory() { malloc_trim(0); }

// Blocks of 1 MiB (1 << 20 bytes) or more get their own mapping, so freeing one returns its memory
// to the system at once.
void returnLargeBlocksAtOnce() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

void boundAllocatorArenas(int arenas) {
  // A non-empty MALLOC_ARENA_MAX in the environment wins; a zero or negative arenas keeps the
  // allocator's default.
  const char* given = std::getenv("MALLOC_ARENA_MAX");
  if (given != nullptr && *given != '\0') return;
  if (arenas > 0) mallopt(M_ARENA_MAX, arenas);
}

}  // namespace platform
