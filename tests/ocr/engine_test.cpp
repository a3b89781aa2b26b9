// The engine: building it from a models folder (role lookups, overrides,
// missing files, execution providers), the once-per-process runtime start as
// engines see it, the vocabulary, runs within the engine's run gate, the optional
// session flags, Close, and the probe program.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <limits>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modelfiles/catalog.h"
#include "ocr/engine.h"
#include "ocr/ort_tensor.h"
#include "ocr/textlines.h"
#include "ocr/vocabulary.h"
#include "ort_fixture.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ocr {
// Reaches the engine's run gate, to show what does and does not wait for it.
struct engineTestAccess {
  // Exercises ocr::Engine built from temporary models folders whose files link to fixture models.
  // It covers choosing files through defaults, catalog roles and overrides, error texts for
  // missing or damaged files and for execution providers, and the runtime that is started once per
  // process and shared by all engines. It also covers the vocabulary, class-count checks, Close,
  // and the run gate and memory gate that hold back concurrent model runs. engineTestAccess
  // reaches into an engine's gates so tests can hold places or memory as if other runs were in
  // flight. The catalog is process-wide, so the fixture clears it. A failed first start of the
  // runtime is tested in a child process, because the runtime can start only once per process.
  static runGate& gate(Engine& e) { return e.gate_; }
  // The memory gate that text-line detector passes take their estimated bytes from.
  static memoryGate& memory(Engine& e) { return e.memory_; }
};
}  // namespace ocr

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::TempDir;
namespace fs = std::filesystem;

// The default file names, used when no catalog row or override names another file. A missing
// classifier still lets the engine build, as MissingModelFiles shows.
const std::vector<std::string> kAllModels{"detector.onnx", "PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx",
                                          "ch_ppocr_mobile_v2.0_cls_mobile.onnx"};

// A models folder whose files link to test models: {name in the folder, test model}.
void linkModelsAs(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& links) {
  for (const auto& [name, model] : links) {
    std::error_code ec;
    ocrtest::placeModel(ocrtest::kFixtureModels / model, dir.path() / name, ec);
    // A fatal assertion in a void helper returns only from the helper, so the calling test goes on
    // with a partly filled folder and fails later.
    ASSERT_FALSE(ec) << name << ": " << ec.message();
  }
}

void linkModels(const TempDir& dir, const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> links;
  // Each file keeps its fixture name inside the folder.
  for (const auto& n : names) links.emplace_back(n, n);
  linkModelsAs(dir, links);
}

// The default set with one file left out, so each missing model can be tried on its own.
std::vector<std::string> allBut(const std::string& missing) {
  std::vector<std::string> out;
  for (const auto& m : kAllModels) {
    if (m != missing) out.push_back(m);
  }
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ocrtest::haveFixtureModels());
    ASSERT_NE(ocrtest::testRuntime(), nullptr);
  }
  void TearDown() override { ocr::SetCatalog({}); }

  // A config for the folder that uses the fixture's runtime library.
  ocr::Config configFor(const TempDir& dir) const { return ocrtest::fixtureConfig(dir.str()); }
};

TEST_F(EngineTest, ABuiltEngineHoldsItsSessionsAndVocabulary) {
  TempDir dir;
  linkModels(dir, kAllModels);
  ocr::Config cfg = configFor(dir);
  // A non-default device id, so the comparison below shows config() returns the whole config it
  // was built with.
  cfg.GPUDeviceID = 0;
  auto e = ocr::New(cfg);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  const ocr::Engine& engine = **e;
  EXPECT_EQ(engine.config(), cfg);
  ASSERT_NE(engine.detector(), nullptr);
  ASSERT_NE(engine.textDet(), nullptr);
  ASSERT_NE(engine.rec(), nullptr);
  ASSERT_NE(engine.cls(), nullptr);
  EXPECT_THAT(engine.detector()->inputNames(), ElementsAre("images", "orig_target_sizes"));
  EXPECT_THAT(engine.detector()->outputNames(), ElementsAre("labels", "boxes", "scores"));
  EXPECT_THAT(engine.textDet()->outputNames(), ElementsAre("fetch_name_0"));
  EXPECT_THAT(engine.rec()->outputNames(), ElementsAre("fetch_name_0"));
  EXPECT_THAT(engine.cls()->outputNames(), ElementsAre("save_infer_model/scale_0.tmp_1"));
  EXPECT_EQ(engine.textDet()->path(), dir.path() / "PP-OCRv6_det_small.onnx");
  EXPECT_EQ(engine.rec()->path(), dir.path() / "PP-OCRv6_rec_medium.onnx");
  // No optional model set is loaded when the engine is built.
  EXPECT_EQ(engine.LoadedSets(), ocr::loadedSets{});
  ASSERT_FALSE(engine.vocab().empty());
  // The vocabulary wraps the dictionary lines in an empty first entry and a single space as the
  // last entry, as buildVocabulary's cases show.
  EXPECT_EQ(engine.vocab().front(), "");
  EXPECT_EQ(engine.vocab().back(), " ");
}

