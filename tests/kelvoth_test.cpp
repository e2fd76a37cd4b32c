// The Kelvoth driver in its three shipped builds, driven through varnhost.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/handcoded_core.h"

using namespace varntest;

namespace {

const char* const kFiles[] = {"Kelvoth.dll", "KelvothE.drv", "KelvothE_ARMV4.drv"};
// Default base, shown to the host as the hex text "150".
constexpr int kBase = 0x150;
// Eight groups B0 to B7 of eight lines each; channel 8k+i is line i of group k.
constexpr int kChannels = 64;
const std::string kInput = "0 - 数字量输入", kOutput = "1 - 数字量输出";
const std::string kBaseName = "设备IO基地址(16进制)";

// Property names in stored order: the base, then B0 to B7, matching shownTexts and kinds position
// by position.
Json GroupNames() {
  Json names = {kBaseName};
  for (int k = 0; k < 8; ++k) names.push_back("B" + std::to_string(k));
  return names;
}

// Stored order: baseAddress, then the directions of B0..B7.
const std::vector<int32_t> kDefaultRecord = {0x150, 0, 0, 0, 0, 0, 0, 0, 0};

// Kind 0 is the base's text field and kind 1 each group's direction choice. A new record has base
// 0x150 and every group an input (0).
const HandcodedBoardFacts kFacts = {
    .files = {std::begin(kFiles), std::end(kFiles)},
    .names = GroupNames(),
    .shownTexts = {"150", kInput, kInput, kInput, kInput, kInput, kInput, kInput, kInput},
    .kinds = {0, 1, 1, 1, 1, 1, 1, 1, 1},
    .choices = {{"B0", kDirectionChoiceTexts},
                {"B1", kDirectionChoiceTexts},
                {"B2", kDirectionChoiceTexts},
                {"B3", kDirectionChoiceTexts},
                {"B4", kDirectionChoiceTexts},
                {"B5", kDirectionChoiceTexts},
                {"B6", kDirectionChoiceTexts},
                {"B7", kDirectionChoiceTexts}},
    .newRecord = kDefaultRecord,
    .recordAfterShownTexts = kDefaultRecord,
    .channelCount = kChannels,
    .information =
        [](const std::string& file) {
          // Only the .dll build gives Kelvoth.htm in the first field.
          return BoardInformation{file == "Kelvoth.dll" ? "Kelvoth.htm" : "Kelvoth", 0x8F2CE058u, "康拓Kelvoth",
                                  "KelvothU.drv", "KelvothE.drv"};
        },
    // Every group an input, every line read as 1.
    .floatingPass = [](const std::string&) { return Values(1.0, kChannels); },
};

class KelvothBuilds : public ShippedBuilds {};

// The channel table with the given groups as outputs.
void ExpectChannels(const Json& call, std::initializer_list<int> outputs) {
  // Each group gets eight names ending in the line number: prefixed 输出B with kind -1 for an output
  // group, or 输入B with kind 1 for an input. For example, group 2 as an output makes names[16]
  // "输出B20".
  Json names = Json::array(), kinds = Json::array();
  for (int k = 0; k < 8; ++k) {
    const bool out = std::find(outputs.begin(), outputs.end(), k) != outputs.end();
    AddChannels(names, kinds, 8, (out ? "输出B" : "输入B") + std::to_string(k) + "%d", 0, out ? -1 : 1);
  }
  EXPECT_EQ(call["names"], names);
  EXPECT_EQ(call["kinds"], kinds);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Shipped, KelvothBuilds, ::testing::ValuesIn(kFiles));
INSTANTIATE_TEST_SUITE_P(Kelvoth, HandcodedCore, HandcodedFilesOf(kFacts), HandcodedFileName);

TEST_P(KelvothBuilds, SetPropertyMakesEachMatchedGroupsDirectionAccessAtTheNewBase) {
  const HostRun run = Drive(Script(
      File(), {{{"call", "SvrGetChannel"}},
               kGetProperty,
               Set({{kBaseName, "200"}, {"B2", kOutput}}),
               {{"call", "SvrGetChannel"}},
               // Unmatched texts leave their groups and make no access; names are found only at
               // their own positions, in any letter case.
               {{"call", "SvrSetProperty"},
                {"names", {kBaseName, "b0", "B1", "B3", "B3", "B4", "B5", "B6", "B7"}},
                {"values_text",
                 {"zz", kOutput, kOutput + " ", kOutput, "1", "1 - 数字量输出", "2 - 数字量输出", kInput, kInput}}},
               {{"call", "SvrGetChannel"}}}));
  ExpectChannels(run.Call(0), {});
  Json io = Json::array();
  // Setting directions touches each group at base+8+k: an input group is read (255 with no board)
  // and an output group is written 0. With base 0x200 and B2 an output, 0x20A is written and the
  // other ports from 0x208 to 0x20F are read.
  for (int k = 0; k < 8; ++k) io.push_back(k == 2 ? Out(8, 0x20A, 0) : In(8, 0x208 + k, 255));
  EXPECT_EQ(PortEvents(run.Call(2)), OnTheBus(io));
  // The record holds the base, then B0 to B7, with 1 for an output.
  EXPECT_EQ(ArchiveWords(run.Call(2)), (std::vector<int32_t>{0x200, 0, 0, 1, 0, 0, 0, 0, 0}));
  ExpectChannels(run.Call(3), {2});
  EXPECT_EQ(run.Call(3)["names"][16], "输出B20");
  // In the second set only four entries match: b0 with kOutput (0x208 written), B4 with kOutput
  // (0x20C written), and B6 and B7 with kInput (read). "zz", the trailing space, "1", "2 - …" and
  // B3 at B2's position change nothing, so B2 stays an output and the base stays 0x200.
  EXPECT_EQ(PortEvents(run.Call(4)),
            OnTheBus({Out(8, 0x208, 0), Out(8, 0x20C, 0), In(8, 0x20E, 255), In(8, 0x20F, 255)}));
  EXPECT_EQ(ArchiveWords(run.Call(4)), (std::vector<int32_t>{0x200, 1, 0, 1, 0, 1, 0, 0, 0}));
  ExpectChannels(run.Call(5), {0, 2, 4});
}

TEST_P(KelvothBuilds, StoredRecordLoadsAndARunStartTouchesNoPort) {
  // Base 0x2C0, B1 and B7 outputs (any value but 0 is an output).
  const std::vector<int32_t> stored = {0x2C0, 0, 1, 0, 0, 0, 0, 0, 5};
  const HostRun run = Drive(Script(File(),
                                   {HostCall("SvrInitDevSet"),
                                    HostCall("SvrInitDevRun"),
                                    {{"call", "SvrGetChannel"}},
                                    CollectDevData(0),
                                    DevIOCtrl("VARN_WRITE(9=1)")},
                                   {{"archive", WordsHex(stored)}, {"values", Values(-7, kChannels)}}));
  // The record is nine 32-bit words, 36 bytes.
  EXPECT_EQ(run.Call(0)["archive_size"], 36);
  EXPECT_EQ(PortEvents(run.Call(1)), Json::array());
  ExpectChannels(run.Call(2), {1, 7});
  Json io = Json::array();
  // A pass reads input groups at base+k, not base+8+k as when a direction is set: that is 0x2C0
  // and 0x2C2 to 0x2C6. B1 and B7 are outputs and are skipped.
  for (int k = 0; k < 7; ++k)
    if (k != 1) io.push_back(In(8, 0x2C0 + k, 255));
  EXPECT_EQ(PortEvents(run.Call(3)), OnTheBus(io)) << "output groups are not read";
  Json values = Values(1.0, kChannels);
  // The output groups' channels, 8 to 15 and 56 to 63, keep the host's -7.
  for (int i : {8, 9, 10, 11, 12, 13, 14, 15, 56, 57, 58, 59, 60, 61, 62, 63}) values[size_t(i)] = -7.0;
  EXPECT_EQ(run.Call(3)["values"], values) << "every line of an input group, whatever the enable flags";
  // -7 sets every bit: its magnitude is at least 1.
  EXPECT_EQ(PortEvents(run.Call(4)), OnTheBus({Out(8, 0x2C1, 0xFF), Out(8, 0x2C7, 0xFF)}));
}

TEST_P(KelvothBuilds, WritesRebuildEveryOutputGroupFromTheHostsValues) {
  Json values = Values(0, kChannels);
  for (auto [i, v] : std::vector<std::pair<int, double>>{{16, 1.0}, {23, 2.0}, {40, 0.99}, {41, -1.0}, {47, 1.5}})
    values[size_t(i)] = v;
  values[42] = "nan";
  const HostRun run =
      Drive(Script(File(),
                   {kGetProperty, Set({{"B2", kOutput}, {"B5", kOutput}}), DevIOCtrl("VARN_WRITE(20=0)"),
                    DevIOCtrl("varn_write(3=1)"), DevIOCtrl("VARN_WRITE(16=0.5)")},
                   {{"values", values}}));
  // A line is driven high when its value's magnitude is at least 1. B2 has 16=1.0 and 23=2.0,
  // which gives 0x81. B5 has 41=-1.0 and 47=1.5 high and 40=0.99 and 42=nan low, which gives 0x82.
  const Json both = {Out(8, kBase + 2, 0x81), Out(8, kBase + 5, 0x82)};
  EXPECT_EQ(PortEvents(run.Call(2)), OnTheBus(both));
  EXPECT_EQ(run.Call(2)["result"], 0);
  EXPECT_EQ(PortEvents(run.Call(3)), OnTheBus(both)) << "a write to an input channel rewrites every output group";
  // The lower-case varn_write is taken too, and the written value lands in the host's array even
  // for an input channel.
  values[20] = 0.0;
  values[3] = 1.0;
  EXPECT_EQ(run.Call(3)["values"], values);
  EXPECT_EQ(PortEvents(run.Call(4)), OnTheBus({Out(8, kBase + 2, 0x80), Out(8, kBase + 5, 0x82)}));
  values[16] = 0.5;
  EXPECT_EQ(run.Call(4)["values"], values);
}

TEST(Kelvoth, AShortValueArrayIsReadAndWrittenOnlyWhereItHasElements) {
  // 20 elements: B2's lines 16..19 are in the array, 20..23 are not and drive nothing.
  const HostRun run = Drive(Script("KelvothE.drv",
                                   {kGetProperty, Set({{"B2", kOutput}}), DevIOCtrl("VARN_WRITE(17=1)"),
                                    CollectDevData(), DevIOCtrl("VARN_WRITE(20=1)")},
                                   {{"values", Values(1.0, 20)}}));
  EXPECT_EQ(PortEvents(run.Call(2)), Json({Out(8, kBase + 2, 0x0F)}));
  EXPECT_EQ(run.Call(3)["values"], Values(1.0, 20));
  // A write to index 20, past the array's end, makes no access at all, not even B2's rewrite, and
  // leaves the array as it was.
  EXPECT_EQ(PortEvents(run.Call(4)), Json::array());
  EXPECT_EQ(run.Call(4)["values"], Values(1.0, 20));
}

TEST(Kelvoth, PassReadsEachInputGroupOnceIntoItsEightChannels) {
  const Json reads = {{{"port", kBase + 0}, {"values", {0x01}}},
                      {{"port", kBase + 3}, {"values", {0xA5}}},
                      {{"port", kBase + 7}, {"values", {0x80, 0x7F}}}};
  const HostRun run = Drive(
      Script("KelvothE.drv",
             {kGetProperty, Set({{"B1", kOutput}, {"B2", kOutput}, {"B4", kOutput}, {"B5", kOutput}, {"B6", kOutput}}),
              CollectDevData(), CollectDevData()},
             {{"bus", {{"reads", reads}}}, {"values", Values(-7, kChannels)}}));
  // With B1, B2, B4, B5 and B6 as outputs, each pass reads only B0, B3 and B7, once each. The
  // scripted port 7 gives 0x80 on the first pass and 0x7F on the second.
  EXPECT_EQ(PortEvents(run.Call(2)), Json({In(8, kBase + 0, 0x01), In(8, kBase + 3, 0xA5), In(8, kBase + 7, 0x80)}));
  Json values = Values(-7, kChannels);
  const std::pair<int, int> groups[] = {{0, 0x01}, {3, 0xA5}, {7, 0x80}};
  // Line i of group k takes bit i of the group's byte; for example, 0xA5 at B3 sets channels 24,
  // 26, 29 and 31.
  for (auto [k, byte] : groups)
    for (int i = 0; i < 8; ++i) values[size_t(8 * k + i)] = double((byte >> i) & 1);
  EXPECT_EQ(run.Call(2)["values"], values);
  for (int i = 0; i < 8; ++i) values[size_t(56 + i)] = double((0x7F >> i) & 1);
  EXPECT_EQ(run.Call(3)["values"], values);
}

// The simulated board takes B3 as an output driven by the writes to 24 and 31, which gives 0x81.
// Its own b3 input of 0xF0 does not replace the host's value at 24.
TEST(Kelvoth, SimulatedBoardTakesTheDirectionsAndDrivesTheOutputGroups) {
  const Json bus = {{"board", "kelvoth"}, {"inputs", {{"b0", 0x12}, {"b3", 0xF0}}}};
  const HostRun run = Drive(Script("KelvothE.drv",
                                   {kGetProperty, Set({{"B3", kOutput}}), DevIOCtrl("VARN_WRITE(24=1)"),
                                    DevIOCtrl("VARN_WRITE(31=1)"), CollectDevData()},
                                   {{"bus", bus}, {"values", kChannels}}));
  const Json& values = run.Call(4)["values"];
  for (int i = 0; i < 8; ++i) EXPECT_EQ(values[size_t(i)], double((0x12 >> i) & 1)) << i;
  EXPECT_EQ(values[12], 0.0);  // b1's default 0x80: line 4 low
  EXPECT_EQ(values[15], 1.0);  // and line 7 high
  EXPECT_EQ(values[24], 1.0) << "the written output keeps the host's value";
  const HostRun shown = RunVarnhost({"run", Dist("KelvothE.drv"), "--board", "kelvoth", "--set", "B3=" + kOutput,
                                     "--write", "VARN_WRITE(24=1)", "--write", "VARN_WRITE(31=1)", "--cycles", "0"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("B3 output, drives 0x81"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("B2 input"), std::string::npos) << shown.out;
  // The board has inputs b0 to b7 only, so b8 is refused with a message that names b7.
  const HostRun refused = RunVarnhost({"run", Dist("KelvothE.drv"), "--board", "kelvoth", "--input", "b8=1"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("b7"), std::string::npos) << refused.err;
}
