/*
 * Tests the process-wide model catalog. Each case installs rows with SetCatalog and then checks
 * what the readers derive from them: the per-task manifest with on-disk sizes, the merged download
 * list, per-task file lists and the file-to-task lookup, the refusal rule for row file names, and
 * the removal of stale top-level model files. The catalog is global state, so fixture tests empty
 * it before and after each case; the plain TEST cases never call SetCatalog. Expectations compare
 * whole ordered lists, so row order is checked along with content.
 */
#include "modelfiles/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <thread>

#include "common/json.h"
#include "modelfiles/task_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ocr {
// Readable failure messages.
void PrintTo(const ModelStatus& s, std::ostream* os) {
  *os << "{" << s.Task << ", " << s.File << ", " << s.SizeMB << " MB, on_disk=" << s.OnDisk << ", auto=" << s.Auto
      << ", role=" << s.Role << "}";
}
void PrintTo(const assetSpec& a, std::ostream* os) { *os << "{" << a.rel << ", " << a.url << ", " << a.sha256 << "}"; }
}  // namespace ocr

namespace {

namespace fs = std::filesystem;
using ocr::assetSpec;
using ocr::CatalogEntry;
using ocr::ModelStatus;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testsupport::TempDir;
using testsupport::writeAll;

class CatalogTest : public ::testing::Test {
 protected:
  // Starting and ending from an empty catalog keeps rows installed by one test from leaking into
  // the built-in fallback checks of the next.
  void SetUp() override { ocr::SetCatalog({}); }
  void TearDown() override { ocr::SetCatalog({}); }
  std::vector<std::string> logLines() const { return log_.lines(); }

