// Whole-program test of the page the node serves to the owner's browser.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "e2e/node_harness.h"

namespace {

using e2e::Node;

TEST(DashboardPage, RootServesThePageAndItsAssets) {
  Node n;
  n.start();
  auto page = n.call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Lumora Node</title>"), std::string::npos) << page.body;
  // A path of the application loads the same page.
  EXPECT_EQ(n.call("GET", "/settings/anything").body, page.body);

  std::smatch script, style;
  ASSERT_TRUE(std::regex_search(page.body, script, std::regex(R"re(src="\./(assets/index-[^"]+\.js)")re")))
      << page.body;
  ASSERT_TRUE(std::regex_search(page.body, style, std::regex(R"re(href="\./(assets/style-[^"]+\.css)")re")))
      << page.body;
  auto js = n.call("GET", "/" + script[1].str());
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_NE(js.body.find("Connect this computer to Lumora"), std::string::npos);
  auto css = n.call("GET", "/" + style[1].str());
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  // The JSON routes keep their own answers.
  EXPECT_EQ(n.call("GET", "/status").header("content-type").rfind("application/json", 0), 0u);
}

}  // namespace
