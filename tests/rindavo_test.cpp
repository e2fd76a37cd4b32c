// The Rindavo driver in its three shipped builds: the run start, both kinds of acquisition pass
// with their waits and the poll budget, the two reductions, and the digital and analog writers.
// Exact port sequences on the x86 build; the configuration and ARM builds run on the zero stub.
#include <gtest/gtest.h>

#include <climits>
#include <regex>

#include "support/tabledriven_core.h"

using namespace varntest;

namespace {

// 768 is 0x300, so the digital output port B + 3 appears as 0x303 in the varnhost output checked
// at the end.
constexpr int B = 768;  // the default base address
// The sampling sequence writes the input number to kMux and any byte to kAdLow to start a
// conversion. It then reads kStatus, where bit 0x80 set means busy, and takes the result from
// kAdLow and kAdHigh. At run start kAdHigh is also written, with the range code.
constexpr int kStatus = B + 8, kAdLow = B + 0, kAdHigh = B + 1, kMux = B + 2;

// Settings in index order: base, samples, reduction, input mode, range, JP7, D/A range.
std::string Archive(int samples, int reduce = 0, int mode = 0, int range = 0, int jp7 = 0, int da = 0) {
  // The words go out in the settings' index order. JP7 and the D/A range default to 0, so most
  // tests vary only the sample count, reduction, mode and range.
  return WordsHex({B, samples, reduce, mode, range, jp7, da});
}

const Json kCollect = HostCall("SvrCollectDevData");
// Digital and analog writes are text commands, for example VARN_WRITE(20=1), sent through
// SvrDevIOCtrl.
Json Write(const std::string& command) { return {{"call", "SvrDevIOCtrl"}, {"command", command}}; }

// One runtime sample of input k: select, start, 1 ms, the status reads (1 ms after each busy one),
// the two result bytes.
void Sample(Json& io, int k, const std::vector<int>& status, int low, int high) {
  // Every sample starts with these three events whatever the status reads give.
  for (const Json& e : {Out(8, kMux, k), Out(8, kAdLow, 0), Sleep(1)}) io.push_back(e);
  for (int s : status) {
    io.push_back(In(8, kStatus, s));
    // Only a busy status read is followed by the extra 1 ms wait; a ready read goes straight on to
    // the two result bytes.
    if (s & 0x80) io.push_back(Sleep(1));
  }
  io.push_back(In(8, kAdLow, low));
  io.push_back(In(8, kAdHigh, high));
}

// Maps a 12-bit count from 0 to 4095 onto plus or minus fullScale. For example, Volts(5, 2048)
// gives 0.0, and Volts(5, 1434) gives -1.4990234375.
double Volts(double fullScale, int count) { return -fullScale + 2 * fullScale * count / 4096.0; }

// Counts the port events of one call that equal like exactly; the poll-budget test uses it to
// count status reads and waits.
size_t CountEvents(const Json& call, const Json& like) {
  size_t n = 0;
  for (const Json& e : PortEvents(call)) n += e == like;
  return n;
}

TableDrivenBoardFacts Facts() {
  TableDrivenBoardFacts f = {
      .files = {"Rindavo.dll", "RindavoE.drv", "RindavoE_ARMV4.drv"},
      .names = {"设备IO基地址(十进制)", "重复采集次数", "AD前处理方式", "AD输入方式", "AD输入量程", "JP7跳线方式选择",
                "DA输出量程"},
      .configurationNames = {"设备IO基地址(十进制)", "重复采集次数", "AD前处理方式", "AD输入方式", "JP5跳线方式选择",
                             "JP7跳线方式选择", "DA输出量程"},
      .kinds = {0, 0, 1, 1, 1, 1, 1},
      .choices = {{2, {"0 - 平均值处理", "1 - 最大最小值处理"}},
                  {3, {"单端输入", "双端输入"}},
                  {4, {"0 - ±10V", "1 - ±5V", "2 - ±2.5V", "3 - ±1.25", "4 - ±0.625V"}},
                  {5, {"0   5V", "0   10V"}},
                  {6, {"0 - 5V", "0 - 10V"}}},
      .defaults = {768, 10, 0, 0, 0, 0, 0},
      .shownDefaults = {"768", "10", "0 - 平均值处理", "单端输入", "0 - ±10V", "0   5V", "0 - 5V"},
      .stored = {400, 3, 1, 1, 4, 1, 1},
      .shownStored = {"400", "3", "1 - 最大最小值处理", "双端输入", "4 - ±0.625V", "0   10V", "0 - 10V"},
      .shownZeros = {"0", "0", "0 - 平均值处理", "单端输入", "0 - ±10V", "0   5V", "0 - 5V"},
      .information =
          [](const std::string&) {
            return BoardInformation{"Rindavo", 0x8F2CE056u, "Rindavo", "RindavoU.drv", "RindavoE.drv"};
          },
      .silentIndex = 0,
      .outputIndex = 16,
      .presetsSlotZero = true,
  };
  // The group order fixes the host's slot numbers: DI at 0 to 15, DO at 16 to 31, DA at 32, the
  // counters at 33 to 35 and AD at 36 to 51. The tests below index values by these slots.
  AddGroup(f.channelNames, f.channelKinds, "DI", 16, 1);
  AddGroup(f.channelNames, f.channelKinds, "DO", 16, -1);
  AddGroup(f.channelNames, f.channelKinds, "DA", 1, -2);
  AddGroup(f.channelNames, f.channelKinds, "Counter", 3, 2);
  AddGroup(f.channelNames, f.channelKinds, "AD", 16, 2);
  return f;
}
const TableDrivenBoardFacts kFacts = Facts();

}  // namespace

