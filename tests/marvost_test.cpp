// The Marvost driver in its three shipped builds: 64 outputs as four 16-bit words, each write
// sending the word of its output rebuilt from the host's values, the output kept as 1.0 or 0.0.
#include <gtest/gtest.h>

#include "support/digital_ports.h"

using namespace varntest;

namespace {

constexpr int B = 320;  // the default base address

Json HeldValues() {
  Json values = Values(0.0, 64);
  values[16] = 2.0;     // on
  values[18] = 0.5;     // off
  values[20] = -7.0;    // on
  values[21] = "nan";   // off
  values[31] = "-inf";  // on
  values[0] = 1.0;      // another word: not sent
  return values;
}

const DigitalPortsFacts kFacts = {
    .name = "Marvost",
    .word = "marvost",
    .files = {"Marvost.dll", "MarvostE.drv", "MarvostE_ARMV4.drv"},
    .baseName = "设备IO基地址(十进制)",
    .base = B,
    .outputs = 64,
    .information =
        [](const std::string& file) {
          const uint32_t context = file == "Marvost.dll" ? 0x8F2D54BDu : 0x8936F5F5u;
          return BoardInformation{"Marvost", context, "Marvost", "MarvostU.drv", "MarvostE.drv"};
        },
    .silentIndex = 64,
    .outputIndex = 0,
    .otherBase = 400,
    .seen = {{}, {}, {}},  // no inputs: a pass touches nothing
    .writeValues = 66,
    .writes =
        {
            {"VARN_WRITE(0=1)", {Out(16, B, 0x0001)}, {{0, 1.0}}},
            {"VARN_WRITE(15=5)", {Out(16, B, 0x8001)}, {{15, 1.0}}},
            {"VARN_WRITE(17=1)", {Out(16, B + 2, 0x0002)}, {{17, 1.0}}},
            {"VARN_WRITE(15=0.9)", {Out(16, B, 0x0001)}, {{15, 0.0}}},  // 0.9 truncates to 0
            {"VARN_WRITE(47=-1)", {Out(16, B + 4, 0x8000)}, {{47, 1.0}}},
            {"VARN_WRITE(63=1e300)", {Out(16, B + 6, 0x8000)}, {{63, 1.0}}},
            {"VARN_WRITE(0=-0.5)", {Out(16, B, 0x0000)}, {{0, 0.0}}},
            {"VARN_WRITE(64=1)", Json::array(), {}},
            {"VARN_WRITE(-1=1)", Json::array(), {}},
        },
    .rebuilds =
        {
            {HeldValues(), {"VARN_WRITE(17=1)", {Out(16, B + 2, 0x8013)}, {{17, 1.0}}}},
            // An array that ends inside the word: the missing slots count as off.
            {Values(1.0, 3), {"VARN_WRITE(2=0)", {Out(16, B, 0x0003)}, {{2, 0.0}}}},
        },
    .run = {.files = {"MarvostE.drv"},
            .args = {"--cycles", "1", "--write", "VARN_WRITE(0=1)", "--write", "VARN_WRITE(63=1)"},
            .shows = {"outputs 0-15 0x0001, 16-31 0x0000, 32-47 0x0000, 48-63 0x8000"}},
};
const TableDrivenBoardFacts kCore = CoreFactsOf(kFacts);

}  // namespace

INSTANTIATE_TEST_SUITE_P(Marvost, TableDrivenCore, TableDrivenFilesOf(kCore), TableDrivenFileName);
INSTANTIATE_TEST_SUITE_P(Marvost, DigitalPortsBoard, ::testing::Values(&kFacts), DigitalPortsBoardName);
