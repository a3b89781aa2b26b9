// Process-level facilities (Linux).
#include <dlfcn.h>
#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/files.h"
#include "common/system_io.h"
#include "platform/system.h"

namespace platform {
namespace {

// dlerror returns the last loader message and clears it; when there is none, the caller's fallback
// text is used.
std::string loaderText(std::string_view fallback) {
  const char* e = ::dlerror();
  return e != nullptr ? std::string(e) : std::string(fallback);
}

}  // namespace

corvel::Result<void*> loadLibrary(const std::string& path, std::string_view fallback) {
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return corvel::fail(loaderText(fallback));
  return lib;
}

corvel::Result<void*> librarySymbol(void* library, const char* name, std::string_view fallback) {
  ::dlerror();
  void* sym = ::dlsym(library, name);
  if (sym == nullptr) return corvel::fail(loaderText(fallback));
  return sym;
}

int usableProcessors() {
  // The affinity mask may be larger than the default cpu_set_t on machines
  // with many processors: grow it until the kernel accepts it.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    // On success the set holds the processors this thread may run on. An empty count falls back to
    // sysconf below, as do a failed allocation and any error other than EINVAL (mask too small).
    // The sizes tried are 1024, 2048, and so on up to 1048576.
    if (::sched_getaffinity(0, size, set) == 0) {
      int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (n > 0) return n;
      break;
    }
    int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) break;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // The online count is used only if it is positive and fits in an int; otherwise the result is 1.
  return online > 0 && online <= INT_MAX ? static_cast<int>(online) : 1;
}

// Copies each of the argc C strings into a std::string; argv[argc] is not read.
std::vector<std::string> programArgs(int argc, char** argv) { return {argv, argv + argc}; }

corvel::Status randomBytes(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // getrandom may return fewer bytes than asked for or be interrupted, so the loop keeps asking
    // for the rest until the span is full.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return corvel::fail(corvel::errnoText(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return corvel::ok();
}

void writeStdout(std::string_view text) { corvel::sysio::writeStandardOutput(text); }
void writeStderr(std::string_view text) { corvel::sysio::writeStandardError(text); }

}  // namespace platform
