// The Nolvar driver in its three shipped builds (the x86 one shipped as Nolvare.drv): four input
// ports read into 32 bits, and a write sending only the byte of its output, kept as 1.0 or 0.0.
#include <gtest/gtest.h>

#include "support/digital_ports.h"

using namespace varntest;

namespace {

constexpr int B = 352;  // the default base address

Json HeldValues() {
  Json values = Values(0.0, 64);
  values[48] = 1.0;    // output 16
  values[50] = 0.75;   // output 18: off
  values[53] = -3.0;   // output 21
  values[54] = "nan";  // output 22: off
  values[32] = 1.0;    // another port: not sent
  return values;
}

const DigitalPortsFacts kFacts = {
    .name = "Nolvar",
    .word = "nolvar",
    .files = {"Nolvar.dll", "Nolvare.drv", "NolvarE_ARMV4.drv"},
    .baseName = "板卡IO基地址(十进制)",
    .base = B,
    .inputs = 32,
    .outputs = 32,
    .information =
        [](const std::string&) {
          return BoardInformation{"Nolvar", 0x8F2D4FA9u, "Nolvar", "NolvarU.drv", "NolvarE.drv"};
        },
    .silentIndex = 31,
    .outputIndex = 32,
    .inputPorts = {0, 1, 2, 3},
    .pins = {{"port0", 0xFF}, {"port1", 0x00}, {"port2", 0xFF}, {"port3", 0x00}},
    // Port base + 3 reading 0x01: channel 24 on.
    .scriptedReads = {{{"port", B + 1}, {"values", {0x80}}}, {{"port", B + 3}, {"values", {0x01}}}},
    .otherBase = 400,
    .seen = {{0xFF, 0x80, 0xFF, 0x01}, {0xFF, 0x80, 0xFF, 0x01}, {0xFF, 0xFF, 0xFF, 0xFF}},
    .writeValues = 66,
    .writes =
        {
            {"VARN_WRITE(33=1)", {Out(8, B, 0x02)}, {{33, 1.0}}},
            {"VARN_WRITE(63=2.5)", {Out(8, B + 3, 0x80)}, {{63, 1.0}}},
            {"VARN_WRITE(40=0.4)", {Out(8, B + 1, 0x00)}, {{40, 0.0}}},  // 0.4 truncates to 0
            {"VARN_WRITE(32=-1)", {Out(8, B, 0x03)}, {{32, 1.0}}},
            {"VARN_WRITE(33=-0.9)", {Out(8, B, 0x01)}, {{33, 0.0}}},
            {"VARN_WRITE(31=1)", Json::array(), {}},
            {"VARN_WRITE(64=1)", Json::array(), {}},
        },
    .rebuilds = {{HeldValues(), {"VARN_WRITE(55=1)", {Out(8, B + 2, 0xA1)}, {{55, 1.0}}}}},
    .run = {.files = {"Nolvare.drv"},
            .args = {"--cycles", "1", "--input", "port3=1", "--write", "VARN_WRITE(33=1)", "--write",
                     "VARN_WRITE(63=1)"},
            .shows = {"outputs 0-7 0x02, 8-15 0x00, 16-23 0x00, 24-31 0x80"},
            .shown = {{"DI24", "1"}, {"DI25", "0"}}},
};
const TableDrivenBoardFacts kCore = CoreFactsOf(kFacts);

}  // namespace

INSTANTIATE_TEST_SUITE_P(Nolvar, TableDrivenCore, TableDrivenFilesOf(kCore), TableDrivenFileName);
INSTANTIATE_TEST_SUITE_P(Nolvar, DigitalPortsBoard, ::testing::Values(&kFacts), DigitalPortsBoardName);
