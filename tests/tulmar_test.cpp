// The Tulmar driver in its three shipped builds, driven through varnhost.
#include <gtest/gtest.h>

#include <tuple>

#include "support/handcoded_core.h"

using namespace varntest;

namespace {

// Checks a 64-channel digital I/O driver in its three builds by driving scripted host calls
// through varnhost and comparing the port accesses and value arrays each call reports. kFacts
// feeds the shared HandcodedCore suite, while TulmarBuilds repeats each TEST_P once for every file
// in kFiles. The channels fall into four groups of sixteen (IDI, IDO, DI, DO) served by four byte
// ports from the base address. A pass reads base+2, base+3, base and base+1 in that order, and
// outputs go to the same ports. Only builds for which X86() holds show port accesses; the others
// report none.
const char* const kFiles[] = {"Brevotta.dll", "TulmarE.drv", "TulmarE_ARMV4.drv"};
// Base address of a new record: a pass at this base reads ports 0x300 to 0x303.
constexpr int kBase = 0x300;
// Channel layout: 0-15 IDI, 16-31 IDO, 32-47 DI, 48-63 DO, as the names checked in
// ChannelsAreNamedWithTwoDigits show.
constexpr int kChannels = 64;
// The driver's only property. Its text is read as hexadecimal, so "2a0" moves the base to 0x2A0.
const std::string kBaseName = "设备IO基地址(16进制)";

// True for the IDI (0-15) and DI (32-47) groups, the channels a pass fills; for example 20 is IDO
// and 40 is DI.
bool IsInput(int i) { return i < 16 || (i >= 32 && i < 48); }

// One text property shown as "300", no choice lists and 64 channels; the shared suite checks each
// build against these facts.
const HandcodedBoardFacts kFacts = {
    .files = {std::begin(kFiles), std::end(kFiles)},
    .names = {kBaseName},
    .shownTexts = {"300"},
    .kinds = {0},
    .choices = {},
    .newRecord = {},
    .recordAfterShownTexts = {},
    .channelCount = kChannels,
    .information =
        [](const std::string&) {
          return BoardInformation{"研华Tulmar", 0x8F2CE057u, "研华Tulmar", "TulmarU.drv", "TulmarE.drv", 0};
        },
    // The inputs read all ones on the x86 build's floating bus, zeros on the other builds' stub.
    .floatingPass =
        [](const std::string& file) {
          Json v = Json::array();
          // Inputs get 1.0 on TulmarE.drv and 0.0 elsewhere. Output channels are expected to keep
          // -7.0, because a pass writes only input channels.
          for (int i = 0; i < kChannels; ++i) v.push_back(IsInput(i) ? (file == "TulmarE.drv" ? 1.0 : 0.0) : -7.0);
          return v;
        },
    .propertyListsCreateSettings = false,
};

class TulmarBuilds : public ShippedBuilds {};

// Builds one SvrEnumPropertyValue call that asks for the choice list of the given name.
Json Enum(const std::string& name) { return {{"call", "SvrEnumPropertyValue"}, {"name", name}}; }

}  // namespace

// Runs every TulmarBuilds test once per shipped file.
INSTANTIATE_TEST_SUITE_P(Shipped, TulmarBuilds, ::testing::ValuesIn(kFiles));
// Runs the shared HandcodedCore checks over kFacts, one instance per file, each named by
// HandcodedFileName.
INSTANTIATE_TEST_SUITE_P(Tulmar, HandcodedCore, HandcodedFilesOf(kFacts), HandcodedFileName);

// Three names the driver has no property for still get the shared range, gain and reduction lists.
// Its own base-address name gets an empty list, and so does a near miss with a trailing space,
// because names match only as whole strings.
TEST_P(TulmarBuilds, OffersChoiceListsForThreeNamesItHasNoPropertyFor) {
  const HostRun run = Drive(Script(
      File(), {Enum("输入量程"), Enum("输入放大增益"), Enum("ad前处理方式"), Enum(kBaseName), Enum("输入量程 ")}));
  EXPECT_EQ(run.Call(0)["list"], kInputRangeChoiceTexts);
  EXPECT_EQ(run.Call(1)["list"], kGainChoiceTexts);
  EXPECT_EQ(run.Call(2)["list"], kReduceChoiceTexts);
  EXPECT_EQ(run.Call(3)["list"], Json::array());
  EXPECT_EQ(run.Call(4)["list"], Json::array());
  for (size_t i = 0; i < 5; ++i) EXPECT_FALSE(run.Call(i)["settings"]) << i;
}

TEST_P(TulmarBuilds, ChannelsAreNamedWithTwoDigits) {
  const HostRun run = Drive(Script(File(), {{{"call", "SvrGetChannel"}}}));
  Json names = Json::array(), kinds = Json::array();
  for (const auto& [prefix, suffix, kind] : std::vector<std::tuple<std::string, std::string, int>>{
           {"IDI", "输入", 1}, {"IDO", "输出", -1}, {"DI", "输入", 1}, {"DO", "输出", -1}})
    for (int n = 0; n < 16; ++n) {
      // Two-digit numbering: n = 7 in the IDO group gives "IDO07" plus the suffix, and n = 12 in
      // DO gives "DO12". Inputs get kind 1 and outputs -1.
      names.push_back(prefix + (n < 10 ? "0" : "") + std::to_string(n) + suffix);
      kinds.push_back(kind);
    }
  EXPECT_EQ(run.Call(0)["names"], names);
  EXPECT_EQ(run.Call(0)["kinds"], kinds);
  EXPECT_TRUE(run.Call(0)["settings"]);
}

