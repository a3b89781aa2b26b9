/*
 * Tests the model-file asset code: the built-in list, presence checks, digest stamps kept beside
 * files, single downloads into place, catalog-driven bundle passes, size limits, refused catalog
 * rows and cleanup of unfinished downloads. AssetsTest serves files from a fake server into a
 * temporary folder and records log lines, step reports and byte reports under one mutex. Byte
 * reports and hook step reports arrive through the client's shared reports object, the others
 * through callbacks the test passes in. The catalog is process-wide, so SetUp and TearDown clear
 * it. The concurrency tests hold a fake answer on a latch to make two passes overlap.
 */
#include "modelfiles/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>

#include "modelfiles/catalog.h"
#include "modelfiles/task_assets.h"
#include "support/fake_lumora.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ocr::assetSpec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::FakeAnswer;
using testsupport::FakeLatch;
using testsupport::FakeLumora;
using testsupport::readAll;
using testsupport::TempDir;
using testsupport::writeAll;

// Computes SHA-256 with OpenSSL's one-shot EVP_Digest and writes each byte as two lower-case hex
// digits, high nibble first, giving the 64-character form the asset code compares against.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 0xF]);
  }
  return out;
}

// Used to check that digests compare without regard to case.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Bytes that differ from position to position, so that a mixed or cut file
// never equals a whole one.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  // The seed shifts every byte, so two patterns of the same length with different seeds differ at
  // each position.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  return s;
}

// Writes new content of the same size and gives the file back its old time.
void replaceKeepingTime(const fs::path& p, const std::string& content) {
  // Restoring the old time keeps both size and time as a stamp recorded them, so only hashing can
  // notice the new content.
  auto t = fs::last_write_time(p);
  writeAll(p, content);
  fs::last_write_time(p, t);
}

// Moving the time makes any existing stamp stale without changing the content.
void shiftTime(const fs::path& p, std::chrono::seconds by) { fs::last_write_time(p, fs::last_write_time(p) + by); }

struct stepReport {
  // Fields follow the order of the step callback's arguments; byteReport follows the byte
  // callback. The defaulted == lets the matchers compare whole reports.
  int done, total;
  std::string name;
  bool operator==(const stepReport&) const = default;
};
struct byteReport {
  std::string name;
  int64_t done, total;
  bool operator==(const byteReport&) const = default;
};
// gtest uses these overloads to print reports in failure messages.
void PrintTo(const stepReport& r, std::ostream* os) {
  *os << "(" << r.done << ", " << r.total << ", " << r.name << ")";
}
void PrintTo(const byteReport& r, std::ostream* os) {
  *os << "(" << r.name << ", " << r.done << ", " << r.total << ")";
}

// Runs `pass` twice at once: the second starts while the first is held on
// `latch` in its download, and the latch opens a moment later. Both must
// succeed.
void passTwiceAtOnce(FakeLatch& latch, const std::function<corvel::Status()>& pass) {
  corvel::Status r1, r2;
  std::jthread t1([&] { r1 = pass(); });
  // The second pass starts only once the first is blocked inside its download.
  ASSERT_TRUE(latch.waitWaiting(1));
  std::jthread t2([&] { r2 = pass(); });
  // The sleep gives the second pass time to reach its own wait before the latch opens.
  std::this_thread::sleep_for(200ms);
  latch.release();
  t1.join();
  t2.join();
  // A failed ASSERT here returns only from this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(r1.has_value()) << r1.error().text();
  ASSERT_TRUE(r2.has_value()) << r2.error().text();
}

