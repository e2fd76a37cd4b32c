// The Halvex driver in its three shipped builds: one input port at base + 1, one output port at
// the base, the byte rebuilt from the host's values on every write. The ARM build reaches the board
// through memory-mapped accesses.
#include <gtest/gtest.h>

#include "support/tabledriven_core.h"

using namespace varntest;

namespace {

const char* const kFiles[] = {"Halvex.dll", "HalvexE.drv", "HalvexE_ARMV4.drv"};
constexpr int B = 528;  // the default base address, 0x210
const Json kCollect = HostCall("SvrCollectDevData");

TableDrivenBoardFacts Facts() {
  TableDrivenBoardFacts f = {
      .files = {std::begin(kFiles), std::end(kFiles)},
      .information =
          [](const std::string&) {
            return BoardInformation{"Halvex", 0x5392B2FBu, "中泰Halvex", "HalvexU.drv", "HalvexE.drv"};
          },
      .silentIndex = 7,
      .outputIndex = 8,
      .allOnesInputs = 8,
  };
  OnlyABaseAddress(f, "设备IO基地址(十进制)", 528);
  AddGroup(f.channelNames, f.channelKinds, "DI", 8, 1);
  AddGroup(f.channelNames, f.channelKinds, "DO", 8, -1);
  return f;
}
const TableDrivenBoardFacts kFacts = Facts();

Json SetBase(const std::string& text) {
  return {{"call", "SvrSetProperty"}, {"names", {"设备IO基地址(十进制)"}}, {"values_text", {text}}};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Halvex, TableDrivenCore, TableDrivenFilesOf(kFacts), TableDrivenFileName);

TEST(Halvex, PassReadsThePortAboveTheBaseAndTheBaseReadsAsDecimal) {
  for (const char* file : {"HalvexE.drv", "HalvexE_ARMV4.drv"}) {
    const Json reads = {{{"port", B + 1}, {"values", {0xA5}}}, {{"port", 211}, {"values", {0x01}}}};
    const HostRun run = Drive(Script(file, {kCollect, SetBase("210"), kCollect},
                                     {{"bus", {{"reads", reads}}}, {"values", Values(-3.0, 17)}}));
    EXPECT_EQ(PortEvents(run.Call(0)), Json({In(8, B + 1, 0xA5)})) << file;
    for (const Json& e : run.Call(0)["io"])
      EXPECT_EQ(e["via"], std::string(file) == "HalvexE.drv" ? "io" : "memory") << file;
    Json values = Values(-3.0, 17);
    for (int c = 0; c < 8; ++c) values[c] = double((0xA5 >> c) & 1);
    EXPECT_EQ(run.Call(0)["values"], values) << file << ": the output slots untouched";
    EXPECT_EQ(PortEvents(run.Call(2)), Json({In(8, 211, 0x01)})) << file << ": 210 is port 210, not 0x210";
  }
}

TEST(Halvex, EveryWriteSendsTheByteAndKeepsTheValueAsGiven) {
  const std::vector<WriteStep> steps = {
      {"VARN_WRITE(8=1)", {Out(8, B, 0x01)}, {{8, 1.0}}},
      {"VARN_WRITE(15=1)", {Out(8, B, 0x81)}, {{15, 1.0}}},
      {"VARN_WRITE(9=0.5)", {Out(8, B, 0x81)}, {{9, 0.5}}},  // 0.5 truncates to 0: off
      {"VARN_WRITE(10=-1.5)", {Out(8, B, 0x85)}, {{10, -1.5}}},
      {"VARN_WRITE(7=1)", Json::array(), {}},
      {"VARN_WRITE(16=1)", Json::array(), {}},
  };
  for (const char* file : kFiles) ExpectWrites(file, std::string(file) != "Halvex.dll", Values(0.0, 17), steps);
}

TEST(Halvex, AWriteRebuildsTheByteFromWhatTheHostHolds) {
  Json values = Values(0.0, 16);
  values[9] = 1.0;
  values[11] = 0.999;
  values[12] = "nan";
  values[13] = "inf";
  ExpectWrites("HalvexE.drv", true, values, {{"VARN_WRITE(8=0)", {Out(8, B, 0x22)}, {{8, 0.0}}}});
}

TEST(Halvex, ArmBuildReachesTheSimulatedBoardThroughMemory) {
  const HostRun run =
      Drive(Script("HalvexE_ARMV4.drv", {kCollect, {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(15=1)"}}},
                   {{"bus", {{"board", "halvex"}, {"inputs", {{"di", 0x3C}}}}}, {"values", 16}}));
  EXPECT_EQ(PortEvents(run.Call(0)), Json({In(8, B + 1, 0x3C)}));
  EXPECT_EQ(PortEvents(run.Call(1)), Json({Out(8, B, 0x80)}));
  for (size_t i = 0; i < 2; ++i)
    for (const Json& e : run.Call(i)["io"]) EXPECT_EQ(e["via"], "memory");
  EXPECT_EQ(run.err, "");
}

TEST(Halvex, EveryRuntimeBuildShowsItsPinsAndOutputsInVarnhostRun) {
  for (const char* file : {"HalvexE.drv", "HalvexE_ARMV4.drv"}) {
    const HostRun run = RunVarnhost({"run", Dist(file), "--board", "halvex", "--cycles", "1", "--input", "di=129",
                                     "--write", "VARN_WRITE(8=1)", "--write", "VARN_WRITE(15=1)"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("outputs 0-7 0x81"), std::string::npos) << run.out;
    EXPECT_EQ(Shown(run.out, "DI00"), "1") << run.out;
    EXPECT_EQ(Shown(run.out, "DI01"), "0") << run.out;
    EXPECT_EQ(Shown(run.out, "DI07"), "1") << run.out;
  }
  const HostRun bad = RunVarnhost({"run", Dist("HalvexE.drv"), "--board", "halvex", "--input", "di=256"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("\"di\" stands for eight pins"), std::string::npos) << bad.err;
}
