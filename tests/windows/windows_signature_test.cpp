// Code signatures on Windows: programs that are unsigned, changed after
// signing, signed under a root this computer does not trust or signed by
// another publisher than the one expected are refused; a program signed by
// that publisher under a trusted root is accepted and held unchanged until
// it has started. The same check keeps the update's installers to the
// product's publisher (a refused one is removed) and a downloaded ONNX
// Runtime to its own. The signed programs are made at build time
// (sign_fixture.sh) from the show-args helper with throw-away keys. The test
// root is trusted only while a test needs it, in the current user's root
// store of the tests' own Wine prefix (on a real Windows PC that store asks
// the user first: these tests are for Wine). Each verification runs in a
// fresh process (signature_probe), which sees the roots trusted at its start.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/windows_text.h"
#include "hosting/ort_lib.h"
#include "hosting/runtime_check.h"
#include "hosting/test_archives.h"
#include "platform/capture.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "support/digest.h"
#include "support/fake_lumora.h"
#include "support/temp_dir.h"
#include "update/updater.h"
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

// The publisher of the test programs (sign_fixture.sh).
constexpr std::string_view kTestPublisher = "Corvel Test Publisher";

// signature_probe on `program` with `args`, expecting `publisher`.
probeRun probe(const fs::path& program, const std::vector<std::string>& args = {},
               std::string_view publisher = kTestPublisher) {
  std::vector<std::string> argv = {utf8(besideTest(CORVEL_SIGNATURE_PROBE)), std::string(publisher), utf8(program)};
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

// Signed under the trusted root, but not by the publisher expected; the
// publisher is the signer's common name, matched exactly.
TEST_F(WindowsSignatureTest, OnlyTheExpectedPublisherIsAccepted) {
  trustedRoot root;
  ASSERT_TRUE(root.ok());
  struct publisherCase {
    std::string what;
    fs::path file;
    std::string publisher;
    std::string refusal;  // "" when accepted
  };
  const std::vector<publisherCase> cases = {
      {"another publisher", fixture("other-publisher.exe"), std::string(kTestPublisher),
       "it is signed by \"Corvel Other Publisher\", not by \"Corvel Test Publisher\""},
      {"the product's name expected", fixture("signed.exe"), "Lumora",
       "it is signed by \"Corvel Test Publisher\", not by \"Lumora\""},
      {"another letter case", fixture("signed.exe"), "corvel test publisher",
       "it is signed by \"Corvel Test Publisher\", not by \"corvel test publisher\""},
      {"a part of the name", fixture("signed.exe"), "Corvel Test",
       "it is signed by \"Corvel Test Publisher\", not by \"Corvel Test\""},
      {"no publisher named", fixture("signed.exe"), "", "it is signed by \"Corvel Test Publisher\", not by \"\""},
      {"the publisher expected", fixture("signed.exe"), std::string(kTestPublisher), ""},
      {"the product's publisher", fixture("product.exe"), "Lumora", ""},
  };
  for (const publisherCase& c : cases) {
    const probeRun run = probe(c.file, {"--exit", "0"}, c.publisher);
    if (c.refusal.empty()) {
      EXPECT_EQ(run.status, 0) << c.what << ": " << run.output;
    } else {
      EXPECT_EQ(run.status, 1) << c.what << ": " << run.output;
      EXPECT_EQ(run.output, c.refusal) << c.what;
    }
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

// ---------------------------------------------------------------------------
// The update's installer and the runtime download, checked in this process
// (Wine's chain engine reads the trusted roots at its first use, so each
// test trusts the root before anything here builds a chain).

using testsupport::FakeAnswer;
using testsupport::FakeLumora;

// Waits until the updater's state is `state` (or 30 s pass).
update::updateStatus waitState(const update::updater& u, const std::string& state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  update::updateStatus s = u.snapshot();
  while (s.State != state && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s = u.snapshot();
  }
  return s;
}

TEST_F(WindowsSignatureTest, OnlyTheProductPublishersInstallerIsStartedAndARefusedOneIsRemoved) {
  trustedRoot root;
  ASSERT_TRUE(root.ok());
  const std::string asset = update::updateAsset("9.9.9");
  struct installerCase {
    std::string what;
    fs::path source;
    std::string error;  // "" when started
  };
  const std::vector<installerCase> cases = {
      {"another publisher", fixture("other-publisher.exe"),
       std::string(update::kUntrustedInstaller) + ": it is signed by \"Corvel Other Publisher\", not by \"Lumora\""},
      {"the test publisher", fixture("signed.exe"),
       std::string(update::kUntrustedInstaller) + ": it is signed by \"Corvel Test Publisher\", not by \"Lumora\""},
      {"the product's publisher", fixture("product.exe"), ""},
  };
  for (const installerCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = readAll(c.source);
    ASSERT_FALSE(bytes.empty());
    FakeLumora server;
    server.setDefault("/models.json", FakeAnswer::json(R"({"corvel":{"latest":"9.9.9","download_base":")" +
                                                       server.url("/rel") + R"("}})"));
    server.serveFile("/rel/" + asset, bytes);
    server.serveFile("/rel/" + asset + ".sha256", testsupport::sha256Of(bytes) + "  " + asset + "\n");
    testsupport::TempDir cache;
    update::updaterSettings settings;  // the real start, and the product's publisher
    settings.manifestURL = server.url("/models.json");
    settings.updateDir = cache.path() / L"lumora-corvel-update";
    settings.canInstall = [] { return true; };
    update::updater u("0.2.2", settings);
    u.check();
    ASSERT_TRUE(u.install());
    const fs::path installer = settings.updateDir / widen(asset);
    if (c.error.empty()) {
      const update::updateStatus s = waitState(u, "installing");
      EXPECT_EQ(s.State, "installing");
      EXPECT_EQ(s.Error, "");
      EXPECT_TRUE(fs::exists(installer));
      // It ran: the show-args helper signed as the product ends by itself.
      continue;
    }
    const update::updateStatus s = waitState(u, "error");
    EXPECT_EQ(s.State, "error");
    EXPECT_EQ(s.Error.rfind(c.error, 0), 0u) << s.Error;
    EXPECT_FALSE(fs::exists(installer)) << "a refused installer stayed in the update folder";
  }
}

// A runtime archive of ONNX Runtime's libraries as `folder` holds them.
std::string runtimeArchive(const fs::path& folder) {
  using hostingtest::archiveMember;
  const std::string top = "onnxruntime-win-x64-1.26.0/lib/";
  return hostingtest::buildArchive(hostingtest::archiveFormat::zip,
                                   {archiveMember::file(top + "onnxruntime.dll", readAll(folder / L"onnxruntime.dll")),
                                    archiveMember::file(top + "onnxruntime_providers_shared.dll",
                                                        readAll(folder / L"onnxruntime_providers_shared.dll"))});
}

TEST_F(WindowsSignatureTest, ADownloadedRuntimeIsUsedOnlyWhenItsPublisherSignedIt) {
  trustedRoot root;
  ASSERT_TRUE(root.ok());
  struct runtimeCase {
    std::string what;
    fs::path libs;          // the folder of the archive's libraries
    std::string publisher;  // the one expected
    std::string error;      // "" when the runtime is used
  };
  const std::string microsoft(hosting::kRuntimePublisher);
  // ONNX Runtime as published, signed by Microsoft: Wine's own root list
  // holds Microsoft's code-signing root, so it verifies here as on Windows.
  ASSERT_TRUE(fs::exists(CORVEL_ORT_WINDOWS_LIBRARY)) << "run scripts/bootstrap.sh";
  const fs::path published = fs::path(CORVEL_ORT_WINDOWS_LIBRARY).parent_path();
  const std::vector<runtimeCase> cases = {
      {"as published, by Microsoft", published, microsoft, ""},
      {"as published, another publisher expected", published, std::string(kTestPublisher),
       "onnxruntime download: onnxruntime.dll was refused: it is signed by \"Microsoft Corporation\", not by "
       "\"Corvel Test Publisher\""},
      {"signed by the test publisher, Microsoft expected", fixture("publisher-libs"), microsoft,
       "onnxruntime download: onnxruntime.dll was refused: it is signed by \"Corvel Test Publisher\", not by "
       "\"Microsoft Corporation\""},
      {"signed by another publisher", fixture("other-publisher-libs"), std::string(kTestPublisher),
       "onnxruntime download: onnxruntime.dll was refused: it is signed by \"Corvel Other Publisher\", not by "
       "\"Corvel Test Publisher\""},
      {"signed by the publisher expected", fixture("publisher-libs"), std::string(kTestPublisher), ""},
  };
  EXPECT_EQ(microsoft, "Microsoft Corporation");
  for (const runtimeCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLumora server;
    const std::string archive = runtimeArchive(c.libs);
    server.serveFile("/ort/" + std::string(hosting::ortAsset), archive);
    const fs::path models = dir_ / widen(c.what) / L"models";
    hosting::ortLibSettings settings;  // the real check
    settings.releaseLocation = server.url("/ort/");
    settings.publisher = c.publisher;
    settings.fetch.tempFolder = dir_;
    std::vector<std::string> logs;
    auto lib = hosting::ensureORTLib(
        models, [&](std::string_view l) { logs.emplace_back(l); }, settings);
    if (!c.error.empty()) {
      ASSERT_FALSE(lib);
      EXPECT_EQ(lib.error().text(), c.error);
      EXPECT_FALSE(fs::exists(models / L"runtime" / L"cpu"));
      continue;
    }
    ASSERT_TRUE(lib) << lib.error().text();
    EXPECT_EQ(logs.at(1), "ocr: onnxruntime archive " + std::string(hosting::ortAsset) +
                              " has no known SHA-256 — its libraries are signed by \"" + c.publisher + "\" (sha256 " +
                              testsupport::sha256Of(archive) + ")");
    // The library is ONNX Runtime itself (re-signed or not), and loads.
    hostingtest::expectOrtRelease(*lib);
  }
}

}  // namespace
