// The process's resident memory as Linux reports it, for the benchmarks.
#pragma once

#include <fstream>
#include <string>

namespace bench {

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM"); -1 when unknown.
inline double statusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}
inline double rssMiB() { return statusMiB("VmRSS"); }
inline double peakMiB() { return statusMiB("VmHWM"); }
// Starts a new peak at the current resident size.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench
