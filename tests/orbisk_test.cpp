// The Orbisk driver in its three shipped builds, driven through varnhost.
#include <gtest/gtest.h>

#include "support/handcoded_core.h"

using namespace varntest;

namespace {

// The three shipped builds; only "Orbisk.drv" counts as the x86 build in X86(), and only that
// build logs port traffic when no bus is scripted.
const char* const kFiles[] = {"Orbisk.dll", "Orbisk.drv", "OrbiskE_ARMV4.drv"};
// Matches the default base text "160", which is read as hex, and the second word of
// kDefaultRecord.
constexpr int kBase = 0x160;

// The seven properties in shown order; kDefaultTexts and .kinds line up with this list entry for
// entry.
const Json kNames = {"设备IO基地址(16进制)", "输入量程",     "DA0输出范围", "DA1输出范围",
                     "输入12位与16位选择",   "重复采集次数", "AD前处理方式"};
const Json kDefaultTexts = {"160", "0 - ±5V", "0 - 0-5V", "0 - 0-5V", "0 - 12位输入", "5", "0 - 平均值处理"};

// Stored order: reduceMode, baseAddress, adRangeCode, spare1, adResolution, spare2,
// skipDigitalInputs, spare3, repeatCount, da0RangeCode, da1RangeCode.
const std::vector<int32_t> kDefaultRecord = {0, 0x160, 0, 0, 0, 0, 0, 0, 5, 0, 0};

// The new record and the record produced from the default shown texts are the same, so showing the
// defaults and reading them back changes nothing.
const HandcodedBoardFacts kFacts = {
    .files = {std::begin(kFiles), std::end(kFiles)},
    .names = kNames,
    .shownTexts = kDefaultTexts,
    .kinds = {0, 1, 1, 1, 1, 0, 1},
    .choices = {{"输入量程", {"0 - ±5V", "1 - ±10V", "2 - ±2.5V", "3 - 0 ～ 5V", "4 - 0 ～ 10V"}},
                {"DA0输出范围", {"0 - 0-5V", "1 - 0-10V", "2 - ±5V", "3 - ±2.5"}},
                {"DA1输出范围", {"0 - 0-5V", "1 - 0-10V", "2 - ±5V", "3 - ±2.5"}},
                {"输入12位与16位选择", {"0 - 12位输入", "1 - 16位输入"}},
                {"AD前处理方式", kReduceChoiceTexts}},
    .newRecord = kDefaultRecord,
    .recordAfterShownTexts = kDefaultRecord,
    .channelCount = 26,
    .information =
        [](const std::string&) {
          return BoardInformation{"Orbisk", 0x8F2D2E75u, "Orbisk", "OrbiskU.drv", "OrbiskE.drv"};
        },
    // Outputs untouched, digital inputs, analog inputs at raw 4095 in the ±5 V range.
    .floatingPass =
        [](const std::string&) {
          Json v = Json::array();
          // Channel layout: 0-1 analog outputs, 2-9 digital inputs, 10-17 digital outputs, 18-25
          // analog inputs. A floating bus reads all ones, so every digital input is 1.0 and each
          // input reads 4095 in 12 bits: -5 + 4095 * 10 / 4096 = 4.99755859375 V.
          for (int i = 0; i < 26; ++i) v.push_back(i < 2 ? -7.0 : i < 10 ? 1.0 : i < 18 ? -7.0 : 4.99755859375);
          return v;
        },
};

class OrbiskBuilds : public ::testing::TestWithParam<const char*> {
 protected:
  std::string File() const { return GetParam(); }
  bool X86() const { return File() == "Orbisk.drv"; }
};

// One conversion of input j: three channel writes a millisecond apart, then the converter word.
void Conversion(Json& io, int j, int word) {
  // Input j is written to base + 0 once and to base + 2 twice, with a 1 ms wait after each write,
  // before the 16-bit word is read from base + 4. That makes four port accesses and three waits
  // per conversion.
  for (const Json& e : {Out(8, kBase + 0, j), Sleep(1), Out(8, kBase + 2, j), Sleep(1), Out(8, kBase + 2, j), Sleep(1),
                        In(16, kBase + 4, word)})
    io.push_back(e);
}

// An analog output code sent as its low byte and high nibble, then the update of output k.
Json AnalogWrite(int k, int code) {
  // The code is split across base + 4, with base + 8 and base + 10 as strobes, and output k is
  // updated at base + 12 + 2k. For example, 2048 (0x800) sends low byte 0x00, high nibble 0x8, and
  // output 1 updates at base + 14.
  return {Out(8, kBase + 4, code & 0xFF),
          Out(8, kBase + 8, 0),
          Out(8, kBase + 4, (code >> 8) & 0x0F),
          Out(8, kBase + 10, 0),
          Sleep(1),
          Out(8, kBase + 12 + 2 * k, 0)};
}

// Output writes go through SvrDevIOCtrl as command text, and Call(i)["result"] reports the
// outcome.
Json Write(const std::string& command) { return {{"call", "SvrDevIOCtrl"}, {"command", command}}; }

}  // namespace

