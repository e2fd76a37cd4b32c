// The Halvex driver in its three shipped builds: one input port at base + 1, one output port at
// the base, the byte rebuilt from the host's values on every write. The ARM build reaches the board
// through memory-mapped accesses.
#include <gtest/gtest.h>

#include "support/digital_ports.h"

using namespace varntest;

namespace {

constexpr int B = 528;  // the default base address, 0x210

Json HeldValues() {
  Json values = Values(0.0, 16);
  values[9] = 1.0;
  values[11] = 0.999;
  values[12] = "nan";
  values[13] = "inf";
  return values;
}

const DigitalPortsFacts kFacts = {
    .name = "Halvex",
    .word = "halvex",
    .files = {"Halvex.dll", "HalvexE.drv", "HalvexE_ARMV4.drv"},
    .armMemoryMapped = true,
    .baseName = "设备IO基地址(十进制)",
    .base = B,
    .inputs = 8,
    .outputs = 8,
    .information =
        [](const std::string&) {
          return BoardInformation{"Halvex", 0x5392B2FBu, "中泰Halvex", "HalvexU.drv", "HalvexE.drv"};
        },
    .silentIndex = 7,
    .outputIndex = 8,
    .inputPorts = {1},
    .pins = {{"di", 0xA5}},
    // The base address reads as decimal: 210 is port 210, not 0x210, its input port 211.
    .scriptedReads = {{{"port", 211}, {"values", {0x01}}}},
    .otherBase = 210,
    .seen = {{0xA5}, {0xA5}, {0x01}},
    .writeValues = 17,
    .writes =
        {
            {"VARN_WRITE(8=1)", {Out(8, B, 0x01)}, {{8, 1.0}}},
            {"VARN_WRITE(15=1)", {Out(8, B, 0x81)}, {{15, 1.0}}},
            {"VARN_WRITE(9=0.5)", {Out(8, B, 0x81)}, {{9, 0.5}}},  // 0.5 truncates to 0: off
            {"VARN_WRITE(10=-1.5)", {Out(8, B, 0x85)}, {{10, -1.5}}},
            {"VARN_WRITE(7=1)", Json::array(), {}},
            {"VARN_WRITE(16=1)", Json::array(), {}},
        },
    .rebuilds = {{HeldValues(), {"VARN_WRITE(8=0)", {Out(8, B, 0x22)}, {{8, 0.0}}}}},
    .run = {.files = {"HalvexE.drv", "HalvexE_ARMV4.drv"},
            .args = {"--cycles", "1", "--input", "di=129", "--write", "VARN_WRITE(8=1)", "--write", "VARN_WRITE(15=1)"},
            .shows = {"outputs 0-7 0x81"},
            .shown = {{"DI00", "1"}, {"DI01", "0"}, {"DI07", "1"}},
            .badInput = "di=256",
            .refusal = "\"di\" stands for eight pins"},
};
const TableDrivenBoardFacts kCore = CoreFactsOf(kFacts);

}  // namespace

INSTANTIATE_TEST_SUITE_P(Halvex, TableDrivenCore, TableDrivenFilesOf(kCore), TableDrivenFileName);
INSTANTIATE_TEST_SUITE_P(Halvex, DigitalPortsBoard, ::testing::Values(&kFacts), DigitalPortsBoardName);