class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty catalog means the built-in list applies.
    ocr::SetCatalog({});
    // The client's reports, as start-up hands the node state's report in.
    client_.reports = std::make_shared<const ocr::downloadReports>(ocr::downloadReports{
        .steps =
            [this](int done, int total, const std::string& name) {
              std::lock_guard lk(mu_);
              hookSteps_.push_back({done, total, name});
            },
        .bytes =
            [this](const std::string& name, int64_t done, int64_t total) {
              std::lock_guard lk(mu_);
              bytes_.push_back({name, done, total});
            },
    });
  }
  void TearDown() override { ocr::SetCatalog({}); }

  // log() and steps() give the code under test callbacks that fill the fixture's own lists,
  // separate from the hooks inside client_.reports.
  ocr::assetLogFn log() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    };
  }
  ocr::assetProgressFn steps() {
    return [this](int done, int total, const std::string& name) {
      std::lock_guard lk(mu_);
      steps_.push_back({done, total, name});
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<stepReport> stepReports() {
    std::lock_guard lk(mu_);
    return steps_;
  }
  std::vector<byteReport> byteReports() {
    std::lock_guard lk(mu_);
    return bytes_;
  }
  // The step reports that reached the client's reports.
  std::vector<stepReport> hookSteps() {
    std::lock_guard lk(mu_);
    return hookSteps_;
  }
  // Called between passes so later expectations see only the reports of the newest pass.
  void clearReports() {
    std::lock_guard lk(mu_);
    lines_.clear();
    steps_.clear();
    hookSteps_.clear();
    bytes_.clear();
  }

  // Files of a folder (relative names, stamps and ".part" files included).
  static std::vector<std::string> filesIn(const fs::path& dir) {
    // Lists only regular files, with paths relative to dir and sorted, so ElementsAre comparisons
    // do not depend on the order of the directory walk.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  FakeLumora fake_;
  TempDir dir_;
  // The reports are attached in SetUp; copies of this client share them.
  ocr::downloadClient client_{.timeout = 60s};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<stepReport> steps_;
  std::vector<stepReport> hookSteps_;
  std::vector<byteReport> bytes_;
};

// ---- the built-in list ----------------------------------------------------------

TEST(DefaultAssets, TheBundleInOrderWithOnlyTheBrowserRuntimeFetchable) {
  std::vector<std::string> rels;
  for (const auto& a : ocr::defaultAssets()) rels.push_back(a.rel);
  EXPECT_THAT(rels, ElementsAre("detector.onnx", "PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx",
                                "ch_ppocr_mobile_v2.0_cls_mobile.onnx", "ppu/PP-OCRv6_small_det.ort",
                                "ppu/PP-OCRv6_small_rec.ort", "ppu/ppocrv6_dict.txt",
                                "wasm/ort-wasm-simd-threaded.jsep.wasm", "wasm/ort-wasm-simd-threaded.jsep.mjs",
                                "wasm/ort-wasm-simd-threaded.wasm", "wasm/ort-wasm-simd-threaded.mjs"));
  for (const auto& a : ocr::defaultAssets()) {
    // The browser runtime comes only from this built-in list, never from a
    // catalog row.
    EXPECT_EQ(ocr::safeCatalogFile(a.rel), !a.rel.starts_with("wasm/")) << a.rel;
    if (!a.rel.starts_with("wasm/")) {
      EXPECT_EQ(a.url, "") << a.rel;
      EXPECT_EQ(a.sha256, "") << a.rel;
      continue;
    }
    // Each URL ends with the entry's path minus its five-character "wasm/" prefix.
    EXPECT_EQ(a.url, "https://cdn.jsdelivr.net/npm/onnxruntime-web@1.27.0/dist/" + a.rel.substr(5));
    EXPECT_EQ(a.sha256.size(), 64u) << a.rel;
    // The digest must be 64 lower-case hex characters.
    EXPECT_EQ(a.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << a.rel;
  }
}

TEST_F(AssetsTest, PresenceNeedsEveryFileOfTheEffectiveListAboveZeroBytes) {
  for (const auto& a : ocr::defaultAssets()) {
    fs::create_directories((dir_.path() / a.rel).parent_path());
    writeAll(dir_.path() / a.rel, "x");  // presence never checks digests
  }
  EXPECT_TRUE(ocr::AssetsPresent(dir_.path()));
  writeAll(dir_.path() / "ppu/ppocrv6_dict.txt", "");
  EXPECT_FALSE(ocr::AssetsPresent(dir_.path())) << "a zero-length file counts as missing";
  fs::remove(dir_.path() / "ppu/ppocrv6_dict.txt");
  EXPECT_FALSE(ocr::AssetsPresent(dir_.path()));

  // With "ocr" rows only the rows' files count.
  ocr::SetCatalog({{.Task = "ocr", .File = "detector.onnx"}, {.Task = "ocr", .File = "sub/rec.onnx"}});
  EXPECT_FALSE(ocr::AssetsPresent(dir_.path()));
  fs::create_directories(dir_.path() / "sub");
  writeAll(dir_.path() / "sub/rec.onnx", "r");
  EXPECT_TRUE(ocr::AssetsPresent(dir_.path()));
}

// ---- stamps and verification -------------------------------------------------------

TEST_F(AssetsTest, AStampHoldsDigestSizeAndTime) {
  const fs::path f = dir_.path() / "m.onnx";
  writeAll(f, "model bytes");
  ASSERT_TRUE(ocr::writeAssetStamp(f, sha256Hex("model bytes")).has_value());

  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  const int64_t ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  // The stamp sits at the file's path plus ".sha256" and holds three lines: the lower-case digest,
  // the size (11 for "model bytes") and the modification time in nanoseconds, computed as seconds
  // times 1e9 plus nanoseconds from st_mtim.
  EXPECT_EQ(readAll(dir_.path() / "m.onnx.sha256"), fmt::format("{}\n11\n{}\n", sha256Hex("model bytes"), ns));
  struct stat stampStat {};
  ASSERT_EQ(::stat((dir_.path() / "m.onnx.sha256").c_str(), &stampStat), 0);
  // The stamp is written with mode 0644.
  EXPECT_EQ(stampStat.st_mode & 0777, 0644u);

  auto s = ocr::readAssetStamp(f);
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.digest, sha256Hex("model bytes"));
  EXPECT_EQ(s.size, 11);
  EXPECT_EQ(s.mtimeNs, ns);

  // Stamping a missing file fails and leaves no stamp behind.
  EXPECT_FALSE(ocr::writeAssetStamp(dir_.path() / "absent.onnx", "ab").has_value());
  EXPECT_FALSE(fs::exists(dir_.path() / "absent.onnx.sha256"));
}

TEST_F(AssetsTest, StampsAreReadAsThreeFieldsWithTwoNumbers) {
  struct tc {
    std::string text;
    bool valid;
  };
  // Any whitespace, including tabs and \r, separates the fields, an upper-case digest and a
  // negative time are accepted, and exactly three fields are needed. A fourth field, a non-integer
  // or decimal number, a missing field, a size outside int64, or empty text make the stamp
  // invalid.
  for (const auto& c : std::vector<tc>{
           {"abc\n12\n-34\n", true},
           {"  ABC \t 12\r\n34", true},
           {"abc\n12\n34\nextra\n", false},
           {"abc\ntwelve\n34\n", false},
           {"abc\n12\n3.4\n", false},
           {"abc\n12\n", false},
           {"abc\n99999999999999999999\n34\n", false},
           {"", false},
       }) {
    writeAll(dir_.path() / "m.onnx.sha256", c.text);
    EXPECT_EQ(ocr::readAssetStamp(dir_.path() / "m.onnx").valid, c.valid) << c.text;
  }
  // The last text written was empty, and an invalid stamp also reports an empty digest.
  auto s = ocr::readAssetStamp(dir_.path() / "m.onnx");
  EXPECT_FALSE(s.valid);
  EXPECT_EQ(s.digest, "");
  fs::remove(dir_.path() / "m.onnx.sha256");
  // A missing stamp file is invalid as well.
  EXPECT_FALSE(ocr::readAssetStamp(dir_.path() / "m.onnx").valid);
}

TEST_F(AssetsTest, VerificationTrustsAMatchingStampAndHashesAChangedFile) {
  const fs::path f = dir_.path() / "m.onnx";
  const std::string good = pattern(5000, 'a');
  const std::string want = sha256Hex(good);

  // An absent or zero-length file fails even when no digest is asked for.
  EXPECT_FALSE(ocr::assetOK(f, want)) << "absent";
  EXPECT_FALSE(ocr::assetOK(f, "")) << "absent";
  writeAll(f, "");
  EXPECT_FALSE(ocr::assetOK(f, "")) << "zero length";
  writeAll(f, pattern(5000, 'b'));
  EXPECT_TRUE(ocr::assetOK(f, "")) << "no digest: presence is enough";
  EXPECT_FALSE(ocr::assetOK(f, want)) << "wrong content";
  // A failed check writes no stamp.
  EXPECT_FALSE(fs::exists(dir_.path() / "m.onnx.sha256"));

  writeAll(f, good);
  EXPECT_TRUE(ocr::assetOK(f, upper(want))) << "digests compare without regard to case";
  // A successful hash writes a stamp, lower-casing the wanted digest.
  EXPECT_EQ(ocr::readAssetStamp(f).digest, want) << "the stamp holds the lower-case digest";

  // Same size and time: the stamp is trusted and the content not read.
  replaceKeepingTime(f, pattern(5000, 'c'));
  EXPECT_TRUE(ocr::assetOK(f, want));

  // A new time makes it hash again: the changed content fails.
  shiftTime(f, 5s);
  EXPECT_FALSE(ocr::assetOK(f, want));

  // Touched with the right content: hashed once, stamped anew.
  writeAll(f, good);
  shiftTime(f, 7s);
  // This stamp is from the earlier hash and no longer matches the file's time after the write and
  // the shift.
  const int64_t before = ocr::readAssetStamp(f).mtimeNs;
  EXPECT_TRUE(ocr::assetOK(f, want));
  auto fresh = ocr::readAssetStamp(f);
  EXPECT_TRUE(fresh.valid);
  // Hashing again succeeded and rewrote the stamp with the new time.
  EXPECT_NE(fresh.mtimeNs, before);
  replaceKeepingTime(f, pattern(5000, 'd'));
  EXPECT_TRUE(ocr::assetOK(f, want)) << "the new stamp is trusted";

  // A stamp that is not valid, or made for another digest, is not trusted.
  writeAll(dir_.path() / "m.onnx.sha256", readAll(dir_.path() / "m.onnx.sha256") + "extra\n");
  EXPECT_FALSE(ocr::assetOK(f, want)) << "an invalid stamp: hashed";
  writeAll(f, good);
  ASSERT_TRUE(ocr::assetOK(f, want));
  // The stamp was made for the right digest; asked for another one, the code ignores it, hashes
  // and reports a mismatch.
  EXPECT_FALSE(ocr::assetOK(f, std::string(64, '0'))) << "a stamp for another digest: hashed";
}

TEST_F(AssetsTest, AFileThatCannotBeReadCountsAsValid) {
  // The test is skipped for root, because root can read the locked file.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const fs::path f = dir_.path() / "locked.onnx";
  writeAll(f, "content");
  fs::permissions(f, fs::perms::none);
  // A file that cannot be read passes assetOK even against a digest it cannot match, while
  // hashFile reports the failure. Permissions are restored afterwards.
  EXPECT_TRUE(ocr::assetOK(f, std::string(64, '0')));
  EXPECT_FALSE(ocr::hashFile(f).has_value());
  fs::permissions(f, fs::perms::owner_all);
}

TEST_F(AssetsTest, HashFileGivesTheLowerCaseDigest) {
  writeAll(dir_.path() / "big.bin", pattern(3 << 20, 'q'));  // more than one read buffer
  // The expected digest comes from one in-memory call, so it also checks that the chunks of a
  // multi-buffer read are combined correctly.
  EXPECT_EQ(ocr::hashFile(dir_.path() / "big.bin").value(), sha256Hex(pattern(3 << 20, 'q')));
  writeAll(dir_.path() / "empty.bin", "");
  EXPECT_EQ(ocr::hashFile(dir_.path() / "empty.bin").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = ocr::hashFile(dir_.path() / "absent.bin");
  ASSERT_FALSE(missing.has_value());
  // The error text carries the system's message for the missing file.
  EXPECT_THAT(missing.error().text(), HasSubstr("no such file or directory"));
}

// ---- one download ---------------------------------------------------------------------

TEST_F(AssetsTest, ADownloadWithADigestIsMovedIntoPlaceAndStamped) {
  const std::string body = pattern(100000, 'm');
  fake_.serveFile("/files/m.onnx", body);
  const fs::path dest = dir_.path() / "deep" / "er" / "m.onnx";
  // The parent folders are created on the way, and an upper-case digest still matches.
  auto st = ocr::downloadFile(client_, fake_.url("/files/m.onnx"), dest, upper(sha256Hex(body)));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(readAll(dest), body);
  // Only the file and its stamp remain; no ".part" file is left.
  EXPECT_THAT(filesIn(dir_.path()), ElementsAre("deep/er/m.onnx", "deep/er/m.onnx.sha256"));
  auto stamp = ocr::readAssetStamp(dest);
  EXPECT_TRUE(stamp.valid);
  EXPECT_EQ(stamp.digest, sha256Hex(body));
  EXPECT_EQ(stamp.size, 100000);
  EXPECT_TRUE(ocr::assetOK(dest, sha256Hex(body)));
  ASSERT_FALSE(byteReports().empty());
  // With an announced length, the last report gives the full size as both done and total.
  EXPECT_EQ(byteReports().back(), (byteReport{"m.onnx", 100000, 100000})) << "the announced length";
  EXPECT_TRUE(fake_.violations().empty()) << fake_.violationText();

  // Without a digest: in place, no stamp; the length may be unannounced.
  fake_.serveFile("/files/d.onnx", "detector", /*omitContentLength=*/true);
  ASSERT_TRUE(ocr::downloadFile(client_, fake_.url("/files/d.onnx"), dir_.path() / "d.onnx", "").has_value());
  EXPECT_EQ(readAll(dir_.path() / "d.onnx"), "detector");
  EXPECT_FALSE(fs::exists(dir_.path() / "d.onnx.sha256"));
  // Without an announced length, the total is reported as -1.
  EXPECT_EQ(byteReports().back(), (byteReport{"d.onnx", 8, -1}));
}

TEST_F(AssetsTest, FailedDownloadsLeaveTheOldFileAndNoPartFile) {
  const fs::path dest = dir_.path() / "m.onnx";
  writeAll(dest, "old model");
  const std::string body = pattern(70000, 'n');
  // The queued 404 answers the first request only; later requests get the served file.
  fake_.enqueue("/files/m.onnx", FakeAnswer::text(404, "404 page not found\n"));
  fake_.serveFile("/files/m.onnx", body);

  auto notFound = ocr::downloadFile(client_, fake_.url("/files/m.onnx"), dest, "");
  ASSERT_FALSE(notFound.has_value());
  EXPECT_EQ(notFound.error().text(), "HTTP 404");

  const std::string want = std::string(64, 'A');
  auto mismatch = ocr::downloadFile(client_, fake_.url("/files/m.onnx"), dest, want);
  ASSERT_FALSE(mismatch.has_value());
  // The body is fetched, but the wanted digest does not match. The message gives the computed
  // digest in lower case and the wanted one as passed.
  EXPECT_EQ(mismatch.error().text(), "checksum mismatch: got " + sha256Hex(body) + ", want " + want);

  // Port 1 on loopback refuses the connection, and the error begins with the request method and
  // the quoted URL.
  auto refused = ocr::downloadFile(client_, "http://127.0.0.1:1/none", dest, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().text(), StartsWith("Get \"http://127.0.0.1:1/none\": "));

  // After all three failures the old file is untouched, and no ".part" or stamp file exists.
  EXPECT_EQ(readAll(dest), "old model");
  EXPECT_THAT(filesIn(dir_.path()), ElementsAre("m.onnx"));
}

TEST_F(AssetsTest, ABodyCutOffMidwayRemovesThePartFileAndClearsTheByteReport) {
  httplib::Server srv;
  srv.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // The response announces 1,000,000 bytes, sends 40,000 on the first call and returns false for
    // any later offset, so the body ends early.
    res.set_content_provider(1000000, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // the connection drops
                               std::string part(40000, 'x');
                               return sink.write(part.data(), part.size());
                             });
  });
  // Binds to a free loopback port; a port above zero means the bind worked.
  const int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::jthread serving([&] { srv.listen_after_bind(); });

  const fs::path dest = dir_.path() / "m.onnx";
  writeAll(dest, "old model");
  auto st = ocr::downloadFile(client_, fmt::format("http://127.0.0.1:{}/cut", port), dest, "");
  // The server is stopped before the checks; the jthread joins when the test ends.
  srv.stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(readAll(dest), "old model");
  EXPECT_THAT(filesIn(dir_.path()), ElementsAre("m.onnx"));
  auto reports = byteReports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().name, "m.onnx");
  EXPECT_EQ(reports.front().total, 1000000);
  // The first report names the file with the announced total, and the last one, with an empty name
  // and zeros, clears the display.
  EXPECT_EQ(reports.back(), (byteReport{"", 0, 0}));
}