// Call indexes: 1 passes at 0x300 and 2 sets 0x2A0. 3 and 7 pass there, while 4 to 6 leave the
// base alone. 8 ends the run and 9 opens a new record, so 10 is back at 0x300.
TEST_P(TulmarBuilds, BaseAddressLivesOnlyAsLongAsTheRecord) {
  // Stored bytes that would say 0x200 are neither read nor written.
  const std::string stored = WordsHex({0x200, 1, 2, 3, 4});
  const Json noTexts = {{"call", "SvrSetProperty"}, {"names", Json::array()}, {"values_text", Json::array()}};
  const HostRun run =
      Drive(Script(File(),
                   {HostCall("SvrInitDevSet"),
                    CollectDevData(),
                    {{"call", "SvrSetProperty"}, {"names", {kBaseName}}, {"values_text", {"2a0"}}},
                    CollectDevData(),
                    // Only position 0 is looked at; an unreadable number keeps the base.
                    {{"call", "SvrSetProperty"}, {"names", {"x", kBaseName}}, {"values_text", {"100", "100"}}},
                    {{"call", "SvrSetProperty"}, {"names", {kBaseName}}, {"values_text", {"zz"}}},
                    noTexts,
                    CollectDevData(),
                    HostCall("SvrExitDevRun"),
                    HostCall("SvrInitDevSet"),
                    CollectDevData(),
                    HostCall("SvrInitDevRun")},
                   {{"archive", stored}, {"values", kChannels}}));
  // Expected reads of one pass at a base: the DI ports base+2 and base+3 first, then the IDI ports
  // base and base+1, each reading 255.
  auto pass = [](int base) {
    return Json({In(8, base + 2, 255), In(8, base + 3, 255), In(8, base, 255), In(8, base + 1, 255)});
  };
  EXPECT_EQ(PortEvents(run.Call(1)), OnTheBus(pass(kBase)));
  EXPECT_EQ(PortEvents(run.Call(3)), OnTheBus(pass(0x2A0)));
  EXPECT_EQ(PortEvents(run.Call(7)), OnTheBus(pass(0x2A0)));
  EXPECT_EQ(PortEvents(run.Call(10)), OnTheBus(pass(kBase))) << "a new record starts at 0x300 again";
  // Every call hands back the stored archive unchanged. Only the x86 build's four passes touch
  // ports, with four reads each.
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(run.Call(i)["archive"], stored) << i;
    EXPECT_EQ(PortEvents(run.Call(i)).size(), (X86() && (i == 1 || i == 3 || i == 7 || i == 10)) ? 4u : 0u) << i;
  }
}

// Uses only TulmarE.drv, whose reads come from the scripted bus.
TEST(Tulmar, PassReadsDiThenIdiIntoTheEnabledChannels) {
  const Json reads = {{{"port", kBase + 0}, {"values", {0xF3}}},
                      {{"port", kBase + 1}, {"values", {0x81}}},
                      {{"port", kBase + 2}, {"values", {0x0F}}},
                      {{"port", kBase + 3}, {"values", {0xC0}}}};
  Json enabled = Values(1, kChannels);
  // Channels 2 and 3 are disabled, so they keep -7 although port base is still read.
  enabled[2] = 0;
  enabled[3] = 0;
  enabled[47] = 2;                                      // only 1 enables
  for (int i = 8; i < 16; ++i) enabled[size_t(i)] = 0;  // a port with no channel enabled is still read
  const HostRun run = Drive(Script("TulmarE.drv", {HostCall("SvrInitDevSet"), CollectDevData(enabled)},
                                   {{"bus", {{"reads", reads}}}, {"values", Values(-7, kChannels)}}));
  EXPECT_EQ(PortEvents(run.Call(1)),
            Json({In(8, kBase + 2, 0x0F), In(8, kBase + 3, 0xC0), In(8, kBase + 0, 0xF3), In(8, kBase + 1, 0x81)}));
  Json values = Values(-7, kChannels);
  // 0xF3 is 11110011, so channels 0, 1 and 4 to 7 get 1.0 from their bits, while the disabled 2
  // and 3 are skipped.
  for (int i : {0, 1, 4, 5, 6, 7}) values[size_t(i)] = double((0xF3 >> i) & 1);
  // DI channels 32 to 39 take the bits of 0x0F from base+2: four ones, then four zeros.
  for (int i = 0; i < 8; ++i) values[size_t(32 + i)] = double((0x0F >> i) & 1);
  // From base+3 only channels 40 to 46 are filled, and 46 gets bit 6 of 0xC0. Channel 47 keeps -7
  // because its flag is 2.
  for (int i = 0; i < 7; ++i) values[size_t(40 + i)] = double((0xC0 >> i) & 1);
  EXPECT_EQ(run.Call(1)["values"], values);
}

