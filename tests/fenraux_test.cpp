// The Fenraux driver in its three shipped builds: four D/A outputs, each clamped into its own
// range and written as 12 bits, with the read of +0 between two 1 ms waits. The x86 build reaches
// the board through port instructions, the ARM build through memory, and the configuration build
// writes through port instructions but reads nothing.
#include <gtest/gtest.h>

#include "support/tabledriven_core.h"
#include "support/varnhost_runner.h"

using namespace varntest;

namespace {

constexpr int B = 512;  // the default base address
const char* const kFiles[] = {"Fenraux.dll", "FenrauxE.drv", "FenrauxE_ARMV4.drv"};

// The stored settings record as hex words in property order: base, then the ranges of D/A 1 to 4;
// the defaults give every output range 0 at base 512.
std::string Archive(int r1, int r2 = 0, int r3 = 0, int r4 = 0, int base = B) {
  return WordsHex({base, r1, r2, r3, r4});
}
Json Write(const std::string& command) { return {{"call", "SvrDevIOCtrl"}, {"command", command}}; }
Json WriteDa(int index, const std::string& volts) {
  // WriteDa(2, "-1") sends "VARN_WRITE(2=-1)".
  return Write("VARN_WRITE(" + std::to_string(index) + "=" + volts + ")");
}

// Output c's two bytes, 1 ms, the read of +0 (all ones: nothing answers), 1 ms.
Json DaWrite(int c, int code, int base = B) {
  // The low 8 bits go to base + 2c and the top 4 bits to base + 2c + 1; for c = 1 and code 3072
  // (0xC00), 0x00 goes to base + 2 and 0x0C to base + 3.
  return {Out(8, base + 2 * c, code & 0xFF), Out(8, base + 2 * c + 1, (code >> 8) & 0x0F), Sleep(1), In(8, base, 0xFF),
          Sleep(1)};
}

TableDrivenBoardFacts Facts() {
  // A stored range value is the index of its text here, 0 to 4.
  const Json ranges = {"0 - 0 - 5V", "1 - 0 - 10V", "2 - ±2.5V", "3 - ±5V", "4 - ±10V"};
  TableDrivenBoardFacts f = {
      .files = {kFiles[0], kFiles[1], kFiles[2]},
      .names = {"设备IO基地址(十进制)", "D/A1输出范围选择", "D/A2输出范围选择", "D/A3输出范围选择", "D/A4输出范围选择"},
      .kinds = {0, 1, 1, 1, 1},
      .choices = {{1, ranges}, {2, ranges}, {3, ranges}, {4, ranges}},
      .defaults = {512, 0, 0, 0, 0},
      .shownDefaults = {"512", ranges[0], ranges[0], ranges[0], ranges[0]},
      .stored = {400, 1, 2, 3, 4},
      .shownStored = {"400", ranges[1], ranges[2], ranges[3], ranges[4]},
      .shownZeros = {"0", ranges[0], ranges[0], ranges[0], ranges[0]},
      // The help topic differs by build.
      .information =
          [](const std::string& file) {
            return BoardInformation{file == "Fenraux.dll" ? "Fenraux" : "Fenraux.htm", 0x8F3B31F6u, "中泰Fenraux",
                                    "FenrauxU.drv", "FenrauxE.drv"};
          },
      .silentIndex = 4,
      .outputIndex = 0,
  };
  AddGroup(f.channelNames, f.channelKinds, "DA", 4, 2);  // the outputs listed as numeric inputs
  return f;
}
// Defined before the INSTANTIATE below in the same file, so it is initialized before the generator
// reads it.
const TableDrivenBoardFacts kFacts = Facts();

}  // namespace

// Runs the shared table-driven tests once for each file in kFacts.files.
INSTANTIATE_TEST_SUITE_P(Fenraux, TableDrivenCore, TableDrivenFilesOf(kFacts), TableDrivenFileName);