TEST_F(AssetsTest, RedirectsAreFollowedWithinHttpAndHttps) {
  fake_.serveFile("/files/m.onnx", "moved model");
  fake_.redirect("/old/m.onnx", 302, fake_.url("/files/m.onnx"));
  // A redirect to an http URL on the same server is followed.
  ASSERT_TRUE(ocr::downloadFile(client_, fake_.url("/old/m.onnx"), dir_.path() / "m.onnx", "").has_value());
  EXPECT_EQ(readAll(dir_.path() / "m.onnx"), "moved model");

  // Redirects to ftp or file URLs are refused, and nothing is written at the destination.
  fake_.redirect("/ftp/m.onnx", 302, "ftp://127.0.0.1/m.onnx");
  fake_.redirect("/file/m.onnx", 302, "file:///etc/hostname");
  for (const char* path : {"/ftp/m.onnx", "/file/m.onnx"}) {
    auto st = ocr::downloadFile(client_, fake_.url(path), dir_.path() / "x.onnx", "");
    ASSERT_FALSE(st.has_value()) << path;
    EXPECT_FALSE(fs::exists(dir_.path() / "x.onnx")) << path;
  }
  auto direct = ocr::downloadFile(client_, "file:///etc/hostname", dir_.path() / "x.onnx", "");
  ASSERT_FALSE(direct.has_value());
  EXPECT_THAT(direct.error().text(), HasSubstr("unsupported protocol scheme"));

  struct tc {
    std::string from, to;
    bool ok;
  };
  // checkDownloadRedirect accepts https to https, http to https and http to http. It refuses https
  // to http, the same change of scheme written in mixed case, and any other scheme.
  for (const auto& c : std::vector<tc>{
           {"https://a.test/m", "https://b.test/m", true},
           {"http://a.test/m", "https://b.test/m", true},
           {"http://a.test/m", "http://b.test/m", true},
           {"https://a.test/m", "http://b.test/m", false},
           {"HTTPS://a.test/m", "Http://a.test/m", false},
           {"https://a.test/m", "ftp://b.test/m", false},
           {"http://a.test/m", "file:///etc/passwd", false},
           {"http://a.test/m", "data:text/plain,x", false},
       }) {
    EXPECT_EQ(ocr::checkDownloadRedirect(c.from, c.to).has_value(), c.ok) << c.from << " -> " << c.to;
  }
}

