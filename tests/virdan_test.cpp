// The Virdan driver in its three shipped builds, driven through varnhost.
#include <gtest/gtest.h>

#include <array>

#include "support/handcoded_core.h"

using namespace varntest;

namespace {

// Tests the Virdan driver through the varnhost host: one board description, kFacts, feeds the
// shared HandcodedCore suite, and the VirdanBuilds suite runs once for each file in kFiles. The
// board has six ports of eight channels, in kPorts order, so port p owns channels 8p to 8p+7. The
// scripted reads and writes place PA0, PB0, PC0 at base offsets 0, 1, 2 and PA1, PB1, PC1 at 4, 5,
// 6. Only the x86 build reaches a port, so OnX86 empties the expected port events for the other
// two. Each test drives a script of host calls and checks each call by its index in that script.
const char* const kFiles[] = {"Virdan.dll", "VirdanE.drv", "VirdanE_ARMV4.drv"};
// Matches the shown default text "300" and the first word of the new record.
constexpr int kBase = 0x300;

const std::string kInput = "0 - 数字量输入", kOutput = "1 - 数字量输出";
const std::string kBaseName = "设备IO基地址(16进制)";
const char* const kPorts[] = {"PA0", "PB0", "PC0", "PA1", "PB1", "PC1"};
// Property names are built from kPorts, so property p and channel block p name the same port.
std::string PortProperty(int p) { return std::string("8255端口") + kPorts[p]; }

// Positions are fixed: the base address at 0, then port p at p + 1; the last SetProperty case
// shows that a name sent at another position is not found.
Json PortChoices() {
  Json names = {kBaseName};
  for (int p = 0; p < 6; ++p) names.push_back(PortProperty(p));
  return names;
}

// The stored record is seven int32 words, the base and then one direction per port in kPorts order
// (1 for output). Seven words make the 28-byte archive checked below. The channel count, 48, is
// six ports times eight lines.
const HandcodedBoardFacts kFacts = {
    .files = {std::begin(kFiles), std::end(kFiles)},
    .names = PortChoices(),
    .shownTexts = {"300", kInput, kInput, kInput, kInput, kInput, kInput},
    .kinds = {0, 1, 1, 1, 1, 1, 1},
    .choices = {{PortProperty(0), kDirectionChoiceTexts},
                {PortProperty(1), kDirectionChoiceTexts},
                {PortProperty(2), kDirectionChoiceTexts},
                {PortProperty(3), kDirectionChoiceTexts},
                {PortProperty(4), kDirectionChoiceTexts},
                {PortProperty(5), kDirectionChoiceTexts}},
    .newRecord = {0x300, 0, 0, 0, 0, 0, 0},
    .recordAfterShownTexts = {0x300, 0, 0, 0, 0, 0, 0},
    .channelCount = 48,
    .information =
        [](const std::string&) {
          return BoardInformation{"Virdan", 0x8F2CD843u, "Virdan", "VirdanU.drv", "VirdanE.drv"};
        },
    .floatingPass = [](const std::string&) { return Values(1.0, 48); },
};

// The whole channel table for the six ports' directions (1: output).
void ExpectChannels(const Json& call, const std::array<int, 6>& directions) {
  // Output ports get kind -1 and input ports kind 1, eight consecutive channels per port.
  Json names = Json::array(), kinds = Json::array();
  for (int p = 0; p < 6; ++p)
    AddChannels(names, kinds, 8, std::string(directions[p] ? "输出" : "输入") + kPorts[p] + "%d", 0,
                directions[p] ? -1 : 1);
  EXPECT_EQ(call["names"], names);
  EXPECT_EQ(call["kinds"], kinds);
}

// What a SvrSetProperty writes at a base: the programming bracket around both control words and the
// direction register.
Json Programming(int base, int first, int second, int direction) {
  // Offset +9 takes 0 before and 0xFF after the writes. The two control words go to +3 and +7, one
  // past each chip's three ports. The direction register is +8.
  return {Out(8, base + 9, 0), Out(8, base + 3, first), Out(8, base + 7, second), Out(8, base + 8, direction),
          Out(8, base + 9, 0xFF)};
}

class VirdanBuilds : public ::testing::TestWithParam<const char*> {
 protected:
  std::string File() const { return GetParam(); }
  // Only this file is the x86 build; the other two reach no port.
  bool X86() const { return File() == "VirdanE.drv"; }
  // The port events a call of the x86 build makes; the stubs of the other builds reach no port.
  Json OnX86(const Json& io) const { return X86() ? io : Json::array(); }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Shipped, VirdanBuilds, ::testing::ValuesIn(kFiles));
INSTANTIATE_TEST_SUITE_P(Virdan, HandcodedCore, HandcodedFilesOf(kFacts), HandcodedFileName);

// The control words clear a port's input bit unless this call's text for it is exactly kInput, so
// 0x9B means all inputs and 0x80 means none. The direction register sets an output bit only for
// exactly kOutput, from 0xC0 with none up to 0xFF with all six. The record keeps its stored value
// for any other text or a missing one.
TEST_P(VirdanBuilds, SetPropertyProgramsTheChipsFromTheTextsOfThisCallAlone) {
  struct Case {
    Json call;
    int first, second, direction, base;
    std::vector<int32_t> record;
    const char* what;
  };
  Json allOutputs = Json::object();
  for (int p = 0; p < 6; ++p) allOutputs[PortProperty(p)] = kOutput;
  // The cases run in order on one driver, so a text that is not taken keeps the previous case's
  // value. In case four, PB0 and PA1 stay 1 from all outputs: PB0 gives 0x99 and PA1 gives 0x8B,
  // yet the register stays 0xC0. Case six keeps case five's record except for the base.
  const Case cases[] = {
      {Set(Json::object()), 0x9B, 0x9B, 0xC0, kBase, {0x300, 0, 0, 0, 0, 0, 0}, "all inputs"},
      {Set({{PortProperty(0), kOutput}}), 0x8B, 0x9B, 0xC4, kBase, {0x300, 1, 0, 0, 0, 0, 0}, "PA0 output"},
      {Set(allOutputs), 0x80, 0x80, 0xFF, kBase, {0x300, 1, 1, 1, 1, 1, 1}, "all outputs"},
      {Set({{PortProperty(1), "2 - 数字量输出"}, {PortProperty(3), kOutput + " "}}),
       0x99,
       0x8B,
       0xC0,
       kBase,
       {0x300, 0, 1, 0, 1, 0, 0},
       "unmatched texts keep the stored outputs but leave their bits clear"},
      {Set({{kBaseName, "2a0"}, {PortProperty(2), kOutput}, {PortProperty(4), kOutput}}),
       0x92,
       0x99,
       0xD1,
       0x2A0,
       {0x2A0, 0, 0, 1, 0, 1, 0},
       "PC0 and PB1 outputs at a new base"},
      {{{"call", "SvrSetProperty"}, {"names", {kBaseName, PortProperty(1)}}, {"values_text", {"301", kInput}}},
       0x80,
       0x80,
       0xC0,
       0x301,
       {0x301, 0, 0, 1, 0, 1, 0},
       "a property away from its position is not found"},
  };
  // Call 0 reads the properties; case i then sits at call 1 + 2i and its channel read at 2 + 2i,
  // so the all-outputs case is calls 5 and 6.
  std::vector<Json> calls = {kGetProperty};
  for (const Case& c : cases) {
    calls.push_back(c.call);
    calls.push_back({{"call", "SvrGetChannel"}});
  }
  const HostRun run = Drive(Script(File(), calls));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Json& set = run.Call(1 + 2 * i);
    EXPECT_EQ(set["result"], 1) << c.what;
    EXPECT_EQ(PortEvents(set), OnX86(Programming(c.base, c.first, c.second, c.direction))) << c.what;
    // 28 bytes are the seven 4-byte words of the record.
    EXPECT_EQ(set["archive_size"], 28) << c.what;
    EXPECT_EQ(ArchiveWords(set), c.record) << c.what;
    EXPECT_EQ(PortEvents(run.Call(2 + 2 * i)), Json::array());
    // The channel table follows the stored record, not the control words, so case four lists PB0
    // and PA1 as outputs.
    ExpectChannels(run.Call(2 + 2 * i), {c.record[1], c.record[2], c.record[3], c.record[4], c.record[5], c.record[6]});
  }
}