TEST_F(EngineTest, MissingModelFiles) {
  struct tc {
    std::string missing;
    std::string wantError;  // empty: the engine is built
  };
  // Only the classifier is optional. Each of the other three, when missing, fails the build with
  // its own load prefix.
  for (const auto& c : std::vector<tc>{
           {"detector.onnx", "ocr: load detector: "},
           {"PP-OCRv6_det_small.onnx", "ocr: load text detector: "},
           {"PP-OCRv6_rec_medium.onnx", "ocr: load recognizer: "},
           {"ch_ppocr_mobile_v2.0_cls_mobile.onnx", ""},
       }) {
    TempDir dir;
    linkModels(dir, allBut(c.missing));
    auto e = ocr::New(configFor(dir));
    if (c.wantError.empty()) {
      ASSERT_TRUE(e.has_value()) << e.error().text();
      // An engine may be built without its classifier.
      EXPECT_EQ((*e)->cls(), nullptr) << "an engine without its classifier reads every line upright";
      EXPECT_NE((*e)->rec(), nullptr);
      continue;
    }
    ASSERT_FALSE(e.has_value()) << c.missing;
    EXPECT_THAT(e.error().text(), StartsWith(c.wantError));
    EXPECT_THAT(e.error().text(), HasSubstr(c.missing)) << "the cause names the file";
  }
}

// A file that is there but does not load is named with what mends it; a
// missing one is not called damaged.
TEST_F(EngineTest, DamagedModelFilesAreNamedWithWhatToDo) {
  const std::string mend =
      "is damaged or not a model this node can load: delete it so that it is fetched again, or "
      "run the set-up again";
  for (const std::string file : {"detector.onnx", "PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx"}) {
    TempDir dir;
    linkModels(dir, allBut(file));
    // The file exists but holds text, which gives the damaged-file message.
    testsupport::writeAll(dir.path() / file, "not a model");
    auto e = ocr::New(configFor(dir));
    ASSERT_FALSE(e.has_value()) << file;
    EXPECT_THAT(e.error().text(), HasSubstr("the model file \"" + file + "\" " + mend)) << e.error().text();

    // Without the file, the error must not advise deleting it.
    TempDir without;
    linkModels(without, allBut(file));
    auto missing = ocr::New(configFor(without));
    ASSERT_FALSE(missing.has_value()) << file;
    EXPECT_THAT(missing.error().text(), Not(HasSubstr("delete it"))) << missing.error().text();
  }
}

TEST(RoleLookup, FirstRowWithTheRoleAndAFileWins) {
  // The row with an empty File is skipped, the first row that has a file wins over the later one,
  // and "Det" does not match "det".
  std::vector<ocr::CatalogEntry> rows{
      {.Task = "ocr", .File = "", .Role = "rec"},
      {.Task = "ocr", .File = "rec-a.onnx", .Role = "rec"},
      {.Task = "ocr", .File = "rec-b.onnx", .Role = "rec"},
      {.Task = "ocr", .File = "det.onnx", .Role = "Det"},
  };
  EXPECT_EQ(ocr::FileForRole(rows, "rec"), "rec-a.onnx");
  EXPECT_EQ(ocr::FileForRole(rows, "det"), std::nullopt) << "roles compare exactly";
  EXPECT_EQ(ocr::FileForRole({}, "rec"), std::nullopt);
  // pick returns the override when it is non-empty and the catalog's file otherwise.
  EXPECT_EQ(ocr::pick("mine.onnx", "rec-a.onnx"), "mine.onnx");
  EXPECT_EQ(ocr::pick("", "rec-a.onnx"), "rec-a.onnx");
}

TEST(RoleLookup, TheCatalogListsLiveRowsOfOneTask) {
  // catalogFor drops deprecated rows and rows of other tasks.
  ocr::SetCatalog({
      {.Task = "ocr", .File = "old.onnx", .Role = "rec", .Deprecated = true},
      {.Task = "outline", .File = "enc.onnx"},
      {.Task = "ocr", .File = "new.onnx", .Role = "rec"},
  });
  auto rows = ocr::catalogFor("ocr");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].File, "new.onnx");
  // Task names compare case-sensitively.
  EXPECT_TRUE(ocr::catalogFor("OCR").empty());
  ocr::SetCatalog({});
  EXPECT_TRUE(ocr::catalogFor("ocr").empty());
}