TEST_F(AssetsTest, BytesAreReportedAtTheFirstChunkThenAtMostEveryIntervalAndAtTheEnd) {
  const std::string body = pattern(600000, 'p');
  fake_.serveFile("/files/big.onnx", body, /*omitContentLength=*/true);  // sent in 16 KiB chunks

  // A clock that never moves: the first chunk and the end only.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  ocr::downloadClient frozen = client_;
  // The copy keeps the same shared reports, so byteReports still hears this download.
  frozen.now = [t0] { return t0; };
  ASSERT_TRUE(ocr::downloadFile(frozen, fake_.url("/files/big.onnx"), dir_.path() / "a.onnx", "").has_value());
  auto reports = byteReports();
  // The clock never passes an interval, so only the first chunk and the end report, and the end
  // has done 600000 and total -1.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].name, "a.onnx");
  EXPECT_GT(reports[0].done, 0);
  EXPECT_EQ(reports[1], (byteReport{"a.onnx", 600000, -1}));

  // A clock that moves a full interval per look: every chunk reports.
  clearReports();
  auto ticks = std::make_shared<std::atomic<int>>(0);
  ocr::downloadClient moving = client_;
  // Each call to now() adds 250 ms, and ticks is shared so every copy of the client advances the
  // same counter.
  moving.now = [t0, ticks] { return t0 + std::chrono::milliseconds(250) * ticks->fetch_add(1); };
  ASSERT_TRUE(ocr::downloadFile(moving, fake_.url("/files/big.onnx"), dir_.path() / "b.onnx", "").has_value());
  reports = byteReports();
  ASSERT_GT(reports.size(), 3u);
  // done never goes backwards from one report to the next.
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].done, reports[i - 1].done);
  EXPECT_EQ(reports.back(), (byteReport{"b.onnx", 600000, -1}));
}

