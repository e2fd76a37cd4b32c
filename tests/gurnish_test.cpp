// The Gurnish driver in its three shipped builds, driven through varnhost.
#include <gtest/gtest.h>

#include <cmath>

#include "support/handcoded_core.h"

using namespace varntest;

namespace {

const char* const kFiles[] = {"Gurnish.dll", "GurnishE.drv", "GurnishE_ARMV4.drv"};
constexpr int kBase = 0x100;
// 3 counters and then 6 ports of 8 lines each: 3 + 48 = 51.
constexpr int kChannels = 51;

// Direction texts; a port's stored field is 0 for input and 1 for output.
const std::string kInput = "0 - 数字量输入", kOutput = "1 - 数字量输出";
const std::string kBaseName = "设备IO基地址(16进制)";
const std::string kPA0 = "8255端口PA0", kPB0 = "8255端口PB0", kPC0 = "8255端口PC0", kPA1 = "8255端口PA1",
                  kPB1 = "8255端口PB1", kPC1 = "8255端口PC1";

// The record is seven 32-bit words, the base and then the six port directions, 28 bytes in all.
const HandcodedBoardFacts kFacts = {
    .files = {std::begin(kFiles), std::end(kFiles)},
    .names = {kBaseName, kPA0, kPB0, kPC0, kPA1, kPB1, kPC1},
    .shownTexts = {"100", kInput, kInput, kInput, kInput, kInput, kInput},
    .kinds = {0, 1, 1, 1, 1, 1, 1},
    .choices = {{kPA0, kDirectionChoiceTexts},
                {kPB0, kDirectionChoiceTexts},
                {kPC0, kDirectionChoiceTexts},
                {kPA1, kDirectionChoiceTexts},
                {kPB1, kDirectionChoiceTexts},
                {kPC1, kDirectionChoiceTexts}},
    .newRecord = {0x100, 0, 0, 0, 0, 0, 0},
    .recordAfterShownTexts = {0x100, 0, 0, 0, 0, 0, 0},
    .channelCount = kChannels,
    // The configuration build has a help context of its own.
    .information =
        [](const std::string& file) {
          return BoardInformation{"Gurnish", file == "Gurnish.dll" ? 0x8F2CFE0Du : 0x8F2CFE05u, "中泰Gurnish",
                                  "GurnishU.drv", "GurnishE.drv"};
        },
    .floatingPass =
        [](const std::string&) {
          // With nothing answering, a floating pass reads every input line as 1 and each of the
          // three counters as 65535.
          Json v = Values(1.0, kChannels);
          for (int i = 0; i < 3; ++i) v[size_t(i)] = 65535.0;
          return v;
        },
};

class GurnishBuilds : public ::testing::TestWithParam<const char*> {
 protected:
  std::string File() const { return GetParam(); }
  bool X86() const { return File() == "GurnishE.drv"; }
  // Only the x86 runtime build is expected to show port events; the other two builds are expected
  // to show none.
  Json OnX86(const Json& io) const { return X86() ? io : Json::array(); }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Shipped, GurnishBuilds, ::testing::ValuesIn(kFiles));
INSTANTIATE_TEST_SUITE_P(Gurnish, HandcodedCore, HandcodedFilesOf(kFacts), HandcodedFileName);

TEST_P(GurnishBuilds, SetPropertyWritesBothControlWordsAtTheNewBase) {
  struct Case {
    Json call;
    int first, second, base;
    std::vector<int32_t> record;
  };
  const Case cases[] = {
      {Set(Json::object()), 0x9B, 0x9B, kBase, {0x100, 0, 0, 0, 0, 0, 0}},
      {Set({{kPA0, kOutput}, {kPC0, kOutput}}), 0x82, 0x9B, kBase, {0x100, 1, 0, 1, 0, 0, 0}},
      {Set({{kPA0, kOutput}, {kPB0, kOutput}, {kPC0, kOutput}, {kPA1, kOutput}, {kPB1, kOutput}, {kPC1, kOutput}}),
       0x80,
       0x80,
       kBase,
       {0x100, 1, 1, 1, 1, 1, 1}},
      // An unmatched text keeps its field and leaves the port's bits as in 0x80.
      {Set({{kBaseName, "3f0"}, {kPB1, "1"}, {kPC0, kOutput}}), 0x92, 0x99, 0x3F0, {0x3F0, 0, 0, 1, 0, 1, 0}},
      // Property i is looked for at position i only.
      {{{"call", "SvrSetProperty"}, {"names", {kPA0, kBaseName}}, {"values_text", {kInput, "200"}}},
       0x80,
       0x80,
       0x3F0,
       {0x3F0, 0, 0, 1, 0, 1, 0}},
  };
  // GetProperty first, so case i is call 1 + i and the channel list comes last.
  std::vector<Json> calls = {kGetProperty};
  for (const Case& c : cases) calls.push_back(c.call);
  calls.push_back({{"call", "SvrGetChannel"}});
  const HostRun run = Drive(Script(File(), calls));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The two control words go to base + 7 and base + 11, at whatever base the call left in the
    // record.
    EXPECT_EQ(PortEvents(run.Call(1 + i)), OnX86({Out(8, c.base + 7, c.first), Out(8, c.base + 11, c.second)})) << i;
    EXPECT_EQ(ArchiveWords(run.Call(1 + i)), c.record) << i;
    EXPECT_EQ(run.Call(1 + i)["archive_size"], 28) << i;
  }
  // PC0 and PB1 outputs.
  Json names = Json::array(), kinds = Json::array();
  // Counters have kind 2, input lines kind 1 and output lines kind -1, following the record's PC0
  // and PB1 outputs.
  AddChannels(names, kinds, 3, "计数器%d", 0, 2);
  AddChannels(names, kinds, 8, "输入PA0%d", 0, 1);
  AddChannels(names, kinds, 8, "输入PB0%d", 0, 1);
  AddChannels(names, kinds, 8, "输出PC0%d", 0, -1);
  AddChannels(names, kinds, 8, "输入PA1%d", 0, 1);
  AddChannels(names, kinds, 8, "输出PB1%d", 0, -1);
  AddChannels(names, kinds, 8, "输入PC1%d", 0, 1);
  const Json& channels = run.Call(1 + std::size(cases));
  EXPECT_EQ(channels["names"], names);
  EXPECT_EQ(channels["kinds"], kinds);
}