TEST_F(EngineTest, OverridesAndCatalogRolesChooseTheFiles) {
  TempDir dir;
  // None of the linked names is a default name, so the files are reached only through catalog
  // roles or overrides.
  linkModelsAs(dir, {{"detector-v2.onnx", "detector.onnx"},
                     {"lines.onnx", "PP-OCRv6_det_small.onnx"},
                     {"catalog-rec.onnx", "PP-OCRv6_rec_medium.onnx"},
                     {"my-rec.onnx", "PP-OCRv6_rec_medium.onnx"},
                     {"cls.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}});
  // Without catalog rows the default names apply, and none of them is here.
  auto none = ocr::New(configFor(dir));
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().text(), StartsWith("ocr: load detector: "));

  // The deprecated det row, the rec row without a file and the row of the other task are all
  // passed over, so each role falls to the next usable row.
  ocr::SetCatalog({
      {.Task = "ocr", .File = "detector-v2.onnx", .Role = "detector"},
      {.Task = "ocr", .File = "gone.onnx", .Role = "det", .Deprecated = true},
      {.Task = "ocr", .File = "lines.onnx", .Role = "det"},
      {.Task = "ocr", .File = "", .Role = "rec"},
      {.Task = "ocr", .File = "catalog-rec.onnx", .Role = "rec"},
      {.Task = "ocr", .File = "cls.onnx", .Role = "cls"},
      {.Task = "outline", .File = "elsewhere.onnx", .Role = "rec"},
  });
  auto fromCatalog = ocr::New(configFor(dir));
  ASSERT_TRUE(fromCatalog.has_value()) << fromCatalog.error().text();
  EXPECT_EQ((*fromCatalog)->detector()->path(), dir.path() / "detector-v2.onnx");
  EXPECT_EQ((*fromCatalog)->textDet()->path(), dir.path() / "lines.onnx");
  EXPECT_EQ((*fromCatalog)->rec()->path(), dir.path() / "catalog-rec.onnx");
  ASSERT_NE((*fromCatalog)->cls(), nullptr);
  EXPECT_EQ((*fromCatalog)->cls()->path(), dir.path() / "cls.onnx");

  ocr::Config overridden = configFor(dir);
  // A file override wins over the catalog's rec row.
  overridden.RecFile = "my-rec.onnx";
  auto withOverride = ocr::New(overridden);
  ASSERT_TRUE(withOverride.has_value()) << withOverride.error().text();
  EXPECT_EQ((*withOverride)->rec()->path(), dir.path() / "my-rec.onnx");

  // A missing override fails the build; the engine does not fall back to the catalog's det row.
  overridden.DetFile = "absent-lines.onnx";
  auto badOverride = ocr::New(overridden);
  ASSERT_FALSE(badOverride.has_value());
  EXPECT_THAT(badOverride.error().text(), StartsWith("ocr: load text detector: "));
  EXPECT_THAT(badOverride.error().text(), HasSubstr("absent-lines.onnx"));
}

TEST_F(EngineTest, AFileOutsideTheModelsFolderIsRefused) {
  TempDir dir;
  linkModels(dir, kAllModels);
  // A catalog row naming a file outside the folder never reaches the engine.
  ocr::SetCatalog({{.Task = "ocr", .File = "../detector.onnx", .Role = "detector"}});
  // SetCatalog already drops the row whose path leaves the folder.
  EXPECT_TRUE(ocr::catalogFor("ocr").empty());
  // A file override that leaves the folder is refused by the engine itself.
  auto cfg = configFor(dir);
  // The override path leaves the models folder.
  cfg.RecFile = "../x.onnx";
  auto e = ocr::New(cfg);
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().text(), StartsWith("ocr: load recognizer: "));
}

TEST_F(EngineTest, ExecutionProviders) {
  TempDir dir;
  linkModels(dir, kAllModels);
  struct tc {
    std::string ep;
    std::string wantPrefix;  // empty: built on the CPU
  };
  // An empty name and "Cpu" both mean the CPU, so names compare without regard to case. " CUDA "
  // is recognised as cuda, and it fails to enable with the fixture runtime, as does directml. An
  // unknown name fails before any provider is tried.
  for (const auto& c : std::vector<tc>{
           {"", ""},
           {"Cpu", ""},
           {"tpu", "ocr: unknown execution provider \"tpu\""},
           {" CUDA ", "ocr: enable cuda execution provider: "},
           {"directml", "ocr: enable directml execution provider: "},
       }) {
    ocr::Config cfg = configFor(dir);
    cfg.ExecutionProvider = c.ep;
    auto e = ocr::New(cfg);
    if (c.wantPrefix.empty()) {
      EXPECT_TRUE(e.has_value()) << c.ep << ": " << e.error().text();
      continue;
    }
    ASSERT_FALSE(e.has_value()) << c.ep;
    EXPECT_THAT(e.error().text(), StartsWith(c.wantPrefix));
    if (c.ep == "tpu") {
      // For an unknown provider the prefix is the whole message.
      EXPECT_EQ(e.error().text(), c.wantPrefix);
    }
  }
}

TEST_F(EngineTest, EveryEngineUsesTheLibraryOfTheFirstStart) {
  TempDir dir;
  linkModels(dir, kAllModels);
  ocr::Config cfg = configFor(dir);
  // The runtime is already started by the fixture, so this path is never opened.
  cfg.SharedLibPath = "/nonexistent/libonnxruntime.so";
  auto e = ocr::New(cfg);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ((*e)->runtime().libraryPath, ocrtest::kOrtLibrary);
}

TEST_F(EngineTest, EnginesBuiltAtOnceShareOneRuntime) {
  TempDir dir;
  linkModels(dir, kAllModels);
  // Four engines are built at once from four threads, so the once-only runtime start is raced.
  std::vector<std::unique_ptr<ocr::Engine>> engines(4);
  {
    // jthreads join at the end of this block, so every slot is filled before the checks below.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < engines.size(); ++i) {
      threads.emplace_back([&, i] {
        auto e = ocr::New(configFor(dir));
        if (e) engines[i] = std::move(*e);
      });
    }
  }
  for (const auto& e : engines) {
    ASSERT_NE(e, nullptr);
    // Every engine refers to the same runtime object, not merely an equal one.
    EXPECT_EQ(&e->runtime(), &engines[0]->runtime());
  }
}