// ---- the bundle ---------------------------------------------------------------------------

class BundleTest : public AssetsTest {
 protected:
  void SetUp() override {
    AssetsTest::SetUp();
    fake_.serveFile("/m/a.onnx", a_);
    fake_.serveFile("/m/sub/b.onnx", b_);
    // The bundle as the catalog names it; never the built-in locations.
    ocr::SetCatalog({
        {.Task = "ocr", .File = "a.onnx", .URL = fake_.url("/m/a.onnx"), .SHA256 = sha256Hex(a_), .Role = "det"},
        {.Task = "ocr", .File = "sub/b.onnx", .URL = fake_.url("/m/sub/b.onnx")},
        {.Task = "ocr", .File = "c.onnx"},
    });
  }
  std::string dirText() const { return dir_.path().string(); }

  const std::string a_ = pattern(50000, 'a');
  const std::string b_ = pattern(30000, 'b');
};

TEST_F(BundleTest, MissingFilesAreFetchedInOrderWithStepReports) {
  auto st = ocr::EnsureAssetsProgress(dir_.path(), log(), steps(), client_);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(readAll(dir_.path() / "a.onnx"), a_);
  EXPECT_EQ(readAll(dir_.path() / "sub/b.onnx"), b_);
  EXPECT_THAT(filesIn(dir_.path()), ElementsAre("a.onnx", "a.onnx.sha256", "sub/b.onnx"));
  // Only the two fetchable files are counted. Each step reports before its fetch, and a final 2 of
  // 2 with an empty name closes the report.
  EXPECT_THAT(stepReports(),
              ElementsAre(stepReport{0, 2, "a.onnx"}, stepReport{1, 2, "sub/b.onnx"}, stepReport{2, 2, ""}));
  // The missing c.onnx is logged before any fetch and then skipped. Only a.onnx gets a stamp,
  // because only it has a digest.
  EXPECT_THAT(lines(), ElementsAre("ocr: c.onnx missing and has no download URL in the model catalog",
                                   "ocr: bootstrapping asset a.onnx (1/2)", "ocr: bootstrapping asset sub/b.onnx (2/2)",
                                   "ocr: bootstrapped 2 asset(s) into " + dirText()));
  EXPECT_FALSE(ocr::AssetsPresent(dir_.path())) << "c.onnx is still missing";
  EXPECT_TRUE(fake_.violations().empty()) << fake_.violationText();
}

TEST_F(BundleTest, ACompleteFolderMakesNoRequestAndReadsNoContent) {
  ASSERT_TRUE(ocr::EnsureAssetsProgress(dir_.path(), log(), steps(), client_).has_value());
  // The request count after the first pass serves as the baseline.
  const std::size_t requests = fake_.requests().size();
  // Same size and time, other content: the stamp is trusted, nothing is read.
  replaceKeepingTime(dir_.path() / "a.onnx", pattern(50000, 'z'));
  clearReports();

  ASSERT_TRUE(ocr::EnsureAssetsProgress(dir_.path(), log(), steps(), client_).has_value());
  // The second pass sends no request.
  EXPECT_EQ(fake_.requests().size(), requests);
  // Nothing to fetch reports nothing, so another download's report stays.
  EXPECT_THAT(stepReports(), IsEmpty());
  EXPECT_THAT(lines(), ElementsAre("ocr: c.onnx missing and has no download URL in the model catalog",
                                   "ocr: model bundle already present in " + dirText()));
  EXPECT_THAT(byteReports(), IsEmpty());

  // A changed file (new time) is hashed, fails and is fetched again.
  shiftTime(dir_.path() / "a.onnx", 3s);
  clearReports();
  ASSERT_TRUE(ocr::EnsureAssetsProgress(dir_.path(), log(), steps(), client_).has_value());
  EXPECT_EQ(fake_.count("/m/a.onnx"), 2u);
  EXPECT_EQ(fake_.count("/m/sub/b.onnx"), 1u);
  EXPECT_EQ(readAll(dir_.path() / "a.onnx"), a_);
  // Only the refetched file is counted, so the total is 1.
  EXPECT_THAT(stepReports(), ElementsAre(stepReport{0, 1, "a.onnx"}, stepReport{1, 1, ""}));
}