// Runs the shared table-driven checks once for each of the three files listed in kFacts.
INSTANTIATE_TEST_SUITE_P(Rindavo, TableDrivenCore, TableDrivenFilesOf(kFacts), TableDrivenFileName);

TEST(Rindavo, ChoicesTakeTheWholeTextAndShowTheSetting) {
  for (const char* file : {"Rindavo.dll", "RindavoE.drv", "RindavoE_ARMV4.drv"}) {
    // The configuration build names property 4 differently, so range is this build's name for it
    // and otherRange is the other build's name.
    const bool configuration = std::string(file) == "Rindavo.dll";
    const std::string range = configuration ? "JP5跳线方式选择" : "AD输入量程";
    const std::string otherRange = configuration ? "AD输入量程" : "JP5跳线方式选择";
    const HostRun run = Drive(Script(
        file,
        {kGetProperty,
         Set({{"AD前处理方式", "1 - 最大最小值处理"},
              {"AD输入方式", "双端输入"},
              {range, "3 - ±1.25"},
              {"JP7跳线方式选择", "0   10V"},
              {"DA输出量程", "0 - 10v"}}),
         kGetProperty,
         // Unmatched texts leave their settings: a code alone, a blank more, another property's text.
         Set({{"AD前处理方式", "0"}, {"AD输入方式", "单端输入 "}, {range, "0 - 5V"}, {"JP7跳线方式选择", "0 - 5V"}}),
         {{"call", "SvrEnumPropertyValue"}, {"name", range}},
         {{"call", "SvrEnumPropertyValue"}, {"name", "jp7跳线方式选择"}, {"list", {"kept"}}},
         {{"call", "SvrEnumPropertyValue"}, {"name", otherRange}},
         {{"call", "SvrEnumPropertyValue"}, {"name", "重复采集次数"}, {"list", {"x"}}},
         {{"call", "SvrEnumPropertyValue"}, {"name", "AD输入方式"}}}));
    // The D/A text "0 - 10v" differs from its choice only in letter case, and it still selects 1.
    EXPECT_EQ(ArchiveWords(run.Call(1)), (std::vector<int32_t>{768, 10, 1, 1, 3, 1, 1})) << file;
    EXPECT_EQ(run.Call(2)["values_text"],
              Json({"768", "10", "1 - 最大最小值处理", "双端输入", "3 - ±1.25", "0   10V", "0 - 10V"}));
    // The second Set leaves every word as it was: a bare code, a trailing blank, and another
    // property's text all fail to match.
    EXPECT_EQ(ArchiveWords(run.Call(3)), (std::vector<int32_t>{768, 10, 1, 1, 3, 1, 1})) << file;
    EXPECT_EQ(run.Call(4)["list"], Json({"0 - ±10V", "1 - ±5V", "2 - ±2.5V", "3 - ±1.25", "4 - ±0.625V"}));
    // The JP7 name is given in lower case and is still found. The list passed in keeps its own
    // entry and gets the choices appended.
    EXPECT_EQ(run.Call(5)["list"], Json({"kept", "0   5V", "0   10V"}));
    EXPECT_EQ(run.Call(6)["list"], Json::array()) << "the other build's name of property 4";
    // A property without choices returns the list it was given, unchanged.
    EXPECT_EQ(run.Call(7)["list"], Json({"x"}));
    EXPECT_EQ(run.Call(8)["list"], Json({"单端输入", "双端输入"}));
  }
}