// With PB0 and PC1 set as outputs, the four input ports are read at their own offsets: PA0 at +0,
// PC0 at +2, PA1 at +4 and PB1 at +5, even with every enable flag 0.
TEST_P(VirdanBuilds, PassReadsEachInputPortOnceWhateverTheEnableFlags) {
  // PB0 and PC1 outputs; 49 elements: the one behind the table stays as it is.
  const Json reads = {{{"port", kBase + 0}, {"values", {0x81}}},
                      {{"port", kBase + 2}, {"values", {0x5F}}},
                      {{"port", kBase + 4}, {"values", {0x00}}},
                      {{"port", kBase + 5}, {"values", {0xFE}}}};
  const HostRun run = Drive(Script(File(),
                                   {kGetProperty,
                                    Set({{PortProperty(1), kOutput}, {PortProperty(5), kOutput}}),
                                    HostCall("SvrInitDevRun"),
                                    {{"call", "SvrCollectDevData"}, {"enabled", 0}}},
                                   {{"bus", {{"reads", reads}}}, {"values", Values(-7, 49)}}));
  // Run start changes no port on any build; only the pass reads.
  EXPECT_EQ(PortEvents(run.Call(2)), Json::array()) << "SvrInitDevRun touches no port";
  const Json& pass = run.Call(3);
  EXPECT_EQ(pass["result"], 1);
  EXPECT_EQ(PortEvents(pass),
            OnX86({In(8, kBase + 0, 0x81), In(8, kBase + 2, 0x5F), In(8, kBase + 4, 0x00), In(8, kBase + 5, 0xFE)}));
  Json values = Values(-7, 49);
  // Entries follow kPorts order and match the scripted reads, so PA1 gets the 0x00 from +4 and PB1
  // the 0xFE from +5.
  const int bytes[] = {0x81, -1, 0x5F, 0x00, 0xFE, -1};  // -1: an output port, not read
  for (int p = 0; p < 6; ++p)
    for (int k = 0; k < 8 && bytes[p] >= 0; ++k) values[size_t(8 * p + k)] = X86() ? (bytes[p] >> k) & 1 : 1;
  EXPECT_EQ(pass["values"], values);
}