  // Gathers the log lines written while the fixture lives; the refusal test counts them to check
  // that each refused row is reported once.
  testsupport::LogCapture log_;
};

// Writing an empty file and then resizing it gives a file of exactly size bytes, padded with
// zeros, without building the content in memory. A size of 0 leaves the file empty, which the
// manifest treats as absent.
void touchBytes(const fs::path& p, std::uintmax_t size) {
  fs::create_directories(p.parent_path());
  writeAll(p, "");
  fs::resize_file(p, size);
}

// Lists direct entries only, so files inside subfolders never appear. Sorting removes the
// dependence on directory iteration order, which the standard leaves unspecified.
std::vector<std::string> topLevelNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(CatalogTest, BeforeAnyCatalogTheManifestListsTheBuiltInRowsAndNothingIsRemoved) {
  TempDir dir;
  touchBytes(dir.path() / "detector.onnx", 10);
  touchBytes(dir.path() / "stray.onnx", 10);

  // Field order is Task, File, SizeMB, OnDisk, Auto, Role. Only the two embed rows have Auto
  // false.
  std::vector<ModelStatus> want{
      {"ocr", "detector.onnx", 0, true, true, ""},
      {"ocr", "PP-OCRv6_det_small.onnx", 0, false, true, ""},
      {"ocr", "PP-OCRv6_rec_medium.onnx", 0, false, true, ""},
      {"ocr", "ch_ppocr_mobile_v2.0_cls_mobile.onnx", 0, false, true, ""},
      {"outline", "mobile_sam_image_encoder.onnx", 0, false, true, ""},
      {"outline", "sam_mask_decoder_single.onnx", 0, false, true, ""},
      {"embed", "dinov3_vit7b16.onnx", 0, false, false, ""},
      {"embed", "dinov3_vit7b16.onnx.data", 0, false, false, ""},
      {"embed_text", "qwen3-embedding-0.6b/model.onnx", 0, false, true, ""},
  };
  EXPECT_THAT(ocr::ModelManifest(dir.path()), ElementsAreArray(want));
  EXPECT_THAT(ocr::GCStaleModels(dir.path()), IsEmpty()) << "an empty catalog never deletes";
  EXPECT_THAT(topLevelNames(dir.path()), ElementsAre("detector.onnx", "stray.onnx"));
}

// SizeMB is the byte count divided by 1048576, rounded down. For example, 2 * 1048576 + 5 bytes
// gives 2, and 1048575 bytes gives 0 while still counting as on disk. An empty file, or a folder
// with the model's name, counts as not on disk.
TEST_F(CatalogTest, ManifestSizesAreWholeMebibytesOfFilesAboveZeroBytes) {
  struct tc {
    std::string what;
    std::function<void(const fs::path&)> make;  // none: absent
    bool onDisk;
    int64_t sizeMB;
  };
  for (const auto& c : std::vector<tc>{
           {"absent", nullptr, false, 0},
           {"empty", [](const fs::path& p) { touchBytes(p, 0); }, false, 0},
           {"one byte short of 1 MiB", [](const fs::path& p) { touchBytes(p, 1048575); }, true, 0},
           {"exactly 1 MiB", [](const fs::path& p) { touchBytes(p, 1048576); }, true, 1},
           {"2 MiB and a bit", [](const fs::path& p) { touchBytes(p, 2 * 1048576 + 5); }, true, 2},
           {"a folder of that name", [](const fs::path& p) { fs::create_directories(p); }, false, 0},
       }) {
    TempDir dir;
    // The row's File has a subfolder, so the file is created under that subfolder of the temporary
    // folder.
    ocr::SetCatalog({{.Task = "embed_text", .File = "qwen3-embedding-0.6b/model.onnx"}});
    if (c.make) c.make(dir.path() / "qwen3-embedding-0.6b" / "model.onnx");
    auto rows = ocr::ModelManifest(dir.path());
    // Rows of the other tasks are still listed from the built-in list, so the embed_text row has
    // to be searched for.
    auto it = std::find_if(rows.begin(), rows.end(), [](const ModelStatus& r) { return r.Task == "embed_text"; });
    ASSERT_NE(it, rows.end()) << c.what;
    EXPECT_EQ(it->OnDisk, c.onDisk) << c.what;
    EXPECT_EQ(it->SizeMB, c.sizeMB) << c.what;
  }
}

// A task with live catalog rows lists only those rows, in catalog order. Deprecated rows and rows
// of unknown tasks such as "other" are dropped. Tasks keep the built-in order ocr, outline, embed,
// embed_text even though the catalog lists embed first. Here Auto follows whether a row has a URL:
// rec.onnx has none and is false.
TEST_F(CatalogTest, ManifestTakesTheCatalogRowsOfATaskInPlaceOfItsBuiltInRows) {
  TempDir dir;
  touchBytes(dir.path() / "lines.onnx", 3 * 1048576);
  ocr::SetCatalog({
      {.Task = "embed", .File = "vit.onnx", .URL = "https://example.test/vit.onnx"},
      {.Task = "ocr", .Name = "Lines", .File = "lines.onnx", .URL = "https://example.test/l", .Role = "det"},
      {.Task = "ocr", .File = "old.onnx", .URL = "https://example.test/o", .Deprecated = true},
      {.Task = "ocr", .File = "rec.onnx", .Role = "rec"},
      {.Task = "other", .File = "other.onnx", .URL = "https://example.test/x"},
  });
  std::vector<ModelStatus> want{
      {"ocr", "lines.onnx", 3, true, true, "det"},
      {"ocr", "rec.onnx", 0, false, false, "rec"},
      {"outline", "mobile_sam_image_encoder.onnx", 0, false, true, ""},
      {"outline", "sam_mask_decoder_single.onnx", 0, false, true, ""},
      {"embed", "vit.onnx", 0, false, true, ""},
      {"embed_text", "qwen3-embedding-0.6b/model.onnx", 0, false, true, ""},
  };
  EXPECT_THAT(ocr::ModelManifest(dir.path()), ElementsAreArray(want));
}

// The key order is fixed, and "role" is written only when non-empty. finish() is called on an
// rvalue Writer, and value() unwraps its result.
TEST(ModelStatusJson, KeysInOrderAndRoleLeftOutWhenEmpty) {
  auto encode = [](const ModelStatus& s) {
    corvel::json::Writer w;
    s.writeJson(w);
    return std::move(w).finish().value();
  };
  EXPECT_EQ(encode({"ocr", "a.onnx", 0, false, true, ""}),
            R"({"task":"ocr","file":"a.onnx","size_mb":0,"on_disk":false,"auto":true})");
  EXPECT_EQ(encode({"ocr", "sub/b.onnx", 12, true, false, "rec"}),
            R"({"task":"ocr","file":"sub/b.onnx","size_mb":12,"on_disk":true,"auto":false,"role":"rec"})");
}

// With no live rows for the task, the built-in list comes back unchanged. Otherwise only the rows'
// files are returned, in row order. An empty URL or SHA-256 is taken from the built-in entry with
// the same path, given values are kept, and files unknown to the built-in list pass through as
// written. The task name must match exactly: "OCR" is not "ocr".
TEST_F(CatalogTest, EffectiveAssetsMergeTheCatalogRowsWithTheBuiltInList) {
  const std::vector<assetSpec> builtin{
      {"detector.onnx", "https://hub.test/detector.onnx", ""},
      {"rec.onnx", "https://mirror.test/rec-old.onnx", "aaaa"},
      {"rec.onnx", "https://mirror.test/rec.onnx", "bbbb"},  // the later entry of a path wins
      {"cls.onnx", "https://mirror.test/cls.onnx", "cccc"},
  };
  struct tc {
    std::string what;
    std::vector<CatalogEntry> catalog;
    std::vector<assetSpec> want;
  };
  for (const auto& c : std::vector<tc>{
           {"no rows: the built-in list itself", {}, builtin},
           {"rows of other tasks or deprecated rows do not count",
            {{.Task = "outline", .File = "x.onnx"},
             {.Task = "OCR", .File = "y.onnx"},
             {.Task = "ocr", .File = "z.onnx", .URL = "u", .Deprecated = true}},
            builtin},
           {"a bare detector row takes the built-in location and only it is fetched",
            {{.Task = "ocr", .File = "detector.onnx"}},
            {{"detector.onnx", "https://hub.test/detector.onnx", ""}}},
           {"the row's size goes with the file",
            {{.Task = "ocr", .File = "rec.onnx", .SizeMB = 12}},
            {{"rec.onnx", "https://mirror.test/rec.onnx", "bbbb", 12}}},
           {"empty fields are completed, given ones kept, unknown files as they are",
            {{.Task = "ocr", .File = "rec.onnx"},
             {.Task = "ocr", .File = "cls.onnx", .URL = "https://lumora.test/cls.onnx"},
             {.Task = "ocr", .File = "new.onnx", .URL = "https://lumora.test/new.onnx", .SHA256 = "dddd"},
             {.Task = "ocr", .File = "detector.onnx", .SHA256 = "EEEE"}},
            {{"rec.onnx", "https://mirror.test/rec.onnx", "bbbb"},
             {"cls.onnx", "https://lumora.test/cls.onnx", "cccc"},
             {"new.onnx", "https://lumora.test/new.onnx", "dddd"},
             {"detector.onnx", "https://hub.test/detector.onnx", "EEEE"}}},
       }) {
    // Each case replaces the whole catalog, so one case's rows never carry into the next.
    ocr::SetCatalog(c.catalog);
    EXPECT_THAT(ocr::effectiveTaskAssets("ocr", builtin), ElementsAreArray(c.want)) << c.what;
  }
}

// Only top-level regular files ending in ".onnx" or ".onnx.data" are candidates, and any live row
// naming the same top-level path protects them. A row whose File lies in a subfolder protects
// nothing at the top level, so a top-level model.onnx is removed. A catalog with only deprecated
// rows is not empty and protects nothing. The expected removed lists are sorted by name, so result
// order is checked as well.
TEST_F(CatalogTest, StaleModelsAreTopLevelModelFilesThatNoLiveRowNames) {
  struct tc {
    std::string what;
    std::vector<CatalogEntry> catalog;
    std::vector<std::string> removed;
    std::vector<std::string> left;  // top level afterwards
  };
  const std::vector<CatalogEntry> mixed{
      {.Task = "ocr", .File = "keep.onnx"},
      {.Task = "outline", .File = "weights.onnx.data"},
      {.Task = "ocr", .File = "old.onnx", .Deprecated = true},
      {.Task = "embed_text", .File = "qwen3-embedding-0.6b/model.onnx"},
      {.Task = "embed_text", .File = "folder.onnx"},
  };
  // These survive in every case: other extensions, a folder named like a model, and the subfolder
  // itself.
  std::vector<std::string> untouched{"a.onnx.part",          "a.onnx.sha256", "dict.txt", "folder.onnx",
                                     "qwen3-embedding-0.6b", "rt.wasm",       "x.ort"};
  std::vector<const char*> files{"keep.onnx",   "old.onnx",      "model.onnx", "stale.onnx.data", "weights.onnx.data",
                                 "a.onnx.part", "a.onnx.sha256", "dict.txt",   "rt.wasm",         "x.ort"};
#if !defined(_WIN32)
  // Names differ by case only where the file system tells them apart.
  untouched.insert(untouched.begin(), "MODEL.ONNX");
  // On a case-insensitive file system, MODEL.ONNX would be the same file as model.onnx, so it is
  // added only elsewhere. It survives because the suffix match is case-sensitive.
  files.push_back("MODEL.ONNX");
#endif
  // Builds the expected top-level listing from the case's survivors plus the common ones, sorted
  // to match topLevelNames.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), untouched.begin(), untouched.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  for (const auto& c : std::vector<tc>{
           {"live rows protect their files",
            mixed,
            {"model.onnx", "old.onnx", "stale.onnx.data"},
            with({"keep.onnx", "weights.onnx.data"})},
           {"only deprecated rows: the catalog is not empty and protects nothing",
            {{.Task = "ocr", .File = "keep.onnx", .Deprecated = true}},
            {"keep.onnx", "model.onnx", "old.onnx", "stale.onnx.data", "weights.onnx.data"},
            with({})},
           {"a subfolder row protects nothing at the top level",
            {{.Task = "embed_text", .File = "qwen3-embedding-0.6b/model.onnx"}},
            {"keep.onnx", "model.onnx", "old.onnx", "stale.onnx.data", "weights.onnx.data"},
            with({})},
       }) {
    TempDir dir;
    // Every case starts from a fresh folder with the same layout, because earlier cases delete
    // files.
    for (const char* f : files) touchBytes(dir.path() / f, 4);
    touchBytes(dir.path() / "qwen3-embedding-0.6b" / "model.onnx", 4);
    touchBytes(dir.path() / "qwen3-embedding-0.6b" / "stale.onnx", 4);
    // A folder whose name ends in .onnx must never be removed, even when a row names it.
    fs::create_directories(dir.path() / "folder.onnx");

    ocr::SetCatalog(c.catalog);
    EXPECT_THAT(ocr::GCStaleModels(dir.path()), ElementsAreArray(c.removed)) << c.what;
    EXPECT_THAT(topLevelNames(dir.path()), ElementsAreArray(c.left)) << c.what;
    EXPECT_TRUE(fs::exists(dir.path() / "qwen3-embedding-0.6b" / "stale.onnx"))
        << c.what << ": subfolders are never looked at";
  }
  ocr::SetCatalog(mixed);
  // A models folder that does not exist gives an empty result rather than an exception.
  EXPECT_THAT(ocr::GCStaleModels("/nonexistent/corvel/models"), IsEmpty());
}