TEST_P(GurnishBuilds, RunStartsTheCountersAndAPassReadsEnabledCountersThenEveryInputPort) {
  // PB0 and PC1 outputs; counters 0 and 2 enabled, no digital channel enabled.
  const Json reads = {{{"port", kBase + 0}, {"values", {0x34, 0x12}}}, {{"port", kBase + 2}, {"values", {0xFF, 0x00}}},
                      {{"port", kBase + 4}, {"values", {0x81}}},       {{"port", kBase + 6}, {"values", {0x5F}}},
                      {{"port", kBase + 8}, {"values", {0x00}}},       {{"port", kBase + 9}, {"values", {0xFE}}}};
  const HostRun run = Drive(Script(File(),
                                   {kGetProperty,
                                    Set({{kPB0, kOutput}, {kPC1, kOutput}}),
                                    HostCall("SvrInitDevRun"),
                                    {{"call", "SvrCollectDevData"}, {"enabled", Enabled({0, 2}, kChannels + 1)}}},
                                   {{"bus", {{"reads", reads}}}, {"values", Values(-7, kChannels + 1)}}));
  // Each counter gets its word at base + 3 followed by two 0xFF bytes at its own port, base + 0 to
  // base + 2.
  EXPECT_EQ(PortEvents(run.Call(2)),
            OnX86({Out(8, kBase + 3, 0x34), Out(8, kBase + 0, 0xFF), Out(8, kBase + 0, 0xFF), Out(8, kBase + 3, 0x74),
                   Out(8, kBase + 1, 0xFF), Out(8, kBase + 1, 0xFF), Out(8, kBase + 3, 0xB4), Out(8, kBase + 2, 0xFF),
                   Out(8, kBase + 2, 0xFF)}));
  const Json& pass = run.Call(3);
  EXPECT_EQ(pass["result"], 1);
  // Each enabled counter latched alone right before its two reads.
  EXPECT_EQ(PortEvents(pass),
            OnX86({Out(8, kBase + 3, 0x00), In(8, kBase + 0, 0x34), In(8, kBase + 0, 0x12), Out(8, kBase + 3, 0x80),
                   In(8, kBase + 2, 0xFF), In(8, kBase + 2, 0x00), In(8, kBase + 4, 0x81), In(8, kBase + 6, 0x5F),
                   In(8, kBase + 8, 0x00), In(8, kBase + 9, 0xFE)}));
  Json values = Values(-7, kChannels + 1);
  // The low byte is read first: 0x34 then 0x12 gives 0x1234 = 4660, and 0xFF then 0x00 gives 255;
  // the other builds read 65535.
  values[0] = X86() ? 4660.0 : 65535.0;
  values[2] = X86() ? 255.0 : 65535.0;
  const int bytes[] = {0x81, -1, 0x5F, 0x00, 0xFE, -1};  // -1: an output port, not read
  for (int p = 0; p < 6; ++p)
    for (int k = 0; k < 8 && bytes[p] >= 0; ++k) values[size_t(3 + 8 * p + k)] = X86() ? (bytes[p] >> k) & 1 : 1;
  EXPECT_EQ(pass["values"], values);
}

