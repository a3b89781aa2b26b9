// The text embedding: the task's asset list, presence test and download
// step, the 59 input names and the graph file, pooling and unit length, and
// embeddings from a synthetic model whose hidden states are a known function
// of the token ids and positions (3 at column id mod 1024, 4 at column
// 1023 - position), with its failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "ocr/embed_text.h"
#include "task_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Exercises the text-embedding task against a temporary models folder. It covers the built-in
// asset list and how the graph file is chosen from catalog rows, the arena size derived from the
// GPU total, last-token pooling and unit length, and embeddings from synthetic models linked under
// the expected relative paths. The catalog is process-wide state, so the fixture clears it after
// every test. Engines load the embedding session on their first EmbedText call, not when built,
// and the LoadedSets flag shows this. The failure cases pin exact error texts, and they show that
// a failed load is kept by the engine that made it.
constexpr const char* kGraph = "qwen3-embedding-0.6b/model.onnx";
constexpr const char* kWeights = "qwen3-embedding-0.6b/model.onnx_data";

class EmbedTextTest : public ::testing::Test {
 protected:
  // SetCatalog replaces process-wide rows. Clearing them here keeps rows set by one test, even one
  // that stops on a failed assertion, out of every later test.
  void TearDown() override { ocr::SetCatalog({}); }
  // Links the synthetic model `variant` ("embed_text", "embed_text_1023"...).
  void linkModel(const ocrtest::taskModelsDir& dir, const std::string& variant = "embed_text") {
    // Both files are linked because the presence test needs the graph and its weights together.
    // Each variant keeps the same two relative names under its own directory.
    dir.link(kGraph, variant + "/" + kGraph);
    dir.link(kWeights, variant + "/" + kWeights);
  }
  ocrtest::taskModelsDir dir_;
};

// The expected embedding: zeros but for the given columns.
std::vector<float> sparse(std::vector<std::pair<std::size_t, float>> cols) {
  // 1024 is the embedding width the synthetic models are checked against, so every expected vector
  // has that many entries.
  std::vector<float> v(1024, 0.0f);
  for (auto [c, x] : cols) v[c] = x;
  return v;
}

TEST(EmbedTextNames, FiftyNineInputsInLayerOrder) {
  auto names = ocr::embedTextInputNames();
  // 59 = 3 fixed inputs (ids, mask, positions) plus a key and a value for each of 28 layers,
  // numbered 0 to 27.
  ASSERT_EQ(names.size(), 59u);
  EXPECT_THAT(
      std::vector<std::string>(names.begin(), names.begin() + 5),
      ElementsAre("input_ids", "attention_mask", "position_ids", "past_key_values.0.key", "past_key_values.0.value"));
  EXPECT_EQ(names[57], "past_key_values.27.key");
  EXPECT_EQ(names[58], "past_key_values.27.value");
}

TEST(EmbedTextAssets, BuiltInListAndGraphFile) {
  const auto& a = ocr::embedTextAssets();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].rel, kGraph);
  EXPECT_EQ(a[1].rel, kWeights);
  for (const auto& s : a) EXPECT_THAT(s.url, StartsWith("https://"));
  // The download client allows 30 minutes per transfer, as this checks.
  EXPECT_EQ(ocr::embedTextDownloadClient().timeout, std::chrono::minutes(30));

  struct row {
    std::vector<std::string> files;
    std::string want;
  };
  // The first row has an empty catalog and falls back to the built-in graph name. The second picks
  // the first .onnx name even though a non-.onnx name comes before it. The third has no .onnx name
  // at all, so the built-in name is used again.
  const row rows[] = {
      {{}, kGraph},
      {{"q/model.onnx_data", "q/model.onnx"}, "q/model.onnx"},  // the first name ending in ".onnx"
      {{"q/weights.bin"}, kGraph},
  };
  for (const auto& r : rows) {
    std::vector<ocr::CatalogEntry> cat;
    for (const auto& f : r.files) cat.push_back(ocrtest::catalogRow("embed_text", f));
    ocr::SetCatalog(cat);
    EXPECT_EQ(ocr::embedTextSessionFile(), r.want);
  }
  ocr::SetCatalog({});
}

TEST(EmbedTextMemory, BigArenaIsFourFifthsOfTheGPU) {
  // Four fifths of the total, truncated, and 0 for a zero or negative total. For example, 24564 *
  // 4 / 5 = 19651.2 gives 19651, and 7 * 4 / 5 = 5.6 gives 5.
  const std::pair<int64_t, int64_t> rows[] = {{0, 0}, {-5, 0}, {10000, 8000}, {7, 5}, {24564, 19651}};
  for (auto [total, want] : rows) {
    ocr::Config cfg;
    cfg.GPUTotalMB = total;
    EXPECT_EQ(cfg.bigArenaMB(), want) << total;
  }
}