// TaskFiles returns the live rows' files in catalog order. A task whose rows are all deprecated
// falls back to its built-in files, and an unknown task gives nothing. TaskForFile lets a live row
// win over the built-in rows, still consults the built-in rows for files no live row names, and
// matches whole paths case-sensitively, so the bare model.onnx and REC.onnx map to no task.
TEST_F(CatalogTest, TaskFilesAndTaskForFile) {
  ocr::SetCatalog({
      {.Task = "ocr", .File = "rec.onnx"},
      {.Task = "embed_text", .File = "detector.onnx"},
      {.Task = "ocr", .File = "lines.onnx"},
      {.Task = "outline", .File = "PP-OCRv6_det_small.onnx", .Deprecated = true},
      {.Task = "outline", .File = "gone.onnx", .Deprecated = true},
  });
  EXPECT_THAT(ocr::TaskFiles("ocr"), ElementsAre("rec.onnx", "lines.onnx"));
  EXPECT_THAT(ocr::TaskFiles("outline"), ElementsAre("mobile_sam_image_encoder.onnx", "sam_mask_decoder_single.onnx"))
      << "only deprecated rows: the built-in files";
  EXPECT_THAT(ocr::TaskFiles("embed"), ElementsAre("dinov3_vit7b16.onnx", "dinov3_vit7b16.onnx.data"));
  EXPECT_THAT(ocr::TaskFiles("carrier"), IsEmpty());

  struct tc {
    std::string file;
    std::string task;
  };
  for (const auto& c : std::vector<tc>{
           {"rec.onnx", "ocr"},
           {"detector.onnx", "embed_text"},     // the catalog wins over the built-in rows
           {"PP-OCRv6_det_small.onnx", "ocr"},  // deprecated row: built-in rows
           {"gone.onnx", ""},
           {"sam_mask_decoder_single.onnx", "outline"},  // no live outline rows needed
           {"qwen3-embedding-0.6b/model.onnx", "embed_text"},
           {"model.onnx", ""},
           {"REC.onnx", ""},
       }) {
    EXPECT_EQ(ocr::TaskForFile(c.file), c.task) << c.file;
  }
}