INSTANTIATE_TEST_SUITE_P(Shipped, OrbiskBuilds, ::testing::ValuesIn(kFiles));
INSTANTIATE_TEST_SUITE_P(Orbisk, HandcodedCore, HandcodedFilesOf(kFacts), HandcodedFileName);

// Call 0 reads the properties, call 1 sets three of them, and call 2 sets five, skipping DA0.
TEST_P(OrbiskBuilds, RecordStoresInItsOrderAndSetPropertyUsesARunningCursor) {
  const HostRun run = Drive(Script(
      File(), {kGetProperty,
               Set({{"重复采集次数", "10"}, {"DA1输出范围", "3 - ±2.5"}, {"输入12位与16位选择", "1 - 16位输入"}}),
               // DA0 left out: the properties behind it are still found.
               {{"call", "SvrSetProperty"},
                {"names", {"设备IO基地址(16进制)", "输入量程", "DA1输出范围", "重复采集次数", "AD前处理方式"}},
                {"values_text", {"2A0", "4 - 0 ～ 10V", "2 - ±5V", "-3", "1 - 最大最小值处理"}}}}));
  std::vector<int32_t> grown = kDefaultRecord;
  grown.resize(64, 0);
  // Reading the properties grows the archive to 64 words. The first 11 hold the record and the
  // rest are zeros.
  EXPECT_EQ(run.Call(0)["archive_size"], 16534);
  EXPECT_EQ(ArchiveWords(run.Call(0)), grown);
  // After a set, the archive is just the 11 record words: 44 bytes.
  EXPECT_EQ(run.Call(1)["archive_size"], 44);
  EXPECT_EQ(ArchiveWords(run.Call(1)), (std::vector<int32_t>{0, 0x160, 0, 0, 1, 0, 0, 0, 10, 0, 3}));
  // Base "2A0" parses as hex 0x2A0, repeat -3 is stored as given, and the 16-bit choice from call
  // 1 stays in word 4.
  EXPECT_EQ(ArchiveWords(run.Call(2)), (std::vector<int32_t>{1, 0x2A0, 4, 0, 1, 0, 0, 0, -3, 0, 2}));
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(PortEvents(run.Call(i)), Json::array()) << "a set writes no port";
}

TEST(Orbisk, PassReadsTheDigitalInputsAndConvertsEnabledInputsToVolts) {
  const Json reads = {{{"port", kBase + 0}, {"values", {0xA5}}},
                      {{"port", kBase + 4}, {"width", 16}, {"values", {0xF800, 0x0FFF, 0x0000, 0x0400}}}};
  // Only channels 2, 9, 19 and 25 hold 1, so only those are converted or written; the value 2
  // leaves channels 3 and 18 alone.
  Json enabled = Enabled({2, 9, 19, 25}, 26);
  enabled[3] = 2;  // only 1 enables
  enabled[18] = 2;
  const HostRun run = Drive(Script(
      "Orbisk.drv", {kGetProperty, Set({{"重复采集次数", "2"}}), {{"call", "SvrCollectDevData"}, {"enabled", enabled}}},
      {{"bus", {{"reads", reads}}}, {"values", Values(-7, 26)}}));
  // The digital byte is read once, before any conversion, even though only two of its bits are
  // used. With repeat 2, inputs 1 and 7 are each converted twice and input 0 (channel 18) not at
  // all.
  Json io = {In(8, kBase + 0, 0xA5)};
  Conversion(io, 1, 0xF800);
  Conversion(io, 1, 0x0FFF);
  Conversion(io, 7, 0x0000);
  Conversion(io, 7, 0x0400);
  const Json& pass = run.Call(2);
  EXPECT_EQ(pass["result"], 1);
  EXPECT_EQ(PortEvents(pass), io);
  Json values = Values(-7, 26);
  values[2] = 1.0;  // DI0 of 0xA5
  values[9] = 1.0;  // DI7
  // 12 bits kept: 0x800 and 0xFFF, in volts before the mean.
  values[19] = (0.0 + (4095 - 2048) * 10.0 * 0.000244140625) / 2;
  // 0x0000 gives -5 V and 0x400 gives -2.5 V, so the mean is -3.75 V.
  values[25] = (-5.0 + (1024 - 2048) * 10.0 * 0.000244140625) / 2;
  EXPECT_EQ(pass["values"], values);
}