TEST_P(TulmarBuilds, WritesHandTheValueToTheOutputsWithoutStoringIt) {
  Json values = Values(0, kChannels);
  for (auto [i, v] : std::vector<std::pair<int, double>>{{48, 0.5}, {56, 1.0}, {63, -2.0}, {16, 1.0}, {31, 3.0}})
    values[size_t(i)] = v;
  values[60] = "nan";
  const HostRun run =
      Drive(Script(File(),
                   {HostCall("SvrInitDevSet"), DevIOCtrl("VARN_WRITE(50=1)"), DevIOCtrl("varn_write(16=0)"),
                    DevIOCtrl("VARN_WRITE(27=-1.5)"), DevIOCtrl("VARN_WRITE(5=1)"), DevIOCtrl("VARN_WRITE(32=1)"),
                    DevIOCtrl("VARN_WRITE(70=1)"), DevIOCtrl("VARN_WRITE(50=1")},
                   {{"values", values}}));
  // Channel 50 is bit 2 of base+2, so that port gets 0x04, with 48's 0.5 off. base+3 gets channel
  // 56 as bit 0 and 63's -2.0 as bit 7, making 0x81, while 60's "nan" stays off.
  EXPECT_EQ(PortEvents(run.Call(1)), OnTheBus({Out(8, kBase + 2, 0x04), Out(8, kBase + 3, 0x81)}));
  EXPECT_EQ(PortEvents(run.Call(2)), OnTheBus({Out(8, kBase + 0, 0x00), Out(8, kBase + 1, 0x80)}))
      << "the command's 0 clears the bit the array still sets";
  // Channel 27 is bit 3 of base+1, and -1.5 truncates to -1, so that bit is on. With channel 31
  // this gives 0x88. base takes channel 16's 1.0 from the array, because call 2's 0 was never
  // stored.
  EXPECT_EQ(PortEvents(run.Call(3)), OnTheBus({Out(8, kBase + 0, 0x01), Out(8, kBase + 1, 0x88)}));
  // Input channels 5 and 32, channel 70 past the array and the unclosed command drive nothing.
  // Only the unclosed command answers 1.
  for (size_t i = 4; i < 8; ++i) EXPECT_EQ(PortEvents(run.Call(i)), Json::array()) << i;
  for (size_t i = 1; i < 8; ++i) {
    EXPECT_EQ(run.Call(i)["values"], values) << i << ": the host's array keeps its values";
    EXPECT_EQ(run.Call(i)["result"], i == 7 ? 1 : 0) << i;
  }
  // 50 elements: DO lines 50..63 are not in the array and drive nothing.
  const HostRun shorter =
      Drive(Script(File(), {HostCall("SvrInitDevSet"), DevIOCtrl("VARN_WRITE(49=1)"), CollectDevData()},
                   {{"values", Values(1.0, 50)}}));
  // Channels 48 and 49 are 1.0 and give 0x03. Channels 56 to 63 of base+3 lie past element 49 and
  // count as 0.
  EXPECT_EQ(PortEvents(shorter.Call(1)), OnTheBus({Out(8, kBase + 2, 0x03), Out(8, kBase + 3, 0x00)}));
  EXPECT_EQ(shorter.Call(2)["values"].size(), 50u);
}

TEST(Tulmar, SimulatedBoardShowsItsInputsAndOutputs) {
  // idi 0x8001 sets channels 0 and 15. di 0x0100 is DI pin 8, which is channel 40.
  const Json bus = {{"board", "tulmar"}, {"inputs", {{"idi", 0x8001}, {"di", 0x0100}}}};
  const HostRun run = Drive(Script(
      "TulmarE.drv",
      {{{"call", "SvrInitDevSet"}}, CollectDevData(), DevIOCtrl("VARN_WRITE(17=1)"), DevIOCtrl("VARN_WRITE(63=1)")},
      {{"bus", bus}, {"values", kChannels}}));
  Json expected = Values(0, kChannels);
  expected[0] = 1.0;
  expected[15] = 1.0;
  expected[40] = 1.0;
  EXPECT_EQ(run.Call(1)["values"], expected);
  // Channel 17 is IDO pin 1 and channel 63 is DO pin 15, so the printed output words read 0x0002
  // and 0x8000.
  const HostRun shown = RunVarnhost({"run", Dist("TulmarE.drv"), "--board", "tulmar", "--input", "idi=65535", "--write",
                                     "VARN_WRITE(17=1)", "--write", "VARN_WRITE(63=1)", "--cycles", "1"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("IDO 0x0002"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("DO 0x8000"), std::string::npos) << shown.out;
  // 65536 needs seventeen bits, so the input is refused with a nonzero status.
  const HostRun refused = RunVarnhost({"run", Dist("TulmarE.drv"), "--board", "tulmar", "--input", "idi=65536"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("sixteen pins"), std::string::npos) << refused.err;
}