TEST(Rindavo, AChoiceSettingOutsideItsChoicesShowsAsItsNumber) {
  // Every choice word here lies outside its choices: 2 is beyond the two reductions and 5 is
  // beyond the five ranges.
  const HostRun run =
      Drive(Script("RindavoE.drv", {kGetProperty}, {{"archive", WordsHex({-8, -1, 2, 7, 5, -3, INT32_MIN})}}));
  EXPECT_EQ(run.Call(0)["values_text"], Json({"-8", "-1", "2", "7", "5", "-3", "-2147483648"}));
  EXPECT_EQ(run.Call(0)["kinds"], Json({0, 0, 1, 1, 1, 1, 1}));
}

// Input mode 1 is differential; any other stored value reads as single-ended.
TEST(Rindavo, ChannelTableFollowsTheInputMode) {
  // Only mode 1 halves the AD group to 8 inputs. The values 0, 2, -1 and 99 all give 16.
  for (const auto& [mode, inputs] : std::vector<std::pair<int, int>>{{0, 16}, {1, 8}, {2, 16}, {-1, 16}, {99, 16}}) {
    Json names = Json::array(), kinds = Json::array();
    AddGroup(names, kinds, "DI", 16, 1);
    AddGroup(names, kinds, "DO", 16, -1);
    AddGroup(names, kinds, "DA", 1, -2);
    AddGroup(names, kinds, "Counter", 3, 2);
    AddGroup(names, kinds, "AD", inputs, 2);
    for (const char* file : {"Rindavo.dll", "RindavoE.drv"}) {
      const HostRun run =
          Drive(Script(file, {HostCall("SvrGetChannel")}, {{"archive", WordsHex({768, 10, 0, mode, 0, 0, 0})}}));
      EXPECT_EQ(run.Call(0)["names"], names) << file << " mode " << mode;
      EXPECT_EQ(run.Call(0)["kinds"], kinds) << file << " mode " << mode;
    }
  }
}

TEST(Rindavo, RunStartProgramsTheCountersAndARangeCodePerInput) {
  struct Case {
    int mode, range, jp7, inputs, code;
  };
  // JP7 in its five-volt position reaches range 0 only as range 1 (code r - 1); in its ten-volt
  // position range 4 only as range 3 (code r).
  const Case cases[] = {{0, 0, 0, 16, 0}, {0, 1, 0, 16, 0}, {1, 2, 0, 8, 1},  {0, 4, 0, 16, 3},
                        {1, 0, 1, 8, 0},  {0, 2, 1, 16, 2}, {0, 4, 1, 16, 3}, {2, 3, 1, 16, 3}};
  // The codes in the table follow this pattern. With JP7 at 0 the code is range minus 1, never
  // below 0, so 2 gives 1 and 4 gives 3. With JP7 at 1 the code is the range, never above 3, so 2
  // gives 2 and 4 gives 3.
  for (const Case& c : cases) {
    const HostRun run = Drive(
        Script("RindavoE.drv", {HostCall("SvrInitDevRun")}, {{"archive", Archive(10, 0, c.mode, c.range, c.jp7)}}));
    // Three groups, each a byte to B + 15 and then two 0xFF bytes to one of B + 12, B + 13 and B +
    // 14, come before any input is touched.
    Json io = {Out(8, B + 15, 0x34), Out(8, B + 12, 0xFF), Out(8, B + 12, 0xFF),
               Out(8, B + 15, 0x74), Out(8, B + 13, 0xFF), Out(8, B + 13, 0xFF),
               Out(8, B + 15, 0xB4), Out(8, B + 14, 0xFF), Out(8, B + 14, 0xFF)};
    for (int k = 0; k < c.inputs; ++k)
      for (const Json& e : {Out(8, kMux, k == 0 ? 0 : (k - 1) * 16 + k), Sleep(5), Out(8, kAdHigh, c.code)})
        io.push_back(e);
    EXPECT_EQ(PortEvents(run.Call(0)), io) << "mode " << c.mode << " range " << c.range << " jp7 " << c.jp7;
    EXPECT_EQ(run.Call(0)["result"], 1);
  }
  // The zero-stub builds: the ARM build waits 5 ms per input, the configuration build not at all.
  const HostRun arm = Drive(Script("RindavoE_ARMV4.drv", {HostCall("SvrInitDevRun")}));
  // With default settings the ARM build makes no port access, only the sixteen 5 ms waits.
  EXPECT_EQ(PortEvents(arm.Call(0)), Json(std::vector<Json>(16, Sleep(5))));
  const HostRun configuration = Drive(Script("Rindavo.dll", {HostCall("SvrInitDevRun")}));
  EXPECT_EQ(PortEvents(configuration.Call(0)), Json::array());
}

