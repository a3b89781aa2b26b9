/*
 * Checks how the node reads its command line and environment. parse() puts a program path in front
 * of the arguments and calls parseOptions with a fake environment and fixed fallback paths for
 * models and config. Each test then checks the resulting options, the exit code and the text meant
 * for stderr. An exit code of -1 means start-up goes on, 0 means help was printed and 2 means a
 * malformed command line. Helpers that turn one word into a run count, a text-map memory size or a
 * heartbeat interval are checked against tables of accepted and refused words.
 */
#include "node/options.h"
#include "app/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>

namespace node {
namespace {

// A name missing from the map looks up as an empty string, so these tests cannot tell an unset
// variable from one set to empty, and neither may the parser.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  EnvLookup fn() const {
    // The lambda captures this, so the FakeEnv must outlive every use of the returned lookup;
    // parse() holds it by reference for the whole call.
    return [this](const char* n) {
      auto it = vars.find(n);
      return it == vars.end() ? std::string() : it->second;
    };
  }
};

// The fixed first argument is why every usage text starts with "Usage of /x/corvel:", and the two
// paths passed here are the defaults kUsage shows for -models and -config.
ParsedOptions parse(std::vector<std::string> args, const FakeEnv& env = {}) {
  args.insert(args.begin(), "/x/corvel");
  return parseOptions(args, env.fn(), "/d/models", "/d/node.config");
}

// Flags are listed alphabetically, each with a tab-indented description, and a default only where
// it is non-empty.
const char* kUsage =
    "Usage of /x/corvel:\n"
    "  -addr string\n"
    "    \tlisten address (default \":9000\")\n"
    "  -config string\n"
    "    \tagent pairing config file (default \"/d/node.config\")\n"
    "  -ep string\n"
    "    \texecution provider: cpu|cuda|directml|openvino|coreml\n"
    "  -lib string\n"
    "    \tonnxruntime shared library path\n"
    "  -models string\n"
    "    \tmodel bundle dir (default \"/d/models\")\n"
    "  -open\n"
    "    \topen the dashboard in the browser on start (the installer passes this)\n"
    "  -pair string\n"
    "    \tpairing code from Lumora's My Nodes (base64 of server URL + token) \xE2\x80\x94 persists then runs\n"
    "  -server string\n"
    "    \tLumora base URL (alternative to --pair; persists with --token)\n"
    "  -service\n"
    "    \theadless: serve the dashboard over HTTP but don't open a window (for a GPU box with no display)\n"
    "  -token string\n"
    "    \tper-node pairing token (used with --server)\n"
    "  -version\n"
    "    \tprint the version and exit\n";

TEST(Options, HelpPrintsTheUsageAndExitsZero) {
  // "--help=false" is in the list, so the test expects the usage and exit 0 even for that
  // spelling.
  for (const char* flag : {"-h", "--help", "-help", "--help=false"}) {
    auto r = parse({flag});
    EXPECT_EQ(r.exitCode, 0) << flag;
    EXPECT_EQ(r.stderrText, kUsage) << flag;
  }
}

// OCR_NODE_ADDR and OCR_NODE_CONFIG are set but empty, so they fall back to ":9000" and the passed
// config path, while the three non-empty variables are taken as they are.
TEST(Options, DefaultsComeFromTheEnvironmentAndEmptyCountsAsUnset) {
  FakeEnv env;
  env.vars = {{"OCR_NODE_ADDR", ""},
              {"OCR_NODE_CONFIG", ""},
              {"OCR_MODELS_DIR", "/m"},
              {"OCR_ORT_LIB", "/lib/ort.so"},
              {"OCR_EXECUTION_PROVIDER", "cuda"}};
  auto r = parse({}, env);
  ASSERT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.opts.addr, ":9000");
  EXPECT_EQ(r.opts.config, "/d/node.config");
  EXPECT_EQ(r.opts.models, "/m");
  EXPECT_EQ(r.opts.lib, "/lib/ort.so");
  EXPECT_EQ(r.opts.ep, "cuda");

  // The default printed in the help text follows the environment, not the built-in ":9000".
  env.vars = {{"OCR_NODE_ADDR", "127.0.0.1:1"}};
  auto help = parse({"--help"}, env);
  EXPECT_NE(help.stderrText.find("listen address (default \"127.0.0.1:1\")"), std::string::npos);
}

TEST(Options, AcceptedSyntax) {
  // This mixes single and double dashes, "=" and separate values; "-version=true" sets the field
  // but still gives -1, so acting on it is left to the caller.
  auto r = parse({"-addr", ":9001", "--config=/c", "--service", "--open=false", "-version=true", "--ep", "--weird"});
  ASSERT_EQ(r.exitCode, -1) << r.stderrText;
  EXPECT_EQ(r.opts.addr, ":9001");
  EXPECT_EQ(r.opts.config, "/c");
  EXPECT_TRUE(r.opts.service);
  EXPECT_FALSE(r.opts.open);
  EXPECT_TRUE(r.opts.version);
  EXPECT_EQ(r.opts.ep, "--weird");  // a text option takes the next argument whatever it is
  EXPECT_TRUE(r.stderrText.empty());
}

