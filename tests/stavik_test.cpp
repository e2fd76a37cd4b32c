// The Stavik driver in its three shipped builds: the run start with its control bytes, modes, start
// counts and output switches; passes over the digital inputs and the six counters; the digital
// and frequency writers. The x86 build makes every access with the 16-bit port instructions; the
// configuration and ARM builds run on the zero stub.
#include <gtest/gtest.h>

#include "support/tabledriven_core.h"
#include "support/varnhost_runner.h"

using namespace varntest;

namespace {

constexpr int B = 512;  // the default base address
const char* const kFiles[] = {"Stavik.dll", "StavikE.drv", "StavikE_ARMV4.drv"};

// Settings in index order: base, repeat count, reduction, six output switches, six counter modes.
std::string Archive(const std::vector<int32_t>& switches = std::vector<int32_t>(6, 0),
                    const std::vector<int32_t>& modes = std::vector<int32_t>(6, 0), int32_t base = B) {
  std::vector<int32_t> words = {base, 10, 0};
  words.insert(words.end(), switches.begin(), switches.end());
  words.insert(words.end(), modes.begin(), modes.end());
  return WordsHex(words);
}

const Json kCollect = HostCall("SvrCollectDevData");
Json Write(const std::string& command) { return {{"call", "SvrDevIOCtrl"}, {"command", command}}; }
Json Word(int port, int value) { return Out(16, port, value); }

// Counter i's data port: B+8+i for counters 0-2, B+9+i for 3-5; frequency output f's: B+f, B+f+1.
int CounterPort(int i) { return B + 8 + i + (i < 3 ? 0 : 1); }
int FoutPort(int f) { return B + f + (f < 3 ? 0 : 1); }

Json RunStart(const std::vector<int>& modes, int switches, int base = B) {
  Json io = {Word(base + 3, 0x34), Word(base + 7, 0x34), Word(base + 11, 0x34), Word(base + 15, 0x34)};
  for (int i = 0; i < 6; ++i)
    for (const Json& e : {Word(base + 18 + i, modes[size_t(i)]), Word(CounterPort(i) - B + base, 0xFF),
                          Word(CounterPort(i) - B + base, 0xFF)})
      io.push_back(e);
  io.push_back(Word(base + 24, switches));
  return io;
}

TableDrivenBoardFacts Facts() {
  const std::string reduction = "0 - 平均值处理", on = "0 - ON", off = "1 - OFF";
  const Json onOff = {on, off}, modes = {"0 - ECWDF", "1 - ECWNDF", "2 - IC", "3 - PWM"};
  TableDrivenBoardFacts f = {
      .files = {"Stavik.dll", "StavikE.drv", "StavikE_ARMV4.drv"},
      .names = {"设备IO基地址(十进制)", "重复采集次数", "AD前处理方式", "Fout0", "Fout1", "Fout2", "Fout3", "Fout4",
                "Fout5", "Counter0", "Counter1", "Counter2", "Counter3", "Counter4", "Counter5"},
      .kinds = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      .choices = {{2, {reduction, "1 - 最大最小值处理"}}},
      .defaults = {512, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      .shownDefaults = {"512", "10", reduction, on, on, on, on, on, on, modes[0], modes[0], modes[0], modes[0],
                        modes[0], modes[0]},
      .stored = {400, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 1, 2, 3},
      .shownStored = {"400", "3", "1 - 最大最小值处理", off, off, off, off, off, off, modes[1], modes[2], modes[3],
                      modes[1], modes[2], modes[3]},
      .shownZeros = {"0", "0", reduction, on, on, on, on, on, on, modes[0], modes[0], modes[0], modes[0], modes[0],
                     modes[0]},
      .information =
          [](const std::string&) {
            return BoardInformation{"Stavik", 0x8F2CE055u, "研华-Stavik", "StavikU.drv", "StavikE.drv"};
          },
      .silentIndex = 0,
      .outputIndex = 16,
      .presetsSlotZero = true,
  };
  for (size_t p = 3; p < 9; ++p) f.choices.push_back({p, onOff});
  for (size_t p = 9; p < 15; ++p) f.choices.push_back({p, modes});
  AddGroup(f.channelNames, f.channelKinds, "DI", 16, 1);
  AddGroup(f.channelNames, f.channelKinds, "DO", 16, -1);
  AddGroup(f.channelNames, f.channelKinds, "Counter", 6, 2);
  AddGroup(f.channelNames, f.channelKinds, "Fout", 6, -2);
  return f;
}
const TableDrivenBoardFacts kFacts = Facts();

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stavik, TableDrivenCore, TableDrivenFilesOf(kFacts), TableDrivenFileName);

TEST(Stavik, RunStartSetsTheChipsTheModesTheStartCountsAndTheSwitches) {
  struct Case {
    std::vector<int32_t> switches, modes;
    std::vector<int> modeBytes;
    int switchByte;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 0x00},
      {{0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 2, 0}, {0, 0, 0, 0, 2, 0}, 0x10},  // output 4 off, counter 4 "2 - IC"
      {{1, 1, 1, 1, 1, 1}, {3, 1, 2, 0, 1, 3}, {3, 1, 2, 0, 1, 3}, 0x3F},
      // Stored values beyond the choices: any nonzero switch is off, a mode sends its low byte.
      {{-1, 0, 7, 0, 0, 256}, {0x1203, -1, 256, 0, 0, 0}, {0x03, 0xFF, 0x00, 0, 0, 0}, 0x25},
  };
  for (const Case& c : cases) {
    const HostRun run =
        Drive(Script("StavikE.drv", {HostCall("SvrInitDevRun")}, {{"archive", Archive(c.switches, c.modes)}}));
    EXPECT_EQ(PortEvents(run.Call(0)), RunStart(c.modeBytes, c.switchByte)) << Archive(c.switches, c.modes);
    EXPECT_EQ(run.Call(0)["result"], 1);
  }
  // The zero stub reaches no port.
  for (const char* file : {"Stavik.dll", "StavikE_ARMV4.drv"}) {
    const HostRun run = Drive(Script(file, {HostCall("SvrInitDevRun")}, {{"archive", Archive({1, 1, 1, 1, 1, 1})}}));
    EXPECT_EQ(PortEvents(run.Call(0)), Json::array()) << file;
  }
}