TEST(Rindavo, RuntimePassConvertsEachInputAndScalesItToTheEffectiveRange) {
  // Differential inputs, two samples each, JP7 ten-volt position with range 0: ±10 V.
  std::vector<uint32_t> highs;
  for (int k = 0; k < 8; ++k)
    for (int i = 1; i <= 2; ++i) highs.push_back(uint32_t(10 * k + i));
  // Each port's script is consumed in order and its last value repeats. So only the first status
  // read is busy, and every later sample reads 0x00 at once.
  const Json reads = {{{"port", kStatus}, {"values", {0x80, 0x00}}},
                      {{"port", kAdLow}, {"values", {0x5A}}},
                      {{"port", kAdHigh}, {"values", highs}}};
  const HostRun run =
      Drive(Script("RindavoE.drv", {HostCall("SvrInitDevSet"), kCollect},
                   {{"archive", Archive(2, 0, 1, 0, 1)}, {"bus", {{"reads", reads}}}, {"values", Values(-7, 60)}}));
  const Json& pass = run.Call(1);
  EXPECT_EQ(pass["result"], 0);
  Json io = Json::array();
  // The first sample of input 0 sees one busy read and so waits an extra 1 ms.
  Sample(io, 0, {0x80, 0x00}, 0x5A, 1);
  Sample(io, 0, {0x00}, 0x5A, 2);
  for (int k = 1; k < 8; ++k) {
    Sample(io, k, {0x00}, 0x5A, 10 * k + 1);
    Sample(io, k, {0x00}, 0x5A, 10 * k + 2);
  }
  EXPECT_EQ(PortEvents(pass), io);
  Json values = Values(-7, 60);
  values[0] = 1.0;  // set before every pass
  // Each sample is high * 16 + (0x5A >> 4), that is high * 16 + 5. Two samples average with
  // integer division, so input 0 gives (16 + 32 + 10) / 2 = 29.
  for (int k = 0; k < 8; ++k) values[size_t(36 + k)] = Volts(10, (16 * (10 * k + 1) + 16 * (10 * k + 2) + 10) / 2);
  EXPECT_EQ(pass["values"], values) << "only AD00 to AD07 and slot 0";
  // These two checks pin down the ends of the scale: count 0 is the negative full scale, and 4095
  // falls one step short of the positive.
  EXPECT_EQ(Volts(10, 0), -10.0);
  EXPECT_EQ(Volts(10, 4095), 9.9951171875);
}