// A fresh process whose first engine names a missing library: that failure is
// kept, and a later engine with the right library fails the same way without
// loading it.
void firstStartFailsForGood(const std::string& modelsDir) {
  ocr::Config cfg;
  cfg.ModelsDir = modelsDir;
  cfg.SharedLibPath = "/nonexistent/libonnxruntime.so";
  auto first = ocr::New(cfg);
  cfg.SharedLibPath = ocrtest::kOrtLibrary;
  auto second = ocr::New(cfg);
  // Each exit code names one breach: 3 if either engine was built, 4 if the errors differ, and 5
  // if the right library was loaded anyway. With RTLD_NOLOAD, dlopen returns a handle only for a
  // library that is already loaded.
  if (first || second) std::_Exit(3);
  // Both errors go to stderr, where EXPECT_EXIT matches them.
  fprintf(stderr, "first: %s\nsecond: %s\n", first.error().c_str(), second.error().c_str());
  if (first.error().text() != second.error().text()) std::_Exit(4);
  if (dlopen(ocrtest::kOrtLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr) std::_Exit(5);
  // _Exit ends the child without running destructors or atexit handlers.
  std::_Exit(0);
}

TEST(EngineStart, AFailedFirstStartFailsEveryLaterEngine) {
  ASSERT_TRUE(ocrtest::haveFixtureModels());
  // The threadsafe style re-executes the test binary for the child, so it begins with no runtime
  // started, unlike this process, whose fixtures may have started one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The ".*\n" consumes the rest of the first error line, so the second line must follow it
  // directly.
  EXPECT_EXIT(firstStartFailsForGood(ocrtest::kFixtureModels.string()), ::testing::ExitedWithCode(0),
              "first: ocr: onnxruntime init: /nonexistent/libonnxruntime.so: cannot open shared object file.*\n"
              "second: ocr: onnxruntime init: /nonexistent/libonnxruntime.so: cannot open shared object file");
}

// ---- vocabulary -----------------------------------------------------------

TEST(Vocabulary, BuiltFromDictionaryText) {
  struct tc {
    std::string text;
    std::vector<std::string> want;
  };
  // Lines become entries between the leading "" and the trailing " ". CR and trailing blank lines
  // are dropped, UTF-8 passes through unchanged, and empty text gives one empty entry.
  for (const auto& c : std::vector<tc>{
           {"a\nb", {"", "a", "b", " "}},
           {"a\r\nb\r\n\n\n", {"", "a", "b", " "}},
           {"\xe3\x81\x82\n!", {"", "\xe3\x81\x82", "!", " "}},
           {"", {"", "", " "}},
       }) {
    EXPECT_EQ(ocr::buildVocabulary(c.text), c.want) << c.text;
  }
}

TEST(Vocabulary, TheCompiledDictionaryIsTheConfiguredFile) {
  // The dictionary path is set at build time through this macro.
  std::string file = testsupport::readAll(CORVEL_OCR_DICTIONARY);
  ASSERT_FALSE(file.empty()) << CORVEL_OCR_DICTIONARY << " missing: run scripts/bootstrap.sh";
  EXPECT_EQ(ocr::compiledDictionary(), file);
  EXPECT_EQ(ocr::compiledDictionaryName(), fs::path(CORVEL_OCR_DICTIONARY).filename().string());
  auto vocab = ocr::buildVocabulary(ocr::compiledDictionary());
  // Entry 0 is the empty entry, so entry 1 is the dictionary's first line.
  EXPECT_EQ(vocab[1], file.substr(0, file.find('\n')));
}

TEST(Vocabulary, ClassCountCheck) {
  EXPECT_TRUE(ocr::checkClassCount(6625, 6625).has_value());
  auto wrong = ocr::checkClassCount(18710, 6625);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "ocr: recognizer has 18710 classes, the vocabulary has 6625 entries");
  // A negative class count fails even against an empty vocabulary.
  EXPECT_FALSE(ocr::checkClassCount(-1, 0).has_value());
}

// ---- runs -----------------------------------------------------------------

TEST_F(EngineTest, TheTestRecognizerMatchesTheVocabulary) {
  TempDir dir;
  linkModels(dir, kAllModels);
  auto e = ocr::New(configFor(dir));
  ASSERT_TRUE(e.has_value()) << e.error().text();
  const ocr::Engine& engine = **e;
  const auto& rt = engine.runtime();

  // Two blank crops of 3x48x64 in NCHW order.
  std::vector<float> crops(2 * 3 * 48 * 64, 0.0f);
  std::vector<int64_t> shape{2, 3, 48, 64};
  auto x = ocr::tensorOver(rt, std::span<float>(crops), shape);
  ASSERT_TRUE(x.has_value());
  const OrtValue* in[] = {x->get()};
  auto out = engine.run(engine.rec(), in);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  auto info = ocr::describeTensor(*rt.api, (*out)[0].get());
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ(info->shape.size(), 3u);
  EXPECT_EQ(info->shape[0], 2);
  // The last axis of the recogniser output has one class per vocabulary entry.
  EXPECT_EQ(info->shape[2], static_cast<int64_t>(engine.vocab().size()));
  EXPECT_TRUE(engine.checkRecognizerClasses(info->shape[2]).has_value());

  // The text-line detector gives one probability per pixel of its input.
  std::vector<float> page(3 * 64 * 96, 0.0f);
  std::vector<int64_t> pageShape{1, 3, 64, 96};
  auto px = ocr::tensorOver(rt, std::span<float>(page), pageShape);
  ASSERT_TRUE(px.has_value());
  const OrtValue* pin[] = {px->get()};
  auto map = engine.run(engine.textDet(), pin);
  ASSERT_TRUE(map.has_value()) << map.error().text();
  // Reading 64 * 96 floats succeeds, which shows the map has one value per input pixel.
  EXPECT_TRUE(ocr::tensorData<float>(*rt.api, (*map)[0].get(), 64 * 96).has_value());
}