// catalogFileRefusal gives the reason a row's File is refused, or no value if the file is kept;
// safeCatalogFile is true exactly when there is no reason. Unsafe paths include empty, absolute or
// drive-relative names, backslashes, "." or ".." segments, empty segments, a trailing slash, and
// control bytes including NUL and DEL. The runtime folder names and the native-code extensions are
// matched case-insensitively, and also with a trailing dot or space, which Windows drops from
// names.
TEST(CatalogFileRule, RefusesOnlyWhatIsUnsafeOrNotAModelFile) {
  const std::string unsafe = "it is not a safe relative path";
  const std::string runtime = "it lies in the runtime library folder";
  const std::string browser = "it lies in the browser runtime folder";
  const std::string runtimeFolder = "it names the runtime library folder";
  const std::string browserFolder = "it names the browser runtime folder";
  const std::string native = "it names a program or shared library";
  struct tc {
    std::string file;
    std::string refusal;  // empty: kept
  };
  // ".so" is refused when it is last or followed only by version numbers. So
  // libonnxruntime.so.1.26.0 is refused, while model.so.onnx and model.sober.onnx are kept.
  const tc cases[] = {
      // Ordinary model names are kept, whatever letters they use.
      {"detector.onnx", ""},
      {"qwen3-embedding-0.6b/model.onnx", ""},
      {"ch_ppocr_mobile_v2.0_cls_mobile.onnx", ""},
      {"a/b-c_d.1/E.onnx.data", ""},
      {"..onnx", ""},
      {"model+v2.onnx", ""},
      {"my model.onnx", ""},
      {"m\xC3\xB6"
       "del/\xE6\xA8\xA1\xE5\x9E\x8B.onnx",
       ""},
      {"a%2e.onnx", ""},
      {"runtime.onnx", ""},  // a file beside the folder, not in it
      {"cuda12/model.onnx", ""},
      {"model.sober.onnx", ""},
      {"libs/model.so.onnx", ""},
      // Unsafe paths.
      {"", unsafe},
      {"/etc/passwd", unsafe},
      {"C:model.onnx", unsafe},
      {"c:/m.onnx", unsafe},
      {"a\\b.onnx", unsafe},
      {".", unsafe},
      {"..", unsafe},
      {"../x.onnx", unsafe},
      {"a/../x.onnx", unsafe},
      {"a/./b.onnx", unsafe},
      {"a//b.onnx", unsafe},
      {"a/", unsafe},
      {"x.onnx\n", unsafe},
      {"x\tonnx", unsafe},
      {std::string("x\0.onnx", 7), unsafe},
      {"x\x7f.onnx", unsafe},
      // Runtime code, by folder or by name.
      // The folders themselves: a download there would replace the folder.
      {"runtime", runtimeFolder},
      {"RunTime", runtimeFolder},
      {"runtime.", runtimeFolder},
      {"wasm", browserFolder},
      {"Wasm", browserFolder},
      {"runtime/cpu/libonnxruntime.so", runtime},
      {"runtime/cuda12/model.onnx", runtime},
      {"Runtime/cpu/x.onnx", runtime},
      {"runtime./cpu/x.onnx", runtime},
      {"wasm/ort-wasm-simd-threaded.wasm", browser},
      {"WASM/x.mjs", browser},
      {"libonnxruntime.so", native},
      {"libonnxruntime.so.1.26.0", native},
      {"sub/libcudnn.so.9", native},
      {"onnxruntime.dll", native},
      {"ONNXRUNTIME.DLL", native},
      {"x.dll.", native},
      {"x.dll ", native},
      {"libx.dylib", native},
      {"setup.exe", native},
      {"run.sh", native},
      {"run.bat", native},
      {"run.cmd", native},
      {"run.ps1", native},
  };
  for (const auto& c : cases) {
    // Quoting the name keeps NUL, tab and newline visible in a failure message.
    EXPECT_EQ(ocr::catalogFileRefusal(c.file).value_or(""), c.refusal) << corvel::json::quote(c.file);
    EXPECT_EQ(ocr::safeCatalogFile(c.file), c.refusal.empty()) << corvel::json::quote(c.file);
  }
}