TEST_P(GurnishBuilds, EveryWriteRewritesEveryOutputPort) {
  // PA0 and PC1 outputs; PA0's lines 3..10 hold 1 at line 0 and 2.5 at line 7.
  Json values = Values(0, kChannels);
  values[3] = 1.0;
  values[10] = 2.5;
  const HostRun run = Drive(Script(File(),
                                   {kGetProperty,
                                    Set({{kPA0, kOutput}, {kPC1, kOutput}}),
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(45=1)"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(1=7)"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(10=-0.5)"}}},
                                   {{"values", values}}));
  const Json rewrites[] = {{Out(8, kBase + 4, 0x81), Out(8, kBase + 10, 0x04)},
                           {Out(8, kBase + 4, 0x81), Out(8, kBase + 10, 0x04)},
                           {Out(8, kBase + 4, 0x01), Out(8, kBase + 10, 0x04)}};
  values[45] = 1.0;
  values[1] = 7.0;  // a counter's index: stored, the outputs rewritten unchanged
  values[10] = -0.5;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(run.Call(2 + i)["result"], 0);
    EXPECT_EQ(PortEvents(run.Call(2 + i)), OnX86(rewrites[i])) << i;
  }
  // The host's array holds every value written, including the one at a counter's index.
  EXPECT_EQ(run.Call(4)["values"], values);
}

TEST(Gurnish, SimulatedBoardCountsWithTheClockAndNoCounterLags) {
  // Clocks of 1 MHz: a count a microsecond, and every bus access takes one. The first pass leaves
  // counter 1 out; had it been latched there, its unread latch would hold the next pass's count.
  const Json bus = {
      {"board", "gurnish"},
      {"inputs", {{"counter0_hz", 1e6}, {"counter1_hz", 1e6}, {"counter2_hz", 1e6}, {"pa0", 0x12}, {"pc1", 0x80}}}};
  const HostRun run = Drive(Script("GurnishE.drv",
                                   {kGetProperty,
                                    Set({{kPB0, kOutput}}),
                                    HostCall("SvrInitDevRun"),
                                    {{"call", "SvrCollectDevData"}, {"enabled", Enabled({0, 2}, kChannels)}},
                                    {{"call", "SvrCollectDevData"}},
                                    {{"call", "SvrCollectDevData"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(15=1)"}}},
                                   {{"bus", bus}, {"values", kChannels}}));
  const Json& second = run.Call(4)["values"];
  const Json& third = run.Call(5)["values"];
  // Counter i is loaded and latched 3i accesses after counter 0: all three read alike.
  EXPECT_EQ(second[1], second[0]);
  EXPECT_EQ(second[2], second[0]);
  // Three counters at one latch write and two reads each, plus reads of the five input ports (PB0
  // is an output): 14 accesses.
  const int accessesPerPass = 3 * 3 + 5;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::fmod(second[i].get<double>() - third[i].get<double>() + 65536.0, 65536.0), accessesPerPass) << i;
  EXPECT_EQ(third[3 + 1], 1.0) << "pa0 0x12";
  EXPECT_EQ(third[3 + 4], 1.0);
  EXPECT_EQ(third[3 + 0], 0.0);
  EXPECT_EQ(third[43 + 7], 1.0) << "pc1 0x80";

  const HostRun shown =
      RunVarnhost({"run", Dist("GurnishE.drv"), "--board", "gurnish", "--cycles", "0", "--set", kPB0 + "=" + kOutput,
                   "--set", kPC1 + "=" + kOutput, "--write", "VARN_WRITE(15=1)", "--write", "VARN_WRITE(50=1)"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  for (const char* line : {"first 8255 control 0x99, pins out A 0x00 B 0x10 C 0x00",
                           "second 8255 control 0x92, pins out A 0x00 B 0x00 C 0x80"})
    EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
}