// Each write stores the value in the host's array and then rebuilds every output port's byte from
// that array. A line counts as set for 1, -2 and 3, and as clear for 0, 0.5, 0.9 and NaN. PC1's
// lines thus give 0x85 at +6 on every write.
TEST_P(VirdanBuilds, WritesRebuildEveryOutputPortFromTheHostsValues) {
  // PA0 and PC1 outputs. PC1's lines 40..47 hold 1, 0, -2, 0.9, NaN, 0, 0, 3: bits 0, 2 and 7.
  Json values = Values(0, 48);
  const double pc1[] = {1, 0, -2, 0.9, 0, 0, 0, 3};
  for (int k = 0; k < 8; ++k) values[size_t(40 + k)] = pc1[k];
  values[44] = "nan";
  const HostRun run = Drive(Script(File(),
                                   {kGetProperty,
                                    Set({{PortProperty(0), kOutput}, {PortProperty(5), kOutput}}),
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(3=1)"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "varn_write(12=1)"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(3=0.5)"}},
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(7=-1)"}}},
                                   {{"values", values}}));
  struct Step {
    int index;
    double value;
    int pa0;
  };
  // Cumulative: channel 3 = 1 sets PA0 bit 3 (0x08). Channel 12 is PB0, an input, so PA0 stays
  // 0x08. Channel 3 = 0.5 clears it (0x00), then channel 7 = -1 sets bit 7 (0x80).
  const Step steps[] = {{3, 1.0, 0x08}, {12, 1.0, 0x08}, {3, 0.5, 0x00}, {7, -1.0, 0x80}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Json& write = run.Call(2 + i);
    values[size_t(steps[i].index)] = steps[i].value;
    EXPECT_EQ(write["result"], 0);
    EXPECT_EQ(write["values"], values) << i;
    // Only PA0 at +0 and PC1 at +6 are written, in that order; the input ports see no write.
    EXPECT_EQ(PortEvents(write), OnX86({Out(8, kBase + 0, steps[i].pa0), Out(8, kBase + 6, 0x85)}))
        << "write " << i << ": every output port, an input channel's write too";
  }
}

// The simulated board latches the pins of input ports, and the CLI run prints both chips' control
// words and output pins. With PB0 and PA1 as outputs, their channels 8..15 and 24..31 keep the
// host's values, and only channel 9 was written to 1.
TEST(Virdan, SimulatedBoardTakesTheDirectionsAndDrivesTheOutputPins) {
  const Json bus = {{"board", "virdan"}, {"inputs", {{"pa0", 0x12}, {"pc0", 0x34}, {"pb1", 0x56}, {"pc1", 0x78}}}};
  const HostRun run = Drive(Script("VirdanE.drv",
                                   {kGetProperty,
                                    Set({{PortProperty(1), kOutput}, {PortProperty(3), kOutput}}),
                                    {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(9=1)"}},
                                    {{"call", "SvrCollectDevData"}}},
                                   {{"bus", bus}, {"values", 48}}));
  Json values = Values(0, 48);
  values[9] = 1.0;
  const int pins[] = {0x12, -1, 0x34, -1, 0x56, 0x78};
  for (int p = 0; p < 6; ++p)
    for (int k = 0; k < 8 && pins[p] >= 0; ++k) values[size_t(8 * p + k)] = (pins[p] >> k) & 1;
  EXPECT_EQ(run.Call(3)["values"], values);

  // With zero cycles, varnhost only applies the sets and writes and prints the board state.
  const HostRun shown =
      RunVarnhost({"run", Dist("VirdanE.drv"), "--board", "virdan", "--cycles", "0", "--set",
                   PortProperty(1) + "=" + kOutput, "--set", PortProperty(3) + "=" + kOutput, "--write",
                   "VARN_WRITE(9=1)", "--write", "VARN_WRITE(24=1)", "--write", "VARN_WRITE(31=1)"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // Channel 9 is PB0 bit 1, giving B 0x02 on the first chip. Channels 24 and 31 are PA1 bits 0 and
  // 7, giving A 0x81 on the second. 0x99 and 0x8B are the control words of the PB0-output and
  // PA1-output cases above.
  for (const char* line :
       {"first 8255 control 0x99, pins out A 0x00 B 0x02 C 0x00",
        "second 8255 control 0x8B, pins out A 0x81 B 0x00 C 0x00", "direction register 0xE2, register +9 0xFF"})
    EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
  // A pin value of 256 does not fit a port byte, and varnhost exits with a nonzero status.
  EXPECT_NE(RunVarnhost({"run", Dist("VirdanE.drv"), "--board", "virdan", "--input", "pa1=256"}).status, 0);
}
