// What every plain digital board does alike, checked once over each board's row of facts
// (tests/digital_ports_test.cpp): a pass reads each input port once and spreads its bits, a write
// sends the output ports rebuilt from the host's values and keeps the written value as the board
// does, and the simulated board answers `varnhost run`. A board's test file gives its row and
// instantiates these cases and the table-driven core's:
//
//   const DigitalPortsFacts kFacts = {...};
//   const TableDrivenBoardFacts kCore = CoreFactsOf(kFacts);
//   INSTANTIATE_TEST_SUITE_P(Nolvar, TableDrivenCore, TableDrivenFilesOf(kCore), TableDrivenFileName);
//   INSTANTIATE_TEST_SUITE_P(Nolvar, DigitalPortsBoard, ::testing::Values(&kFacts), DigitalPortsBoardName);
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/tabledriven_core.h"

namespace varntest {

// One write command of a sequence: the bus events it causes where the bus is reached, and the slots
// of the value array it changes, with their new values.
struct WriteStep {
  std::string command = {};
  Json io = {};
  std::vector<std::pair<size_t, Json>> slots = {};
};

// Runs the writes in order on one record over the value array given, and checks each: result 0,
// its bus events exactly and how they reach the bus (via "io" or "memory"; none where the build's
// ports are a stub, via ""), the whole value array after it.
inline void ExpectWrites(const std::string& file, const std::string& via, Json values,
                         const std::vector<WriteStep>& steps) {
  std::vector<Json> calls = {HostCall("SvrInitDevRun")};
  for (const WriteStep& step : steps) calls.push_back({{"call", "SvrDevIOCtrl"}, {"command", step.command}});
  Json script = Script(file, calls);
  script["values"] = values;
  const HostRun run = Drive(script);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Json& call = run.Call(1 + i);
    for (const auto& [slot, value] : steps[i].slots) values[slot] = value;
    EXPECT_EQ(call["result"], 0) << file << " " << steps[i].command;
    EXPECT_EQ(PortEvents(call), via.empty() ? Json::array() : steps[i].io) << file << " " << steps[i].command;
    for (const Json& e : call["io"]) EXPECT_EQ(e["via"], via) << file << " " << steps[i].command;
    EXPECT_EQ(call["values"], values) << file << " " << steps[i].command;
  }
}

// One write over a value array as a host may hold it.
struct RebuildCase {
  Json values = {};
  WriteStep step = {};
};

// What `varnhost run` shows with the simulated board, and an input it refuses.
struct RunCase {
  std::vector<std::string> files = {};                          // the runtime builds it is run with
  std::vector<std::string> args = {};                           // after the file and --board
  std::vector<std::string> shows = {};                          // texts its output holds
  std::vector<std::pair<std::string, std::string>> shown = {};  // the value shown for an input channel
  std::string badInput = {};                                    // --input refused with...
  std::string refusal = {};                                     // ...this text
};

struct DigitalPortsFacts {
  std::string name = {};                // as in the test names
  std::string word = {};                // its simulated board
  std::vector<std::string> files = {};  // configuration, x86 runtime and ARM runtime build
  bool armMemoryMapped = false;         // the ARM build reaches the board (else it runs on a stub)
  std::string baseName = {};            // its one property
  int base = 0;                         // its default
  int inputs = 0, outputs = 0;          // the channels DI, then DO
  std::function<BoardInformation(const std::string& file)> information = {};
  int silentIndex = 0;   // a channel index that reaches no writer
  int outputIndex = -1;  // one that reaches the writer (-1: no outputs)

  // A pass: the input ports in the order it reads them (offsets from the base), the simulated
  // board's pins and the reads scripted beside them, and the bytes each port gives on a first and a
  // second pass and on a pass after the base was set to otherBase.
  std::vector<int> inputPorts = {};
  Json pins = Json::object();
  Json scriptedReads = Json::array();
  int otherBase = 0;
  std::vector<std::vector<int>> seen = {};  // first pass, second pass, pass at otherBase

  int writeValues = 0;  // the host's value array for the writes: that many 0.0
  std::vector<WriteStep> writes = {};
  std::vector<RebuildCase> rebuilds = {};  // on the x86 runtime build
  RunCase run = {};

  // The build that reaches the bus, and how: "io" (port instructions), "memory", or "" (a stub).
  std::string Via(const std::string& file) const {
    if (file == files[1]) return "io";
    return file == files[2] && armMemoryMapped ? "memory" : "";
  }
};

// The table-driven core's facts of such a board: the base address its one property, typed and
// shown in decimal, the groups DI and DO, a pass on a stub or a floating bus reading all ones.
inline TableDrivenBoardFacts CoreFactsOf(const DigitalPortsFacts& d) {
  TableDrivenBoardFacts f = {
      .files = d.files,
      .names = {d.baseName},
      .kinds = {0},
      .defaults = {d.base},
      .shownDefaults = {std::to_string(d.base)},
      .stored = {d.base + 0x100},
      .shownStored = {std::to_string(d.base + 0x100)},
      .shownZeros = {"0"},
      .information = d.information,
      .silentIndex = d.silentIndex,
      .outputIndex = d.outputIndex,
      .allOnesInputs = d.inputs,
  };
  AddGroup(f.channelNames, f.channelKinds, "DI", d.inputs, 1);
  AddGroup(f.channelNames, f.channelKinds, "DO", d.outputs, -1);
  return f;
}

class DigitalPortsBoard : public ::testing::TestWithParam<const DigitalPortsFacts*> {
 protected:
  const DigitalPortsFacts& Board() const { return *GetParam(); }
};

// Test lists and failure messages show the board.
inline void PrintTo(const DigitalPortsFacts* facts, std::ostream* out) { *out << facts->name; }

inline std::string DigitalPortsBoardName(const ::testing::TestParamInfo<const DigitalPortsFacts*>& info) {
  return info.param->name;
}

}  // namespace varntest