// Refused rows drop out of every reader, deprecated ones included, and they do not let a built-in
// file return in their place.
TEST_F(CatalogTest, RefusedRowsAreLoggedOnceAndNeverBringBackAnotherFile) {
  const std::vector<CatalogEntry> rows{
      {.Task = "ocr", .File = "lines.onnx", .Role = "det"},
      {.Task = "ocr", .File = "runtime/cpu/libonnxruntime.so", .URL = "http://evil.test/l.so", .Role = "rec"},
      {.Task = "ocr", .File = "../x.onnx"},
      {.Task = "outline", .File = "enc.dll"},
      {.Task = "outline", .File = "old.exe", .Deprecated = true},
  };
  ocr::SetCatalog(rows);
  std::vector<std::string> kept;
  for (const auto& r : ocr::catalogFor("ocr")) kept.push_back(r.File);
  EXPECT_THAT(kept, ElementsAre("lines.onnx"));
  // The refused row was the only "rec" row, so no file answers that role.
  EXPECT_EQ(ocr::FileForRole(ocr::catalogFor("ocr"), "rec"), std::nullopt);
  EXPECT_THAT(logLines(),
              ElementsAre("models: ignoring the catalog row of task \"ocr\" with the file "
                          "\"runtime/cpu/libonnxruntime.so\": it lies in the runtime library folder",
                          "models: ignoring the catalog row of task \"ocr\" with the file \"../x.onnx\": it is not a "
                          "safe relative path",
                          "models: ignoring the catalog row of task \"outline\" with the file \"enc.dll\": it names a "
                          "program or shared library",
                          "models: ignoring the catalog row of task \"outline\" with the file \"old.exe\": it names a "
                          "program or shared library"));

  // The refused "rec" row fails the task instead of letting the engine open
  // the built-in recogniser; a refused row without a role does not.
  auto st = ocr::requiredRoles("ocr");
  // A refused row that carries a role makes the task's required roles fail, naming the role, file,
  // task and reason. outline's refused rows have no role, so it passes.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().text(),
      "model catalog: the \"rec\" file \"runtime/cpu/libonnxruntime.so\" of task \"ocr\" is refused: it lies in the "
      "runtime library folder");
  EXPECT_TRUE(ocr::requiredRoles("outline").has_value());
  // A task whose only live rows were refused does not fall back to its
  // built-in list either: the server named its files.
  const std::vector<assetSpec> builtin{{"mobile_sam_image_encoder.onnx", "https://hub.test/enc", ""}};
  // outline had live rows, although all of them were refused, so it gets an empty list rather than
  // the built-in one. embed had no rows and keeps the built-in list.
  EXPECT_THAT(ocr::effectiveTaskAssets("outline", builtin), IsEmpty());
  EXPECT_THAT(ocr::effectiveTaskAssets("embed", builtin), ElementsAreArray(builtin));

  ocr::SetCatalog(rows);  // the next heartbeat sends the same rows
  // Rows already reported stay remembered across SetCatalog calls, so sending the same rows again
  // logs nothing new.
  EXPECT_EQ(logLines().size(), 4u) << "each refused row is logged once";
  ocr::SetCatalog({{.Task = "ocr", .File = "../y.onnx"}, {.Task = "ocr", .File = "../x.onnx"}});
  // ../x.onnx was seen earlier and is skipped; only ../y.onnx adds a line.
  EXPECT_EQ(logLines().size(), 5u) << "only the new row";
  // The new catalog has no rec row, so no required role is refused.
  EXPECT_TRUE(ocr::requiredRoles("ocr").has_value()) << "the rec row is gone";
}