TEST_F(BundleTest, AFailureStopsThePassAndKeepsWhatWasFetched) {
  fake_.enqueue("/m/sub/b.onnx", FakeAnswer::text(404, "404 page not found\n"));
  auto st = ocr::EnsureAssetsProgress(dir_.path(), log(), steps(), client_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "ocr: download sub/b.onnx: HTTP 404");
  EXPECT_EQ(readAll(dir_.path() / "a.onnx"), a_);
  EXPECT_THAT(filesIn(dir_.path()), ElementsAre("a.onnx", "a.onnx.sha256")) << "no .part file";
  // The failure ends the report, for the caller and for the client's
  // reports (the byte reports went there), so that no stalled download is
  // shown.
  EXPECT_THAT(stepReports(),
              ElementsAre(stepReport{0, 2, "a.onnx"}, stepReport{1, 2, "sub/b.onnx"}, stepReport{0, 0, ""}));
  // Only the closing 0 of 0 reached the client's step hook.
  EXPECT_THAT(hookSteps(), ElementsAre(stepReport{0, 0, ""}));
  clearReports();
  fake_.enqueue("/m/sub/b.onnx", FakeAnswer::text(500, "down\n"));
  // EnsureAssets, with no log function, also ends the report through the hook when the 500 fails
  // it.
  ASSERT_FALSE(ocr::EnsureAssets(dir_.path(), nullptr, client_).has_value());
  EXPECT_THAT(hookSteps(), ElementsAre(stepReport{0, 0, ""}));

  // A digest mismatch: the old file stays.
  writeAll(dir_.path() / "a.onnx", "old a");
  fake_.enqueue("/m/a.onnx", FakeAnswer::bytes(pattern(50000, 'w')));
  auto bad = ocr::EnsureAssetsProgress(dir_.path(), log(), steps(), client_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "ocr: download a.onnx: checksum mismatch: got " + sha256Hex(pattern(50000, 'w')) +
                                    ", want " + sha256Hex(a_));
  // The mismatch leaves the old content and no ".part" file.
  EXPECT_EQ(readAll(dir_.path() / "a.onnx"), "old a");
  EXPECT_FALSE(fs::exists(dir_.path() / "a.onnx.part"));
}

TEST_F(BundleTest, WithoutAProgressFunctionOnlyTheByteHookHears) {
  ASSERT_TRUE(ocr::EnsureAssets(dir_.path(), nullptr, client_).has_value());
  // On success with no progress function, no step report reaches the hook.
  EXPECT_THAT(hookSteps(), IsEmpty());
  auto reports = byteReports();
  ASSERT_FALSE(reports.empty());
  // Byte reports name the file without its folder, so sub/b.onnx reports as "b.onnx".
  EXPECT_EQ(reports.back(), (byteReport{"b.onnx", 30000, 30000}));

  // Step reports go to the step hook only through reportAssetProgress; with
  // no reports, or reports without a step hook, they are dropped.
  ocr::reportAssetProgress(client_.reports.get(), 1, 2, "x");
  EXPECT_THAT(hookSteps(), ElementsAre(stepReport{1, 2, "x"}));
  ocr::reportAssetProgress(nullptr, 1, 2, "x");
  const ocr::downloadReports bytesOnly{.bytes = client_.reports->bytes};
  ocr::reportAssetProgress(&bytesOnly, 1, 2, "x");
  EXPECT_THAT(hookSteps(), ElementsAre(stepReport{1, 2, "x"}));
}

// A download whose client has no reports reports nothing, and another
// client's reports hear none of it: reports go only where they are handed.
TEST_F(AssetsTest, ADownloadReportsOnlyToItsOwnClientsReports) {
  fake_.serveFile("/files/m.onnx", pattern(20000, 'm'));
  // A client built without reports gives the download nowhere to report.
  ocr::downloadClient silent{.timeout = 60s};
  ASSERT_TRUE(ocr::downloadFile(silent, fake_.url("/files/m.onnx"), dir_.path() / "m.onnx", "").has_value());
  EXPECT_THAT(byteReports(), IsEmpty());

  std::vector<byteReport> other;
  ocr::downloadClient own{.timeout = 60s};
  // This client's bytes hook writes only to the local vector. The download finishes before the
  // vector goes out of scope.
  own.reports = std::make_shared<const ocr::downloadReports>(
      ocr::downloadReports{.bytes = [&](const std::string& name, int64_t done, int64_t total) {
        other.push_back({name, done, total});
      }});
  ASSERT_TRUE(ocr::downloadFile(own, fake_.url("/files/m.onnx"), dir_.path() / "n.onnx", "").has_value());
  EXPECT_THAT(byteReports(), IsEmpty());
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(other.back(), (byteReport{"n.onnx", 20000, 20000}));
}

TEST_F(AssetsTest, TheBuiltInListSkipsFilesWithoutALocation) {
  // A list shaped like the built-in one, pointed at the fake.
  const std::string wasm = pattern(20000, 'w');
  fake_.serveFile("/cdn/rt.wasm", wasm);
  // Each entry is a path, a URL and a digest. Entries without a URL are skipped when missing:
  // detector.onnx is present, the dictionary is logged as missing, and only the runtime file is
  // fetched.
  const std::vector<assetSpec> list{
      {"detector.onnx", "", ""},
      {"ppu/dict.txt", "", ""},
      {"wasm/rt.wasm", fake_.url("/cdn/rt.wasm"), sha256Hex(wasm)},
  };
  writeAll(dir_.path() / "detector.onnx", "present");
  ASSERT_TRUE(ocr::ensureAssetList(dir_.path(), list, log(), steps(), client_).has_value());
  EXPECT_THAT(lines(), ElementsAre("ocr: ppu/dict.txt missing and has no download URL in the model catalog",
                                   "ocr: bootstrapping asset wasm/rt.wasm (1/1)",
                                   "ocr: bootstrapped 1 asset(s) into " + dir_.path().string()));
  EXPECT_EQ(readAll(dir_.path() / "wasm/rt.wasm"), wasm);
}

// ---- two downloads of one file ------------------------------------------------------------

