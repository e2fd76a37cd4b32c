// The Tavrel driver in its three shipped builds, driven through varnhost.
#include <gtest/gtest.h>

#include <cmath>

#include "support/handcoded_core.h"

using namespace varntest;

namespace {

// These are the three shipped builds; only TavrelE.drv is treated as the x86 build whose ports
// reach the bus.
const char* const kFiles[] = {"Tavrel.dll", "TavrelE.drv", "TavrelE_ARMV4.drv"};
// 0x100 is the default base, the second word of kDefaultRecord; port expectations add register
// offsets to it.
constexpr int kBase = 0x100;

// These are the names in the order the host shows them, which is not the stored record's order
// given below.
const Json kNames = {"设备IO基地址(16进制)", "输入类型",      "DA输出范围",   "输入量程",
                     "输入放大增益",         "重复采集次数",  "AD前处理方式", "8255端口PA",
                     "8255端口PB",           "8255端口PC0-3", "8255端口PC4-7"};
const Json kDefaultTexts = {"100",
                            "0 - 单端",
                            "0 - 0 ～ 5V",
                            "0 - ±5V",
                            "0 - 1",
                            "5",
                            "0 - 平均值处理",
                            "0 - 数字量输入",
                            "0 - 数字量输入",
                            "0 - 数字量输入",
                            "0 - 数字量输入"};
// The direction choices: choice 0 makes a group an input and choice 1 an output.
const std::string kInput = "0 - 数字量输入", kOutput = "1 - 数字量输出";

// Stored order: reduceMode, baseAddress, gainCode, rangeCode, inputMode, daRangeCode, portADir,
// portBDir, portCHighDir, portCLowDir, repeatCount, daRangeCode.
const std::vector<int32_t> kDefaultRecord = {0, 0x100, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0};

// Gives the 47 values of a pass in which every read returns all ones: indexes 0–2 at 65535, 3–6
// left at the host's -7, 7–30 at 1, and 31–46 at 4.99755859375. That last value is -5 + 10 × 4095
// / 4096 on the default ±5V range.
Json FloatingPass(const std::string&) {
  Json v = Json::array();
  for (int i = 0; i < 47; ++i) v.push_back(i < 3 ? 65535.0 : i < 7 ? -7.0 : i < 31 ? 1.0 : 4.99755859375);
  return v;  // counters, D/A outputs untouched, digital lines, analog inputs at raw 4095
}

// recordAfterShownTexts equals newRecord because the default texts map back to the default record.
// 47 channels is the default table: 3 counters, 4 D/A, 24 digital and 16 analog inputs.
const HandcodedBoardFacts kFacts = {
    .files = {std::begin(kFiles), std::end(kFiles)},
    .names = kNames,
    .shownTexts = kDefaultTexts,
    .kinds = {0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1},
    .choices = {{"输入类型", {"0 - 单端", "1 - 双端"}},
                {"DA输出范围", {"0 - 0 ～ 5V", "1 - ±5V"}},
                {"输入量程", kInputRangeChoiceTexts},
                {"输入放大增益", kGainChoiceTexts},
                {"AD前处理方式", kReduceChoiceTexts},
                {"8255端口PA", kDirectionChoiceTexts},
                {"8255端口PB", kDirectionChoiceTexts},
                {"8255端口PC0-3", kDirectionChoiceTexts},
                {"8255端口PC4-7", kDirectionChoiceTexts}},
    .newRecord = kDefaultRecord,
    .recordAfterShownTexts = kDefaultRecord,
    .channelCount = 47,
    .information =
        [](const std::string&) {
          // newArchiveSize keeps its 16534, the archive after SvrInitDevSet on an empty one.
          return BoardInformation{"Tavrel", 0x8F2D0766u, "Tavrel", "TavrelU.drv", "TavrelE.drv"};
        },
    .floatingPass = FloatingPass,
};

class TavrelBuilds : public ::testing::TestWithParam<const char*> {
 protected:
  std::string File() const { return GetParam(); }
  // Port expectations are checked only when this is true; the other two builds show no port
  // events.
  bool X86() const { return File() == "TavrelE.drv"; }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Shipped, TavrelBuilds, ::testing::ValuesIn(kFiles));
// The shared hand-coded tests run once per file taken from kFacts, named by HandcodedFileName.
INSTANTIATE_TEST_SUITE_P(Tavrel, HandcodedCore, HandcodedFilesOf(kFacts), HandcodedFileName);

// In the stored record, word 4 is 1 (differential), which halves the analog inputs to 8, giving 3
// + 4 + 24 + 8 = 39 channels. PA and the PC high half are outputs, while PB and the PC low half
// are inputs, so channel 23 is an input PC0 and channel 27 an output PC4. The archive holds 12
// words, which is 48 bytes.
TEST_P(TavrelBuilds, StoredRecordLoadsInItsOrderAndTheSecondDaRangeWins) {
  // reduceMode 1, base 0x200, gain 3, range 2, differential, daRange 0 (6th), PA out, PB in,
  // PC high out, PC low in, repeat 7, daRange 1 (12th).
  const std::vector<int32_t> stored = {1, 0x200, 3, 2, 1, 0, 1, 0, 1, 0, 7, 1};
  const HostRun run =
      Drive(Script(File(),
                   {{{"call", "SvrGetChannel"}},
                    {{"call", "SvrSetProperty"}, {"names", Json::array()}, {"values_text", Json::array()}}},
                   {{"archive", WordsHex(stored)}}));
  const Json& channels = run.Call(0);
  EXPECT_EQ(channels["names"].size(), 39u);
  EXPECT_EQ(channels["names"][7], "输出PA0");
  EXPECT_EQ(channels["names"][15], "输入PB0");
  EXPECT_EQ(channels["names"][23], "输入PC0");
  EXPECT_EQ(channels["names"][27], "输出PC4");
  EXPECT_EQ(channels["archive_size"], 48);
  std::vector<int32_t> rewritten = stored;
  rewritten[5] = 1;  // daRangeCode loaded last from the 12th word, stored twice
  EXPECT_EQ(ArchiveWords(run.Call(1)), rewritten);
  if (X86()) {
    // The set carries no texts, so the control word at 0x200 + 11 = 0x20B stays 0x80 whatever
    // directions the stored record holds.
    EXPECT_EQ(PortEvents(run.Call(1)), Json({Out(8, 0x20B, 0x80)}));
  }
}

TEST_P(TavrelBuilds, ShortStoredRecordKeepsTheDefaultsOfWhatItLacks) {
  // Two words: reduceMode 1 and base 0x240. Everything else keeps the board's defaults; a set with
  // no texts rewrites the record as loaded.
  const Json noTexts = {{"call", "SvrSetProperty"}, {"names", Json::array()}, {"values_text", Json::array()}};
  // The two words fill reduceMode and base. Every later field fails to read and keeps its default,
  // for example repeatCount 5.
  HostRun run = Drive(Script(File(), {{{"call", "SvrInitDevSet"}}, noTexts}, {{"archive", WordsHex({1, 0x240})}}));
  EXPECT_EQ(run.Call(0)["archive_size"], 8);
  std::vector<int32_t> record = ArchiveWords(run.Call(1));
  record.resize(12);  // the rewrite starts behind the 8 bytes read and grows the array by a step
  EXPECT_EQ(record, (std::vector<int32_t>{1, 0x240, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}));
  EXPECT_EQ(run.Call(1)["archive_size"], 8 + 16534);
  run = Drive(Script(File(), {{{"call", "SvrGetChannel"}}, noTexts, noTexts}, {{"archive", "0100"}}));
  EXPECT_EQ(run.Call(0)["names"].size(), 47u);
  // Two bytes cannot be read as a field; the first rewrite starts at byte 0 and grows the array,
  // the next one cuts it to the record.
  EXPECT_EQ(ArchiveWords(run.Call(1)).size(), 64u);
  // The first rewrite starts at byte 0, so the size is the 2 original bytes plus one growth step
  // of 16534.
  EXPECT_EQ(run.Call(1)["archive_size"], 16536);
  EXPECT_EQ(run.Call(2)["archive_size"], 48);
  // The second rewrite leaves exactly the 12 default words, 48 bytes.
  EXPECT_EQ(ArchiveWords(run.Call(2)), kDefaultRecord);
}

// Call 1 reads "2a0" as hex 0x2A0 and " 12abc" as 12. The DA choice matches in another case and
// lands in both words 5 and 11. The call also sets reduction 1, range 2 and gain 4. Call 2 hands
// back the defaults shown by the first get for the other properties, so gain, reduction and DA
// range go back to 0. "zz" and "abc" keep 0x2A0 and 12, and "0 - 单端 " with its trailing space and
// the bare "1" match no choice.
TEST_P(TavrelBuilds, SetPropertyReadsTextsAndChoicesWithARunningCursor) {
  const HostRun run = Drive(Script(
      File(),
      {kGetProperty,
       Set({{"设备IO基地址(16进制)", "2a0"},
            {"重复采集次数", " 12abc"},
            {"DA输出范围", "1 - ±5v"},
            {"AD前处理方式", "1 - 最大最小值处理"},
            {"输入量程", "2 - 0 ～ 10V"},
            {"输入放大增益", "4 - 16"}}),
       // Unreadable texts and unknown choices leave their fields.
       Set({{"设备IO基地址(16进制)", "zz"}, {"重复采集次数", "abc"}, {"输入类型", "0 - 单端 "}, {"输入量程", "1"}}),
       // A host that leaves properties out: the ones after them are still found.
       {{"call", "SvrSetProperty"},
        {"names", {"设备IO基地址(16进制)", "DA输出范围", "8255端口PA", "nonsense", "8255端口PC4-7"}},
        {"values_text", {"0x300", "0 - 0 ～ 5V", kOutput, kOutput, kOutput}}}}));
  // Words 5 and 11 both hold the DA range, and both become 1.
  EXPECT_EQ(ArchiveWords(run.Call(1)), (std::vector<int32_t>{1, 0x2A0, 4, 2, 0, 1, 0, 0, 0, 0, 12, 1}));
  // The host hands back the shown texts of the other properties, which are taken too.
  EXPECT_EQ(ArchiveWords(run.Call(2)), (std::vector<int32_t>{0, 0x2A0, 0, 2, 0, 0, 0, 0, 0, 0, 12, 0}));
  // After the foreign name the cursor waits at it: PC4-7 behind it is not reached.
  EXPECT_EQ(ArchiveWords(run.Call(3)), (std::vector<int32_t>{0, 0x300, 0, 2, 0, 0, 1, 0, 0, 0, 12, 0}));
}

// The control word goes to base + 11. It starts from 0x80, and each group chosen as input adds its
// bit. With only PB as input it is 0x82, with all groups as outputs 0x80, and with the handed-back
// defaults (all inputs) 0x9B. At base 0x3F0, PB's unmatched text adds no bit, leaving 0x99 at
// 0x3FB.
TEST(Tavrel, SetPropertyWritesThe8255ControlWordAtTheNewBase) {
  auto word = [](const Json& texts) {
    const HostRun run = RunScript(Script("TavrelE.drv", {kGetProperty, Set(texts)}));
    EXPECT_EQ(run.status, 0) << run.err;
    return PortEvents(run.Call(1));
  };
  EXPECT_EQ(word({{"8255端口PA", kOutput}, {"8255端口PC0-3", kOutput}, {"8255端口PC4-7", kOutput}}),
            Json({Out(8, 0x10B, 0x82)}));
  EXPECT_EQ(
      word({{"8255端口PA", kOutput}, {"8255端口PB", kOutput}, {"8255端口PC0-3", kOutput}, {"8255端口PC4-7", kOutput}}),
      Json({Out(8, 0x10B, 0x80)}));
  EXPECT_EQ(word(Json::object()), Json({Out(8, 0x10B, 0x9B)}));
  EXPECT_EQ(word({{"设备IO基地址(16进制)", "3F0"}, {"8255端口PB", "2 - 数字量输出"}}), Json({Out(8, 0x3FB, 0x99)}))
      << "an unmatched choice leaves its bits as in 0x80";
  const HostRun none =
      RunScript(Script("TavrelE.drv", {{{"call", "SvrSetProperty"}, {"names", {"x"}}, {"values_text", {"y"}}}}));
  // A set whose only name is unknown still writes the control word, as 0x80 at the default base
  // 0x10B.
  EXPECT_EQ(PortEvents(none.Call(0)), Json({Out(8, 0x10B, 0x80)}));
}

TEST(Tavrel, ABaseNearTheTopOfItsRangeWrapsIntoThePortSpace) {
  // A stored base of 0x7FFFFFFF: base + 11 wraps instead of overflowing; the port is its low 16 bits.
  std::vector<int32_t> stored = {0, 0x7FFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0};
  const HostRun run = Drive(
      Script("TavrelE.drv", {{{"call", "SvrSetProperty"}, {"names", Json::array()}, {"values_text", Json::array()}}},
             {{"archive", WordsHex(stored)}}));
  // 0x7FFFFFFF + 11 wraps to 0x8000000A, whose low 16 bits give port 0x000A.
  EXPECT_EQ(PortEvents(run.Call(0)), Json({Out(8, 0x000A, 0x80)}));
}

// Call 0 shows the default table of 47 channels. After the set to differential input, with PB and
// the PC low half as outputs, the table has 39 channels: those two groups take output names and
// kind -1, and only 8 analog inputs remain. Kind 2 marks counters and analog inputs, -2 D/A
// outputs, and 1 digital inputs.
TEST_P(TavrelBuilds, ChannelTableFollowsInputModeAndDirections) {
  const HostRun run =
      Drive(Script(File(), {{{"call", "SvrGetChannel"}},
                            kGetProperty,
                            Set({{"输入类型", "1 - 双端"}, {"8255端口PB", kOutput}, {"8255端口PC0-3", kOutput}}),
                            {{"call", "SvrGetChannel"}}}));
  Json names = Json::array(), kinds = Json::array();
  // The lambda appends to names and kinds by reference, so both are cleared before the second
  // table is built.
  auto group = [&](int count, const std::string& format, int first, int kind) {
    AddChannels(names, kinds, count, format, first, kind);
  };
  group(3, "脉冲计数%d", 0, 2);
  group(4, "输出DA%d", 0, -2);
  group(8, "输入PA%d", 0, 1);
  group(8, "输入PB%d", 0, 1);
  group(4, "输入PC%d", 0, 1);
  group(4, "输入PC%d", 4, 1);
  group(16, "AD%d输入", 0, 2);
  EXPECT_EQ(run.Call(0)["names"], names);
  EXPECT_EQ(run.Call(0)["kinds"], kinds);
  names = Json::array();
  kinds = Json::array();
  group(3, "脉冲计数%d", 0, 2);
  group(4, "输出DA%d", 0, -2);
  group(8, "输入PA%d", 0, 1);
  group(8, "输出PB%d", 0, -1);
  group(4, "输出PC%d", 0, -1);
  group(4, "输入PC%d", 4, 1);
  group(8, "AD%d输入", 0, 2);
  EXPECT_EQ(run.Call(3)["names"], names);
  EXPECT_EQ(run.Call(3)["kinds"], kinds);
}

namespace {

// One conversion of the x86 build: select, two discarded reads, 10 ms, status (another 10 ms when
// busy), two discarded byte reads, the result word.
void Conversion(Json& io, int code, int status, int word) {
  // Writes 0 to base + 1, then the channel code to base + 0. The two reads of base + 0 are
  // discarded, and their 255 is what an unscripted bus returns.
  for (const Json& e : {Out(8, kBase + 1, 0), Out(8, kBase + 0, code), In(8, kBase + 0, 255), In(8, kBase + 0, 255),
                        Sleep(10), In(8, kBase + 1, status)})
    io.push_back(e);
  // Bit 0 of the status marks the converter busy and adds a second 10 ms wait.
  if (status & 1) io.push_back(Sleep(10));
  // The 16-bit read of base + 2 carries the result; the analog values use its low 12 bits, as the
  // pass tests compute.
  for (const Json& e : {In(8, kBase + 2, 255), In(8, kBase + 3, 255), In(16, kBase + 2, word)}) io.push_back(e);
}

// The pass tests' host arrays: 48 elements, one more than the longest channel table.
Json Enabled(std::initializer_list<int> indexes) { return varntest::Enabled(indexes, 48); }
// These shadow the varntest helpers with the fixed size 48.
Json Values(double fill) { return varntest::Values(fill, 48); }

}  // namespace

// Only counter 1 is enabled, so only it is latched (0x40 to base + 15) and read: low byte 0x34,
// then high byte 0x12, giving 0x1234. PA reads 0x81, so channels 7 and 14 read 1. PC's 0x5F is
// read once per half, and bit 4 makes channel 27 read 1. Channel 32 is analog input 1, code 1,
// converted twice because the repeat count is 2. The status reads 0 then 1, so only the second
// conversion waits twice. The low 12 bits 0x123 and 0x456 average to 700.5, which gives -5 + 10 ×
// 700.5 / 4096.
TEST(Tavrel, PassReadsCountersDigitalPortsAndConvertsEnabledInputs) {
  const Json reads = {{{"port", kBase + 13}, {"values", {0x34, 0x12}}},
                      {{"port", kBase + 8}, {"values", {0x81}}},
                      {{"port", kBase + 10}, {"values", {0x5F}}},
                      {{"port", kBase + 1}, {"values", {0, 1}}},
                      {{"port", kBase + 2}, {"width", 16}, {"values", {0xF123, 0x0456}}}};
  const HostRun run = Drive(Script("TavrelE.drv",
                                   {kGetProperty,
                                    Set({{"重复采集次数", "2"}}),
                                    {{"call", "SvrCollectDevData"}, {"enabled", Enabled({1, 7, 14, 27, 32})}}},
                                   {{"bus", {{"reads", reads}}}, {"values", Values(-7)}}));
  Json io = {Out(8, kBase + 15, 0x40), In(8, kBase + 13, 0x34), In(8, kBase + 13, 0x12),  // counter 1 alone
             In(8, kBase + 8, 0x81),   In(8, kBase + 9, 0xFF),  In(8, kBase + 10, 0x5F),
             In(8, kBase + 10, 0x5F),  Out(8, kBase + 1, 0)};
  Conversion(io, 1, 0, 0xF123);
  Conversion(io, 1, 1, 0x0456);
  const Json& pass = run.Call(2);
  EXPECT_EQ(pass["result"], 1);
  EXPECT_EQ(PortEvents(pass), io);
  Json values = Values(-7);
  values[1] = 0x1234;
  values[7] = 1.0;   // PA bit 0
  values[14] = 1.0;  // PA bit 7
  values[27] = 1.0;  // PC bit 4 of 0x5F
  values[32] = -5.0 + 10.0 * ((0x123 + 0x456) / 2.0) / 4096.0;
  EXPECT_EQ(pass["values"], values);
}

// Channel 38 is analog input 7, converted with code 16 + 7 in differential mode. Max-min reduction
// drops the largest (4000) and smallest (100) of the four words and averages the rest: (300 + 200)
// / 2 = 250, which gives -10 + 20 × 250 / 4096. Channel 39 lies past the 8 differential inputs and
// keeps the host's 0. With every group an output, no digital port is read.
TEST(Tavrel, PassUsesTheChosenRangeModeAndReduction) {
  const Json reads = {{{"port", kBase + 1}, {"values", {0}}},
                      {{"port", kBase + 2}, {"width", 16}, {"values", {100, 4000, 300, 200}}}};
  const HostRun run = Drive(Script("TavrelE.drv",
                                   {kGetProperty,
                                    Set({{"重复采集次数", "4"},
                                         {"AD前处理方式", "1 - 最大最小值处理"},
                                         {"输入量程", "1 - ±10V"},
                                         {"输入类型", "1 - 双端"},
                                         {"8255端口PA", kOutput},
                                         {"8255端口PB", kOutput},
                                         {"8255端口PC0-3", kOutput},
                                         {"8255端口PC4-7", kOutput}}),
                                    {{"call", "SvrCollectDevData"}, {"enabled", Enabled({38, 39})}}},
                                   {{"bus", {{"reads", reads}}}, {"values", Values(0)}}));
  const Json& pass = run.Call(2);
  Json io = {Out(8, kBase + 1, 0)};
  for (int word : {100, 4000, 300, 200}) Conversion(io, 16 + 7, 0, word);  // differential input 7: code 23
  EXPECT_EQ(PortEvents(pass), io) << "output groups are not read; index 39 is no input in differential mode";
  EXPECT_EQ(pass["values"][38], -10.0 + 20.0 * 250.0 / 4096.0);
  EXPECT_EQ(pass["values"][39], 0.0);
}

// A repeat count of 0 converts nothing, and the input shows mid-scale: 5.0 on the 0–10V range. The
// four digital reads and the deselect write still happen.
TEST(Tavrel, UnipolarRangeAndNoSampleGiveMidScale) {
  const HostRun run = Drive(Script("TavrelE.drv",
                                   {kGetProperty,
                                    Set({{"重复采集次数", "0"}, {"输入量程", "2 - 0 ～ 10V"}}),
                                    {{"call", "SvrCollectDevData"}, {"enabled", Enabled({31})}}},
                                   {{"values", Values(0)}}));
  EXPECT_EQ(PortEvents(run.Call(2)), Json({In(8, kBase + 8, 255), In(8, kBase + 9, 255), In(8, kBase + 10, 255),
                                           In(8, kBase + 10, 255), Out(8, kBase + 1, 0)}));
  EXPECT_EQ(run.Call(2)["values"][31], 5.0);
}

// With no scripted reads the status returns all ones, so every conversion is busy and waits twice:
// 16 inputs × 5 repeats × 2 = 160 sleeps. The accesses are 3 counters × 3 (latch and two byte
// reads), 4 digital reads, 1 deselect, and 8 accesses per conversion.
TEST_P(TavrelBuilds, EveryConversionWaitsInEveryBuildAndStubsNeverReachTheBus) {
  const HostRun run =
      Drive(Script(File(), {{{"call", "SvrInitDevSet"}}, {{"call", "SvrCollectDevData"}}, HostCall("SvrInitDevRun")},
                   {{"values", 47}}));
  const Json& pass = run.Call(1);
  EXPECT_EQ(PortEvents(run.Call(2)), Json::array()) << "SvrInitDevRun programs nothing";
  int sleeps = 0, accesses = 0;
  // This counts the raw io list of the pass: sleeps on one side, every other event on the other.
  for (const Json& e : pass["io"]) (e["op"] == "sleep" ? sleeps : accesses)++;
  EXPECT_EQ(sleeps, 16 * 5 * 2) << "busy on every conversion: 20 ms each";
  EXPECT_EQ(accesses, X86() ? 3 * 3 + 4 + 1 + 16 * 5 * 8 : 0) << "stubs never reach the bus";
}

TEST(Tavrel, CountersAreLatchedEachRightBeforeItsReadSoNoneLags) {
  // A simulated 8254: counter 0 counts 1000 pulses a second. With all three latched at once, an
  // unread latch would keep the next pass's latch command from taking effect.
  const HostRun run = Drive(Script(
      "TavrelE.drv",
      {{{"call", "SvrInitDevSet"}},
       {{"call", "SvrCollectDevData"}, {"enabled", Enabled({0, 1, 2, 31})}},
       {{"call", "SvrCollectDevData"}, {"enabled", Enabled({0, 1, 2, 31})}}},
      {{"bus",
        {{"board", "tavrel"}, {"inputs", {{"counter0_hz", 1000}, {"counter1_hz", 1000}, {"counter2_hz", 1000}}}}},
       {"values", 48}}));
  // A pass with one input converted five times lasts 50 ms: the second pass reads 50 counts lower.
  for (int i = 0; i < 3; ++i) {
    // Both passes convert one input five times at 10 ms each, so 50 ms separate the reads of each
    // counter.
    const double first = run.Call(1)["values"][i], second = run.Call(2)["values"][i];
    // Adding 65536 before fmod maps a difference that wraps past zero into 0..65535.
    EXPECT_EQ(std::fmod(first - second + 65536.0, 65536.0), 50.0) << "counter " << i;
  }
}

// The write to 24 rebuilds PA from values 7–14, where 1.0 and 2.5 set bits 0 and 7 (0x81). It
// rebuilds the PC low half from values 23–26, where 1 at 24 and -1 at 26 give 0x0A. Writing 0.9 to
// channel 24 clears its bit and leaves 0x08.
TEST(Tavrel, DigitalWritesRebuildEveryOutputGroupFromTheHostsValues) {
  Json values = Values(0);
  values[7] = 1.0;   // PA0
  values[14] = 2.5;  // PA7
  values[23] = 0.0;
  values[26] = -1.0;  // PC3
  values[27] = 1.0;   // PC4: input half, not written
  const HostRun run = Drive(Script("TavrelE.drv",
                                   {kGetProperty,
                                    Set({{"8255端口PA", kOutput}, {"8255端口PC0-3", kOutput}}),
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(24=1)"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "varn_write(15=1)"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(24=0.9)"}}},
                                   {{"values", values}}));
  EXPECT_EQ(run.Call(2)["result"], 0);
  EXPECT_EQ(PortEvents(run.Call(2)), Json({Out(8, kBase + 8, 0x81), Out(8, kBase + 10, 0x0A)}));
  EXPECT_EQ(run.Call(2)["values"][24], 1.0);
  EXPECT_EQ(PortEvents(run.Call(3)), Json({Out(8, kBase + 8, 0x81), Out(8, kBase + 10, 0x0A)}))
      << "a write to an input channel stores the value and rewrites the outputs unchanged";
  EXPECT_EQ(run.Call(3)["values"][15], 1.0);
  EXPECT_EQ(PortEvents(run.Call(4)), Json({Out(8, kBase + 8, 0x81), Out(8, kBase + 10, 0x08)}));
}

