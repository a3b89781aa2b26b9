// Running a program with its standard output on a pipe, bounded in time
// (Windows). The program runs in a job object of its own, so that a time-out
// or a cancel ends it and everything it started.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/windows_text.h"
#include "platform/capture.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/shell_windows.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  }
};

// Reads a pipe to its end on a thread of its own, keeping at most `max`
// bytes and dropping the rest.
class pipeReader {
 public:
  pipeReader(HANDLE h, std::size_t max) : h_(h), max_(max), thread_([this] { run(); }) {}
  ~pipeReader() { thread_.join(); }
  bool done() const { return done_; }
  std::string take() { return std::move(text_); }

 private:
  void run() {
    char buf[16 * 1024];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(h_, buf, sizeof buf, &got, nullptr) || got == 0) break;
      const std::size_t room = max_ - std::min(max_, text_.size());
      text_.append(buf, std::min<std::size_t>(room, got));
    }
    done_ = true;
  }
  HANDLE h_;
  std::size_t max_;
  std::string text_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

corvel::Result<Captured> runCapture(const std::vector<std::string>& argv, const CaptureOptions& opts) {
  return windows::runCaptureWith(argv, opts, {});
}

corvel::Result<Captured> windows::runCaptureWith(const std::vector<std::string>& argv, const CaptureOptions& opts,
                                                 const std::vector<std::string>& extraEnv) {
  const std::string name = argv.empty() ? std::string() : argv[0];
  if (name.empty()) return corvel::fail(windows::findProgram("").error());

  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) {
    return corvel::fail(fmt::format("pipe: {}", corvel::win::errorText(::GetLastError())));
  }
  Handle readEnd(r), writeEnd(w);
  Handle errorsRead, errorsWrite;
  if (opts.keepErrors) {
    if (!::CreatePipe(&r, &w, nullptr, 0)) {
      return corvel::fail(fmt::format("pipe: {}", corvel::win::errorText(::GetLastError())));
    }
    errorsRead.h = r;
    errorsWrite.h = w;
  } else {
    errorsWrite.h = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  0, nullptr);
  }

  // The job ends the program and what it started when it is closed: on a
  // time-out, a cancel, and when this call returns.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.h == nullptr) return corvel::fail(fmt::format("job: {}", corvel::win::errorText(::GetLastError())));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof(limits));

  auto started = windows::startProcess(
      argv, SpawnOptions{.hideConsole = true, .extraEnv = extraEnv},
      {.input = nullptr, .output = writeEnd.h, .errors = errorsWrite.h, .hideWindow = opts.hideWindow}, false, job.h);
  writeEnd.reset();
  errorsWrite.reset();
  if (!started) return corvel::fail(started.error());

  const Clock::time_point deadline = Clock::now() + opts.timeout;
  auto wasCancelled = [&] { return opts.cancelled && opts.cancelled(); };
  bool timedOut = false;
  bool cancelled = false;
  Captured out;
  {
    pipeReader output(readEnd.h, opts.maxOutput);
    std::optional<pipeReader> errors;
    if (opts.keepErrors) errors.emplace(errorsRead.h, opts.maxOutput);
    // The program has to end and its output to close (a program it started
    // may hold it open) before the deadline.
    for (;;) {
      const bool exited = ::WaitForSingleObject(started->process, 0) == WAIT_OBJECT_0;
      if (exited && output.done() && (!errors || errors->done())) break;
      if (wasCancelled()) {
        cancelled = true;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timedOut = true;
        break;
      }
      ::WaitForSingleObject(started->process, static_cast<DWORD>(std::min<long long>(left, exited ? 10 : 100)));
    }
    if (timedOut || cancelled) {
      // Ending the job closes every writer of the pipes: the readers end.
      ::TerminateJobObject(job.h, 1);
    }
    out.output = output.take();
    if (errors) out.errors = errors->take();
  }
  if (cancelled) return corvel::fail(fmt::format("{}: cancelled", name));
  if (timedOut) return corvel::fail(fmt::format("{}: no answer within {}", name, corvel::goDuration(opts.timeout)));
  auto code = windows::waitForExit(*started);
  if (!code) return corvel::fail(code.error());
  out.exitStatus = *code;
  return out;
}

}  // namespace platform
