// The Lumbra driver in its three shipped builds: two input ports read into 16 bits, and every
// write sending all four output bytes rebuilt from the host's values.
#include <gtest/gtest.h>

#include "support/tabledriven_core.h"

using namespace varntest;

namespace {

const char* const kFiles[] = {"Lumbra.dll", "LumbraE.drv", "LumbraE_ARMV4.drv"};
constexpr int B = 352;  // the default base address
const Json kCollect = HostCall("SvrCollectDevData");

TableDrivenBoardFacts Facts() {
  TableDrivenBoardFacts f = {
      .files = {std::begin(kFiles), std::end(kFiles)},
      .information =
          [](const std::string&) {
            return BoardInformation{"Lumbra", 0x8F2D78AFu, "康拓Quorvane系列板卡(Lumbra)", "LumbraU.drv",
                                    "LumbraE.drv"};
          },
      .silentIndex = 15,
      .outputIndex = 16,
      .allOnesInputs = 16,
  };
  OnlyABaseAddress(f, "设备IO基地址(十进制)", 352);
  AddGroup(f.channelNames, f.channelKinds, "DI", 16, 1);
  AddGroup(f.channelNames, f.channelKinds, "DO", 32, -1);
  return f;
}
const TableDrivenBoardFacts kFacts = Facts();

// The four output bytes as a write sends them, port base + 0 first.
Json Sent(int b0, int b1, int b2, int b3, int base = B) {
  return {Out(8, base, b0), Out(8, base + 1, b1), Out(8, base + 2, b2), Out(8, base + 3, b3)};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Lumbra, TableDrivenCore, TableDrivenFilesOf(kFacts), TableDrivenFileName);

TEST(Lumbra, PassReadsTwoPortsIntoSixteenInputsAndLeavesTheOutputSlots) {
  Json values = Values(-3.0, 50);
  const HostRun run =
      Drive(Script("LumbraE.drv", {HostCall("SvrInitDevRun"), kCollect},
                   {{"bus", {{"reads", {{{"port", B + 1}, {"values", {0x02}}}}}}}, {"values", values}}));
  EXPECT_EQ(PortEvents(run.Call(0)), Json::array()) << "the run start writes nothing";
  EXPECT_EQ(run.Call(1)["result"], 0);
  EXPECT_EQ(PortEvents(run.Call(1)), Json({In(8, B, 0xFF), In(8, B + 1, 0x02)}));
  for (int c = 0; c < 16; ++c) values[c] = c < 8 || c == 9 ? 1.0 : 0.0;
  EXPECT_EQ(run.Call(1)["values"], values) << "channel 9 from bit 1 of port base + 1; slots 16 on untouched";
}

TEST(Lumbra, EveryWriteSendsAllFourBytesAndKeepsTheValueAsGiven) {
  const std::vector<WriteStep> steps = {
      {"VARN_WRITE(16=1)", Sent(0x01, 0, 0, 0), {{16, 1.0}}},
      {"VARN_WRITE(47=1)", Sent(0x01, 0, 0, 0x80), {{47, 1.0}}},
      {"VARN_WRITE(20=0.7)", Sent(0x01, 0, 0, 0x80), {{20, 0.7}}},  // 0.7 truncates to 0: off
      {"VARN_WRITE(25=-2)", Sent(0x01, 0x02, 0, 0x80), {{25, -2.0}}},
      {"VARN_WRITE(16=-0.5)", Sent(0x00, 0x02, 0, 0x80), {{16, -0.5}}},
      {"VARN_WRITE(15=1)", Json::array(), {}},
      {"VARN_WRITE(48=1)", Json::array(), {}},
  };
  for (const char* file : kFiles) ExpectWrites(file, std::string(file) == "LumbraE.drv", Values(0.0, 50), steps);
}

TEST(Lumbra, AWriteRebuildsTheOtherOutputsFromWhatTheHostHolds) {
  // Slots as a host may hold them: a whole number, a fraction, a negative one, NaN, beyond them -3.
  Json values = Values(0.0, 48);
  values[17] = 3.0;
  values[18] = 0.99;
  values[31] = -1.0;
  values[32] = "nan";
  values[40] = 1e300;
  ExpectWrites("LumbraE.drv", true, values, {{"VARN_WRITE(46=1)", Sent(0x02, 0x80, 0x00, 0x41), {{46, 1.0}}}});
  // An array that ends inside the outputs: the missing slots count as off, none is added.
  ExpectWrites("LumbraE.drv", true, Values(1.0, 20), {{"VARN_WRITE(16=0)", Sent(0x0E, 0, 0, 0), {{16, 0.0}}}});
}

TEST(Lumbra, SimulatedBoardShowsItsPinsAndOutputsInVarnhostRun) {
  const HostRun run = RunVarnhost({"run", Dist("LumbraE.drv"), "--board", "lumbra", "--cycles", "1", "--input",
                                   "port1=255", "--write", "VARN_WRITE(16=1)", "--write", "VARN_WRITE(47=1)"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("outputs 0-7 0x01, 8-15 0x00, 16-23 0x00, 24-31 0x80"), std::string::npos) << run.out;
  EXPECT_EQ(Shown(run.out, "DI00"), "1") << run.out;  // port0 0x81
  EXPECT_EQ(Shown(run.out, "DI01"), "0") << run.out;
  EXPECT_EQ(Shown(run.out, "DI15"), "1") << run.out;
}