TEST(Options, ParsingStopsAtTheFirstNonFlagOrDoubleDash) {
  // Parsing ends at "extra", so the unknown "--nope" after it is never looked at and causes no
  // exit 2; "--" and a lone "-" end parsing the same way below.
  auto r = parse({"--service", "extra", "--nope"});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_TRUE(r.opts.service);
  r = parse({"--", "--nope"});
  EXPECT_EQ(r.exitCode, -1);
  r = parse({"-", "--nope"});
  EXPECT_EQ(r.exitCode, -1);
}

TEST(Options, MalformedCommandLinesExitTwoWithComplaintAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // Each complaint names the flag with one dash however it was typed; three dashes, or nothing
  // before "=", count as bad syntax rather than as an unknown flag.
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope\n"},
      {{"-x=1"}, "flag provided but not defined: -x\n"},
      {{"--service=maybe"}, "invalid boolean value \"maybe\" for -service: parse error\n"},
      {{"--addr"}, "flag needs an argument: -addr\n"},
      {{"---addr"}, "bad flag syntax: ---addr\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      // The work's priority and runs are set from the environment, not here.
      {{"--work-priority", "low"}, "flag provided but not defined: -work-priority\n"},
      {{"--concurrent-runs", "2"}, "flag provided but not defined: -concurrent-runs\n"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args[0];
    // The expected stderr is the one complaint line followed at once by the full usage.
    EXPECT_EQ(r.stderrText, c.complaint + kUsage) << c.args[0];
  }
}

TEST(Options, ConcurrentRunsWords) {
  struct tc {
    std::string word;
    std::optional<int> want;
  };
  // "auto" yields the second argument (7 here); only plain decimal 1 to 16 is accepted, so a
  // leading zero, sign, suffix, capital letter, empty word or value too large for int gives
  // nullopt.
  for (const tc& c : {tc{"auto", 7}, tc{"1", 1}, tc{"16", 16}, tc{"0", std::nullopt}, tc{"17", std::nullopt},
                      tc{"", std::nullopt}, tc{"-2", std::nullopt}, tc{"2x", std::nullopt}, tc{"002", std::nullopt},
                      tc{"Auto", std::nullopt}, tc{"99999999999", std::nullopt}}) {
    EXPECT_EQ(concurrentRunsFrom(c.word, 7), c.want) << c.word;
  }
}

TEST(Options, TextMapMemoryWords) {
  struct tc {
    std::string word;
    std::optional<int> want;
  };
  // The accepted range is 64 to 1048576 inclusive, written as bare decimal digits: "0800", "800MB"
  // and "-800" are refused, as are values one past either end.
  for (const tc& c :
       {tc{"800", 800}, tc{"64", 64}, tc{"1048576", 1048576}, tc{"63", std::nullopt}, tc{"1048577", std::nullopt},
        tc{"0", std::nullopt}, tc{"", std::nullopt}, tc{"-800", std::nullopt}, tc{"800MB", std::nullopt},
        tc{"0800", std::nullopt}, tc{"auto", std::nullopt}, tc{"99999999999", std::nullopt}}) {
    EXPECT_EQ(textMapMemoryFrom(c.word), c.want) << c.word;
  }
}

TEST(Options, BooleanSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // A boolean flag only takes a value after "=", since a value as the next argument would end
    // parsing as a non-flag.
    EXPECT_TRUE(parse({std::string("--open=") + t}).opts.open) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The bare "--open" sets true first, so reading false afterwards shows that a later flag
    // overrides an earlier one.
    auto r = parse({"--open", std::string("--open=") + f});
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_FALSE(r.opts.open) << f;
  }
  // Spellings outside the twelve above, such as "yes", are malformed and give exit 2.
  EXPECT_EQ(parse({"--open=yes"}).exitCode, 2);
}

}  // namespace
}  // namespace node

namespace node {
namespace {

// The whole-program tests shorten the heartbeat through the environment;
// anything but 1000 to 30000 whole milliseconds is refused.
TEST(HeartbeatIntervalFromTheEnvironment, OnlyWholeMillisecondsWithinTheBounds) {
  struct Case {
    const char* value;
    std::optional<std::chrono::milliseconds> want;
  };
  const Case cases[] = {
      {"1000", std::chrono::milliseconds(1000)},
      {"30000", std::chrono::milliseconds(30000)},
      {"2500", std::chrono::milliseconds(2500)},
      {"999", std::nullopt},
      {"30001", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"-1000", std::nullopt},
      {"1000ms", std::nullopt},
      {" 1000", std::nullopt},
      {"99999999999", std::nullopt},
      {"1e3", std::nullopt},
  };
  // The value is printed in quotes so that the empty and space-led cases can be told apart in a
  // failure message.
  for (const auto& c : cases) EXPECT_EQ(heartbeatIntervalFrom(c.value), c.want) << '"' << c.value << '"';
}

}  // namespace
}  // namespace node
