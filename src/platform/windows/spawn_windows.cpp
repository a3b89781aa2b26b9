// Starting programs (Windows): CreateProcessW with a command line quoted for
// the C runtime's splitting, never a shell; no console window for the node's
// own helpers; children the node owns end with it through a job object.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "common/windows_text.h"
#include "platform/platform.h"
#include "platform/windows/process_windows.h"

namespace platform {
namespace windows {
namespace {

bool needsQuotes(const std::wstring& arg) {
  return arg.empty() || arg.find_first_of(L" \t\n\v\"") != std::wstring::npos;
}

corvel::Error notFoundError(const std::string& name) {
  return corvel::Error(fmt::format("exec: {}: executable file not found in %PATH%", corvel::goQuote(name)));
}

// The job every owned child joins: closed by Windows when this process ends,
// which ends every process in it.
HANDLE endWithUsJob() {
  static HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof(info));
    return j;
  }();
  return job;
}

// The environment block: this process's environment with `extra`
// ("NAME=value") laid over it, names compared without regard to case as
// Windows does.
std::wstring environmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = ::GetEnvironmentStringsW(); env != nullptr) {
    for (const wchar_t* e = env; *e != L'\0'; e += std::wcslen(e) + 1) entries.emplace_back(e);
    ::FreeEnvironmentStringsW(env);
  }
  auto nameOf = [](const std::wstring& e) {
    // Entries such as "=C:=C:\dir" start with '=': their name runs to the
    // second '='.
    std::wstring name = e.substr(0, e.find(L'=', 1));
    std::transform(name.begin(), name.end(), name.begin(), ::towupper);
    return name;
  };
  for (const std::string& x : extra) {
    std::wstring entry = corvel::win::widen(x);
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const std::wstring& e) { return nameOf(e) == nameOf(entry); });
    if (same != entries.end()) {
      *same = std::move(entry);
    } else {
      entries.push_back(std::move(entry));
    }
  }
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

std::wstring quoteArgument(const std::wstring& arg) {
  if (!needsQuotes(arg)) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::wstring arg = corvel::win::widen(argv[i]);
    if (i > 0) {
      out += L' ';
      out += quoteArgument(arg);
    } else if (needsQuotes(arg)) {
      out += L'"' + arg + L'"';  // a program name holds no '"' (findProgram refuses one)
    } else {
      out += arg;
    }
  }
  return out;
}

corvel::Result<std::wstring> findProgram(const std::string& name) {
  if (name.empty() || name.find('"') != std::string::npos) return corvel::fail(notFoundError(name));
  const std::wstring wide = corvel::win::widen(name);
  if (name.find_first_of("/\\:") != std::string::npos) {
    const DWORD attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return corvel::fail(
          fmt::format("fork/exec {}: {}", name, corvel::win::errorText(attrs == INVALID_FILE_ATTRIBUTES
                                                                            ? ::GetLastError()
                                                                            : ERROR_ACCESS_DENIED)));
    }
    return wide;
  }
  // PATH only: not the current folder or the system's own search order, so
  // that a file dropped beside the node is never started in place of a
  // program on PATH. Entries that are not absolute (".", "bin", "C:bin",
  // "\bin") would name a folder under the current one: skipped.
  const std::string path = platform::getenv("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || !std::filesystem::path(corvel::win::widen(dir)).is_absolute()) continue;
    std::wstring found(MAX_PATH * 4, L'\0');
    const DWORD n = ::SearchPathW(corvel::win::widen(dir).c_str(), wide.c_str(), L".exe",
                                  static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n > 0 && n < found.size()) {
      found.resize(n);
      const DWORD attrs = ::GetFileAttributesW(found.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return found;
    }
  }
  return corvel::fail(notFoundError(name));
}

startedProcess::startedProcess(startedProcess&& o) noexcept
    : process(std::exchange(o.process, nullptr)), id(o.id) {}

startedProcess::~startedProcess() {
  if (process != nullptr) ::CloseHandle(process);
}