TEST_F(EngineTest, AClassCountMismatchFailsEveryTimeAndIsLoggedOnce) {
  TempDir dir;
  linkModels(dir, kAllModels);
  auto e = ocr::New(configFor(dir));
  ASSERT_TRUE(e.has_value()) << e.error().text();
  testsupport::LogCapture log;
  // The same mismatch is checked twice; both calls fail, but it is logged only once.
  auto first = (*e)->checkRecognizerClasses(18710);
  auto second = (*e)->checkRecognizerClasses(18710);
  auto fine = (*e)->checkRecognizerClasses(static_cast<int64_t>((*e)->vocab().size()));
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(second.has_value());
  EXPECT_TRUE(fine.has_value());
  auto lines = log.lines();
  // One line in all, since the matching count logs nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("ocr: recognizer has 18710 classes"));
}

// A recogniser whose file states its class count must match the compiled-in
// vocabulary when the engine is built; one that leaves the count open is
// built and checked on every run instead.
TEST_F(EngineTest, ARecognizerStatingAnotherClassCountFailsTheBuild) {
  TempDir dir;
  linkModels(dir, kAllModels);
  linkModels(dir, {"rec_18710_classes.onnx", "rec_unstated_classes.onnx", "rec_failing.onnx"});
  const std::string dictionary(ocr::compiledDictionaryName());
  struct tc {
    const char* rec;
    std::string error;  // empty: the engine is built
  };
  // The first file states 18710 classes and fails at build. The unstated file and rec_failing
  // (which states 6625) are built, and the real recogniser is built.
  for (const auto& c : std::vector<tc>{
           {"rec_18710_classes.onnx",
            "ocr: load recognizer: rec_18710_classes.onnx has 18710 classes, the vocabulary (" + dictionary +
                ") has 6625 entries"},
           {"rec_unstated_classes.onnx", ""},
           {"rec_failing.onnx", ""},  // states 6625 classes: it fails only when run
           {"PP-OCRv6_rec_medium.onnx", ""},
       }) {
    SCOPED_TRACE(c.rec);
    auto cfg = configFor(dir);
    cfg.RecFile = c.rec;
    auto e = ocr::New(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(e.has_value()) << e.error().text();
    } else {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().text(), c.error);
    }
  }
}

TEST_F(EngineTest, DeclaredOutputShapes) {
  const ocr::ortRuntime& rt = *ocrtest::testRuntime();
  auto open = [&](const char* model) {
    // A session opened straight from the runtime, without an engine, naming one input and one
    // output.
    auto s = ocr::ortSession::open(rt, ocrtest::kFixtureModels / model, nullptr, {"x"}, {"fetch_name_0"});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    return s ? std::move(*s) : nullptr;
  };
  auto stated = open("rec_18710_classes.onnx");
  auto unstated = open("rec_unstated_classes.onnx");
  auto real = open("PP-OCRv6_rec_medium.onnx");
  ASSERT_TRUE(stated && unstated && real);
  // Dimensions the file leaves open read as -1.
  EXPECT_EQ(stated->declaredOutputShape("fetch_name_0"), (std::vector<int64_t>{-1, -1, 18710}));
  EXPECT_EQ(unstated->declaredOutputShape("fetch_name_0"), (std::vector<int64_t>{-1, 1, -1}));
  auto realShape = real->declaredOutputShape("fetch_name_0");
  ASSERT_TRUE(realShape.has_value()) << realShape.error().text();
  ASSERT_EQ(realShape->size(), 3u);
  EXPECT_EQ((*realShape)[2], 6625);
  // Asking for an output the session lacks is an error that names it.
  auto missing = stated->declaredOutputShape("scores");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().text(), HasSubstr("has no output \"scores\""));
}