TEST_F(AssetsTest, TwoDownloadsOfOneFileNeverInterleave) {
  // Each request gets other content; the first answer waits for the latch.
  auto latch = std::make_shared<FakeLatch>();
  std::atomic<int> served{0};
  const std::string first = pattern(400000, 'A');
  const std::string second = pattern(400000, 'B');
  // served counts requests, so the first gets first and any later one gets second. Every answer is
  // held on the latch and sent without a length.
  fake_.respond("/files/m.onnx", [&](const testsupport::FakeRequest&) {
    FakeAnswer a = FakeAnswer::bytes(served.fetch_add(1) == 0 ? first : second);
    a.hold = latch;
    a.omitContentLength = true;
    return a;
  });
  const fs::path dest = dir_.path() / "m.onnx";
  corvel::Status r1, r2;
  std::jthread t1([&] { r1 = ocr::downloadFile(client_, fake_.url("/files/m.onnx"), dest, ""); });
  ASSERT_TRUE(latch->waitWaiting(1));
  std::jthread t2(
      [&] { r2 = ocr::downloadFile(client_, fake_.url("/files/m.onnx"), dir_.path() / "." / "m.onnx", ""); });
  // The second download waits for the first one's lock, so it never sends
  // its request while the first is held.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(latch->waiting(), 1);
  // After 300 ms one answer is still held and only one request has been made.
  EXPECT_EQ(fake_.count("/files/m.onnx"), 1u);
  latch->release();
  t1.join();
  t2.join();
  ASSERT_TRUE(r1.has_value()) << r1.error().text();
  ASSERT_TRUE(r2.has_value()) << r2.error().text();
  EXPECT_EQ(fake_.count("/files/m.onnx"), 2u);
  // The file holds the second download whole, with no bytes of the first mixed in.
  EXPECT_EQ(readAll(dest), second) << "one whole download, the later one";
  // With no digest no stamp is written, and no ".part" file is left.
  EXPECT_THAT(filesIn(dir_.path()), ElementsAre("m.onnx"));
}

TEST_F(BundleTest, TwoBundlePassesAtOnceFetchEachFileOnce) {
  auto latch = std::make_shared<FakeLatch>();
  // Only the first request for a.onnx is held; any later one would be answered normally.
  FakeAnswer held = FakeAnswer::bytes(a_);
  held.hold = latch;
  fake_.enqueue("/m/a.onnx", held);
  ASSERT_NO_FATAL_FAILURE(
      passTwiceAtOnce(*latch, [&] { return ocr::EnsureAssetsProgress(dir_.path(), nullptr, nullptr, client_); }));
  // Each file was fetched once in total.
  EXPECT_EQ(fake_.count("/m/a.onnx"), 1u) << "the waiting pass found the file in place";
  EXPECT_EQ(fake_.count("/m/sub/b.onnx"), 1u);
  EXPECT_EQ(readAll(dir_.path() / "a.onnx"), a_);
  EXPECT_TRUE(ocr::assetOK(dir_.path() / "a.onnx", sha256Hex(a_)));
}

// A task's download step (an outline or embedding load, the prefetch) that
// waited for another one fetching the same file takes the file it put in
// place rather than fetching it again.
TEST_F(AssetsTest, TwoTaskDownloadsAtOnceFetchTheFileOnce) {
  const std::string model = pattern(300000, 'e');
  auto latch = std::make_shared<FakeLatch>();
  FakeAnswer held = FakeAnswer::bytes(model);
  held.hold = latch;
  fake_.enqueue("/t/enc.onnx", held);
  fake_.serveFile("/t/enc.onnx", model);
  // The only catalog row belongs to task "outline" and lists sam/enc.onnx with its digest.
  ocr::SetCatalog(
      {{.Task = "outline", .File = "sam/enc.onnx", .URL = fake_.url("/t/enc.onnx"), .SHA256 = sha256Hex(model)}});
  const ocr::taskDownload how = ocr::strictTaskDownload("outline", "sam asset", "sam", dir_.path());
  ASSERT_NO_FATAL_FAILURE(
      passTwiceAtOnce(*latch, [&] { return ocr::ensureTaskAssets(dir_.path(), {}, how, nullptr, client_); }));
  // The queued answer was the only fetch, and the file waiting in serveFile was never requested.
  EXPECT_EQ(fake_.count("/t/enc.onnx"), 1u) << "the waiting step found the file in place";
  EXPECT_EQ(readAll(dir_.path() / "sam/enc.onnx"), model);
}

}  // namespace

namespace {

// ---- the size bound ---------------------------------------------------------------------

TEST(DownloadLimit, TheSmallestKnownBoundWins) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kKiB = std::uint64_t{1} << 10;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  struct tc {
    int64_t declaredMB;
    int64_t contentLength;
    std::uint64_t cap;
    std::uint64_t want;
    const char* what;
  };
  // A declared 1 MB gives 2 × 1048576 + 65536 = 2162688 bytes, the limit in the later error
  // messages. An announced length below that bound wins, one above it does not raise it, the cap
  // is never exceeded, and a size near the int64 maximum falls back to the cap.
  const tc cases[] = {
      {0, -1, kCap, kCap, "nothing known: the cap"},
      {-3, -1, kCap, kCap, "a negative size is not a size"},
      {1, -1, kCap, 2 * kMiB + 64 * kKiB, "1 MB may be up to 2 MiB (rounded down), plus 64 KiB"},
      {99, -1, kCap, 100 * kMiB + kMiB, "above 6.4 MiB the margin is 1 %"},
      {1000, -1, kCap, 1001 * kMiB + 1001 * kMiB / 100, "1 % of 1001 MiB"},
      {1, 5000, kCap, 5000, "an announced length below the size wins"},
      {1, 3 * kMiB, kCap, 2 * kMiB + 64 * kKiB, "an announced length above the size does not raise it"},
      {0, 5000, kCap, 5000, "the announced length alone"},
      {0, 0, kCap, 0, "an empty body announced"},
      {100, -1, 10 * kMiB, 10 * kMiB, "the cap is never raised"},
      {std::numeric_limits<int64_t>::max(), -1, kCap, kCap, "a huge size does not overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ocr::downloadLimit(c.declaredMB, c.contentLength, c.cap), c.want) << c.what;
  }
}

TEST_F(AssetsTest, ADownloadPastItsDeclaredSizeStopsAndLeavesNoPartFile) {
  const fs::path dest = dir_.path() / "m.onnx";
  writeAll(dest, "old model");
  // 3 MiB without a length: only the catalog's 1 MB bounds it.
  fake_.serveFile("/files/big", pattern(3 << 20, 'e'), /*omitContentLength=*/true);
  // The last argument is the declared size in MB. With no announced length, the 3 MiB body is
  // stopped while streaming once it passes 2162688 bytes.
  auto st = ocr::downloadFile(client_, fake_.url("/files/big"), dest, "", 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "download is larger than its limit of 2162688 bytes");
  EXPECT_EQ(readAll(dest), "old model");
  EXPECT_THAT(filesIn(dir_.path()), ElementsAre("m.onnx")) << "no .part file";
  auto reports = byteReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (byteReport{"", 0, 0}));
  // No report goes beyond the limit.
  for (const auto& r : reports) EXPECT_LE(r.done, 2162688);