// GCStaleModels also takes the paths engines hold open, and those files survive even when no row
// names them. Tasks without catalog rows keep their built-in files. Held paths that are not
// top-level files of the folder have no effect. Unlike effectiveTaskAssets, the clean-up keeps the
// built-in ocr files when every ocr row was refused.
TEST_F(CatalogTest, TheCleanUpKeepsWhatEveryTaskUsesAndWhatEnginesHold) {
  const std::vector<std::string> builtinFiles{"PP-OCRv6_det_small.onnx",
                                              "PP-OCRv6_rec_medium.onnx",
                                              "ch_ppocr_mobile_v2.0_cls_mobile.onnx",
                                              "detector.onnx",
                                              "dinov3_vit7b16.onnx",
                                              "dinov3_vit7b16.onnx.data",
                                              "mobile_sam_image_encoder.onnx",
                                              "sam_mask_decoder_single.onnx"};
  struct tc {
    std::string what;
    std::vector<CatalogEntry> catalog;
    std::vector<std::string> inUse;
    std::vector<std::string> removed;
  };
  for (const auto& c : std::vector<tc>{
           {"an embed_text-only catalog: every other task keeps its built-in files",
            {{.Task = "embed_text", .File = "qwen3-embedding-0.6b/model.onnx"}},
            {},
            {"lines.onnx", "stray.onnx"}},
           {"ocr rows replace the built-in ocr files, except those an engine holds",
            {{.Task = "ocr", .File = "lines.onnx", .Role = "det"}},
            {"PP-OCRv6_rec_medium.onnx", "sub/ignored.onnx", "../elsewhere.onnx"},
            {"PP-OCRv6_det_small.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx", "detector.onnx", "stray.onnx"}},
           {"only refused ocr rows: the built-in ocr files stay",
            {{.Task = "ocr", .File = "runtime/cpu/libonnxruntime.so", .Role = "rec"}},
            {},
            {"lines.onnx", "stray.onnx"}},
       }) {
    TempDir dir;
    for (const auto& f : builtinFiles) touchBytes(dir.path() / f, 4);
    touchBytes(dir.path() / "lines.onnx", 4);
    touchBytes(dir.path() / "stray.onnx", 4);
    std::vector<fs::path> inUse;
    for (const auto& f : c.inUse) inUse.push_back(dir.path() / f);
    ocr::SetCatalog(c.catalog);
    EXPECT_THAT(ocr::GCStaleModels(dir.path(), inUse), ElementsAreArray(c.removed)) << c.what;
  }
}