// Channels 3–6 are D/A 0–3: the channel number goes to base + 4 and the code to base + 6 as a
// 16-bit write. 2.5 V gives 3072 with the first choice and 2048 with the second. Codes clamp to
// 0..4095, so -9 gives 0, 7.0 and 5 give 4095, and 4.998 gives 4094.
TEST(Tavrel, AnalogWritesScaleClampAndStayWithinTwelveBits) {
  struct Case {
    const char* daRange;
    const char* command;
    int channel, code;
  };
  const Case cases[] = {
      {"0 - 0 ～ 5V", "VARN_WRITE(5=2.5)", 2, 3072}, {"1 - ±5V", "VARN_WRITE(5=2.5)", 2, 2048},
      {"0 - 0 ～ 5V", "VARN_WRITE(3=-5)", 0, 0},     {"0 - 0 ～ 5V", "VARN_WRITE(6=-9)", 3, 0},
      {"1 - ±5V", "VARN_WRITE(4=-1)", 1, 0},         {"0 - 0 ～ 5V", "VARN_WRITE(6=7.0)", 3, 4095},
      {"1 - ±5V", "VARN_WRITE(6=5)", 3, 4095},       {"1 - ±5V", "VARN_WRITE(6=4.998)", 3, 4094},
  };
  for (const Case& c : cases) {
    const HostRun run = Drive(
        Script("TavrelE.drv",
               {kGetProperty, Set({{"DA输出范围", c.daRange}}), {{"call", "SvrDevIOCtrl"}, {"command", c.command}}}));
    EXPECT_EQ(PortEvents(run.Call(2)), Json({Out(8, kBase + 4, c.channel), Out(16, kBase + 6, c.code)}))
        << c.daRange << " " << c.command;
  }
}