TEST(Stavik, PassReadsTheInputsAndTheCountersWithoutALatch) {
  // Word reads: the low byte is the port's. Counter i reads low byte, then high byte.
  Json reads = {{{"port", B + 16}, {"width", 16}, {"values", {0xFF81}}},
                {{"port", B + 17}, {"width", 16}, {"values", {0x0040}}}};
  for (int i = 0; i < 6; ++i)
    reads.push_back({{"port", CounterPort(i)}, {"width", 16}, {"values", {0x1100 + 16 * i + 1, 0xEE00 + 16 * i + 2}}});
  const HostRun run = Drive(Script("StavikE.drv", {HostCall("SvrInitDevSet"), kCollect},
                                   {{"bus", {{"reads", reads}}}, {"values", Values(-7, 50)}}));
  const Json& pass = run.Call(1);
  EXPECT_EQ(pass["result"], 0);
  Json io = {In(16, B + 16, 0xFF81), In(16, B + 17, 0x0040)};
  for (int i = 0; i < 6; ++i) {
    io.push_back(In(16, CounterPort(i), 0x1100 + 16 * i + 1));
    io.push_back(In(16, CounterPort(i), 0xEE00 + 16 * i + 2));
  }
  EXPECT_EQ(PortEvents(pass), io) << "no latch command, no write at all";
  Json values = Values(-7, 50);
  for (int i = 0; i < 16; ++i) values[size_t(i)] = double(((0x4081 >> i) & 1));
  for (int i = 0; i < 6; ++i) values[size_t(32 + i)] = double((16 * i + 2) * 256 + 16 * i + 1);
  EXPECT_EQ(pass["values"], values) << "slot 0 is DI00 (1.0 preset, then the input); outputs untouched";

  // Slot 0 ends as DI00 whatever its pin: 0.0 here, over the 1.0 set before the pass.
  const Json lowPins = {{{"port", B + 16}, {"width", 16}, {"values", {0x00FE}}}};
  const HostRun off = Drive(Script("StavikE.drv", {HostCall("SvrInitDevSet"), kCollect},
                                   {{"bus", {{"reads", lowPins}}}, {"values", Values(-7, 50)}}));
  EXPECT_EQ(off.Call(1)["values"][0], 0.0);
  EXPECT_EQ(off.Call(1)["values"][1], 1.0);
  EXPECT_EQ(off.Call(1)["values"][37], 65535.0) << "a floating bus";
}