TEST(EmbedTextPooling, LastTokenThenUnitLength) {
  // Two tokens of three dimensions each, row by row, so the last token's state is the second row
  // {3, 0, 4}.
  const float hidden[] = {1, 2, 3, 3, 0, 4};
  EXPECT_THAT(ocr::lastTokenState(hidden, 2, 3), ElementsAre(3.f, 0.f, 4.f));
  // With a token count of 1, the first row is also the last one.
  EXPECT_THAT(ocr::lastTokenState(hidden, 1, 3), ElementsAre(1.f, 2.f, 3.f));

  struct row {
    std::vector<float> in;
    std::vector<float> want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const row rows[] = {
      {{3, 0, 4}, {0.6f, 0.0f, 0.8f}},
      {{0, 0, 0}, {0, 0, 0}},  // no division
      {{2}, {1}},
      {{-5, 0, 0}, {-1, 0, 0}},
  };
  for (const auto& r : rows) {
    auto v = r.in;
    ocr::normalizeUnit(v);
    EXPECT_EQ(v, r.want);
  }
  // A NaN entry must come out as NaN, while the other entry comes out as 1, the unit length of the
  // vector {1}.
  std::vector<float> withNan{nan, 1};
  ocr::normalizeUnit(withNan);
  EXPECT_TRUE(std::isnan(withNan[0]));
  EXPECT_EQ(withNan[1], 1.0f);
}

TEST_F(EmbedTextTest, PresenceNeedsGraphAndWeights) {
  // An empty models folder has neither file.
  EXPECT_FALSE(ocr::EmbedTextAssetsPresent(dir_.path()));
  dir_.link(kGraph, std::string("embed_text/") + kGraph);
  // The graph alone does not count as present; the weights are needed as well.
  EXPECT_FALSE(ocr::EmbedTextAssetsPresent(dir_.path()));
  dir_.link(kWeights, std::string("embed_text/") + kWeights);
  EXPECT_TRUE(ocr::EmbedTextAssetsPresent(dir_.path()));
}

TEST_F(EmbedTextTest, EmbeddingIsTheLastTokensStateAtUnitLength) {
  linkModel(dir_);
  auto e = dir_.engine();
  ASSERT_NE(e, nullptr);
  // A freshly built engine has not loaded the embedding session yet.
  EXPECT_FALSE(e->LoadedSets().embedText);
  struct row {
    std::vector<int64_t> ids;
    std::vector<float> want;
  };
  const row rows[] = {
      // Last token id 9 at position 2: 3 at column 9, 4 at column 1021.
      {{5, 7, 9}, sparse({{9, 0.6f}, {1021, 0.8f}})},
      // One token, id 1023 at position 0: both land on column 1023.
      {{1023}, sparse({{1023, 1.0f}})},
      // Ids beyond the width wrap in the model: 2050 mod 1024 = 2.
      {{1, 2050}, sparse({{2, 0.6f}, {1022, 0.8f}})},
  };
  for (const auto& r : rows) {
    // Each call pools the state of the last token and scales it to unit length, so the expected
    // vectors follow from the last id and its position alone.
    auto v = e->EmbedText(r.ids);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, r.want);
  }
  // The first successful call loaded the session, and the flag now shows it.
  EXPECT_TRUE(e->LoadedSets().embedText);
}

TEST_F(EmbedTextTest, FailuresOfACall) {
  linkModel(dir_);
  auto e = dir_.engine();
  ASSERT_NE(e, nullptr);
  // An empty sequence is refused up front, and the flag below shows no session was loaded for it.
  auto empty = e->EmbedText({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "embed_text: empty token sequence");
  EXPECT_FALSE(e->LoadedSets().embedText);  // refused before loading
  // One token over the limit; the message gives the count (32769) and the limit (32768).
  auto tooLong = e->EmbedText(std::vector<int64_t>(ocr::kMaxEmbedTextTokens + 1, 1));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "embed_text: 32769 tokens, at most 32768 are run at once");

  // A model of another width fails, narrower or wider.
  const std::pair<const char*, const char*> widths[] = {
      {"embed_text_1023", "embed_text: got 3069 values, want 3072 (3 tokens \u00d7 1024 dims)"},
      {"embed_text_1025", "embed_text: got 3075 values, want 3072 (3 tokens \u00d7 1024 dims)"},
  };
  // Each variant gets its own folder and engine. With 3 tokens, a width of 1023 yields 3069 values
  // and a width of 1025 yields 3075, against the 3072 wanted for 1024.
  for (const auto& [variant, want] : widths) {
    ocrtest::taskModelsDir other;
    linkModel(other, variant);
    auto m = other.engine();
    ASSERT_NE(m, nullptr);
    auto v = m->EmbedText({1, 2, 3});
    ASSERT_FALSE(v) << variant;
    EXPECT_EQ(v.error().text(), want);
  }

  // A variant whose cache inputs differ from what the engine feeds; the run error names the first
  // cache input.
  ocrtest::taskModelsDir otherCaches;
  linkModel(otherCaches, "embed_text_hd64");
  auto o = otherCaches.engine();
  ASSERT_NE(o, nullptr);
  auto run = o->EmbedText({1, 2});
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().text(), StartsWith("embed_text: "));
  EXPECT_THAT(run.error().text(), testing::HasSubstr("past_key_values.0.key"));
}

