// The GPU runtime installation of a whole node on a machine whose driver
// reports a GPU: the runtime comes from a release location and a package
// index on loopback, the nine steps show on /status, and the node restarts
// itself onto the new runtime.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/files.h"
#include "e2e/node_harness.h"
#include "hosting/gpu_install.h"
#include "hosting/test_archives.h"
#include "modelfiles/assets.h"
#include "platform/platform.h"
#include "platform/runtime_names.h"
#include "support/digest.h"
#include "support/fake_lumora.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using e2e::countOf;
using namespace std::chrono_literals;
using hostingtest::archiveFormat;
using hostingtest::archiveMember;
using testsupport::FakeAnswer;
using testsupport::FakeLatch;
using testsupport::FakeLumora;
using testsupport::readAll;
using testsupport::sha256Of;

const fs::path kCpuRuntime = CORVEL_ORT_LIBRARY;
const std::string kCoreLib = "libonnxruntime.so.1.26.0";
const std::string kHeartbeat = "/api/node/heartbeat";

// A folder whose nvidia-smi reports one GPU on a CUDA 12.4 driver, as the
// real tool prints it.
fs::path fakeDriverTools(const testsupport::TempDir& dir) {
  fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path smi = bin / "nvidia-smi";
  testsupport::writeAll(
      smi,
      "#!/bin/sh\n"
      "if [ \"$#\" -eq 0 ]; then\n"
      "  echo '| NVIDIA-SMI 550.54.14              Driver Version: 550.54.14      CUDA Version: 12.4     |'\n"
      "  exit 0\n"
      "fi\n"
      "if [ \"$1\" = '--query-gpu=index,name,memory.total' ]; then\n"
      "  echo '0, NVIDIA GeForce RTX 4090, 24564'\n"
      "  exit 0\n"
      "fi\n"
      "exit 2\n");
  fs::permissions(smi, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return bin;
}

// The OCR heartbeat answer with its one node on the GPU, allowed to serve.
std::string gpuHeartbeatAnswer() {
  std::string answer = e2e::ocrHeartbeatAnswer();
  const std::string cpuNode = R"("node_id":"n1","name":"CPU","device_kind":"cpu")";
  const auto at = answer.find(cpuNode);
  EXPECT_NE(at, std::string::npos) << answer;
  if (at != std::string::npos) answer.replace(at, cpuNode.size(), R"("node_id":"g1","name":"GPU","device_kind":"gpu")");
  return answer;
}

// Whether `pid` holds the socket listening on TCP `port` (IPv4 or IPv6).
bool listensOn(pid_t pid, int port) {
  std::set<std::string> inodes;
  const std::string local = fmt::format(":{:04X} ", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(readAll(table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, localAddr, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> localAddr >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && (localAddr + " ").ends_with(local)) inodes.insert("socket:[" + inode + "]");
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code linkEc;
    if (inodes.contains(fs::read_symlink(it->path(), linkEc).string())) return true;
  }
  return false;
}

// The release location and package index on loopback. Each of the nine
// downloads (the archive, then the index document of each package) is held
// until the test lets it go, so that every step can be seen on /status.
struct Mirror {
  FakeLumora server{testsupport::FakeLumoraOptions{.tokenPolicy = testsupport::FakeTokenPolicy::ignore}};
  std::vector<std::shared_ptr<FakeLatch>> latches;
  std::vector<std::string> packages = hosting::cudaWheels("cu12");

  Mirror() {
    for (int i = 0; i < hosting::gpuInstallSteps; ++i) latches.push_back(std::make_shared<FakeLatch>());
  }

  static std::string archiveName() { return std::string(platform::ortGpuArchiveFor("cuda12")); }
  std::string archivePath() const { return "/ort/" + archiveName(); }
  static std::string indexPath(const std::string& pkg) { return "/pypi/" + pkg + "/json"; }
  static std::string wheelName(const std::string& pkg) {
    return fmt::format("{}-1.0-py3-none-manylinux2014_x86_64.whl", pkg);
  }
  static std::string wheelPath(const std::string& pkg) { return "/files/" + wheelName(pkg); }
  // The stand-in library a package holds.
  static std::string standInLib(const std::string& pkg) { return fmt::format("lib{}.so.12", hosting::cudaLabel(pkg)); }

  // What the node's environment points at the mirror.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{hosting::ortReleaseURLEnv, server.url("/ort/")}, {hosting::pypiURLEnv, server.origin()}};
  }

  // The GPU archive in the GPU build's layout, its core library being the
  // CPU runtime the tests use, so the restarted node really loads it;
  // without it when not `withCore`.
  void serveArchive(bool withCore = true) {
    const std::string top = archiveName().substr(0, archiveName().size() - 4) + "/";
    std::vector<archiveMember> members = {
        archiveMember::file(top + "lib/libonnxruntime_providers_shared.so",
                            readAll(kCpuRuntime.parent_path() / "libonnxruntime_providers_shared.so")),
        archiveMember::file(top + "include/onnxruntime_c_api.h", "header")};
    if (withCore) members.push_back(archiveMember::file(top + "lib/" + kCoreLib, readAll(kCpuRuntime)));
    FakeAnswer a = FakeAnswer::bytes(hostingtest::buildArchive(archiveFormat::tgz, members));
    a.hold = latches[0];
    server.enqueue(archivePath(), std::move(a));
  }

  // Each package: a wheel with one stand-in library under the package's
  // library folder, and the index document naming it with its digest (that
  // of other bytes for `wrongDigest`); the index answers 500 for `indexFails`.
  void servePackages(const std::string& wrongDigest = "", const std::string& indexFails = "") {
    for (std::size_t i = 0; i < packages.size(); ++i) {
      const std::string& pkg = packages[i];
      const std::string mod = hosting::cudaLabel(pkg);
      std::string bytes = hostingtest::buildArchive(
          archiveFormat::zip, {archiveMember::file(fmt::format("nvidia/{}/lib/{}", mod, standInLib(pkg)), pkg),
                               archiveMember::file(fmt::format("nvidia/{}/include/{}.h", mod, mod), "h")});
      const std::string digest = sha256Of(pkg == wrongDigest ? bytes + "x" : bytes);
      server.serveFile(wheelPath(pkg), bytes);
      FakeAnswer a = FakeAnswer::json(
          fmt::format(R"({{"info":{{"name":"{0}"}},"urls":[{{"filename":"{1}","packagetype":"bdist_wheel","url":"{2}",)"
                      R"("digests":{{"sha256":"{3}"}}}}]}})",
                      pkg, wheelName(pkg), server.url(wheelPath(pkg)), digest));
      if (pkg == indexFails) a = FakeAnswer::text(500, "index down");
      a.hold = latches[i + 1];
      server.enqueue(indexPath(pkg), std::move(a));
    }
  }
};

// The installation progress as /status shows it.
using gpuShown = std::tuple<bool, int, int, std::string>;

gpuShown gpuOf(const corvel::json::Value& status) {
  const corvel::json::Value* g = status.is_object() ? corvel::json::findField(status, "gpu") : nullptr;
  if (g == nullptr || !g->is_object()) return {false, -1, -1, "no gpu section"};
  return {g->value("installing", false), g->value("step", -1), g->value("total", -1), g->value("label", "")};
}

// The node started with the fake driver first on PATH and the mirror's
// addresses, paired with `fake`, which lets its GPU node serve.
struct GpuNode {
  FakeLumora fake;
  Mirror mirror;
  testsupport::TempDir tools;
  e2e::Node n;
  fs::path models = n.cfg.path() / "models";
  fs::path bin = fakeDriverTools(tools);
  fs::path tmp = tools.path() / "tmp";  // the node's temporary folder

  // The OCR models (the page's region detector and the real PaddleOCR
  // models), so that an OCR unit can run.
  void placeModels() {
    fs::create_directories(models);
    fs::create_symlink(fs::path(CORVEL_PAGE_DETECTORS) / "p4_lone.detector.onnx", models / "detector.onnx");
    for (const char* m :
         {"PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
      fs::create_symlink(fs::path(CORVEL_OCR_FIXTURE_MODELS) / m, models / m);
    }
  }

  void start() {
    fake.setToken("T1");
    fake.setDefault(kHeartbeat, FakeAnswer::json(gpuHeartbeatAnswer()));
    auto env = mirror.env();
    env["PATH"] = bin.string() + ":" + platform::getenv("PATH");
    fs::create_directories(tmp);
    env["TMPDIR"] = tmp.string();
    n.start({"--server", fake.baseUrl(), "--token", "T1", "--models", models.string()}, env);
  }

  std::string log() const { return readAll(n.cfg.path() / "corvel.log"); }

  // The runtime folder's entries.
  std::set<std::string> runtimeEntries() const {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(models / "runtime", ec), end; !ec && it != end; it.increment(ec)) {
      out.insert(it->path().filename().string());
    }
    return out;
  }

  // Whether the temporary folder is empty (downloads are removed).
  bool noTemporaries() const { return fs::is_empty(tmp); }

  // Waits until the log holds `line`.
  bool waitLog(const std::string& line, std::chrono::seconds timeout = 60s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log().find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Polls /status until the progress shows `step` of the installation,
  // adding each change it sees to `seen`.
  bool waitStep(int step, std::vector<gpuShown>& seen, std::chrono::seconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      gpuShown g = gpuOf(n.status());
      if (seen.empty() || seen.back() != g) seen.push_back(g);
      if (std::get<1>(g) == step && std::get<0>(g)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

const std::vector<std::string> kLabels = {"ONNX Runtime (GPU)", "cuda-runtime", "cublas",   "cudnn", "curand", "cufft",
                                          "cusparse",           "cuda-nvrtc",   "nvjitlink"};

TEST(GpuInstallWhole, TheNodeInstallsTheGpuRuntimeAndRestartsOntoIt) {
  GpuNode g;
  g.mirror.serveArchive();
  g.mirror.servePackages();
  g.placeModels();
  ASSERT_NO_FATAL_FAILURE(g.start());
  e2e::Node& n = g.n;
  const pid_t first = n.proc->pid();
  EXPECT_EQ(n.status().value("variant", "none"), "none") << "starts on the CPU";

  // Every step shows while its download is held, in order, and the runtime
  // folder appears only once all of them are done.
  std::vector<gpuShown> seen;
  std::string cfgBefore;
  for (int step = 1; step <= hosting::gpuInstallSteps; ++step) {
    ASSERT_TRUE(g.waitStep(step, seen)) << "step " << step << "\n" << g.log();
    EXPECT_FALSE(fs::exists(g.models / "runtime" / "cuda12")) << "step " << step;
    if (step == hosting::gpuInstallSteps) cfgBefore = readAll(n.cfgPath());
    g.mirror.latches[static_cast<std::size_t>(step - 1)]->release();
  }
  if (!seen.empty() && seen.front() == gpuShown{false, 0, 0, ""}) seen.erase(seen.begin());
  std::vector<gpuShown> want;
  for (int step = 1; step <= hosting::gpuInstallSteps; ++step) {
    want.emplace_back(true, step, hosting::gpuInstallSteps, kLabels[static_cast<std::size_t>(step - 1)]);
  }
  EXPECT_EQ(seen, want);

  // The first copy ends by itself once the new one is started.
  auto exitStatus = n.proc->wait(60s);
  ASSERT_TRUE(exitStatus.has_value()) << g.log();
  EXPECT_EQ(*exitStatus, 0);
  std::optional<pid_t> second = e2e::waitForNode(n.cfgPath(), first);
  ASSERT_TRUE(second.has_value()) << g.log();
  e2e::Reaper reaper{*second};
  EXPECT_NE(*second, first);

  // The same port answers, from the new copy, which runs on the GPU runtime
  // and says so in its heartbeat. The first copy ended only once the new one
  // listened: the port was never left without a listener by both.
  ASSERT_TRUE(testsupport::waitForListener(n.port, 30s));
  EXPECT_TRUE(listensOn(*second, n.port));
  EXPECT_EQ(n.call("GET", "/health").status, 200);
  corvel::json::Value s = n.status();
  EXPECT_EQ(s.value("variant", ""), "cuda12") << s.dump();
  EXPECT_EQ(gpuOf(s), (gpuShown{false, 0, 0, ""}));
  ASSERT_TRUE(g.fake.waitFor(kHeartbeat, 2)) << g.log();
  EXPECT_NE(g.fake.requests(kHeartbeat).back().body.find(R"("gpu_variant":"cuda12")"), std::string::npos)
      << g.fake.requests(kHeartbeat).back().body;

  // The runtime folder: the core library as served, the other runtime
  // library and the eight packages' libraries, flat; nothing else beside it.
  const fs::path folder = g.models / "runtime" / "cuda12";
  std::set<std::string> wantFiles = {kCoreLib, "libonnxruntime_providers_shared.so"};
  for (const std::string& pkg : g.mirror.packages) wantFiles.insert(Mirror::standInLib(pkg));
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, wantFiles);
  EXPECT_EQ(sha256Of(readAll(folder / kCoreLib)), sha256Of(readAll(kCpuRuntime)));
  EXPECT_EQ(g.runtimeEntries(), (std::set<std::string>{"cuda12"}));
  EXPECT_TRUE(g.noTemporaries());

  // Its arguments are the first copy's without the pairing; its environment
  // holds the marker once and the same search path.
  std::vector<std::string> args = e2e::procList(*second, "cmdline");
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"--service", "--addr", n.addr(), "--config", n.cfgPath(), "--models",
                                      g.models.string()}));
  int markers = 0;
  for (const std::string& e : e2e::procList(*second, "environ")) {
    if (e.starts_with("OCR_NODE_NO_OPEN=")) {
      ++markers;
      EXPECT_EQ(e, "OCR_NODE_NO_OPEN=1");
    }
    if (e.starts_with("PATH=")) {
      EXPECT_TRUE(e.starts_with("PATH=" + g.bin.string() + ":")) << e;
    }
  }
  EXPECT_EQ(markers, 1);

  // The configuration file is as the first copy left it.
  EXPECT_EQ(readAll(n.cfgPath()), cfgBefore);

  // The new copy has applied an answer (its GPU node claims) and has not
  // downloaded anything again.
  const std::size_t claims = g.fake.count("/api/node/claim");
  EXPECT_TRUE(g.fake.waitFor("/api/node/claim", claims + 1, 30s)) << g.log();
  EXPECT_EQ(::kill(*second, 0), 0) << "the restarted copy ended";
  EXPECT_FALSE(e2e::findNode(n.cfgPath(), *second).has_value()) << "a third copy";
  EXPECT_EQ(g.mirror.server.count(g.mirror.archivePath()), 1u);
  for (const std::string& pkg : g.mirror.packages) {
    EXPECT_EQ(g.mirror.server.count(Mirror::indexPath(pkg)), 1u) << pkg;
    EXPECT_EQ(g.mirror.server.count(Mirror::wheelPath(pkg)), 1u) << pkg;
  }

  // The GPU node's engine runs on the installed library: an OCR unit is
  // answered with the page's text, by a process that has that library mapped.
  auto page = corvel::readFile(fs::path(CORVEL_TEST_PAGES) / "p4_lone.png");
  ASSERT_TRUE(page) << page.error().text();
  g.fake.enqueue("/api/node/claim", FakeAnswer::json(R"({"work_id":"w1","task":"ocr","image_base64":")" +
                                                     corvel::base64StdEncode(*page) + R"("})"));
  ASSERT_TRUE(g.fake.waitFor("/api/node/result", 1, 120s)) << g.log();
  const std::string result = g.fake.requests("/api/node/result").front().body;
  const auto doc = corvel::json::parse(result);
  ASSERT_TRUE(doc) << result;
  EXPECT_NE(e2e::unitText(*doc).find("WAIT"), std::string::npos) << result;
  EXPECT_NE(readAll(fs::path("/proc") / std::to_string(*second) / "maps").find((folder / kCoreLib).string()),
            std::string::npos);

  const std::string log = g.log();
  EXPECT_EQ(
      countOf(log, "gpu: an enabled GPU node needs the cuda12 runtime \xE2\x80\x94 downloading (~2.5 GB)\xE2\x80\xA6"),
      1)
      << log;
  EXPECT_EQ(countOf(log, "gpu: runtime installed \xE2\x80\x94 restarting the node onto the GPU engine"), 1) << log;
  EXPECT_EQ(countOf(log, fmt::format("gpu: using {} from CORVEL_PYPI_URL", g.mirror.server.origin())), 2) << log;
  EXPECT_EQ(countOf(log, "download failed"), 0) << log;
  EXPECT_EQ(countOf(log, "address already in use"), 0) << log;
  EXPECT_EQ(countOf(log, "restart: "), 0) << log;
  EXPECT_EQ(countOf(log, " listening on " + n.addr()), 2) << log;
}