TEST(Stavik, ZeroStubBuildsReadZeroAndWriteNothing) {
  for (const char* file : {"Stavik.dll", "StavikE_ARMV4.drv"}) {
    const HostRun run = Drive(
        Script(file, {HostCall("SvrInitDevRun"), kCollect, Write("VARN_WRITE(25=1)"), Write("VARN_WRITE(40=1000)")},
               {{"bus", {{"board", "stavik"}}}, {"values", Values(-7, 46)}}));
    Json values = Values(-7, 46);
    for (int i = 0; i < 16; ++i) values[size_t(i)] = 0.0;
    for (int i = 32; i < 38; ++i) values[size_t(i)] = 0.0;
    EXPECT_EQ(run.Call(1)["values"], values) << file;
    values[0] = 1.0;
    values[25] = 1.0;  // the digital output's state is kept, the frequency is not
    EXPECT_EQ(run.Call(3)["values"], values) << file;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(PortEvents(run.Call(i)), Json::array()) << file << " call " << i;
  }
}

TEST(Stavik, DigitalWriteSendsBothBytesRebuiltFromTheHostsValues) {
  Json values = Values(0, 44);
  values[17] = 2.5;   // DO01
  values[24] = -1.0;  // DO08
  values[31] = 0.9;   // DO15: off
  const HostRun run = Drive(Script("StavikE.drv",
                                   {HostCall("SvrInitDevSet"), Write("VARN_WRITE(20=1)"), Write("VARN_WRITE(31=0.4)"),
                                    Write("varn_write(30=-1.5)"), Write("VARN_WRITE(20=0.99)")},
                                   {{"values", values}}));
  EXPECT_EQ(PortEvents(run.Call(1)), Json({Word(B + 16, 0x12), Word(B + 17, 0x01)}));
  EXPECT_EQ(run.Call(1)["values"][20], 1.0) << "the writer keeps the outputs' state in the host's array";
  EXPECT_EQ(run.Call(1)["values"][0], 1.0) << "slot 0 is set before every command";
  EXPECT_EQ(PortEvents(run.Call(2)), Json({Word(B + 16, 0x12), Word(B + 17, 0x01)}));
  EXPECT_EQ(run.Call(2)["values"][31], 0.4);
  EXPECT_EQ(PortEvents(run.Call(3)), Json({Word(B + 16, 0x12), Word(B + 17, 0x41)}));
  EXPECT_EQ(PortEvents(run.Call(4)), Json({Word(B + 16, 0x02), Word(B + 17, 0x41)}));
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(run.Call(i)["result"], 0);
  // The zero stub: the value is still kept, nothing reaches a port.
  const HostRun arm = Drive(Script("StavikE_ARMV4.drv", {HostCall("SvrInitDevSet"), Write("VARN_WRITE(25=1)")}));
  EXPECT_EQ(PortEvents(arm.Call(1)), Json::array());
  EXPECT_EQ(arm.Call(1)["values"][25], 1.0);
}