TEST_F(EngineTest, CloseReleasesEverySessionAndTheFlags) {
  TempDir dir;
  linkModels(dir, kAllModels);
  auto e = ocr::New(configFor(dir));
  ASSERT_TRUE(e.has_value()) << e.error().text();
  ocr::Engine& engine = **e;
  const auto& rt = engine.runtime();
  auto open = [&](const char* model, std::vector<std::string> in, std::vector<std::string> out) {
    auto s = ocr::ortSession::open(rt, ocrtest::kFixtureModels / model, nullptr, std::move(in), std::move(out));
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  };

  // LoadedSets turns on a set as soon as its slot holds a session; here embed comes on and the
  // others stay off.
  engine.setEmbedSession(open("detector.onnx", {"images"}, {"scores"}));
  EXPECT_EQ(engine.LoadedSets(), (ocr::loadedSets{.outline = false, .embed = true, .embedText = false}));
  engine.setOutlineSessions(open("PP-OCRv6_det_small.onnx", {"x"}, {"fetch_name_0"}),
                            open("ch_ppocr_mobile_v2.0_cls_mobile.onnx", {"x"}, {"save_infer_model/scale_0.tmp_1"}));
  engine.setEmbedTextSession(open("PP-OCRv6_rec_medium.onnx", {"x"}, {"fetch_name_0"}));
  EXPECT_EQ(engine.LoadedSets(), (ocr::loadedSets{.outline = true, .embed = true, .embedText = true}));

  engine.Close();
  // Close empties every slot, so every set reads false again.
  EXPECT_EQ(engine.LoadedSets(), ocr::loadedSets{});
  for (const ocr::ortSession* s : {engine.detector(), engine.textDet(), engine.rec(), engine.cls(), engine.samEncoder(),
                                   engine.samDecoder(), engine.embedSession(), engine.embedTextSession()}) {
    EXPECT_EQ(s, nullptr);
  }
  // Running a released session returns an error instead of running.
  auto run = engine.run(engine.detector(), {});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().text(), "ocr: model session is not loaded");
  // A second Close must not fail.
  engine.Close();  // a second Close finds nothing to release
}

TEST_F(EngineTest, LoadedSetsNeverWaitsForTheRunLock) {
  TempDir dir;
  linkModels(dir, kAllModels);
  auto e = ocr::New(configFor(dir));
  ASSERT_TRUE(e.has_value()) << e.error().text();
  ocr::Engine& engine = **e;
  // Holds the run gate from this thread while LoadedSets is called on another thread.
  std::unique_lock runLock(ocr::engineTestAccess::gate(engine));  // as if a model run were in progress
  auto sets = std::async(std::launch::async, [&] { return engine.LoadedSets(); });
  // The 60 s limit is generous; a LoadedSets that waited for the gate would never finish here.
  ASSERT_EQ(sets.wait_for(60s), std::future_status::ready) << "LoadedSets waited for the engine lock";
  EXPECT_EQ(sets.get(), ocr::loadedSets{});
}

TEST_F(EngineTest, ModelRunsOfOneEngineWaitForAFreePlace) {
  TempDir dir;
  linkModels(dir, kAllModels);
  for (const std::int64_t places : {1, 3}) {
    SCOPED_TRACE(places);
    ocr::Config cfg = configFor(dir);
    // Each engine gets this many places, and runsAtOnce reports it back.
    cfg.ConcurrentRuns = places;
    auto e = ocr::New(cfg);
    ASSERT_TRUE(e.has_value()) << e.error().text();
    ocr::Engine& engine = **e;
    ASSERT_EQ(engine.runsAtOnce(), places);
    const ocr::ortRuntime& rt = engine.runtime();

    // Small inputs for the three page-OCR models that take "x".
    struct Case {
      const char* name;
      const ocr::ortSession* session;
      std::array<std::int64_t, 4> shape;
    };
    const std::vector<Case> cases{
        {"text-line detector", engine.textDet(), {1, 3, 32, 32}},
        {"recogniser", engine.rec(), {1, 3, 48, 32}},
        {"classifier", engine.cls(), {1, 3, 48, 192}},
    };
    ocr::runGate& gate = ocr::engineTestAccess::gate(engine);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_NE(c.session, nullptr);
      // The element count is the product of the four dimensions, filled with 0.5.
      std::vector<float> data(static_cast<std::size_t>(c.shape[0] * c.shape[1] * c.shape[2] * c.shape[3]), 0.5f);
      auto x = ocr::tensorOver(rt, std::span<float>(data), c.shape);
      ASSERT_TRUE(x.has_value()) << x.error().text();
      const std::array<const OrtValue*, 1> inputs{x->get()};

      // With all places but one taken by other runs, a run still goes.
      for (std::int64_t i = 0; i + 1 < places; ++i) gate.lock();
      auto free = std::async(std::launch::async, [&] { return engine.run(c.session, inputs).has_value(); });
      ASSERT_EQ(free.wait_for(60s), std::future_status::ready) << "a run waited while a place was free";
      EXPECT_TRUE(free.get());

      // With every place taken, a run does not start; once one is free it runs.
      gate.lock();
      auto waiting = std::async(std::launch::async, [&] { return engine.run(c.session, inputs).has_value(); });
      // Half a second with no result shows the run is held back by the gate.
      EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout) << "a run started with every place taken";
      // Freeing one place lets the waiting run through.
      gate.unlock();
      ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
      EXPECT_TRUE(waiting.get());
      // Gives back the places taken for this case, so the next case starts with an open gate.
      for (std::int64_t i = 0; i + 1 < places; ++i) gate.unlock();
    }
  }
}

