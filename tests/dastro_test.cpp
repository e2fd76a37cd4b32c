// The Dastro driver in its three shipped builds: the channel table and the outputs' indexes from
// the input mode, passes with their busy polls and the time-out that ends a pass, the two input
// codings and the gain, and the D/A writer that stores the value first. The configuration build
// writes through port instructions and reads all ones; the ARM build runs on the all-ones stub.
#include <gtest/gtest.h>

#include <climits>

#include "support/tabledriven_core.h"
#include "support/varnhost_runner.h"

using namespace varntest;

namespace {

// Ports used from B: +0 selects the input, +1 starts a conversion, +2 gives the status and then
// the high byte, +3 the low byte, and +4 to +7 hold the two D/A outputs.
constexpr int B = 100;  // the default base address
const char* const kFiles[] = {"Dastro.dll", "DastroE.drv", "DastroE_ARMV4.drv"};

// Settings in index order: base, gain, input mode, input coding, D/A 1 range, D/A 2 range.
std::string Archive(int gain = 1, int mode = 0, int coding = 0, int da1 = 0, int da2 = 0) {
  // The base is always B; only the other five settings vary.
  return WordsHex({B, gain, mode, coding, da1, da2});
}
const Json kCollect = HostCall("SvrCollectDevData");
// The volts text reaches the driver just as written, so texts such as "1e300" and "-6" can be
// tried.
Json Write(int index, const std::string& volts) {
  return {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(" + std::to_string(index) + "=" + volts + ")"}};
}

// One input of a pass: the status bytes its polls read (the last one below 0x80), then the result.
struct Conversion {
  std::vector<int> polls;
  int high, low;
};

// The scripted reads that give these conversions, and the bus events of the pass that reads them.
struct Pass {
  Json reads, io = Json::array();
};
// For input k: select k at +0, wait 1 ms, start at +1, then for each poll a 1 ms wait and a status
// read at +2, and finally the high byte at +2 and the low byte at +3. Because the polls and the
// high byte share port +2, they go into one queue: polls {0x80, 0x08} and high 0x08 make that
// queue 0x80, 0x08, 0x08.
Pass PassOf(const std::vector<Conversion>& conversions) {
  Json status = Json::array(), low = Json::array();
  Pass pass;
  for (size_t k = 0; k < conversions.size(); ++k) {
    const Conversion& c = conversions[k];
    for (const Json& e : {Out(8, B, int(k)), Sleep(1), Out(8, B + 1, 0)}) pass.io.push_back(e);
    for (int s : c.polls) {
      pass.io.push_back(Sleep(1));
      pass.io.push_back(In(8, B + 2, s));
      status.push_back(s);
    }
    pass.io.push_back(In(8, B + 2, c.high));
    pass.io.push_back(In(8, B + 3, c.low));
    status.push_back(c.high);
    low.push_back(c.low);
  }
  pass.reads = {{{"port", B + 2}, {"values", status}}, {{"port", B + 3}, {"values", low}}};
  return pass;
}

// The D/A writer's accesses: low byte, 1 ms, high nibble, 1 ms, the read of +0.
Json DaWrite(int output, int code) {
  // Output 0 uses ports 104 and 105, output 1 uses 106 and 107.
  const int low = B + 4 + 2 * output;
  // For a 12-bit code, code >> 8 is its top nibble: 1351 = 0x547 is sent as 0x47 and then 0x05.
  return {Out(8, low, code & 0xFF), Sleep(1), Out(8, low + 1, code >> 8), Sleep(1), In(8, B, 0xFF)};
}

TableDrivenBoardFacts Facts() {
  const Json modes = {"单端输入", "双端输入"}, codings = {"单极性原码", "双极性偏移码"},
             ranges = {"0 -- 10V", "-5 -- +5"};
  // The two settings of kind 0 are the numbers; the four of kind 1 are the choice lists at indexes
  // 2 to 5.
  TableDrivenBoardFacts f = {
      .files = {kFiles[0], kFiles[1], kFiles[2]},
      .names = {"设备IO基地址(十进制)", "放大增益", "输入方式", "输入极性", "输出极性01", "输出极性02"},
      .kinds = {0, 0, 1, 1, 1, 1},
      .choices = {{2, modes}, {3, codings}, {4, ranges}, {5, ranges}},
      .defaults = {100, 1, 0, 0, 0, 0},
      .shownDefaults = {"100", "1", modes[0], codings[0], ranges[0], ranges[0]},
      .stored = {400, 3, 1, 1, 1, 1},
      .shownStored = {"400", "3", modes[1], codings[1], ranges[1], ranges[1]},
      .shownZeros = {"0", "0", modes[0], codings[0], ranges[0], ranges[0]},
      .information =
          [](const std::string&) {
            return BoardInformation{"Dastro", 0x8F2D78B0u, "中泰-Dastro", "DastroU.drv", "DastroE.drv"};
          },
      .silentIndex = 0,
      .outputIndex = 16,
  };
  // Sixteen A/D channels and then two D/A channels, all of kind 2, so the outputs sit at 16 and
  // 17, matching outputIndex.
  AddGroup(f.channelNames, f.channelKinds, "AD", 16, 2);
  AddGroup(f.channelNames, f.channelKinds, "DA", 2, 2);
  return f;
}
const TableDrivenBoardFacts kFacts = Facts();

}  // namespace

// Runs the shared table-driven cases once for each of the three files.
INSTANTIATE_TEST_SUITE_P(Dastro, TableDrivenCore, TableDrivenFilesOf(kFacts), TableDrivenFileName);

TEST(Dastro, PassConvertsEveryInputAfterItsBusyPolls) {
  std::vector<Conversion> conversions;
  // Each default input is ready on its first poll and gives raw k * 256 + 16 * k.
  for (int k = 0; k < 16; ++k) conversions.push_back({{0x00}, k, 16 * k});
  // Status bytes of 0x80 and above count as busy, so 0x08 is the first ready one; raw 0x800 = 2048
  // gives 2048 * 10 / 4096 = 5.0 V.
  conversions[0] = {{0x80, 0x81, 0xFF, 0x08}, 0x08, 0x00};  // three busy polls, then raw 2048
  conversions[1] = {{0x7F}, 0x0F, 0xFF};                    // raw 4095
  // 0x7F01 is 32513, well beyond 12 bits, and is scaled as it is, to about 79.4 V.
  conversions[2] = {{0x00}, 0x7F, 0x01};                    // the whole high byte counts
  const Pass pass = PassOf(conversions);
  const HostRun run = Drive(Script("DastroE.drv", {HostCall("SvrInitDevRun"), kCollect},
                                   {{"bus", {{"reads", pass.reads}}}, {"values", Values(-7, 20)}}));
  EXPECT_EQ(PortEvents(run.Call(0)), Json::array()) << "the run start programs nothing";
  EXPECT_EQ(PortEvents(run.Call(1)), pass.io);
  EXPECT_EQ(run.Call(1)["result"], 0);
  Json values = Values(-7, 20);
  values[0] = 5.0;
  values[1] = 9.99755859375;
  values[2] = (0x7F * 256 + 1) * 10 / 4096.0;
  for (int k = 3; k < 16; ++k) values[size_t(k)] = (k * 256 + 16 * k) * 10 / 4096.0;
  // Slots 16 and above keep the -7 they were given.
  EXPECT_EQ(run.Call(1)["values"], values) << "the D/A slots 16 and 17 and beyond are untouched";
}

TEST(Dastro, CodingsAndGains) {
  struct Case {
    int gain, coding, raw;
    double volts;
  };
  // Unipolar coding 0: raw * 10 / 4096 / gain; any other coding is bipolar, (raw - 2048) * 10 /
  // 4096 / gain, for example gain 4, coding 7, raw 1024 gives -2.5 / 4 = -0.625.
  const Case cases[] = {
      {1, 0, 2048, 5.0},
      {1, 0, 4095, 9.99755859375},
      {2, 0, 2048, 2.5},
      {1, 1, 2048, 0.0},
      {2, 1, 0, -2.5},
      {2, 1, 2048, 0.0},
      {1, 1, 4095, 4.99755859375},
      {4, 7, 1024, -0.625},
      {-2, 0, 2048, -2.5},  // a negative gain divides as it is
      {0, 0, 2048, 5.0},
      {0, 1, 0, -5.0},  // a gain of 0 as 1: no division by zero
      {INT_MAX, 0, 4095, 40950.0 / (4096.0 * INT_MAX)},
  };
  for (const Case& c : cases) {
    // Mode 1 converts eight inputs; values 0 and 7 are the first and the last of them.
    const Pass pass = PassOf(std::vector<Conversion>(8, {{0}, c.raw >> 8, c.raw & 0xFF}));
    const HostRun run = Drive(Script("DastroE.drv", {HostCall("SvrInitDevSet"), kCollect},
                                     {{"archive", Archive(c.gain, 1, c.coding)}, {"bus", {{"reads", pass.reads}}}}));
    EXPECT_EQ(run.Call(1)["values"][0], c.volts) << "gain " << c.gain << " coding " << c.coding << " raw " << c.raw;
    EXPECT_EQ(run.Call(1)["values"][7], c.volts);
  }
}

TEST(Dastro, AConversionBusyForTenPollsEndsThePass) {
  // raw 0x0400 = 1024, which is 1024 * 10 / 4096 = 2.5 V.
  std::vector<Conversion> done(3, {{0x00}, 0x04, 0x00});  // raw 1024: 2.5 V
  Pass pass = PassOf(done);
  pass.reads[0]["values"].push_back(0x80);  // input 3 never finishes
  // Input 3 is selected and started like the others; the expected events that follow are ten busy
  // polls, all reading 0x80.
  for (const Json& e : {Out(8, B, 3), Sleep(1), Out(8, B + 1, 0)}) pass.io.push_back(e);
  for (int p = 0; p < 10; ++p) {
    pass.io.push_back(Sleep(1));
    pass.io.push_back(In(8, B + 2, 0x80));
  }
  pass.io.push_back(Sleep(1));  // the eleventh wait gives up
  const HostRun run = Drive(Script("DastroE.drv", {HostCall("SvrInitDevSet"), kCollect},
                                   {{"bus", {{"reads", pass.reads}}}, {"values", Values(-7, 18)}}));
  EXPECT_EQ(PortEvents(run.Call(1)), pass.io);
  Json values = Values(-7, 18);
  for (size_t k = 0; k < 3; ++k) values[k] = 2.5;
  EXPECT_EQ(run.Call(1)["values"], values) << "input 3 and the later ones keep their values";
  // A time-out still reports result 0.
  EXPECT_EQ(run.Call(1)["result"], 0);
}

TEST(Dastro, InputModesOtherThanSingleEndedConvertEightInputs) {
  // Only mode 0 converts sixteen inputs; 1, 2 and -1 each convert eight.
  for (const auto& [mode, inputs] : std::vector<std::pair<int, size_t>>{{0, 16}, {1, 8}, {2, 8}, {-1, 8}}) {
    const HostRun run = Drive(Script("DastroE.drv", {HostCall("SvrInitDevSet"), kCollect},
                                     {{"archive", Archive(1, mode)},
                                      {"bus", {{"reads", {{{"port", B + 2}, {"values", {0}}}}}}},
                                      {"values", Values(-7, 18)}}));
    Json values = Values(-7, 18);
    for (size_t k = 0; k < inputs; ++k) values[k] = 255 * 10 / 4096.0;  // high 0, low from the floating bus
    EXPECT_EQ(run.Call(1)["values"], values) << "mode " << mode;
  }
}

TEST(Dastro, WritesStoreTheValueThenSendTheCode) {
  struct Case {
    int range;
    const char* volts;
    int code;
  };
  const Case cases[] = {
      {0, "5", 2048},   {0, "10", 4095},      {0, "-1", 0},      {0, "3.3", 1351}, {0, "1e300", 4095},
      {0, "-1e300", 0}, {1, "0", 2048},       {1, "-5", 0},      {1, "5", 4095},   {1, "-6", 0},
      {2, "0", 4095},   {INT_MAX, "0", 4095}, {INT_MIN, "0", 0},  // stored ranges beyond the choices
  };
  for (const Case& c : cases) {
    for (int output : {0, 1}) {
      const HostRun run =
          Drive(Script("DastroE.drv", {HostCall("SvrInitDevSet"), Write(16 + output, c.volts)},
                       {{"archive", Archive(1, 0, 0, output == 0 ? c.range : 0, output == 1 ? c.range : 0)},
                        {"values", Values(-7, 20)}}));
      EXPECT_EQ(PortEvents(run.Call(1)), DaWrite(output, c.code))
          << "D/A " << output + 1 << " range " << c.range << " value " << c.volts;
      Json values = Values(-7, 20);
      // The value array holds the number as written, not the clamped code's voltage: "1e300" is
      // stored as 1e300.
      values[size_t(16 + output)] = std::stod(c.volts);
      EXPECT_EQ(run.Call(1)["values"], values);
      EXPECT_EQ(run.Call(1)["result"], 0);
    }
  }
}

TEST(Dastro, TheOutputsFollowTheInputs) {
  struct Case {
    int mode, index, output;  // output -1: no write
  };
  // Mode 0 puts the outputs at 16 and 17, mode 1 at 8 and 9; other modes and other indexes write
  // nothing and store nothing.
  const Case cases[] = {{0, 16, 0},  {0, 17, 1},  {0, 8, -1}, {0, 9, -1},  {0, 15, -1},
                        {0, 18, -1}, {1, 8, 0},   {1, 9, 1},  {1, 16, -1}, {1, 17, -1},
                        {1, 7, -1},  {1, 10, -1}, {2, 8, -1}, {2, 16, -1}, {-1, 9, -1}};
  for (const Case& c : cases) {
    const HostRun run = Drive(Script("DastroE.drv", {HostCall("SvrInitDevSet"), Write(c.index, "2.5")},
                                     {{"archive", Archive(1, c.mode)}, {"values", Values(-7, 20)}}));
    Json values = Values(-7, 20);
    if (c.output >= 0) values[size_t(c.index)] = 2.5;
    // At range 0, 2.5 V becomes code 1024.
    EXPECT_EQ(PortEvents(run.Call(1)), c.output < 0 ? Json::array() : DaWrite(c.output, 1024))
        << "mode " << c.mode << " index " << c.index;
    EXPECT_EQ(run.Call(1)["values"], values) << "mode " << c.mode << " index " << c.index;
  }
}

TEST(Dastro, ArmBuildGivesUpAtTheFirstInputAndOnlyStoresWrites) {
  const HostRun run = Drive(Script("DastroE_ARMV4.drv", {HostCall("SvrInitDevRun"), kCollect, Write(17, "3.3")},
                                   {{"bus", {{"board", "dastro"}}}, {"values", Values(-7, 20)}}));
  EXPECT_EQ(PortEvents(run.Call(0)), Json::array());
  // The stub reads all ones, so every status is busy: a 1 ms wait after the start, ten polls each
  // preceded by a wait, and the wait that gives up, twelve waits with no port events.
  EXPECT_EQ(PortEvents(run.Call(1)), Json(std::vector<Json>(12, Sleep(1)))) << "1 ms, then ten polls and a wait";
  EXPECT_EQ(run.Call(1)["values"], Values(-7, 20));
  // A write gives only its two 1 ms waits, but the value is stored all the same.
  EXPECT_EQ(PortEvents(run.Call(2)), Json({Sleep(1), Sleep(1)}));
  EXPECT_EQ(run.Call(2)["values"][17], 3.3);
}

TEST(Dastro, ConfigurationBuildWritesThePortsAndReadsAllOnes) {
  const HostRun run = Drive(Script("Dastro.dll", {HostCall("SvrInitDevRun"), kCollect, Write(17, "3.3")},
                                   {{"bus", {{"board", "dastro"}}}, {"values", Values(-7, 20)}}));
  EXPECT_EQ(PortEvents(run.Call(0)), Json::array());
  // Input 0 is selected and started; reads of all ones then leave ten busy polls and the final
  // wait, eleven waits after the start.
  Json io = {Out(8, B, 0), Sleep(1), Out(8, B + 1, 0)};
  for (int p = 0; p < 11; ++p) io.push_back(Sleep(1));
  EXPECT_EQ(PortEvents(run.Call(1)), io);
  EXPECT_EQ(run.Call(1)["values"], Values(-7, 20));
  // Output 1 is written at B+6 and B+7: 3.3 V at range 0 gives 1351 = 0x547.
  EXPECT_EQ(PortEvents(run.Call(2)), Json({Out(8, B + 6, 0x47), Sleep(1), Out(8, B + 7, 0x05), Sleep(1)}));
  EXPECT_EQ(run.Call(2)["values"][17], 3.3);
}

TEST(Dastro, ChannelTablesFromTheInputMode) {
  auto table = [](int inputs) {
    Json names = Json::array(), kinds = Json::array();
    // The first ten A/D names use the "AD0%d" pattern (AD00 to AD09) and the rest "AD%d" from 10
    // on; mode 0 gives AD00 to AD15, mode 1 gives AD00 to AD07.
    AddChannels(names, kinds, inputs < 10 ? inputs : 10, "AD0%d", 0, 2);
    if (inputs > 10) AddChannels(names, kinds, inputs - 10, "AD%d", 10, 2);
    AddChannels(names, kinds, 2, "DA0%d", 0, 2);
    return std::make_pair(names, kinds);
  };
  for (const char* file : kFiles) {
    for (const auto& [mode, inputs] : std::vector<std::pair<int, int>>{{0, 16}, {1, 8}, {2, 0}, {-1, 0}}) {
      const HostRun run = Drive(Script(file, {HostCall("SvrGetChannel")}, {{"archive", Archive(1, mode)}}));
      // Modes 2 and -1 give an empty table, yet "settings" must still be true.
      const auto [names, kinds] = inputs == 0 ? std::make_pair(Json::array(), Json::array()) : table(inputs);
      EXPECT_EQ(run.Call(0)["names"], names) << file << " mode " << mode;
      EXPECT_EQ(run.Call(0)["kinds"], kinds) << file << " mode " << mode;
      EXPECT_TRUE(run.Call(0)["settings"]);
    }
  }
}

TEST(Dastro, SimulatedBoardConvertsItsInputsAndShowsItsOutputs) {
  // A conversion of 2500 us is still busy at the polls after 1 and 2 ms and ready at 3 ms; with
  // bipolar coding, +5 V lies beyond the top of the span and gives 0x0FFF.
  const Json bus = {{"board", "dastro"},
                    {"inputs", {{"ad0", 5.0}, {"ad1", 9.99}, {"ad9", -2.5}, {"conversion_us", 2500}, {"bipolar", 1}}}};
  const HostRun run = Drive(Script("DastroE.drv", {HostCall("SvrInitDevRun"), kCollect},
                                   {{"archive", Archive(1, 0, 1)}, {"bus", bus}, {"values", Values(-7, 18)}}));
  const Json& pass = run.Call(1);
  const Json first = PortEvents(pass);
  // Busy for 2.5 ms after the start: two busy polls, then the top code.
  const Json expected = {Out(8, B, 0),       Sleep(1),           Out(8, B + 1, 0),   Sleep(1),
                         In(8, B + 2, 0x80), Sleep(1),           In(8, B + 2, 0x80), Sleep(1),
                         In(8, B + 2, 0x0F), In(8, B + 2, 0x0F), In(8, B + 3, 0xFF)};
  // Only the first eleven events, those of input 0, are compared.
  EXPECT_EQ(Json(std::vector<Json>(first.begin(), first.begin() + 11)), expected);
  EXPECT_EQ(pass["values"][0], 4.99755859375) << "+5 V is beyond the span: the top code";
  EXPECT_EQ(pass["values"][9], -2.5);

  // 2.5 V on D/A 1 at 0 to 10 V and -2.5 V on D/A 2 at -5 to +5 V both come to code 1024.
  const HostRun shown = RunVarnhost({"run", Dist("DastroE.drv"), "--board", "dastro", "--input", "da2_bipolar=1",
                                     "--set", "输出极性02=-5 -- +5", "--write", "VARN_WRITE(16=2.5)", "--write",
                                     "VARN_WRITE(17=-2.5)", "--cycles", "1"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("D/A 1 code 1024: 2.5000 V (range 0 to 10 V)"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("D/A 2 code 1024: -2.5000 V (range -5 to 5 V)"), std::string::npos) << shown.out;
}
