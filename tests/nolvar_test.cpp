// The Nolvar driver in its three shipped builds (the x86 one shipped as Nolvare.drv): four input
// ports read into 32 bits, and a write sending only the byte of its output, kept as 1.0 or 0.0.
#include <gtest/gtest.h>

#include "support/tabledriven_core.h"

using namespace varntest;

namespace {

const char* const kFiles[] = {"Nolvar.dll", "Nolvare.drv", "NolvarE_ARMV4.drv"};
constexpr int B = 352;  // the default base address
const Json kCollect = HostCall("SvrCollectDevData");

TableDrivenBoardFacts Facts() {
  TableDrivenBoardFacts f = {
      .files = {std::begin(kFiles), std::end(kFiles)},
      .information =
          [](const std::string&) {
            return BoardInformation{"Nolvar", 0x8F2D4FA9u, "Nolvar", "NolvarU.drv", "NolvarE.drv"};
          },
      .silentIndex = 31,
      .outputIndex = 32,
      .allOnesInputs = 32,
  };
  OnlyABaseAddress(f, "板卡IO基地址(十进制)", 352);
  AddGroup(f.channelNames, f.channelKinds, "DI", 32, 1);
  AddGroup(f.channelNames, f.channelKinds, "DO", 32, -1);
  return f;
}
const TableDrivenBoardFacts kFacts = Facts();

}  // namespace

INSTANTIATE_TEST_SUITE_P(Nolvar, TableDrivenCore, TableDrivenFilesOf(kFacts), TableDrivenFileName);

TEST(Nolvar, PassReadsFourPortsIntoThirtyTwoInputsAndLeavesTheOutputSlots) {
  Json values = Values(-3.0, 66);
  const Json reads = {{{"port", B + 1}, {"values", {0x80}}}, {{"port", B + 3}, {"values", {0x01}}}};
  const HostRun run = Drive(Script("Nolvare.drv", {kCollect}, {{"bus", {{"reads", reads}}}, {"values", values}}));
  EXPECT_EQ(run.Call(0)["result"], 0);
  EXPECT_EQ(PortEvents(run.Call(0)),
            Json({In(8, B, 0xFF), In(8, B + 1, 0x80), In(8, B + 2, 0xFF), In(8, B + 3, 0x01)}));
  for (int c = 0; c < 32; ++c) values[c] = c < 8 || c == 15 || (c >= 16 && c < 24) || c == 24 ? 1.0 : 0.0;
  EXPECT_EQ(run.Call(0)["values"], values);
}

TEST(Nolvar, AWriteSendsOnlyTheByteOfItsOutputAndKeepsOneOrZero) {
  const std::vector<WriteStep> steps = {
      {"VARN_WRITE(33=1)", {Out(8, B, 0x02)}, {{33, 1.0}}},
      {"VARN_WRITE(63=2.5)", {Out(8, B + 3, 0x80)}, {{63, 1.0}}},
      {"VARN_WRITE(40=0.4)", {Out(8, B + 1, 0x00)}, {{40, 0.0}}},  // 0.4 truncates to 0
      {"VARN_WRITE(32=-1)", {Out(8, B, 0x03)}, {{32, 1.0}}},
      {"VARN_WRITE(33=-0.9)", {Out(8, B, 0x01)}, {{33, 0.0}}},
      {"VARN_WRITE(31=1)", Json::array(), {}},
      {"VARN_WRITE(64=1)", Json::array(), {}},
  };
  for (const char* file : kFiles) ExpectWrites(file, std::string(file) == "Nolvare.drv", Values(0.0, 66), steps);
}

TEST(Nolvar, AWriteRebuildsItsByteFromWhatTheHostHolds) {
  Json values = Values(0.0, 64);
  values[48] = 1.0;    // output 16
  values[50] = 0.75;   // output 18: off
  values[53] = -3.0;   // output 21
  values[54] = "nan";  // output 22: off
  values[32] = 1.0;    // another port: not sent
  ExpectWrites("Nolvare.drv", true, values, {{"VARN_WRITE(55=1)", {Out(8, B + 2, 0xA1)}, {{55, 1.0}}}});
}

TEST(Nolvar, SimulatedBoardShowsItsPinsAndOutputsInVarnhostRun) {
  const HostRun run = RunVarnhost({"run", Dist("Nolvare.drv"), "--board", "nolvar", "--cycles", "1", "--input",
                                   "port3=1", "--write", "VARN_WRITE(33=1)", "--write", "VARN_WRITE(63=1)"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("outputs 0-7 0x02, 8-15 0x00, 16-23 0x00, 24-31 0x80"), std::string::npos) << run.out;
  EXPECT_EQ(Shown(run.out, "DI24"), "1") << run.out;
  EXPECT_EQ(Shown(run.out, "DI25"), "0") << run.out;
}
