// What varnhost says around the values: a capped trace file, the Modbus map as JSON, a build that
// reaches no bus, writes beyond an output's range, a driver with fewer value texts than names.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/varnhost_runner.h"

using namespace varntest;

namespace {

std::vector<Json> TraceLines(const std::string& path, size_t* bytes = nullptr) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  if (bytes != nullptr) *bytes = text.size();
  std::vector<Json> lines;
  std::istringstream lineStream(text);
  std::string line;
  while (std::getline(lineStream, line)) {
    Json j = Json::parse(line);  // every line whole
    j.erase("t_ms");             // the real clock's, different every run
    lines.push_back(j);
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n') << path;
  return lines;
}

// With --trace-max-bytes the trace file becomes FILE.1 when the next line would pass the cap: the
// two files hold whole lines, each within the cap, and together the end of the whole trace.
TEST(ServeTrace, RotatesAtTheCapKeepingOneOldFile) {
  const std::string whole = std::string(VARN_TEST_TMP) + "/host_output.whole.trace";
  const std::string capped = std::string(VARN_TEST_TMP) + "/host_output.capped.trace";
  for (const auto& f : {whole, capped, capped + ".1", capped + ".2"}) std::remove(f.c_str());
  // The device side alone: configured, started, one pass, and ended by the end of its input.
  const std::vector<std::string> device = {"serve",         Dist("Jostra.dll"), "--board", "jostra",
                                           "--device-side", "--cycle",          "1"};
  std::vector<std::string> args = device;
  args.insert(args.end(), {"--trace", whole});
  ASSERT_EQ(RunVarnhost(args).status, 0);
  args = device;
  args.insert(args.end(), {"--trace", capped, "--trace-max-bytes", "150"});
  ASSERT_EQ(RunVarnhost(args).status, 0);
  const auto all = TraceLines(whole);
  size_t oldBytes = 0, newBytes = 0;
  const auto old = TraceLines(capped + ".1", &oldBytes), fresh = TraceLines(capped, &newBytes);
  ASSERT_GE(all.size(), 6u);
  EXPECT_LE(oldBytes, 150u);
  EXPECT_LE(newBytes, 150u);
  EXPECT_GT(oldBytes + 60, 150u) << "rotated only when the next line would not fit";
  EXPECT_FALSE(std::ifstream(capped + ".2").good()) << "one old file kept";
  std::vector<Json> kept = old;
  kept.insert(kept.end(), fresh.begin(), fresh.end());
  ASSERT_LT(kept.size(), all.size());
  EXPECT_EQ(kept, std::vector<Json>(all.end() - long(kept.size()), all.end()));

  const HostRun bare = RunVarnhost({"serve", Dist("Jostra.dll"), "--board", "jostra", "--trace-max-bytes", "10"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err, "varnhost: --trace-max-bytes: caps the file of --trace, which is not given\n");
}

// serve --print-map --json: the map as one document, a channel per entry as the text map gives it.
TEST(ServeMap, PrintMapAsJson) {
  const HostRun json = RunVarnhost({"serve", Dist("TavrelE.drv"), "--board", "tavrel", "--print-map", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const Json& channels = json.answer.at("channels");
  ASSERT_EQ(channels.size(), 47u);
  EXPECT_EQ(channels[0], (Json{{"index", 0},
                               {"name", "脉冲计数0"},
                               {"kind", "numeric in"},
                               {"served_as", "numeric in"},
                               {"coil", 0},
                               {"discrete_input", 0},
                               {"registers", {0, 1}},
                               {"write", "- (exception 02)"},
                               {"range", nullptr}}));
  EXPECT_EQ(channels[5]["write"], "holding pair (10)");
  EXPECT_EQ(channels[5]["range"],
            (Json{{"low", -5.0}, {"high", 5.0}, {"high_included", false}, {"unit", "V"}, {"text", "-5 to below 5 V"}}));
  EXPECT_EQ(channels[7]["registers"], Json({14, 15}));
  const HostRun text = RunVarnhost({"serve", Dist("TavrelE.drv"), "--board", "tavrel", "--print-map"});
  ASSERT_EQ(text.status, 0);
  EXPECT_NE(text.out.find(json.answer["rule"].get<std::string>()), std::string::npos);
  // Fenraux's D/A outputs, listed as inputs, are served as the outputs they are.
  const HostRun fenraux = RunVarnhost({"serve", Dist("Fenraux.dll"), "--board", "fenraux", "--print-map", "--json"});
  ASSERT_EQ(fenraux.status, 0) << fenraux.err;
  EXPECT_EQ(fenraux.answer["channels"][0]["kind"], "numeric in");
  EXPECT_EQ(fenraux.answer["channels"][0]["served_as"], "numeric out");
  const HostRun misplaced = RunVarnhost({"serve", Dist("TavrelE.drv"), "--board", "tavrel", "--json"});
  EXPECT_EQ(misplaced.status, 2);
  EXPECT_EQ(misplaced.err, "varnhost: --json: is for --print-map (the map as one JSON document)\n");
}

// A build whose ports are a stub says so once, in place of values that look like ignored inputs; a
// build that reaches the bus says nothing of the kind.
TEST(RunOutput, ABuildThatReachesNoBusSaysSo) {
  struct Case {
    const char* file;
    const char* board;
    bool reaches;
  };
  std::vector<Case> cases = {
      {"Tavrel.dll", "tavrel", false}, {"TavrelE.drv", "tavrel", true}, {"Rindavo.dll", "rindavo", false}};
#if VARN_HAVE_ARM
  cases.push_back({"TavrelE_ARMV4.drv", "tavrel", false});
  cases.push_back({"JostraE_ARMV4.drv", "jostra", true});  // memory-mapped
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string word = c.board;
    std::vector<std::string> args = {"run", Dist(c.file), "--board", word, "--cycles", "2"};
    if (word != "jostra") args.insert(args.end(), {"--input", "ad0=1"});
    const HostRun plain = RunVarnhost(args);
    args.push_back("--json");
    const HostRun json = RunVarnhost(args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.answer["reaches_bus"], c.reaches);
    const std::string flavour = json.answer["flavour"].get<std::string>();
    const std::string line = "the " + flavour + " build's ports are a stub that reaches no bus: the simulated " + word +
                             " board takes no part (its inputs are not read, its outputs not written)\n";
    const size_t at = plain.out.find(line);
    EXPECT_EQ(at != std::string::npos, !c.reaches) << plain.out;
    if (at != std::string::npos) {
      EXPECT_EQ(plain.out.find(line, at + 1), std::string::npos) << "said once";
      EXPECT_LT(at, plain.out.find("\ncycle 1  (t = ")) << "before the first values";
    }
  }
}

// A write is said in words: set, an input's that the driver ignores, one beyond what the output
// gives (the board shows the code it took), and a D/A output listed as an input is an output.
TEST(RunOutput, WritesAreSaidInWords) {
  struct Case {
    const char* file;
    const char* board;
    const char* write;
    const char* said;
  };
  const Case cases[] = {
      {"TavrelE.drv", "tavrel", "VARN_WRITE(5=2.5)",
       "write VARN_WRITE(5=2.5) -> 0: channel 5 (输出DA2) set to 2.500000\n"},
      {"TavrelE.drv", "tavrel", "VARN_WRITE(5=7)",
       "write VARN_WRITE(5=7) -> 0: channel 5 (输出DA2) asked for 7, beyond what the output gives (-5 to below 5 V): "
       "the driver limits it, or the converter takes another code; the board shows what it took\n"},
      {"TavrelE.drv", "tavrel", "VARN_WRITE(0=3)",
       "write VARN_WRITE(0=3) -> 0: channel 0 (脉冲计数0) is an input; the driver ignores the write\n"},
      {"FenrauxE.drv", "fenraux", "VARN_WRITE(0=2.5)",
       "write VARN_WRITE(0=2.5) -> 0: channel 0 (DA00) set to 2.500000\n"},
  };
  for (const Case& c : cases) {
    const HostRun run = RunVarnhost({"run", Dist(c.file), "--board", c.board, "--cycles", "0", "--write", c.write});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
  }
}

// A driver that gives fewer value texts than property names: the host reads no text that is not
// there, and a text set for such a property is handed over in a grown array.
TEST(RunOutput, FewerValueTextsThanNames) {
  const HostRun run = RunVarnhost({"run", TestDriver("ProbeE.drv"), "--board", "tavrel", "--cycles", "1", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.answer["properties"], (Json{{"probe", "0"}, {"short", nullptr}}));
  const HostRun plain = RunVarnhost({"run", TestDriver("ProbeE.drv"), "--board", "tavrel", "--cycles", "1"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("  short (the driver gave no value text)\n"), std::string::npos) << plain.out;
  const HostRun set = RunVarnhost(
      {"run", TestDriver("ProbeE.drv"), "--board", "tavrel", "--cycles", "1", "--set", "short=7", "--json"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.answer["properties"], (Json{{"probe", "0"}, {"short", "7"}}));
}

}  // namespace
