// The Marvost driver in its three shipped builds: 64 outputs as four 16-bit words, each write
// sending the word of its output rebuilt from the host's values, the output kept as 1.0 or 0.0.
#include <gtest/gtest.h>

#include "support/tabledriven_core.h"

using namespace varntest;

namespace {

const char* const kFiles[] = {"Marvost.dll", "MarvostE.drv", "MarvostE_ARMV4.drv"};
constexpr int B = 320;  // the default base address

TableDrivenBoardFacts Facts() {
  TableDrivenBoardFacts f = {
      .files = {std::begin(kFiles), std::end(kFiles)},
      .information =
          [](const std::string& file) {
            const uint32_t context = file == "Marvost.dll" ? 0x8F2D54BDu : 0x8936F5F5u;
            return BoardInformation{"Marvost", context, "Marvost", "MarvostU.drv", "MarvostE.drv"};
          },
      .silentIndex = 64,
      .outputIndex = 0,
      .allOnesInputs = 0,
  };
  OnlyABaseAddress(f, "设备IO基地址(十进制)", 320);
  AddGroup(f.channelNames, f.channelKinds, "DO", 64, -1);
  return f;
}
const TableDrivenBoardFacts kFacts = Facts();

}  // namespace

INSTANTIATE_TEST_SUITE_P(Marvost, TableDrivenCore, TableDrivenFilesOf(kFacts), TableDrivenFileName);

TEST(Marvost, AWriteSendsTheWordOfItsOutputAndKeepsOneOrZero) {
  const std::vector<WriteStep> steps = {
      {"VARN_WRITE(0=1)", {Out(16, B, 0x0001)}, {{0, 1.0}}},
      {"VARN_WRITE(15=5)", {Out(16, B, 0x8001)}, {{15, 1.0}}},
      {"VARN_WRITE(17=1)", {Out(16, B + 2, 0x0002)}, {{17, 1.0}}},
      {"VARN_WRITE(15=0.9)", {Out(16, B, 0x0001)}, {{15, 0.0}}},  // 0.9 truncates to 0
      {"VARN_WRITE(47=-1)", {Out(16, B + 4, 0x8000)}, {{47, 1.0}}},
      {"VARN_WRITE(63=1e300)", {Out(16, B + 6, 0x8000)}, {{63, 1.0}}},
      {"VARN_WRITE(0=-0.5)", {Out(16, B, 0x0000)}, {{0, 0.0}}},
      {"VARN_WRITE(64=1)", Json::array(), {}},
      {"VARN_WRITE(-1=1)", Json::array(), {}},
  };
  for (const char* file : kFiles) ExpectWrites(file, std::string(file) == "MarvostE.drv", Values(0.0, 66), steps);
}

TEST(Marvost, AWriteRebuildsItsWordFromWhatTheHostHolds) {
  Json values = Values(0.0, 64);
  values[16] = 2.0;     // on
  values[18] = 0.5;     // off
  values[20] = -7.0;    // on
  values[21] = "nan";   // off
  values[31] = "-inf";  // on
  values[0] = 1.0;      // another word: not sent
  ExpectWrites("MarvostE.drv", true, values, {{"VARN_WRITE(17=1)", {Out(16, B + 2, 0x8013)}, {{17, 1.0}}}});
  // An array that ends inside the word: the missing slots count as off.
  ExpectWrites("MarvostE.drv", true, Values(1.0, 3), {{"VARN_WRITE(2=0)", {Out(16, B, 0x0003)}, {{2, 0.0}}}});
}

TEST(Marvost, PassAndRunStartTouchNothing) {
  for (const char* file : kFiles) {
    const HostRun run = Drive(Script(file, {HostCall("SvrInitDevRun"), HostCall("SvrCollectDevData")},
                                     {{"bus", {{"board", "marvost"}}}, {"values", Values(0.5, 70)}}));
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(PortEvents(run.Call(i)), Json::array()) << file;
      EXPECT_EQ(run.Call(i)["values"], Values(0.5, 70)) << file;
    }
    EXPECT_EQ(run.Call(1)["result"], 0);
  }
}

TEST(Marvost, SimulatedBoardShowsItsOutputWordsInVarnhostRun) {
  const HostRun run = RunVarnhost({"run", Dist("MarvostE.drv"), "--board", "marvost", "--cycles", "1", "--write",
                                   "VARN_WRITE(0=1)", "--write", "VARN_WRITE(63=1)"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("outputs 0-15 0x0001, 16-31 0x0000, 32-47 0x0000, 48-63 0x8000"), std::string::npos)
      << run.out;
}