TEST(Fenraux, WritesClampIntoTheRangeAndKeepTwelveBits) {
  struct Case {
    int range;
    const char* volts;
    int code;
  };
  // The code is (volts - low) * 4096 / span, truncated and clamped to 0..4095: 4.998 in 0-5 V
  // gives 4094.36, so 4094; 0.0025 in 0-10 V gives 1.024, so 1; -0.01 in ±10 V gives 9.99 * 204.8
  // = 2045.95, so 2045; 5 in 0-5 V gives 4096, clamped to 4095. Ranges 7 and -1 behave as range 0.
  const Case cases[] = {
      {0, "2.5", 2048},      {0, "5.0", 4095},
      {0, "4.998", 4094},    {0, "-1", 0},
      {0, "0", 0},           {1, "5", 2048},
      {1, "10", 4095},       {1, "11", 4095},
      {1, "0.00244", 0},     {1, "0.0025", 1},
      {2, "0", 2048},        {2, "-2.5", 0},
      {2, "2.5", 4095},      {2, "2.50000001", 4095},  // within 2^-23
      {2, "-2.50000001", 0}, {2, "2.6", 4095},
      {2, "-1e300", 0},      {2, "1e300", 4095},
      {3, "0", 2048},        {3, "-5", 0},
      {3, "2.5", 3072},      {4, "0", 2048},
      {4, "-10", 0},         {4, "12", 4095},
      {4, "-0.01", 2045},    {7, "2.5", 2048},
      {-1, "5", 4095},  // a stored range beyond the choices: as range 0
  };
  for (const Case& c : cases) {
    // Each case runs in a host of its own with a fresh record, so call 0 is SvrInitDevSet and call
    // 1 is the write.
    const HostRun run = Drive(Script("FenrauxE.drv", {HostCall("SvrInitDevSet"), WriteDa(0, c.volts)},
                                     {{"archive", Archive(c.range)}, {"values", Values(-7, 8)}}));
    EXPECT_EQ(PortEvents(run.Call(1)), DaWrite(0, c.code)) << "range " << c.range << " value " << c.volts;
    EXPECT_EQ(run.Call(1)["values"], Values(-7, 8)) << "the driver keeps no copy of the outputs";
    // The write command reports 0.
    EXPECT_EQ(run.Call(1)["result"], 0);
  }
}

TEST(Fenraux, EachOutputUsesItsOwnRangeAndPorts) {
  // Ranges 0, 1, 3, 4 for the four outputs: 2.5 V gives 2048 in 0-5 V, 1024 in 0-10 V, 3072 in ±5
  // V and 12.5 * 204.8 = 2560 in ±10 V.
  const HostRun run = Drive(Script("FenrauxE.drv",
                                   {HostCall("SvrInitDevSet"), WriteDa(0, "2.5"), WriteDa(1, "2.5"), WriteDa(2, "2.5"),
                                    WriteDa(3, "2.5"), WriteDa(4, "1"), WriteDa(-1, "1"), Write("VARN_WRITE(2=inf)")},
                                   {{"archive", Archive(0, 1, 3, 4)}}));
  EXPECT_EQ(PortEvents(run.Call(1)), DaWrite(0, 2048));
  EXPECT_EQ(PortEvents(run.Call(2)), DaWrite(1, 1024));
  EXPECT_EQ(PortEvents(run.Call(3)), DaWrite(2, 3072)) << "index 2 is D/A 3 with setting 3, at B+4 and B+5";
  EXPECT_EQ(PortEvents(run.Call(4)), DaWrite(3, 2560));
  // Index 4, index -1 and an infinite value each produce no bus access.
  for (size_t i = 5; i < 8; ++i) EXPECT_EQ(PortEvents(run.Call(i)), Json::array()) << i;
  // A new base takes effect at the next write.
  const HostRun moved = Drive(
      Script("FenrauxE.drv", {HostCall("SvrInitDevSet"), WriteDa(3, "5")}, {{"archive", Archive(0, 0, 0, 0, 0x300)}}));
  // Output 3 at range 0: 5 V clamps to 4095, and its ports move to 0x306 and 0x307.
  EXPECT_EQ(PortEvents(moved.Call(1)), DaWrite(3, 4095, 0x300));
}

