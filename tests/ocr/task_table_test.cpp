// The task table: each task once, found by its exact name, and the same
// tasks in the same order as the catalog's model files.
#include "ocr/task_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>
#include <vector>

namespace {

// The task table is read by name and by place in the capabilities list: each
// name once, each place once, and only exact names are found.
TEST(TaskTable, EachTaskHasOneNameAndOnePlaceInTheOffer) {
  std::set<std::string_view> names;
  std::vector<int> places;
  for (const ocr::taskRow& t : ocr::taskTable()) {
    EXPECT_TRUE(names.insert(t.name).second) << "two rows named " << t.name;
    places.push_back(t.offerPlace);
    EXPECT_EQ(ocr::findTask(t.name), &t);
    EXPECT_NE(t.present, nullptr) << t.name;
    EXPECT_NE(t.fetch, nullptr) << t.name;
  }
  // One row for each task whose files the catalog knows, in its order.
  ASSERT_EQ(ocr::taskTable().size(), std::size(ocr::kTaskFiles));
  for (std::size_t i = 0; i < std::size(ocr::kTaskFiles); ++i) {
    EXPECT_EQ(ocr::taskTable()[i].name, ocr::kTaskFiles[i].name);
    EXPECT_EQ(ocr::taskTable()[i].files.data(), ocr::kTaskFiles[i].files.data());
  }
  std::sort(places.begin(), places.end());
  for (std::size_t i = 0; i < places.size(); ++i) EXPECT_EQ(places[i], static_cast<int>(i));
  for (std::string_view other : {"", "OCR", "ocr ", "embed_tex", "translate"}) {
    EXPECT_EQ(ocr::findTask(other), nullptr) << other;
  }
}

}  // namespace
