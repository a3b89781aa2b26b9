/*
 * Tests how model specs become catalog rows, and how the OCR catalog sink installs those rows,
 * removes stale model files from its folder and reports the models as JSON rows and status.
 * setCatalog fills the process-wide catalog that ocr::catalogFor, FileForRole and ModelManifest
 * read. Because that catalog is shared, every test starts and ends with it emptied. gcStaleModels
 * deletes files that no kept row names, and spares those a callback says loaded engines hold. The
 * status tests plug a models provider and a file-task lookup into nodeState and read them back
 * through snapshot.
 */
#include "node/catalog_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "modelfiles/catalog.h"
#include "support/temp_dir.h"

namespace node {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testsupport::TempDir;
using testsupport::writeAll;

class CatalogSinkTest : public ::testing::Test {
 protected:
  // Clearing the global catalog on both sides keeps rows installed by one test out of the next.
  void SetUp() override { ocr::SetCatalog({}); }
  void TearDown() override { ocr::SetCatalog({}); }
  TempDir dir_;
};

TEST_F(CatalogSinkTest, ModelSpecsBecomeCatalogRowsWithTheSameValues) {
  modelSpec s{.Task = "ocr",
              .Name = "Recognizer",
              .File = "rec.onnx",
              .URL = "https://lumora.test/rec.onnx",
              .SHA256 = "ABCD",
              .SizeMB = 12,
              .Role = "rec",
              .Deprecated = true};
  // The aggregate is written positionally, so this checks that every field of the spec lands in
  // the row field of the same meaning.
  EXPECT_EQ(toCatalogEntry(s), (ocr::CatalogEntry{"ocr", "Recognizer", "rec.onnx", "https://lumora.test/rec.onnx",
                                                  "ABCD", 12, "rec", true}));
}

TEST_F(CatalogSinkTest, TheSinkInstallsTheRowsAndRemovesStaleFilesOfItsFolder) {
  for (const char* f : {"det.onnx", "rec.onnx", "old.onnx"}) writeAll(dir_.path() / f, "x");
  ocrCatalogSink sink(dir_.path());
  // Of these three rows, the deprecated one is not installed, so only two rows come back for
  // "ocr".
  sink.setCatalog({{.Task = "ocr", .File = "det.onnx", .Role = "det"},
                   {.Task = "ocr", .File = "rec.onnx", .Role = "rec"},
                   {.Task = "ocr", .File = "old.onnx", .Deprecated = true}});
  auto rows = ocr::catalogFor("ocr");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(ocr::FileForRole(rows, "rec"), "rec.onnx");
  // gcStaleModels returns the names it removed. det.onnx is kept because an installed row names
  // it.
  EXPECT_THAT(sink.gcStaleModels(), ElementsAre("old.onnx"));
  EXPECT_TRUE(fs::exists(dir_.path() / "det.onnx"));
  EXPECT_FALSE(fs::exists(dir_.path() / "old.onnx"));
}

TEST_F(CatalogSinkTest, TheCleanUpAsksWhichFilesLoadedEnginesHold) {
  for (const char* f : {"det.onnx", "held.onnx", "old.onnx"}) writeAll(dir_.path() / f, "x");
  int asked = 0;
  // The callback counts its calls and returns full paths, not bare file names.
  ocrCatalogSink sink(dir_.path(), [&] {
    ++asked;
    return std::vector<fs::path>{dir_.path() / "held.onnx"};
  });
  sink.setCatalog({{.Task = "ocr", .File = "det.onnx", .Role = "det"}});
  EXPECT_EQ(asked, 0) << "asked only when cleaning up";
  EXPECT_THAT(sink.gcStaleModels(), ElementsAre("old.onnx"));
  EXPECT_EQ(asked, 1);
  // held.onnx is named by no catalog row, yet it stays because the callback listed it.
  EXPECT_TRUE(fs::exists(dir_.path() / "held.onnx"));
}

TEST_F(CatalogSinkTest, ModelRowsAreResidentWhenOnDiskAndTheirSetIsLoaded) {
  writeAll(dir_.path() / "det.onnx", "x");
  writeAll(dir_.path() / "mobile_sam_image_encoder.onnx", "x");
  // Of these rows only det.onnx exists on disk. The outline encoder file is on disk without being
  // in the catalog.
  ocr::SetCatalog({{.Task = "ocr", .File = "det.onnx", .URL = "https://lumora.test/det.onnx", .Role = "det"},
                   {.Task = "ocr", .File = "rec.onnx", .Role = "rec"},
                   {.Task = "embed", .File = "vit.onnx"},
                   {.Task = "embed_text", .File = "qwen3-embedding-0.6b/model.onnx"}});
  const std::string outline =
      R"({"task":"outline","file":"mobile_sam_image_encoder.onnx","size_mb":0,"on_disk":true,"auto":true,"resident":)";
  // A row counts as resident only when its file is on disk and its task's set is among the loaded
  // sets.
  auto doc = [&](residentModelSets sets) { return modelRowsJson(ocr::ModelManifest(dir_.path()), sets); };
  // The two outline rows come from the manifest itself, not from the catalog above. They sit
  // between the ocr and embed rows, and only the on-disk det row is resident while "ocr" is
  // loaded.
  EXPECT_EQ(
      doc({"ocr"}),
      R"([{"task":"ocr","file":"det.onnx","size_mb":0,"on_disk":true,"auto":true,"role":"det","resident":true},)"
      R"({"task":"ocr","file":"rec.onnx","size_mb":0,"on_disk":false,"auto":false,"role":"rec","resident":false},)" +
          outline + "false}," +
          R"({"task":"outline","file":"sam_mask_decoder_single.onnx","size_mb":0,"on_disk":false,"auto":true,"resident":false},)"
          R"({"task":"embed","file":"vit.onnx","size_mb":0,"on_disk":false,"auto":false,"resident":false},)"
          R"({"task":"embed_text","file":"qwen3-embedding-0.6b/model.onnx","size_mb":0,"on_disk":false,"auto":false,"resident":false}])");
  // With only the outline set loaded, the on-disk encoder becomes resident while det.onnx stops
  // being resident.
  EXPECT_THAT(doc({"outline"}), ::testing::HasSubstr(outline + "true}"));
  EXPECT_THAT(doc({"outline"}), ::testing::HasSubstr(R"("role":"det","resident":false})"));
}

TEST_F(CatalogSinkTest, TheStatusDocumentShowsTheModelsAndTheTaskOfTheFileBeingFetched) {
  writeAll(dir_.path() / "detector.onnx", "x");
  nodeState status;
  int asked = 0;
  // The provider runs once for each snapshot, which the counter checks below.
  status.setProvider(statusSection::models, modelsStatusProvider(dir_.path(), [&] {
                       ++asked;
                       return residentModelSets{"ocr"};
                     }));
  status.setFileTask(catalogFileTask());
  // A fetch of the outline decoder file, named by file only: its task has to be looked up.
  status.setModelDL(0, 2, "sam_mask_decoder_single.onnx");

  statusJSON doc = status.snapshot();
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(doc.models.has_value());
  // The catalog is empty here, yet the on-disk file is listed as an ocr row, resident because the
  // provider names the ocr set.
  EXPECT_THAT(*doc.models,
              ::testing::StartsWith(
                  R"([{"task":"ocr","file":"detector.onnx","size_mb":0,"on_disk":true,"auto":true,"resident":true},)"));
  ASSERT_TRUE(doc.modelDownload.has_value());
  EXPECT_EQ(doc.modelDownload->task, "outline");

  // A catalog row for the same file overrides the task the manifest gives it.
  ocr::SetCatalog({{.Task = "embed_text", .File = "sam_mask_decoder_single.onnx"}});
  EXPECT_EQ(status.snapshot().modelDownload->task, "embed_text") << "the catalog's task wins";
  status.setModelDL(0, 2, "unknown.onnx");
  // A file neither the catalog nor the manifest knows gets an empty task rather than an error.
  EXPECT_EQ(status.snapshot().modelDownload->task, "");
}

}  // namespace
}  // namespace node