TEST(Rindavo, OnePassPollsTheEndOfConversionAtMostAHundredTimes) {
  // A converter that never finishes: the first sample spends the whole budget, the others read
  // right after their 1 ms.
  HostRun run = Drive(Script("RindavoE.drv", {HostCall("SvrInitDevSet"), kCollect, kCollect},
                             {{"bus", {{"reads", {{{"port", kStatus}, {"values", {0x80}}}}}}}}));
  Json io = Json::array();
  // A sample costs 3 events, then 100 busy reads each with its 1 ms wait, then 2 result reads: 205
  // events in all. The comparison below takes exactly that prefix.
  Sample(io, 0, std::vector<int>(100, 0x80), 0xFF, 0xFF);  // the 100th poll waits, then gives up
  const Json first = PortEvents(run.Call(1));
  EXPECT_EQ(Json(std::vector<Json>(first.begin(), first.begin() + 205)), io);
  for (size_t pass : {size_t(1), size_t(2)}) {
    EXPECT_EQ(CountEvents(run.Call(pass), In(8, kStatus, 0x80)), 100u) << "the budget is per pass";
    // The default 10 samples on 16 inputs make 160 samples, each with its 1 ms wait, plus the 100
    // waits after busy polls.
    EXPECT_EQ(CountEvents(run.Call(pass), Sleep(1)), 160u + 100u);
    // Bytes 0xFF and 0xFF give 0xFF * 16 + 15 = 4095. The default range 0 with JP7 at 0 converts
    // at plus or minus 5 V.
    EXPECT_EQ(run.Call(pass)["values"][36], Volts(5, 4095));
  }
  // A converter that is always done: every sample counts against the budget, so only the first
  // 100 of the 160 samples read the status.
  run = Drive(Script("RindavoE.drv", {HostCall("SvrInitDevSet"), kCollect},
                     {{"bus", {{"reads", {{{"port", kStatus}, {"values", {0x00}}}}}}}}));
  EXPECT_EQ(CountEvents(run.Call(1), In(8, kStatus, 0)), 100u);
  EXPECT_EQ(CountEvents(run.Call(1), Sleep(1)), 160u);
  Json tail = Json::array();
  Sample(tail, 15, {}, 0xFF, 0xFF);
  const Json events = PortEvents(run.Call(1));
  // The last sample, input 15, has no status read left in the budget: mux, start, wait and the two
  // bytes, five events.
  EXPECT_EQ(Json(std::vector<Json>(events.end() - 5, events.end())), tail);
}

TEST(Rindavo, TailMeanDropsTheFirstThirdAndCentralMeanBothOuterThirds) {
  struct Case {
    std::vector<uint32_t> highs;
    int reduce;
    int result;
  };
  // Samples are high * 16 + 3. Ten samples: t = 3.
  const std::vector<uint32_t> ten = {10, 250, 20, 240, 30, 230, 40, 220, 50, 200};
  const Case cases[] = {
      {ten, 0, (3840 + 480 + 3680 + 640 + 3520 + 800 + 3200 + 21) / 7},  // the last seven
      {ten, 1, (640 + 800 + 3200 + 3520 + 12) / 4},                      // the middle four of the sorted ten
      {{10, 251}, 0, (163 + 4019) / 2},                                  // one or two samples: all of them
      {{10, 251}, 1, (163 + 4019) / 2},
      {{77}, 0, 77 * 16 + 3},
      {{77}, 1, 77 * 16 + 3},
  };
  for (const Case& c : cases) {
    const int n = int(c.highs.size());
    const Json reads = {{{"port", kStatus}, {"values", {0}}},
                        {{"port", kAdLow}, {"values", {0x3F}}},
                        {{"port", kAdHigh}, {"values", c.highs}}};
    const HostRun run = Drive(Script("RindavoE.drv", {HostCall("SvrInitDevSet"), kCollect},
                                     {{"archive", Archive(n, c.reduce)}, {"bus", {{"reads", reads}}}}));
    EXPECT_EQ(run.Call(1)["values"][36], Volts(5, c.result)) << n << " samples, reduction " << c.reduce;
  }
}

