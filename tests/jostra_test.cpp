// The Jostra driver in its three shipped builds: eight port reads, then 64 bits. The ARM build reads
// the board through memory-mapped accesses and reports negative port numbers.
#include <gtest/gtest.h>

#include "support/digital_ports.h"

using namespace varntest;

namespace {

// One data pass, placed after each SetBase so that the next call's port events show where the
// reads went.
const Json kCollect = HostCall("SvrCollectDevData");
// Sets the base address property from raw text, so a test can hand over negative or out-of-range
// numbers exactly as a host would type them.
Json SetBase(const std::string& text) {
  return {{"call", "SvrSetProperty"}, {"names", {"设备IO基地址(十进制)"}}, {"values_text", {text}}};
}

// The search resumes one byte past each match's start, so overlapping matches count too: "aa" in
// "aaa" counts 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}

// The seen rows line up with scriptedReads. At base 352, base+2 reads 0x81 in both rows, and
// base+5 gives 0x3C, then 0x00. At otherBase 400 only port 403 answers, with 0x7E, and every other
// port reads 0xFF.
const DigitalPortsFacts kFacts = {
    .name = "Jostra",
    .word = "jostra",
    .files = {"Jostra.dll", "JostraE.drv", "JostraE_ARMV4.drv"},
    .armMemoryMapped = true,
    .baseName = "设备IO基地址(十进制)",
    .base = 352,
    .inputs = 64,
    .information =
        [](const std::string&) {
          // The file name is not used: every build gives the same information.
          return BoardInformation{"Jostra", 0x8F3B0AE5u, "Jostra", "JostraU.drv", "JostraE.drv"};
        },
    .silentIndex = 0,
    .inputPorts = {0, 1, 2, 3, 4, 5, 6, 7},
    .pins = {{"port0", 0x81},
             {"port1", 0x42},
             {"port2", 0x24},
             {"port3", 0x81},
             {"port4", 0xF0},
             {"port5", 0x0F},
             {"port6", 0x55},
             {"port7", 0xAA}},
    // Port base + 2 reading 0x81: channels 16 and 23 on, 17 to 22 off. No board at 400.
    .scriptedReads = {{{"port", 352 + 2}, {"values", {0x81}}},
                      {{"port", 352 + 5}, {"values", {0x3C, 0x00}}},
                      {{"port", 403}, {"values", {0x7E}}}},
    .otherBase = 400,
    .seen = {{0x81, 0x42, 0x81, 0x81, 0xF0, 0x3C, 0x55, 0xAA},
             {0x81, 0x42, 0x81, 0x81, 0xF0, 0x00, 0x55, 0xAA},
             {0xFF, 0xFF, 0xFF, 0x7E, 0xFF, 0xFF, 0xFF, 0xFF}},
    .writeValues = 64,
    .writes = {{"VARN_WRITE(0=1)", Json::array(), {}}},  // no outputs: parsed, and nothing happens
    .run = {.files = {"JostraE.drv", "JostraE_ARMV4.drv"},
            .args = {"--cycles", "1", "--input", "port7=0", "--set", "设备IO基地址(十进制)=352", "--write",
                     "VARN_WRITE(0=1)"},
            // DI00 (0x81 bit 0) on, DI63 (port7 = 0) off.
            .shows = {"8 port reads", "write VARN_WRITE(0=1) -> 0", " 0 DI00  1 bit", "63 DI63  0 bit"},
            .badInput = "port1=300",
            .refusal = "\"port1\" stands for eight pins"},
};
const TableDrivenBoardFacts kCore = CoreFactsOf(kFacts);

}  // namespace

INSTANTIATE_TEST_SUITE_P(Jostra, TableDrivenCore, TableDrivenFilesOf(kCore), TableDrivenFileName);
INSTANTIATE_TEST_SUITE_P(Jostra, DigitalPortsBoard, ::testing::Values(&kFacts), DigitalPortsBoardName);

// Base 65533 puts the eight reads at 65533 to 65535, then 0 to 4. Port 1 is base+4, so its 0x02
// sets bit 1 of group 4, which is channel 33. Base 99999999999 saturates to INT32_MAX, whose low
// 16 bits are 65535, so the reads run 65535, then 0 to 6.
TEST(Jostra, PortNumbersWrapAtSixteenBits) {
  const HostRun run = Drive(Script("JostraE.drv", {SetBase("65533"), kCollect, SetBase("99999999999"), kCollect},
                                   {{"bus", {{"reads", {{{"port", 1}, {"values", {0x02}}}}}}}}));
  Json io = Json::array();
  for (int port : {65533, 65534, 65535, 0, 1, 2, 3, 4}) io.push_back(In(8, port, port == 1 ? 0x02 : 0xFF));
  EXPECT_EQ(PortEvents(run.Call(1)), io);
  EXPECT_EQ(run.Call(1)["values"][33], 1.0);
  EXPECT_EQ(ArchiveWords(run.Call(2)), std::vector<int32_t>{INT32_MAX}) << "a base beyond 32 bits saturates";
  io = Json::array();
  for (int port : {65535, 0, 1, 2, 3, 4, 5, 6}) io.push_back(In(8, port, port == 1 ? 0x02 : 0xFF));
  EXPECT_EQ(PortEvents(run.Call(3)), io);
}

// Base -3 is 65533 in the low 16 bits, so three of the eight ports (-3, -2, -1) are below 0, which
// gives three reports. All eight reads still happen, and reading 0xFF they set all 64 values to 1.
TEST(Jostra, ArmBuildReportsNegativePortsNamingTheCoreAndGoesOn) {
  const HostRun run = Drive(Script("JostraE_ARMV4.drv", {SetBase("-3"), kCollect}, {{"values", 64}}));
  EXPECT_EQ(Count(run.err, "varn driver: assertion failed in devserver"), 3u) << run.err;
  EXPECT_EQ(Count(run.err, "port number below 0"), 3u) << run.err;
  Json io = Json::array();
  for (int port : {65533, 65534, 65535, 0, 1, 2, 3, 4}) io.push_back(In(8, port, 0xFF));
  EXPECT_EQ(PortEvents(run.Call(1)), io) << "the accesses still happen, at the low 16 bits";
  EXPECT_EQ(run.Call(1)["values"], Json(std::vector<double>(64, 1.0)));
  // The other builds do not check.
  for (const char* file : {"JostraE.drv", "Jostra.dll"}) {
    const HostRun quiet = Drive(Script(file, {SetBase("-3"), kCollect}));
    EXPECT_EQ(quiet.err, "") << file;
  }
}