// A failed installation: one row per way it fails.
struct failureRow {
  std::string name;
  std::function<void(Mirror&)> serve;
  std::string error;       // what the failure line wraps (its start)
  std::string notFetched;  // a download after the failed step ("": none)
};

TEST(GpuInstallWhole, AFailedInstallLeavesTheNodeOnTheCpuWithNothingHalfInstalled) {
  const std::vector<failureRow> rows = {
      {"wheel digest",
       [](Mirror& m) {
         m.serveArchive();
         m.servePackages("nvidia-cudnn-cu12");
       },
       "downloading nvidia-cudnn-cu12: checksum mismatch: got ", Mirror::indexPath("nvidia-curand-cu12")},
      {"index 500",
       [](Mirror& m) {
         m.serveArchive();
         m.servePackages("", "nvidia-cublas-cu12");
       },
       "resolving nvidia-cublas-cu12: pypi nvidia-cublas-cu12: HTTP 500)", Mirror::indexPath("nvidia-cudnn-cu12")},
      {"no core library",
       [](Mirror& m) {
         m.serveArchive(false);
         m.servePackages();
       },
       "onnxruntime GPU lib not found after download)", ""},
  };
  for (const failureRow& row : rows) {
    SCOPED_TRACE(row.name);
    GpuNode g;
    for (const auto& latch : g.mirror.latches) latch->release();
    row.serve(g.mirror);
    ASSERT_NO_FATAL_FAILURE(g.start());
    e2e::Node& n = g.n;
    const pid_t first = n.proc->pid();

    const std::string failed = "gpu: cuda12 runtime download failed (" + row.error;
    ASSERT_TRUE(g.waitLog(failed)) << g.log();
    const std::string log = g.log();
    EXPECT_EQ(countOf(log, failed), 1) << log;
    EXPECT_NE(log.find(") \xE2\x80\x94 staying on CPU", log.find(failed)), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "download failed"), 1) << log;
    EXPECT_EQ(countOf(log, "gpu: runtime installed"), 0) << log;

    // The progress is cleared, the node runs on as it was, nothing after the
    // failed step was fetched, and nothing is left: no runtime folder, no
    // staging folder, no temporary download.
    corvel::json::Value s = n.status();
    EXPECT_EQ(gpuOf(s), (gpuShown{false, 0, 0, ""})) << s.dump();
    EXPECT_EQ(s.value("variant", "none"), "none");
    EXPECT_FALSE(n.proc->wait(0ms).has_value()) << "the node ended";
    EXPECT_FALSE(e2e::findNode(n.cfgPath(), first).has_value()) << "a restarted copy";
    if (!row.notFetched.empty()) {
      EXPECT_EQ(g.mirror.server.count(row.notFetched), 0u) << row.notFetched;
    }
    EXPECT_TRUE(g.runtimeEntries().empty()) << *g.runtimeEntries().begin();
    EXPECT_TRUE(g.noTemporaries());
  }
}

}  // namespace
