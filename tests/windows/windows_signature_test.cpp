// Code signatures on Windows: programs that are unsigned, changed after
// signing, or signed under a root this computer does not trust are refused;
// a program signed under a trusted root is accepted and held unchanged until
// it has started. The signed programs are made at build time
// (sign_fixture.sh) from the show-args helper with throw-away keys. The test
// root is trusted only while a test needs it, in the current user's root
// store of the tests' own Wine prefix (on a real Windows PC that store asks
// the user first: these tests are for Wine). Each verification runs in a
// fresh process (signature_probe), which sees the roots trusted at its start.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/windows_text.h"
#include "platform/capture.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "windows/beside_test.h"

namespace {

namespace fs = std::filesystem;
using corvel::win::narrow;
using corvel::win::widen;

using testsupport::besideTest;
fs::path fixture(const std::string& name) { return besideTest(CORVEL_SIGNATURE_DIR "/" + name); }
std::string utf8(const fs::path& p) { return narrow(p.native()); }

using testsupport::readAll;

// The test root in the current user's root store while this lives.
class trustedRoot {
 public:
  trustedRoot() {
    const std::string der = readAll(fixture("trusted-root.der"));
    store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store_ == nullptr || der.empty()) return;
    added_ = ::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                &cert_) != FALSE &&
             // Written to the registry now, where other processes read it.
             ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr) != FALSE;
  }
  ~trustedRoot() {
    if (cert_ != nullptr) ::CertDeleteCertificateFromStore(cert_);  // frees the context too
    if (store_ != nullptr) {
      ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
      ::CertCloseStore(store_, 0);
    }
  }
  trustedRoot(const trustedRoot&) = delete;
  trustedRoot& operator=(const trustedRoot&) = delete;
  bool ok() const { return added_; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
  bool added_ = false;
};

struct probeRun {
  int status = -1;
  std::string output;
};

// signature_probe on `program` with `args`.
probeRun probe(const fs::path& program, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {utf8(besideTest(CORVEL_SIGNATURE_PROBE)), utf8(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = platform::runCapture(argv, {.timeout = std::chrono::seconds(30)});
  if (!run) return {-1, run.error().text()};
  return {run->exitStatus, run->output};
}

class WindowsSignatureTest : public ::testing::Test {
 protected:
  // A copy of the signed program with one byte of its signed contents
  // changed (in the DOS stub's message, so that it would still run).
  fs::path tampered() const {
    std::string bytes = readAll(fixture("signed.exe"));
    const std::string stub = "This program cannot be run";
    auto at = std::search(bytes.begin(), bytes.end(), stub.begin(), stub.end());
    if (at == bytes.end()) return {};
    *at = 't';
    const fs::path out = dir_ / L"tampered.exe";
    testsupport::writeAll(out, bytes);
    return out;
  }

  testsupport::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

constexpr std::string_view kUntrustedRoot = "its signature does not lead to a root this computer trusts (";

TEST_F(WindowsSignatureTest, RefusesWhatItCannotTrustEvenWithTheTestRootTrusted) {
  trustedRoot root;
  ASSERT_TRUE(root.ok());
  const fs::path changed = tampered();
  ASSERT_FALSE(changed.empty());
  struct refusalCase {
    std::string what;
    fs::path file;
    std::string_view reason;  // how the refusal starts
  };
  const std::vector<refusalCase> cases = {
      {"unsigned", besideTest(CORVEL_SHOW_ARGS), "it is not signed ("},
      {"changed after signing", changed, "its signature does not match its contents ("},
      {"signed under a root not trusted", fixture("foreign.exe"), kUntrustedRoot},
      {"signed without its chain", fixture("leaf-only.exe"), kUntrustedRoot},
      {"missing", dir_ / L"absent.exe", "open "},
  };
  for (const refusalCase& c : cases) {
    const probeRun run = probe(c.file);
    EXPECT_EQ(run.status, 1) << c.what << ": " << run.output;
    EXPECT_EQ(run.output.rfind(c.reason, 0), 0u) << c.what << ": " << run.output;
  }
}

TEST_F(WindowsSignatureTest, TheTestPublisherIsAcceptedOnlyWhileItsRootIsTrusted) {
  const fs::path signedExe = fixture("signed.exe");
  probeRun before = probe(signedExe, {"--exit", "0"});
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.output.rfind(kUntrustedRoot, 0), 0u) << before.output;
  {
    trustedRoot root;
    ASSERT_TRUE(root.ok());
    probeRun trusted = probe(signedExe, {"--exit", "0"});
    EXPECT_EQ(trusted.status, 0) << trusted.output;
  }
  probeRun after = probe(signedExe, {"--exit", "0"});
  EXPECT_EQ(after.status, 1) << after.output;
}

TEST_F(WindowsSignatureTest, AVerifiedProgramIsHeldUnchangedButStarts) {
  const fs::path copy = dir_ / L"installer \u00e9t\u00e9.exe";  // a blank and non-ASCII letters in its path
  fs::copy_file(fixture("signed.exe"), copy);
  trustedRoot root;
  ASSERT_TRUE(root.ok());
  const probeRun run = probe(copy, {"--exit", "7"});
  ASSERT_EQ(run.status, 0) << run.output;
  const auto out = nlohmann::json::parse(run.output);
  EXPECT_FALSE(out.at("writable").get<bool>());
  EXPECT_FALSE(out.at("removable").get<bool>());
  EXPECT_FALSE(out.at("movable").get<bool>());
  EXPECT_EQ(out.at("exit").get<int>(), 7) << out.at("start_error").get<std::string>();
  // Let go once the probe ended: the file is the user's again.
  EXPECT_TRUE(fs::exists(copy));
  HANDLE writer = ::CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
}

}  // namespace