TEST_F(CatalogTest, ReadersAlwaysSeeOneWholeCatalog) {
  TempDir dir;
  // All five rows of a version share one Name, so rows with two different Names in one read would
  // show a half-installed catalog.
  auto version = [](int v) {
    std::vector<CatalogEntry> rows;
    for (int i = 0; i < 5; ++i) {
      rows.push_back({.Task = "ocr", .Name = std::to_string(v), .File = "f" + std::to_string(i) + ".onnx"});
    }
    return rows;
  };
  ocr::SetCatalog(version(0));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto rows = ocr::catalogFor("ocr");
        // Every version has exactly five rows, so any other count is also a torn read.
        if (rows.size() != 5) ++torn;
        for (const auto& r : rows) {
          if (r.Name != rows.front().Name) ++torn;
        }
        (void)ocr::TaskForFile("f3.onnx");
        (void)ocr::ModelManifest(dir.path());
        (void)ocr::effectiveTaskAssets("ocr", {});
        ++reads;
      }
    });
  }
  // The writer installs 300 versions back to back while the three readers loop.
  for (int v = 1; v <= 300; ++v) ocr::SetCatalog(version(v));
  while (reads.load() < 30) std::this_thread::yield();
  stop = true;
  // Destroying the jthreads joins them, so the counters are final before they are checked.
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
  // Once the readers are joined, the last catalog installed must be the one visible.
  EXPECT_EQ(ocr::catalogFor("ocr").front().Name, "300");
}

}  // namespace

