// Restarting in place (Windows). The arguments come from the wide command
// line. A listening socket cannot be handed to another process as a
// descriptor number here, so, as on Linux, this copy lets go of the address
// before the new copy starts (the new copy retries its bind while the
// address is still taken). The report channel is an anonymous pipe whose
// write end is the one handle the new copy inherits besides its standard
// streams; its number reaches the new copy in restartReportEnv. The new copy
// is not put in this process's job: it has to outlive this process.
#include <windows.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/log.h"
#include "common/windows_text.h"
#include "platform/platform.h"
#include "platform/restart.h"
#include "platform/restart_channel.h"
#include "platform/windows/process_windows.h"

namespace platform {

corvel::Result<std::vector<std::string>> currentArgs() {
  auto args = windows::wideCommandLineArgs();
  if (args && !args->empty()) args->erase(args->begin());  // without the program name
  return args;
}

namespace {

// A handle's number as text. Windows keeps handle values within 32 bits so
// that they can cross between 32- and 64-bit processes.
std::string handleText(HANDLE h) { return std::to_string(reinterpret_cast<std::uintptr_t>(h)); }

// This process's standard stream, or null when it has none.
void* stdStream(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

class pipeChannel final : public detail::restartChannel {
 public:
  pipeChannel(HANDLE read, HANDLE write) : read_(read), write_(write) {}
  ~pipeChannel() override {
    closeWrite();
    ::CloseHandle(read_);
  }

  corvel::Status start(const std::vector<std::string>& argv) override {
    auto started = windows::startProcess(
        argv,
        SpawnOptions{
            .hideConsole = true,
            .extraEnv = {std::string(restartMarker), std::string(restartReportEnv) + "=" + handleText(write_)}},
        {.input = stdStream(STD_INPUT_HANDLE),
         .output = stdStream(STD_OUTPUT_HANDLE),
         .errors = stdStream(STD_ERROR_HANDLE),
         .pass = write_,
         .hideWindow = true},
        /*endWithUs=*/false);
    closeWrite();  // the new copy holds the only write end: its end breaks the pipe
    if (!started) return corvel::propagate(started);
    copy_.emplace(std::move(*started));
    return corvel::ok();
  }

  // Waits for the new copy's byte while watching the copy itself.
  corvel::Status awaitReport(std::chrono::milliseconds within) override {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      DWORD available = 0;
      // A failure is a broken pipe: every write end is closed, so the copy
      // ended (or let go of its channel) without a word.
      if (!::PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr)) break;
      if (available > 0) {
        char c = 0;
        DWORD got = 0;
        if (::ReadFile(read_, &c, 1, &got, nullptr) && got == 1) return corvel::ok();
        break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return corvel::fail(fmt::format("the new copy did not listen within {}", corvel::goDuration(within)));
      }
      // An anonymous pipe cannot be waited on: look again soon, or at once
      // when the copy ends (its byte may have come just before).
      if (::WaitForSingleObject(copy_->process, static_cast<DWORD>(std::min<std::int64_t>(left.count(), 20))) ==
              WAIT_OBJECT_0 &&
          !(::PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) && available > 0)) {
        break;
      }
    }
    return corvel::fail("the new copy ended before it listened");
  }

  void endCopy() override {
    if (!copy_) return;
    ::TerminateProcess(copy_->process, 1);
    ::WaitForSingleObject(copy_->process, 10000);
    copy_.reset();
  }

 private:
  void closeWrite() {
    if (write_ != nullptr) ::CloseHandle(write_);
    write_ = nullptr;
  }

  HANDLE read_;
  HANDLE write_;
  std::optional<windows::startedProcess> copy_;
};

}  // namespace

namespace detail {

corvel::Result<std::unique_ptr<restartChannel>> openRestartChannel() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // Not inheritable: the start hands the write end to the new copy alone.
  if (!::CreatePipe(&read, &write, nullptr, 0)) {
    return corvel::fail(fmt::format("pipe: {}", corvel::win::errorText(::GetLastError())));
  }
  return std::make_unique<pipeChannel>(read, write);
}

}  // namespace detail

void restartSelf(const std::vector<std::string>& args, const listenerHandover& listener,
                 const restartSettings& settings) {
  std::string exe = executablePath();
  if (exe.empty()) {
    corvel::log::logf("restart: {}", corvel::win::errorText(::GetLastError()));
    return;
  }
  restartWith(exe, args, listener, settings);
}

restartReport restartReport::take() {
  const std::string name(restartReportEnv);
  const std::string value = getenv(name.c_str());
  if (value.empty()) return restartReport();
  // Gone from this process's environment, so that no program it starts
  // takes the channel for its own.
  ::SetEnvironmentVariableW(corvel::win::widen(name).c_str(), nullptr);
  ::_wputenv_s(corvel::win::widen(name).c_str(), L"");
  // Only the channel a restart hands over: a pipe handle of this process.
  unsigned long number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size() || number == 0 || number > 0x7fffffffUL) {
    return restartReport();
  }
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number));
  DWORD flags = 0;
  if (!::GetHandleInformation(h, &flags) || ::GetFileType(h) != FILE_TYPE_PIPE) return restartReport();
  // Not handed on to this copy's own programs.
  ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  return restartReport(static_cast<int>(number));
}

restartReport& restartReport::operator=(restartReport&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(fd_)));
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

restartReport::~restartReport() {
  if (fd_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(fd_)));
}

void restartReport::listening() {
  if (fd_ < 0) return;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(fd_));
  DWORD wrote = 0;
  (void)::WriteFile(h, "1", 1, &wrote, nullptr);
  ::CloseHandle(h);
  fd_ = -1;
}

}  // namespace platform