// Call 1 stores 3.5 at channel 1. Call 2 returns 0 but still stores -2 at 40 despite the tail. The
// other malformed, non-finite or out-of-range commands store nothing, and index 42 lies outside
// the 42-element array. Call 3 is the one command that returns 1. Only channel 5 (D/A) is left
// unchecked for port writes.
TEST_P(TavrelBuilds, WriteCommandStoresOnlyWellFormedWritesInsideTheArray) {
  const HostRun run = Drive(Script(File(),
                                   {{{"call", "SvrInitDevSet"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(1=3.5)"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(40=-2)tail"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(2=1"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "SET(2=1)"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", " VARN_WRITE(2=1)"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(x=1)"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(2=nan)"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(2=1e999)"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(-1=1)"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(42=1)"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(5=1)"}}},
                                   {{"values", 42}}));
  const int expectedResults[] = {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(run.Call(i)["result"], expectedResults[i]) << i;
  Json values = varntest::Values(0, 42);
  values[1] = 3.5;
  EXPECT_EQ(run.Call(1)["values"], values);
  values[40] = -2.0;
  for (size_t i = 2; i < 11; ++i) EXPECT_EQ(run.Call(i)["values"], values) << "call " << i;
  for (size_t i = 1; i < 11; ++i)
    EXPECT_EQ(PortEvents(run.Call(i)), Json::array()) << "call " << i << " writes no port";
  values[5] = 1.0;
  EXPECT_EQ(run.Call(11)["values"], values);
}

TEST(Tavrel, ArmDebugBuildReportsBadPortsAndShortArchivesAndGoesOn) {
  const HostRun run =
      Drive(Script("TavrelE_ARMV4.drv",
                   {{{"call", "SvrInitDevSet"}},
                    {{"call", "SvrSetProperty"}, {"names", {"设备IO基地址(16进制)"}}, {"values_text", {"-20"}}},
                    {{"call", "SvrCollectDevData"}, {"enabled", Enabled({7})}}},
                   {{"archive", "010000"}}));
  auto lines = [&](const std::string& text) {
    size_t n = 0;
    // This counts occurrences of text in standard error, resuming one character past each match.
    for (size_t at = 0; (at = run.err.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // Three bytes hold no field: twelve failed reads. The base -0x20 puts every port below 0: the
  // control word at set time, then four digital reads and one converter write in the pass, each
  // reported at the access that makes it (the board's source, the 8255 routines).
  EXPECT_EQ(lines("assertion failed in ownerarchive, line "), 12u) << run.err;
  // The text "-20" reads as hex -0x20, which makes every port negative. That gives six reports:
  // the control word at set time, four digital reads and one converter write.
  EXPECT_EQ(lines("port number below 0"), 6u) << run.err;
  EXPECT_EQ(lines("assertion failed in DevBas, line "), 2u) << run.err;
  EXPECT_EQ(lines("assertion failed in chips, line "), 4u) << run.err;
  EXPECT_EQ(run.Call(2)["values"][7], 1.0) << "the calls go on";
  // The same three-byte archive in the release build leaves standard error empty.
  const HostRun release = Drive(Script("TavrelE.drv", {{{"call", "SvrInitDevSet"}}}, {{"archive", "010000"}}));
  EXPECT_EQ(release.err, "");
}