TEST(Rindavo, NoSampleCountOrAnImpossibleOneLeavesTheInputsAsTheyWere) {
  // Zero and negative counts skip the inputs, and so do the very large counts on the ARM build.
  for (const auto& [file, count] : std::vector<std::pair<const char*, int>>{{"RindavoE.drv", 0},
                                                                            {"RindavoE.drv", -5},
                                                                            {"Rindavo.dll", 0},
                                                                            {"RindavoE_ARMV4.drv", INT32_MAX},
                                                                            {"RindavoE_ARMV4.drv", 1 << 30}}) {
    const HostRun run = Drive(
        Script(file, {HostCall("SvrInitDevSet"), kCollect}, {{"archive", Archive(count)}, {"values", Values(-7, 60)}}));
    Json values = Values(-7, 60);
    values[0] = 1.0;
    if (std::string(file) == "Rindavo.dll")  // its digital inputs and counters are still read
      for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 33, 34, 35}) values[size_t(i)] = 0.0;
    EXPECT_EQ(run.Call(1)["values"], values) << file << " " << count;
    EXPECT_EQ(PortEvents(run.Call(1)), Json::array()) << file << " " << count;
  }
}

TEST(Rindavo, InputModesOtherThanDifferentialConvertSixteenInputs) {
  for (const auto& [mode, inputs] : std::vector<std::pair<int, int>>{{0, 16}, {1, 8}, {2, 16}, {-1, 16}, {32, 16}}) {
    const HostRun run = Drive(Script("RindavoE_ARMV4.drv", {HostCall("SvrInitDevSet"), kCollect},
                                     {{"archive", Archive(1, 0, mode, 2, 1)}, {"values", Values(-7, 60)}}));
    Json values = Values(-7, 60);
    values[0] = 1.0;
    // Range 2 with JP7 at 1 gives code 2, plus or minus 2.5 V. The zero stub's count 0 becomes
    // -2.5 V.
    for (int k = 0; k < inputs; ++k) values[size_t(36 + k)] = -2.5;  // zero counts at ±2.5 V
    EXPECT_EQ(run.Call(1)["values"], values) << "mode " << mode;
    // One sample per input means exactly one 1 ms wait per input and nothing else.
    EXPECT_EQ(PortEvents(run.Call(1)), Json(std::vector<Json>(size_t(inputs), Sleep(1)))) << "mode " << mode;
  }
}

TEST(Rindavo, ConfigurationPassReadsDigitalInputsInputsAndEnabledCountersWithItsOwnWaits) {
  Json enabled = Json(std::vector<int>(60, 0));
  // Only slot 34 is enabled, so counters 33 and 35 keep the host's -7, and so does slot 0 here.
  enabled[34] = 1;  // counter 1 only
  const HostRun run =
      Drive(Script("Rindavo.dll", {HostCall("SvrInitDevSet"), {{"call", "SvrCollectDevData"}, {"enabled", enabled}}},
                   {{"archive", Archive(2)}, {"values", Values(-7, 60)}}));
  Json io = Json::array();
  // 16 inputs with 2 samples each give 32 samples, and each has a 2 ms wait and then a 5 ms wait.
  for (int s = 0; s < 32; ++s) {
    io.push_back(Sleep(2));
    io.push_back(Sleep(5));
  }
  EXPECT_EQ(PortEvents(run.Call(1)), io) << "2 ms after the multiplexer, 5 ms after the start; never busy";
  Json values = Values(-7, 60);
  for (int i = 0; i < 16; ++i) values[size_t(i)] = 0.0;
  // A zero count at the default plus or minus 5 V reads -5.0.
  for (int k = 0; k < 16; ++k) values[size_t(36 + k)] = -5.0;
  values[34] = 0.0;
  EXPECT_EQ(run.Call(1)["values"], values);
}

TEST(Rindavo, RuntimePassesWriteNoDigitalInputOrCounter) {
  for (const char* file : {"RindavoE.drv", "RindavoE_ARMV4.drv"}) {
    const HostRun run = Drive(Script(file, {HostCall("SvrInitDevSet"), kCollect},
                                     {{"archive", Archive(1, 0, 1)}, {"values", Values(-7, 44)}}));
    const Json& values = run.Call(1)["values"];
    EXPECT_EQ(values[0], 1.0) << file;
    for (int i = 1; i < 36; ++i) EXPECT_EQ(values[size_t(i)], -7.0) << file << " slot " << i;
  }
}