TEST(Stavik, FrequencyWritesSendTheDivisorOfTheTimeBase) {
  struct Case {
    int index;
    const char* hz;
    int divisor;
  };
  const Case
      cases[] =
          {
              {40, "1000", 10000},  {41, "1000", 10000},  // outputs 2 and 3 on the two chips
              {38, "152", 65535},   {38, "153", 65359},    {38, "152.99", 65535},
              {38, "10000000", 1},  {39, "5000001", 1},    {42, "4999999", 2},
              {43, "0", 65535},     {43, "0.7", 65535},  // below 1 Hz: as 1 Hz
              {43, "-1000", 65535}, {43, "-1e300", 65535}, {43, "10000001", 1},
              {43, "1e300", 1},  // beyond the time base: its fastest output, not divisor 0
          };
  for (const Case& c : cases) {
    const HostRun run = Drive(Script(
        "StavikE.drv", {HostCall("SvrInitDevSet"), Write("VARN_WRITE(" + std::to_string(c.index) + "=" + c.hz + ")")},
        {{"values", Values(-7, 44)}}));
    const int port = FoutPort(c.index - 38);
    EXPECT_EQ(PortEvents(run.Call(1)), Json({Word(port, c.divisor & 0xFF), Word(port, c.divisor >> 8)}))
        << "index " << c.index << " at " << c.hz << " Hz";
    Json values = Values(-7, 44);
    values[0] = 1.0;
    EXPECT_EQ(run.Call(1)["values"], values) << "the host's array is not updated";
  }
}

TEST(Stavik, WritesOutsideTheOutputsChangeNothingButSlotZero) {
  const HostRun run = Drive(Script("StavikE.drv",
                                   {HostCall("SvrInitDevSet"), Write("VARN_WRITE(0=1)"), Write("VARN_WRITE(15=1)"),
                                    Write("VARN_WRITE(32=5)"), Write("VARN_WRITE(37=5)"), Write("VARN_WRITE(44=100)"),
                                    Write("VARN_WRITE(-1=1)"), Write("hello"), Write("VARN_WRITE(40=nan)")},
                                   {{"values", Values(-7, 50)}}));
  Json values = Values(-7, 50);
  values[0] = 1.0;
  for (size_t i = 1; i < 9; ++i) {
    EXPECT_EQ(run.Call(i)["result"], 0);
    EXPECT_EQ(PortEvents(run.Call(i)), Json::array()) << i;
    EXPECT_EQ(run.Call(i)["values"], values) << i;
  }
}

TEST(Stavik, SimulatedBoardCountsItsInputsAndShowsItsFrequencies) {
  // Counter 0 counts a 1 MHz input, one count a microsecond, and a pass takes 14 bus accesses of
  // a microsecond each. Its first pass reads the count that the run start's word writes latched.
  const Json bus = {{"board", "stavik"}, {"inputs", {{"counter0_hz", 1e6}, {"counter5_hz", 0}, {"di_low", 0x0F}}}};
  const HostRun run = Drive(Script("StavikE.drv", {HostCall("SvrInitDevRun"), kCollect, kCollect, kCollect},
                                   {{"bus", bus}, {"values", Values(-7, 44)}}));
  const double second = run.Call(2)["values"][32], third = run.Call(3)["values"][32];
  EXPECT_LT(second, 65535.0);
  EXPECT_EQ(second - third, 14.0);
  EXPECT_EQ(run.Call(3)["values"][37], 65535.0) << "a counter without input pulses keeps its start count";
  EXPECT_EQ(run.Call(3)["values"][3], 1.0);
  EXPECT_EQ(run.Call(3)["values"][4], 0.0);

  const HostRun shown = RunVarnhost({"run", Dist("StavikE.drv"), "--board", "stavik", "--set", "Fout4=1 - OFF", "--set",
                                     "Counter1=3 - PWM", "--write", "VARN_WRITE(38=1000)", "--write",
                                     "VARN_WRITE(41=153)", "--write", "VARN_WRITE(20=1)", "--cycles", "1"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // Output 0's word writes also load 0 (65536) into output 1, the port after it.
  EXPECT_NE(shown.out.find("frequency outputs: 0 1000 Hz 1 152.59 Hz 2 no divisor 3 153.00 Hz 4 off 5 no divisor"),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("counter modes 0-5: 0 3 0 0 0 0"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("output switches 0x10"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("digital outputs 0-7 0x10, 8-15 0x00"), std::string::npos) << shown.out;
}
