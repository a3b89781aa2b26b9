// The priorities of this process's threads as the system reports them, in
// the words of platform::currentThreadPriorityText: Linux "nice <n>" or
// "idle" (SCHED_IDLE) from /proc/self/task, Windows "priority <n>" from a
// thread snapshot and GetThreadPriority. Read from outside the threads, so
// a test sees what the system applies, not what the code meant to set.
#pragma once

#include <map>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#endif

namespace testsupport {

#ifndef _WIN32
// The fields of each thread's stat line under `taskDir` (/proc/<pid>/task),
// by thread id, counted from the state (the third field): nice is [16],
// the scheduling policy [38].
inline std::map<long, std::vector<std::string>> threadStatFields(const std::filesystem::path& taskDir) {
  std::map<long, std::vector<std::string>> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(taskDir, ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    out[std::stol(task.path().filename().string())] = std::move(f);
  }
  return out;
}
#endif

// Priority text -> number of threads of this process at it.
inline std::map<std::string, int> threadPriorityCensus() {
  std::map<std::string, int> census;
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return census;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID != GetCurrentProcessId()) continue;
    HANDLE t = OpenThread(THREAD_QUERY_INFORMATION, FALSE, te.th32ThreadID);
    if (t == nullptr) continue;
    const int level = GetThreadPriority(t);
    CloseHandle(t);
    if (level != THREAD_PRIORITY_ERROR_RETURN) census["priority " + std::to_string(level)] += 1;
  }
  CloseHandle(snap);
#else
  for (const auto& [tid, f] : threadStatFields("/proc/self/task")) {
    // The scheduling policy 5 is SCHED_IDLE.
    if (f.size() < 39) continue;
    census[f[38] == "5" ? std::string("idle") : "nice " + f[16]] += 1;
  }
#endif
  return census;
}

}  // namespace testsupport