// A text-line pass waits for its estimated memory even with free places of
// the run gate (such runs hold most of a page's peak memory); the other
// models' runs do not wait for it, and the memory is given back.
TEST_F(EngineTest, TextLineDetectorRunsWaitForTheirMemory) {
  TempDir dir;
  linkModels(dir, kAllModels);
  ocr::Config cfg = configFor(dir);
  cfg.ConcurrentRuns = 3;
  auto e = ocr::New(cfg);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  ocr::Engine& engine = **e;
  std::vector<float> rec(3 * 48 * 32, 0.5f);
  auto recX = ocr::tensorOver(engine.runtime(), std::span<float>(rec), std::array<std::int64_t, 4>{1, 3, 48, 32});
  ASSERT_TRUE(recX.has_value());
  const std::array<const OrtValue*, 1> recIn{recX->get()};
  ocr::RGBAImage page = ocr::RGBAImage::make(64, 64);

  // As if detector runs held the whole budget: the text-line pass waits for
  // its memory, other runs go on.
  ocr::memoryGate& memory = ocr::engineTestAccess::memory(engine);
  // Takes the whole budget in one lease, so no text-line pass fits until it is released.
  std::optional<ocr::memoryGate::lease> held(memory.take(memory.budget()));
  auto pass = std::async(std::launch::async, [&] { return !ocr::textMapRun(engine, page, 1.0).map.empty(); });
  auto other = std::async(std::launch::async, [&] { return engine.run(engine.rec(), recIn).has_value(); });
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready) << "a recogniser run waited for the detector's memory";
  EXPECT_TRUE(other.get());
  // The pass is still blocked on memory while a recogniser run has already finished.
  EXPECT_EQ(pass.wait_for(300ms), std::future_status::timeout) << "a text-line pass beyond the memory budget";
  held.reset();
  ASSERT_EQ(pass.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(pass.get());
  // inFlight gives the bytes held and the number of leases; both are 0 once the pass is done.
  EXPECT_EQ(memory.inFlight(), (std::pair<std::int64_t, std::int64_t>{0, 0})) << "the pass's memory was not given back";
}