TEST_F(EmbedTextTest, AFileWithoutDownloadLocationFailsAndTheFailureIsKept) {
  // Both files have catalog rows but no download URL, and nothing is placed in the folder yet.
  ocr::SetCatalog(
      {ocrtest::catalogRow("embed_text", "q/model.onnx"), ocrtest::catalogRow("embed_text", "q/model.onnx_data")});
  auto e = dir_.engine();
  ASSERT_NE(e, nullptr);
  const std::string want = "text embedding model q/model.onnx not installed in " + dir_.str() +
                           " (no download URL set in the model catalog)";
  // The missing graph is reported by name, together with the folder and the missing URL.
  auto first = e->EmbedText({1});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), want);
  // Placed afterwards: this engine keeps its failure, a new one loads.
  dir_.link("q/model.onnx", std::string("embed_text/") + kGraph);
  dir_.link("q/model.onnx_data", std::string("embed_text/") + kWeights);
  auto second = e->EmbedText({1});
  ASSERT_FALSE(second);
  // The engine that failed keeps returning the same error and does not look at the folder again.
  EXPECT_EQ(second.error().text(), want);
  auto fresh = dir_.engine();
  ASSERT_NE(fresh, nullptr);
  // A new engine built from the same folder finds both files and embeds.
  EXPECT_TRUE(fresh->EmbedText({1}));
}

TEST_F(EmbedTextTest, AModelOfAnotherInterfaceFailsTheLoad) {
  ocr::SetCatalog({ocrtest::catalogRow("embed_text", "q/model.onnx")});
  // The catalog's graph name points at a model with a different interface, so the load fails with
  // a message that quotes the input_ids input.
  dir_.link("q/model.onnx", "mobile_sam_image_encoder.onnx");
  auto e = dir_.engine();
  ASSERT_NE(e, nullptr);
  auto v = e->EmbedText({1});
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().text(), StartsWith("embed_text: load model: "));
  EXPECT_THAT(v.error().text(), testing::HasSubstr("\"input_ids\""));
}

TEST_F(EmbedTextTest, DownloadStepReportsAndWrapsFailures) {
  ocrtest::progressRecorder progress;
  std::vector<std::string> lines;
  // Both URLs point at port 1 on the loopback address, so each download fails to connect.
  ocr::SetCatalog({ocrtest::catalogRow("embed_text", "q/model.onnx", "http://127.0.0.1:1/model.onnx"),
                   ocrtest::catalogRow("embed_text", "q/model.onnx_data", "http://127.0.0.1:1/model.onnx_data")});
  auto st = ocr::EnsureEmbedTextAssets(
      dir_.path(), [&](std::string_view l) { lines.emplace_back(l); }, progress.client(ocr::embedTextDownloadClient()));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("embed_text asset q/model.onnx: "));
  EXPECT_THAT(lines, ElementsAre("embed_text: checking model assets in " + dir_.str()));
  // Progress reports the first asset as (0 of 2) at the start, then (2 of 2) with an empty name
  // even though the step failed.
  EXPECT_THAT(progress.steps(), ElementsAre(std::make_tuple(0, 2, "q/model.onnx"), std::make_tuple(2, 2, "")));

  // The graph is there and the weights have no location: the step fails at
  // once, without any report.
  progress.clear();
  ocr::SetCatalog({ocrtest::catalogRow("embed_text", "q/model.onnx", "http://127.0.0.1:1/model.onnx"),
                   ocrtest::catalogRow("embed_text", "q/model.onnx_data")});
  // The graph is already on disk, so only the weights would need downloading, and they have no
  // URL.
  dir_.link("q/model.onnx", std::string("embed_text/") + kGraph);
  // The form without a log-line callback.
  auto missing = ocr::ensureEmbedTextAssets(dir_.path(), progress.client(ocr::embedTextDownloadClient()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "text embedding model q/model.onnx_data not installed in " + dir_.str() +
                                        " (no download URL set in the model catalog)");
  // A missing URL is found before any transfer begins, so no progress step is reported.
  EXPECT_TRUE(progress.steps().empty());
}

}  // namespace