corvel::Result<startedProcess> startProcess(const std::vector<std::string>& argv, const SpawnOptions& opts,
                                            const childStdio& stdio, bool endWithUs, void* job) {
  if (argv.empty()) return corvel::fail(notFoundError(""));
  if (opts.passFd >= 0) return corvel::fail("handing a descriptor to a program is not available in this build yet");
  auto program = findProgram(argv[0]);
  if (!program) return corvel::fail(program.error());
  std::wstring cmd = commandLine(argv);
  std::wstring env = environmentBlock(opts.extraEnv);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = INVALID_HANDLE_VALUE;
  if (stdio.input == nullptr) {
    nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if (stdio.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.StartupInfo.hStdInput = stdio.input != nullptr ? static_cast<HANDLE>(stdio.input) : nul;
  si.StartupInfo.hStdOutput =
      stdio.output != nullptr ? static_cast<HANDLE>(stdio.output) : ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.StartupInfo.hStdError =
      stdio.errors != nullptr ? static_cast<HANDLE>(stdio.errors) : ::GetStdHandle(STD_ERROR_HANDLE);

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (opts.hideConsole) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  BOOL started = FALSE;
  DWORD err = 0;
  {
    // The handles are inheritable only while this program starts, and one
    // program starts at a time: no child inherits the pipe of another (where
    // the list below is not honoured), which would keep that pipe open after
    // its writer ended. Each handle gets its own flag back afterwards.
    static std::mutex startMu;
    std::lock_guard lock(startMu);
    // The handles the program inherits, each once: its standard streams and
    // the one passed, those that can be inherited. Every other handle of
    // this process, inheritable or not (a socket is, unless made otherwise),
    // stays here.
    std::vector<HANDLE> inherited;
    std::vector<DWORD> before;
    for (HANDLE h : {si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError,
                     static_cast<HANDLE>(stdio.pass)}) {
      if (h == nullptr || h == INVALID_HANDLE_VALUE ||
          std::find(inherited.begin(), inherited.end(), h) != inherited.end()) {
        continue;
      }
      DWORD was = 0;
      if (!::GetHandleInformation(h, &was) || !::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        continue;
      }
      inherited.push_back(h);
      before.push_back(was);
    }
    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    bool listed = false;
    if (!inherited.empty() && attrSize > 0 && ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
      listed = ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                           inherited.size() * sizeof(HANDLE), nullptr, nullptr) != FALSE;
      if (listed) {
        si.lpAttributeList = attrs;
      } else {
        ::DeleteProcThreadAttributeList(attrs);
      }
    }
    started = ::CreateProcessW(program->c_str(), cmd.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                               flags | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0), env.data(), nullptr,
                               &si.StartupInfo, &pi);
    err = ::GetLastError();
    if (listed) ::DeleteProcThreadAttributeList(attrs);
    for (std::size_t i = 0; i < inherited.size(); ++i) {
      ::SetHandleInformation(inherited[i], HANDLE_FLAG_INHERIT, before[i] & HANDLE_FLAG_INHERIT);
    }
  }
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!started) return corvel::fail(fmt::format("fork/exec {}: {}", argv[0], corvel::win::errorText(err)));
  HANDLE target = job != nullptr ? static_cast<HANDLE>(job) : (endWithUs ? endWithUsJob() : nullptr);
  if (target != nullptr && !::AssignProcessToJobObject(target, pi.hProcess)) {
    const DWORD jobErr = ::GetLastError();
    ::TerminateProcess(pi.hProcess, 1);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return corvel::fail(fmt::format("fork/exec {}: job: {}", argv[0], corvel::win::errorText(jobErr)));
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  startedProcess p;
  p.process = pi.hProcess;
  p.id = static_cast<processId>(pi.dwProcessId);
  return p;
}

corvel::Result<int> waitForExit(const startedProcess& p) {
  if (::WaitForSingleObject(p.process, INFINITE) != WAIT_OBJECT_0) {
    return corvel::fail(fmt::format("wait: {}", corvel::win::errorText(::GetLastError())));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(p.process, &code)) {
    return corvel::fail(fmt::format("wait: {}", corvel::win::errorText(::GetLastError())));
  }
  return static_cast<int>(code);
}

}  // namespace windows

// A detached program outlives the node (the installer of an update must);
// an owned one, or one waited for, ends with it.
corvel::Result<processId> spawnDetached(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  auto p = windows::startProcess(argv, opts, {}, false);
  if (!p) return corvel::fail(p.error());
  return p->id;
}

corvel::Result<processId> spawnOwned(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  auto p = windows::startProcess(argv, opts, {}, true);
  if (!p) return corvel::fail(p.error());
  return p->id;
}

corvel::Result<int> spawnAndWait(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  auto p = windows::startProcess(argv, opts, {}, true);
  if (!p) return corvel::fail(p.error());
  return windows::waitForExit(*p);
}

}  // namespace platform