TEST(Fenraux, RunStartAndPassesTouchNothing) {
  for (const char* file : kFiles) {
    const HostRun run = Drive(Script(file, {HostCall("SvrInitDevRun"), HostCall("SvrCollectDevData")},
                                     {{"bus", {{"board", "fenraux"}}}, {"values", Values(-7, 8)}}));
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(PortEvents(run.Call(i)), Json::array()) << file;
      EXPECT_EQ(run.Call(i)["values"], Values(-7, 8)) << file << ": slot 0 is not set either";
    }
    // The acquisition pass reports 0 and sets no value.
    EXPECT_EQ(run.Call(1)["result"], 0);
  }
}

TEST(Fenraux, ConfigurationBuildWritesThePortsAndReadsNothing) {
  const HostRun run = Drive(Script("Fenraux.dll", {HostCall("SvrInitDevSet"), WriteDa(2, "-1")},
                                   {{"archive", Archive(0, 0, 2)}, {"bus", {{"board", "fenraux"}}}}));
  // Range 2 is ±2.5 V: -1 V gives 1.5 * 819.2 = 1228.8, truncated to 1228 (0x4CC), so 0xCC then
  // 0x04; both waits remain, but the read of +0 between them is absent.
  EXPECT_EQ(PortEvents(run.Call(1)), Json({Out(8, B + 4, 0xCC), Out(8, B + 5, 0x04), Sleep(1), Sleep(1)}));
  for (const Json& e : run.Call(1)["io"]) {
    if (e["op"] == "out") {
      EXPECT_EQ(e["via"], "io");
    }
  }
}

TEST(Fenraux, ArmBuildReachesTheBoardThroughMemory) {
  const HostRun run = Drive(Script(
      "FenrauxE_ARMV4.drv", {HostCall("SvrInitDevSet"), WriteDa(1, "7.5")},
      {{"archive", Archive(0, 1)}, {"bus", {{"board", "fenraux"}, {"reads", {{{"port", B}, {"values", {0x5A}}}}}}}}));
  Json io = DaWrite(1, 3072);
  // Range 1 is 0-10 V, so 7.5 V gives 3072; the scripted 0x5A replaces the all-ones read, event 3
  // of DaWrite's list.
  io[3] = In(8, B, 0x5A);
  EXPECT_EQ(PortEvents(run.Call(1)), io);
  for (const Json& e : run.Call(1)["io"]) {
    if (e["op"] != "sleep") {
      EXPECT_EQ(e["via"], "memory");
    }
  }
}

TEST(Fenraux, SimulatedBoardShowsItsOutputsInVolts) {
  const HostRun run = RunVarnhost({"run", Dist("FenrauxE.drv"), "--board", "fenraux", "--input", "range2=3", "--set",
                                   "D/A2输出范围选择=3 - ±5V", "--write", "VARN_WRITE(0=2.5)", "--write",
                                   "VARN_WRITE(1=-2.5)", "--cycles", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("D/A 1 code 2048: 2.5000 V (range 0 to 5 V)"), std::string::npos) << run.out;
  // With D/A 2 set to ±5 V, -2.5 V gives 2.5 * 409.6 = 1024, which the board shows back as -2.5 V.
  EXPECT_NE(run.out.find("D/A 2 code 1024: -2.5000 V (range -5 to 5 V)"), std::string::npos) << run.out;
  const HostRun bad = RunVarnhost({"run", Dist("FenrauxE.drv"), "--board", "fenraux", "--input", "range4=5"});
  // A range input of 5 lies outside codes 0 to 4, so the run is refused.
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("range codes 0 to 4"), std::string::npos) << bad.err;
}