TEST(Orbisk, RangesAndResolutionsTurnTheWordIntoVolts) {
  struct Case {
    const char* range;
    const char* resolution;
    int word;
    double volts;
  };
  // The 12-bit setting keeps the low 12 bits of the word, so 0xF000 becomes 0 and gives the bottom
  // of the ±2.5 V range. The 16-bit setting scales 65535 with the same /4096 step.
  const Case cases[] = {
      {"0 - ±5V", "0 - 12位输入", 0xFFFF, 4.99755859375},
      {"0 - ±5V", "1 - 16位输入", 0xFFFF, 154.99755859375},  // the 12-bit formula on all 16 bits
      {"1 - ±10V", "0 - 12位输入", 0x0000, -10.0},
      {"2 - ±2.5V", "0 - 12位输入", 0xF000, -2.5},
      {"3 - 0 ～ 5V", "0 - 12位输入", 0x0800, 2.5},
      {"4 - 0 ～ 10V", "1 - 16位输入", 0x1000, 10.0},
  };
  for (const Case& c : cases) {
    const Json reads = {{{"port", kBase + 4}, {"width", 16}, {"values", {c.word}}}};
    const HostRun run = Drive(Script("Orbisk.drv",
                                     {kGetProperty,
                                      Set({{"输入量程", c.range}, {"输入12位与16位选择", c.resolution}}),
                                      {{"call", "SvrCollectDevData"}, {"enabled", Enabled({18}, 26)}}},
                                     {{"bus", {{"reads", reads}}}, {"values", 26}}));
    EXPECT_EQ(run.Call(2)["values"][18], c.volts) << c.range << " " << c.resolution << " " << c.word;
  }
}

TEST(Orbisk, TrimmedMeanOfVoltSamplesBelowZeroDropsTheirOwnExtremes) {
  // Counts 0, 1024 and 2000 on ±5 V: -5, -2.5 and -0.1171875 V. Starting the largest sample at
  // 0.0 would keep -0.117 V in and give -2.6171875 V.
  const Json reads = {{{"port", kBase + 4}, {"width", 16}, {"values", {0, 1024, 2000}}}};
  const HostRun run = Drive(Script("Orbisk.drv",
                                   {kGetProperty,
                                    Set({{"重复采集次数", "3"}, {"AD前处理方式", "1 - 最大最小值处理"}}),
                                    {{"call", "SvrCollectDevData"}, {"enabled", Enabled({20}, 26)}}},
                                   {{"bus", {{"reads", reads}}}, {"values", 26}}));
  // Three samples with their largest and smallest dropped leave only the middle one, -2.5 V.
  EXPECT_EQ(run.Call(2)["values"][20], -2.5);
}

TEST_P(OrbiskBuilds, WithNoConversionAnInputKeepsItsValue) {
  // A repeat of zero or below means no conversion, in both reduce modes, so the analog inputs keep
  // the host's 1.5.
  for (const char* repeat : {"0", "-3"}) {
    for (const char* reduce : {"0 - 平均值处理", "1 - 最大最小值处理"}) {
      const HostRun run = Drive(Script(
          File(),
          {kGetProperty, Set({{"重复采集次数", repeat}, {"AD前处理方式", reduce}}), {{"call", "SvrCollectDevData"}}},
          {{"values", Values(1.5, 26)}}));
      Json values = Values(1.5, 26);
      // The output channels 0-1 and 10-17 also keep 1.5; only the digital inputs change, to the
      // all-ones of the unscripted bus.
      for (int k = 2; k < 10; ++k) values[size_t(k)] = 1.0;  // the digital inputs are still read
      EXPECT_EQ(run.Call(2)["values"], values) << repeat << " " << reduce;
      // The x86 build logs its one digital read returning 0xFF; the other builds log no port
      // events.
      EXPECT_EQ(PortEvents(run.Call(2)), X86() ? Json({In(8, kBase, 0xFF)}) : Json::array()) << repeat;
    }
  }
}