TEST(Rindavo, DigitalWritesSendTheByteOfTheOutputRebuiltFromTheHostsValues) {
  Json values = Values(0, 52);
  values[17] = 2.5;   // DO01
  values[24] = -1.0;  // DO08
  values[31] = 0.9;   // DO15: off
  const HostRun run =
      Drive(Script("RindavoE.drv",
                   {HostCall("SvrInitDevSet"), Write("VARN_WRITE(20=1)"), Write("VARN_WRITE(31=0.4)"),
                    Write("varn_write(23=-1.5)"), Write("VARN_WRITE(20=0.99)"), Write("VARN_WRITE(24=0)")},
                   {{"values", values}}));
  // The low output byte at B + 3 holds DO00 to DO07. 0x12 sets bit 1 for DO01 at 2.5 and bit 4 for
  // DO04 just written. DO08's -1.0 lies in the other byte.
  EXPECT_EQ(PortEvents(run.Call(1)), Json({Out(8, B + 3, 0x12)}));
  EXPECT_EQ(run.Call(1)["values"][20], 1.0) << "the writer keeps the outputs' state in the host's array";
  EXPECT_EQ(run.Call(1)["values"][0], 1.0);
  // Writing DO15 sends the high byte to B + 11. Bit 0 is DO08, whose -1.0 counts as on, while
  // DO15's 0.4 is off.
  EXPECT_EQ(PortEvents(run.Call(2)), Json({Out(8, B + 11, 0x01)}));
  EXPECT_EQ(run.Call(2)["values"][31], 0.4);
  // The lower-case command is accepted: -1.5 turns on DO07, bit 7, giving 0x92.
  EXPECT_EQ(PortEvents(run.Call(3)), Json({Out(8, B + 3, 0x92)}));
  // 0.99 counts as off, clearing bit 4 to give 0x82. In these cases 1, 2.5, -1.0 and -1.5 are on,
  // while 0.99, 0.9, 0.4 and 0 are off.
  EXPECT_EQ(PortEvents(run.Call(4)), Json({Out(8, B + 3, 0x82)}));
  EXPECT_EQ(PortEvents(run.Call(5)), Json({Out(8, B + 11, 0x00)}));
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(run.Call(i)["result"], 0);
}

TEST(Rindavo, AnalogWriteScalesToTwelveBitsWithinItsRange) {
  struct Case {
    int range;
    const char* value;
    int code;
  };
  // The code is value * 4096 / full scale, truncated, held to 0 through 4095. So 4.99 on 5 V gives
  // 4087, 9.99 on 10 V gives 4091, and 5.0 gives 4096, held to 4095.
  const Case cases[] = {{0, "2.5", 2048}, {0, "4.99", 4087}, {0, "5.0", 4095},  {0, "7", 4095},
                        {0, "0", 0},      {0, "-1", 0},      {0, "-1e300", 0},  {0, "0.001", 0},
                        {1, "5.0", 2048}, {1, "9.99", 4091}, {1, "10.0", 4095}, {1, "-3", 0}};
  for (const Case& c : cases) {
    const HostRun run =
        Drive(Script("RindavoE.drv", {HostCall("SvrInitDevSet"), Write(std::string("VARN_WRITE(32=") + c.value + ")")},
                     {{"archive", Archive(10, 0, 0, 0, 0, c.range)}, {"values", Values(-7, 60)}}));
    // The low nibble goes, shifted up, to B + 4 and the upper eight bits to B + 5. For 2048 that
    // is 0x00 and then 0x80.
    EXPECT_EQ(PortEvents(run.Call(1)), Json({Out(8, B + 4, (c.code * 16) & 0xFF), Out(8, B + 5, c.code / 16)}))
        << "range " << c.range << " value " << c.value;
    EXPECT_EQ(run.Call(1)["values"][32], -7.0) << "the D/A writer does not store the value";
  }
}

