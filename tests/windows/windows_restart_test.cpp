// Restarting in place on Windows: a real program (restart_probe) restarts
// itself, hands its listening address to the new copy and ends once that
// copy listens; a copy that ends or stays silent is reported, ended, and the
// address is taken back. The report channel of a restarted copy is checked
// on its own.
#include <winsock2.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/windows_text.h"
#include "platform/capture.h"
#include "platform/platform.h"
#include "platform/restart.h"
#include "platform/socket.h"
#include "platform/windows/process_windows.h"
#include "support/temp_dir.h"
#include "windows/beside_test.h"

namespace {

namespace fs = std::filesystem;
using corvel::win::narrow;

using testsupport::readAll;

class WindowsRestartTest : public ::testing::Test {
 protected:
  std::vector<std::string> probeArgs(const std::string& mode, int reportMs,
                                     const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {narrow(testsupport::besideTest(CORVEL_RESTART_PROBE).native()),
                                     narrow(dir_.native()), mode, std::to_string(reportMs)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  corvel::Result<platform::Captured> run(const std::vector<std::string>& argv) const {
    return platform::runCapture(argv, {.timeout = std::chrono::seconds(40), .keepErrors = true});
  }

  nlohmann::json copyInfo() const { return nlohmann::json::parse(readAll(dir_ / L"copy.json"), nullptr, false); }

  testsupport::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(WindowsRestartTest, TheNewCopyGetsTheArgumentsAndTheAddressAndTheOldOneEnds) {
  const std::vector<std::string> extra = {
      "--port", "9000", "two words", "say \"hi\"", "C:\\Program Files\\Lumora\\", "", "caf\xC3\xA9 \xE6\x97\xA5"};
  const std::vector<std::string> argv = probeArgs("listen", 20000, extra);
  auto ran = run(argv);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exitStatus, 0) << ran->output << ran->errors;
  EXPECT_EQ(ran->output, "") << "the old copy went on after the new one listened";

  const nlohmann::json copy = copyInfo();
  ASSERT_TRUE(copy.is_object()) << readAll(dir_ / L"copy.json");
  EXPECT_EQ(copy.at("args").get<std::vector<std::string>>(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  EXPECT_EQ(copy.at("marker"), "1");
  EXPECT_EQ(copy.at("report_env"), "") << "the report channel's variable is left for the copy's own programs";
  EXPECT_TRUE(copy.at("bound").get<bool>()) << "the new copy could not listen on the address the old one released";
}

TEST_F(WindowsRestartTest, ACopyThatDoesNotComeToListenIsEndedAndTheAddressTakenBack) {
  struct failCase {
    std::string mode;
    int reportMs;
    std::string logged;
  };
  const std::vector<failCase> cases = {
      {"quit", 20000, "restart: the new copy ended before it listened"},
      {"hang", 1500, "restart: the new copy did not listen within 1.5s"},
  };
  for (const failCase& c : cases) {
    std::error_code ec;
    fs::remove(dir_ / L"copy.json", ec);
    auto ran = run(probeArgs(c.mode, c.reportMs));
    ASSERT_TRUE(ran) << c.mode << ": " << ran.error().text();
    EXPECT_EQ(ran->exitStatus, 3) << c.mode << ": " << ran->errors;
    EXPECT_EQ(ran->output, R"({"retaken":true,"went_on":true})") << c.mode;
    EXPECT_NE(ran->errors.find(c.logged), std::string::npos) << c.mode << ": " << ran->errors;

    // The copy ran (so the failure is its own) and is gone.
    const nlohmann::json copy = copyInfo();
    ASSERT_TRUE(copy.is_object()) << c.mode;
    HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, copy.at("pid").get<DWORD>());
    if (p != nullptr) {
      EXPECT_EQ(::WaitForSingleObject(p, 0), WAIT_OBJECT_0) << c.mode << ": the silent copy still runs";
      ::CloseHandle(p);
    }
  }
}

TEST_F(WindowsRestartTest, AProgramThatCannotStartLeavesTheListenerWithThisCopy) {
  std::vector<std::string> steps;
  platform::restartWith(narrow((dir_ / L"no-such-program.exe").native()), {"--service"},
                        {.release = [&] { steps.push_back("release"); }, .retake = [&] { steps.push_back("retake"); }});
  EXPECT_EQ(steps, (std::vector<std::string>{"release", "retake"}));
}

// A started program inherits its streams and the one handle passed to it,
// never another inheritable handle of this process (a socket of the old copy
// would keep its connections, or its address, open in the new one).
TEST(WindowsStartedProgram, InheritsOnlyItsStreamsAndThePassedHandle) {
  HANDLE strayRead = nullptr;
  HANDLE strayWrite = nullptr;
  HANDLE passRead = nullptr;
  HANDLE passWrite = nullptr;
  ASSERT_TRUE(::CreatePipe(&strayRead, &strayWrite, nullptr, 0));
  ASSERT_TRUE(::CreatePipe(&passRead, &passWrite, nullptr, 0));
  ASSERT_TRUE(::SetHandleInformation(strayWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  const std::string helper = narrow(testsupport::besideTest(CORVEL_SHOW_ARGS).native());
  auto started = platform::windows::startProcess({helper, "--hang"}, {.hideConsole = true}, {.pass = passWrite}, true);
  ASSERT_TRUE(started) << started.error().text();
  ::CloseHandle(strayWrite);
  ::CloseHandle(passWrite);
  DWORD available = 0;
  // Still open in the program: the passed write end. Closed everywhere: the
  // stray one, which the program never got.
  EXPECT_TRUE(::PeekNamedPipe(passRead, nullptr, 0, nullptr, &available, nullptr))
      << "the passed handle did not reach the program";
  EXPECT_FALSE(::PeekNamedPipe(strayRead, nullptr, 0, nullptr, &available, nullptr))
      << "the program inherited a handle it was not given";
  ::TerminateProcess(static_cast<HANDLE>(started->process), 1);
  ::WaitForSingleObject(static_cast<HANDLE>(started->process), 10000);
  ::CloseHandle(strayRead);
  ::CloseHandle(passRead);
}

// The node's sockets cannot be inherited at all: even a program started the
// old way, inheriting every inheritable handle, gets neither the listening
// socket (its address is free again once the node lets go) nor a connection
// (which ends when the node closes it).
TEST(WindowsStartedProgram, NeverHoldsTheNodesSockets) {
  auto listener = platform::Listener::open("127.0.0.1:0", "127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().text();
  const int port = (*listener)->port();
  SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(client, INVALID_SOCKET);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  bool failed = false;
  const platform::Socket accepted = (*listener)->accept(failed);
  ASSERT_NE(accepted, platform::kNoSocket);

  std::wstring cmd = L"\"" + testsupport::besideTest(CORVEL_SHOW_ARGS).native() + L"\" --hang";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  ::CloseHandle(pi.hThread);

  platform::close(accepted);
  listener->reset();
  // The connection ends: nothing else holds the accepted socket.
  DWORD timeout = 10000;
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
  char byte = 0;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0) << "the program holds the accepted connection";
  // The address is free: nothing else holds the listening socket.
  auto again = platform::Listener::open("127.0.0.1:" + std::to_string(port), "127.0.0.1", port);
  EXPECT_TRUE(again) << "the program holds the listening socket: " << again.error().text();

  ::closesocket(client);
  ::TerminateProcess(pi.hProcess, 1);
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hProcess);
}

// The channel a copy takes at its start: only a pipe handle of its own, and
// the variable is gone afterwards either way.
TEST(WindowsRestartReport, TakesOnlyAPipeHandleAndReportsOnIt) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  auto number = [](HANDLE h) { return std::to_string(reinterpret_cast<std::uintptr_t>(h)); };
  const std::string name(platform::restartReportEnv);

  struct takeCase {
    std::string value;
    bool restarted;
  };
  for (const takeCase& c : std::vector<takeCase>{{"", false},
                                                 {"abc", false},
                                                 {number(writeEnd) + "x", false},
                                                 {"-" + number(writeEnd), false},
                                                 {number(event), false},
                                                 {"99999999999", false}}) {
    platform::setenv(name.c_str(), c.value);
    platform::restartReport report = platform::restartReport::take();
    EXPECT_EQ(report.restarted(), c.restarted) << c.value;
    EXPECT_EQ(platform::getenv(name.c_str()), "") << c.value;
  }

  platform::setenv(name.c_str(), number(writeEnd));
  {
    platform::restartReport report = platform::restartReport::take();
    ASSERT_TRUE(report.restarted());
    EXPECT_EQ(platform::getenv(name.c_str()), "");
    report.listening();
    report.listening();  // once only
  }
  char buf[4] = {};
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(readEnd, buf, sizeof(buf), &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "1");
  // The write end was closed with the report: the pipe is broken now.
  EXPECT_FALSE(::ReadFile(readEnd, buf, sizeof(buf), &got, nullptr));
  ::CloseHandle(readEnd);
  ::CloseHandle(event);
}

}  // namespace