TEST_P(OrbiskBuilds, StoredSkipFlagLeavesTheDigitalInputsAlone) {
  // skipDigitalInputs 1 (7th word), repeat 1.
  const std::vector<int32_t> stored = {0, 0x160, 0, 0, 0, 0, 1, 0, 1, 0, 0};
  const HostRun run = Drive(Script(File(), {{{"call", "SvrInitDevSet"}}, {{"call", "SvrCollectDevData"}}},
                                   {{"archive", WordsHex(stored)}, {"values", Values(-7, 26)}}));
  // The record comes from the archive through SvrInitDevSet, with no property calls before the
  // pass.
  const Json& values = run.Call(1)["values"];
  for (int k = 2; k < 10; ++k) EXPECT_EQ(values[k], -7.0) << k;
  for (int j = 18; j < 26; ++j) EXPECT_EQ(values[j], 4.99755859375) << j;
  int sleeps = 0;
  for (const Json& e : run.Call(1)["io"]) sleeps += e["op"] == "sleep";
  // With repeat 1, all eight analog inputs are converted once each, giving 8 * 3 waits.
  EXPECT_EQ(sleeps, 8 * 3) << "three 1 ms waits per conversion in every build";
  if (X86()) {
    // The first logged event is the channel write of input 0, not a read of the digital port.
    EXPECT_EQ(PortEvents(run.Call(1))[0], Out(8, kBase, 0)) << "no digital input read first";
  }
}

TEST_P(OrbiskBuilds, PassOnAFloatingBusOrAStubReadsAllOnes) {
  const HostRun run = Drive(Script(File(),
                                   {kGetProperty,
                                    {{"call", "SvrCollectDevData"}},
                                    Set({{"输入12位与16位选择", "1 - 16位输入"}}),
                                    {{"call", "SvrCollectDevData"}}},
                                   {{"values", 26}}));
  // Call 1 uses the default 12 bits. Call 3 runs after switching to 16 bits, so the same all-ones
  // word gives 154.99755859375 V.
  for (int k = 2; k < 10; ++k) EXPECT_EQ(run.Call(1)["values"][k], 1.0);
  for (int j = 18; j < 26; ++j) {
    EXPECT_EQ(run.Call(1)["values"][j], 4.99755859375);
    EXPECT_EQ(run.Call(3)["values"][j], 154.99755859375);
  }
  int accesses = 0;
  for (const Json& e : run.Call(1)["io"]) accesses += e["op"] != "sleep";
  // One digital read, plus 8 inputs times the default repeat of 5 times 4 accesses per conversion,
  // makes 161 on x86.
  EXPECT_EQ(accesses, X86() ? 1 + 8 * 5 * 4 : 0);
}

TEST(Orbisk, AnalogWritesScaleEachOutputByItsOwnRangeAndStayWithinTwelveBits) {
  struct Case {
    const char* da0;
    const char* da1;
    const char* command;
    int output, code;
  };
  // The code is (value - low) / span * 4096, limited to 0..4095. For example, -1.25 on ±2.5 gives
  // 1.25 / 5 * 4096 = 1024, and -7 on ±5 limits to 0. The fourth case writes output 1 while DA0 is
  // ±5 V, and it still uses DA1's 0-5 V range.
  const Case cases[] = {
      {"0 - 0-5V", "0 - 0-5V", "VARN_WRITE(0=2.5)", 0, 2048},
      {"2 - ±5V", "0 - 0-5V", "VARN_WRITE(0=-7)", 0, 0},
      {"2 - ±5V", "0 - 0-5V", "VARN_WRITE(0=0.0)", 0, 2048},
      {"2 - ±5V", "0 - 0-5V", "VARN_WRITE(1=0.0)", 1, 0},
      {"0 - 0-5V", "1 - 0-10V", "VARN_WRITE(1=7.5)", 1, 3072},
      {"0 - 0-5V", "3 - ±2.5", "VARN_WRITE(1=-1.25)", 1, 1024},
      {"0 - 0-5V", "0 - 0-5V", "VARN_WRITE(0=5)", 0, 4095},  // full scale: 4096 would send 0
      {"0 - 0-5V", "1 - 0-10V", "VARN_WRITE(1=12)", 1, 4095},
      {"3 - ±2.5", "0 - 0-5V", "VARN_WRITE(0=2.4999)", 0, 4095},
  };
  for (const Case& c : cases) {
    const HostRun run = Drive(
        Script("Orbisk.drv", {kGetProperty, Set({{"DA0输出范围", c.da0}, {"DA1输出范围", c.da1}}), Write(c.command)}));
    EXPECT_EQ(run.Call(2)["result"], 0);
    EXPECT_EQ(PortEvents(run.Call(2)), AnalogWrite(c.output, c.code)) << c.da0 << " " << c.da1 << " " << c.command;
  }
}