TEST(Rindavo, WritesOutsideTheOutputsChangeNothing) {
  const HostRun run = Drive(Script(
      "RindavoE.drv",
      {HostCall("SvrInitDevSet"), Write("VARN_WRITE(33=5)"), Write("VARN_WRITE(40=1)"), Write("VARN_WRITE(15=1)"),
       Write("VARN_WRITE(52=1)"), Write("VARN_WRITE(-1=1)"), Write("hello"), Write("VARN_WRITE(20=inf)")},
      {{"values", Values(-7, 60)}}));
  Json values = Values(-7, 60);
  values[0] = 1.0;  // set before every command, a malformed one too
  for (size_t i = 1; i < 8; ++i) {
    EXPECT_EQ(run.Call(i)["result"], 0);
    EXPECT_EQ(PortEvents(run.Call(i)), Json::array()) << i;
    EXPECT_EQ(run.Call(i)["values"], values) << i;
  }
}

TEST(Rindavo, SimulatedBoardAppliesTheRangeCodesAndTakesItsTimeToConvert) {
  // The simulated board takes the JP7 position in volts, input voltages and a conversion time in
  // microseconds.
  const Json bus = {{"board", "rindavo"},
                    {"inputs", {{"jp7", 10}, {"ad0", 1.25}, {"ad1", -2.0}, {"ad15", 9.0}, {"conversion_us", 2500}}}};
  // JP7 ten-volt position, range 2: code 2 on every input, ±2.5 V.
  const HostRun run = Drive(Script("RindavoE.drv", {HostCall("SvrInitDevRun"), kCollect},
                                   {{"archive", Archive(1, 0, 0, 2, 1)}, {"bus", bus}}));
  const Json& pass = run.Call(1);
  // 1.25 V at plus or minus 2.5 V is count 3072, which converts back exactly.
  EXPECT_EQ(pass["values"][36], 1.25);
  // -2.0 V is 409.6 steps above -2.5 V and is read as 410.
  EXPECT_EQ(pass["values"][37], Volts(2.5, 410));
  EXPECT_EQ(pass["values"][51], Volts(2.5, 4095)) << "beyond the span: the top code";
  Json first = Json::array();
  // With 2.5 ms of conversion, the reads after 1 ms and 2 ms are busy and the one after 3 ms is
  // ready. Count 3072 is 0xC00, so the high byte is 0xC0 and the low byte 0x00. That makes 10
  // events.
  Sample(first, 0, {0x80, 0x80, 0x00}, 0x00, 0xC0);  // busy for 2.5 ms: two polls
  const Json events = PortEvents(pass);
  EXPECT_EQ(Json(std::vector<Json>(events.begin(), events.begin() + 10)), first);
}

TEST(Rindavo, EveryRuntimeBuildShowsLiveValuesInVarnhostRun) {
  HostRun run = RunVarnhost({"run", Dist("RindavoE.drv"), "--board", "rindavo", "--cycles", "1", "--input", "ad3=-1.5",
                             "--write", "VARN_WRITE(20=1)", "--write", "VARN_WRITE(32=2.5)"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Writing DO04 sends bit 4, 0x10, to 0x303.
  EXPECT_NE(run.out.find("out8 port 0x303 <- 0x10"), std::string::npos) << run.out;
  // 2.5 V on the default 0 to 5 V D/A range is code 2048.
  EXPECT_NE(run.out.find("board: D/A code 2048"), std::string::npos) << run.out;
  // -1.5 V gives count 1434, and Volts(5, 1434) is -1.4990234375.
  EXPECT_NE(run.out.find("-1.499023"), std::string::npos) << "AD03 as converted at ±5 V:\n" << run.out;
  // 420 is the 160 samples' two result bytes, 320 reads, plus the 100 status reads of the budget.
  EXPECT_NE(run.out.find("420 port reads, 160 ms of waits"), std::string::npos) << run.out;
  run = RunVarnhost({"run", Dist("RindavoE_ARMV4.drv"), "--board", "rindavo", "--cycles", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The ARM build reads no port but still waits 1 ms per sample.
  EXPECT_NE(run.out.find("0 port reads, 160 ms of waits"), std::string::npos) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("51 AD15 +-5 V")))
      << "the zero stub's values, with index and unit\n"
      << run.out;
  // The simulator rejects a JP7 position other than 5 or 10 volts and fails the run.
  run = RunVarnhost({"run", Dist("RindavoE.drv"), "--board", "rindavo", "--input", "jp7=7"});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("\"jp7\" is 5 or 10"), std::string::npos) << run.err;
}