  // An announced length over the size is refused before a byte is written.
  fake_.serveFile("/files/long", pattern(3 << 20, 'l'));
  // 3 MiB is announced as 3145728 bytes, above 2162688, so the download is refused up front.
  auto announced = ocr::downloadFile(client_, fake_.url("/files/long"), dest, "", 1);
  ASSERT_FALSE(announced.has_value());
  EXPECT_EQ(announced.error().text(), "announced size of 3145728 bytes is over the limit of 2162688 bytes");
  EXPECT_THAT(filesIn(dir_.path()), ElementsAre("m.onnx"));

  // Within the size, with or without a length, the download goes through.
  const std::string body = pattern(1 << 20, 'k');
  fake_.serveFile("/files/fits", body, /*omitContentLength=*/true);
  ASSERT_TRUE(ocr::downloadFile(client_, fake_.url("/files/fits"), dest, "", 1).has_value());
  EXPECT_EQ(readAll(dest), body);
}

TEST_F(BundleTest, TheCatalogSizeBoundsTheBundleDownload) {
  fake_.serveFile("/m/huge.onnx", pattern(3 << 20, 'h'), /*omitContentLength=*/true);
  // The row's SizeMB of 1 gives the bundle download the same 2162688-byte bound.
  ocr::SetCatalog({{.Task = "ocr", .File = "huge.onnx", .URL = fake_.url("/m/huge.onnx"), .SizeMB = 1}});
  auto st = ocr::EnsureAssetsProgress(dir_.path(), log(), steps(), client_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "ocr: download huge.onnx: download is larger than its limit of 2162688 bytes");
  // The failure leaves nothing in the folder, and the step report ends with 0 of 0.
  EXPECT_THAT(filesIn(dir_.path()), IsEmpty());
  EXPECT_EQ(stepReports().back(), (stepReport{0, 0, ""}));
}

// ---- refused rows -------------------------------------------------------------------------

TEST_F(BundleTest, ARefusedRoleFailsTheBundleInsteadOfOpeningAnotherFile) {
  // A row with a role whose file lies under runtime/cpu is refused, and the whole bundle fails
  // before any request is sent.
  ocr::SetCatalog({
      {.Task = "ocr", .File = "a.onnx", .URL = fake_.url("/m/a.onnx"), .Role = "det"},
      {.Task = "ocr", .File = "runtime/cpu/rec.onnx", .URL = fake_.url("/m/sub/b.onnx"), .Role = "rec"},
  });
  auto st = ocr::EnsureAssetsProgress(dir_.path(), log(), steps(), client_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "ocr: model catalog: the \"rec\" file \"runtime/cpu/rec.onnx\" of task \"ocr\" is refused: it lies in the "
            "runtime library folder");
  EXPECT_TRUE(fake_.requests().empty()) << "nothing is fetched for a task that cannot run";
  EXPECT_THAT(stepReports(), ElementsAre(stepReport{0, 0, ""}));

  // A refused row without a role is only left out; the rows that are kept
  // are fetched.
  ocr::SetCatalog({
      {.Task = "ocr", .File = "a.onnx", .URL = fake_.url("/m/a.onnx"), .Role = "det"},
      {.Task = "ocr", .File = "tools/setup.exe", .URL = fake_.url("/m/sub/b.onnx")},
  });
  ASSERT_TRUE(ocr::EnsureAssetsProgress(dir_.path(), log(), steps(), client_).has_value());
  EXPECT_THAT(filesIn(dir_.path()), ElementsAre("a.onnx"));
}

// ---- stale downloads ----------------------------------------------------------------------

TEST_F(AssetsTest, StaleDownloadsAreRemovedAndNothingElse) {
  const fs::path m = dir_.path();
  // The set mixes ".part" files at several depths with files whose names only resemble them, a
  // stamp, a runtime library, a directory named ".part" and two symlinks.
  for (const char* f : {"a.onnx.part", "a.onnx", "a.onnx.sha256", "sub/b.onnx.part", "sub/deep/c.txt.part",
                        "sub/keep.partial", "runtime/cpu/libonnxruntime.so.1.26.0"}) {
    fs::create_directories((m / f).parent_path());
    writeAll(m / f, "x");
  }
  fs::create_directories(m / "folder.part");
  TempDir elsewhere;
  writeAll(elsewhere.path() / "outside.part", "keep");
  fs::create_symlink(elsewhere.path(), m / "linked");
  fs::create_symlink(elsewhere.path() / "outside.part", m / "link.part");

  auto removed = ocr::RemoveStaleDownloads(m, log());
  // Only regular files ending in ".part" inside the folder are removed, and the list gives their
  // relative paths.
  EXPECT_THAT(removed, ElementsAre("a.onnx.part", "sub/b.onnx.part", "sub/deep/c.txt.part"));
  EXPECT_THAT(lines(), ElementsAre("models: removed the unfinished download a.onnx.part",
                                   "models: removed the unfinished download sub/b.onnx.part",
                                   "models: removed the unfinished download sub/deep/c.txt.part"));
  EXPECT_TRUE(fs::is_symlink(m / "link.part"));
  // The link is removed before the listing, so the listing covers only the real files.
  fs::remove(m / "link.part");
  EXPECT_THAT(filesIn(m),
              ElementsAre("a.onnx", "a.onnx.sha256", "runtime/cpu/libonnxruntime.so.1.26.0", "sub/keep.partial"));
  EXPECT_TRUE(fs::is_directory(m / "folder.part"));
  EXPECT_EQ(readAll(elsewhere.path() / "outside.part"), "keep") << "links are not followed";
  // A folder that does not exist gives an empty list.
  EXPECT_THAT(ocr::RemoveStaleDownloads(dir_.path() / "missing", log()), IsEmpty());
}

}  // namespace