TEST(Orbisk, DigitalWritesRebuildAllEightOutputsFromTheHostsValues) {
  // Any nonzero value counts as on, so 3.0 at DO7 sets bit 7 and the rebuilt byte starts as 0x81.
  Json values = Values(0, 26);
  values[10] = 1.0;  // DO0
  values[17] = 3.0;  // DO7
  values[12] = 1.0;  // DO2, overwritten below
  const HostRun run = Drive(Script("Orbisk.drv",
                                   {{{"call", "SvrInitDevSet"}},
                                    Write("VARN_WRITE(12=0.9)"),
                                    Write("varn_write(12=-1.0)"),
                                    Write("VARN_WRITE(5=1)"),
                                    Write("VARN_WRITE(20=2)"),
                                    Write("VARN_WRITE(26=1)"),
                                    Write("VARN_WRITE(0=2")},
                                   {{"values", values}}));
  // 0.9 truncates to 0, so DO2 is off despite the host's 1.0. The byte goes to base + 4 and is
  // strobed at base + 6 after 1 ms.
  EXPECT_EQ(PortEvents(run.Call(1)), Json({Out(8, kBase + 4, 0x81), Sleep(1), Out(8, kBase + 6, 0)}));
  // The lowercase command is accepted: -1.0 turns DO2 on, giving 0x85.
  EXPECT_EQ(PortEvents(run.Call(2)), Json({Out(8, kBase + 4, 0x85), Sleep(1), Out(8, kBase + 6, 0)}));
  // Writes to an input channel, to an analog input and to index 26, past the 26 channels, send
  // nothing.
  for (size_t i = 3; i < 7; ++i) EXPECT_EQ(PortEvents(run.Call(i)), Json::array()) << "call " << i;
  EXPECT_EQ(run.Call(3)["values"][5], 1.0) << "an input's write is stored and drives nothing";
  EXPECT_EQ(run.Call(4)["values"][20], 2.0);
  // The write to index 26 adds no slot and still reports 0.
  EXPECT_EQ(run.Call(5)["values"].size(), 26u);
  EXPECT_EQ(run.Call(5)["result"], 0);
  EXPECT_EQ(run.Call(6)["result"], 1) << "no closing bracket: not a command";
}

TEST(Orbisk, SimulatedBoardShowsItsInputsAndTakesTheOutputs) {
  // The simulated board's range of 10 matches the ±10 V input range set below.
  const Json bus = {{"board", "orbisk"}, {"inputs", {{"ad3", 4.5}, {"ad4", 1.0}, {"di", 0x3C}, {"range", 10}}}};
  const HostRun run = Drive(Script("Orbisk.drv",
                                   {kGetProperty,
                                    Set({{"输入量程", "1 - ±10V"}}),
                                    Write("VARN_WRITE(1=2.5)"),
                                    Write("VARN_WRITE(15=1)"),
                                    {{"call", "SvrCollectDevData"}}},
                                   {{"bus", bus}, {"values", 26}}));
  const Json& values = run.Call(4)["values"];
  // One 12-bit step on ±10 V is 20 / 4096, about 0.0049 V, hence the 0.005 tolerance. ad3 and ad4
  // land on channels 21 and 22.
  EXPECT_NEAR(values[21].get<double>(), 4.5, 0.005);
  EXPECT_NEAR(values[22].get<double>(), 1.0, 0.005);
  EXPECT_EQ(values[2], 0.0);  // di bit 0
  EXPECT_EQ(values[4], 1.0);  // di bit 2
  // The outputs as the board took them.
  const HostRun shown = RunVarnhost({"run", Dist("Orbisk.drv"), "--board", "orbisk", "--cycles", "0", "--write",
                                     "VARN_WRITE(1=2.5)", "--write", "VARN_WRITE(15=1)"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("D/A 1 code 2048"), std::string::npos) << shown.out;
  // 2.5 V on the default 0-5 V range is code 2048, and output 15 is DO5, which is bit 5 (0x20).
  EXPECT_NE(shown.out.find("digital outputs 0x20"), std::string::npos) << shown.out;
}