TEST(TextMapRunBytes, FollowTheMapsPixels) {
  struct tc {
    ocr::mapSize size;
    std::int64_t want;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Bytes are width * height * kTextMapRunBytesPerPixel. A side of 0 or less gives 0, and products
  // past the int64 limit saturate to its maximum.
  for (const tc& c : {tc{{1536, 2304}, 1536 * 2304 * ocr::kTextMapRunBytesPerPixel},
                      tc{{32, 32}, 1024 * ocr::kTextMapRunBytesPerPixel}, tc{{0, 100}, 0}, tc{{-5, 100}, 0},
                      tc{{kMax / 2, 4}, kMax}, tc{{1 << 30, 1 << 30}, kMax}}) {
    EXPECT_EQ(ocr::textMapRunBytes(c.size), c.want) << c.size.width << "x" << c.size.height;
  }
}

// Runs of given sizes at once against a budget: the bytes in flight never
// pass it (a run above it runs alone), and every run is let in.
TEST(MemoryGate, HoldsTheBytesInFlightToItsBudget) {
  struct tc {
    std::int64_t budget;
    std::vector<std::int64_t> runs;
    std::int64_t mostBytes;  // the most the runs can hold at once
  };
  // With 40-byte runs and a budget of 100, at most two fit at once (80). With runs of 250 against
  // 100, each runs alone. A budget of 0 still lets each 5-byte run in, one at a time.
  for (const tc& c : {tc{100, {40, 40, 40, 40, 40, 40}, 80}, tc{100, {60, 30, 10, 60, 30, 10}, 100},
                      tc{100, {250, 20, 20, 250, 20}, 250}, tc{0, {5, 5, 5}, 5}}) {
    SCOPED_TRACE(c.budget);
    ocr::memoryGate gate(c.budget);
    std::mutex mu;
    std::condition_variable changed;
    std::int64_t bytes = 0;
    std::int64_t runs = 0;
    std::int64_t most = 0;
    bool overAlone = false;  // a run above the budget had company
    int done = 0;
    std::vector<std::thread> callers;
    for (const std::int64_t size : c.runs) {
      callers.emplace_back([&, size] {
        // The lease is held until the lambda returns. The bookkeeping is undone before that, so
        // the counts never show more than the gate lets in.
        auto lease = gate.take(size);
        {
          const std::lock_guard lk(mu);
          bytes += size;
          ++runs;
          most = std::max(most, bytes);
          // More than one run inside while the bytes exceed the budget breaks the rule that an
          // oversized run runs alone.
          if (runs > 1 && bytes > c.budget) overAlone = true;
        }
        std::this_thread::sleep_for(20ms);
        const std::lock_guard lk(mu);
        bytes -= size;
        --runs;
        ++done;
        changed.notify_all();
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(done, static_cast<int>(c.runs.size()));
    EXPECT_LE(most, c.mostBytes);
    EXPECT_FALSE(overAlone);
    EXPECT_EQ(gate.inFlight(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  }
}

// Runs that fit go side by side; a large run that waits is not passed over
// by smaller ones that would fit beside the runs in flight.
TEST(MemoryGate, ALargeRunIsNotPassedOverBySmallerOnes) {
  ocr::memoryGate gate(100);
  std::optional<ocr::memoryGate::lease> first(gate.take(30));
  // 30 + 30 = 60 fits within 100, so the second take does not wait.
  std::optional<ocr::memoryGate::lease> second(gate.take(30));  // fits beside the first: no wait
  EXPECT_EQ(gate.inFlight(), (std::pair<std::int64_t, std::int64_t>{60, 2}));

  std::mutex mu;
  std::vector<std::string> order;
  auto enter = [&](const char* name) {
    const std::lock_guard lk(mu);
    order.emplace_back(name);
  };
  auto entered = [&] {
    const std::lock_guard lk(mu);
    return order;
  };
  std::thread large([&] {
    auto l = gate.take(90);
    enter("large");
  });
  // The pause puts the large run in line before the small one.
  std::this_thread::sleep_for(100ms);  // the large run waits in line
  std::thread small([&] {
    auto l = gate.take(10);  // fits beside the two in flight, but comes after the large one
    enter("small");
  });
  std::this_thread::sleep_for(200ms);
  // 60 + 10 fits within 100, yet the small run stays behind the large one that waits before it.
  EXPECT_THAT(entered(), ElementsAre()) << "a small run passed a large one waiting before it";
  first.reset();
  std::this_thread::sleep_for(100ms);
  // 30 in flight plus 90 exceeds 100, so the large run still waits.
  EXPECT_THAT(entered(), ElementsAre()) << "90 bytes let in beside 30 with a budget of 100";
  second.reset();
  large.join();
  small.join();
  // The large run enters first once both leases are gone, then the small one.
  EXPECT_THAT(entered(), ElementsAre("large", "small"));
  EXPECT_EQ(gate.inFlight(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

// Many callers at once: the gate lets exactly its number of places in, and
// the rest wait until a place is given back.
TEST(RunGate, HoldsRunsAtOnceToItsPlaces) {
  for (const std::int64_t places : {1, 2, 5}) {
    SCOPED_TRACE(places);
    ocr::runGate gate(places);
    std::mutex mu;
    std::condition_variable changed;
    std::int64_t inside = 0;
    std::int64_t most = 0;
    bool open = false;
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] {
        // The gate is locked through lock_guard, so it provides lock and unlock for each place.
        const std::lock_guard place(gate);
        std::unique_lock lk(mu);
        ++inside;
        most = std::max(most, inside);
        changed.notify_all();
        // Each caller keeps its place until the main thread opens, so the count inside reaches the
        // limit.
        changed.wait(lk, [&] { return open; });
        --inside;
      });
    }
    {
      std::unique_lock lk(mu);
      // Exactly as many callers as places get in.
      ASSERT_TRUE(changed.wait_for(lk, 60s, [&] { return inside == places; }));
      // The others stay out while every place is held.
      EXPECT_FALSE(changed.wait_for(lk, 300ms, [&] { return inside > places; }));
      open = true;
    }
    changed.notify_all();
    for (auto& t : callers) t.join();
    EXPECT_EQ(most, places);
  }
  // A gate asked for 0 places gets 1.
  EXPECT_EQ(ocr::runGate(0).places(), 1) << "a gate without places would never let a run in";
}

// ---- the probe program ----------------------------------------------------

TEST(EngineProbe, ReportsReadinessAndEachKindOfFailure) {
  ASSERT_TRUE(ocrtest::haveFixtureModels());
  ASSERT_TRUE(fs::exists(ocrtest::kProbe)) << ocrtest::kProbe << " missing: build corvel_engine_probe";
  TempDir noTextDet;
  linkModels(noTextDet, allBut("PP-OCRv6_det_small.onnx"));
  const std::string models = ocrtest::kFixtureModels.string();
  struct tc {
    std::vector<std::string> args;
    int wantStatus;
    std::string want;
  };
  for (const auto& c : std::vector<tc>{
           {{"--models", models, "--lib", ocrtest::kOrtLibrary}, 0, "engine ready\n"},
           {{"--models", models, "--lib", ocrtest::kOrtLibrary, "--ep", "tpu"},
            1,
            "ocr: unknown execution provider \"tpu\"\n"},
           {{"--models", models, "--lib", ocrtest::kOrtLibrary, "--ep", "cuda"},
            1,
            "ocr: enable cuda execution provider: "},
           {{"--models", noTextDet.str(), "--lib", ocrtest::kOrtLibrary}, 1, "ocr: load text detector: "},
           {{"--models", models, "--lib", noTextDet.str("libonnxruntime.so")}, 1, "ocr: onnxruntime init: "},
           {{"--models", models, "--bogus"}, 2, "corvel-engine-probe: unknown option --bogus\n"},
       }) {
    std::vector<std::string> argv{ocrtest::kProbe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::ChildProcess p(argv);
    auto status = p.wait(120s);
    ASSERT_TRUE(status.has_value()) << c.want;
    EXPECT_EQ(*status, c.wantStatus) << c.want << "\n" << p.err();
    // Readiness goes to stdout and every failure to stderr.
    EXPECT_THAT(c.wantStatus == 0 ? p.out() : p.err(), StartsWith(c.want)) << p.err();
    if (c.wantStatus == 0) {
      // A ready engine also reports its vocabulary size, which must equal that of the compiled
      // dictionary.
      EXPECT_THAT(p.out(), HasSubstr(fmt::format("vocabulary {} entries",
                                                 ocr::buildVocabulary(ocr::compiledDictionary()).size())));
    }
  }
}

}  // namespace
