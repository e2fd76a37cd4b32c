// The plain digital boards as each ships them: every board's test file gives its row of facts
// (support/digital_ports.h) and instantiates these cases over it.
#include "support/digital_ports.h"

#include <gtest/gtest.h>

using namespace varntest;

// The instantiation is done in each board's own test file, so this file alone instantiates
// nothing.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DigitalPortsBoard);

namespace {

const Json kCollect = HostCall("SvrCollectDevData");

// Changes the base through SvrSetProperty as text, as varnhost's --set does.
Json SetBase(const DigitalPortsFacts& b, int base) {
  return {{"call", "SvrSetProperty"}, {"names", {b.baseName}}, {"values_text", {std::to_string(base)}}};
}

// What a pass leaves in the value array: input 8k + i is bit i of the byte of input port k; every
// other slot as it was.
Json AfterPass(Json values, const std::vector<int>& bytes) {
  // Bytes {0x05} set slots 0 to 7 to 1, 0, 1, 0, 0, 0, 0, 0.
  for (size_t c = 0; c < 8 * bytes.size(); ++c) values[c] = double((bytes[c / 8] >> (c % 8)) & 1);
  return values;
}

}  // namespace

TEST_P(DigitalPortsBoard, RunStartWritesNothingAndAPassReadsEachInputPortOnce) {
  const DigitalPortsFacts& b = Board();
  const Json values = Values(-3.0, b.inputs + b.outputs + 2);
  for (const std::string& file : b.files) {
    const HostRun run = Drive(
        Script(file, {HostCall("SvrInitDevRun"), kCollect, kCollect, SetBase(b, b.otherBase), kCollect},
               {{"bus", {{"board", b.word}, {"inputs", b.pins}, {"reads", b.scriptedReads}}}, {"values", values}}));
    EXPECT_EQ(PortEvents(run.Call(0)), Json::array()) << file << ": the run start writes nothing";
    // A stub reads all ones and reaches no port.
    const std::string via = b.Via(file);
    // Calls 1, 2 and 4 are the passes, checked against seen[0], seen[1] and seen[2]; the pass
    // after SetBase at call 3 must read at otherBase.
    const std::pair<size_t, int> passes[] = {{1, b.base}, {2, b.base}, {4, b.otherBase}};
    for (size_t i = 0; i < std::size(passes); ++i) {
      const auto [call, base] = passes[i];
      // An empty Via means a stub: it reads 0xFF for every port and records no events.
      const std::vector<int> bytes = via.empty() ? std::vector<int>(b.inputPorts.size(), 0xFF) : b.seen[i];
      Json io = Json::array();
      if (!via.empty())
        for (size_t k = 0; k < b.inputPorts.size(); ++k) io.push_back(In(8, base + b.inputPorts[k], bytes[k]));
      EXPECT_EQ(run.Call(call)["result"], 0) << file;
      EXPECT_EQ(PortEvents(run.Call(call)), io) << file << ", pass " << i;
      for (const Json& e : run.Call(call)["io"]) EXPECT_EQ(e["via"], via) << file;
      EXPECT_EQ(run.Call(call)["values"], AfterPass(values, bytes))
          << file << ", pass " << i << ": the output slots and those beyond the table untouched";
    }
    EXPECT_EQ(run.err, "") << file;
  }
}

TEST_P(DigitalPortsBoard, EveryWriteSendsItsPortsAndKeepsTheValueAsTheBoardDoes) {
  const DigitalPortsFacts& b = Board();
  for (const std::string& file : b.files) ExpectWrites(file, b.Via(file), Values(0.0, b.writeValues), b.writes);
}

TEST_P(DigitalPortsBoard, AWriteRebuildsTheOtherOutputsFromWhatTheHostHolds) {
  const DigitalPortsFacts& b = Board();
  if (b.rebuilds.empty()) GTEST_SKIP() << "no outputs";
  // The rebuild cases are checked only on files[1], through "io" port access.
  for (const RebuildCase& c : b.rebuilds) ExpectWrites(b.files[1], "io", c.values, {c.step});
}

TEST_P(DigitalPortsBoard, SimulatedBoardAnswersVarnhostRun) {
  const RunCase& r = Board().run;
  for (const std::string& file : r.files) {
    std::vector<std::string> args = {"run", Dist(file), "--board", Board().word};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const HostRun run = RunVarnhost(args);
    ASSERT_EQ(run.status, 0) << file << ": " << run.err;
    for (const std::string& text : r.shows) EXPECT_NE(run.out.find(text), std::string::npos) << file << ": " << run.out;
    for (const auto& [channel, value] : r.shown) EXPECT_EQ(Shown(run.out, channel), value) << file << ": " << run.out;
  }
  // A bad input is optional; when given, it must be refused with the board's own refusal text.
  if (r.badInput.empty()) return;
  const HostRun bad = RunVarnhost({"run", Dist(Board().files[1]), "--board", Board().word, "--input", r.badInput});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find(r.refusal), std::string::npos) << bad.err;
}
